// How large each of the reader's blocks is.
//
// On a network share or a cloud drive every read costs a round trip
// (0.3 to 1 ms on a NAS, 10 to 50 ms over a WAN), whatever its size, plus
// its bytes at the link's speed; on a local disk the bytes weigh more. The
// reads follow the walk to pay as few round trips as the walk allows
// without carrying much more than it uses. The walk reads forward, so what
// it did with the blocks before tells how much of the next it will use:
// - A read at or shortly past the end of a block goes on with a run of
//   headers (a "moov" larger than a block, fragments, free atoms), and
//   reads a block several times as large as the part of the last one the
//   walk read, and room for one more skip like the one that left it: a
//   block read through grows the run, one the walk left early (to skip a
//   sample table) gives a block for the next table or two.
// - A read far from every block is a jump over media to a header, and
//   reads a block several times as large as what the walk read after each
//   of the last two jumps, up to a modest block: a header and what usually
//   lies around it (the rest of a "moov", a fragment's "moof"). The head of
//   the file, and a jump before two others showed what a jump brings, get
//   the modest block.
// - No block reaches more than the smallest block past the end of the
//   top-level atom being walked, as the walker tells it: past that end the
//   walk reads the next header and skips what it heads (the media after a
//   "moov") unless it walks that atom too, and then reads on in a run.
//
// Whether a gap costs less to read through than to jump depends on the
// storage: a gap of 122 KB takes 10 ms to read over a WAN, half its round
// trip, and far longer than a jump on a local disk. The reads are timed:
// the quickest read of each size tells the round trip and the bandwidth,
// and their product, the bytes one round trip costs, is how long a gap the
// reads go on through. On storage whose round trip is short (a local disk,
// a NAS) that is the fixed run_gap, so those choices do not depend on the
// timing of one run; on slow storage (a WAN, a cloud drive, a spinning
// disk's seeks) it grows to what was measured, and runs grow to larger
// blocks. There, reading ahead past what the walk has shown it needs is a
// bet that it goes on there: a run's block beyond what the fields of the
// last one earn, a jump's block beyond a jump's (the rest of a "moov"
// after the media, read in the round trip that lands on it). Bets are paid
// for by the round trips the bets that won saved, and one round trip's
// worth for each movie, so that a head that makes every bet lose costs one
// round trip more in all. A run learns the costs from its first movie's
// reads and keeps them for the next.
#include "read_plan.h"
#include "tmcdflags.h"

#include <algorithm>
#include <chrono>

