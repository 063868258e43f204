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

std::int64_t position = 0;

// Sticky: once a read has run past the end of the file (or a seek could
// not be made), every later read yields zeros without touching the file,
// so nothing is ever taken from a stale position.
bool at_end = false;

bool in_window(std::int64_t pos)
{
    return pos >= window_start && pos < window_start + static_cast<std::int64_t>(window_length);
}

void drop_window()
{
    window_start = 0;
    window_length = 0;
}

// False when there is nothing at position: past the end, or unreachable.
bool fill_window()
{
    drop_window();
    if (stream_seek(movie_file, position, SEEK_SET) != 0)
        return false;
    window_start = position;
    window_length = std::fread(window, 1, window_size, movie_file);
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

void put_be32(unsigned char* out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

} // namespace

std::int64_t file_length(std::FILE* stream)
{
    stream_seek(stream, 0, SEEK_END);
    std::int64_t length = stream_tell(stream);
    stream_seek(stream, 0, SEEK_SET);
    return length;
}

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

// A target the file cannot reach is found by the read that needs it.
void reader_seek(std::int64_t pos)
{
    position = pos;
}

// The window can be stale: another program may have cut or rewritten the
// file since it was filled. So the field is read again from the file itself
// (the driver's stream has no buffer of its own), and the write goes ahead
// only when all of it is still there and still holds what was reported: a
// write past the end of a file cut short would grow it back with a hole.
replace_outcome reader_replace_be32(std::int64_t pos, std::uint32_t old_value,
                                    std::uint32_t new_value)
{
    // Whatever happens here, the next read fills the window anew. That
    // costs one fill per patched entry.
    drop_window();
    unsigned char on_disk[4], expected[4], replacement[4];
    put_be32(expected, old_value);
    put_be32(replacement, new_value);
    replace_outcome outcome = replace_outcome::failed;
    if (stream_seek(movie_file, pos, SEEK_SET) == 0) {
        std::size_t got = std::fread(on_disk, 1, sizeof on_disk, movie_file);
        if (got < sizeof on_disk)
            outcome = std::ferror(movie_file) ? replace_outcome::failed : replace_outcome::too_short;
        else if (std::memcmp(on_disk, expected, sizeof on_disk) != 0)
            outcome = replace_outcome::changed_on_disk;
        // The seek also turns the update stream from reading to writing.
        else if (stream_seek(movie_file, pos, SEEK_SET) == 0 &&
                 std::fwrite(replacement, 1, sizeof replacement, movie_file) == sizeof replacement &&
                 std::fflush(movie_file) == 0)
            outcome = replace_outcome::written;
    }
    std::clearerr(movie_file);
    return outcome;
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
