// Big-endian fields of movie_file, read at a position the reader keeps.
//
// A movie can hold millions of atoms, and the walker seeks to every one of
// them. Seeking the stream itself costs a system call each time (glibc's
// fseeko always asks the kernel, even for a target in its buffer), so the
// reader keeps the position and a few windows of file bytes of its own, and
// only goes to the file when a read falls outside them: one read at an
// offset (read_at), on every system. A seek is then just an assignment,
// whatever it skips.
//
// On a network share or a cloud drive every read costs a round trip
// (0.3 to 1 ms on a NAS, 10 to 50 ms over a WAN), whatever its size, plus
// its bytes at the link's speed; on a local disk the bytes weigh more. The
// reads follow the walk to pay as few round trips as the walk allows
// without carrying much more than it uses. The walk reads forward, so what
// it did with the blocks before tells how much of the next it will use:
// - A read at or shortly past the end of a window goes on with a run of
//   headers (a "moov" larger than a block, fragments, free atoms), and
//   fills a block several times as large as the part of that window the
//   walk read, and room for one more skip like the one that left it: a
//   window read through grows the run, one the walk left early (to skip a
//   sample table) gives a block for the next table or two.
// - A read far from every window is a jump over media to a header, and
//   fills a block several times as large as what the walk read after each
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
// trip, and far longer than a jump on a local disk. The reader times its
// own reads: the quickest read of each size tells the round trip and the
// bandwidth, and their product, the bytes one round trip costs, is how
// long a gap the reads go on through. On storage whose round trip is
// short (a local disk, a NAS) that is the fixed run_gap, so those choices
// do not depend on the timing of one run; on slow storage (a WAN, a cloud
// drive, a spinning disk's seeks) it grows to what was measured, and runs
// grow to larger blocks. There, reading ahead past what the walk has
// shown it needs is a bet that it goes on there: a run's block beyond what
// the fields of the last one earn, a jump's block beyond a jump's (the rest
// of a "moov" after the media, read in the round trip that lands on it).
// Bets are paid for by the round trips the bets that won saved, and one
// round trip's worth for each movie, so that a head that makes every bet
// lose costs one round trip more in all. A run learns the costs from its
// first movie's reads and keeps them for the next.
//
// A failing card or disk gives the sectors before a bad one and then an
// error; a share may fail one read and answer the next. So the bytes a
// failed read got are kept, and where the walk needs a byte that a failed
// read did not give, the page that holds it is read alone: a bad sector
// costs the walk only the pages the system cannot give, and only if the
// walk needs them.
#include "system.h"
#include "tmcdflags.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace {

// A jump reads at most this much: a whole "moov" of a short movie, or the
// start of a longer one, for a round trip's worth of bytes on a local disk.
constexpr std::size_t jump_block = std::size_t{16} << 10;
// No block is smaller, but at the end of the file: a page, which the
// storage moves whole anyway, and room past the end of an atom for the
// headers after it (a "free" or "wide", then the media's).
constexpr std::size_t min_block = std::size_t{4} << 10;
// What is read alone after a failed read: the storage's page, the least it
// moves and the most a bad sector costs.
constexpr std::int64_t page = std::int64_t{4} << 10;
// A block is this many times as large as what the walk read of the block
// before it: a run of headers grows this fast, so that a long one costs
// few round trips, and a fragment's "moof" gets room to vary in size.
constexpr std::size_t block_growth = 4;
// As large as a run's block gets: on a local disk or a NAS a round trip
// costs a few tens of KiB of transfer, so larger blocks save little more.
constexpr std::size_t max_block = std::size_t{1} << 20;
// And on slow storage, where a round trip costs some 250 KiB: a block of
// 4 MiB spends a twentieth of its time on the round trip, 1 MiB a fifth.
// The windows below take this much each, in memory touched only as far
// as the blocks reach.
constexpr std::size_t max_slow_block = std::size_t{4} << 20;
// A run's block holds at most this much for each field the walk read from
// the last one. A header is two fields, or four with a 64-bit size; a
// fragment of a few seconds of small video (a "moof" and an "mdat" of
// some 12 KB) four headers. What the fields earn is counted in 64 bits: a
// slow block of 8-byte atoms holds 2^20 fields, 8 GiB of earnings.
constexpr std::uint64_t bytes_per_field = std::uint64_t{8} << 10;
// The most credit a movie keeps for its bets: far more than its blocks
// ever spend, and far from wrapping any sum it is part of.
constexpr std::uint64_t max_credit = std::uint64_t{1} << 40;
// A read this close past a window goes on with its run: the bytes skipped
// in between cost less than the round trip a jump would start. A run's
// block has room for a skip as long, the payload of an atom that costs
// less to read through than to jump.
constexpr std::int64_t run_gap = std::int64_t{32} << 10;
// A round trip this long (a WAN, a cloud drive, a spinning disk's seek)
// makes the measured costs choose which gaps to read through; below it,
// run_gap is within a factor of two of every storage's breakeven.
constexpr std::int64_t slow_round_trip_ns = 1000000;
// Reads are timed by the power of two of their size, up to max_slow_block.
constexpr int size_classes = 23;
// A well-formed movie is walked through one window at a time. Re-walking a
// hostile file goes back and forth between two places, its head and where
// its overlapping atoms end: 4 keep both at hand as each moves on to new
// blocks, and are few enough to look through at every read outside the
// window last used.
constexpr int window_count = 4;

