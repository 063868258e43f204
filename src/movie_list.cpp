// What each command-line argument stands for: the file it names, the
// movies of the folder it names, or on Windows the entries its wildcard
// matches.
#include "tmcdflags.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Deeper than any card or project layout; a loop the walk cannot see as
// one (a bind mount of a folder inside itself) ends here.
constexpr int max_folder_depth = 64;

using step_fn = std::function<void(const movie_step&)>;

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
// "._NAME.mov" files macOS leaves on exFAT cards), links, and on Windows
// hidden and system entries (System Volume Information, $RECYCLE.BIN, or
// hidden by their owner) are skipped.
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
            if (e.link || e.hidden || e.name[0] == '.')
                continue;
            if (e.folder) {
                walk(native_below(path, e.native), shown_below(shown, e.name), depth + 1, true);
            } else if (is_movie_name(e.name)) {
                found_movie = true;
                step({movie_step::movie, native_below(path, e.native), shown_below(shown, e.name),
                      true});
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

// An argument whose last name is a pattern (on Windows, where no shell
// expands it) stands for the matching entries of its folder. Matching
// names that begin with "." takes a pattern that begins with ".", as in a
// Unix shell. A match is processed as if named: a file whatever its name,
// a folder as its movies.
void matches(const native_string& argument, std::size_t name_at, const step_fn& step)
{
    native_string folder = argument.substr(0, name_at);
    std::string pattern = wildcard_key(argument.substr(name_at));
    native_string path = openable(folder.empty() ? native_string(1, '.') : folder);
    std::vector<folder_entry> entries;
    bool matched = false;
    if (read_sorted(path, false, entries)) {
        for (const folder_entry& e : entries) {
            bool dot_allowed = e.name[0] != '.' || pattern[0] == '.';
            if (e.hidden || !dot_allowed || !wildcard_match(pattern, wildcard_key(e.native)))
                continue;
            matched = true;
            std::string shown = to_utf8(folder) + e.name;
            if (e.folder)
                named_folder(native_below(path, e.native), shown, step);
            else
                step({movie_step::movie, native_below(path, e.native), shown, false});
        }
    }
    if (!matched)
        step({movie_step::cannot_open, {}, to_utf8(argument), false});
}

} // namespace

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

void list_movies(const native_char* argument, const std::function<void(const movie_step&)>& step)
{
    native_string given = argument;
    std::size_t name_at = wildcard_at(given);
    if (name_at != native_string::npos) {
        matches(given, name_at, step);
        return;
    }
    native_string path = openable(given);
    if (is_folder(path))
        named_folder(path, to_utf8(given), step);
    else
        step({movie_step::movie, path, to_utf8(given), false});
}
