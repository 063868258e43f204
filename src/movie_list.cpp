// What each command-line argument stands for: the file it names, the
// movies of the folder it names, or on Windows the entries its wildcard
// matches.
#include "tmcdflags.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Deeper than any card or project layout; a loop the walk cannot see as
// one (a bind mount of a folder inside itself) ends here.
constexpr int max_folder_depth = 64;

using step_fn = std::function<void(const movie_step&)>;

struct folder_entry {
    std::string name;     // UTF-8: the report's, and the order's
    native_string native; // as the system spells it
    bool folder;
    bool link;
};

// "D:", the start of a path on drive D.
template <class Char>
bool begins_with_drive(const std::basic_string<Char>& path)
{
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// "\\?\" takes the rest as it is; "\\.\" names a device.
bool is_prefixed(const std::wstring& path)
{
    return path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0;
}

// An entry's path from its folder's. The separator goes between unless the
// folder ends in one, or is a bare drive: "D:" names the current folder of
// drive D, and "D:NAME" an entry in it.
template <class Char>
std::basic_string<Char> below(const std::basic_string<Char>& folder,
                              const std::basic_string<Char>& name)
{
#ifdef _WIN32
    bool joined = folder.back() == '\\' || folder.back() == '/' ||
                  (folder.size() == 2 && begins_with_drive(folder));
    const Char separator = '\\';
#else
    bool joined = folder.back() == '/';
    const Char separator = '/';
#endif
    return joined ? folder + name : folder + separator + name;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// QuickTime movies and the MPEG-4 files that share their atoms, whatever
// the case of their extension. A folder holds other files too (sidecars,
// audio, stills, notes): only files named by the user are walked whatever
// their names.
bool is_movie_name(const std::string& name)
{
    static const char* const extensions[] = {".mov", ".qt", ".mp4", ".m4v"};
    for (const char* extension : extensions) {
        std::size_t length = std::strlen(extension);
        if (name.size() <= length)
            continue;
        auto tail = name.end() - static_cast<std::ptrdiff_t>(length);
        if (std::equal(extension, extension + length, tail,
                       [](char e, char n) { return e == ascii_lower(n); }))
            return true;
    }
    return false;
}

// One character of UTF-8 text is its lead byte and the continuation bytes
// after it.
std::size_t next_character(const std::string& text, std::size_t at)
{
    do
        ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
    return at;
}

#ifdef _WIN32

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
std::string upper_utf8(const std::wstring& name)
{
    std::wstring upper(name.size(), L'\0');
    int length = static_cast<int>(name.size());
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), length, &upper[0], length,
                  nullptr, nullptr, 0);
    return to_utf8(upper);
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

std::wstring openable(const std::wstring& path)
{
    return long_path(full_path(path));
}

// Hidden and system entries are the system's own (System Volume
// Information, $RECYCLE.BIN) or were hidden by their owner: left out of
// every listing.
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
        if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 || name == L"." ||
            name == L"..")
            continue;
        bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back({to_utf8(name), name, folder, is_link(attributes, data.dwReserved0)});
    } while (FindNextFileW(find, &data));
    bool listed = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return listed;
}

#else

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
            entries.push_back({name, name, folder, false});
    }
    bool listed = errno == 0;
    closedir(dir);
    return listed;
}

#endif

// In byte order of the UTF-8 names, whatever order the system lists them
// in: the same tree gives the same report everywhere.
bool read_sorted(const native_string& path, bool found, std::vector<folder_entry>& entries)
{
    if (!read_folder(path, found, entries))
        return false;
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    return true;
}

// Depth first: each folder's entries in order, a subfolder entered where
// its name falls. Names that begin with "." (hidden folders, the
// "._NAME.mov" files macOS leaves on exFAT cards) and links are skipped.
struct folder_walk {
    const step_fn& step;
    bool found_movie = false;