namespace {

// A jump reads at most this much: a whole "moov" of a short movie, or the
// start of a longer one, for a round trip's worth of bytes on a local disk.
constexpr std::size_t jump_block = std::size_t{16} << 10;
// No block is smaller, but at the end of the file: a page, which the
// storage moves whole anyway, and room past the end of an atom for the
// headers after it (a "free" or "wide", then the media's).
constexpr std::size_t min_block = std::size_t{4} << 10;
// A block is this many times as large as what the walk read of the block
// before it: a run of headers grows this fast, so that a long one costs
// few round trips, and a fragment's "moof" gets room to vary in size.
constexpr std::size_t block_growth = 4;
// As large as a run's block gets: on a local disk or a NAS a round trip
// costs a few tens of KiB of transfer, so larger blocks save little more.
// On slow storage, where a round trip costs some 250 KiB, max_slow_block:
// a block of 4 MiB spends a twentieth of its time on the round trip, 1 MiB
// a fifth.
constexpr std::size_t max_block = std::size_t{1} << 20;
// A run's block holds at most this much for each field the walk read from
// the last one. A header is two fields, or four with a 64-bit size; a
// fragment of a few seconds of small video (a "moof" and an "mdat" of
// some 12 KB) four headers. What the fields earn is counted in 64 bits: a
// slow block of 8-byte atoms holds 2^20 fields, 8 GiB of earnings.
constexpr std::uint64_t bytes_per_field = std::uint64_t{8} << 10;
// The most credit a movie keeps for its bets: far more than its blocks
// ever spend, and far from wrapping any sum it is part of.
constexpr std::uint64_t max_credit = std::uint64_t{1} << 40;
// A read this close past a block goes on with its run: the bytes skipped
// in between cost less than the round trip a jump would start. A run's
// block has room for a skip as long, the payload of an atom that costs
// less to read through than to jump.
constexpr std::int64_t run_gap = std::int64_t{32} << 10;
// A round trip this long (a WAN, a cloud drive, a spinning disk's seek)
// makes the measured costs choose which gaps to read through; below it,
// run_gap is within a factor of two of every storage's breakeven.
constexpr std::int64_t slow_round_trip_ns = 1000000;
// A round trip this long is a network's: a NAS answers in 0.3 to 1 ms, a
// local SSD a small read in well under a tenth of a millisecond. A
// spinning disk's seek is as long, and there a bad sector costs one failed
// read more.
constexpr std::int64_t share_round_trip_ns = 200000;
// Reads are timed by the power of two of their size, up to max_slow_block.
constexpr int size_classes = 23;

std::int64_t steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the reads of this run cost, kept from one movie to the next: the
// quickest read of each size class, since nothing makes a read quicker
// than the storage's own cost, while a busy moment makes it slower.
struct read_costs {
    reader_clock clock = steady_now;
    std::int64_t ns[size_classes] = {};
    std::size_t bytes[size_classes] = {};
};

read_costs costs;

// What the plan keeps of one movie's walk.
struct movie_plan {
    // How far the walk read into the blocks of the last two jumps, the
    // latest second; before there were two, a whole jump's block each.
    std::size_t jump_reach[2] = {jump_block, jump_block};
    // The first block of a walk, at its start, is no jump.
    bool first_block = true;
    // The end of the top-level atom being walked, as the walker tells it.
    std::int64_t walked_end = 0;
    // Where the file ended when the walk began: no block reaches past it,
    // so a read never asks for bytes that are not there, which would cost
    // a round trip of its own to learn that the file ends.
    std::int64_t data_end = 0;
    // The bytes that bets on reading a gap through may still cost: one
    // round trip's worth once the storage is found slow, and one more for
    // each jump a bet saved.
    std::uint64_t credit = 0;
    bool credit_given = false;
    // What the last read that failed took.
    std::int64_t failed_read_ns = 0;
};

movie_plan plan;

int size_class(std::size_t bytes)
{
    int c = 0;
    while (bytes > 1 && c < size_classes - 1) {
        bytes >>= 1;
        ++c;
    }
    return c;
}

void record_read(std::size_t bytes, std::int64_t ns)
{
    int c = size_class(bytes);
    if (costs.bytes[c] == 0 || ns < costs.ns[c]) {
        costs.ns[c] = ns;
        costs.bytes[c] = bytes;
    }
}

struct storage_costs {
    bool known;
    double round_trip_ns;
    double ns_per_byte;
};

// The round trip and the time of a byte, from the quickest small read and
// the quickest read at least twice as large; unknown until both are.
storage_costs measured_costs()
{
    int small = 0;
    while (small < size_classes && costs.bytes[small] == 0)
        ++small;
    int large = size_classes - 1;
    while (large > small && costs.bytes[large] < 2 * costs.bytes[small])
        --large;
    if (large <= small || costs.ns[large] <= costs.ns[small])
        return {false, 0, 0};
    double ns_per_byte = static_cast<double>(costs.ns[large] - costs.ns[small]) /
                         static_cast<double>(costs.bytes[large] - costs.bytes[small]);
    double round_trip = static_cast<double>(costs.ns[small]) - ns_per_byte * static_cast<double>(costs.bytes[small]);
    return {true, round_trip, ns_per_byte};
}

// The longest gap that costs less to read through than to jump: the round
// trip times the bandwidth. run_gap until both are known, and where the
// round trip is short.
std::size_t read_through_bound()
{
    storage_costs c = measured_costs();
    if (!c.known || c.round_trip_ns < slow_round_trip_ns)
        return run_gap;
    double bound = std::min(c.round_trip_ns / c.ns_per_byte, static_cast<double>(max_block));
    return std::max(static_cast<std::size_t>(bound), static_cast<std::size_t>(run_gap));
}

// A read-through bound beyond run_gap is what the measured costs of slow
// storage give.
bool slow_storage(std::size_t bound)
{
    return bound > static_cast<std::size_t>(run_gap);
}

void add_credit(std::size_t bytes)
{
    plan.credit = std::min(plan.credit + bytes, max_credit);
}

// Slow storage gives the movie its first round trip's worth of credit.
std::size_t read_through_now()
{
    std::size_t bound = read_through_bound();
    if (slow_storage(bound) && !plan.credit_given) {
        add_credit(bound);
        plan.credit_given = true;
    }
    return bound;
}

std::int64_t end_of(const block_use& b)
{
    return b.start + static_cast<std::int64_t>(b.length);
}

// The block whose run a read at pos goes on with, or null for a jump: pos
// is at or within gap past its end (the nearest, when there are several).
block_use* run_before(std::int64_t pos, std::size_t gap, block_use* const* blocks, int count)
{
    block_use* run = nullptr;
    for (int i = 0; i < count; ++i) {
        block_use& b = *blocks[i];
        if (b.length > 0 && pos >= end_of(b) && pos - end_of(b) <= static_cast<std::int64_t>(gap) &&
            (run == nullptr || end_of(b) > end_of(*run)))
            run = &b;
    }
    return run;
}

// The size of a run's block at position, after b. The fields the walk
// read from b are spent on it, so each field grows one block at most: a
// file laid out so that each header the walk reads lies just past the
// last block gets about a jump's block for each, as a jump would. More
// than the fields earn is a bet on reading gaps through, paid from the
// credit.
std::size_t run_block(std::int64_t position, block_use& b, std::size_t gap)
{
    std::size_t largest = slow_storage(gap) ? max_slow_block : max_block;
    std::int64_t skipped = position - (b.start + static_cast<std::int64_t>(b.reach));
    auto skip = static_cast<std::size_t>(std::min<std::int64_t>(skipped, static_cast<std::int64_t>(gap)));
    std::uint64_t wanted = block_growth * std::uint64_t{b.reach} + skip;
    std::uint64_t earned = bytes_per_field * b.fields;
    b.fields = 0;
    auto size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(wanted, earned + plan.credit), min_block, largest));
    if (size > earned)
        plan.credit -= std::min(size - earned, plan.credit);
    return size;
}

