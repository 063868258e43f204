// The built program on a real file system that fails on purpose: a read
// error in the middle of a movie, a read that fails once before a write,
// reads that end before the movie's length, a close or a sync that fails
// after a write, a write refused for want of space or one that stores
// nothing or part of the field, a folder whose entries' kinds cannot be
// learnt, and a folder shown inside itself without any link, as a share
// or a bind mount can show it, with the inode numbers of its source or
// with numbers of the mount's own for each path.
#include "faultfs_mount.h"
#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

using namespace builder;

namespace {

// A second entry a mebibyte after the first: a read error there comes
// after the first has been walked and written.
const bytes far_apart = cat({tmcd(0xB), atom("free", bytes(1 << 20, 0)), tmcd(0x2)});
const std::size_t second_entry_at = tmcd(0xB).size() + 8 + (1 << 20);
constexpr std::size_t flags_at = 20;

struct fault_case {
    const char* name;
    std::string file; // its name tells faultfs what to fail
    bytes movie;
    std::string report; // after "open: PATH\n"; PATH stands for the movie's path
    std::uint32_t flags_after;
    // faultfs's faults file, FILE standing for the movie's path in the
    // mount, and mount options.
    std::string faults = "";
    std::string options = "";
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.name;
}

class faults : public testing::TestWithParam<fault_case> {};

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

std::string with_path(const std::string& text, const std::string& path)
{
    return replaced(text, "PATH", path);
}

std::string be32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The report that lines such as "open: card/a.mov" and "cannot open:
// card/SUB" stand for below the mount, each opened movie holding one entry
// with the flags given.
std::string report_below(const std::string& mount, const std::vector<std::string>& lines,
                         std::uint32_t flags)
{
    std::string report;
    for (const std::string& line : lines) {
        std::size_t colon = line.find(": ");
        report += line.substr(0, colon + 2) + mount + "/" + line.substr(colon + 2) + "\n";
        if (line.rfind("open: ", 0) == 0)
            report += cases::entry(flags_at, flags);
    }
    return report;
}

// The faults file of a mount, beside its source.
std::string mount_options(const scratch_dir& faults_dir, const std::string& faults,
                          const std::string& options)
{
    if (faults.empty())
        return options;
    spit(faults_dir / "faults", faults);
    return options + (options.empty() ? "" : ",") + "faults=" + (faults_dir / "faults");
}

TEST_P(faults, are_reported_and_the_batch_goes_on)
{
    const fault_case& c = GetParam();
    scratch_dir dir, faults_dir;
    spit(dir / c.file, c.movie);
    spit(dir / "next.mov", tmcd(0xB));
    faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path,
                        mount_options(faults_dir, replaced(c.faults, "FILE", "/" + c.file), c.options));
    ASSERT_TRUE(mount.mounted()) << mount.error();
    std::string path = mount.path() + "/" + c.file;
    std::string next = mount.path() + "/next.mov";

    tool_result r = run_tool({path, next});

    EXPECT_EQ(r.report, "open: " + path + "\n" + with_path(c.report, path) + "open: " + next +
                            "\n" + cases::entry(flags_at, 0xB));
    EXPECT_EQ(r.status, 0);
    std::string content = slurp(dir / c.file);
    EXPECT_EQ(content.substr(flags_at, 4), be32(c.flags_after));
    EXPECT_EQ(content.size(), c.movie.size());
}

