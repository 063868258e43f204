// Movies beyond 4 GiB, made as sparse files so they take no disk.
#include "walk_cases.h"
#include "walk_harness.h"

#include <gtest/gtest.h>

using namespace builder;

namespace {

struct large_case {
    const char* name;
    bytes mdat_header;
    // Counts the whole atom, header included: the moov is placed at the ftyp's size plus this.
    std::uint64_t mdat_size;
};

void write_at(std::FILE* f, std::int64_t pos, const bytes& b)
{
    ASSERT_EQ(stream_seek(f, pos, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
}

class large_file : public testing::TestWithParam<large_case> {};

TEST_P(large_file, movie_after_the_media_data_is_patched)
{
    const large_case& c = GetParam();
    bytes ftyp = atom("ftyp", cat({fourcc("qt  "), be32(0)}));
    bytes e = tmcd(0xB);
    bytes moov = atom("moov", {timecode_trak(e)});
    // With a 16-byte ftyp, the 5 GiB case puts the moov at 5368709136, beyond 32 bits; the other
    // puts it at 0xFFFFFF10, 240 bytes short of 4 GiB.
    auto moov_start = static_cast<std::int64_t>(ftyp.size() + c.mdat_size);
    std::int64_t length = moov_start + static_cast<std::int64_t>(moov.size());
    std::uint64_t flags_pos = static_cast<std::uint64_t>(moov_start) + cases::flags_of(moov, e);

    char path[] = "/tmp/tmcdflags-large-XXXXXX";
    std::FILE* f = fdopen(mkstemp(path), "wb");
    write_at(f, 0, cat({ftyp, c.mdat_header}));
    // The seek skips the media data without writing it, which leaves the hole.
    write_at(f, moov_start, moov);
    // Closing flushes the buffered atoms before the walk gets the path.
    std::fclose(f);

    std::string report = walk_file(path);

    f = std::fopen(path, "rb");
    stream_seek(f, 0, SEEK_END);
    // Flags are patched in place, so the walk must leave the length as it was.
    ASSERT_EQ(stream_tell(f), length);
    bytes flags(4);
    stream_seek(f, static_cast<std::int64_t>(flags_pos), SEEK_SET);
    ASSERT_EQ(std::fread(flags.data(), 1, 4, f), 4u);
    std::fclose(f);
    std::remove(path);

    EXPECT_EQ(report, cases::entry(flags_pos, 0xB));
    // 0xB has bits 0, 1 and 3 set; only bit 0 stays.
    EXPECT_TRUE(flags == be32(1));
}

INSTANTIATE_TEST_SUITE_P(
    sparse, large_file,
    testing::Values(large_case{"extended_mdat_5_gib", atom_ext_sized(5ull << 30, "mdat"), 5ull << 30},
                    large_case{"mdat_32_bit_size_near_4_gib", atom_sized(0xFFFFFF00u, "mdat"), 0xFFFFFF00u}),
    [](const testing::TestParamInfo<large_case>& p) { return std::string(p.param.name); });

} // namespace
