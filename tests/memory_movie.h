// A movie in memory behind a stdio stream (glibc's fopencookie): its bytes,
// at head_at, and zeros around them up to length, holes that take no
// memory. It counts the reads
// that reach it, the bytes they return and the writes. Its close can be
// made to fail, as a write to a network share or past a quota fails only
// when the file is closed, and so can a read of one byte, always or once
// (a share's hiccup), and a bad range, as on a failing card: a read that
// reaches it gives the bytes before it, one that begins in it fails. Its
// reads can end before its length, as those of a file cut short by
// another program meanwhile. Its end can be made unknown, as on a
// share whose server no longer answers for the file's attributes. Its
// reads can cost what a storage's cost: a round trip for each read that
// begins where a seek left the stream, and a time for each byte, on a
// clock of its own (memory_storage_clock) that the reader can be given;
// it notes the span each of those reads returned.
#ifndef TMCDFLAGS_MEMORY_MOVIE_H
#define TMCDFLAGS_MEMORY_MOVIE_H

#include "atom_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <utility>
#include <vector>

struct memory_movie {
    builder::bytes head;
    std::uint64_t length = 0;
    bool close_fails = false;
    std::uint64_t read_fails_at = UINT64_MAX;
    std::uint64_t reads_end_at = UINT64_MAX;
    bool end_unknown = false;
    std::uint64_t head_at = 0;
    bool read_fails_once = false;
    std::uint64_t bad_from = UINT64_MAX;
    std::uint64_t bad_to = UINT64_MAX;
    std::int64_t round_trip_ns = 0;
    double ns_per_byte = 0;
    std::uint64_t pos = 0;
    bool sought = true;
    // Reads that begin where a seek left the stream, and the bytes all
    // reads returned.
    std::size_t reads = 0;
    std::uint64_t bytes_read = 0;
    std::size_t writes = 0;
    std::size_t failed_reads = 0;
    // Where each read that begins where a seek left the stream begins, and
    // the bytes it and the reads that go on from it returned.
    std::vector<std::pair<std::uint64_t, std::size_t>> spans = {};
};

inline std::int64_t memory_storage_now = 0;

inline std::int64_t memory_storage_clock()
{
    return memory_storage_now;
}

namespace memory_movie_io {

inline ssize_t read(void* cookie, char* buf, std::size_t size)
{
    auto& m = *static_cast<memory_movie*>(cookie);
    if (m.sought) {
        ++m.reads;
        m.spans.emplace_back(m.pos, 0);
        memory_storage_now += m.round_trip_ns;
    }
    m.sought = false;
    bool in_bad_range = m.pos >= m.bad_from && m.pos < m.bad_to;
    if ((m.pos <= m.read_fails_at && m.read_fails_at - m.pos < size) || in_bad_range) {
        if (m.read_fails_once)
            m.read_fails_at = UINT64_MAX;
        ++m.failed_reads;
        errno = EIO;
        return -1;
    }
    std::uint64_t bad_ahead = m.pos < m.bad_from ? m.bad_from : UINT64_MAX;
    std::uint64_t end = std::min({m.length, m.reads_end_at, bad_ahead});
    std::uint64_t left = m.pos < end ? end - m.pos : 0;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    std::memset(buf, 0, n);
    std::uint64_t from = std::max(m.pos, m.head_at);
    std::uint64_t to = std::min(m.pos + n, m.head_at + m.head.size());
    if (from < to)
        std::memcpy(buf + (from - m.pos), m.head.data() + (from - m.head_at), static_cast<std::size_t>(to - from));
    m.pos += n;
    m.bytes_read += n;
    m.spans.back().second += n;
    memory_storage_now += static_cast<std::int64_t>(m.ns_per_byte * static_cast<double>(n));
    return static_cast<ssize_t>(n);
}

// Only flags fields are written, and only where the head holds them.
inline ssize_t write(void* cookie, const char* buf, std::size_t size)
{
    auto& m = *static_cast<memory_movie*>(cookie);
    ++m.writes;
    if (m.pos < m.head_at || m.pos - m.head_at + size > m.head.size())
        return -1;
    std::memcpy(m.head.data() + (m.pos - m.head_at), buf, size);
    m.pos += size;
    return static_cast<ssize_t>(size);
}

inline int seek(void* cookie, off64_t* offset, int whence)
{
    auto& m = *static_cast<memory_movie*>(cookie);
    if (whence == SEEK_END && m.end_unknown) {
        errno = EIO;
        return -1;
    }
    std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.pos : m.length;
    std::int64_t pos = static_cast<std::int64_t>(base) + *offset;
    if (pos < 0)
        return -1;
    m.pos = static_cast<std::uint64_t>(pos);
    m.sought = true;
    *offset = static_cast<off64_t>(m.pos);
    return 0;
}

inline int close(void* cookie)
{
    if (!static_cast<memory_movie*>(cookie)->close_fails)
        return 0;
    errno = EIO;
    return -1;
}

} // namespace memory_movie_io

// Open "r+", as the tool opens movies; m must outlive the stream.
inline std::FILE* open_memory_movie(memory_movie& m)
{
    using namespace memory_movie_io;
    return fopencookie(&m, "r+", {read, write, seek, close});
}

#endif
