// One movie from its open stream to its close, over a stream in memory
// whose close can fail, as a write to a network share or past a quota
// fails only when the file is closed.
#include "atom_builder.h"
#include "tmcdflags.h"
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace builder;

namespace {

struct memory_file {
    std::string data;
    std::int64_t pos = 0;
    bool close_fails = false;
};

ssize_t memory_read(void* cookie, char* buf, std::size_t n)
{
    auto* f = static_cast<memory_file*>(cookie);
    auto size = static_cast<std::int64_t>(f->data.size());
    std::size_t got = f->pos >= size ? 0 : std::min(n, static_cast<std::size_t>(size - f->pos));
    std::memcpy(buf, f->data.data() + f->pos, got);
    f->pos += static_cast<std::int64_t>(got);
    return static_cast<ssize_t>(got);
}

ssize_t memory_write(void* cookie, const char* buf, std::size_t n)
{
    auto* f = static_cast<memory_file*>(cookie);
    auto end = static_cast<std::size_t>(f->pos) + n;
    if (end > f->data.size())
        f->data.resize(end);
    std::memcpy(&f->data[static_cast<std::size_t>(f->pos)], buf, n);
    f->pos += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
}

int memory_seek(void* cookie, off64_t* offset, int whence)
{
    auto* f = static_cast<memory_file*>(cookie);
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? f->pos
                                             : static_cast<std::int64_t>(f->data.size());
    f->pos = base + *offset;
    *offset = f->pos;
    return 0;
}

int memory_close(void* cookie)
{
    if (!static_cast<memory_file*>(cookie)->close_fails)
        return 0;
    errno = EIO;
    return -1;
}

std::FILE* open_memory(memory_file& f)
{
    return fopencookie(&f, "r+", {memory_read, memory_write, memory_seek, memory_close});
}

struct close_case {
    const char* name;
    bytes movie;
    bool close_fails;
    std::string report_after_open;
    movie_outcome outcome;
};

class movie_close : public testing::TestWithParam<close_case> {};

TEST_P(movie_close, a_failed_close_after_a_write_is_reported)
{
    const close_case& c = GetParam();
    memory_file f{std::string(c.movie.begin(), c.movie.end()), 0, c.close_fails};
    std::FILE* report = std::tmpfile();
    report_stream = report;

    movie_outcome outcome = process_movie(open_memory(f), "clip.mov");

    EXPECT_EQ(read_all(report), "open: clip.mov\n" + c.report_after_open);
    EXPECT_EQ(outcome.opened, c.outcome.opened);
    EXPECT_EQ(outcome.changed, c.outcome.changed);
    EXPECT_EQ(outcome.not_changed, c.outcome.not_changed);
    std::fclose(report);
}

const std::string lost = "close failed, changes may be lost: clip.mov\n";

INSTANTIATE_TEST_SUITE_P(
    outcomes, movie_close,
    testing::Values(
        close_case{"written_and_closed", tmcd(0xB), false, cases::entry(20, 0xB), {true, true, false}},
        close_case{"written_and_close_failed", tmcd(0xB), true, cases::entry(20, 0xB) + lost,
                   {true, true, true}},
        close_case{"nothing_written_and_close_failed", tmcd(0), true, cases::entry(20, 0),
                   {true, false, false}},
        close_case{"too_short_and_close_failed", cat({atom("tmcd", bytes(8, 0)), tmcd(0)}), true,
                   cases::fields(20, 0x746D6364, 0, 1, 0) + "      14: too short, not changed\n\n" +
                       cases::entry(36, 0),
                   {true, false, true}},
        close_case{"one_written_one_too_short", cat({tmcd(0x2), atom("tmcd", bytes(8, 0)), tmcd(0)}),
                   false,
                   cases::entry(20, 2) + cases::fields(62, 0x746D6364, 0, 1, 0) +
                       "      3e: too short, not changed\n\n" + cases::entry(78, 0),
                   {true, true, true}}),
    [](const testing::TestParamInfo<close_case>& p) { return std::string(p.param.name); });

TEST(movie, one_that_cannot_be_opened_is_reported_and_counts_as_nothing_else)
{
    std::FILE* report = std::tmpfile();
    report_stream = report;
    movie_outcome outcome = process_movie(nullptr, "gone.mov");
    EXPECT_EQ(read_all(report), "cannot open: gone.mov\n");
    EXPECT_FALSE(outcome.opened || outcome.changed || outcome.not_changed);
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
