// Big-endian fields of movie_file, read at its current position.
#include "tmcdflags.h"

#include <cstring>

namespace {

// Sticky: once a read has run past the end of the file (or a seek could
// not be made), every later read yields zeros without touching the file,
// so nothing is ever taken from a stale position.
bool at_end = false;

void read_bytes(unsigned char* buf, std::size_t len)
{
    std::size_t got = 0;
    if (!at_end)
        got = std::fread(buf, 1, len, movie_file);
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

} // namespace

void reader_begin()
{
    at_end = false;
    std::clearerr(movie_file);
}

bool reader_at_end()
{
    return at_end;
}

std::int64_t reader_tell()
{
    return stream_tell(movie_file);
}

void reader_seek(std::int64_t pos)
{
    if (stream_seek(movie_file, pos, SEEK_SET) != 0)
        at_end = true;
}

bool reader_write_at(std::int64_t pos, const unsigned char* bytes, std::size_t len)
{
    bool ok = stream_seek(movie_file, pos, SEEK_SET) == 0 &&
              std::fwrite(bytes, 1, len, movie_file) == len &&
              std::fflush(movie_file) == 0;
    std::clearerr(movie_file);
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
