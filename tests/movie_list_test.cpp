// Turning arguments into movies: the parts of the Windows listing that
// need no Windows (the long form of a path, wildcard matching), and a
// folder changed by another program between its listing and the opens.
#include "scratch_files.h"
#include "movie_list.h"
#include "windows_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A name goes into the report as it is, but for what a terminal would take
// as a control: C0, DEL and C1 (U+0080 to U+009F; U+009B is CSI, which
// begins an escape sequence where C1 is honoured), as a character or as a
// lone byte.
struct shown_case {
    const char* name;
    std::string given;
    std::string shown;
};

class shown_names : public testing::TestWithParam<shown_case> {};

TEST_P(shown_names, show_every_control_as_one_question_mark)
{
    EXPECT_EQ(printable(GetParam().given), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    names, shown_names,
    testing::Values(
        shown_case{"plain", "A001_C002.mov", "A001_C002.mov"},
        shown_case{"c0_and_del", "a\nb\tc\x1b[31md\x7f.mov", "a?b?c?[31md?.mov"},
        shown_case{"c1_characters", "a\xC2\x9B" "31m\xC2\x80\xC2\x9F.mov", "a?31m??.mov"},
        shown_case{"lone_c1_bytes", "a\x9B" "31m\x80.mov", "a?31m?.mov"},
        shown_case{"c1_byte_after_a_cut_character", "a\xE2\x9B.mov", "a\xE2?.mov"},
        shown_case{"c1_byte_in_an_overlong_form", "a\xE0\x80\x9B.mov", "a\xE0??.mov"},
        shown_case{"nbsp_and_latin_1", "a\xC2\xA0\xC3\xA9.mov", "a\xC2\xA0\xC3\xA9.mov"},
        shown_case{"continuation_bytes_in_range_of_c1",
                   "\xC4\x9F\xE2\x80\x9C\xF0\x9F\x8E\xAC.mov",
                   "\xC4\x9F\xE2\x80\x9C\xF0\x9F\x8E\xAC.mov"},
        shown_case{"other_invalid_bytes_stay", "a\xFF\xC0\xAF.mov", "a\xFF\xC0\xAF.mov"}),
    [](const testing::TestParamInfo<shown_case>& p) { return std::string(p.param.name); });

// What a folder or file is: an identity the system gives is the same as
// the one it gives again; one it does not give is the same as nothing.
struct identity_case {
    const char* name;
    folder_identity a;
    folder_identity b;
    bool same;
};

class identities : public testing::TestWithParam<identity_case> {};

TEST_P(identities, are_the_same_only_when_both_are_known)
{
    EXPECT_EQ(GetParam().a.same_as(GetParam().b), GetParam().same);
    EXPECT_EQ(GetParam().b.same_as(GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    pairs, identities,
    testing::Values(
        identity_case{"one_folder", {true, 0x803, 42}, {true, 0x803, 42}, true},
        identity_case{"another_file", {true, 0x803, 42}, {true, 0x803, 43}, false},
        identity_case{"another_volume", {true, 0x803, 42}, {true, 0x804, 42}, false},
        identity_case{"both_unknown", {}, {}, false},
        identity_case{"unknown_with_the_same_numbers", {false, 0x803, 42}, {true, 0x803, 42}, false},
        identity_case{"windows_id_none", windows_identity(0x1234ABCD, 0), windows_identity(0x1234ABCD, 0),
                      false},
        identity_case{"windows_id_too_long", windows_identity(0x1234ABCD, ~std::uint64_t{0}),
                      windows_identity(0x1234ABCD, ~std::uint64_t{0}), false},
        identity_case{"windows_id", windows_identity(0x1234ABCD, 42), windows_identity(0x1234ABCD, 42),
                      true}),
    [](const testing::TestParamInfo<identity_case>& p) { return std::string(p.param.name); });

// On Windows a found entry is opened by its path, and kept only when the
// file opened is the one the folder listed: a link or a swapped folder on
// the way leads to a file of another identity. Where the system gives no
// ID (a server without file IDs, a listing without them), there is
// nothing to tell by, and the file is kept.
struct listed_case {
    const char* name;
    folder_identity folder;
    std::uint64_t listed; // the entry's file ID in the listing
    folder_identity opened;
    bool is_listed;
};

class listed_files : public testing::TestWithParam<listed_case> {};

TEST_P(listed_files, are_told_by_volume_and_file_id)
{
    const folder_entry entry = {"C001.mov", "C001.mov", false, false, false, GetParam().listed};
    EXPECT_EQ(is_listed_file(GetParam().folder, entry, GetParam().opened), GetParam().is_listed);
}

const folder_identity a_folder = windows_identity(0x1234ABCD, 5);

INSTANTIATE_TEST_SUITE_P(
    identities, listed_files,
    testing::Values(
        listed_case{"the_entry", a_folder, 42, windows_identity(0x1234ABCD, 42), true},
        listed_case{"another_file_in_its_place", a_folder, 42, windows_identity(0x1234ABCD, 43), false},
        listed_case{"the_same_id_on_another_volume", a_folder, 42, windows_identity(0x1234ABCE, 42), false},
        listed_case{"the_folder_itself", a_folder, 42, a_folder, false},
        listed_case{"opened_without_an_id", a_folder, 42, windows_identity(0x1234ABCD, 0), true},
        listed_case{"opened_with_an_id_too_long", a_folder, 42,
                    windows_identity(0x1234ABCD, ~std::uint64_t{0}), true},
        listed_case{"opened_without_an_identity", a_folder, 42, folder_identity{}, true},
        listed_case{"listed_without_an_id", a_folder, 0, windows_identity(0x1234ABCD, 43), true},
        listed_case{"in_a_folder_without_an_id", windows_identity(0x1234ABCD, 0), 42,
                    windows_identity(0x1234ABCD, 42), true},
        listed_case{"another_file_in_a_folder_without_an_id", windows_identity(0x1234ABCD, 0), 42,
                    windows_identity(0x1234ABCD, 43), false}),
    [](const testing::TestParamInfo<listed_case>& p) { return std::string(p.param.name); });

// Another program renames a folder or a movie after the walk listed it and
// puts a link to a decoy in its place. What the walk opens is reached
// through the folders it listed, or not at all: the decoy stays as it was.
struct swap_case {
    const char* name;
    std::vector<std::string> movies; // below the scratch folder, "movie" in each
    std::string swapped;             // becomes swapped + ".real", and a link in its place
    std::vector<std::string> steps;  // below the scratch folder
    std::vector<std::string> written;
};

class swaps_during_a_walk : public testing::TestWithParam<swap_case> {};

TEST_P(swaps_during_a_walk, never_lead_a_write_elsewhere)
{
    const swap_case& c = GetParam();
    scratch_dir dir;
    for (const std::string& movie : c.movies) {
        std::filesystem::create_directories(std::filesystem::path(dir / movie).parent_path());
        spit(dir / movie, "movie");
    }
    std::filesystem::copy(dir / c.swapped, dir / "decoy", std::filesystem::copy_options::recursive);

    std::vector<std::string> steps;
    std::size_t prefix = dir.path.size() + 1;
    list_movies((dir / "top").c_str(), [&](movie_step step) {
        std::string shown = step.shown.substr(prefix);
        if (step.kind != movie_step::movie || step.file == nullptr) {
            steps.push_back(shown + " cannot open");
            return;
        }
        std::fputs("written", step.file.get());
        step.file.reset();
        steps.push_back(shown);
        if (steps.size() == 1) {
            std::filesystem::rename(dir / c.swapped, dir / c.swapped + ".real");
            std::filesystem::create_symlink(dir / "decoy", dir / c.swapped);
        }
    });

    EXPECT_EQ(steps, c.steps);
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path)) {
        if (!file.is_regular_file() || file.is_symlink())
            continue;
        std::string name = file.path().string().substr(prefix);
        bool written = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
        EXPECT_EQ(slurp(file.path()).substr(0, 7), written ? "written" : "movie") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    swaps, swaps_during_a_walk,
    testing::Values(
        swap_case{"the_folder_being_walked",
                  {"top/sub/a.mov", "top/sub/b.mov"},
                  "top/sub",
                  {"top/sub/a.mov", "top/sub/b.mov"},
                  {"top/sub.real/a.mov", "top/sub.real/b.mov"}},
        swap_case{"an_ancestor",
                  {"top/mid/sub/a.mov", "top/mid/sub/b.mov"},
                  "top/mid",
                  {"top/mid/sub/a.mov", "top/mid/sub/b.mov"},
                  {"top/mid.real/sub/a.mov", "top/mid.real/sub/b.mov"}},
        swap_case{"a_folder_not_yet_entered",
                  {"top/a.mov", "top/sub/b.mov"},
                  "top/sub",
                  {"top/a.mov", "top/sub cannot open"},
                  {"top/a.mov"}},
        swap_case{"a_movie_not_yet_opened",
                  {"top/a.mov", "top/b.mov"},
                  "top/b.mov",
                  {"top/a.mov", "top/b.mov cannot open"},
                  {"top/a.mov"}}),
    [](const testing::TestParamInfo<swap_case>& p) { return std::string(p.param.name); });

// A file the user names is followed, as a shell follows it.
TEST(movie_list, a_named_link_is_followed)
{
    scratch_dir dir;
    spit(dir / "C001.mov", "movie");
    std::filesystem::create_symlink(dir / "C001.mov", dir / "link.mov");
    held_folder folder;
    held_movie file = open_named(dir / "link.mov", folder);
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(folder, nullptr);
}

} // namespace
