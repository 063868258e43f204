// One movie, from its opening to its close, and the outcomes of a run.
#include "movie.h"
#include "tmcdflags.h"

#include <utility>

movie_outcome process_movie(held_movie movie, const char* shown)
{
    if (movie == nullptr) {
        report("cannot open: %s\n", shown);
        return {false, false, false};
    }
    // The reader keeps windows of its own: a stdio buffer under them would
    // copy the same bytes twice, and a seek to the end to take the length
    // would read the last block of the file for nothing.
    std::setvbuf(movie.get(), nullptr, _IONBF, 0);
    movie_file = movie.get();
    // The open already asked the system about the movie; on a share a seek
    // to its end would ask again.
    std::int64_t length = movie.length >= 0 ? movie.length : file_length(movie_file);
    report("open: %s\n", shown);
    // A movie whose length cannot be learnt is not walked at all.
    walk_outcome walk = length < 0 ? walk_outcome{false, false, false, true} : walk_atoms(length);
    movie_file = nullptr;
    // A failing card or a share gone away ends the walk early: without this
    // line the rest of the movie would pass for one without timecode.
    if (walk.read_failed)
        report("read failed, not all of it was walked: %s\n", shown);
    // A local disk takes a write into its cache and meets its error only
    // when it stores it, a share or a quota perhaps only at the close: the
    // change lines above were printed before either. A movie nothing was
    // written to is neither stored nor loses anything when its close fails.
    bool stored = !walk.written || store(movie.get());
    bool closed = close_movie(std::move(movie));
    bool lost = walk.written && !(stored && closed);
    if (lost)
        report("close failed, changes may be lost: %s\n", shown);
    return {true, walk.changed, walk.fields_left || walk.read_failed || lost};
}

void run_tally::add(const movie_outcome& outcome)
{
    opened += outcome.opened;
    changed += outcome.changed;
    not_changed += outcome.incomplete;
    cannot_open += !outcome.opened;
}

std::string tally_line(const run_tally& tally)
{
    return std::to_string(tally.opened) + " opened, " + std::to_string(tally.changed) +
           " changed, " + std::to_string(tally.not_changed) + " not changed, " +
           std::to_string(tally.cannot_open) + " cannot open";
}
