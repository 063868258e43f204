#include "memory_movie.h"
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace builder;

class walk_table : public testing::TestWithParam<cases::walk_case> {};

TEST_P(walk_table, reports_and_patches_exactly)
{
    const cases::walk_case& c = GetParam();
    bytes input = c.input();
    walk_result r = run_walk(input, "r+b", 0, c.sparse_length);
    EXPECT_EQ(r.report, c.report);
    EXPECT_TRUE(r.file == cases::expected_file(c, input)) << "file bytes differ";
    EXPECT_EQ(static_cast<std::uint64_t>(r.length), cases::file_length_of(c, input));
}

INSTANTIATE_TEST_SUITE_P(cases, walk_table, testing::ValuesIn(cases::walk_cases()),
                         [](const auto& p) { return cases::test_name(p.index, p.param); });

TEST(walk, second_run_finds_the_flags_as_the_first_left_them)
{
    bytes a = tmcd(0xB), b = tmcd(0x6, 25, 1, 25);
    bytes m = movie({timecode_trak(a), timecode_trak(b)});
    std::size_t pa = cases::flags_of(m, a), pb = cases::flags_of(m, b);
    walk_result first = run_walk(m);
    walk_result second = run_walk(first.file);
    // Flags 1 are written again with the same bytes; flags 0 are left alone.
    EXPECT_EQ(second.report, cases::entry(pa, 1) + cases::entry(pb, 0, 25, 1, 25));
    EXPECT_TRUE(second.file == first.file);
}

TEST(walk, failed_write_is_reported_and_the_walk_goes_on)
{
    bytes m = cat({tmcd(0xB), tmcd(0x2)});
    walk_result r = run_walk(m, "rb");
    EXPECT_EQ(r.report, cases::fields(20, 0xB) + "      14: write failed\n\n" +
                            cases::fields(62, 2) + "      3e: write failed\n\n");
    EXPECT_TRUE(r.file == m);
}

TEST(walk, starts_at_the_current_position)
{
    // Only the atoms of the range that begins where the stream stands.
    bytes m = cat({tmcd(0x2), tmcd(0xB)});
    walk_result r = run_walk(m, "r+b", 42);
    EXPECT_EQ(r.report, cases::entry(62, 0xB));
}

// A stream that says it is as long as a position can be (a device, a
// stream over memory) with an entry whose header ends 8 bytes before that
// end: its fields lie past the end and read as zeros, and its flags are
// placed 12 bytes on all the same, past the largest signed position.
TEST(walk, an_entry_at_the_largest_position_reads_as_zeros)
{
    constexpr auto end = static_cast<std::uint64_t>(INT64_MAX);
    memory_movie m{atom_sized(16, "tmcd"), end};
    m.head_at = end - 16;
    std::FILE* movie = open_memory_movie(m);
    std::setvbuf(movie, nullptr, _IONBF, 0);
    std::string report = walk_stream(movie, static_cast<std::int64_t>(m.head_at));
    std::fclose(movie);
    EXPECT_EQ(report, cases::fields(end - 8 + 12, 0, 0, 0, -1) + "\n");
}

// Another program cuts or rewrites the movie after the reader's window was
// filled and before the patch writes: the field is checked on disk first,
// and a file that changed is left as the other program made it.
struct changed_under_us {
    const char* name;
    void (*change)(int fd);
    std::string change_line;
};

class changed_on_disk : public testing::TestWithParam<changed_under_us> {};

TEST_P(changed_on_disk, only_the_flags_still_on_disk_are_written)
{
    const changed_under_us& c = GetParam();
    bytes m = tmcd(0xB);
    std::FILE* report = std::tmpfile();
    report_stream = report;
    movie_file = std::tmpfile();
    std::setvbuf(movie_file, nullptr, _IONBF, 0);
    std::fwrite(m.data(), 1, m.size(), movie_file);
    std::rewind(movie_file);
    reader_begin(static_cast<std::int64_t>(m.size()));
    read_be32(); // the whole movie is in the window now
    c.change(fileno(movie_file));
    std::string expected = read_all(movie_file);
    if (c.change_line == cases::changed(20, 0xB))
        expected.replace(20, 4, std::string("\0\0\0\1", 4));

    reader_seek(8);
    patch_log log;
    patch_tmcd_entry(static_cast<std::int64_t>(m.size()), log);

    EXPECT_EQ(read_all(report), cases::fields(20, 0xB) + c.change_line + "\n");
    EXPECT_EQ(read_all(movie_file), expected);
    std::fclose(movie_file);
    movie_file = nullptr;
    std::fclose(report);
}

INSTANTIATE_TEST_SUITE_P(
    stale_window, changed_on_disk,
    testing::Values(
        changed_under_us{"unchanged", [](int) {}, cases::changed(20, 0xB)},
        changed_under_us{"cut_before_the_flags", [](int fd) { ASSERT_EQ(ftruncate(fd, 14), 0); },
                         "      14: too short, not changed\n"},
        changed_under_us{"cut_inside_the_flags", [](int fd) { ASSERT_EQ(ftruncate(fd, 22), 0); },
                         "      14: too short, not changed\n"},
        changed_under_us{"flags_rewritten",
                         [](int fd) { ASSERT_EQ(pwrite(fd, "\0\0\0\2", 4, 20), 4); },
                         "      14: changed on disk, not changed\n"}),
    [](const testing::TestParamInfo<changed_under_us>& p) { return std::string(p.param.name); });