    // False when the folder itself cannot be listed.
    bool walk(const native_string& path, const std::string& shown, int depth, bool found)
    {
        std::vector<folder_entry> entries;
        if (depth > max_folder_depth || !read_sorted(path, found, entries)) {
            step({movie_step::cannot_open, {}, shown, false});
            return false;
        }
        for (const folder_entry& e : entries) {
            if (e.link || e.name[0] == '.')
                continue;
            if (e.folder) {
                walk(below(path, e.native), below(shown, e.name), depth + 1, true);
            } else if (is_movie_name(e.name)) {
                found_movie = true;
                step({movie_step::movie, below(path, e.native), below(shown, e.name), true});
            }
        }
        return true;
    }
};

// A folder the user named stands for its movies, followed even when it is
// a link or its name begins with ".".
void named_folder(const native_string& path, const std::string& shown, const step_fn& step)
{
    folder_walk w{step};
    if (w.walk(path, shown, 0, false) && !w.found_movie)
        step({movie_step::no_movies, {}, shown, false});
}

#ifdef _WIN32

// Where the last name of a path begins; a "\\?\" prefix is no name.
std::size_t last_name_at(const std::wstring& path)
{
    std::size_t start = is_prefixed(path) ? 4 : begins_with_drive(path) ? 2 : 0;
    std::size_t separator_at = path.find_last_of(L"\\/");
    return separator_at == std::wstring::npos ? start : std::max(start, separator_at + 1);
}

// cmd and PowerShell hand "*.mov" over as it is: no Windows name holds "*"
// or "?", so the last name of such an argument is a pattern for the
// entries of its folder. Matching names that begin with "." takes a
// pattern that begins with ".", as in a Unix shell. A match is processed
// as if named: a file whatever its name, a folder as its movies.
void matches(const std::wstring& argument, std::size_t name_at, const step_fn& step)
{
    std::wstring folder = argument.substr(0, name_at);
    std::string pattern = upper_utf8(argument.substr(name_at));
    std::wstring path = openable(folder.empty() ? L"." : folder);
    std::vector<folder_entry> entries;
    bool matched = false;
    if (read_sorted(path, false, entries)) {
        for (const folder_entry& e : entries) {
            bool dot_allowed = e.name[0] != '.' || pattern[0] == '.';
            if (!dot_allowed || !wildcard_match(pattern, upper_utf8(e.native)))
                continue;
            matched = true;
            std::string shown = to_utf8(folder) + e.name;
            if (e.folder)
                named_folder(below(path, e.native), shown, step);
            else
                step({movie_step::movie, below(path, e.native), shown, false});
        }
    }
    if (!matched)
        step({movie_step::cannot_open, {}, to_utf8(argument), false});
}

#endif

} // namespace

std::wstring long_path(const std::wstring& absolute)
{
    if (is_prefixed(absolute))
        return absolute;
    if (absolute.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    if (begins_with_drive(absolute) && absolute.size() >= 3 && absolute[2] == '\\')
        return L"\\\\?\\" + absolute;
    return absolute;
}

bool wildcard_match(const std::string& pattern, const std::string& name)
{
    std::size_t p = 0, n = 0;
    // After a "*", where the pattern goes on, and where in the name the
    // run of characters that "*" takes ends for now.
    std::size_t after_star = std::string::npos, run_end = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            after_star = ++p;
            run_end = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = next_character(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (after_star != std::string::npos) {
            p = after_star;
            n = run_end = next_character(name, run_end);
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

#ifdef _WIN32
// Wine gives links to folders no tag at all (0), which no reparse point
// has: those are taken for links too.
bool is_link(unsigned long attributes, unsigned long reparse_tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}
#endif

void list_movies(const native_char* argument, const std::function<void(const movie_step&)>& step)
{
#ifdef _WIN32
    std::wstring given = argument;
    std::size_t name_at = last_name_at(given);
    if (given.find_first_of(L"*?", name_at) != std::wstring::npos) {
        matches(given, name_at, step);
        return;
    }
    std::wstring path = openable(given);
    DWORD attributes = GetFileAttributesW(path.c_str());
    bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::string shown = to_utf8(given);
#else
    struct stat st;
    bool folder = stat(argument, &st) == 0 && S_ISDIR(st.st_mode);
    const std::string path = argument;
    const std::string& shown = path;
#endif
    if (folder)
        named_folder(path, shown, step);
    else
        step({movie_step::movie, path, shown, false});
}