INSTANTIATE_TEST_SUITE_P(
    on_disk, faults,
    testing::Values(
        fault_case{"read_error_after_the_first_entry",
                   "m.eio-at-" + std::to_string(second_entry_at) + ".mov", far_apart,
                   cases::entry(flags_at, 0xB) + "read failed, not all of it was walked: PATH\n", 1},
        fault_case{"read_error_at_the_start", "m.eio-at-0.mov", tmcd(0xB),
                   "read failed, not all of it was walked: PATH\n", 0xB},
        fault_case{"close_fails_after_a_write", "m.flush-fails.mov", tmcd(0xB),
                   cases::entry(flags_at, 0xB) + "close failed, changes may be lost: PATH\n", 1},
        fault_case{"close_fails_after_no_write", "m.flush-fails.mov", tmcd(0x1),
                   cases::entry(flags_at, 0x1), 1},
        fault_case{"write_refused_for_want_of_space", "m.enospc.mov", tmcd(0xB),
                   cases::fields(flags_at, 0xB) + cases::hexpos(flags_at) + ": write failed\n\n",
                   0xB},
        // stdio would ask again for ever.
        fault_case{"write_stores_nothing", "m.writes-nothing.mov", tmcd(0xB),
                   cases::fields(flags_at, 0xB) + cases::hexpos(flags_at) + ": write failed\n\n",
                   0xB},
        // A disk that meets its error only when it stores the data: the
        // write and the close succeed.
        fault_case{"store_fails_after_a_write", "m.fsync-fails.mov", tmcd(0xB),
                   cases::entry(flags_at, 0xB) + "close failed, changes may be lost: PATH\n", 1},
        fault_case{"store_fails_after_no_write", "m.fsync-fails.mov", tmcd(0x1),
                   cases::entry(flags_at, 0x1), 1},
        // Cut short by another program after its length was taken, or a
        // share that ends a read early.
        fault_case{"reads_end_before_the_second_entry",
                   "m.ends-at-" + std::to_string(second_entry_at) + ".mov", far_apart,
                   cases::entry(flags_at, 0xB) + "read failed, not all of it was walked: PATH\n", 1},
        fault_case{"reads_end_at_the_start", "m.ends-at-0.mov", tmcd(0xB),
                   "read failed, not all of it was walked: PATH\n", 0xB},
        // A share that fails one read and answers the next, here the read
        // of the field before its write: the first request reads the whole
        // movie, the second is that check-read, which is asked again.
        fault_case{"check_read_fails_once", "m.mov", tmcd(0xB), cases::entry(flags_at, 0xB), 1,
                   "read FILE 2 eio\n"},
        // A file system gone read-only after an error, a read-only export:
        // the write was taken into the cache and never stored.
        fault_case{"store_refused_as_read_only", "m.mov", tmcd(0xB),
                   cases::entry(flags_at, 0xB) + "close failed, changes may be lost: PATH\n", 0xB,
                   "fsync FILE 1 erofs\n", "write_back"},
        // Two of the four bytes stored, then the rest refused: the movie was
        // written all the same, and its store is asked for and checked.
        fault_case{"write_stores_part_then_fails", "m.mov", tmcd(0x1000B),
                   cases::fields(flags_at, 0x1000B) + cases::hexpos(flags_at) + ": write failed\n\n" +
                       "close failed, changes may be lost: PATH\n",
                   0x1000B, "write FILE 1 short\nwrite FILE 2 eio\nfsync FILE 1 eio\n", "write_back"}),
    [](const testing::TestParamInfo<fault_case>& p) { return std::string(p.param.name); });

// A listing that gives no kinds has the tool ask for each entry's: one it
// cannot learn may be a movie or a folder of them, and is named. The
// first request about an entry is the tool's question.
struct unknown_kind_case {
    const char* name;
    std::string faults;
    std::vector<std::string> report; // below the mount: "open: card/a.mov"
};

void PrintTo(const unknown_kind_case& c, std::ostream* os)
{
    *os << c.name;
}

class unknown_kind : public testing::TestWithParam<unknown_kind_case> {};