struct window {
    std::int64_t start = 0;
    std::size_t length = 0;
    std::size_t reach = 0;       // how far into it the walk read
    std::size_t fields = 0;      // the walk's reads that began here
    std::uint64_t last_used = 0; // for the choice of a window to fill
    unsigned char bytes[max_slow_block];
};

// Everything the reader keeps, for one movie at a time: the windows and
// the position, and what the walk did with the blocks so far. In static
// storage, as the windows take 16 MiB: more than the main thread's stack on
// some systems.
struct reader_state {
    window windows[window_count];
    window* current = windows; // the last one read from
    std::uint64_t uses = 0;

    // How far the walk read into the blocks of the last two jumps, the
    // latest second; before there were two, a whole jump's block each. And
    // the window the latest jump filled, while it holds that block.
    std::size_t jump_reach[2] = {jump_block, jump_block};
    window* jump_window = nullptr;
    // The first block of a walk, at its start, is no jump.
    bool first_block = true;
    // The end of the top-level atom being walked, as the walker tells it.
    std::int64_t walked_end = 0;

    std::int64_t position = 0;
    // Where the file ended when the walk began: no block reaches past it,
    // so a read never asks for bytes that are not there, which would cost
    // a round trip of its own to learn that the file ends.
    std::int64_t data_end = 0;

    // The bytes that bets on reading a gap through may still cost, for this
    // movie: one round trip's worth once the storage is found slow, and
    // one more for each jump a bet saved.
    std::uint64_t credit = 0;
    bool credit_given = false;

    // The page where the last failed read stopped, or -1: a walk that needs
    // a byte there reads that page alone.
    std::int64_t failed_page = -1;

    // Sticky: once a read has run past the end of the data (or a seek
    // could not be made), every later read yields zeros without touching
    // the file, so nothing is ever taken from a stale position.
    bool at_end = false;
    // A file that gives less than it held when the walk began (a failing
    // card, a share gone away, a movie cut short by another program
    // meanwhile) ends the data as the end of the file does, and is told
    // apart from it.
    bool read_failed = false;
};

reader_state reader;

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

read_result timed_read(std::int64_t pos, unsigned char* bytes, std::size_t length)
{
    std::int64_t start = costs.clock();
    read_result r = read_at(movie_file, pos, bytes, length);
    if (r.got == length)
        record_read(length, costs.clock() - start);
    return r;
}

// The longest gap that costs less to read through than to jump: the round
// trip times the bandwidth, from the quickest small read and the quickest
// read at least twice as large. run_gap until both are known, and where
// the round trip is short.
std::size_t read_through_bound()
{
    int small = 0;
    while (small < size_classes && costs.bytes[small] == 0)
        ++small;
    int large = size_classes - 1;
    while (large > small && costs.bytes[large] < 2 * costs.bytes[small])
        --large;
    if (large <= small || costs.ns[large] <= costs.ns[small])
        return run_gap;
    double ns_per_byte = static_cast<double>(costs.ns[large] - costs.ns[small]) /
                         static_cast<double>(costs.bytes[large] - costs.bytes[small]);
    double round_trip = static_cast<double>(costs.ns[small]) - ns_per_byte * static_cast<double>(costs.bytes[small]);
    if (round_trip < slow_round_trip_ns)
        return run_gap;
    double bound = std::min(round_trip / ns_per_byte, static_cast<double>(max_block));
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
    reader.credit = std::min(reader.credit + bytes, max_credit);
}

