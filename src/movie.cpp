// One movie, from its opening to its close, and the outcomes of a run.
#include "tmcdflags.h"

movie_outcome process_movie(std::FILE* file, const char* shown)
{
    if (file == nullptr) {
        report("cannot open: %s\n", shown);
        return {false, false, false};
    }
    // The reader keeps windows of its own: a stdio buffer under them would
    // copy the same bytes twice, and its seek to the end to take the
    // length would read the last block of the file for nothing.
    std::setvbuf(file, nullptr, _IONBF, 0);
    movie_file = file;
    movie_patches = {0, 0, 0};
    std::int64_t length = file_length(file);
    report("open: %s\n", shown);
    walk_atoms(length);
    movie_file = nullptr;
    // A failing card or a share gone away ends the walk early: without this
    // line the rest of the movie would pass for one without timecode.
    bool failed = reader_failed();
    if (failed)
        report("read failed, not all of it was walked: %s\n", shown);
    // On a network share or past a quota a write can fail only here, after
    // the report said the flags were changed. A movie nothing was written
    // to loses nothing when its close fails.
    bool flushed = std::fflush(file) == 0;
    bool closed = std::fclose(file) == 0;
    bool lost = movie_patches.written > 0 && !(flushed && closed);
    if (lost)
        report("close failed, changes may be lost: %s\n", shown);
    return {true, movie_patches.changed > 0, movie_patches.not_changed > 0 || failed || lost};
}

void run_tally::add(const movie_outcome& outcome)
{
    opened += outcome.opened;
    changed += outcome.changed;
    not_changed += outcome.not_changed;
    cannot_open += !outcome.opened;
}

std::string tally_line(const run_tally& tally)
{
    return std::to_string(tally.opened) + " opened, " + std::to_string(tally.changed) +
           " changed, " + std::to_string(tally.not_changed) + " not changed, " +
           std::to_string(tally.cannot_open) + " cannot open";
}
