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
// skipped, so that its report shows the walk got there; the flags read
// again before they are written are one read of 4 bytes. On a share a read
// costs a round trip whatever its size: the bounds are on the reads first,
// and on the bytes where reading through would cost more than it saves.
struct layout {
    const char* name;
    bytes (*movie)(const bytes& e);
    std::size_t max_reads;
    std::uint64_t max_bytes;
};

void PrintTo(const layout& l, std::ostream* os)
{
    *os << l.name;
}

class read_cost : public testing::TestWithParam<layout> {};

TEST_P(read_cost, few_round_trips_and_little_of_the_media)
{
    const layout& c = GetParam();
    bytes e = tmcd(0xB);
    bytes m = c.movie(e);
    walk_cost cost = walk_counted(m);
    EXPECT_EQ(cost.report, cases::entry(cases::flags_of(m, e), 0xB));
    EXPECT_LE(cost.reads, c.max_reads);
    EXPECT_LE(cost.bytes, c.max_bytes) << cost.bytes << " of " << m.size() << " bytes read";
}

// A fragment as ffmpeg writes them with frag_keyframe: a moof of 112
// bytes before an mdat of about 11.6 KB.
bytes fragments(std::size_t n)
{
    bytes fragment = cat({atom("moof", bytes(104, 0)), atom("mdat", bytes(11600, 0x55))});
    bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    layouts, read_cost,
    testing::Values(
        // The head, then the moov past the media: two blocks of 16 KiB at
        // most, 3% of the file.
        layout{"media_between_headers",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, atom("moov", {timecode_trak(e)})});
               },
               3, (32 << 10) + 4},
        // The moov first, as a faststart movie has it: one read.
        layout{"moov_before_media",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), atom("moov", {timecode_trak(e)}), media});
               },
               2, (16 << 10) + 4},
        // 11.6 KB of media between two headers costs less to read through
        // than a round trip on any share: the blocks grow through the run
        // instead of a read for each of the 100 fragments.
        layout{"fragments",
               [](const bytes& e) {
                   return cat({ftyp(), atom("moov", {timecode_trak(e)}), fragments(100)});
               },
               6, 2 * mib},
        // 2,000 small atoms between two media atoms: a run of headers in
        // growing blocks, a jump's block of each media atom.
        layout{"run_of_headers_between_media",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, cases::free_atoms(2000 * 8), media,
                               atom("moov", {timecode_trak(e)})});
               },
               4, 64 << 10},
        // A moov of 24 KB before the media, read in a run: its blocks stop
        // 4 KiB past the moov's end, not a run's growth into the media.
        layout{"moov_larger_than_a_block_before_media",
               [](const bytes& e) {
                   bytes moov = atom("moov", cat({cases::free_atoms(3000 * 8), timecode_trak(e)}));
                   return cat({ftyp(), moov, atom("mdat", bytes(mib, 0x55))});
               },
               3, 29 << 10},
        // Sample tables in a moov after the media, as a long movie has them:
        // the walk leaves the moov's first block early to skip a table of
        // 20 KB, and the block after holds the next table or two, not a
        // run's growth into the 300 KB table after them.
        layout{"sample_tables_skipped_in_a_moov_after_media",
               [](const bytes& e) {
                   bytes stbl = atom("stbl", {atom("stss", bytes(20000, 0)), atom("stsc", bytes(80, 0)),
                                              atom("stsz", bytes(300000, 0)), atom("stco", bytes(56, 0))});
                   bytes video = atom("trak", {atom("tkhd", bytes(84, 0)),
                                               atom("mdia", {atom("mdhd", bytes(24, 0)), atom("minf", {stbl})})});
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, atom("moov", cat({atom("mvhd", bytes(100, 0)), video,
                                                                timecode_trak(e)}))});
               },
               5, 56 << 10},
        // Fragments of 64 KB apart, each a jump: once two jumps have shown
        // that the walk reads a moof of 300 bytes and the mdat header after
        // it, each jump reads the smallest block, not a jump's 16 KiB.
        layout{"fragments_far_apart",
               [](const bytes& e) {
                   bytes fragment = cat({atom("moof", bytes(292, 0)), atom("mdat", bytes(64 << 10, 0x55))});
                   bytes out = cat({ftyp(), atom("moov", {timecode_trak(e)})});
                   for (int i = 0; i < 40; ++i)
                       out.insert(out.end(), fragment.begin(), fragment.end());
                   return out;
               },
               41, ((16 + 2 * 16 + 37 * 4) << 10) + 4},
        // A jump that read a header alone, a second mdat's, says nothing
        // of the next: the jump to the moov of 30 KB after it still reads
        // a jump's block, and the rest of the moov in one run.
        layout{"second_mdat_before_moov",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, media,
                               atom("moov", cat({cases::free_atoms(30000), timecode_trak(e)}))});
               },
               5, (3 * 16 + 16) << 10}),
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

// The headers in the hole lie just past where each block of a run would
// end if it grew by what was read: 16 KiB, then 4 times as much each read,
// up to 1 MiB. A run grows by the fields the walk read, so each of these
// headers brings about a jump's block, as any header far from the last.
TEST(read_cost, header_after_each_block_brings_a_small_block)
{
    auto just_past_growing_blocks = [](std::size_t k) {
        std::uint64_t offset = 0, block = 16 << 10;
        for (std::size_t i = 0; i < k; ++i, block = std::min<std::uint64_t>(4 * block, mib))
            offset += block;
        return offset;
    };
    std::size_t n = 500;
    two_heads h = walk_heads(cases::rereading_head(n, just_past_growing_blocks));
    EXPECT_LE(h.hostile.reads, h.ordinary.reads + n + 2);
    EXPECT_LE(h.hostile.bytes, h.ordinary.bytes + n * (20 << 10));
}

} // namespace
