// tmcdflags: clears every flag but drop-frame in the "tmcd" sample
// descriptions of QuickTime movies, in place.
//
// The walk's shared header: the movie and the report stream, and the
// operations of the field reader, the atom walker and the timecode patch.
// What the tool adds around the walk has headers of its own: movie.h (one
// movie from its open to its close, the run's tallies), movie_list.h (the
// folder walk), system.h (what each system provides) and windows_paths.h.
#ifndef TMCDFLAGS_H
#define TMCDFLAGS_H

#include <cstdint>
#include <cstdio>
#include <vector>

// The movie being processed, open "r+b", and where every report line goes.
// The driver sets both; the walker and the patch use them implicitly.
inline std::FILE* movie_file = nullptr;
inline std::FILE* report_stream = nullptr;

// printf to report_stream. A Windows console gets the text as UTF-16, so
// that any name shows whatever the console's code page; files and pipes get
// the bytes as they are, names in UTF-8, lines ending in LF.
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void report(const char* format, ...);

// The stream's length, leaving it at offset 0; -1 when the system cannot
// tell it.
std::int64_t file_length(std::FILE* stream);

// Big-endian field reader over movie_file, at its current position.
// A read that runs past the end of the data yields zeros for the missing
// bytes (read_u8 yields -1) and ends the data for good.
int read_u8();
std::uint32_t read_be16();
std::uint32_t read_be24();
std::uint32_t read_be32();
std::uint64_t read_be64();

// Start reading movie_file at its current position with a clean slate;
// the file holds length bytes from there.
void reader_begin(std::int64_t length);
// True once the data has ended: a read ran past the end of the file, or
// the file gave less than it held when the walk began.
bool reader_at_end();
// True once the file gave less than the walk needed of it: a page it
// needed could not be read, or the file was cut short meanwhile. The walk
// did not see all of it.
bool reader_failed();
std::int64_t reader_tell();
// Absolute, from the beginning of the file.
void reader_seek(std::int64_t pos);
// The walk is in a top-level atom that ends at end: past it, it reads the
// next header and skips what that heads unless it walks it too.
void reader_top_level_atom_ends_at(std::int64_t end);

// The clock the reader times its reads by, in nanoseconds, to learn what
// the storage costs: the system's steady clock, unless a test puts that
// of a storage it models in its place. Setting it forgets what was
// measured.
using reader_clock = std::int64_t (*)();
void reader_use_clock(reader_clock clock);

enum class replace_outcome {
    written,
    nothing_to_write,
    too_short,
    changed_on_disk,
    write_failed,
    // The write failed after some of the bytes reached the file, which
    // then holds neither the old value nor the new one.
    partly_written
};
// Writes new_value as 4 big-endian bytes at pos, only if the file itself
// still holds old_value there. When the two are the same nothing is read
// or written: the same bytes would only give the movie a new modification
// time, and backup and sync tools would copy all of it again.
replace_outcome reader_replace_be32(std::int64_t pos, std::uint32_t old_value,
                                    std::uint32_t new_value);

// The flags fields the patches of one walk met, by position: those that
// got a change line, those left as they were although they needed
// clearing, and whether any bytes were written.
struct patch_log {
    std::vector<std::int64_t> changed;
    std::vector<std::int64_t> left;
    bool written = false;
};

// What a walk did to its movie.
struct walk_outcome {
    bool changed;     // a change line was printed
    bool written;     // bytes were written to the movie
    bool fields_left; // a flags field that needed clearing is as it was
    bool read_failed; // the walk ended before it had seen all of the movie
};

// Atom walker: the atoms that begin less than length bytes after the
// current position of movie_file, and all that is nested in them.
walk_outcome walk_atoms(std::int64_t length);

// Timecode patch for one "tmcd" atom; the reader's position is just after
// its header. Its flags are written only when all four bytes lie before
// field_end: the end of the atom, or of an atom or range around it that
// ends sooner.
void patch_tmcd_entry(std::int64_t field_end, patch_log& log);

#endif
