#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace builder;

class tool_table : public testing::TestWithParam<cases::walk_case> {};

TEST_P(tool_table, reports_and_patches_exactly)
{
    const cases::walk_case& c = GetParam();
    scratch_dir dir;
    std::string path = dir / "movie.mov";
    bytes input = c.input();
    spit(path, input, c.sparse_length);
    tool_result r = run_tool({path});
    auto [content, length] = slurp_head(path, input.size());

    EXPECT_EQ(r.report, "open: " + path + "\n" + c.report);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytes(content.begin(), content.end()) == cases::expected_file(c, input))
        << "file bytes differ";
    EXPECT_EQ(length, cases::file_length_of(c, input));
}

INSTANTIATE_TEST_SUITE_P(cases, tool_table, testing::ValuesIn(cases::walk_cases()),
                         [](const auto& p) { return cases::test_name(p.index, p.param); });

// The whole table in one run of the tool, each movie an argument: what
// one movie leaves in the reader must not change the next one's report or
// bytes. Where each start of the tool costs seconds (the 32-bit exe under
// Wine in an emulator), this is how the table runs at all.
TEST(one_run, movie_table)
{
    scratch_dir dir;
    std::vector<cases::walk_case> all = cases::walk_cases();
    std::vector<std::string> paths;
    std::vector<bytes> inputs;
    std::string report;
    for (std::size_t i = 0; i < all.size(); ++i) {
        paths.push_back(dir / (cases::test_name(i, all[i]) + ".mov"));
        inputs.push_back(all[i].input());
        spit(paths.back(), inputs.back(), all[i].sparse_length);
        report += "open: " + paths.back() + "\n" + all[i].report;
    }
    tool_result r = run_tool(paths);

    EXPECT_EQ(r.report, report);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto [content, length] = slurp_head(paths[i], inputs[i].size());
        EXPECT_TRUE(bytes(content.begin(), content.end()) == cases::expected_file(all[i], inputs[i]))
            << all[i].name << ": file bytes differ";
        EXPECT_EQ(length, cases::file_length_of(all[i], inputs[i])) << all[i].name;
    }
}

TEST(tool, no_arguments_prints_nothing)
{
    tool_result r = run_tool({});
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
}

TEST(tool, files_in_argument_order_around_a_missing_file_and_a_folder_without_movies)
{
    scratch_dir dir;
    bytes a = tmcd(0xB), b = tmcd(0x2, 25, 1, 25);
    spit(dir / "a.mov", a);
    spit(dir / "b c.mov", b);
    std::filesystem::create_directory(dir / "empty");
    tool_result r = run_tool({dir / "a.mov", dir / "missing.mov", dir / "empty", dir / "b c.mov"});
    EXPECT_EQ(r.report, "open: " + dir / "a.mov\n" + cases::entry(20, 0xB) +
                            "cannot open: " + dir / "missing.mov\n" +
                            "no movies: " + dir / "empty\n" +
                            "open: " + dir / "b c.mov\n" + cases::entry(20, 2, 25, 1, 25));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(dir / "a.mov").substr(20, 4), std::string("\0\0\0\x01", 4));
    EXPECT_EQ(slurp(dir / "b c.mov").substr(20, 4), std::string(4, '\0'));
}

TEST(tool, same_file_twice_sees_its_own_patch)
{
    scratch_dir dir;
    bytes m = cat({tmcd(0xB), tmcd(0x2)});
    std::string name = dir / "m.mov";
    spit(name, m);
    tool_result r = run_tool({name, name});
    std::string first = cases::entry(20, 0xB) + cases::entry(62, 2);
    std::string second = cases::entry(20, 1) + cases::entry(62, 0);
    EXPECT_EQ(r.report, "open: " + name + "\n" + first + "open: " + name + "\n" + second);
}

// A launcher may start the tool with any of its standard streams closed:
// the movie it opens must never take one of their places and receive the
// report, or what the tool reads from its input.
// Without /dev/null (an empty root, a minimal container) nothing can hold
// a closed standard descriptor's place: the movie must still stay off it.
struct launch {
    closed_streams closed;
    bool without_dev_null;
};

