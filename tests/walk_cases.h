// Movies, well-formed and damaged, with what the tool must report for each
// and which flag fields it must rewrite. Shared by the in-process walk
// tests and the tests that run the built program.
#ifndef TMCDFLAGS_WALK_CASES_H
#define TMCDFLAGS_WALK_CASES_H

#include "atom_builder.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <functional>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cases {

using builder::bytes;

// A movie's bytes, made only when a test asks for them: every test process
// builds the whole table, and some movies are megabytes.
struct lazy_bytes {
    std::function<bytes()> make;
    lazy_bytes(bytes b) : make([b = std::move(b)] { return b; }) {}
    lazy_bytes(std::function<bytes()> f) : make(std::move(f)) {}
    bytes operator()() const { return make(); }
};

struct walk_case {
    std::string name;
    lazy_bytes input;
    std::string report;
    // Flag fields the tool rewrites: file position, new value.
    std::vector<std::pair<std::size_t, std::uint32_t>> writes;
    // The file's length, when it is longer than input: the rest is a hole,
    // which reads as zeros and takes no disk.
    std::uint64_t sparse_length = 0;
};

inline std::uint64_t file_length_of(const walk_case& c, const bytes& input)
{
    return std::max<std::uint64_t>(c.sparse_length, input.size());
}

inline bytes expected_file(const walk_case& c, const bytes& input)
{
    bytes out = input;
    for (auto [pos, value] : c.writes) {
        bytes field = builder::be32(value);
        std::copy(field.begin(), field.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return out;
}

// Where the n-th copy of entry begins in file.
inline std::size_t offset_of(const bytes& file, const bytes& entry, int nth = 0)
{
    auto it = file.begin();
    for (;;) {
        it = std::search(it, file.end(), entry.begin(), entry.end());
        if (it == file.end())
            throw std::logic_error("entry not in file");
        if (nth-- == 0)
            return static_cast<std::size_t>(it - file.begin());
        ++it;
    }
}

// The flags field of a "tmcd" entry with the 8-byte header.
inline std::size_t flags_of(const bytes& file, const bytes& entry, int nth = 0)
{
    return offset_of(file, entry, nth) + 8 + 12;
}

inline std::string hexpos(std::uint64_t pos)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%8" PRIx64, pos);
    return buf;
}

inline std::string changed(std::uint64_t pos, std::uint32_t flags)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, ":%" PRIx32 " 0\n", flags);
    return hexpos(pos) + buf;
}

inline std::string fields(std::uint64_t pos, std::int32_t flags, std::int32_t timescale = 30000,
                          std::int32_t frame_duration = 1001, int frames = 30)
{
    return " flags " + std::to_string(flags) + " (@" + hexpos(pos) + ")\n timescale " +
           std::to_string(timescale) + "\n frameduration " + std::to_string(frame_duration) +
           "\n numframes " + std::to_string(frames) + "\n";
}

// The whole block for an entry whose fields were all present.
inline std::string entry(std::uint64_t pos, std::uint32_t flags, std::int32_t timescale = 30000,
                         std::int32_t frame_duration = 1001, int frames = 30)
{
    return fields(pos, static_cast<std::int32_t>(flags), timescale, frame_duration, frames) +
           (flags != 0 ? changed(pos, flags) : "") + "\n";
}

// n containers nested one in the other, the innermost holding inner.
inline bytes nested(const std::string& type, std::size_t n, const bytes& inner)
{
    bytes out;
    out.reserve(n * 8 + inner.size());
    for (std::size_t i = 0; i < n; ++i) {
        bytes h = builder::atom_sized(static_cast<std::uint32_t>((n - i) * 8 + inner.size()), type);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// Each 24-byte step holds a container of size 24 whose only child, with
// the extended size, claims everything to the end of the file: the child's
// walk and the parent's next atom cover the same bytes, so a walk without
// a bound on its work would read 2^steps headers. last follows the steps.
inline bytes overlapping_children(std::size_t steps, std::uint64_t file_length,
                                  const bytes& last = {})
{
    bytes out;
    for (std::size_t i = 0; i < steps; ++i) {
        bytes step = builder::cat({builder::atom_sized(24, "moov"),
                                   builder::atom_ext_sized(file_length - out.size() - 8, "moov")});
        out.insert(out.end(), step.begin(), step.end());
    }
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// A head that makes the walk read headers again as often as its bound on
// re-reading allows, each time in two places far apart: 2n + 8 atoms of
// size 4 (each read further on than any before, so each earns one reading
// again), an 8-byte "free", then n gadgets of 24 bytes. Gadget k is a
// "moov" of size 24 holding a "trak" that holds a "free"; the free ends at
// far + far_offset(k) and the trak 100 bytes later, in the hole that
// begins 1 MiB before far. Each gadget has the walk read its three headers
// again and one header in the hole. Sizes are 32-bit: far + far_offset(n)
// stays below 4 GiB.
inline bytes rereading_head(std::size_t n, std::uint64_t (*far_offset)(std::size_t k))
{
    using builder::atom_sized;
    bytes out;
    auto add = [&out](const bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    for (std::size_t i = 0; i < 2 * n + 8; ++i)
        add(builder::be32(4));
    add(builder::atom("free"));
    std::uint64_t far = out.size() + 24 * n + (std::uint64_t{1} << 20);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t at = out.size(), free_end = far + far_offset(k);
        add(atom_sized(24, "moov"));
        add(atom_sized(static_cast<std::uint32_t>(free_end + 100 - (at + 8)), "trak"));
        add(atom_sized(static_cast<std::uint32_t>(free_end - (at + 16)), "free"));
    }
    return out;
}

// As many bytes of 8-byte "free" atoms: the ordinary head to compare with.
inline bytes free_atoms(std::size_t length)
{
    bytes out;
    bytes free = builder::atom("free");
    for (std::size_t i = 0; i + 8 <= length; i += 8)
        out.insert(out.end(), free.begin(), free.end());
    return out;
}

std::vector<walk_case> walk_cases();

// A case's name as GoogleTest takes it: letters, digits and underscores.
inline std::string test_name(std::size_t index, const walk_case& c)
{
    std::string name = std::to_string(index) + "_";
    for (char ch : c.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

} // namespace cases

#endif
