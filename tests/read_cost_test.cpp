// What the walk reads of a movie: the reads that reach the file and the
// bytes they bring, counted under the stream (a movie in memory), on
// layouts of real movies, on hostile heads, and after a share fails a read.
#include "memory_movie.h"
#include "movie.h"
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace builder;

namespace {

// What a storage costs: a round trip for each read, and each byte's time.
// The reader times its reads on the movie's clock, so its choices follow
// the storage modeled, never this machine's timing.
struct storage {
    std::int64_t round_trip_ns;
    double ns_per_byte;
};

// Reads that take no time tell the reader nothing: it keeps its fixed
// choices, those of a local disk or a NAS.
constexpr storage instant = {0, 0};
constexpr storage local_disk = {20000, 1e9 / 2000e6};
constexpr storage nas = {500000, 1e9 / 117e6};
constexpr storage wan = {20000000, 1e9 / 12e6};

struct walk_cost {
    std::size_t reads;
    std::uint64_t bytes;
    std::string report;
    std::int64_t ns; // the storage's time for the reads
};

// m on storage of these costs, its clock at 0, through an unbuffered
// stream as the driver opens movies: the stream then asks for each read of
// the reader's at once, so the reads the movie counts are the reader's.
std::FILE* open_on(memory_movie& m, storage costs)
{
    memory_storage_now = 0;
    m.round_trip_ns = costs.round_trip_ns;
    m.ns_per_byte = costs.ns_per_byte;
    std::FILE* stream = open_memory_movie(m);
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// The walk over head, followed by a hole up to length. A walk starts a
// run, knowing nothing of the storage, unless it goes on with the run of
// the walk before it.
walk_cost walk_counted(const bytes& head, std::uint64_t length = 0, storage costs = instant,
                       bool new_run = true)
{
    if (new_run)
        reader_use_clock(memory_storage_clock);
    memory_movie m{head, std::max<std::uint64_t>(length, head.size())};
    std::FILE* movie = open_on(m, costs);
    std::string report = walk_stream(movie);
    std::fclose(movie);
    return {m.reads, m.bytes_read, report, memory_storage_now};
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
        // A moov of 30 KB after the media, ending the file, as cameras
        // write it: the jump that lands on it reads on to the end, which
        // costs less than another round trip on any storage.
        layout{"moov_ending_the_file_read_in_the_jump",
               [](const bytes& e) {
                   bytes media = atom("mdat", bytes(mib, 0x55));
                   return cat({ftyp(), media, atom("moov", cat({cases::free_atoms(30000), timecode_trak(e)}))});
               },
               3, (16 << 10) + 31000},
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

// The choice between reading a gap through and jumping it, by what the
// storage costs: over a WAN, 122 KB takes half a round trip to read, and a
// reader that jumps each fragment of a second pays twice the time; on a
// local disk or a NAS the jump costs less than the bytes. Fragments of
// 1 s of small video, then the moov, so that its entry's report shows the
// walk got there.
struct gap_case {
    const char* name;
    storage costs;
    // Bounds on the storage's time, in round trips and in the time the
    // whole file takes to read, and on the bytes read.
    double max_round_trips;
    double max_file_reads;
    std::uint64_t max_bytes;
};

void PrintTo(const gap_case& c, std::ostream* os)
{
    *os << c.name;
}

bytes second_fragments()
{
    bytes fragment = cat({atom("moof", bytes(1200, 0)), atom("mdat", bytes(122000, 0x55))});
    bytes out = ftyp();
    for (int i = 0; i < 40; ++i)
        out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

class read_through : public testing::TestWithParam<gap_case> {};

TEST_P(read_through, where_it_costs_less_than_a_jump)
{
    const gap_case& c = GetParam();
    bytes e = tmcd(0xB);
    bytes m = cat({second_fragments(), atom("moov", {timecode_trak(e)})});
    walk_cost cost = walk_counted(m, 0, c.costs);
    EXPECT_EQ(cost.report, cases::entry(cases::flags_of(m, e), 0xB));
    double file_ns = c.costs.ns_per_byte * static_cast<double>(m.size());
    double bound = c.max_round_trips * static_cast<double>(c.costs.round_trip_ns) + c.max_file_reads * file_ns;
    EXPECT_LE(static_cast<double>(cost.ns), bound) << cost.reads << " reads, " << cost.bytes << " bytes";
    EXPECT_LE(cost.bytes, c.max_bytes) << cost.reads << " reads";
}

INSTANTIATE_TEST_SUITE_P(
    storages, read_through,
    testing::Values(
        // Nearly the whole file in few reads: no more than it takes to
        // read it once, and a few round trips.
        gap_case{"wan", wan, 8, 1.1, 5 << 20},
        // A jump for each fragment, and little of the media.
        gap_case{"nas", nas, 45, 0.25, 45 * (16 << 10)},
        gap_case{"local_disk", local_disk, 45, 0.25, 45 * (16 << 10)},
        gap_case{"instant", instant, 0, 0, 45 * (16 << 10)}),
    [](const testing::TestParamInfo<gap_case>& p) { return std::string(p.param.name); });

// A run learns what the storage costs from its first movie's reads. Over a
// WAN its next movie then reads the whole moov after the media in the jump
// that lands on it, where the first could not know how far to read.
TEST(read_cost, a_run_reads_the_moov_after_the_media_in_one_jump_over_a_wan)
{
    bytes e = tmcd(0xB);
    bytes moov = atom("moov", cat({cases::free_atoms(100000), timecode_trak(e)}));
    bytes m = cat({ftyp(), atom("mdat", bytes(mib, 0x55)), moov});
    walk_cost first = walk_counted(m, 0, wan);
    walk_cost next = walk_counted(m, 0, wan, false);
    EXPECT_EQ(next.report, cases::entry(cases::flags_of(m, e), 0xB));
    // The head, the jump, the flags read again.
    EXPECT_EQ(next.reads, 3u) << next.bytes << " bytes";
    EXPECT_LT(next.ns, first.ns);
    EXPECT_LE(next.bytes, first.bytes + (20 << 10));
}

// A hostile head and an ordinary head of the same length, each followed by
// a timecode entry and a hole to 1 TiB.
struct two_heads {
    walk_cost hostile;
    walk_cost ordinary;
};

two_heads walk_heads(const bytes& hostile_head, storage costs = instant)
{
    std::uint64_t length = std::uint64_t{1} << 40;
    bytes hostile = cat({hostile_head, tmcd(0xB)});
    bytes ordinary = cat({cases::free_atoms(hostile_head.size()), tmcd(0xB)});
    two_heads h{walk_counted(hostile, length, costs), walk_counted(ordinary, length, costs)};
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
std::uint64_t just_past_growing_blocks(std::size_t k)
{
    std::uint64_t offset = 0, block = 16 << 10;
    for (std::size_t i = 0; i < k; ++i, block = std::min<std::uint64_t>(4 * block, mib))
        offset += block;
    return offset;
}

TEST(read_cost, header_after_each_block_brings_a_small_block)
{
    std::size_t n = 500;
    two_heads h = walk_heads(cases::rereading_head(n, just_past_growing_blocks));
    EXPECT_LE(h.hostile.reads, h.ordinary.reads + n + 2);
    EXPECT_LE(h.hostile.bytes, h.ordinary.bytes + n * (20 << 10));
}

// Over a WAN the reader reads gaps through, and bets that the walk goes
// on past them. A head that has every bet lose still costs no more than a
// round trip and 16 KiB for each header it has the walk read beyond an
// ordinary head's, and one round trip in all; the side-by-side head no more
// than twice the ordinary one.
TEST(read_cost, hostile_heads_over_a_wan_cost_a_round_trip_a_header)
{
    auto round_trips = [](double n) { return n * static_cast<double>(wan.round_trip_ns); };
    double block = wan.ns_per_byte * (20 << 10);
    std::size_t n = 500;
    two_heads past = walk_heads(cases::rereading_head(n, just_past_growing_blocks), wan);
    EXPECT_LE(static_cast<double>(past.hostile.ns),
              static_cast<double>(past.ordinary.ns) + static_cast<double>(n + 2) * (round_trips(1) + block) +
                  round_trips(1))
        << past.hostile.reads << " reads, " << past.hostile.bytes << " bytes";

    auto side_by_side = [](std::size_t k) { return 8 * std::uint64_t{k}; };
    two_heads close = walk_heads(cases::rereading_head(20000, side_by_side), wan);
    EXPECT_LE(static_cast<double>(close.hostile.ns), 2 * static_cast<double>(close.ordinary.ns) + round_trips(1))
        << close.hostile.reads << " reads, " << close.hostile.bytes << " bytes";
}

// Pairs of atoms over a WAN: the walk reads the second header near the
// end of a block, past the first one's payload, and a reader that grew its
// next block by four times what the walk read and the gap it skipped would
// read up to a mebibyte for each pair; the second payload is a gap the
// walk skips to the next pair. Such bets are paid for only by the jumps
// they save: the walk costs no more than a round trip and 16 KiB a header.
TEST(read_cost, bets_on_reading_through_are_paid_for_by_the_jumps_they_save)
{
    bytes head = cat({ftyp(), atom("free", bytes(1000, 0)), atom("free", bytes(4000, 0))});
    std::size_t headers = 3;
    std::size_t reach = 8 << 10, gap = 200 << 10;
    for (std::size_t k = 0; k < 24; ++k, headers += 2) {
        reach = std::min<std::size_t>((4 * reach + gap) * 9 / 10, mib * 9 / 10);
        bytes pair = cat({atom("free", bytes(reach - 8, 0)), atom("free", bytes(gap - 8, 0))});
        head.insert(head.end(), pair.begin(), pair.end());
    }
    bytes m = cat({head, tmcd(0xB)});
    walk_cost cost = walk_counted(m, 0, wan);
    EXPECT_EQ(cost.report, cases::entry(head.size() + 20, 0xB));
    double per_header = static_cast<double>(wan.round_trip_ns) + wan.ns_per_byte * (16 << 10);
    EXPECT_LE(static_cast<double>(cost.ns), static_cast<double>(headers + 2) * per_header)
        << cost.reads << " reads, " << cost.bytes << " bytes";
}

// A run of 8-byte atoms over a WAN grows its blocks four times a read to
// 4 MiB and keeps them there: 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB, 4 MiB,
// the rest, and the flags read again. Each 4 MiB block holds 2^20 fields,
// 8 GiB of earnings, which must not wrap a 32-bit size_t to nothing, as on
// the shipped 32-bit exe, and shrink the next block to the credit.
TEST(read_cost, a_long_run_of_small_atoms_keeps_its_large_blocks_over_a_wan)
{
    bytes e = tmcd(0xB);
    bytes head = cat({ftyp(), cases::free_atoms(12 * mib)});
    walk_cost cost = walk_counted(cat({head, e}), 0, wan);
    EXPECT_EQ(cost.report, cases::entry(head.size() + 20, 0xB));
    EXPECT_LE(cost.reads, 8u) << cost.bytes << " bytes";
}

// A share that fails one read and answers the next, as a NAS or a VPN
// drops one request: at the first, middle and last byte of the largest
// block a clean run reads, and in the middle of each other large one. The
// read gives the bytes before that byte, as a file system's request does,
// or nothing where that byte begins it. The movie must come out as in the
// clean run, its report and bytes, for at most 4 round trips and a tenth
// more time: the failed read, the page read after it and the rest of the
// block read again, not the rest of a block of up to 4 MiB read a page at
// a time.
struct one_movie_run {
    std::string report;
    bytes file;
    std::size_t reads;
    std::int64_t ns;
    std::size_t failed_reads;
    std::vector<std::pair<std::uint64_t, std::size_t>> spans;
};

// The storage's page, which a bad sector makes unreadable.
constexpr std::uint64_t page = 4096;

std::uint64_t page_of(std::uint64_t pos)
{
    return pos - pos % page;
}

// movie alone in a run, or after a clean walk of itself, which taught the
// run what the storage costs.
one_movie_run process_counted(const bytes& movie, storage costs, bool second_in_run,
                              std::uint64_t fails_at = UINT64_MAX, bool bad_page = false)
{
    reader_use_clock(memory_storage_clock);
    if (second_in_run)
        walk_counted(movie, 0, costs, false);
    memory_movie m{movie, movie.size()};
    if (bad_page && fails_at != UINT64_MAX) {
        m.bad_from = page_of(fails_at);
        m.bad_to = m.bad_from + page;
    } else {
        m.read_fails_at = fails_at;
        m.read_fails_once = true;
    }
    std::FILE* stream = open_on(m, costs);
    std::FILE* report = std::tmpfile();
    report_stream = report;
    process_movie(held_movie(stream), "clip.mov");
    one_movie_run r{read_all(report), m.head, m.reads, memory_storage_now, m.failed_reads, m.spans};
    std::fclose(report);
    return r;
}

// A block this large is read in one request only on a share: on a local
// disk its fields are few enough that a failure there costs little anyway.
constexpr std::size_t large_block = 64 << 10;

// Where the clean run's reads are made to fail.
std::vector<std::uint64_t> failure_points(const one_movie_run& clean)
{
    auto largest = std::max_element(clean.spans.begin(), clean.spans.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::uint64_t> points = {largest->first, largest->first + largest->second - 1};
    for (auto [at, size] : clean.spans)
        if (size >= large_block || at == largest->first)
            points.push_back(at + size / 2);
    return points;
}

struct hiccup_case {
    const char* name;
    storage costs;
    bytes (*movie)();
};

void PrintTo(const hiccup_case& c, std::ostream* os)
{
    *os << c.name;
}

class hiccup : public testing::TestWithParam<hiccup_case> {};

TEST_P(hiccup, costs_a_few_round_trips_and_leaves_the_clean_run)
{
    const hiccup_case& c = GetParam();
    bytes movie = c.movie();
    for (bool second_in_run : {false, true}) {
        one_movie_run clean = process_counted(movie, c.costs, second_in_run);
        double bound = static_cast<double>(clean.ns) * 1.1 + 4.0 * static_cast<double>(c.costs.round_trip_ns);
        std::vector<std::uint64_t> points = failure_points(clean);
        std::int64_t worst = 0;
        std::size_t most_reads = 0;
        for (std::uint64_t fails_at : points) {
            one_movie_run got = process_counted(movie, c.costs, second_in_run, fails_at);
            std::string where = (second_in_run ? "in a run, " : "alone, ") + std::string("failing at ") +
                                std::to_string(fails_at);
            EXPECT_EQ(got.failed_reads, 1u) << where;
            EXPECT_EQ(got.report, clean.report) << where;
            EXPECT_TRUE(got.file == clean.file) << where;
            EXPECT_LE(static_cast<double>(got.ns), bound)
                << where << ": " << got.reads << " reads, " << clean.reads << " clean";
            // The failed read and the page read; the rest read again stands
            // for the failed block, which the plan then sees whole, so
            // every later block is the clean run's.
            EXPECT_LE(got.reads, clean.reads + 2) << where;
            worst = std::max(worst, got.ns);
            most_reads = std::max(most_reads, got.reads);
        }
        std::printf("%s, %s: clean %zu reads, %.1f ms; failing at %zu points, at most %zu reads, %.1f ms\n",
                    c.name, second_in_run ? "in a run" : "alone", clean.reads,
                    static_cast<double>(clean.ns) / 1e6, points.size(), most_reads,
                    static_cast<double>(worst) / 1e6);
    }
}

// A bad sector at the same places: on a share it ends the walk where it
// does on a local disk, and costs at most the one failed read of the rest
// of its block more, where the block that meets it is one a local disk
// reads too; a share's block may read into media that a local disk jumps.
TEST_P(hiccup, a_bad_page_costs_one_failed_read_more_than_on_a_local_disk)
{
    const hiccup_case& c = GetParam();
    bytes movie = c.movie();
    for (std::uint64_t at : failure_points(process_counted(movie, c.costs, false))) {
        one_movie_run local = process_counted(movie, local_disk, false, at, true);
        one_movie_run share = process_counted(movie, c.costs, false, at, true);
        std::string where = "bad page at " + std::to_string(page_of(at));
        EXPECT_EQ(share.report, local.report) << where;
        EXPECT_TRUE(share.file == local.file) << where;
        EXPECT_GE(share.failed_reads, 1u) << where;
        EXPECT_LE(share.failed_reads, std::max<std::size_t>(local.failed_reads, 1) + 1) << where;
    }
}

bytes sample_table_trak(std::size_t table_bytes)
{
    bytes stbl = atom("stbl", {stsd({atom("lpcm", bytes(28, 0))}), atom("stts", bytes(16, 0)),
                               atom("stsz", bytes(table_bytes, 0)), atom("stco", bytes(64, 0))});
    return atom("trak", {atom("tkhd", bytes(84, 0)),
                         atom("mdia", {atom("mdhd", bytes(24, 0)), atom("minf", {stbl})})});
}

// A camera's movie of 120 s: video and 16 tracks of PCM audio whose sample
// tables make a "moov" of some 208 KB after the media.
bytes camera_moov_at_end()
{
    bytes traks;
    for (int i = 0; i < 17; ++i) {
        bytes t = sample_table_trak(12000);
        traks.insert(traks.end(), t.begin(), t.end());
    }
    return cat({ftyp(), atom("mdat", bytes(8 * mib, 0x55)),
                atom("moov", {atom("mvhd", bytes(100, 0)), traks, timecode_trak(tmcd(0xB))})});
}

// 20 s in fragments of a second, 67 KB each, after a small "moov".
bytes second_fragments_of_67_kb()
{
    bytes out = cat({ftyp(), atom("moov", {atom("mvhd", bytes(100, 0)), timecode_trak(tmcd(0xB))})});
    bytes fragment = cat({atom("moof", bytes(1200, 0)), atom("mdat", bytes(67000, 0x55))});
    for (int i = 0; i < 20; ++i)
        out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

// n small tracks in a "moov" of some 330 bytes a track, after 8 MiB of
// media: a timecode track first, one in the middle and one last.
bytes small_tracks_after_media(std::size_t n)
{
    bytes traks;
    for (std::size_t i = 0; i < n; ++i) {
        bytes t = i == 0 || i == n / 2 || i == n - 1 ? timecode_trak(tmcd(0xB)) : sample_table_trak(40);
        traks.insert(traks.end(), t.begin(), t.end());
    }
    return cat({ftyp(), atom("mdat", bytes(8 * mib, 0x55)), atom("moov", {atom("mvhd", bytes(100, 0)), traks})});
}

INSTANTIATE_TEST_SUITE_P(
    shares, hiccup,
    testing::Values(hiccup_case{"camera_moov_at_end_wan", wan, camera_moov_at_end},
                    hiccup_case{"camera_moov_at_end_nas", nas, camera_moov_at_end},
                    hiccup_case{"second_fragments_wan", wan, second_fragments_of_67_kb},
                    hiccup_case{"second_fragments_nas", nas, second_fragments_of_67_kb},
                    hiccup_case{"tracks_3000_wan", wan, [] { return small_tracks_after_media(3000); }},
                    hiccup_case{"tracks_3000_nas", nas, [] { return small_tracks_after_media(3000); }}),
    [](const testing::TestParamInfo<hiccup_case>& p) { return std::string(p.param.name); });

} // namespace
