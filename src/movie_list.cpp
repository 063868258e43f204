// What each command-line argument stands for: the file it names, the
// movies of the folder it names, or on Windows the entries its wildcard
// matches.
#include "movie_list.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Deeper than any card or project layout, and as many folders as are held
// open at once below the argument.
constexpr std::size_t max_folder_depth = 64;

using step_fn = std::function<void(movie_step)>;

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

// The length of the UTF-8 character at at, or 1 for a byte that begins
// none: a lead byte needs its continuation bytes, in the ranges that leave
// no character two spellings and no surrogate.
std::size_t utf8_length(const std::string& text, std::size_t at)
{
    auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    unsigned lead = byte(at);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    unsigned second = byte(at + 1);
    unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (length > 1 && (second < low || second > high))
        return 1;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 1;
    return length;
}

// In byte order of the UTF-8 names, whatever order the system lists them
// in: the same tree gives the same report everywhere.
bool read_sorted(const system_folder& folder, std::vector<folder_entry>& entries)
{
    if (!list_folder(folder, entries))
        return false;
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    return true;
}

// The same names of the same kinds, in the same order (read_sorted's).
bool same_listing(const std::vector<folder_entry>& a, const std::vector<folder_entry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const folder_entry& x, const folder_entry& y) {
                          return x.name == y.name && x.folder == y.folder && x.link == y.link;
                      });
}

// Depth first: each folder's entries in order, a subfolder entered where
// its name falls. Names that begin with "." (hidden folders, the
// "._NAME.mov" files macOS leaves on exFAT cards), links, and on Windows
// hidden and system entries (System Volume Information, $RECYCLE.BIN, or
// hidden by their owner) are skipped. Every entry is opened through its
// folder, held open until its last entry is done. An entry whose kind the
// system could not tell may be a movie or a folder of movies: it gives
// "cannot open", so that no movie is left out without a line.
//
// A share or a bind mount can show a folder inside itself without a link:
// a folder met again on the path from the argument is a loop, and is not
// entered. Its identity tells it, where the system gives identities that
// belong to the folder. Where it gives none, or numbers by path (a FUSE or
// SMB mount, a Windows redirector), each level of a loop would be a new
// folder and the walk would grow without end; there a folder whose listing
// (names and kinds, which cost nothing more) is an ancestor's is taken for
// that ancestor. A copy nested in a folder of its own name lists otherwise
// at each level, and is walked whole; one level that lists as one above
// it gives "cannot open", as a loop does.
struct folder_walk {
    struct level {
        folder_identity identity;
        const std::vector<folder_entry>* entries;
    };

    const step_fn& step;
    bool found_movie = false;
    // Something below that may hold movies was named "cannot open".
    bool missed = false;
    // The folders from the argument down to the one being walked.
    std::vector<level> path = {};

    // False when the folder itself cannot be listed.
    bool walk(const system_folder& folder, const std::string& shown)
    {
        std::vector<folder_entry> entries;
        if (!read_sorted(folder, entries)) {
            cannot_open(shown);
            return false;
        }
        folder_identity identity = identity_of(folder);
        if (listed_on_path(entries) && !trusted(folder, identity)) {
            cannot_open(shown);
            return true;
        }
        path.push_back({identity, &entries});
        for (const folder_entry& e : entries) {
            if (e.link || e.hidden || e.name[0] == '.')
                continue;
            std::string below = shown_below(shown, e.name);
            if (e.kind_unknown) {
                cannot_open(below);
            } else if (e.folder) {
                enter(folder, e, below);
            } else if (is_movie_name(e.name)) {
                found_movie = true;
                step({movie_step::movie, open_entry(folder, e, false), below});
            }
        }
        path.pop_back();
        return true;
    }

    // A loop its identity shows is not even listed.
    void enter(const system_folder& parent, const folder_entry& entry, const std::string& shown)
    {
        held_folder folder;
        if (path.size() <= max_folder_depth)
            folder = open_entry_folder(parent, entry, false);
        if (folder == nullptr || on_path(identity_of(*folder))) {
            cannot_open(shown);
            return;
        }
        walk(*folder, shown);
    }