TEST_P(unknown_kind, is_named_where_it_falls)
{
    const unknown_kind_case& c = GetParam();
    scratch_dir dir, faults_dir;
    for (const char* movie : {"card/a.mov", "card/b.mov", "card/SUB/c.mov"}) {
        std::filesystem::create_directories(std::filesystem::path(dir / movie).parent_path());
        spit(dir / movie, tmcd(0));
    }
    spit(dir / "card/notes.txt", "notes");
    faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path, mount_options(faults_dir, c.faults, "no_types"));
    ASSERT_TRUE(mount.mounted()) << mount.error();

    tool_result r = run_tool({mount.path() + "/card"});

    EXPECT_EQ(r.report, report_below(mount.path(), c.report, 0));
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    listings, unknown_kind,
    testing::Values(
        unknown_kind_case{"all_learnt", "", {"open: card/SUB/c.mov", "open: card/a.mov", "open: card/b.mov"}},
        unknown_kind_case{"movie", "getattr /card/a.mov 1 eio\n",
                          {"open: card/SUB/c.mov", "cannot open: card/a.mov", "open: card/b.mov"}},
        unknown_kind_case{"folder", "getattr /card/SUB 1 eio\n",
                          {"cannot open: card/SUB", "open: card/a.mov", "open: card/b.mov"}},
        // Not a movie by its name, but it might be a folder of them.
        unknown_kind_case{"other_file", "getattr /card/notes.txt 1 eio\n",
                          {"open: card/SUB/c.mov", "open: card/a.mov", "open: card/b.mov",
                           "cannot open: card/notes.txt"}}),
    [](const testing::TestParamInfo<unknown_kind_case>& p) { return std::string(p.param.name); });

// Each open movie is asked about once, and its length comes from that
// answer: on a share every question is a round trip. faultfs logs each
// request; after the open, the kernel sends one getattr for each fstat.
TEST(questions, one_about_each_open_movie)
{
    scratch_dir dir, log_dir;
    std::filesystem::create_directories(dir / "card/SUB");
    for (const char* movie : {"card/a.mov", "card/SUB/b.mov", "named.mov"})
        spit(dir / movie, far_apart);
    faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path, "log=" + (log_dir / "log"));
    ASSERT_TRUE(mount.mounted()) << mount.error();

    tool_result r = run_tool({mount.path() + "/card", mount.path() + "/named.mov"});

    ASSERT_EQ(r.status, 0);
    std::map<std::string, int> asked; // getattr after the movie's open, before its first read
    std::map<std::string, bool> reading;
    std::istringstream log(slurp(log_dir / "log"));
    for (std::string op, path, rest; log >> op >> path && std::getline(log, rest);) {
        if (op == "open")
            asked[path] = 0, reading[path] = false;
        else if (op == "read")
            reading[path] = true;
        else if (op == "getattr" && asked.count(path) != 0 && !reading[path])
            ++asked[path];
    }
    EXPECT_EQ(asked, (std::map<std::string, int>{{"/card/SUB/b.mov", 1}, {"/card/a.mov", 1}, {"/named.mov", 1}}));
}

// The reader times its reads and, on slow storage, reads gaps through
// instead of jumping them: what it reports and writes is the same at every
// speed. A second's fragments of 122 KB after the moov, then an entry at
// the top level that only a walk through all of them reaches.
TEST(storage_speed, changes_no_report_and_no_byte)
{
    bytes fragments;
    for (int i = 0; i < 30; ++i) {
        bytes fragment = cat({atom("moof", bytes(1200, 0)), atom("mdat", bytes(122000, 0x55))});
        fragments.insert(fragments.end(), fragment.begin(), fragment.end());
    }
    bytes movie = cat({atom("moov", {timecode_trak(tmcd(0xB))}), fragments, tmcd(0x3)});
    std::vector<std::string> reports, contents;
    for (const char* options : {"rtt_us=0", "rtt_us=50000,bandwidth=12000000"}) {
        scratch_dir dir;
        spit(dir / "m.mov", movie);
        faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path, options);
        ASSERT_TRUE(mount.mounted()) << mount.error();
        tool_result r = run_tool({mount.path() + "/m.mov"});
        EXPECT_EQ(r.status, 0);
        reports.push_back(replaced(r.report, mount.path(), "MOUNT"));
        contents.push_back(slurp(dir / "m.mov"));
    }
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(contents[0], contents[1]);
    EXPECT_NE(reports[0].find(cases::hexpos(movie.size() - tmcd(0x3).size() + flags_at) + ":3 0"),
              std::string::npos)
        << reports[0];
}

