// What Linux and the other POSIX systems provide: descriptors, signals,
// files and folders.
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

struct system_folder {
    DIR* dir;
    folder_identity identity;
};

namespace {

// The lowest descriptor that is not a standard one.
constexpr int first_own_descriptor = 3;

// A launcher or daemon may start the tool with standard input, output or
// error closed, where /dev/null may not exist to hold them: a movie opened
// onto descriptor 2 would receive the report. So nothing the tool opens
// keeps a standard descriptor; a report with nowhere to go is lost.
int off_standard_descriptors(int fd)
{
    if (fd < 0 || fd >= first_own_descriptor)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_own_descriptor);
    close(fd);
    return moved;
}

// One question about an open movie tells its kind, its mode and its
// length. A file whose mode has no write bit at all is one its owner
// protected, a camera original most often, or a card's device node; root
// may open it for writing all the same. A found movie was listed as a
// regular file: anything else in its place (a pipe, which would hang the
// read) came since. A device's length is where a seek to its end lands.
held_movie movie_from(int fd, bool found)
{
    fd = off_standard_descriptors(fd);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool refused = fstat(fd, &st) != 0 || (found && !S_ISREG(st.st_mode)) ||
                   (st.st_mode & 0222) == 0;
    std::FILE* file = refused ? nullptr : fdopen(fd, "r+b");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    return held_movie(file, S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1);
}

// A write that stores nothing and reports no error (a file system that
// misbehaves) is tried again this many times, then taken as refused:
// stdio would try for ever.
constexpr int max_empty_writes = 8;

// An error from fdatasync that means the file offers no way to ask: it
// keeps what it was given as well as it ever will. EROFS is one only for
// the special files the manual gives it for: from a regular file just
// written it means the file system went read-only (after an error, or a
// NAS volume that dropped to read-only) and did not keep the write.
bool offers_no_sync(int fd, int error)
{
    if (error == EROFS) {
        struct stat st;
        return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
    }
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

int sync_data(int fd)
{
#ifdef __APPLE__
    // fsync leaves the data in the drive's cache; this is the one that
    // stores it.
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
    return fsync(fd);
#else
    return fdatasync(fd);
#endif
}

// A folder's identity is asked once, when it is opened: the walk compares
// it with those of the folders above it and, for a loop, of those below.
folder_identity identity_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

held_folder folder_from(int fd)
{
    fd = off_standard_descriptors(fd);
    if (fd < 0)
        return nullptr;
    folder_identity identity = identity_of(fd);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return nullptr;
    }
    return held_folder(new system_folder{dir, identity});
}

// Some file systems do not give the type in the listing (many FUSE ones,
// some NFS and SMB servers). DT_UNKNOWN when asking fails too.
unsigned char type_of(DIR* dir, const dirent* d)
{
    if (d->d_type != DT_UNKNOWN)
        return d->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

int nofollow(bool follow)
{
    return follow ? 0 : O_NOFOLLOW;
}

} // namespace

void folder_closer::operator()(system_folder* folder) const
{
    closedir(folder->dir);
    delete folder;
}

void system_start()
{
    // A report no one reads any more (a pipe into head, a terminal closed)
    // must not end the batch: the write fails, and the next movie follows.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

void system_write_report(std::FILE* stream, const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stream);
}

bool console_window_is_ours()
{
    return false;
}

void wait_for_key() {}

bool close_movie(held_movie movie)
{
    return std::fclose(movie.file.release()) == 0;
}

int stream_seek(std::FILE* stream, std::int64_t pos, int whence)
{
    return fseeko(stream, static_cast<off_t>(pos), whence);
}

std::int64_t stream_tell(std::FILE* stream)
{
    return ftello(stream);
}

// A stream with no descriptor of its own (one a program made over memory
// with fopencookie) has only stdio to read through. Its error indicator
// may still tell of an earlier read.
read_result read_at(std::FILE* stream, std::int64_t pos, unsigned char* bytes, std::size_t length)
{
    int fd = fileno(stream);
    if (fd < 0) {
        std::clearerr(stream);
        if (stream_seek(stream, pos, SEEK_SET) != 0)
            return {0, true};
        std::size_t got = std::fread(bytes, 1, length, stream);
        return {got, got < length && std::ferror(stream) != 0};
    }
    std::size_t done = 0;
    while (done < length) {
        auto at = static_cast<off_t>(pos + static_cast<std::int64_t>(done));
        ssize_t n = pread(fd, bytes + done, length - done, at);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR)
            return {done, true};
    }
    return {done, false};
}

