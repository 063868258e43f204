// One movie from its open stream to its close, over a stream in memory
// whose close can fail, as a write to a network share or past a quota
// fails only when the file is closed.
#include "atom_builder.h"
#include "memory_movie.h"
#include "movie.h"
#include "tmcdflags.h"
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

using namespace builder;

namespace {

struct close_case {
    const char* name;
    bytes movie;
    bool close_fails;
    std::string report_after_open;
    movie_outcome outcome;
    std::size_t writes;
    std::uint64_t read_fails_at = UINT64_MAX;
    std::uint64_t reads_end_at = UINT64_MAX;
    bool end_unknown = false;
};

class movie_close : public testing::TestWithParam<close_case> {};

TEST_P(movie_close, a_failed_read_or_close_is_reported)
{
    const close_case& c = GetParam();
    memory_movie m{c.movie, c.movie.size(), c.close_fails, c.read_fails_at, c.reads_end_at,
                   c.end_unknown};
    std::FILE* report = std::tmpfile();
    report_stream = report;

    movie_outcome outcome = process_movie(held_movie(open_memory_movie(m)), "clip.mov");

    EXPECT_EQ(read_all(report), "open: clip.mov\n" + c.report_after_open);
    EXPECT_EQ(outcome.opened, c.outcome.opened);
    EXPECT_EQ(outcome.changed, c.outcome.changed);
    EXPECT_EQ(outcome.incomplete, c.outcome.incomplete);
    EXPECT_EQ(m.writes, c.writes);
    std::fclose(report);
}

const std::string lost = "close failed, changes may be lost: clip.mov\n";
const std::string read_failed = "read failed, not all of it was walked: clip.mov\n";
// A second entry a mebibyte after the first: a read error there comes
// after the first has been walked and written.
const bytes far_apart = cat({tmcd(0xB), atom("free", bytes(1 << 20, 0)), tmcd(0x2)});
const std::uint64_t second_entry_at = tmcd(0xB).size() + 8 + (1 << 20);

const bytes met_twice =
    cat({atom("moov", {atom("trak", {atom_sized(400, "mdia", atom("minf"))}), timecode_trak(tmcd(0xB))}),
         atom("free", bytes(8, 0))});
const std::size_t met_twice_flags = cases::flags_of(met_twice, tmcd(0xB));

INSTANTIATE_TEST_SUITE_P(
    outcomes, movie_close,
    testing::Values(
        close_case{"written_and_closed", tmcd(0xB), false, cases::entry(20, 0xB), {true, true, false},
                   1},
        close_case{"written_and_close_failed", tmcd(0xB), true, cases::entry(20, 0xB) + lost,
                   {true, true, true}, 1},
        close_case{"nothing_written_and_close_failed", tmcd(0), true, cases::entry(20, 0),
                   {true, false, false}, 0},
        // Drop-frame alone stays as it is: the change line is printed and
        // counts, but nothing is written and so nothing can be lost.
        close_case{"drop_frame_alone_not_written_and_close_failed", tmcd(1), true,
                   cases::entry(20, 1), {true, true, false}, 0},
        close_case{"too_short_and_close_failed", cat({atom("tmcd", bytes(8, 0)), tmcd(0)}), true,
                   cases::fields(20, 0x746D6364, 0, 1, 0) + "      14: too short, not changed\n\n" +
                       cases::entry(36, 0),
                   {true, false, true}, 0},
        close_case{"one_written_one_too_short", cat({tmcd(0x2), atom("tmcd", bytes(8, 0)), tmcd(0)}),
                   false,
                   cases::entry(20, 2) + cases::fields(62, 0x746D6364, 0, 1, 0) +
                       "      3e: too short, not changed\n\n" + cases::entry(78, 0),
                   {true, true, true}, 1},
        close_case{"read_failed_at_the_start", tmcd(0xB), false, read_failed, {true, false, true},
                   0, 0},
        close_case{"read_failed_after_a_write", far_apart, false,
                   cases::entry(20, 0xB) + read_failed, {true, true, true}, 1, second_entry_at},
        close_case{"read_failed_and_close_failed", far_apart, true,
                   cases::entry(20, 0xB) + read_failed + lost, {true, true, true}, 1,
                   second_entry_at},
        // Another program cuts the movie short after its length was taken.
        close_case{"cut_short_during_the_walk", far_apart, false,
                   cases::entry(20, 0xB) + read_failed, {true, true, true}, 1, UINT64_MAX,
                   second_entry_at},
        close_case{"cut_short_before_the_walk", tmcd(0xB), false, read_failed, {true, false, true},
                   0, UINT64_MAX, 0},
        // Without its length the movie would pass for one without timecode.
        close_case{"length_cannot_be_learnt", tmcd(0xB), false, read_failed, {true, false, true}, 0,
                   UINT64_MAX, UINT64_MAX, true},
        // Left on the visit through a child that runs past its track,
        // written on the visit through its own track: changed.
        close_case{"left_on_one_visit_and_written_on_another", met_twice, false,
                   cases::fields(met_twice_flags, 0xB) + cases::hexpos(met_twice_flags) +
                       ": too short, not changed\n\n" + cases::entry(met_twice_flags, 0xB),
                   {true, true, false}, 1}),
    [](const testing::TestParamInfo<close_case>& p) { return std::string(p.param.name); });

// A range of the storage that cannot be read, as a failing card's bad
// sector: a read that reaches it gives the bytes before it, one that begins
// in it fails. The walk keeps what it got and reads the page it needs
// alone; a range it never needs changes nothing, and a read that fails
// once and then answers (a share's hiccup) nothing either.
struct bad_range_case {
    const char* name;
    bytes movie;
    std::uint64_t bad_from;
    std::uint64_t bad_to;
    // After "open: clip.mov"; empty: what a run without the bad range gives.
    std::string report_after_open;
    std::size_t failed_reads;
    bool fails_once = false; // only the first read of bad_from fails
};

void PrintTo(const bad_range_case& c, std::ostream* os)
{
    *os << c.name;
}

class bad_range : public testing::TestWithParam<bad_range_case> {};

struct processed {
    std::string report;
    bytes file;
    std::size_t failed_reads;
};

// On the memory's own clock, which its reads leave standing: a busy
// machine's clock could make them pass for a share's, where a bad page
// costs a failed read more.
processed process_in_memory(memory_movie m)
{
    reader_use_clock(memory_storage_clock);
    std::FILE* report = std::tmpfile();
    report_stream = report;
    process_movie(held_movie(open_memory_movie(m)), "clip.mov");
    processed p{read_all(report), m.head, m.failed_reads};
    std::fclose(report);
    return p;
}

TEST_P(bad_range, costs_only_what_the_walk_needs_of_it)
{
    const bad_range_case& c = GetParam();
    memory_movie m{c.movie, c.movie.size()};
    if (c.fails_once) {
        m.read_fails_at = c.bad_from;
        m.read_fails_once = true;
    } else {
        m.bad_from = c.bad_from;
        m.bad_to = c.bad_to;
    }
    processed clean = process_in_memory(memory_movie{c.movie, c.movie.size()});

    processed got = process_in_memory(m);

    if (c.report_after_open.empty()) {
        EXPECT_EQ(got.report, clean.report);
        EXPECT_EQ(got.file, clean.file);
    } else {
        EXPECT_EQ(got.report, "open: clip.mov\n" + c.report_after_open);
    }
    EXPECT_EQ(got.failed_reads, c.failed_reads);
}

constexpr std::uint64_t kib = 1024;
const bytes ftyp = atom("ftyp", cat({fourcc("qt  "), be32(0), fourcc("qt  ")}));
const bytes small_moov = atom("moov", {timecode_trak(tmcd(0xB))});
const bytes media = atom("mdat", bytes(64 * kib, 0x55));
const bytes faststart = cat({ftyp, small_moov, media});
const std::uint64_t faststart_media = ftyp.size() + small_moov.size() + 8;
const bytes moov_at_end = cat({ftyp, media, small_moov});
// A table the walk skips lies before the sample description.
const bytes skipped_table = cat(
    {ftyp, atom("moov", {atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {atom("stco", bytes(32 * kib, 0)),
                                                                                   stsd({tmcd(0xB)})})})})})})});