// "loop" is a link to the folder above it, which faultfs shows as that
// folder itself, with its inode: a loop without a link. The walk enters
// it no more than once, however deep the limit.
TEST(folder_loop, without_a_link_is_not_entered)
{
    scratch_dir dir;
    std::filesystem::create_directories(dir / "top/sub");
    spit(dir / "top/a.mov", tmcd(0xB));
    std::filesystem::create_directory_symlink("..", dir / "top/sub/loop");
    faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path, "links_as_folders");
    ASSERT_TRUE(mount.mounted()) << mount.error();
    ASSERT_TRUE(std::filesystem::is_directory(mount.path() + "/top/sub/loop/sub"));

    tool_result r = run_tool({mount.path() + "/top"});

    EXPECT_EQ(r.report, "open: " + mount.path() + "/top/a.mov\n" + cases::entry(flags_at, 0xB) +
                            "cannot open: " + mount.path() + "/top/sub/loop\n");
    EXPECT_EQ(r.status, 0);
}

// Trees mounted with no_use_ino and links_as_folders: each path gets a
// number of its own, as through sshfs or rclone without use_ino, so a
// folder shown inside itself is a new folder at every level by its
// number. Tree lines: "PATH" a movie, "PATH -> TARGET" a link to a folder,
// shown as that folder. Report lines: "open: BELOW" or "cannot open:
// BELOW", below the mount.
struct path_numbered_case {
    const char* name;
    std::vector<std::string> tree;
    std::string argument;
    std::vector<std::string> report;
};

void PrintTo(const path_numbered_case& c, std::ostream* os)
{
    *os << c.name;
}

class numbered_by_path : public testing::TestWithParam<path_numbered_case> {};

// These walks take a fraction of a second, under the sanitizers too; one
// that goes round a loop does not end, and is stopped so that the mount
// can be removed.
constexpr int walk_seconds = 5;

TEST_P(numbered_by_path, loops_end_and_every_movie_is_walked_once)
{
    const path_numbered_case& c = GetParam();
    scratch_dir dir;
    for (const std::string& line : c.tree) {
        std::size_t arrow = line.find(" -> ");
        std::string path = dir / line.substr(0, arrow);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (arrow != std::string::npos)
            std::filesystem::create_directory_symlink(line.substr(arrow + 4), path);
        else
            spit(path, tmcd(0xB));
    }
    faultfs_mount mount(TMCDFLAGS_FAULTFS, dir.path, "links_as_folders,no_use_ino");
    ASSERT_TRUE(mount.mounted()) << mount.error();

    tool_result r = run_command("timeout " + std::to_string(walk_seconds) + " " +
                                tool_command({mount.path() + "/" + c.argument}));

    ASSERT_EQ(r.status, 0) << "the walk did not end within " << walk_seconds << " s";
    EXPECT_EQ(r.report, report_below(mount.path(), c.report, 0xB));
}

INSTANTIATE_TEST_SUITE_P(
    mounts, numbered_by_path,
    testing::Values(
        // Each level holds two ways back up: 2^32 paths before the depth
        // limit, were each taken for a folder of its own.
        path_numbered_case{"two_links_back_up",
                           {"top/a.mov", "top/sub/b.mov", "top/sub/up1 -> ..", "top/sub/up2 -> .."},
                           "top",
                           {"open: top/a.mov", "open: top/sub/b.mov", "cannot open: top/sub/up1",
                            "cannot open: top/sub/up2"}},
        path_numbered_case{"a_link_to_its_own_folder",
                           {"top/a.mov", "top/self -> ."},
                           "top",
                           {"open: top/a.mov", "cannot open: top/self"}},
        // A card folder dragged into a folder of its own name: the names
        // repeat, the levels differ.
        path_numbered_case{"card_inside_a_folder_of_its_own_name",
                           {"CARD/a.mov", "CARD/CARD/b.mov", "CARD/CARD/CLIP/c.mov", "CARD/CLIP/d.mov"},
                           "CARD",
                           {"open: CARD/CARD/CLIP/c.mov", "open: CARD/CARD/b.mov",
                            "open: CARD/CLIP/d.mov", "open: CARD/a.mov"}}),
    [](const testing::TestParamInfo<path_numbered_case>& p) { return std::string(p.param.name); });

} // namespace
