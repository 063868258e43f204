// What each system provides, one unit per system (os_posix.cpp,
// os_windows.cpp): the console, movies and their storage, folders and
// names. Everything else is the same everywhere.
#ifndef TMCDFLAGS_SYSTEM_H
#define TMCDFLAGS_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// Before the first argument.
void system_start();

// Writes report text to stream as the system shows it best.
void system_write_report(std::FILE* stream, const char* text, std::size_t length);

// Whether a person is at the console window the tool was given, and the
// wait for their key.
bool console_window_is_ours();
void wait_for_key();

// 64-bit positions on every system; whence as for fseek.
int stream_seek(std::FILE* stream, std::int64_t pos, int whence);
std::int64_t stream_tell(std::FILE* stream);

// Reads up to length bytes at pos, under the stream's buffer: each block
// is one system call where the storage gives it whole, and more only where
// it gives less. What it read is kept whatever stopped it: fewer than
// length at the end of the file, or where the storage failed, which failed
// tells apart (a failing card gives the sectors before a bad one).
struct read_result {
    std::size_t got;
    bool failed;
};
read_result read_at(std::FILE* stream, std::int64_t pos, unsigned char* bytes, std::size_t length);

// Writes length bytes at pos, under the stream's buffer. How many of them
// reached the file: fewer than length when the storage refused the rest or
// kept storing nothing.
std::size_t write_at(std::FILE* stream, std::int64_t pos, const unsigned char* bytes,
                     std::size_t length);

// Has the storage keep what was written to the stream. False when it may
// not have: a file system that offers no way to ask has kept it as well as
// it ever will.
bool store(std::FILE* stream);

// A movie open "r+b", and its length as the one question asked about it
// at its open told it: on POSIX a regular file's, and -1 for a device,
// whose length a seek to its end gives; on Windows whatever the file. -1
// too for a stream no open made (one over memory). Whoever holds one
// closes it; a close whose outcome matters (after a write) is
// close_movie's.
struct movie_closer {
    void operator()(std::FILE* movie) const { std::fclose(movie); }
};
struct held_movie {
    held_movie() = default;
    held_movie(std::nullptr_t) {}
    explicit held_movie(std::FILE* opened, std::int64_t opened_length = -1)
        : file(opened), length(opened_length)
    {
    }
    std::FILE* get() const { return file.get(); }
    void reset() { file.reset(); }
    bool operator==(std::nullptr_t) const { return file == nullptr; }
    bool operator!=(std::nullptr_t) const { return file != nullptr; }

    std::unique_ptr<std::FILE, movie_closer> file;
    std::int64_t length = -1;
};

// False when the close failed.
bool close_movie(held_movie movie);

// One entry of a folder listing: a file, a folder or a link; anything else
// (pipes, devices, sockets) is not listed.
struct folder_entry {
    std::string name;     // UTF-8: the report's, and the order's
    native_string native; // as the system spells it
    bool folder;
    bool link;
    bool hidden;          // hidden or the system's own (Windows)
    std::uint64_t file;   // its file ID (Windows, see is_file_id) or inode
    // The listing gave no kind, and asking for it failed: it may be a
    // movie or a folder.
    bool kind_unknown = false;
};

// What a folder or file is, however it is reached: device and inode, or on
// Windows the volume serial number and file ID. Not known where the system
// gives none (a server without file IDs), and an unknown identity is the
// same as no other, not even another unknown one.
struct folder_identity {
    bool known = false;
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool same_as(const folder_identity& other) const
    {
        return known && other.known && volume == other.volume && file == other.file;
    }
};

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
held_movie open_named(const native_string& path, held_folder& folder);
held_folder open_named_folder(const native_string& path);

// An entry of a held folder, a movie or a folder. A found entry (follow
// false) is opened as itself, never through a link put in its place, and
// only while it still lies in that folder; a wildcard's match follows a
// link as a named argument does.
held_movie open_entry(const system_folder& folder, const folder_entry& entry, bool follow);
held_folder open_entry_folder(const system_folder& folder, const folder_entry& entry, bool follow);

// The entries of a folder, "." and ".." left out; false when it cannot be
// listed.
bool list_folder(const system_folder& folder, std::vector<folder_entry>& entries);
folder_identity identity_of(const system_folder& folder);

// Whether the file system the folder lies on may number its files by the
// path they are reached by, so that one folder reached by two paths has
// two identities: FUSE mounts (sshfs or rclone without use_ino), SMB
// shares (CIFS with noserverino), a Windows network redirector.
bool numbered_by_path(const system_folder& folder);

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
