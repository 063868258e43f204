// What Windows provides: the console, handles, files and folders, long
// paths and UTF-16 names.
#include "system.h"
#include "win32_calls.h"
#include "windows_paths.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

struct system_folder {
    HANDLE handle;
    std::wstring path; // that opened it, in the "\\?\" form
    folder_identity identity;
};

namespace {

// A program that starts the exe hidden (Start-Process -WindowStyle Hidden,
// WshShell.Run with 0) gives it a console window no one can see. Without
// STARTF_USESHOWWINDOW, wShowWindow is 0 as well, which is SW_HIDE.
bool started_hidden()
{
    STARTUPINFOW info;
    GetStartupInfoW(&info);
    return (info.dwFlags & STARTF_USESHOWWINDOW) != 0 && info.wShowWindow == SW_HIDE;
}

// The console behind stream, or null for a file or a pipe.
HANDLE console_of(std::FILE* stream)
{
    static std::FILE* checked = nullptr;
    static HANDLE console = nullptr;
    if (checked != stream) {
        checked = stream;
        auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
        DWORD mode;
        console = GetConsoleMode(handle, &mode) ? handle : nullptr;
    }
    return console;
}

using opener = HANDLE (*)(const std::wstring& path, DWORD flags);

// Shared as _wfopen shares a file: other programs may read and write it.
HANDLE open_file(const std::wstring& path, DWORD flags)
{
    return win32().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                               nullptr);
}

