// Big-endian fields of movie_file, read at a position the reader keeps.
//
// A movie can hold millions of atoms, and the walker seeks to every one of
// them. Seeking the stream itself costs a system call each time (glibc's
// fseeko always asks the kernel, even for a target in its buffer), so the
// reader keeps the position and a few windows of file bytes of its own, and
// only goes to the file when a read falls outside them: one read at an
// offset (read_at), on every system, of a block as large as the read plan
// (read_plan.cpp) makes it. A seek is then just an assignment, whatever it
// skips.
//
// A failing card or disk gives the sectors before a bad one and then an
// error, or, asked for a range that reaches a bad sector, nothing at all
// (Windows, and a file system that fails a whole request); a share may
// fail one read and answer the next. So the bytes a failed read got are
// kept, and where the walk needs a byte that a failed block did not give,
// it reads the page that holds it alone: a bad sector costs the walk only
// the pages the system cannot give, and only if the walk needs them. On a
// share, where a failed read is most often a dropped request and a round
// trip costs far more than a page, the rest of the block is then read
// again in one read, and only where that fails too page by page.
#include "read_plan.h"
#include "system.h"
#include "tmcdflags.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// What is read alone after a failed read: the storage's page, the least it
// moves and the most a bad sector costs.
constexpr std::int64_t page = std::int64_t{4} << 10;
// A well-formed movie is walked through one window at a time. Re-walking a
// hostile file goes back and forth between two places, its head and where
// its overlapping atoms end: 4 keep both at hand as each moves on to new
// blocks, and are few enough to look through at every read outside the
// window last used.
constexpr int window_count = 4;

// A block and what the walk did with it. Its bytes take as much memory as
// the largest block, touched only as far as the blocks reach.
struct window {
    block_use use;
    std::uint64_t last_used = 0; // for the choice of a window to fill
    unsigned char bytes[max_slow_block];
};

// Everything the reader keeps, for one movie at a time: the windows and
// the position. In static storage, as the windows take 16 MiB: more than
// the main thread's stack on some systems.
struct reader_state {
    window windows[window_count];
    window* current = windows; // the last one read from
    std::uint64_t uses = 0;
    // The window the latest jump filled, while it holds that block: the
    // plan follows how far the walk reads into it.
    window* jump_window = nullptr;
    // The window that holds what the last failed block gave, or the page
    // read after it, while the rest of that block may still be read again
    // into it (on a share, once): the plan then sees the block as a clean
    // run read it, its fields in one window and a jump's reach followed.
    window* failed_window = nullptr;

    std::int64_t position = 0;
    // Where the file ended when the walk began: no block reaches past it.
    std::int64_t data_end = 0;

    // What the last failed block did not give, from the page where it
    // stopped to its end; a later failure replaces it. The bad sector may
    // lie anywhere in there, as a read that reaches it gives nothing of a
    // request (a file system's, or all of it on Windows) that holds good
    // pages too. The walk reads what it needs in there a page at a time,
    // so that only a bad page costs a failed read; on a share, once the
    // first page it needs in there reads, the rest of the block is read
    // again in one read first.
    std::int64_t not_given_from = -1;
    std::int64_t not_given_to = -1;

    // Sticky: once a read has run past the end of the data (or a seek
    // could not be made), every later read yields zeros without touching
    // the file, so nothing is ever taken from a stale position.
    bool at_end = false;
    // A file that gives less than the walk needs of it (a page that cannot
    // be read, a movie cut short by another program meanwhile) ends the
    // data as the end of the file does, and is told apart from it.
    bool read_failed = false;
};

reader_state reader;

std::int64_t end_of(const window& w)
{
    return w.use.start + static_cast<std::int64_t>(w.use.length);
}

bool holds(const window& w, std::int64_t pos)
{
    return pos >= w.use.start && pos < end_of(w);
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
        w.use = {};
        w.last_used = 0;
    }
    reader.jump_window = nullptr;
    reader.failed_window = nullptr;
}

bool used_earlier(const window& a, const window& b)
{
    return a.last_used < b.last_used;
}

// The least recently used window, emptied to be filled.
window& window_to_fill()
{
    window* w = std::min_element(std::begin(reader.windows), std::end(reader.windows), used_earlier);
    if (w == reader.jump_window)
        reader.jump_window = nullptr;
    w->use = {};
    return *w;
}

std::int64_t page_of(std::int64_t pos)
{
    return pos - pos % page;
}

bool not_given(std::int64_t pos)
{
    return pos >= reader.not_given_from && pos < reader.not_given_to;
}

// A read of the block that began at w's start and ends at end failed,
// after w got what it holds.
void note_failed(window& w, std::int64_t end)
{
    reader.failed_window = &w;
    reader.not_given_from = page_of(end_of(w));
    reader.not_given_to = end;
}