// A jump's block follows what the walk read after the last two jumps, not
// one: fragments repeat, a "moof" and the "mdat" header after it each
// time, but a jump that read a header alone (a second "mdat", a "free")
// may be followed by one to a "moov".
std::size_t jump_block_size()
{
    std::size_t reach = std::max(plan.jump_reach[0], plan.jump_reach[1]);
    return std::clamp(block_growth * reach, min_block, jump_block);
}

// On slow storage a jump's block bets a round trip's worth of bytes, paid
// from the credit, on what lies past the header it lands on: the rest of
// a "moov" after the media, in the same round trip. The head of the file
// bets nothing: media follows it more often than not.
std::size_t jump_block_with_bet(std::size_t gap)
{
    std::size_t size = jump_block_size();
    if (plan.first_block || !slow_storage(gap))
        return size;
    auto bet = static_cast<std::size_t>(std::min<std::uint64_t>(plan.credit, gap));
    plan.credit -= bet;
    return size + bet;
}

// size, cut at the smallest block past the end of the top-level atom being
// walked when the block begins at least that far before it: an atom that
// ends sooner is one of a run of small ones, which the walk reads on
// through.
std::size_t cut_at_walked_end(std::int64_t position, std::size_t size)
{
    std::int64_t left = plan.walked_end - position;
    auto min = static_cast<std::int64_t>(min_block);
    if (left < min || left >= static_cast<std::int64_t>(size) - min)
        return size;
    return static_cast<std::size_t>(left + min);
}

// size, or the rest of the file where that ends within a run's gap past
// the block: the last bytes cost less than the round trip they would
// take later (the rest of a "moov" that ends the file, a short file).
// Never past where the file ended.
std::size_t reach_the_end(std::int64_t position, std::size_t size)
{
    std::int64_t left = plan.data_end - position;
    if (left - static_cast<std::int64_t>(size) <= run_gap)
        size = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(max_slow_block)));
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), left));
}

} // namespace

void plan_movie(std::int64_t start, std::int64_t data_end)
{
    plan = movie_plan{};
    plan.walked_end = start;
    plan.data_end = data_end;
}

void plan_top_level_atom_ends_at(std::int64_t end)
{
    plan.walked_end = end;
}

planned_block plan_block(std::int64_t position, block_use* const* blocks, int count)
{
    std::size_t gap = read_through_now();
    block_use* run = run_before(position, gap, blocks, count);
    std::size_t size = run != nullptr ? run_block(position, *run, gap) : jump_block_with_bet(gap);
    bool jump = run == nullptr && !plan.first_block;
    if (jump) {
        plan.jump_reach[0] = plan.jump_reach[1];
        plan.jump_reach[1] = 0;
    }
    plan.first_block = false;
    return {reach_the_end(position, cut_at_walked_end(position, size)), jump};
}

void plan_jump_reach(std::size_t reach)
{
    plan.jump_reach[1] = reach;
}

void plan_skipped_in_block(std::size_t skipped)
{
    if (skipped > static_cast<std::size_t>(run_gap) && plan.credit_given)
        add_credit(read_through_bound());
}

read_result read_timed(std::FILE* stream, std::int64_t pos, unsigned char* bytes, std::size_t length)
{
    std::int64_t start = costs.clock();
    read_result r = read_at(stream, pos, bytes, length);
    std::int64_t took = costs.clock() - start;
    if (r.got == length)
        record_read(length, took);
    if (r.failed)
        plan.failed_read_ns = took;
    return r;
}

void reader_use_clock(reader_clock clock)
{
    costs = read_costs{};
    costs.clock = clock;
}

std::int64_t plan_clock()
{
    return costs.clock();
}

// Each of these times can be made longer by a busy moment, never
// shorter, so all must say so: a local disk that a busy machine delays
// once is not taken for a share, nor is a failing one, whose failed read
// takes seconds and whose page reads take microseconds.
bool plan_storage_is_share(std::int64_t page_read_ns)
{
    storage_costs c = measured_costs();
    if (c.known && c.round_trip_ns < share_round_trip_ns)
        return false;
    return std::min(page_read_ns, plan.failed_read_ns) >= share_round_trip_ns;
}
