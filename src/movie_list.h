// The folder walk: what each command-line argument stands for, movie by
// movie.
#ifndef TMCDFLAGS_MOVIE_LIST_H
#define TMCDFLAGS_MOVIE_LIST_H

#include "system.h"

#include <functional>
#include <string>

// One thing to do for an argument, in the order of the report.
struct movie_step {
    enum kind_type { movie, cannot_open, no_movies };
    kind_type kind;
    held_movie file;   // movie: open "r+b", or null when it cannot be opened
    std::string shown; // the name as given and found below it, in UTF-8
};

// What one command-line argument stands for, step by step: the file it
// names, the movies of the folder it names, or on Windows the entries its
// wildcard matches. Each movie is opened for its step, which takes it over.
void list_movies(const native_char* argument, const std::function<void(movie_step)>& step);

// A name as the report shows it: control characters become "?", so that
// no name can begin a line of its own or steer the terminal.
std::string printable(const std::string& name);

// A Windows wildcard over UTF-8 names: "*" any run of characters, "?" one
// character, every other character itself. Letters match in any case
// because the caller gives both in capitals.
bool wildcard_match(const std::string& pattern, const std::string& name);

#endif