// Slow storage gives the movie its first round trip's worth of credit.
std::size_t read_through_now()
{
    std::size_t bound = read_through_bound();
    if (slow_storage(bound) && !reader.credit_given) {
        add_credit(bound);
        reader.credit_given = true;
    }
    return bound;
}

std::int64_t end_of(const window& w)
{
    return w.start + static_cast<std::int64_t>(w.length);
}

bool holds(const window& w, std::int64_t pos)
{
    return pos >= w.start && pos < end_of(w);
}

window* window_at(std::int64_t pos)
{
    if (holds(*reader.current, pos))
        return reader.current;
    for (window& w : reader.windows)
        if (holds(w, pos))
            return &w;
    return nullptr;
}

void drop_windows()
{
    for (window& w : reader.windows) {
        w.length = 0;
        w.reach = 0;
        w.fields = 0;
        w.last_used = 0;
    }
    reader.jump_window = nullptr;
}

// The window whose run a read at pos goes on with, or null for a jump: pos
// is at or within gap past its end (the nearest, when there are several).
window* run_before(std::int64_t pos, std::size_t gap)
{
    window* run = nullptr;
    for (window& w : reader.windows)
        if (w.length > 0 && pos >= end_of(w) && pos - end_of(w) <= static_cast<std::int64_t>(gap) &&
            (run == nullptr || end_of(w) > end_of(*run)))
            run = &w;
    return run;
}

// The size of a run's block at position, after w. The fields the walk
// read from w are spent on it, so each field grows one block at most: a
// file laid out so that each header the walk reads lies just past the
// last block gets about a jump's block for each, as a jump would. More
// than the fields earn is a bet on reading gaps through, paid from the
// credit.
std::size_t run_block(window& w, std::size_t gap)
{
    std::size_t largest = slow_storage(gap) ? max_slow_block : max_block;
    std::int64_t skipped = reader.position - (w.start + static_cast<std::int64_t>(w.reach));
    auto skip = static_cast<std::size_t>(std::min<std::int64_t>(skipped, static_cast<std::int64_t>(gap)));
    std::uint64_t wanted = block_growth * std::uint64_t{w.reach} + skip;
    std::uint64_t earned = bytes_per_field * w.fields;
    w.fields = 0;
    auto size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(wanted, earned + reader.credit), min_block, largest));
    if (size > earned)
        reader.credit -= std::min(size - earned, reader.credit);
    return size;
}

// A jump's block follows what the walk read after the last two jumps, not
// one: fragments repeat, a "moof" and the "mdat" header after it each
// time, but a jump that read a header alone (a second "mdat", a "free")
// may be followed by one to a "moov".
std::size_t jump_block_size()
{
    std::size_t reach = std::max(reader.jump_reach[0], reader.jump_reach[1]);
    return std::clamp(block_growth * reach, min_block, jump_block);
}

// On slow storage a jump's block bets a round trip's worth of bytes, paid
// from the credit, on what lies past the header it lands on: the rest of
// a "moov" after the media, in the same round trip. The head of the file
// bets nothing: media follows it more often than not.
std::size_t jump_block_with_bet(std::size_t gap)
{
    std::size_t size = jump_block_size();
    if (reader.first_block || !slow_storage(gap))
        return size;
    auto bet = static_cast<std::size_t>(std::min<std::uint64_t>(reader.credit, gap));
    reader.credit -= bet;
    return size + bet;
}

// size, cut at the smallest block past the end of the top-level atom being
// walked when the block begins at least that far before it: an atom that
// ends sooner is one of a run of small ones, which the walk reads on
// through.
std::size_t cut_at_walked_end(std::size_t size)
{
    std::int64_t left = reader.walked_end - reader.position;
    auto min = static_cast<std::int64_t>(min_block);
    if (left < min || left >= static_cast<std::int64_t>(size) - min)
        return size;
    return static_cast<std::size_t>(left + min);
}

