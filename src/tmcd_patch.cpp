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

// A cut-off field, or one that is not the atom's own or lies past an atom
// around it, is never written.
replace_outcome rewrite_flags(std::int64_t flags_pos, std::uint32_t flags, bool flags_complete,
                              std::int64_t field_end)
{
    if (!flags_complete || flags_pos + flags_length > field_end)
        return replace_outcome::too_short;
    return reader_replace_be32(flags_pos, flags, flags & drop_frame_flag);
}

// The line that tells what became of the field, and the log's note of it.
void report_rewrite(replace_outcome outcome, std::int64_t flags_pos, std::uint32_t flags,
                    patch_log& log)
{
    auto pos = static_cast<unsigned long long>(flags_pos);
    bool changed = outcome == replace_outcome::written || outcome == replace_outcome::nothing_to_write;
    (changed ? log.changed : log.left).push_back(flags_pos);
    // A field partly written was written all the same: the storage is asked
    // to keep it like any other, and a second run mends it.
    log.written |= outcome == replace_outcome::written || outcome == replace_outcome::partly_written;
    switch (outcome) {
    case replace_outcome::written:
    case replace_outcome::nothing_to_write:
        report("%8llx:%x %x\n", pos, flags, 0u);
        break;
    case replace_outcome::too_short:
        report("%8llx: too short, not changed\n", pos);
        break;
    case replace_outcome::changed_on_disk:
        report("%8llx: changed on disk, not changed\n", pos);
        break;
    case replace_outcome::write_failed:
    case replace_outcome::partly_written:
        report("%8llx: write failed\n", pos);
        break;
    }
}

} // namespace

void patch_tmcd_entry(std::int64_t field_end, patch_log& log)
{
    // Where the field belongs in the entry, also when the file ends before
    // it: the "too short" line then names the field that was not written.
    // Counted unsigned, as a header that ends within 12 bytes of the
    // largest position puts the field beyond it.
    std::uint64_t flags_at = static_cast<std::uint64_t>(reader_tell()) + flags_offset;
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
           static_cast<unsigned long long>(flags_at));
    report(" timescale %" PRId32 "\n", static_cast<std::int32_t>(timescale));
    report(" frameduration %" PRId32 "\n", static_cast<std::int32_t>(frame_duration));
    report(" numframes %d\n", frames);
    if (flags != 0) {
        // A byte of it was read, so it begins in the file.
        auto flags_pos = static_cast<std::int64_t>(flags_at);
        report_rewrite(rewrite_flags(flags_pos, flags, flags_complete, field_end), flags_pos, flags,
                       log);
    }
    report("\n");
}
