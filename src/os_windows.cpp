// What Windows provides: the console, handles, files and folders, long
// paths and UTF-16 names.
#include "tmcdflags.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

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

// The separator goes between unless the folder ends in one, or is a bare
// drive: "D:" names the current folder of drive D, and "D:NAME" an entry
// in it.
template <class Char>
std::basic_string<Char> below(const std::basic_string<Char>& folder,
                              const std::basic_string<Char>& name)
{
    bool joined = folder.back() == '\\' || folder.back() == '/' ||
                  (folder.size() == 2 && begins_with_drive(std::wstring(folder.begin(), folder.end())));
    return joined ? folder + name : folder + Char('\\') + name;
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

bool system_start()
{
    // LF line ends, as everywhere else: the report is the same bytes on every
    // system, and consoles break lines at LF alone.
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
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

// FindFirstFileExW has no way to list a folder without following a link
// in its place, so found folders are listed as named ones are.
bool read_folder(const std::wstring& path, bool, std::vector<folder_entry>& entries)
{
    std::wstring pattern = below(path, std::wstring(L"*"));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // The root of an empty drive has no "." and "..", and so no entry.
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::wstring name = data.cFileName;
        DWORD attributes = data.dwFileAttributes;
        if (name == L"." || name == L"..")
            continue;
        bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        entries.push_back(
            {to_utf8(name), name, folder, is_link(attributes, data.dwReserved0), hidden});
    } while (FindNextFileW(find, &data));
    bool listed = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return listed;
}

std::wstring openable(const std::wstring& given)
{
    return long_path(full_path(given));
}

bool is_folder(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

std::wstring native_below(const std::wstring& folder, const std::wstring& name)
{
    return below(folder, name);
}

std::string shown_below(const std::string& folder, const std::string& name)
{
    return below(folder, name);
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
