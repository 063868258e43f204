// What the walk reads of a movie: the reads that reach the file and the
// bytes they bring, counted under the stream (a movie in memory), on
// layouts of real movies and on hostile heads.
#include "memory_movie.h"
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace builder;

namespace {

struct walk_cost {
    std::size_t reads;
    std::uint64_t bytes;
    std::string report;
};

// The walk over head, followed by a hole up to length, through an
// unbuffered stream as the driver opens movies: the stream then asks for
// each read of the reader's at once, so the reads the movie counts are the
// reader's.
walk_cost walk_counted(const bytes& head, std::uint64_t length = 0)
{
    memory_movie m{head, std::max<std::uint64_t>(length, head.size())};
    std::FILE* movie = open_memory_movie(m);
    std::setvbuf(movie, nullptr, _IONBF, 0);
    std::string report = walk_stream(movie);
    std::fclose(movie);
    return {m.reads, m.bytes_read, report};
}

constexpr std::size_t mib = std::size_t{1} << 20;

bytes ftyp()
{
    return atom("ftyp", cat({fourcc("qt  "), be32(0), fourcc("qt  ")}));
}

// Movies whose timecode entry e comes after everything that should be
// skipped, so that its report shows the walk got there.
struct layout {
    const char* name;
    bytes (*movie)(const bytes& e);
    double max_share; // of the file's bytes read
    std::size_t max_reads;
};

class read_cost : public testing::TestWithParam<layout> {};

TEST_P(read_cost, media_is_skipped_and_headers_read_in_few_reads)
{
    const layout& c = GetParam();
    bytes e = tmcd(0xB);
    bytes m = c.movie(e);
    walk_cost cost = walk_counted(m);
    EXPECT_EQ(cost.report, cases::entry(cases::flags_of(m, e), 0xB));
    EXPECT_LE(static_cast<double>(cost.bytes), c.max_share * static_cast<double>(m.size()))
        << cost.bytes << " of " << m.size() << " bytes read";
    EXPECT_LE(cost.reads, c.max_reads);
}

INSTANTIATE_TEST_SUITE_P(
    layouts, read_cost,
    testing::Values(
        layout{"media_between_headers",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, atom("moov", {timecode_trak(e)})});
               },
               0.01, 10},
        // As ffmpeg writes with frag_keyframe: a moof of 112 bytes before
        // each mdat of about 11.6 KB.
        layout{"fragments",
               [](const bytes& e) {
                   bytes out = cat({ftyp(), atom("moov", {timecode_trak(e)})});
                   bytes fragment =
                       cat({atom("moof", bytes(104, 0)), atom("mdat", bytes(11600, 0x55))});
                   for (int i = 0; i < 100; ++i)
                       out.insert(out.end(), fragment.begin(), fragment.end());
                   return out;
               },
               0.02, 110},
        // 2,000 small atoms between two media atoms: a run of headers.
        layout{"run_of_headers_between_media",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, cases::free_atoms(2000 * 8), media,
                               atom("moov", {timecode_trak(e)})});
               },
               0.02, 20}),
    [](const testing::TestParamInfo<layout>& p) { return std::string(p.param.name); });

// A hostile head and an ordinary head of the same length, each followed by
// a timecode entry and a hole to 1 TiB.
struct two_heads {
    walk_cost hostile;
    walk_cost ordinary;
};

two_heads walk_heads(const bytes& hostile_head)
{
    std::uint64_t length = std::uint64_t{1} << 40;
    bytes hostile = cat({hostile_head, tmcd(0xB)});
    bytes ordinary = cat({cases::free_atoms(hostile_head.size()), tmcd(0xB)});
    two_heads h{walk_counted(hostile, length), walk_counted(ordinary, length)};
    std::string report = cases::entry(hostile_head.size() + 20, 0xB);
    EXPECT_EQ(h.hostile.report, report);
    EXPECT_EQ(h.ordinary.report, report);
    return h;
}

// The walk reads every gadget's headers again and goes back and forth
// between the head and the hole: both places stay at hand, and both are
// read in growing blocks.
TEST(read_cost, rereading_head_costs_as_an_ordinary_head_does)
{
    auto side_by_side = [](std::size_t k) { return 8 * std::uint64_t{k}; };
    two_heads h = walk_heads(cases::rereading_head(20000, side_by_side));
    EXPECT_LE(h.hostile.reads, 2 * h.ordinary.reads);
    EXPECT_LE(h.hostile.bytes, 2 * h.ordinary.bytes);
}

// The headers in the hole lie just where a reader that doubled its block
// at every read that goes on from the last one would begin its next block:
// each would bring 64 KiB. Each brings one small block.
TEST(read_cost, header_after_each_block_brings_a_small_block)
{
    auto just_past_doubling_blocks = [](std::size_t k) {
        std::uint64_t offset = 0, block = 128;
        for (std::size_t i = 0; i < k; ++i, block = std::min<std::uint64_t>(2 * block, 64 << 10))
            offset += block;
        return offset;
    };
    std::size_t n = 2000;
    two_heads h = walk_heads(cases::rereading_head(n, just_past_doubling_blocks));
    EXPECT_LE(h.hostile.bytes, h.ordinary.bytes + 256 * n);
}

} // namespace
