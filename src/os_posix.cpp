// What Linux and the other POSIX systems provide: descriptors, signals,
// files and folders.
#include "tmcdflags.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A launcher or daemon may start the tool with standard input, output or
// error closed. The first movie opened would then take that descriptor, and
// the report would be written into the movie. Each closed one is held on
// /dev/null first; false when even that cannot be done.
bool standard_descriptors_held()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as the lower ones are open.
        int held = open("/dev/null", O_RDWR);
        if (held != fd) {
            if (held >= 0)
                close(held);
            return false;
        }
    }
    return true;
}

// Regular files and folders. Links and everything else (pipes, devices,
// sockets) are left out: a pipe named like a movie would hang the walk.
bool is_listed(DIR* dir, const dirent* d, bool& folder)
{
    unsigned char type = d->d_type;
    // Some file systems do not give the type in the listing.
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    folder = type == DT_DIR;
    return type == DT_DIR || type == DT_REG;
}

} // namespace

bool system_start()
{
    if (!standard_descriptors_held())
        return false;
    // A report no one reads any more (a pipe into head, a closed terminal)
    // must not end the batch: the write fails, and the next movie follows.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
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

// A file whose mode has no write bit at all is one its owner protected, a
// camera original most often; root may open it for writing all the same.
// The walk lists only regular files: anything else in a found file's place
// (a pipe, which would hang the read) came since.
std::FILE* open_movie(const char* path, bool found)
{
    int fd = open(path, O_RDWR | (found ? O_NOFOLLOW : 0));
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool refused = fstat(fd, &st) == 0 && ((found && !S_ISREG(st.st_mode)) ||
                                          (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0));
    std::FILE* file = refused ? nullptr : fdopen(fd, "r+b");
    if (file == nullptr)
        close(fd);
    return file;
}

// A folder the walk found is opened without following a link, as its
// movies are: a link put in its place since its parent was listed cannot
// lead the walk elsewhere.
bool read_folder(const std::string& path, bool found, std::vector<folder_entry>& entries)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (found ? O_NOFOLLOW : 0));
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* d = readdir(dir);
        if (d == nullptr)
            break;
        std::string name = d->d_name;
        bool folder;
        if (name != "." && name != ".." && is_listed(dir, d, folder))
            entries.push_back({name, name, folder, false, false});
    }
    bool listed = errno == 0;
    closedir(dir);
    return listed;
}

std::string openable(const std::string& given)
{
    return given;
}

bool is_folder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string to_utf8(const std::string& name)
{
    return name;
}

std::string wildcard_key(const std::string& name)
{
    return name;
}

std::string native_below(const std::string& folder, const std::string& name)
{
    return shown_below(folder, name);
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
