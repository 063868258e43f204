// Reports a "tmcd" sample description and clears all its flags but drop-frame.
#include "tmcdflags.h"

#include <cinttypes>

namespace {

// Timecode sample description, offsets counted from the end of the atom
// header (8 bytes, or 16 with the extended size), big-endian:
//    0  6  reserved
//    6  2  data reference index
//    8  4  reserved
//   12  4  flags; bit 0 is drop-frame
//   16  4  time scale
//   20  4  frame duration
//   24  1  number of frames
//   25  1  reserved
constexpr std::int64_t flags_offset = 12;
constexpr std::int64_t flags_length = 4;
constexpr std::uint32_t drop_frame_flag = 1;

// A cut-off field, or one that is not the atom's own, is never written. A
// field that already is what it would become (drop-frame alone) is not
// written either: the same bytes would only give the movie a new
// modification time, and backup and sync tools would copy all of it again.
replace_outcome replace_flags(std::int64_t flags_pos, std::uint32_t flags, bool flags_complete,
                              std::int64_t atom_end)
{
    if (!flags_complete || flags_pos + flags_length > atom_end)
        return replace_outcome::too_short;
    std::uint32_t cleared = flags & drop_frame_flag;
    if (flags == cleared)
        return replace_outcome::written;
    replace_outcome outcome = reader_replace_be32(flags_pos, flags, cleared);
    if (outcome == replace_outcome::written)
        ++movie_patches.written;
    return outcome;
}

void report_change(std::int64_t flags_pos, std::uint32_t flags, bool flags_complete,
                   std::int64_t atom_end)
{
    replace_outcome outcome = replace_flags(flags_pos, flags, flags_complete, atom_end);
    auto pos = static_cast<unsigned long long>(flags_pos);
    if (outcome == replace_outcome::written)
        ++movie_patches.changed;
    else
        ++movie_patches.not_changed;
    switch (outcome) {
    case replace_outcome::written:
        report("%8llx:%x %x\n", pos, flags, 0u);
        break;
    case replace_outcome::too_short:
        report("%8llx: too short, not changed\n", pos);
        break;
    case replace_outcome::changed_on_disk:
        report("%8llx: changed on disk, not changed\n", pos);
        break;
    case replace_outcome::failed:
        report("%8llx: write failed\n", pos);
        break;
    }
}

} // namespace

void patch_tmcd_entry(std::int64_t atom_end)
{
    // Where the field belongs in the entry, also when the file ends before
    // it: the "too short" line then names the field that was not written.
    std::int64_t flags_pos = reader_tell() + flags_offset;
    read_be16(); // reserved
    read_be16();
    read_be16();
    read_be16(); // data reference index
    read_be32(); // reserved
    std::uint32_t flags = read_be32();
    bool flags_complete = !reader_at_end();
    std::uint32_t timescale = read_be32();
    std::uint32_t frame_duration = read_be32();
    int frames = read_u8(); // -1 when the entry is cut off before it
    read_u8();              // reserved

    report(" flags %" PRId32 " (@%8llx)\n", static_cast<std::int32_t>(flags),
           static_cast<unsigned long long>(flags_pos));
    report(" timescale %" PRId32 "\n", static_cast<std::int32_t>(timescale));
    report(" frameduration %" PRId32 "\n", static_cast<std::int32_t>(frame_duration));
    report(" numframes %d\n", frames);
    if (flags != 0)
        report_change(flags_pos, flags, flags_complete, atom_end);
    report("\n");
}