void PrintTo(const launch& l, std::ostream* os)
{
    *os << (l.closed.in ? "in " : "") << (l.closed.out ? "out " : "") << (l.closed.err ? "err " : "")
        << "closed" << (l.without_dev_null ? " without /dev/null" : "");
}

class closed_standard_streams : public testing::TestWithParam<launch> {};

// Each file a program loads as it starts: itself and, when it is dynamic,
// the loader and the libraries that ldd lists.
std::vector<std::string> loaded_files(const std::string& program)
{
    scratch_dir dir;
    // ldd fails on a static program, and lists nothing.
    std::string ldd = "ldd " + quoted(program) + " >" + dir / "ldd" + " 2>/dev/null || true";
    if (std::system(ldd.c_str()) != 0)
        throw std::runtime_error("cannot run: " + ldd);
    std::vector<std::string> files = {program};
    std::istringstream listing(slurp(dir / "ldd"));
    for (std::string word; listing >> word;)
        if (word[0] == '/')
            files.push_back(word);
    return files;
}

// A root that holds the program alone: the program, its emulator if it
// needs one, with what the emulator loads, an empty dev/ and the test's
// movies. No mount makes it: where / is shared, as systemd makes it, a
// mount could reach the rest of the machine, and in a plain chroot, as
// package builders make, none can be kept from it. So the program is a
// static one, which needs no loader or library there: tmcdflags_alone, or
// TMCDFLAGS_ALONE_PROGRAM where TMCDFLAGS_TOOL names a packaged program.
struct alone_root {
    std::string path;
    std::string emulator;

    explicit alone_root(const std::string& at) : path(at)
    {
        const char* program = std::getenv("TMCDFLAGS_ALONE_PROGRAM");
        const char* emulator_given = std::getenv("TMCDFLAGS_ALONE_EMULATOR");
        if (program != nullptr)
            emulator = emulator_given != nullptr ? emulator_given : "";
        else
            emulator = TMCDFLAGS_ALONE_EMULATOR;
        std::filesystem::create_directories(path + "/dev");
        std::filesystem::copy_file(program != nullptr ? program : TMCDFLAGS_ALONE_EXE, path + "/tmcdflags");
        if (!emulator.empty())
            for (const std::string& file : loaded_files(emulator)) {
                std::filesystem::create_directories(std::filesystem::path(path + file).parent_path());
                std::filesystem::copy_file(file, path + file);
            }
    }

    // Root chroots there at once; another user first needs a user
    // namespace, in which root is that user.
    std::string command(const std::vector<std::string>& args) const
    {
        std::string chroot = geteuid() == 0 ? "chroot " : "unshare --user --map-root-user chroot ";
        std::string program = emulator.empty() ? "/tmcdflags" : quoted(emulator) + " /tmcdflags";
        return with_args(chroot + quoted(path) + " " + program, args);
    }
};

// Why a user other than root cannot chroot here, or nothing when it can:
// that takes a user namespace, which a chroot refuses, and so may the
// system's settings.
std::string chroot_refused()
{
    if (geteuid() == 0)
        return "";
    scratch_dir dir;
    if (std::system(("unshare --user --map-root-user true 2>" + dir / "err").c_str()) == 0)
        return "";
    std::string why = slurp(dir / "err");
    return "not run: a user other than root chroots only in a user namespace, refused here (" +
           why.substr(0, why.find('\n')) + ")";
}

TEST_P(closed_standard_streams, movie_gets_only_its_patch)
{
    closed_streams closed = GetParam().closed;
    scratch_dir dir;
    bytes m = cat({tmcd(0xB), tmcd(0x2)});
    // The path the tool is given, and where the test finds the movie.
    std::string path = dir / "c.mov";
    std::string file = path;
    tool_result r;
    if (GetParam().without_dev_null) {
        std::string refused = chroot_refused();
        if (!refused.empty())
            GTEST_SKIP() << refused;
        alone_root root(dir / "root");
        path = "/c.mov";
        file = root.path + path;
        spit(file, m);
        r = run_command(root.command({path}), closed);
    } else {
        spit(file, m);
        r = run_tool({path}, closed);
    }
    bytes patched = m;
    patched[23] = 1;
    patched[65] = 0;
    EXPECT_EQ(slurp(file), std::string(patched.begin(), patched.end()));
    EXPECT_EQ(r.report, closed.err ? "" : "open: " + path + "\n" + cases::entry(20, 0xB) +
                                              cases::entry(62, 2));
    EXPECT_EQ(r.status, 0);
}