// size, or the rest of the file where that ends within a run's gap past
// the block: the last bytes cost less than the round trip they would
// take later (the rest of a "moov" that ends the file, a short file).
std::size_t reach_the_end(std::size_t size)
{
    std::int64_t left = reader.data_end - reader.position;
    if (left - static_cast<std::int64_t>(size) > run_gap)
        return size;
    return static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(max_slow_block)));
}

bool used_earlier(const window& a, const window& b)
{
    return a.last_used < b.last_used;
}

std::int64_t page_of(std::int64_t pos)
{
    return pos - pos % page;
}

// A read that gives less than it was asked for without an error finds the
// file shorter than when the walk began: no block reaches past that end.
// One that fails marks the page where it stopped.
void note_read(const read_result& r, std::int64_t pos, std::size_t size)
{
    if (r.failed)
        reader.failed_page = page_of(pos + static_cast<std::int64_t>(r.got));
    else if (r.got < size)
        reader.read_failed = true;
}

// The block from position, sized by what the walk did with the blocks
// before it.
void read_block(window& w)
{
    std::size_t gap = read_through_now();
    window* run = run_before(reader.position, gap);
    std::size_t block =
        reach_the_end(cut_at_walked_end(run != nullptr ? run_block(*run, gap) : jump_block_with_bet(gap)));
    auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block), reader.data_end - reader.position));
    if (run == nullptr && !reader.first_block) {
        reader.jump_window = &w;
        reader.jump_reach[0] = reader.jump_reach[1];
        reader.jump_reach[1] = 0;
    }
    reader.first_block = false;
    w.start = reader.position;
    read_result r = timed_read(reader.position, w.bytes, size);
    w.length = r.got;
    note_read(r, reader.position, size);
}

// The page that holds position, after a failed read stopped there. Not
// timed, as a page the system kept from the failed read would teach the
// run a round trip of nothing; nor does it change the blocks' bets. The
// walk ends when it does not give position.
void read_piece(window& w)
{
    w.start = page_of(reader.position);
    auto size = static_cast<std::size_t>(std::min(page, reader.data_end - w.start));
    read_result r = read_at(movie_file, w.start, w.bytes, size);
    w.length = r.got;
    note_read(r, w.start, size);
    if (!r.failed)
        reader.failed_page = -1;
    if (w.start + static_cast<std::int64_t>(w.length) <= reader.position) {
        w.length = 0;
        reader.read_failed = true;
    }
}

// The window filled from position, or null when there is nothing there:
// past the end, or unreachable.
window* fill_window()
{
    if (reader.position >= reader.data_end)
        return nullptr;
    window* w = std::min_element(std::begin(reader.windows), std::end(reader.windows), used_earlier);
    w->length = 0;
    w->reach = 0;
    w->fields = 0;
    if (w == reader.jump_window)
        reader.jump_window = nullptr;
    if (page_of(reader.position) != reader.failed_page)
        read_block(*w);
    if (w->length == 0 && page_of(reader.position) == reader.failed_page)
        read_piece(*w);
    return w->length > 0 ? w : nullptr;
}

void read_bytes(unsigned char* buf, std::size_t len)
{
    std::size_t got = 0;
    while (!reader.at_end && got < len) {
        window* w = window_at(reader.position);
        if (w == nullptr && (w = fill_window()) == nullptr)
            break;
        w->last_used = ++reader.uses;
        reader.current = w;
        auto offset = static_cast<std::size_t>(reader.position - w->start);
        // A gap longer than a run's that the walk went past inside the
        // block: a jump the read saved, where reads go on through such gaps.
        if (got == 0 && offset > w->reach && offset - w->reach > static_cast<std::size_t>(run_gap) &&
            reader.credit_given)
            add_credit(read_through_bound());
        std::size_t n = std::min(len - got, w->length - offset);
        std::memcpy(buf + got, w->bytes + offset, n);
        w->reach = std::max(w->reach, offset + n);
        if (w == reader.jump_window)
            reader.jump_reach[1] = w->reach;
        if (got == 0)
            ++w->fields;
        got += n;
        reader.position += static_cast<std::int64_t>(n);
    }
    if (got < len) {
        reader.at_end = true;
        std::memset(buf + got, 0, len - got);
    }
}

