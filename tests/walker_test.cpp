#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

using namespace builder;

class walk_table : public testing::TestWithParam<cases::walk_case> {};

TEST_P(walk_table, reports_and_patches_exactly)
{
    const cases::walk_case& c = GetParam();
    bytes input = c.input();
    walk_result r = run_walk(input);
    EXPECT_EQ(r.report, c.report);
    EXPECT_TRUE(r.file == cases::expected_file(c, input)) << "file bytes differ";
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
