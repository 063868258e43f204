// Turning arguments into movies: the parts of the Windows listing that
// need no Windows (the long form of a path, wildcard matching), and a
// folder changed by another program between its listing and the opens.
#include "scratch_files.h"
#include "tmcdflags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

struct long_path_case {
    const char* name;
    const wchar_t* path;
    const wchar_t* long_form;
};

class long_paths : public testing::TestWithParam<long_path_case> {};

TEST_P(long_paths, open_whatever_their_length)
{
    EXPECT_TRUE(long_path(GetParam().path) == GetParam().long_form);
}

INSTANTIATE_TEST_SUITE_P(
    forms, long_paths,
    testing::Values(
        long_path_case{"drive", L"D:\\Day03\\A001\\C001.mov", L"\\\\?\\D:\\Day03\\A001\\C001.mov"},
        long_path_case{"drive_root", L"d:\\", L"\\\\?\\d:\\"},
        long_path_case{"network", L"\\\\nas\\media\\A001\\C001.mov",
                       L"\\\\?\\UNC\\nas\\media\\A001\\C001.mov"},
        long_path_case{"already_long", L"\\\\?\\D:\\A001", L"\\\\?\\D:\\A001"},
        long_path_case{"already_long_network", L"\\\\?\\UNC\\nas\\media", L"\\\\?\\UNC\\nas\\media"},
        long_path_case{"device", L"\\\\.\\pipe\\media", L"\\\\.\\pipe\\media"},
        long_path_case{"relative", L"A001\\C001.mov", L"A001\\C001.mov"},
        long_path_case{"drive_relative", L"D:C001.mov", L"D:C001.mov"},
        long_path_case{"current_drive_root", L"\\A001\\C001.mov", L"\\A001\\C001.mov"}),
    [](const testing::TestParamInfo<long_path_case>& p) { return std::string(p.param.name); });

struct wildcard_case {
    const char* name;
    const char* pattern;
    const char* entry;
    bool matches;
};

class wildcards : public testing::TestWithParam<wildcard_case> {};

TEST_P(wildcards, match_as_the_windows_user_expects)
{
    EXPECT_EQ(wildcard_match(GetParam().pattern, GetParam().entry), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    patterns, wildcards,
    testing::Values(wildcard_case{"star_extension", "*.MOV", "C001.MOV", true},
                    wildcard_case{"star_needs_the_end", "*.MOV", "C001.MOV.BAK", false},
                    wildcard_case{"star_takes_nothing", "C001*.MOV", "C001.MOV", true},
                    wildcard_case{"question_one", "A00?", "A001", true},
                    wildcard_case{"question_not_two", "A00?", "A0010", false},
                    wildcard_case{"question_not_none", "A00?", "A00", false},
                    wildcard_case{"question_two_bytes", "?.MOV", "\xC3\x89.MOV", true},
                    wildcard_case{"question_outside_the_bmp", "?.MOV", "\xF0\x9F\x8E\xAC.MOV", true},
                    wildcard_case{"two_questions_one_character", "??.MOV", "\xF0\x9F\x8E\xAC.MOV",
                                  false},
                    wildcard_case{"star_then_question", "*?", "\xF0\x9F\x8E\xAC", true},
                    wildcard_case{"star_backtracks", "*A*B", "XAYAB", true},
                    wildcard_case{"star_backtracks_to_no_match", "*A*B", "XAYA", false},
                    wildcard_case{"star_dot_star_needs_a_dot", "*.*", "NOTES", false},
                    wildcard_case{"brackets_are_plain", "FINAL [V?].MOV", "FINAL [V2].MOV", true},
                    wildcard_case{"brackets_are_no_set", "[AB]*", "A.MOV", false},
                    wildcard_case{"non_ascii_literal", "\xC3\x89*", "\xC3\x89LAN.MOV", true}),
    [](const testing::TestParamInfo<wildcard_case>& p) { return std::string(p.param.name); });

// Another program puts links in the place of a movie and of a folder after
// the walk listed them and before it opens them: neither link is followed.
TEST(movie_list, links_put_in_place_after_the_listing_are_not_followed)
{
    scratch_dir dir;
    std::filesystem::create_directories(dir / "cards/A001");
    std::filesystem::create_directories(dir / "elsewhere");
    spit(dir / "cards/A000.mov", "movie");
    spit(dir / "cards/A001/C001.mov", "movie");
    spit(dir / "elsewhere/C001.mov", "elsewhere");
    spit(dir / "elsewhere.mov", "elsewhere");

    std::vector<std::string> steps;
    list_movies((dir / "cards").c_str(), [&](const movie_step& step) {
        if (step.kind != movie_step::movie) {
            bool cannot_open = step.kind == movie_step::cannot_open;
            steps.push_back(step.shown + (cannot_open ? " cannot open" : " no movies"));
            return;
        }
        if (steps.empty()) {
            std::filesystem::remove(step.path);
            std::filesystem::create_symlink(dir / "elsewhere.mov", step.path);
            std::filesystem::remove_all(dir / "cards/A001");
            std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "cards/A001");
        }
        std::FILE* file = open_movie(step.path.c_str(), step.found);
        steps.push_back(step.shown + (file != nullptr ? " opened" : " not opened"));
        if (file != nullptr)
            std::fclose(file);
    });

    EXPECT_EQ(steps, (std::vector<std::string>{dir / "cards/A000.mov not opened",
                                               dir / "cards/A001 cannot open"}));
}

// A file the user names is followed, as a shell follows it.
TEST(movie_list, a_named_link_is_followed)
{
    scratch_dir dir;
    spit(dir / "C001.mov", "movie");
    std::filesystem::create_symlink(dir / "C001.mov", dir / "link.mov");
    std::FILE* file = open_movie((dir / "link.mov").c_str(), false);
    EXPECT_NE(file, nullptr);
    if (file != nullptr)
        std::fclose(file);
}

} // namespace