std::vector<launch> launches()
{
    std::vector<launch> all;
    for (bool without : {false, true})
        for (closed_streams closed :
             {closed_streams{true, false, false}, closed_streams{false, true, false},
              closed_streams{false, false, true}, closed_streams{true, true, false},
              closed_streams{true, false, true}, closed_streams{false, true, true},
              closed_streams{true, true, true}})
            all.push_back({closed, without});
    return all;
}

INSTANTIATE_TEST_SUITE_P(launcher, closed_standard_streams, testing::ValuesIn(launches()),
                         [](const testing::TestParamInfo<launch>& p) {
                             std::string name;
                             name += p.param.closed.in ? "in_" : "";
                             name += p.param.closed.out ? "out_" : "";
                             name += p.param.closed.err ? "err_" : "";
                             name += "closed";
                             return p.param.without_dev_null ? name + "_without_dev_null" : name;
                         });

// A batch of movies whose reports take more room than a pipe or a
// terminal holds: entries timecode entries each, flags 0xB.
struct batch {
    std::vector<std::string> paths;
    std::size_t last_flags_at;

    batch(const scratch_dir& dir, int movies, int entries)
    {
        bytes one = tmcd(0xB);
        bytes m;
        for (int i = 0; i < entries; ++i)
            m.insert(m.end(), one.begin(), one.end());
        for (int i = 0; i < movies; ++i) {
            paths.push_back(dir / ("m" + std::to_string(i) + ".mov"));
            spit(paths.back(), m);
        }
        last_flags_at = m.size() - one.size() + 20;
    }

    // The movies whose last entry was patched: each was walked to its end.
    std::size_t patched() const
    {
        std::size_t n = 0;
        for (const std::string& p : paths)
            n += slurp(p).substr(last_flags_at, 4) == std::string("\0\0\0\x01", 4);
        return n;
    }
};

// `tmcdflags *.mov 2>&1 | head`: the reader of the report goes away after a
// few lines, and every movie of the batch must still be patched.
TEST(tool, report_pipe_closed_early_still_patches_every_movie)
{
    scratch_dir dir;
    // More report than a pipe holds, so that the tool writes into the pipe
    // after its reader has gone.
    batch b(dir, 200, 10);
    std::string cmd = "{ " + tool_command(b.paths) + " 2>&1 </dev/null; echo $? >" + dir / "status" +
                      "; } | head -n 3 >/dev/null";
    ASSERT_EQ(exit_status(std::system(cmd.c_str())), 0);

    EXPECT_EQ(slurp(dir / "status"), "0\n");
    EXPECT_EQ(b.patched(), b.paths.size());
}

// A batch started in a terminal that is then closed: the tool gets SIGHUP
// and every write of its report fails from then on, and it must go on to
// the last movie. Its report (some 200 KB) is more than the terminal holds
// (some 17 KB on Linux), and nobody reads it, so the tool is still at work
// when the terminal goes away.
TEST(terminal, closed_during_the_batch_still_patches_every_movie)
{
    scratch_dir dir;
    batch b(dir, 50, 50);
    // Close-on-exec: a copy held open by the tool would keep the terminal alive.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // setsid gives the tool a session of its own whose terminal is this
    // one, so that closing it sends the tool SIGHUP.
    std::string slave = quoted(ptsname(terminal));
    std::string cmd = "exec setsid --ctty " + tool_command(b.paths) + " <" + slave + " >" + slave +
                      " 2>" + slave;
    auto run = std::async(std::launch::async, [&cmd] { return std::system(cmd.c_str()); });
    // The first line of the report shows the tool has started.
    pollfd started = {terminal, POLLIN, 0};
    EXPECT_EQ(poll(&started, 1, 10000), 1);
    close(terminal);
    int status = run.get();

    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(b.patched(), b.paths.size());
}

