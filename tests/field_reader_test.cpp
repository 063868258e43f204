/*
 * Checks the reader of big-endian fields against short byte strings with known values. Each test
 * calls open once, before anything else: it fills movie_file and gives reader_begin the length,
 * and a second call would lose the first handle unclosed. Reads, seeks and replacements then act
 * on one shared position, and TearDown closes the file.
 */
#include "atom_builder.h"
#include "tmcdflags.h"

#include <gtest/gtest.h>

namespace {

// Opens a temporary file holding content as movie_file.
class reader : public testing::Test {
protected:
    void open(const builder::bytes& content)
    {
        movie_file = std::tmpfile();
        std::fwrite(content.data(), 1, content.size(), movie_file);
        // The write leaves the stream at its end, and C requires a reposition between writing and
        // reading one stream.
        std::rewind(movie_file);
        reader_begin(static_cast<std::int64_t>(content.size()));
    }
    void TearDown() override
    {
        std::fclose(movie_file);
        movie_file = nullptr;
    }
};

TEST_F(reader, be32_is_unsigned_and_most_significant_first)
{
    open({0x00, 0x00, 0x01, 0xF4, 0x80, 0x00, 0x00, 0x00});
    EXPECT_EQ(read_be32(), 500u);
    EXPECT_EQ(read_be32(), 2147483648u);
    EXPECT_FALSE(reader_at_end());
}

TEST_F(reader, be64_is_high_half_first)
{
    open({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10});
    EXPECT_EQ(read_be64(), 4294967312u);
}

TEST_F(reader, narrow_fields_advance_by_their_width)
{
    open({0xAB, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xFF, 0xFE});
    EXPECT_EQ(read_u8(), 0xAB);
    EXPECT_EQ(read_be24(), 0x123456u);
    EXPECT_EQ(read_be16(), 0x789Au);
    EXPECT_EQ(reader_tell(), 6);
    EXPECT_EQ(read_be16(), 0xFFFEu);
}

TEST_F(reader, u8_at_the_end_is_minus_one)
{
    open({0x07});
    EXPECT_EQ(read_u8(), 7);
    // Taking the last byte does not end the data; only a read that finds nothing does.
    EXPECT_FALSE(reader_at_end());
    EXPECT_EQ(read_u8(), -1);
    EXPECT_TRUE(reader_at_end());
}

TEST_F(reader, short_read_yields_zeros_and_ends_the_data_for_good)
{
    open({0x12, 0x34, 0x56, 0x78, 0x9A});
    reader_seek(3);
    // Two bytes remain from offset 3, 0x78 and 0x9A; the missing low bytes count as zero.
    EXPECT_EQ(read_be32(), 0x789A0000u);
    EXPECT_TRUE(reader_at_end());
    // Bytes that exist are not read once the data has ended.
    reader_seek(0);
    EXPECT_EQ(read_be16(), 0u);
    EXPECT_EQ(read_u8(), -1);
}

TEST_F(reader, seek_is_absolute_and_may_pass_the_end)
{
    open({1, 2, 3, 4, 5, 6, 7, 8});
    reader_seek(6);
    EXPECT_EQ(read_be16(), 0x0708u);
    reader_seek(2);
    EXPECT_EQ(read_be16(), 0x0304u);
    reader_seek(100);
    EXPECT_EQ(read_be32(), 0u);
    EXPECT_TRUE(reader_at_end());
}

TEST_F(reader, replace_lands_at_its_position_and_later_reads_see_it)
{
    open({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(read_be32(), 0x01020304u);
    // The second argument is what bytes 2 to 5 hold now, the third what replaces them, so the file
    // becomes 01 02 00 00 00 01 07 08.
    EXPECT_EQ(reader_replace_be32(2, 0x03040506u, 1), replace_outcome::written);
    reader_seek(0);
    EXPECT_EQ(read_be64(), 0x0102000000010708u);
}

// Two windows hold the same bytes when a read lands just before one of
// them; a write must show through both.
TEST_F(reader, replace_is_seen_through_every_window_that_holds_it)
{
    builder::bytes content(1000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i);
    open(content);
    reader_seek(200);
    read_be32();
    reader_seek(100);
    read_be32();
    // Content counts up modulo 256, so offsets 210 to 213 hold 0xD2 to 0xD5, the old value given
    // here.
    EXPECT_EQ(reader_replace_be32(210, 0xD2D3D4D5u, 1), replace_outcome::written);
    reader_seek(210);
    EXPECT_EQ(read_be32(), 1u);
    reader_seek(300);
    read_be32();
    reader_seek(210);
    EXPECT_EQ(read_be32(), 1u);
}

} // namespace