// Nor to write through.
std::size_t write_at(std::FILE* stream, std::int64_t pos, const unsigned char* bytes,
                     std::size_t length)
{
    int fd = fileno(stream);
    if (fd < 0) {
        if (stream_seek(stream, pos, SEEK_SET) != 0)
            return 0;
        std::size_t done = std::fwrite(bytes, 1, length, stream);
        return std::fflush(stream) == 0 ? done : 0;
    }
    // What a buffered stream read ahead would be stale after the write.
    std::fflush(stream);
    std::size_t done = 0;
    for (int empty = 0; done < length && empty < max_empty_writes;) {
        auto at = static_cast<off_t>(pos + static_cast<std::int64_t>(done));
        ssize_t n = pwrite(fd, bytes + done, length - done, at);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            ++empty;
        else if (errno != EINTR)
            break;
    }
    return done;
}

bool store(std::FILE* stream)
{
    int fd = fileno(stream);
    if (fd < 0)
        return std::fflush(stream) == 0;
    int r;
    while ((r = sync_data(fd)) != 0 && errno == EINTR) {
    }
    return r == 0 || offers_no_sync(fd, errno);
}

// One open for a movie, the usual argument; a folder refuses to open for
// writing, and is then opened as one.
held_movie open_named(const std::string& path, held_folder& folder)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR)
        folder = open_named_folder(path);
    return movie_from(fd, false);
}

held_folder open_named_folder(const std::string& path)
{
    return folder_from(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

held_movie open_entry(const system_folder& folder, const folder_entry& entry, bool follow)
{
    int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | nofollow(follow);
    return movie_from(openat(dirfd(folder.dir), entry.native.c_str(), flags), !follow);
}

held_folder open_entry_folder(const system_folder& folder, const folder_entry& entry, bool follow)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow(follow);
    return folder_from(openat(dirfd(folder.dir), entry.native.c_str(), flags));
}

bool list_folder(const system_folder& folder, std::vector<folder_entry>& entries)
{
    rewinddir(folder.dir);
    for (;;) {
        errno = 0;
        const dirent* d = readdir(folder.dir);
        if (d == nullptr)
            return errno == 0;
        std::string name = d->d_name;
        unsigned char type = type_of(folder.dir, d);
        bool listed = type == DT_DIR || type == DT_REG || type == DT_LNK || type == DT_UNKNOWN;
        if (listed && name != "." && name != "..")
            entries.push_back({name, name, type == DT_DIR, type == DT_LNK, false,
                               static_cast<std::uint64_t>(d->d_ino), type == DT_UNKNOWN});
    }
}

folder_identity identity_of(const system_folder& folder)
{
    return folder.identity;
}

#ifdef __linux__
namespace {

// statfs f_type of the file systems whose inode numbers may be the
// client's own, one for each path: FUSE (sshfs, rclone without use_ino),
// and SMB: smbfs, then CIFS and SMB2 as the cifs module names them, where
// noserverino numbers by path. Each is 32 bits, whatever the width of
// f_type.
constexpr std::uint32_t numbered_by_path_types[] = {0x65735546, 0x517B, 0xFF534D42, 0xFE534D42};

} // namespace

// A file system that cannot be told is taken for one that may number by
// path: the walk then compares listings it has read anyway, and still
// ends.
bool numbered_by_path(const system_folder& folder)
{
    struct statfs st;
    if (fstatfs(dirfd(folder.dir), &st) != 0)
        return true;
    auto type = static_cast<std::uint32_t>(st.f_type);
    return std::find(std::begin(numbered_by_path_types), std::end(numbered_by_path_types), type) !=
           std::end(numbered_by_path_types);
}
#else
// Other systems name their file system types otherwise; their identities
// are taken as stable.
bool numbered_by_path(const system_folder&)
{
    return false;
}
#endif

std::string openable(const std::string& given)
{
    return given;
}

std::string to_utf8(const std::string& name)
{
    return name;
}

std::string wildcard_key(const std::string& name)
{
    return name;
}

std::string shown_below(const std::string& folder, const std::string& name)
{
    return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// The shell expands wildcards before the tool starts.
std::size_t wildcard_at(const std::string&)
{
    return std::string::npos;
}
