// tmcdflags: clears every flag but drop-frame in the "tmcd" sample
// descriptions of QuickTime movies, in place.
#ifndef TMCDFLAGS_H
#define TMCDFLAGS_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

// Start reading movie_file at its current position with a clean slate;
// the file holds length bytes from there.
void reader_begin(std::int64_t length);
// True once a read has run past the end of the file, or failed.
bool reader_at_end();
// True once a read has failed: the data ended before the end of the file.
bool reader_failed();
std::int64_t reader_tell();
// Absolute, from the beginning of the file.
void reader_seek(std::int64_t pos);
// The walk is in a top-level atom that ends at end: past it, it reads the
// next header and skips what that heads unless it walks it too.
void reader_top_level_atom_ends_at(std::int64_t end);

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
// line, the fields among them that were written (a field that already is
// what it would become is not), and entries whose flags needed clearing but
// were left as they were.
struct patch_tally {
    long changed;
    long written;
    long not_changed;
};
inline patch_tally movie_patches = {0, 0, 0};

// What became of one movie argument.
struct movie_outcome {
    bool opened;
    bool changed;     // a change line was printed
    bool not_changed; // a flags field was left that needed clearing, a read or the close failed
};

// Paths as the system takes them: UTF-16 on Windows, bytes elsewhere. The
// entry point takes its arguments in the same form.
#ifdef _WIN32
using native_char = wchar_t;
#define TMCDFLAGS_ENTRY wmain
#else
using native_char = char;
#define TMCDFLAGS_ENTRY main
#endif
using native_string = std::basic_string<native_char>;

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
    std::FILE* file;   // movie: open "r+b", or null when it cannot be opened
    std::string shown; // the name as given and found below it, in UTF-8
};

// What one command-line argument stands for, step by step: the file it
// names, the movies of the folder it names, or on Windows the entries its
// wildcard matches. Each movie is opened for its step, and the step closes
// it (process_movie does).
void list_movies(const native_char* argument, const std::function<void(const movie_step&)>& step);

// A name as the report shows it: control characters (bytes 0x01 to 0x1F
// and 0x7F) become "?", so that no name can begin a line of its own.
std::string printable(const std::string& name);

// A Windows wildcard over UTF-8 names: "*" any run of characters, "?" one
// character, every other character itself. Letters match in any case
// because the caller gives both in capitals.
bool wildcard_match(const std::string& pattern, const std::string& name);

// "D:", the start of a path on drive D.
bool begins_with_drive(const std::wstring& path);
// "\\?\" takes the rest as it is; "\\.\" names a device.
bool is_prefixed(const std::wstring& path);

// The form of an absolute Windows path that opens whatever its length:
// "\\?\D:\..." for a drive, "\\?\UNC\server\share\..." for a network path.
// Paths already in a "\\?\" or "\\.\" form, and paths that are not
// absolute, come back as they are.
std::wstring long_path(const std::wstring& absolute);

// A Windows reparse point that stands for another name: a symbolic link,
// a junction, a mount point.
bool is_link(unsigned long attributes, unsigned long reparse_tag);

// An entry's path in a folder as the system resolves both: the separator
// goes between unless the folder ends in one (a drive's root).
std::wstring entry_path(const std::wstring& folder, const std::wstring& name);

// What each system provides, one unit per system (os_posix.cpp,
// os_windows.cpp); everything above is the same everywhere.

// Before the first argument.
void system_start();

// Writes report text to stream as the system shows it best.
void system_write_report(std::FILE* stream, const char* text, std::size_t length);

// Whether a person is at the console window the tool was given, and the
// wait for their key.
bool console_window_is_ours();
void wait_for_key();

// One entry of a folder listing: a file, a folder or a link; anything else
// (pipes, devices, sockets) is not listed.
struct folder_entry {
    std::string name;     // UTF-8: the report's, and the order's
    native_string native; // as the system spells it
    bool folder;
    bool link;
    bool hidden;          // hidden or the system's own (Windows)
    std::uint64_t file;   // its file ID (Windows) or inode
};

// What a folder is, however it is reached: device and inode, or on Windows
// the volume serial number and file ID.
struct folder_identity {
    std::uint64_t volume;
    std::uint64_t file;
    bool operator==(const folder_identity& other) const
    {
        return volume == other.volume && file == other.file;
    }
};

// Whether a file opened by its path in a folder is the entry that folder
// listed, and not what a link or a folder put in the place of another
// leads to.
bool is_listed_file(const folder_identity& folder, const folder_entry& entry,
                    const folder_identity& opened);

// A folder held open while it is walked: its entries are opened through
// it, never through a path that another program could change meanwhile.
struct system_folder;
struct folder_closer {
    void operator()(system_folder* folder) const;
};
using held_folder = std::unique_ptr<system_folder, folder_closer>;

// Opens what an argument names: a movie "r+b", or, when it names a folder,
// that folder into folder. Null, and no folder, when neither opens or the
// movie's owner protected it.
std::FILE* open_named(const native_string& path, held_folder& folder);
held_folder open_named_folder(const native_string& path);

// An entry of a held folder, a movie or a folder. A found entry (follow
// false) is opened as itself, never through a link put in its place, and
// only while it still lies in that folder; a wildcard's match follows a
// link as a named argument does.
std::FILE* open_entry(const system_folder& folder, const folder_entry& entry, bool follow);
held_folder open_entry_folder(const system_folder& folder, const folder_entry& entry, bool follow);

// The entries of a folder, "." and ".." left out; false when it cannot be
// listed.
bool list_folder(const system_folder& folder, std::vector<folder_entry>& entries);
folder_identity identity_of(const system_folder& folder);

// The path that opens what an argument names.
native_string openable(const native_string& given);

// Names for the report, and for wildcards to match in any case.
std::string to_utf8(const native_string& name);
std::string wildcard_key(const native_string& name);

// An entry's name below its folder's in the report.
std::string shown_below(const std::string& folder, const std::string& name);

// Where the last name of an argument begins when it is a wildcard pattern
// that the tool must match itself, or npos.
std::size_t wildcard_at(const native_string& argument);

#endif
