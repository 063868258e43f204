// One movie from its open to its close, and the outcomes of a run.
#ifndef TMCDFLAGS_MOVIE_H
#define TMCDFLAGS_MOVIE_H

#include "system.h"

#include <string>

// What became of one movie argument.
struct movie_outcome {
    bool opened;
    bool changed;    // a change line was printed
    bool incomplete; // a flags field may still need clearing: one was
                     // left, a read ended the walk early, or the storage
                     // may not have kept a change
};

// Reports and patches one movie, has the storage keep what was written
// and closes it; movie is null when it could not be opened. shown is its
// name as the report gives it.
movie_outcome process_movie(held_movie movie, const char* shown);

// The outcomes of a run, added up: "not changed" counts the incomplete
// ones, "cannot open" every one that was not opened, "no movies" among
// them.
struct run_tally {
    long opened = 0;
    long changed = 0;
    long not_changed = 0;
    long cannot_open = 0;
    void add(const movie_outcome& outcome);
};

// "N opened, C changed, U not changed, X cannot open"
std::string tally_line(const run_tally& tally);

#endif