// Shared for reading and writing but not for deleting: while the walk
// holds a folder, no other program can rename it or put a link in its
// place (on Windows; Wine does not keep them from it).
HANDLE open_folder(const std::wstring& path, DWORD flags)
{
    return win32().CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A file or folder just opened, and what the one question asked about it
// told: its attributes, its size and its identity. A redirector answers
// from what the open returned, or asks the server once.
struct opened {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool asked = false; // info holds the answer
    BY_HANDLE_FILE_INFORMATION info = {};
};

opened open_and_ask(const std::wstring& path, opener open, DWORD flags)
{
    opened o;
    o.handle = open(path, flags);
    o.asked = o.handle != INVALID_HANDLE_VALUE && win32().GetFileInformationByHandle(o.handle, &o.info);
    return o;
}

void close(opened& o)
{
    if (o.handle != INVALID_HANDLE_VALUE)
        CloseHandle(o.handle);
    o.handle = INVALID_HANDLE_VALUE;
}

folder_identity identity_in(const opened& o)
{
    if (!o.asked)
        return {};
    return windows_identity(o.info.dwVolumeSerialNumber,
                            std::uint64_t{o.info.nFileIndexHigh} << 32 | o.info.nFileIndexLow);
}

// Identities the system does not give tell nothing, and refuse nothing.
bool same_file(const opened& a, const opened& b)
{
    folder_identity x = identity_in(a);
    folder_identity y = identity_in(b);
    return !x.known || !y.known || x.same_as(y);
}

// The file or folder itself, not what a reparse point leads to: a link is
// refused, and so is an entry that cannot tell whether it is one. Other
// reparse points (cloud placeholders, deduplicated files) give their data
// only to an ordinary open, through their filter: such an entry is opened
// again that way, and kept only when it is still the same. Only a reparse
// point is asked for its tag.
opened open_itself(const std::wstring& path, opener open)
{
    opened itself = open_and_ask(path, open, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!itself.asked) {
        close(itself);
        return itself;
    }
    if ((itself.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return itself;
    FILE_ATTRIBUTE_TAG_INFO tag;
    opened through;
    if (win32().GetFileInformationByHandleEx(itself.handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        !is_link(tag.FileAttributes, tag.ReparseTag))
        through = open_and_ask(path, open, 0);
    if (!same_file(itself, through))
        close(through);
    close(itself);
    return through;
}

// An entry of a held folder, by its path. A found one must be the file
// the folder listed: Wine lets another program rename a folder being
// walked and put a link in its place, and the path would then lead there.
opened open_in(const system_folder& folder, const folder_entry& entry, bool follow, opener open)
{
    std::wstring path = entry_path(folder.path, entry.native);
    if (follow)
        return open_and_ask(path, open, 0);
    opened o = open_itself(path, open);
    if (o.handle != INVALID_HANDLE_VALUE && !is_listed_file(folder.identity, entry, identity_in(o)))
        close(o);
    return o;
}

// Real Windows refuses to open a read-only file for writing, but not every
// system that runs the exe does (Wine as root): the attribute is the
// owner's word that the file is not to be changed. A movie whose
// attributes cannot be read may be protected all the same.
held_movie movie_from(opened o)
{
    if (o.handle == INVALID_HANDLE_VALUE)
        return nullptr;
    bool refused = !o.asked || (o.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    int fd = refused ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(o.handle), _O_BINARY);
    if (fd < 0) {
        close(o);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "r+b");
    if (file == nullptr) {
        _close(fd);
        return nullptr;
    }
    auto length = static_cast<std::int64_t>(std::uint64_t{o.info.nFileSizeHigh} << 32 | o.info.nFileSizeLow);
    return held_movie(file, length);
}

// A write that stores nothing and reports no error (a redirector that
// misbehaves) is tried again this many times, then taken as refused.
constexpr int max_empty_writes = 8;

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

held_folder folder_from(const opened& o, const std::wstring& path)
{
    if (o.handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return held_folder(new system_folder{o.handle, path, identity_in(o)});
}

// A folder is listed in records of one class: FILE_ID_BOTH_DIR_INFO, which
// gives each entry's file ID, or, where a redirector refuses that class,
// FILE_FULL_DIR_INFO, which gives none (0).
std::uint64_t file_id_of(const FILE_ID_BOTH_DIR_INFO& record)
{
    return static_cast<std::uint64_t>(record.FileId.QuadPart);
}

std::uint64_t file_id_of(const FILE_FULL_DIR_INFO&)
{
    return 0;
}

// One listing record: attributes, and for a reparse point its tag, which
// both classes keep where others keep the size of extended attributes.
template <typename record_type>
folder_entry entry_of(const record_type& record)
{
    std::wstring name(record.FileName, record.FileNameLength / sizeof(wchar_t));
    DWORD attributes = record.FileAttributes;
    bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    return {to_utf8(name), name, folder, is_link(attributes, record.EaSize), hidden,
            file_id_of(record)};
}

enum class listing { done, refused, failed };

// Every entry of a folder in records of one class, "." and ".." left out.
// Refused: the class failed before the first record. The root of an empty
// drive has no "." and "..", and so no record at all.
template <typename record_type>
listing read_listing(HANDLE folder, FILE_INFO_BY_HANDLE_CLASS restart, FILE_INFO_BY_HANDLE_CLASS next,
                     std::vector<folder_entry>& entries)
{
    // Large enough for hundreds of names a call; records are 8-byte aligned.
    alignas(8) static unsigned char records[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS asked = restart;
    while (win32().GetFileInformationByHandleEx(folder, asked, records, sizeof records)) {
        asked = next;
        for (std::size_t at = 0;;) {
            const auto& record = *reinterpret_cast<const record_type*>(records + at);
            folder_entry e = entry_of(record);
            if (e.native != L"." && e.native != L"..")
                entries.push_back(e);
            if (record.NextEntryOffset == 0)
                break;
            at += record.NextEntryOffset;
        }
    }
    DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND)
        return listing::done;
    return asked == restart ? listing::refused : listing::failed;
}

// Relative, drive-relative and "\x" forms resolved against the current
// folders, "/" turned into "\": what the "\\?\" form needs, since the
// system takes that one as it is.
std::wstring full_path(const std::wstring& path)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD length = size == 0 ? 0 : GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return path;
    full.resize(length);
    return full;
}

// Where the last name of a path begins; a "\\?\" prefix is no name.
std::size_t last_name_at(const std::wstring& path)
{
    std::size_t start = is_prefixed(path) ? 4 : begins_with_drive(path) ? 2 : 0;
    std::size_t separator_at = path.find_last_of(L"\\/");
    return separator_at == std::wstring::npos ? start : std::max(start, separator_at + 1);
}

} // namespace

void folder_closer::operator()(system_folder* folder) const
{
    CloseHandle(folder->handle);
    delete folder;
}

void system_start()
{
    // LF line ends, as everywhere else: the report is the same bytes on every
    // system, and consoles break lines at LF alone.
    _setmode(_fileno(stderr), _O_BINARY);
}

// A console shows bytes in its output code page, rarely UTF-8; switching it
// would leave the user's shell in UTF-8 when Ctrl+C cuts the run short.
// WriteConsoleW needs no code page at all.
void system_write_report(std::FILE* stream, const char* text, std::size_t length)
{
    HANDLE console = console_of(stream);
    if (console == nullptr) {
        std::fwrite(text, 1, length, stream);
        return;
    }
    int size = static_cast<int>(length);
    int units = MultiByteToWideChar(CP_UTF8, 0, text, size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, size, &wide[0], units);
    DWORD written;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// Movies dropped on the exe in Explorer get a console window of their own,
// which closes with the process: keep it open until the report has been
// read. Only a person at that window can answer, so the tool waits only
// when its input and its report are both that console, the console has a
// window that was not started hidden, and no other process shares it. A
// shell, a script's pseudo-terminal, a hidden console, a file or a pipe
// never waits.
bool console_window_is_ours()
{
    DWORD mode;
    DWORD processes[2];
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0 &&
           GetConsoleWindow() != nullptr && !started_hidden() &&
           GetConsoleProcessList(processes, 2) == 1;
}

void wait_for_key()
{
    _getwch();
}

win32_calls& win32()
{
    static win32_calls calls = {CreateFileW,       GetFileAttributesW, GetFileInformationByHandle,
                                GetFileInformationByHandleEx, ReadFile, WriteFile,
                                FlushFileBuffers,  std::fclose};
    return calls;
}

bool close_movie(held_movie movie)
{
    return win32().fclose(movie.file.release()) == 0;
}

int stream_seek(std::FILE* stream, std::int64_t pos, int whence)
{
    return _fseeki64(stream, pos, whence);
}

std::int64_t stream_tell(std::FILE* stream)
{
    return _ftelli64(stream);
}

OVERLAPPED at_offset(std::int64_t pos, std::size_t done)
{
    auto at = static_cast<ULONGLONG>(pos) + done;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    return where;
}

// Not through the C runtime's fread: an unbuffered stream keeps a buffer of
// 2 bytes all the same, and serves a read of odd length as two ReadFile
// calls, the second for its last byte, a round trip of its own on a share.
read_result read_at(std::FILE* stream, std::int64_t pos, unsigned char* bytes, std::size_t length)
{
    HANDLE handle = handle_of(stream);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED where = at_offset(pos, done);
        DWORD got = 0;
        if (!win32().ReadFile(handle, bytes + done, static_cast<DWORD>(length - done), &got, &where))
            return {done, GetLastError() != ERROR_HANDLE_EOF};
        if (got == 0)
            break;
        done += got;
    }
    return {done, false};
}

std::size_t write_at(std::FILE* stream, std::int64_t pos, const unsigned char* bytes,
                     std::size_t length)
{
    // What a buffered stream read ahead would be stale after the write.
    std::fflush(stream);
    HANDLE handle = handle_of(stream);
    std::size_t done = 0;
    for (int empty = 0; done < length && empty < max_empty_writes;) {
        OVERLAPPED where = at_offset(pos, done);
        DWORD written = 0;
        if (!win32().WriteFile(handle, bytes + done, static_cast<DWORD>(length - done), &written,
                               &where))
            break;
        if (written == 0)
            ++empty;
        done += written;
    }
    return done;
}

// A device or a redirector that offers no flush keeps what it was given as
// well as it ever will.
bool store(std::FILE* stream)
{
    if (win32().FlushFileBuffers(handle_of(stream)))
        return true;
    DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

// One open for a movie, the usual argument. A folder, or a read-only file,
// refuses to open for writing: only then is it asked about by name.
held_movie open_named(const std::wstring& path, held_folder& folder)
{
    opened o = open_and_ask(path, open_file, 0);
    if (o.handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        DWORD attributes = win32().GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            folder = open_named_folder(path);
    }
    return movie_from(o);
}

held_folder open_named_folder(const std::wstring& path)
{
    return folder_from(open_and_ask(path, open_folder, 0), path);
}

held_movie open_entry(const system_folder& folder, const folder_entry& entry, bool follow)
{
    return movie_from(open_in(folder, entry, follow, open_file));
}

held_folder open_entry_folder(const system_folder& folder, const folder_entry& entry, bool follow)
{
    return folder_from(open_in(folder, entry, follow, open_folder),
                       entry_path(folder.path, entry.native));
}

// Some redirectors refuse listing by file ID (ERROR_INVALID_PARAMETER,
// ERROR_INVALID_LEVEL, ERROR_NOT_SUPPORTED); the plain listing serves
// there. A folder that cannot be listed at all refuses both.
bool list_folder(const system_folder& folder, std::vector<folder_entry>& entries)
{
    listing by_id = read_listing<FILE_ID_BOTH_DIR_INFO>(
        folder.handle, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo, entries);
    if (by_id != listing::refused)
        return by_id == listing::done;
    return read_listing<FILE_FULL_DIR_INFO>(folder.handle, FileFullDirectoryRestartInfo,
                                            FileFullDirectoryInfo, entries) == listing::done;
}

folder_identity identity_of(const system_folder& folder)
{
    return folder.identity;
}

// A redirector answers for a server, which numbers files as it likes;
// only a remote file has a remote protocol.
bool numbered_by_path(const system_folder& folder)
{
    FILE_REMOTE_PROTOCOL_INFO info;
    return win32().GetFileInformationByHandleEx(folder.handle, FileRemoteProtocolInfo, &info,
                                                 sizeof info) != 0;
}

std::wstring openable(const std::wstring& given)
{
    return long_path(full_path(given));
}

// The report is made of bytes, and names go into it as UTF-8.
std::string to_utf8(const std::wstring& name)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), &utf8[0], size,
                        nullptr, nullptr);
    return utf8;
}

// Names compare in any case, as Windows compares them. Upper case maps
// each UTF-16 unit to one, so the length stays.
std::string wildcard_key(const std::wstring& name)
{
    std::wstring upper(name.size(), L'\0');
    int length = static_cast<int>(name.size());
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), length, &upper[0], length,
                  nullptr, nullptr, 0);
    return to_utf8(upper);
}

// The separator goes between unless the folder ends in one, or is a bare
// drive: "D:" names the current folder of drive D, and "D:NAME" an entry
// in it.
std::string shown_below(const std::string& folder, const std::string& name)
{
    bool joined = folder.back() == '\\' || folder.back() == '/' ||
                  (folder.size() == 2 && begins_with_drive(std::wstring(folder.begin(), folder.end())));
    return joined ? folder + name : folder + '\\' + name;
}

// cmd and PowerShell hand "*.mov" over as it is: no Windows name holds "*"
// or "?", so the last name of such an argument is a pattern for the
// entries of its folder.
std::size_t wildcard_at(const std::wstring& argument)
{
    std::size_t name_at = last_name_at(argument);
    return argument.find_first_of(L"*?", name_at) == std::wstring::npos ? std::wstring::npos
                                                                         : name_at;
}
