#include "walk_cases.h"

namespace cases {

using namespace builder;

namespace {

walk_case top_level_tmcd(std::uint32_t flags)
{
    return {"top-level tmcd, flags " + std::to_string(flags), tmcd(flags), entry(20, flags),
            flags != 0 ? decltype(walk_case::writes){{20, flags & 1}} : decltype(walk_case::writes){}};
}

walk_case movie_with_one_track()
{
    bytes e = tmcd(0xB);
    bytes m = movie({timecode_trak(e)});
    std::size_t pos = flags_of(m, e);
    return {"movie: only the sample description is patched, tref and gmhd untouched", m,
            entry(pos, 0xB), {{pos, 1}}};
}

walk_case movie_with_two_tracks()
{
    bytes a = tmcd(0x2, 25, 1, 25);
    bytes b = tmcd(0x3, 24000, 1001, 24);
    bytes m = movie({timecode_trak(a), timecode_trak(b)});
    std::size_t pa = flags_of(m, a), pb = flags_of(m, b);
    return {"movie with two timecode tracks, in file order", m,
            entry(pa, 2, 25, 1, 25) + entry(pb, 3, 24000, 1001, 24), {{pa, 0}, {pb, 1}}};
}

walk_case second_entry_of_table()
{
    bytes e = tmcd(0x6);
    bytes m = atom("moov", {atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {
        stsd({atom("avc1", tmcd_payload(0xB)), e})})})})})});
    std::size_t pos = flags_of(m, e);
    return {"table with another format first, then tmcd", m, entry(pos, 6), {{pos, 0}}};
}

walk_case table_with_count(std::uint32_t count)
{
    bytes m = atom("stsd", cat({bytes{0, 0, 0, 0}, be32(count), tmcd(0xB)}));
    return {"table with entry count " + std::to_string(count) + " visits nothing", m, "", {}};
}

walk_case edts_is_walked()
{
    bytes e = tmcd(0xB);
    bytes m = atom("trak", {atom("edts", {e})});
    std::size_t pos = flags_of(m, e);
    return {"edts is a container", m, entry(pos, 0xB), {{pos, 1}}};
}

walk_case stepped_over()
{
    // Timecode-shaped bytes inside atoms that are not walked into.
    bytes m = cat({atom("mOov", {tmcd(0xB)}), atom("MOOV", {tmcd(0xB)}), atom("udta", {tmcd(0xB)}),
                   atom("dinf", {tmcd(0xB)}), atom("mdat", {tmcd(0xB)}),
                   atom("moov", {atom("tref", {tmcd(0xB)}), atom("gmhd", {tmcd(0xB)})})});
    return {"letter case, udta, dinf, mdat, tref and gmhd are stepped over", m, "", {}};
}

walk_case extended_container()
{
    bytes inner = tmcd(0x2);
    bytes after = tmcd(0xB, 25, 1, 25);
    bytes m = cat({atom_ext("moov", inner), after});
    std::size_t pi = flags_of(m, inner), pa = flags_of(m, after);
    return {"extended-size container walks from byte 16 and ends exactly at its end", m,
            entry(pi, 2) + entry(pa, 0xB, 25, 1, 25), {{pi, 0}, {pa, 1}}};
}

walk_case extended_tmcd()
{
    bytes m = cat({atom("free", bytes(4, 0)), atom_ext("tmcd", tmcd_payload(0x80000000))});
    // 12-byte free, then 16-byte header: flags at 12 + 16 + 12.
    return {"tmcd with the extended size reads its fields 8 bytes further on", m,
            " flags -2147483648 (@      28)\n timescale 30000\n frameduration 1001\n numframes 30\n"
            "      28:80000000 0\n\n",
            {{40, 0}}};
}

walk_case large_32_bit_size()
{
    // 0x80000000 is a size, not a negative number: the children are walked,
    // then the next atom lies past the end of the file.
    bytes e = tmcd(0xB);
    bytes m = atom_sized(0x80000000u, "moov", e);
    return {"32-bit size of 0x80000000 is a large positive size", m, entry(28, 0xB), {{28, 1}}};
}

walk_case position_1f4()
{
    bytes m = cat({atom("free", bytes(472, 0)), tmcd(0xB)});
    return {"flags at position 500", m,
            " flags 11 (@     1f4)\n timescale 30000\n frameduration 1001\n numframes 30\n"
            "     1f4:b 0\n\n",
            {{500, 1}}};
}

walk_case stsd_too_small()
{
    // A table of 12 bytes has no room for its prefix: no entry is walked
    // inside it, and the walk goes on at byte 12, where a tmcd stands.
    bytes e = tmcd(0xB);
    bytes m = cat({atom_sized(12, "stsd", bytes{0, 0, 0, 0}), e});
    return {"table smaller than its prefix walks no entry", m, entry(32, 0xB), {{32, 1}}};
}

