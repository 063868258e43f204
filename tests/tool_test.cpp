#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>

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

TEST(tool, no_arguments_prints_nothing)
{
    tool_result r = run_tool({});
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
}

TEST(tool, files_in_argument_order_around_one_that_cannot_be_opened)
{
    scratch_dir dir;
    bytes a = tmcd(0xB), b = tmcd(0x2, 25, 1, 25);
    spit(dir / "a.mov", a);
    spit(dir / "b c.mov", b);
    tool_result r = run_tool({dir / "a.mov", dir / "missing.mov", dir.path, dir / "b c.mov"});
    EXPECT_EQ(r.report, "open: " + dir / "a.mov\n" + cases::entry(20, 0xB) +
                            "cannot open: " + dir / "missing.mov\n" +
                            "cannot open: " + dir.path + "\n" +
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
