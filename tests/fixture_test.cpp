// Small movies made by ffmpeg (fixtures/make_fixtures.sh), their timecode
// flags set here to values that need clearing.
#include "tool_run.h"
#include "walk_cases.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// flags_pos is the offset from the start of the file of the four flag bytes; the other fields only
// feed the expected report.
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

// Only bit 0 should survive a run: 0xB, 0x1 and 0x80000001 end as 1, while 0x2, 0x6 and 0 end as
// 0. The values 1 and 0 cover movies that must stay as they are.
const std::uint32_t flag_values[] = {0xB, 0x2, 0x6, 0x1, 0x80000001u, 0};

void put_be32(std::string& file, std::size_t pos, std::uint32_t v)
{
    builder::bytes b = builder::be32(v);
    // Four bytes replace four, so the file keeps its length and later offsets stay valid.
    file.replace(pos, 4, std::string(b.begin(), b.end()));
}

class real_movie : public testing::TestWithParam<std::tuple<fixture, std::uint32_t>> {};

// Gives "df2997_b" for df2997.mov with 0xB. The extension is cut because GoogleTest names may not
// contain a dot, and the flags keep the names of one fixture's cases distinct.
std::string case_name(const fixture& fx, std::uint32_t flags)
{
    std::string name = fx.file;
    name = name.substr(0, name.find('.'));
    char hex[16];
    std::snprintf(hex, sizeof hex, "_%x", flags);
    return name + hex;
}

// The fixture with its flags set, written as path; the report it must give
// and the bytes it must hold after the run.
struct prepared {
    std::string report;
    std::string expected;
};

// Movie and expected start as the same bytes and differ only at each flags_pos. Entries must be
// listed in the order the tool reports them, since the report is joined in that order.
prepared prepare(const fixture& fx, std::uint32_t flags, const std::string& path)
{
    std::string movie = slurp(std::string(TMCDFLAGS_FIXTURES) + "/" + fx.file);
    // Without this stop, put_be32 would throw an out-of-range error that does not name the
    // fixture.
    if (movie.empty())
        throw std::runtime_error(std::string("fixture missing: ") + fx.file);
    std::string expected = movie;
    for (const timecode_entry& e : fx.entries) {
        put_be32(movie, e.flags_pos, flags);
        put_be32(expected, e.flags_pos, flags & 1);
    }
    spit(path, movie);
    std::string report = "open: " + path + "\n";
    for (const timecode_entry& e : fx.entries)
        report += cases::entry(e.flags_pos, flags, e.timescale, e.frame_duration, e.frames);
    return {report, expected};
}

TEST_P(real_movie, every_timecode_entry_is_reported_and_cleared)
{
    const auto& [fx, flags] = GetParam();
    scratch_dir dir;
    std::string path = dir / fx.file;
    prepared p = prepare(fx, flags, path);

    tool_result r = run_tool({path});
    EXPECT_EQ(r.report, p.report);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole movies.
    EXPECT_TRUE(slurp(path) == p.expected) << "only the flags may change";
}

INSTANTIATE_TEST_SUITE_P(fixtures, real_movie,
                         testing::Combine(testing::ValuesIn(fixtures), testing::ValuesIn(flag_values)),
                         [](const auto& p) { return case_name(std::get<0>(p.param), std::get<1>(p.param)); });

// Every fixture with every flags value in one run of the tool.
TEST(one_run, real_movies)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    std::vector<prepared> all;
    std::string report;
    for (const fixture& fx : fixtures) {
        for (std::uint32_t flags : flag_values) {
            // All copies share one folder, so each needs the flags in its name.
            paths.push_back(dir / (case_name(fx, flags) + ".mov"));
            all.push_back(prepare(fx, flags, paths.back()));
            report += all.back().report;
        }
    }
    // Reports were joined in the order of paths, so this also checks that movies are handled in
    // argument order.
    tool_result r = run_tool(paths);

    EXPECT_EQ(r.report, report);
    EXPECT_EQ(r.status, 0);
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(slurp(paths[i]) == all[i].expected) << paths[i] << ": only the flags may change";
}

} // namespace