walk_case container_smaller_than_header()
{
    // A "moov" of extended size 12 has no room for its 16-byte header: the
    // next atom starts 12 bytes in, in the low half of that extended size.
    bytes m = cat({be32(1), fourcc("moov"), be64(12), fourcc("free"), bytes(4, 0), tmcd(0x2)});
    return {"container smaller than its header walks nothing and steps by its size", m,
            entry(44, 2), {{44, 0}}};
}

walk_case size_zero_top_level()
{
    bytes e = tmcd(0xB);
    bytes m = cat({atom("ftyp", bytes(8, 0)), atom_sized(0, "moov", e)});
    return {"size 0 at the top level reaches to the end of the file", m, entry(44, 0xB), {{44, 1}}};
}

walk_case size_zero_nested()
{
    bytes a = tmcd(0x2);
    bytes b = tmcd(0xB, 25, 1, 25);
    bytes m = cat({atom("moov", {atom_sized(0, "trak", a)}), b});
    std::size_t pa = flags_of(m, a), pb = flags_of(m, b);
    return {"size 0 inside a container reaches to the container's end", m,
            entry(pa, 2) + entry(pb, 0xB, 25, 1, 25), {{pa, 0}, {pb, 1}}};
}

walk_case extended_size_zero()
{
    bytes e = tmcd(0x3);
    bytes m = cat({atom_ext_sized(0, "moov", e)});
    return {"extended size 0 reaches to the end of the range", m, entry(36, 3), {{36, 1}}};
}

walk_case huge_extended_size()
{
    bytes e = tmcd(0x3);
    bytes m = cat({atom_ext_sized(0xFFFFFFFFFFFFFFFFull, "moov", e), tmcd(0x2)});
    // The container reaches to the end of the file, so the second tmcd is
    // its child; nothing wraps to a negative position.
    return {"extended size past any position reaches to the end of the range", m,
            entry(36, 3) + entry(36 + 42, 2), {{36, 1}, {36 + 42, 0}}};
}

walk_case cut_in_header()
{
    bytes m = cat({tmcd(0xB), bytes{0, 0, 0, 42, 't'}});
    return {"file cut inside an atom header", m, entry(20, 0xB), {{20, 1}}};
}

walk_case cut_in_extended_size()
{
    bytes m = cat({tmcd(0xB), be32(1), fourcc("moov"), bytes{0, 0, 0}});
    return {"file cut inside an extended size", m, entry(20, 0xB), {{20, 1}}};
}

// The file ends cut bytes into a "tmcd" entry at the top level, whose flags
// are flags. A field that runs short reads as zeros, and the frame count as
// -1 once the file has ended before it.
walk_case cut_in_entry(const char* where, std::size_t cut, std::uint32_t flags,
                       const std::string& report)
{
    bytes full = tmcd(flags);
    bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    bool written = report.find(changed(20, flags)) != std::string::npos;
    return {std::string("file cut ") + where, m, report,
            written ? decltype(walk_case::writes){{20, flags & 1}} : decltype(walk_case::writes){}};
}

walk_case tmcd_too_short()
{
    // A 16-byte tmcd: its "flags" are the next atom's type, never written.
    // The next atom, a whole tmcd, is patched as usual.
    bytes m = cat({atom("tmcd", bytes(8, 0)), tmcd(0xB)});
    return {"tmcd too short for its flags", m,
            fields(20, 0x746D6364, 0, 1, 0) + "      14: too short, not changed\n\n" + entry(36, 0xB),
            {{36, 1}}};
}

// A sample description table down in a movie, its entries as given.
bytes movie_of_table(const bytes& table)
{
    return atom("moov", {atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {table})})})})});
}

const bytes ftyp_qt = atom("ftyp", cat({fourcc("qt  "), be32(0x200), fourcc("qt  ")}));

// An entry that declares 34 bytes and has 20 in its table: its "flags"
// are the size of the time-to-sample table that follows.
walk_case entry_past_its_table()
{
    bytes entry = atom_sized(34, "tmcd", cat({bytes(6, 0), be16(1), bytes(4, 0)}));
    bytes stts = atom("stts", cat({be32(0), be32(1), be32(30), be32(1001)}));
    bytes m = cat({ftyp_qt, movie_of_table(cat({stsd({entry}), stts})), atom("mdat", bytes(32, 0x55))});
    std::size_t pos = offset_of(m, entry) + 20;
    return {"entry running past its table: the next atom's size is not written", m,
            fields(pos, 24, 0x73747473, 0, 0) + hexpos(pos) + ": too short, not changed\n\n", {}};
}

// The table is the last of the movie atom and holds only the entry's
// header: its "flags" lie in the media data.
walk_case entry_past_the_movie_atom()
{
    bytes entry = atom_sized(34, "tmcd");
    bytes m = cat({ftyp_qt, movie_of_table(stsd({entry})), atom("mdat", bytes(32, 0x55))});
    std::size_t pos = offset_of(m, entry) + 20;
    return {"entry running past the movie atom: the media data is not written", m,
            fields(pos, 0x55555555, 0x55555555, 0x55555555, 0x55) + hexpos(pos) +
                ": too short, not changed\n\n",
            {}};
}

