// tmcdflags: clears every flag but drop-frame in the "tmcd" sample
// descriptions of QuickTime movies, in place.
#ifndef TMCDFLAGS_H
#define TMCDFLAGS_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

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

// 64-bit positions on every platform; whence as for fseek.
inline int stream_seek(std::FILE* stream, std::int64_t pos, int whence)
{
#ifdef _WIN32
    return _fseeki64(stream, pos, whence);
#else
    return fseeko(stream, pos, whence);
#endif
}

inline std::int64_t stream_tell(std::FILE* stream)
{
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return ftello(stream);
#endif
}

// The stream's length, leaving it at offset 0.
std::int64_t file_length(std::FILE* stream);

// Big-endian field reader over movie_file, at its current position.
// A read that runs past the end of the file yields zeros for the missing
// bytes (read_u8 yields -1) and marks the end of the data.
int read_u8();
std::uint32_t read_be16();
std::uint32_t read_be24();
std::uint32_t read_be32();
std::uint64_t read_be64();

// Start reading movie_file at its current position with a clean slate.
void reader_begin();
// True once a read has run past the end of the file.
bool reader_at_end();
std::int64_t reader_tell();
// Absolute, from the beginning of the file.
void reader_seek(std::int64_t pos);

enum class replace_outcome { written, too_short, changed_on_disk, failed };
// Writes new_value as 4 big-endian bytes at pos, and flushes them, only if
// the file itself still holds old_value there.
replace_outcome reader_replace_be32(std::int64_t pos, std::uint32_t old_value,
                                    std::uint32_t new_value);

// Atom walker: the atoms that begin less than length bytes after the
// current position of movie_file, and all that is nested in them.
void walk_atoms(std::int64_t length);

// Timecode patch for one "tmcd" atom; the reader's position is just after
// its header and its last byte is just before atom_end.
void patch_tmcd_entry(std::int64_t atom_end);

// What the patches did to the movie being walked: entries with a change
// line, and entries whose flags needed clearing but were left as they were.
struct patch_tally {
    long changed;
    long not_changed;
};
inline patch_tally movie_patches = {0, 0};

// What became of one movie argument.
struct movie_outcome {
    bool opened;
    bool changed;     // a change line was printed
    bool not_changed; // a flags field was left that needed clearing, or the close failed
};

// Paths as the system takes them: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
using native_char = wchar_t;
#else
using native_char = char;
#endif
using native_string = std::basic_string<native_char>;

// Opens a movie "r+b", or gives null when it cannot be opened for writing
// or its owner protected it. A movie found in a folder is opened without
// following a link, so that a link put in its place since the folder was
// listed cannot send the write elsewhere.
std::FILE* open_movie(const native_char* path, bool found);

// Reports and patches one movie and closes it; file is null when it could
// not be opened. shown is its name as the report gives it.
movie_outcome process_movie(std::FILE* file, const char* shown);

// The outcomes of a run, added up: "cannot open" counts every one that was
// not opened, "no movies" among them.
struct run_tally {
    long opened = 0;
    long changed = 0;
    long not_changed = 0;
    long cannot_open = 0;
    void add(const movie_outcome& outcome);
};

// "N opened, C changed, U not changed, X cannot open"
std::string tally_line(const run_tally& tally);

// One thing to do for an argument, in the order of the report.
struct movie_step {
    enum kind_type { movie, cannot_open, no_movies };
    kind_type kind;
    native_string path; // movie: what to open
    std::string shown;  // the name the report gives, in UTF-8
    bool found;         // movie: found in a folder, not named
};

// What one command-line argument stands for, step by step: the file it
// names, the movies of the folder it names, or on Windows the entries its
// wildcard matches.
void list_movies(const native_char* argument, const std::function<void(const movie_step&)>& step);

// The form of an absolute Windows path that opens whatever its length:
// "\\?\D:\..." for a drive, "\\?\UNC\server\share\..." for a network path.
// Paths already in a "\\?\" or "\\.\" form, and paths that are not
// absolute, come back as they are.
std::wstring long_path(const std::wstring& absolute);

// A Windows wildcard over UTF-8 names: "*" any run of characters, "?" one
// character, every other character itself. Letters match in any case
// because the caller gives both in capitals.
bool wildcard_match(const std::string& pattern, const std::string& name);

#ifdef _WIN32
// A reparse point that stands for another name: a symbolic link, a
// junction, a mount point.
bool is_link(unsigned long attributes, unsigned long reparse_tag);
#endif

#endif