std::uint32_t read_be(std::size_t width)
{
    unsigned char b[4];
    read_bytes(b, width);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = v << 8 | b[i];
    return v;
}

// bytes, as now in the file at pos, into every window that holds them.
void copy_into_windows(std::int64_t pos, const unsigned char* bytes, std::size_t len)
{
    for (window& w : reader.windows)
        for (std::size_t i = 0; i < len; ++i) {
            std::int64_t at = pos + static_cast<std::int64_t>(i);
            if (holds(w, at))
                w.bytes[static_cast<std::size_t>(at - w.start)] = bytes[i];
        }
}

replace_outcome written_outcome(std::size_t done, std::size_t length)
{
    return done == length ? replace_outcome::written
           : done > 0     ? replace_outcome::partly_written
                          : replace_outcome::write_failed;
}

void put_be32(unsigned char* out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

} // namespace

std::int64_t file_length(std::FILE* stream)
{
    if (stream_seek(stream, 0, SEEK_END) != 0)
        return -1;
    std::int64_t length = stream_tell(stream);
    if (stream_seek(stream, 0, SEEK_SET) != 0)
        return -1;
    return length;
}

void reader_begin(std::int64_t length)
{
    std::clearerr(movie_file);
    drop_windows();
    reader.jump_reach[0] = reader.jump_reach[1] = jump_block;
    reader.first_block = true;
    reader.credit = 0;
    reader.credit_given = false;
    reader.at_end = false;
    reader.read_failed = false;
    reader.failed_page = -1;
    reader.position = stream_tell(movie_file);
    reader.data_end = reader.position + length;
    reader.walked_end = reader.position;
}

void reader_top_level_atom_ends_at(std::int64_t end)
{
    reader.walked_end = end;
}

bool reader_at_end()
{
    return reader.at_end;
}

bool reader_failed()
{
    return reader.read_failed;
}

std::int64_t reader_tell()
{
    return reader.position;
}

// A target the file cannot reach is found by the read that needs it.
void reader_seek(std::int64_t pos)
{
    reader.position = pos;
}

// A window can be stale: another program may have cut or rewritten the
// file since it was filled. So the field is read again from the file
// itself, and the write goes ahead only when all of it is still there and
// still holds what was reported: a write past the end of a file cut short
// would grow it back with a hole.
replace_outcome reader_replace_be32(std::int64_t pos, std::uint32_t old_value,
                                    std::uint32_t new_value)
{
    if (old_value == new_value)
        return replace_outcome::nothing_to_write;
    unsigned char on_disk[4], expected[4], replacement[4];
    put_be32(expected, old_value);
    put_be32(replacement, new_value);
    replace_outcome outcome;
    read_result r = timed_read(pos, on_disk, sizeof on_disk);
    // Once more, as a share may fail one read and answer the next.
    if (r.failed)
        r = read_at(movie_file, pos, on_disk, sizeof on_disk);
    if (r.failed)
        outcome = replace_outcome::write_failed;
    else if (r.got < sizeof on_disk)
        outcome = replace_outcome::too_short;
    else if (std::memcmp(on_disk, expected, sizeof on_disk) != 0)
        outcome = replace_outcome::changed_on_disk;
    else
        outcome = written_outcome(write_at(movie_file, pos, replacement, sizeof replacement),
                                  sizeof replacement);
    std::clearerr(movie_file);
    // Bytes written are put into the windows too, so a patched movie is
    // not read again; any other outcome means the file is not what they
    // hold, and later reads go to the file.
    if (outcome == replace_outcome::written)
        copy_into_windows(pos, replacement, sizeof replacement);
    else
        drop_windows();
    return outcome;
}

void reader_use_clock(reader_clock clock)
{
    costs = read_costs{};
    costs.clock = clock;
}

int read_u8()
{
    unsigned char b;
    read_bytes(&b, 1);
    return reader.at_end ? -1 : b;
}

std::uint32_t read_be16() { return read_be(2); }
std::uint32_t read_be24() { return read_be(3); }
std::uint32_t read_be32() { return read_be(4); }

std::uint64_t read_be64()
{
    std::uint64_t high = read_be32();
    return high << 32 | read_be32();
}
