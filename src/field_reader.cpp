// Big-endian fields of movie_file, read at a position the reader keeps.
//
// A movie can hold millions of atoms, and the walker seeks to every one of
// them. Seeking the stream itself costs a system call each time (glibc's
// fseeko always asks the kernel, even for a target in its buffer), so the
// reader keeps the position and a window of file bytes of its own, and only
// goes to the stream when a read falls outside the window: one seek and one
// fread. A seek is then just an assignment, whatever it skips.
#include "tmcdflags.h"

#include <algorithm>
#include <cstring>

namespace {

// Large enough that a run of small atoms costs one fill per window and not
// one per atom; small enough that a short movie is read in one fill and a
// jump over media data brings little of it along.
constexpr std::size_t window_size = std::size_t{64} << 10;

unsigned char window[window_size];
std::int64_t window_start = 0;
std::size_t window_length = 0;
// The fill that made the window came back short: the file ends where the
// window does, and nothing beyond is asked of the stream again.
bool file_ends_in_window = false;

std::int64_t position = 0;

// Sticky: once a read has run past the end of the file (or a seek could
// not be made), every later read yields zeros without touching the file,
// so nothing is ever taken from a stale position.
bool at_end = false;

std::int64_t window_end()
{
    return window_start + static_cast<std::int64_t>(window_length);
}

bool in_window(std::int64_t pos)
{
    return pos >= window_start && pos < window_end();
}

void drop_window()
{
    window_start = 0;
    window_length = 0;
    file_ends_in_window = false;
}

// False when there is nothing at position: past the end, or unreachable.
bool fill_window()
{
    if (file_ends_in_window && position >= window_end())
        return false;
    drop_window();
    if (stream_seek(movie_file, position, SEEK_SET) != 0)
        return false;
    window_start = position;
    window_length = std::fread(window, 1, window_size, movie_file);
    file_ends_in_window = window_length < window_size;
    return window_length > 0;
}

void read_bytes(unsigned char* buf, std::size_t len)
{
    std::size_t got = 0;
    while (!at_end && got < len) {
        if (!in_window(position) && !fill_window())
            break;
        auto offset = static_cast<std::size_t>(position - window_start);
        std::size_t n = std::min(len - got, window_length - offset);
        std::memcpy(buf + got, window + offset, n);
        got += n;
        position += static_cast<std::int64_t>(n);
    }
    if (got < len) {
        at_end = true;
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

// Bytes just written must read back as written.
void update_window(std::int64_t pos, const unsigned char* bytes, std::size_t len)
{
    std::int64_t end = pos + static_cast<std::int64_t>(len);
    if (file_ends_in_window && end > window_end()) {
        drop_window(); // the file grew past the end the window vouches for
        return;
    }
    std::int64_t from = std::max(pos, window_start);
    std::int64_t to = std::min(end, window_end());
    if (from < to)
        std::memcpy(window + (from - window_start), bytes + (from - pos),
                    static_cast<std::size_t>(to - from));
}

} // namespace

void reader_begin()
{
    std::clearerr(movie_file);
    drop_window();
    at_end = false;
    position = stream_tell(movie_file);
}

bool reader_at_end()
{
    return at_end;
}

std::int64_t reader_tell()
{
    return position;
}

void reader_seek(std::int64_t pos)
{
    // The only seek a file refuses; any other target is checked by the
    // read that needs it.
    if (pos < 0)
        at_end = true;
    else
        position = pos;
}

bool reader_write_at(std::int64_t pos, const unsigned char* bytes, std::size_t len)
{
    bool placed = stream_seek(movie_file, pos, SEEK_SET) == 0;
    bool ok = placed && std::fwrite(bytes, 1, len, movie_file) == len &&
              std::fflush(movie_file) == 0;
    std::clearerr(movie_file);
    // As with the stream alone, reading goes on after what was written.
    if (ok) {
        update_window(pos, bytes, len);
        position = pos + static_cast<std::int64_t>(len);
    } else if (placed) {
        drop_window(); // part of it may have reached the file
        position = stream_tell(movie_file);
    }
    return ok;
}

int read_u8()
{
    unsigned char b;
    read_bytes(&b, 1);
    return at_end ? -1 : b;
}

std::uint32_t read_be16() { return read_be(2); }
std::uint32_t read_be24() { return read_be(3); }
std::uint32_t read_be32() { return read_be(4); }

std::uint64_t read_be64()
{
    std::uint64_t high = read_be32();
    return high << 32 | read_be32();
}