// A read that gives less than it was asked for without an error finds the
// file shorter than when the walk began: no block reaches past that end.
void note_short_read(const read_result& r, std::size_t size)
{
    if (!r.failed && r.got < size)
        reader.read_failed = true;
}

planned_block plan_at_position()
{
    block_use* uses[window_count];
    for (int i = 0; i < window_count; ++i)
        uses[i] = &reader.windows[i].use;
    return plan_block(reader.position, uses, window_count);
}

void read_block(window& w, const planned_block& block)
{
    if (&w == reader.failed_window)
        reader.failed_window = nullptr;
    if (block.jump)
        reader.jump_window = &w;
    w.use.start = reader.position;
    read_result r = read_timed(movie_file, reader.position, w.bytes, block.size);
    w.use.length = r.got;
    note_short_read(r, block.size);
    if (r.failed)
        note_failed(w, reader.position + static_cast<std::int64_t>(block.size));
}

// The page that holds position, read alone into w. Its time goes to no
// cost the plan keeps, as a page the system kept from the failed read
// would teach the run a round trip of nothing; it only tells whether the
// storage is a share. Later blocks are planned with w's use as with any
// other block's. False, and the walk ends, when it does not give position.
bool read_page(window& w, std::int64_t& took_ns)
{
    w.use.start = page_of(reader.position);
    auto size = static_cast<std::size_t>(std::min(page, reader.data_end - w.use.start));
    std::int64_t start = plan_clock();
    read_result r = read_at(movie_file, w.use.start, w.bytes, size);
    took_ns = plan_clock() - start;
    w.use.length = r.got;
    note_short_read(r, size);
    if (end_of(w) > reader.position)
        return true;
    w.use.length = 0;
    reader.read_failed = true;
    return false;
}

// The rest of the failed block, from the end of w, read again in one read
// into w, untimed as the page is. True when w then reaches the block's
// end; otherwise the walk goes on a page at a time from where it stopped.
bool read_rest_again(window& w)
{
    std::int64_t end = std::min(reader.not_given_to, w.use.start + static_cast<std::int64_t>(max_slow_block));
    if (end > end_of(w)) {
        auto size = static_cast<std::size_t>(end - end_of(w));
        read_result r = read_at(movie_file, end_of(w), w.bytes + w.use.length, size);
        w.use.length += r.got;
        note_short_read(r, size);
    }
    if (end_of(w) >= reader.not_given_to) {
        reader.not_given_from = reader.not_given_to = -1;
        return true;
    }
    reader.not_given_from = page_of(end_of(w));
    return false;
}

// position lies where the last failed block gave nothing: its page, read
// into w, and on a share, once that page reads, the rest of the block
// again. The window that holds position, or null.
window* read_not_given(window& w)
{
    std::int64_t page_ns = 0;
    bool got_page = read_page(w, page_ns);
    window* failed = std::exchange(reader.failed_window, nullptr);
    if (!got_page || failed == nullptr || !plan_storage_is_share(page_ns))
        return got_page ? &w : nullptr;
    if (!read_rest_again(*failed) || !holds(*failed, reader.position))
        return &w;
    // The block is whole: the walk reads on in its window, as in a clean
    // run, and the page's is left for the next block.
    if (&w != failed)
        w.use = {};
    return failed;
}

// The window filled from position, or null when there is nothing there:
// past the end, or unreachable. The block is planned before its window is
// emptied, as the block the run goes on from may be the one it holds. A
// block that gave nothing leaves its window to the page read after it.
window* fill_window()
{
    if (reader.position >= reader.data_end)
        return nullptr;
    if (not_given(reader.position))
        return read_not_given(window_to_fill());
    planned_block block = plan_at_position();
    window& w = window_to_fill();
    read_block(w, block);
    if (w.use.length == 0 && not_given(reader.position))
        return read_not_given(w);
    return w.use.length > 0 ? &w : nullptr;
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
        block_use& use = w->use;
        auto offset = static_cast<std::size_t>(reader.position - use.start);
        if (got == 0 && offset > use.reach)
            plan_skipped_in_block(offset - use.reach);
        std::size_t n = std::min(len - got, use.length - offset);
        std::memcpy(buf + got, w->bytes + offset, n);
        use.reach = std::max(use.reach, offset + n);
        if (w == reader.jump_window)
            plan_jump_reach(use.reach);
        if (got == 0)
            ++use.fields;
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
                w.bytes[static_cast<std::size_t>(at - w.use.start)] = bytes[i];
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
    reader.at_end = false;
    reader.read_failed = false;
    reader.not_given_from = reader.not_given_to = -1;
    reader.position = stream_tell(movie_file);
    reader.data_end = reader.position + length;
    plan_movie(reader.position, reader.data_end);
}

void reader_top_level_atom_ends_at(std::int64_t end)
{
    plan_top_level_atom_ends_at(end);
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
    read_result r = read_timed(movie_file, pos, on_disk, sizeof on_disk);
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
