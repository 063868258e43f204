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
