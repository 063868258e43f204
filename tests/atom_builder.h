// A tiny builder of QuickTime atoms for tests: sizes are filled in, or
// given on purpose when a test needs a wrong one.
#ifndef TMCDFLAGS_ATOM_BUILDER_H
#define TMCDFLAGS_ATOM_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace builder {

using bytes = std::vector<unsigned char>;

inline bytes be(std::uint64_t v, int width)
{
    bytes out;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
    return out;
}
inline bytes be16(std::uint32_t v) { return be(v, 2); }
inline bytes be32(std::uint32_t v) { return be(v, 4); }
inline bytes be64(std::uint64_t v) { return be(v, 8); }

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes fourcc(const std::string& type)
{
    return bytes(type.begin(), type.end());
}

// An atom with its size field set to the given value.
inline bytes atom_sized(std::uint32_t size, const std::string& type, const bytes& payload = {})
{
    return cat({be32(size), fourcc(type), payload});
}

inline bytes atom(const std::string& type, const bytes& payload = {})
{
    return atom_sized(static_cast<std::uint32_t>(8 + payload.size()), type, payload);
}

inline bytes atom(const std::string& type, std::initializer_list<bytes> children)
{
    return atom(type, cat(children));
}

// An atom with the 16-byte header: size field 1 and the extended size.
inline bytes atom_ext_sized(std::uint64_t size, const std::string& type, const bytes& payload = {})
{
    return cat({be32(1), fourcc(type), be64(size), payload});
}

inline bytes atom_ext(const std::string& type, const bytes& payload = {})
{
    return atom_ext_sized(16 + payload.size(), type, payload);
}

// The payload of a "tmcd" sample description entry, after its header.
inline bytes tmcd_payload(std::uint32_t flags, std::uint32_t timescale = 30000,
                          std::uint32_t frame_duration = 1001, std::uint8_t frames = 30)
{
    return cat({bytes(6, 0), be16(1), be32(0), be32(flags), be32(timescale), be32(frame_duration),
                bytes{frames, 0}, bytes(8, 0xEE)});
}

inline bytes tmcd(std::uint32_t flags, std::uint32_t timescale = 30000,
                  std::uint32_t frame_duration = 1001, std::uint8_t frames = 30)
{
    return atom("tmcd", tmcd_payload(flags, timescale, frame_duration, frames));
}

inline bytes stsd(std::initializer_list<bytes> entries)
{
    return atom("stsd", cat({bytes{0, 0, 0, 0}, be32(static_cast<std::uint32_t>(entries.size())),
                             cat(entries)}));
}

// A timecode track down to its sample description, as movies carry it;
// "gmhd" and "dinf" hold atoms the walk must step over.
inline bytes timecode_trak(const bytes& entry)
{
    return atom("trak", {atom("tkhd", bytes(84, 0)),
                         atom("tref", {atom("tmcd", be32(1))}),
                         atom("mdia", {atom("mdhd", bytes(24, 0)), atom("hdlr", bytes(24, 0)),
                                       atom("minf", {atom("gmhd", {atom("tmcd", {atom("tcmi", bytes(30, 0))})}),
                                                     atom("dinf", bytes(28, 0)),
                                                     atom("stbl", {stsd({entry}), atom("stts", bytes(16, 0))})})})});
}

inline bytes movie(std::initializer_list<bytes> traks)
{
    return cat({atom("ftyp", cat({fourcc("qt  "), be32(0), fourcc("qt  ")})),
                atom("wide"), atom("mdat", bytes(40, 0x55)),
                atom("moov", cat({atom("mvhd", bytes(100, 0)), cat(traks)}))});
}

} // namespace builder

#endif
