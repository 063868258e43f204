// Folder arguments, and on Windows wildcards, through the built program:
// which movies a tree stands for, in which order and under which names,
// and that nothing else in it is touched.
#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace builder;
namespace fs = std::filesystem;

namespace {

// Every file of a tree holds the same movie, whatever its name, so that a
// file the tool must leave alone shows whether it was opened.
constexpr std::uint32_t flags_before = 0xB;
// Where tmcd() holds its flags.
constexpr std::size_t flags_at = 20;

// A tree below a scratch folder, the arguments (paths in it) and the
// report. Tree lines:
//   "cards/A001/C001.mov"      a file, the folders above it made too
//   "cards/A002/"              a folder
//   "cards/A003 -> A001"       a symbolic link
//   "... (read-only)"          no write bit
//   "... (pipe)"               a named pipe
//   "... (hidden)", "(system)" the Windows attribute (Wine keeps it in an
//                              extended attribute, as Samba does)
// Report lines: "open: ARGUMENT|BELOW" for a movie found below a folder
// argument, BELOW with "/" for the system's separator; "open: NAME" for a
// name as given or as matched; the same for "cannot open:" and
// "no movies:". "//?/PATH" is the long form of the scratch folder's PATH.
struct folder_case {
    std::string name;
    std::vector<std::string> tree;
    std::vector<std::string> args;
    std::vector<std::string> report;
};

void PrintTo(const folder_case& c, std::ostream* os)
{
    *os << c.name;
}

bool is_long_form(const std::string& given)
{
    return given.rfind("//?/", 0) == 0;
}

// A table path as the tool gets it. Wine's drive Z: is the Unix root.
std::string argument(const scratch_dir& dir, const std::string& given)
{
    if (!is_long_form(given))
        return dir / given;
    std::string path = "\\\\?\\Z:" + dir / given.substr(4);
    std::replace(path.begin() + 4, path.end(), '/', '\\');
    return path;
}

// A table path as a file on disk, links resolved.
std::string on_disk(const scratch_dir& dir, const std::string& given)
{
    return fs::weakly_canonical(dir / (is_long_form(given) ? given.substr(4) : given)).string();
}

struct tree_line {
    std::string path;
    std::string target;
    std::string mark;
    bool is_file() const { return target.empty() && path.back() != '/' && mark != "pipe"; }
};

tree_line parse(const std::string& line)
{
    tree_line t{line, "", ""};
    std::size_t mark = line.rfind(" (");
    if (mark != std::string::npos && line.back() == ')') {
        t.mark = line.substr(mark + 2, line.size() - mark - 3);
        t.path.resize(mark);
    }
    std::size_t arrow = t.path.find(" -> ");
    if (arrow != std::string::npos) {
        t.target = t.path.substr(arrow + 4);
        t.path.resize(arrow);
    }
    return t;
}

void set_dos_attributes(const std::string& path, const std::string& hex)
{
    if (setxattr(path.c_str(), "user.DOSATTRIB", hex.data(), hex.size(), 0) != 0)
        throw std::runtime_error("cannot set user.DOSATTRIB on " + path);
}

void make_tree(const scratch_dir& dir, const std::vector<std::string>& tree)
{
    bytes movie = tmcd(flags_before);
    for (const std::string& line : tree) {
        tree_line t = parse(line);
        std::string path = dir / t.path;
        fs::create_directories(fs::path(path).parent_path());
        if (!t.target.empty()) {
            fs::create_symlink(t.target, path);
        } else if (t.path.back() == '/') {
            fs::create_directories(path);
        } else if (t.mark == "pipe") {
            if (mkfifo(path.c_str(), 0644) != 0)
                throw std::runtime_error("cannot make the pipe " + path);
        } else {
            spit(path, movie);
        }
        if (t.mark == "read-only")
            fs::permissions(path, fs::perms::owner_read | fs::perms::group_read |
                                      fs::perms::others_read);
        if (t.mark == "hidden" || t.mark == "system")
            set_dos_attributes(path, t.mark == "hidden" ? "0x2" : "0x4");
    }
}

// Control characters in a name are shown as "?", as ls shows them.
std::string with_controls_shown(std::string name)
{
    for (char& c : name)
        if ((c > 0 && c < 0x20) || c == 0x7F)
            c = '?';
    return name;
}

// The report the table's lines stand for; flags gets the flags each movie
// holds after the run.
std::string expected_report(const scratch_dir& dir, const folder_case& c,
                            std::map<std::string, std::uint32_t>& flags)
{
    const char separator = windows_tool() ? '\\' : '/';
    std::string out;
    for (const std::string& line : c.report) {
        std::size_t colon = line.find(": ");
        std::string kind = line.substr(0, colon);
        std::string rest = line.substr(colon + 2);
        std::size_t bar = rest.find('|');
        std::string file = rest.substr(0, bar);
        std::string shown = argument(dir, file);
        if (bar != std::string::npos) {
            std::string below = rest.substr(bar + 1);
            file += "/" + below;
            if (shown.back() != '/' && shown.back() != separator)
                shown += separator;
            std::replace(below.begin(), below.end(), '/', separator);
            shown += below;
        }
        out += kind + ": " + with_controls_shown(shown) + "\n";
        if (kind == "open") {
            std::uint32_t& now = flags.try_emplace(on_disk(dir, file), flags_before).first->second;
            out += cases::entry(flags_at, now);
            now &= 1;
        }
    }
    return out;
}

std::string repeated(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

const std::string long_name(80, 'd');
const std::string deep_folder =
    long_name + "/" + long_name + "1/" + long_name + "2/" + long_name + "3/" + long_name + "4";

std::vector<folder_case> common_cases()
{
    return {
        {"nested_folders_in_byte_order_of_each_folder",
         {"cards/A001/C002.mov", "cards/A001/C001.mov", "cards/A001.mov", "cards/A0010/C001.mov",
          "cards/B/", "cards/a.mov", "cards/Z.mov", "cards/10.mov", "cards/9.mov"},
         {"cards"},
         {"open: cards|10.mov", "open: cards|9.mov", "open: cards|A001/C001.mov",
          "open: cards|A001/C002.mov", "open: cards|A001.mov", "open: cards|A0010/C001.mov",
          "open: cards|Z.mov", "open: cards|a.mov"}},
        {"movie_extensions_in_any_case_and_no_other_file",
         {"m/a.MOV", "m/b.Qt", "m/c.mp4", "m/d.M4V", "m/e.mxf", "m/f.mov.bak", "m/g.wav", "m/mov",
          "m/h.mp4v", "m/i.m4a", "m/j.MoV"},
         {"m"},
         {"open: m|a.MOV", "open: m|b.Qt", "open: m|c.mp4", "open: m|d.M4V", "open: m|j.MoV"}},
        {"dot_names_and_appledouble_files_skipped",
         {"card/._C001.mov", "card/.Trashes/C001.mov", "card/.C002.mov", "card/C001.mov"},
         {"card"},
         {"open: card|C001.mov"}},
        {"folder_argument_that_begins_with_a_dot",
         {".card/C001.mov"},
         {".card"},
         {"open: .card|C001.mov"}},
        {"empty_folder", {"empty/"}, {"empty"}, {"no movies: empty"}},
        {"folder_of_other_files",
         {"notes/read me.txt", "notes/stills/1.jpg"},
         {"notes"},
         {"no movies: notes"}},
        {"trailing_separator",
         {"cards/A001/C001.mov", "cards/C002.mov"},
         {"cards/"},
         {"open: cards/|A001/C001.mov", "open: cards/|C002.mov"}},
        {"folder_named_twice",
         {"cards/A001/C001.mov", "cards/C002.mov"},
         {"cards", "cards"},
         {"open: cards|A001/C001.mov", "open: cards|C002.mov", "open: cards|A001/C001.mov",
          "open: cards|C002.mov"}},
        {"folder_and_one_of_its_movies",
         {"cards/A001/C001.mov", "cards/C002.mov"},
         {"cards", "cards/A001/C001.mov"},
         {"open: cards|A001/C001.mov", "open: cards|C002.mov", "open: cards/A001/C001.mov"}},
        // UTF-16 would put the last two the other way round.
        {"names_beyond_ascii_in_utf8_byte_order",
         {"D\xC3\xA9mo/\xC3\xA9.mov", "D\xC3\xA9mo/\xF0\x9F\x8E\xAC.mov", "D\xC3\xA9mo/\xC3\x89.mov",
          "D\xC3\xA9mo/\xEF\xBC\xA1.mov"},
         {"D\xC3\xA9mo"},
         {"open: D\xC3\xA9mo|\xC3\x89.mov", "open: D\xC3\xA9mo|\xC3\xA9.mov",
          "open: D\xC3\xA9mo|\xEF\xBC\xA1.mov", "open: D\xC3\xA9mo|\xF0\x9F\x8E\xAC.mov"}},
        {"deep_movie",
         {"deep/" + deep_folder + "/C001.mov"},
         {"deep"},
         {"open: deep|" + deep_folder + "/C001.mov"}},
        {"folders_nested_deeper_than_64",
         {"nest/" + repeated("d/", 64) + "m.mov", "nest/" + repeated("d/", 65) + "m.mov"},
         {"nest"},
         {"cannot open: nest|" + repeated("d/", 64) + "d",
          "open: nest|" + repeated("d/", 64) + "m.mov"}},
        // What lies too deep may hold movies: the folder is not said to
        // have none.
        {"only_movies_too_deep",
         {"nest/" + repeated("d/", 65) + "m.mov"},
         {"nest"},
         {"cannot open: nest|" + repeated("d/", 64) + "d"}},
        {"links_to_folders_inside_skipped",
         {"cards/A001/C001.mov", "cards/A002 -> A001", "outside/C002.mov", "cards/B -> ../outside"},
         {"cards"},
         {"open: cards|A001/C001.mov"}},
        // Where identities are the folders' own, a folder that lists as
        // one above it is another folder all the same.
        {"folder_listed_as_the_one_above_it",
         {"same/d/d/m.mov"},
         {"same"},
         {"open: same|d/d/m.mov"}},
        {"folder_argument_that_is_a_link",
         {"cards/A001/C001.mov", "link -> cards"},
         {"link"},
         {"open: link|A001/C001.mov"}},
        {"write_protected_movie_in_a_folder",
         {"cards/a.mov (read-only)", "cards/b.mov"},
         {"cards"},
         {"cannot open: cards|a.mov", "open: cards|b.mov"}},
    };
}

// Wine 8 shows a link to a file as the file itself, and a pipe as a file.
std::vector<folder_case> posix_cases()
{
    return {
        {"links_to_files_inside_skipped",
         {"cards/C001.mov", "cards/L.mov -> C001.mov", "outside.mov", "cards/O.mov -> ../outside.mov"},
         {"cards"},
         {"open: cards|C001.mov"}},
        {"pipe_named_like_a_movie_skipped",
         {"cards/C001.mov", "cards/P.mov (pipe)"},
         {"cards"},
         {"open: cards|C001.mov"}},
        // A name must not print a line of its own: that one would claim a
        // change and a movie that do not exist.
        {"control_characters_in_names",
         {"cards/a.mov\n     14:b 0\n\nopen: b.mov", "cards/t\tab\x1b[31m.mov", "cards/del\x7f.mov",
          "new\nline/"},
         {"cards", "cards/del\x7f.mov", "new\nline", "gone\r.mov"},
         {"open: cards|a.mov\n     14:b 0\n\nopen: b.mov", "open: cards|del\x7f.mov",
          "open: cards|t\tab\x1b[31m.mov", "open: cards/del\x7f.mov", "no movies: new\nline",
          "cannot open: gone\r.mov"}},
    };
}

// Wine hides every name that begins with ".", so a pattern that begins
// with "." has nothing to match there.
std::vector<folder_case> windows_cases()
{
    return {
        {"wildcard_extension_in_any_case",
         {"cards/C001.MOV", "cards/C002.mov", "cards/C003.mxf", "cards/A001/C004.mov"},
         {"cards/*.mov"},
         {"open: cards/C001.MOV", "open: cards/C002.mov"}},
        {"wildcard_one_character_matching_folders",
         {"cards/A001/C001.mov", "cards/A002/C002.mov", "cards/A0010/C003.mov", "cards/A003/"},
         {"cards/A00?"},
         {"open: cards/A001|C001.mov", "open: cards/A002|C002.mov", "no movies: cards/A003"}},
        {"wildcard_that_matches_nothing",
         {"cards/C001.mov"},
         {"cards/*.mxf", "missing/*.mov"},
         {"cannot open: cards/*.mxf", "cannot open: missing/*.mov"}},
        {"brackets_are_plain_characters",
         {"cards/Final [v2].mov", "cards/Final v2.mov"},
         {"cards/Final [v?].mov", "cards/Final [v2].mov"},
         {"open: cards/Final [v2].mov", "open: cards/Final [v2].mov"}},
        {"wildcard_match_whatever_its_extension",
         {"cards/notes.txt", "cards/C001.mov"},
         {"cards/n*"},
         {"open: cards/notes.txt"}},
        {"question_mark_outside_the_bmp",
         {"cards/\xF0\x9F\x8E\xAC.mov", "cards/ab.mov"},
         {"cards/?.mov"},
         {"open: cards/\xF0\x9F\x8E\xAC.mov"}},
        {"wildcard_letters_in_any_case_beyond_ascii",
         {"cards/\xC3\x89lan.mov"},
         {"cards/\xC3\xA9*"},
         {"open: cards/\xC3\x89lan.mov"}},
        {"hidden_and_system_entries_skipped",
         {"cards/C001.mov", "cards/H.mov (hidden)", "cards/System Volume Information/ (system)",
          "cards/System Volume Information/C002.mov"},
         {"cards", "cards/*"},
         {"open: cards|C001.mov", "open: cards/C001.mov"}},
        {"long_form_prefix_is_no_wildcard",
         {"cards/A001/C001.mov"},
         {"//?/cards/A00?", "//?/cards/A001/C001.mov"},
         {"open: //?/cards/A001|C001.mov", "open: //?/cards/A001/C001.mov"}},
    };
}

// A case that does not apply to the tool's platform is not in its table.
std::vector<folder_case> folder_cases()
{
    std::vector<folder_case> all = common_cases();
    std::vector<folder_case> own = windows_tool() ? windows_cases() : posix_cases();
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

class folder_table : public testing::TestWithParam<folder_case> {};

TEST_P(folder_table, reports_each_movie_where_the_walk_meets_it)
{
    const folder_case& c = GetParam();
    scratch_dir dir;
    make_tree(dir, c.tree);
    std::vector<std::string> args;
    for (const std::string& given : c.args)
        args.push_back(argument(dir, given));
    tool_result r = run_tool(args);

    std::map<std::string, std::uint32_t> flags;
    EXPECT_EQ(r.report, expected_report(dir, c, flags));
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string& line : c.tree) {
        tree_line t = parse(line);
        if (!t.is_file())
            continue;
        auto now = flags.find(on_disk(dir, t.path));
        bytes expected = tmcd(now == flags.end() ? flags_before : now->second);
        EXPECT_EQ(slurp(dir / t.path), std::string(expected.begin(), expected.end())) << t.path;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, folder_table, testing::ValuesIn(folder_cases()),
                         [](const testing::TestParamInfo<folder_case>& p) { return p.param.name; });

// The whole table in one run of the tool, each case in a scratch folder of
// its own and its arguments one after another: the report is the cases'
// reports in order.
TEST(one_run, folder_table)
{
    std::vector<folder_case> all = folder_cases();
    std::vector<std::unique_ptr<scratch_dir>> dirs;
    std::vector<std::string> args;
    std::string report;
    std::map<std::string, std::uint32_t> flags;
    for (const folder_case& c : all) {
        dirs.push_back(std::make_unique<scratch_dir>());
        make_tree(*dirs.back(), c.tree);
        for (const std::string& given : c.args)
            args.push_back(argument(*dirs.back(), given));
        report += expected_report(*dirs.back(), c, flags);
    }
    tool_result r = run_tool(args);

    EXPECT_EQ(r.report, report);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const std::string& line : all[i].tree) {
            tree_line t = parse(line);
            if (!t.is_file())
                continue;
            auto now = flags.find(on_disk(*dirs[i], t.path));
            bytes expected = tmcd(now == flags.end() ? flags_before : now->second);
            EXPECT_EQ(slurp(*dirs[i] / t.path), std::string(expected.begin(), expected.end()))
                << all[i].name << ": " << t.path;
        }
    }
}

// Root lists any folder, so the tool runs as nobody, who owns the tree and
// cannot list the folders locked below. Not under Wine: a prefix serves
// only the user who made it.
TEST(unlistable_folder, is_cannot_open_and_the_walk_goes_on)
{
    scratch_dir dir;
    make_tree(dir, {"cards/A001/C001.mov", "cards/A002/C002.mov", "cards/A003/C003.mov",
                    "locked/C004.mov"});
    const bool root = geteuid() == 0;
    if (root) {
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path))
            ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    const std::string locked[] = {dir / "cards/A002", dir / "locked"};
    for (const std::string& folder : locked)
        fs::permissions(folder, fs::perms::none);
    const std::vector<std::string> args = {dir / "cards", dir / "locked"};
    tool_result r = root ? run_tool_as_nobody(args) : run_tool(args);
    for (const std::string& folder : locked)
        fs::permissions(folder, fs::perms::owner_all);

