// Writes the hand-built seeds of corpus/ into the directory given:
// cmake --build B --target make_fuzz_seeds && B/tests/fuzz/make_fuzz_seeds tests/fuzz/corpus
// Each shows the fuzzer a layout that mutations of ffmpeg's movies reach
// only by luck. The first byte of each chooses the sparse tail (see
// walk_fuzz.cpp). Hand-built inputs that found a fault are kept in
// tests/corrupt instead.
#include "atom_builder.h"
#include "walk_cases.h"

#include <cstdio>
#include <string>

using namespace builder;

namespace {

struct seed {
    const char* name;
    bytes content;
    std::uint8_t tail = 0; // 2^tail bytes of hole after content, when not 0
};

bytes video_entry()
{
    return atom("mp4v", bytes(78, 0));
}

// Containers nested past the depth bound of 64, each holding a "tmcd"
// entry first: those in containers below the bound are never reached.
bytes nested_past_depth_bound()
{
    bytes inner;
    for (int depth = 0; depth < 66; ++depth)
        inner = atom("moov", cat({tmcd(2), inner}));
    return inner;
}

// Movies of a few hundred kilobytes, for the fuzzing over the modelled WAN
// share (see walk_fuzz.cpp): there the reader reads gaps of up to 250 KB
// through, grows its blocks to megabytes and bets on reading ahead, where
// a movie of a few kilobytes is read whole by its first read. Each has a
// timecode entry past the reads the walk makes in runs, so that a block
// read amiss shows in the report.

bytes ftyp()
{
    return atom("ftyp", cat({fourcc("qt  "), be32(0), fourcc("qt  ")}));
}

// A track of n samples of one entry, with the sample tables of a long
// movie: a size and a chunk offset of 4 bytes for each sample.
bytes media_trak(const bytes& entry, std::uint32_t n)
{
    bytes sizes, offsets;
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes size = be32(2800 + i * 37 % 600);
        bytes offset = be32(0x20000 + i * 3100);
        sizes.insert(sizes.end(), size.begin(), size.end());
        offsets.insert(offsets.end(), offset.begin(), offset.end());
    }
    bytes stbl = atom("stbl", {stsd({entry}), atom("stts", cat({be32(0), be32(1), be32(n), be32(1001)})),
                               atom("stsc", cat({be32(0), be32(1), be32(1), be32(1), be32(1)})),
                               atom("stsz", cat({be32(0), be32(0), be32(n), sizes})),
                               atom("stco", cat({be32(0), be32(n), offsets}))});
    return atom("trak", {atom("tkhd", bytes(84, 0)),
                         atom("mdia", {atom("mdhd", bytes(24, 0)), atom("hdlr", bytes(24, 0)),
                                       atom("minf", {atom("vmhd", bytes(12, 0)), atom("dinf", bytes(28, 0)),
                                                     stbl})})});
}

// One fragment of one sample, as fragmented movies lay it out: a moof of
// the sample's track run, then its media.
bytes fragment(std::uint32_t sequence, std::uint32_t media)
{
    bytes moof = atom("moof", {atom("mfhd", cat({be32(0), be32(sequence)})),
                               atom("traf", {atom("tfhd", cat({be32(0x20000), be32(1)})),
                                             atom("tfdt", cat({be32(0x01000000), be64(sequence * 1001ull)})),
                                             atom("trun", cat({be32(0x201), be32(1), be32(0), be32(media)}))})});
    return cat({moof, atom("mdat", bytes(media, 0x55))});
}

// A moov at the head, 30 fragments and a moov at the end, each moov with
// a timecode entry: the last is found only through every fragment's
// header, read in the runs that follow the first block. Every tenth
// fragment holds 36 KB, a gap that storage with a short round trip jumps
// and the share reads through; the others 2.6 KB.
bytes fragments_between_two_moovs()
{
    bytes out = cat({ftyp(), atom("moov", cat({atom("mvhd", bytes(100, 0)), timecode_trak(tmcd(0x0B))}))});
    for (std::uint32_t i = 1; i <= 30; ++i) {
        bytes f = fragment(i, i % 10 == 5 ? 36000 : 2600);
        out.insert(out.end(), f.begin(), f.end());
    }
    bytes last = atom("moov", cat({atom("mvhd", bytes(100, 0)), timecode_trak(tmcd(0x8000000Bu))}));
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// A faststart moov of 130 KB before its media: timecode entries before,
// between and after the tables of a video and a sound track, which the
// walk skips in the moov's run.
bytes faststart_moov()
{
    return cat({ftyp(),
                atom("moov", cat({atom("mvhd", bytes(100, 0)), timecode_trak(tmcd(0x0B)),
                                  media_trak(video_entry(), 10000), timecode_trak(tmcd(0x80000001u, 25, 1, 25)),
                                  media_trak(atom("sowt", bytes(28, 0)), 6000), timecode_trak(tmcd(0x0F, 24, 1, 24))})),
                atom("mdat", bytes(20000, 0x55))});
}

// A moov of 50 KB after 270 KB of media, more than the share's reads go
// on through: the walk jumps from the head to it, and over the share
// bets on reading the whole moov in that jump's block.
bytes moov_after_media()
{
    return cat({ftyp(), atom("wide"), atom("mdat", bytes(270000, 0x55)),
                atom("moov", cat({atom("mvhd", bytes(100, 0)), timecode_trak(tmcd(0x80000003u)),
                                  media_trak(video_entry(), 6000), timecode_trak(tmcd(0x0B))}))});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Ends two bytes into the flags: the stts (24 bytes) and 20 bytes of
    // the entry are gone.
    bytes cut = movie({timecode_trak(tmcd(0x8000000Bu))});
    const seed seeds[] = {
        {"built-one-track-flags-b", movie({timecode_trak(tmcd(0x0B))})},
        {"built-two-tracks", movie({timecode_trak(tmcd(0)), timecode_trak(tmcd(0x80000001u, 25, 1, 25))})},
        {"built-video-and-tmcd-in-one-stsd",
         movie({atom("trak", {atom("edts", {atom("elst", bytes(20, 0))}),
                              atom("mdia", {atom("minf", {atom("stbl", {stsd({video_entry(), tmcd(6)})})})})})})},
        {"built-extended-sizes",
         cat({atom("ftyp", fourcc("qt  ")),
              atom_ext("moov", atom_ext("trak", atom("mdia", {atom("minf", {atom("stbl", {
                  stsd({atom_ext("tmcd", tmcd_payload(0x80000003u))})})})})))})},
        {"built-moov-size-zero",
         cat({atom("wide"), atom_sized(0, "moov", timecode_trak(tmcd(2)))})},
        {"built-nesting-past-the-depth-bound", nested_past_depth_bound()},
        {"built-cut-in-flags", bytes(cut.begin(), cut.end() - 44)},
        // Re-reading that goes back and forth between the head and the
        // hole, through the reader's windows, and a patch after it.
        {"built-rereading-head-before-a-1-tib-hole",
         cat({cases::rereading_head(40, [](std::size_t k) { return 8 * std::uint64_t{k}; }),
              tmcd(0xB)}),
         40},
        {"built-fragments-between-two-moovs", fragments_between_two_moovs()},
        {"built-faststart-moov-of-130-kb", faststart_moov()},
        {"built-moov-after-270-kb-of-media", moov_after_media()},
    };
    for (const seed& s : seeds) {
        std::string path = std::string(argv[1]) + "/" + s.name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fputc(s.tail, f) == EOF ||
            std::fwrite(s.content.data(), 1, s.content.size(), f) != s.content.size() ||
            std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