// Two entries 6 KiB apart, both in the first block the walk reads.
const bytes near_entries = cat({tmcd(0xB), atom("free", bytes(6 * kib, 0)), tmcd(0x2)});

std::uint64_t page_of(std::uint64_t pos)
{
    return pos - pos % (4 * kib);
}

INSTANTIATE_TEST_SUITE_P(
    pages, bad_range,
    testing::Values(
        // The first block reads into the media after a small "moov".
        bad_range_case{"in_media_after_a_faststart_moov", faststart, page_of(faststart_media + 8 * kib),
                       page_of(faststart_media + 8 * kib) + 4 * kib, "", 1},
        bad_range_case{"in_media_before_the_moov", moov_at_end, 8 * kib, 12 * kib, "", 1},
        bad_range_case{"in_a_table_the_walk_skips", skipped_table, 8 * kib, 12 * kib, "", 1},
        // The page with the second entry's header, which the first block
        // held: the first entry is reported and written all the same.
        bad_range_case{"at_a_header_after_an_entry", near_entries, 4 * kib, 8 * kib,
                       cases::entry(20, 0xB) + read_failed, 2},
        bad_range_case{"where_every_read_fails", tmcd(0xB), 0, UINT64_MAX, read_failed, 2},
        bad_range_case{"a_read_that_fails_once", near_entries, 20, 0, "", 1, true}),
    [](const testing::TestParamInfo<bad_range_case>& p) { return std::string(p.param.name); });

TEST(movie, one_that_cannot_be_opened_is_reported_and_counts_as_nothing_else)
{
    std::FILE* report = std::tmpfile();
    report_stream = report;
    movie_outcome outcome = process_movie(nullptr, "gone.mov");
    EXPECT_EQ(read_all(report), "cannot open: gone.mov\n");
    EXPECT_FALSE(outcome.opened || outcome.changed || outcome.incomplete);
    std::fclose(report);
}

// The line a drop window shows before its prompt: every "cannot open:"
// and "no movies:" line counts, and a movie whose change was lost at the
// close counts as changed and as not changed.
TEST(movie, tally_line_adds_up_the_outcomes)
{
    run_tally tally;
    EXPECT_EQ(tally_line(tally), "0 opened, 0 changed, 0 not changed, 0 cannot open");
    const movie_outcome outcomes[] = {{true, true, false},   {true, true, true},
                                      {true, false, true},   {true, false, false},
                                      {false, false, false}, {false, false, false}};
    for (const movie_outcome& outcome : outcomes)
        tally.add(outcome);
    EXPECT_EQ(tally_line(tally), "4 opened, 2 changed, 2 not changed, 2 cannot open");
}

} // namespace
