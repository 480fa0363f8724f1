/*
 * Checks the byte-word helpers at three levels: the raw Put and Get calls, the Append templates on
 * a string and a vector, and the reader and writer that do their own bounds checks. Expected bytes
 * are mostly spelled out as literals, so a matching mistake in a Put and its Get cannot cancel
 * out. The last test also feeds the writer's output back through a reader.
 */
#include "foundation/runtime/qorcoding.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Every width and order against its bytes written out by hand.
TEST(Coding, WordsHaveTheirByteOrder) {
    std::array<uint8_t, 8> b{};
    qor::PutBE16(std::span<uint8_t, 2>{b.data(), 2}, 0x0102);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x01, 0x02}));
    qor::PutLE16(b.data(), 0x0102);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x02, 0x01}));
    qor::PutBE32(b.data(), 0x01020304u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{1, 2, 3, 4}));
    qor::PutLE32(b.data(), 0x01020304u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{4, 3, 2, 1}));
    qor::PutBE64(b.data(), 0x0102030405060708ull);
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    qor::PutLE64(b.data(), 0x0102030405060708ull);
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

    // Every byte has its top bit set, so a sign extension while widening would change the result.
    const uint8_t high[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
    EXPECT_EQ(qor::GetBE16(high), 0xF1F2u);
    EXPECT_EQ(qor::GetLE16(high), 0xF2F1u);
    EXPECT_EQ(qor::GetBE32(high), 0xF1F2F3F4u);
    EXPECT_EQ(qor::GetLE32(high), 0xF4F3F2F1u);
    EXPECT_EQ(qor::GetBE64(high), 0xF1F2F3F4F5F6F7F8ull);
    EXPECT_EQ(qor::GetLE64(high), 0xF8F7F6F5F4F3F2F1ull);
}

TEST(Coding, AppendGrowsStringsAndVectors) {
    std::string s;
    qor::AppendBE32(s, 0x41424344u);
    qor::AppendLE16(s, 0x4546);
    // The little-endian 0x4546 goes in low byte first, as 0x46 then 0x45, hence "FE" after "ABCD".
    EXPECT_EQ(s, "ABCDFE");
    Bytes v;
    qor::AppendBE16(v, 0x0102);
    qor::AppendLE32(v, 0x03040506u);
    qor::AppendBE64(v, 7);
    qor::AppendLE64(v, 8);
    EXPECT_EQ(v, (Bytes{1, 2, 6, 5, 4, 3, 0, 0, 0, 0, 0, 0, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0}));
}

// A reader fails at the first read past the end, hands out nothing from then
// on, and never reads outside its span.
TEST(Coding, ReaderStopsAtTheEnd) {
    // A big-endian length of 2, the two bytes it counts, then three spare bytes.
    const Bytes bytes{0, 0, 0, 2, 'h', 'i', 0x12, 0x34, 0x56};
    qor::ByteReader r(bytes);
    EXPECT_EQ(r.be32(), 2u);
    auto text = r.take(2);
    EXPECT_EQ(std::string(text.begin(), text.end()), "hi");
    EXPECT_EQ(r.le16(), 0x3412u);
    EXPECT_EQ(r.offset(), 8u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.be16(), 0u);  // one byte left: fails
    EXPECT_FALSE(r.ok());
    // The byte at offset 8 is still unread, so only the sticky failure makes this return 0.
    EXPECT_EQ(r.u8(), 0u);  // and stays failed
    EXPECT_TRUE(r.rest().empty());
    EXPECT_EQ(r.remaining(), 0u);

    qor::ByteReader huge(bytes);
    EXPECT_TRUE(huge.take(SIZE_MAX).empty());  // a length from outside cannot wrap
    EXPECT_FALSE(huge.ok());

    qor::ByteReader words(bytes);
    words.skip(6);
    EXPECT_EQ(words.rest().size(), 3u);
    EXPECT_EQ(words.u8(), 0x12u);
    EXPECT_EQ(words.be64(), 0u);
    EXPECT_FALSE(words.ok());
}

TEST(Coding, WriterWritesNothingPastItsEnd) {
    // Six bytes get written; the seventh keeps its 0xEE fill to show that the refused writes left
    // it alone.
    std::array<uint8_t, 7> b{};
    b.fill(0xEE);
    qor::ByteWriter w(b);
    w.be32(0x01020304u);
    w.le16(0x0605);
    EXPECT_TRUE(w.ok());
    w.be16(0x0708);  // one byte of room: nothing written
    EXPECT_FALSE(w.ok());
    // One byte would fit here, but the earlier failure refuses it and the offset stays at 6.
    w.u8(9);
    EXPECT_EQ(w.offset(), 6u);
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2, 3, 4, 5, 6, 0xEE}));

    // 1 + 2 + 4 + 8 + 8 + 1 = 24, so the writes end exactly at the limit, which must still
    // succeed.
    std::array<uint8_t, 24> all{};
    qor::ByteWriter full(all);
    full.u8(1);
    full.be16(2);
    full.le32(3);
    full.be64(4);
    full.le64(5);
    full.bytes(Bytes{6});
    EXPECT_TRUE(full.ok());
    EXPECT_EQ(full.offset(), 24u);
    qor::ByteReader back(all);
    EXPECT_EQ(back.u8(), 1u);
    EXPECT_EQ(back.be16(), 2u);
    EXPECT_EQ(back.le32(), 3u);
    EXPECT_EQ(back.be64(), 4u);
    EXPECT_EQ(back.le64(), 5u);
    EXPECT_EQ(back.u8(), 6u);
    EXPECT_TRUE(back.ok());
}

}  // namespace