// An entry of 24 bytes whose flags are its last four, and the last of
// every atom around it: the fields after them are the next atom's.
walk_case entry_filling_its_table()
{
    bytes entry = atom_sized(24, "tmcd", cat({bytes(6, 0), be16(1), bytes(4, 0), be32(0xB)}));
    bytes m = cat({movie_of_table(stsd({entry})), atom("free", bytes(10, 0))});
    std::size_t pos = offset_of(m, entry) + 20;
    return {"entry whose flags end exactly where its table and the movie atom end", m,
            fields(pos, 0xB, 18, 0x66726565, 0) + changed(pos, 0xB) + "\n", {{pos, 1}}};
}

// The first track's "mdia" claims 400 bytes, running past its track into
// the timecode track: the entry is met first through that "mdia", whose
// track ends before the entry, and then through the movie atom's own
// second track.
walk_case entry_met_twice()
{
    bytes e = tmcd(0xB);
    bytes first = atom("trak", {atom_sized(400, "mdia", atom("minf"))});
    bytes m = cat({atom("moov", {first, timecode_trak(e)}), atom("free", bytes(8, 0))});
    std::size_t pos = flags_of(m, e);
    return {"entry met through a child running past its track, then through its own track", m,
            fields(pos, 0xB) + hexpos(pos) + ": too short, not changed\n\n" + entry(pos, 0xB),
            {{pos, 1}}};
}

walk_case depth(std::size_t levels, bool reached)
{
    std::size_t pos = levels * 8 + 20;
    return {std::to_string(levels) + " nested containers",
            std::function<bytes()>([levels] { return nested("moov", levels, tmcd(0xB)); }),
            reached ? entry(pos, 0xB) : "",
            reached ? decltype(walk_case::writes){{pos, 1}} : decltype(walk_case::writes){}};
}

// The walk earns one reading again per header it reads further on than
// before (62 here), so the entry at the end of the chain is met 17 times,
// not 2^30 times. Each time it is met through a child that runs past its
// 24-byte parent, never through the top level alone, so it is never
// written.
walk_case overlapping_children_then_tmcd()
{
    std::uint64_t length = std::uint64_t{1} << 40;
    std::size_t pos = 30 * 24 + 20;
    std::string report;
    for (int met = 0; met < 17; ++met)
        report += fields(pos, 0xB) + hexpos(pos) + ": too short, not changed\n\n";
    return {"overlapping children ending in a tmcd, before a sparse tail to 1 TiB",
            overlapping_children(30, length, tmcd(0xB)), report, {}, length};
}

} // namespace

std::vector<walk_case> walk_cases()
{
    return {
        {"empty file", bytes{}, "", {}},
        {"no movie atom", cat({atom("ftyp", bytes(8, 0)), atom("mdat", bytes(100, 7))}), "", {}},
        top_level_tmcd(0),
        top_level_tmcd(1),
        top_level_tmcd(2),
        top_level_tmcd(11),
        top_level_tmcd(0x80000001u),
        movie_with_one_track(),
        movie_with_two_tracks(),
        second_entry_of_table(),
        table_with_count(0),
        table_with_count(0x80000000u),
        edts_is_walked(),
        stepped_over(),
        extended_container(),
        extended_tmcd(),
        large_32_bit_size(),
        position_1f4(),
        stsd_too_small(),
        container_smaller_than_header(),
        size_zero_top_level(),
        size_zero_nested(),
        extended_size_zero(),
        huge_extended_size(),
        cut_in_header(),
        cut_in_extended_size(),
        cut_in_entry("inside the reserved fields", 12, 0xB, fields(20, 0, 0, 0, -1) + "\n"),
        cut_in_entry("inside flags whose first half is zero", 22, 0xB, fields(20, 0, 0, 0, -1) + "\n"),
        cut_in_entry("inside flags whose first half is not", 22, 0x000B0000,
                     fields(20, 0x000B0000, 0, 0, -1) + "      14: too short, not changed\n\n"),
        cut_in_entry("just after the flags", 24, 0xB,
                     fields(20, 0xB, 0, 0, -1) + changed(20, 0xB) + "\n"),
        cut_in_entry("just after the frame duration", 32, 0xB,
                     fields(20, 0xB, 30000, 1001, -1) + changed(20, 0xB) + "\n"),
        cut_in_entry("just after the frame count", 33, 0xB, entry(20, 0xB)),
        tmcd_too_short(),
        entry_past_its_table(),
        entry_past_the_movie_atom(),
        entry_filling_its_table(),
        entry_met_twice(),
        depth(64, true),
        depth(65, false),
        depth(1000000, false),
        {"overlapping children", overlapping_children(40, 40 * 24), "", {}},
        {"overlapping children before a sparse tail to 64 GiB",
         overlapping_children(40, std::uint64_t{64} << 30), "", {}, std::uint64_t{64} << 30},
        overlapping_children_then_tmcd(),
    };
}

} // namespace cases