    void cannot_open(const std::string& shown)
    {
        missed = true;
        step({movie_step::cannot_open, nullptr, shown});
    }

    // Whether the folder's identity is its own, and so would have shown a
    // loop. Asked only of a folder listed as an ancestor is: asking costs a
    // round trip on some mounts (FUSE asks its server).
    static bool trusted(const system_folder& folder, const folder_identity& identity)
    {
        return identity.known && !numbered_by_path(folder);
    }

    bool on_path(const folder_identity& folder) const
    {
        return std::any_of(path.begin(), path.end(),
                           [&](const level& l) { return l.identity.same_as(folder); });
    }

    bool listed_on_path(const std::vector<folder_entry>& entries) const
    {
        return std::any_of(path.begin(), path.end(),
                           [&](const level& l) { return same_listing(*l.entries, entries); });
    }
};

// A folder the user named stands for its movies, followed even when it is
// a link or its name begins with ".". It has none only when nothing below
// it that may hold some was named "cannot open".
void named_folder(const system_folder& folder, const std::string& shown, const step_fn& step)
{
    folder_walk w{step};
    if (w.walk(folder, shown) && !w.found_movie && !w.missed)
        step({movie_step::no_movies, nullptr, shown});
}

// An argument whose last name is a pattern (on Windows, where no shell
// expands it) stands for the matching entries of its folder. Matching
// names that begin with "." takes a pattern that begins with ".", as in a
// Unix shell. A match is processed as if named: a file whatever its name,
// a folder as its movies, a link followed.
void matches(const native_string& argument, std::size_t name_at, const step_fn& step)
{
    native_string folder_name = argument.substr(0, name_at);
    std::string pattern = wildcard_key(argument.substr(name_at));
    held_folder folder = open_named_folder(openable(folder_name.empty() ? native_string(1, '.')
                                                                        : folder_name));
    std::vector<folder_entry> entries;
    bool matched = false;
    if (folder != nullptr && read_sorted(*folder, entries)) {
        for (const folder_entry& e : entries) {
            bool dot_allowed = e.name[0] != '.' || pattern[0] == '.';
            if (e.hidden || !dot_allowed || !wildcard_match(pattern, wildcard_key(e.native)))
                continue;
            matched = true;
            std::string shown = to_utf8(folder_name) + e.name;
            if (!e.folder) {
                step({movie_step::movie, open_entry(*folder, e, true), shown});
            } else if (held_folder match = open_entry_folder(*folder, e, true)) {
                named_folder(*match, shown, step);
            } else {
                step({movie_step::cannot_open, nullptr, shown});
            }
        }
    }
    if (!matched)
        step({movie_step::cannot_open, nullptr, to_utf8(argument)});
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

std::string printable(const std::string& name)
{
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        std::size_t length = utf8_length(name, at);
        auto c = static_cast<unsigned char>(name[at]);
        auto next = static_cast<unsigned char>(at + 1 < name.size() ? name[at + 1] : 0);
        // C0 and DEL; C1 as a character (U+0080 to U+009F) or as a lone
        // byte, which a terminal that honours C1 takes as one.
        bool control = length == 1 ? c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)
                                   : length == 2 && c == 0xC2 && next <= 0x9F;
        if (control)
            shown += '?';
        else
            shown.append(name, at, length);
        at += length;
    }
    return shown;
}

void list_movies(const native_char* argument, const step_fn& step)
{
    native_string given = argument;
    std::size_t name_at = wildcard_at(given);
    if (name_at != native_string::npos) {
        matches(given, name_at, step);
        return;
    }
    held_folder folder;
    held_movie movie = open_named(openable(given), folder);
    if (folder != nullptr)
        named_folder(*folder, to_utf8(given), step);
    else
        step({movie_step::movie, std::move(movie), to_utf8(given)});
}
