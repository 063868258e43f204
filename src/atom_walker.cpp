// Walks the atom tree of movie_file down to the sample descriptions.
#include "tmcdflags.h"

#include <algorithm>
#include <limits>

namespace {

// Atom header, big-endian:
//   0  4  size: the whole atom, header included; 1 = an extended size
//         follows; 0 = the atom reaches to the end of the enclosing range
//   4  4  type: four ASCII characters
//   8  8  extended size, only when size is 1
constexpr std::int64_t basic_header_length = 8;
constexpr std::int64_t extended_header_length = 16;
// "stsd" payload before its entries: version (1), flags (3), entry count (4).
// Each entry is laid out as an atom whose type is its data format.
constexpr std::int64_t stsd_prefix_length = 8;

constexpr std::uint32_t fourcc(const char (&s)[5])
{
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

constexpr std::uint32_t containers[] = {fourcc("moov"), fourcc("trak"), fourcc("edts"),
                                        fourcc("mdia"), fourcc("minf"), fourcc("stbl")};
constexpr std::uint32_t type_stsd = fourcc("stsd");
constexpr std::uint32_t type_tmcd = fourcc("tmcd");

// A well-formed movie nests 7 levels; 64 bounds the stack on hostile files.
constexpr int max_depth = 64;
// The most headers a walk reads: one per 8 bytes of the file (see walk_state).
constexpr std::int64_t bytes_per_header = 8;

constexpr std::int64_t max_position = std::numeric_limits<std::int64_t>::max();

struct atom_header {
    std::int64_t start;
    std::uint64_t size; // never 0, and start + size never overflows
    std::uint32_t type;
    std::int64_t header_length;
};

// The atoms that begin in [start, start + length); a negative length is an
// empty range. field_end is where the range and every atom around it have
// all ended: a field the patch writes must lie before it.
struct atom_range {
    std::int64_t start;
    std::int64_t length;
    std::int64_t field_end;
};

// The walk's bounds on its work, and what its patches did.
struct walk_state {
    // Every real atom spends at least its 8-byte header, so no well-formed
    // movie reads more headers than one per 8 bytes of the file.
    std::int64_t headers_left;
    // A child that runs past its parent's end is walked whole, and the
    // parent then goes on at its own end, so the same headers can be read
    // again at every level: 2^n headers for n such levels. A file of a few
    // kilobytes with a sparse tail would keep the walk busy for hours
    // within the bound above, which grows with the file's length. So every
    // header read further on than any before earns one reading again, and
    // each header read at or before the furthest spends one. A well-formed
    // movie never reads a header twice.
    std::int64_t furthest_header = -1;
    std::int64_t rereads_left = 0;
    bool over = false; // the data ended or a bound on the work was reached
    patch_log patches;
};

bool is_container(std::uint32_t type)
{
    for (std::uint32_t c : containers)
        if (type == c)
            return true;
    return false;
}

std::int64_t atom_end(const atom_header& h)
{
    return h.start + static_cast<std::int64_t>(h.size);
}

bool may_read_header_at(walk_state& walk, std::int64_t pos)
{
    if (walk.headers_left <= 0)
        return false;
    --walk.headers_left;
    if (pos > walk.furthest_header) {
        walk.furthest_header = pos;
        ++walk.rereads_left;
        return true;
    }
    if (walk.rereads_left <= 0)
        return false;
    --walk.rereads_left;
    return true;
}

// False when the header cannot be acted on: cut short, or over a bound.
bool read_header(walk_state& walk, std::int64_t pos, std::int64_t range_end, atom_header& h)
{
    if (!may_read_header_at(walk, pos))
        return false;
    reader_seek(pos);
    h.start = pos;
    h.size = read_be32();
    h.type = read_be32();
    h.header_length = basic_header_length;
    if (h.size == 1) {
        h.size = read_be64();
        h.header_length = extended_header_length;
    }
    if (reader_at_end())
        return false;
    // Size 0 is QuickTime's "to the end"; a size past any file position
    // can only mean the same, and must not wrap the arithmetic below.
    if (h.size == 0 || h.size > std::uint64_t(max_position - pos))
        h.size = std::uint64_t(range_end - pos);
    return true;
}

void walk_level(walk_state& walk, const atom_range& range, int depth);

// A child may run past its parent's end, and is walked whole all the same;
// only what it writes is held to the parent.
atom_range inside(const atom_header& h, std::int64_t prefix, std::int64_t field_end)
{
    std::int64_t start = h.start + h.header_length + prefix;
    return {start, atom_end(h) - start, std::min(field_end, atom_end(h))};
}

void visit(walk_state& walk, const atom_header& h, std::int64_t field_end, int depth)
{
    if (is_container(h.type) && depth < max_depth) {
        if (depth == 0)
            reader_top_level_atom_ends_at(atom_end(h));
        walk_level(walk, inside(h, 0, field_end), depth + 1);
    } else if (h.type == type_stsd && depth < max_depth) {
        read_u8();   // version
        read_be24(); // flags
        auto count = static_cast<std::int32_t>(read_be32());
        if (count > 0 && !reader_at_end())
            walk_level(walk, inside(h, stsd_prefix_length, field_end), depth + 1);
    } else if (h.type == type_tmcd) {
        patch_tmcd_entry(std::min(field_end, atom_end(h)), walk.patches);
    }
}

// Every next atom is found from the last one's start and size, never from
// where reading stopped.
void walk_level(walk_state& walk, const atom_range& range, int depth)
{
    std::int64_t pos = range.start;
    while (!walk.over && pos - range.start < range.length) {
        atom_header h;
        if (!read_header(walk, pos, range.start + range.length, h)) {
            walk.over = true;
            return;
        }
        visit(walk, h, range.field_end, depth);
        if (reader_at_end())
            walk.over = true;
        pos = atom_end(h);
    }
}

// A field left on one visit and changed on another (a damaged file can
// lead the walk to an entry twice) ends up changed. Every visit printed a
// block of the report, so the lists are a fraction of its length.
bool any_left(patch_log& patches)
{
    std::sort(patches.changed.begin(), patches.changed.end());
    for (std::int64_t field : patches.left)
        if (!std::binary_search(patches.changed.begin(), patches.changed.end(), field))
            return true;
    return false;
}

} // namespace

walk_outcome walk_atoms(std::int64_t length)
{
    reader_begin(length);
    walk_state walk;
    walk.headers_left = length / bytes_per_header;
    std::int64_t start = reader_tell();
    walk_level(walk, {start, length, start + length}, 0);
    patch_log& patches = walk.patches;
    return {!patches.changed.empty(), patches.written, any_left(patches), reader_failed()};
}