// A drop-frame movie is reported as changed but left untouched: a write of
// the same bytes would give it a new modification time, and backup and
// sync tools would copy all of it again.
TEST(tool, drop_frame_alone_is_not_written)
{
    scratch_dir dir;
    std::string path = dir / "df.mov";
    bytes m = tmcd(0x1);
    spit(path, m);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);

    tool_result r = run_tool({path});

    EXPECT_EQ(r.report, "open: " + path + "\n" + cases::entry(20, 1));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, long_ago[1].tv_sec);
    EXPECT_EQ(slurp(path), std::string(m.begin(), m.end()));
}

// Camera originals are protected by taking away every write bit; root may
// open such a file for writing all the same, and must not.
struct protection {
    const char* name;
    unsigned mode;
    bool patched;
};

class write_protected : public testing::TestWithParam<protection> {};

TEST_P(write_protected, file_without_write_bits_is_not_opened)
{
    const protection& p = GetParam();
    scratch_dir dir;
    std::string path = dir / "ro.mov";
    bytes m = tmcd(0xB);
    spit(path, m);
    ASSERT_EQ(chmod(path.c_str(), p.mode), 0);
    tool_result r = run_tool({path});
    chmod(path.c_str(), 0644);

    std::string content = slurp(path);
    if (p.patched) {
        EXPECT_EQ(r.report, "open: " + path + "\n" + cases::entry(20, 0xB));
        EXPECT_EQ(content.substr(20, 4), std::string("\0\0\0\x01", 4));
    } else {
        EXPECT_EQ(r.report, "cannot open: " + path + "\n");
        EXPECT_EQ(content, std::string(m.begin(), m.end()));
    }
    EXPECT_EQ(r.status, 0);
}

const protection protections[] = {
    {"r__r__r__", 0444, false}, {"r________", 0400, false}, {"r_xr_xr_x", 0555, false},
    {"_________", 0000, false}, {"rw_r__r__", 0644, true},  {"rw_______", 0600, true},
};

INSTANTIATE_TEST_SUITE_P(modes, write_protected, testing::ValuesIn(protections),
                         [](const testing::TestParamInfo<protection>& p) { return std::string(p.param.name); });

// Not only a regular file: a card's device node whose write bits were all
// taken away is left alone by root as well.
TEST(tool, device_without_write_bits_is_not_opened)
{
    scratch_dir dir;
    std::string path = dir / "card.mov";
    if (mknod(path.c_str(), S_IFCHR | 0444, makedev(1, 5)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        GTEST_SKIP() << "this user or file system opens no device node for writing";
    close(fd);

    tool_result r = run_tool({path});

    EXPECT_EQ(r.report, "cannot open: " + path + "\n");
    EXPECT_EQ(r.status, 0);
}

// Every mode in one run, each file an argument.
TEST(one_run, write_protected)
{
    scratch_dir dir;
    bytes m = tmcd(0xB);
    std::vector<std::string> paths;
    std::string report;
    for (const protection& p : protections) {
        paths.push_back(dir / (std::string(p.name) + ".mov"));
        spit(paths.back(), m);
        ASSERT_EQ(chmod(paths.back().c_str(), p.mode), 0);
        report += p.patched ? "open: " + paths.back() + "\n" + cases::entry(20, 0xB)
                            : "cannot open: " + paths.back() + "\n";
    }
    tool_result r = run_tool(paths);
    for (const std::string& path : paths)
        chmod(path.c_str(), 0644);

    EXPECT_EQ(r.report, report);
    EXPECT_EQ(r.status, 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        bytes expected = m;
        expected[23] = protections[i].patched ? 1 : 0xB;
        EXPECT_EQ(slurp(paths[i]), std::string(expected.begin(), expected.end())) << protections[i].name;
    }
}