    const std::string movie_report = cases::entry(flags_at, flags_before);
    EXPECT_EQ(r.report, "open: " + dir / "cards/A001/C001.mov\n" + movie_report +
                            "cannot open: " + dir / "cards/A002\n" +
                            "open: " + dir / "cards/A003/C003.mov\n" + movie_report +
                            "cannot open: " + dir / "locked\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(dir / "cards/A002/C002.mov").substr(flags_at, 4), std::string("\0\0\0\x0B", 4));
    EXPECT_EQ(slurp(dir / "cards/A003/C003.mov").substr(flags_at, 4), std::string("\0\0\0\x01", 4));
}

// Folders whose whole path is longer than the system takes in one name
// (PATH_MAX, 4096 bytes on Linux) are walked all the same: each is opened
// through the one above it. Made and removed the same way, since no path
// reaches the movie. Not under Wine, which takes Unix paths whole.
TEST(deep_folders, beyond_the_longest_path_are_walked)
{
    scratch_dir dir;
    const std::string name(240, 'f');
    constexpr int levels = 20;
    bytes movie = tmcd(flags_before);
    std::vector<int> folders = {open(dir.path.c_str(), O_RDONLY | O_DIRECTORY)};
    std::string expected = dir.path;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(folders.back(), name.c_str(), 0755), 0);
        folders.push_back(openat(folders.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(folders.back(), 0);
        expected += "/" + name;
    }
    int fd = openat(folders.back(), "m.mov", O_CREAT | O_RDWR, 0644);
    ASSERT_EQ(write(fd, movie.data(), movie.size()), static_cast<ssize_t>(movie.size()));

    tool_result r = run_tool({dir / name});
    EXPECT_EQ(r.report, "open: " + expected + "/m.mov\n" + cases::entry(flags_at, flags_before));
    char flags[4] = {};
    EXPECT_EQ(pread(fd, flags, 4, flags_at), 4);
    EXPECT_EQ(std::string(flags, 4), std::string("\0\0\0\x01", 4));

    close(fd);
    unlinkat(folders.back(), "m.mov", 0);
    for (int i = levels; i > 0; --i) {
        close(folders[static_cast<std::size_t>(i)]);
        unlinkat(folders[static_cast<std::size_t>(i) - 1], name.c_str(), AT_REMOVEDIR);
    }
    close(folders[0]);
}

} // namespace
