// Small movies made by ffmpeg (fixtures/make_fixtures.sh), their timecode
// flags set here to values that need clearing.
#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>

namespace {

struct timecode_entry {
    std::size_t flags_pos;
    std::int32_t timescale;
    std::int32_t frame_duration;
    int frames;
};

struct fixture {
    const char* file;
    std::vector<timecode_entry> entries;
};

// Where ffmpeg put each timecode description, read off the files.
const fixture fixtures[] = {
    {"df2997.mov", {{0x936, 30000, 1001, 30}}},
    {"ndf25.mov", {{0x93e, 12800, 512, 25}}},
    {"two_tracks.mov", {{0xd52, 12800, 512, 25}, {0xfa4, 12800, 512, 25}}},
    {"faststart.mov", {{0x521, 24000, 1001, 24}}},
};

const std::uint32_t flag_values[] = {0xB, 0x2, 0x6, 0x1, 0x80000001u, 0};

void put_be32(std::string& file, std::size_t pos, std::uint32_t v)
{
    builder::bytes b = builder::be32(v);
    file.replace(pos, 4, std::string(b.begin(), b.end()));
}

class real_movie : public testing::TestWithParam<std::tuple<fixture, std::uint32_t>> {};

TEST_P(real_movie, every_timecode_entry_is_reported_and_cleared)
{
    const auto& [fx, flags] = GetParam();
    std::string movie = slurp(std::string(TMCDFLAGS_FIXTURES) + "/" + fx.file);
    ASSERT_FALSE(movie.empty());
    std::string expected = movie;
    std::string report = "open: ";
    for (const timecode_entry& e : fx.entries) {
        put_be32(movie, e.flags_pos, flags);
        put_be32(expected, e.flags_pos, flags & 1);
    }
    scratch_dir dir;
    std::string path = dir / fx.file;
    spit(path, movie);
    report += path + "\n";
    for (const timecode_entry& e : fx.entries)
        report += cases::entry(e.flags_pos, flags, e.timescale, e.frame_duration, e.frames);

    tool_result r = run_tool({path});
    EXPECT_EQ(r.report, report);
    EXPECT_TRUE(slurp(path) == expected) << "only the flags may change";
}

INSTANTIATE_TEST_SUITE_P(fixtures, real_movie,
                         testing::Combine(testing::ValuesIn(fixtures), testing::ValuesIn(flag_values)),
                         [](const auto& p) {
                             std::string name = std::get<0>(p.param).file;
                             name = name.substr(0, name.find('.'));
                             char flags[16];
                             std::snprintf(flags, sizeof flags, "_%x", std::get<1>(p.param));
                             return name + flags;
                         });

} // namespace
