// One movie, from its opening to its close, and the outcomes of a run.
#include "tmcdflags.h"

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// Shared as _wfopen shares a file: other programs may read and write it.
HANDLE open_handle(const wchar_t* path, DWORD flags)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// The file itself, not what a reparse point leads to: a link is refused.
// Other reparse points (cloud placeholders, deduplicated files) give their
// data only to an ordinary open, through their filter: such a file is
// opened again that way, and kept only when it is still the same file.
HANDLE open_found(const wchar_t* path)
{
    HANDLE itself = open_handle(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (itself == INVALID_HANDLE_VALUE)
        return itself;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(itself, FileAttributeTagInfo, &tag, sizeof tag)) {
        CloseHandle(itself);
        return INVALID_HANDLE_VALUE;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return itself;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!is_link(tag.FileAttributes, tag.ReparseTag))
        file = open_handle(path, 0);
    if (file != INVALID_HANDLE_VALUE && !same_file(itself, file)) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    CloseHandle(itself);
    return file;
}

} // namespace

// Real Windows refuses to open a read-only file for writing, but not every
// system that runs the exe does (Wine as root): the attribute is the
// owner's word that the file is not to be changed.
std::FILE* open_movie(const wchar_t* path, bool found)
{
    HANDLE handle = found ? open_found(path) : open_handle(path, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    bool protected_file = GetFileInformationByHandle(handle, &info) &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    int fd = protected_file ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "r+b");
    if (file == nullptr)
        _close(fd);
    return file;
}

#else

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

#endif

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
    movie_patches = {0, 0};
    std::int64_t length = file_length(file);
    report("open: %s\n", shown);
    walk_atoms(length);
    movie_file = nullptr;
    // On a network share or past a quota a write can fail only here, after
    // the report said the flags were changed. A movie nothing was written
    // to loses nothing when its close fails.
    bool flushed = std::fflush(file) == 0;
    bool closed = std::fclose(file) == 0;
    bool lost = movie_patches.changed > 0 && !(flushed && closed);
    if (lost)
        report("close failed, changes may be lost: %s\n", shown);
    return {true, movie_patches.changed > 0, movie_patches.not_changed > 0 || lost};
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
