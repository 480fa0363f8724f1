/*
 * Pins the key hash, the bucket count and key equality to fixed results. The bucket numbers decide
 * where entries sit in stored index files, so a changed expectation here means existing stores
 * would no longer be read correctly.
 */
#include "foundation/store/iodbhsh.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/store/iodbkey.h"

namespace {

std::vector<unsigned char> hex(const std::string& text) {
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Takes two digits at a time; an odd digit left at the end is ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct Vector {
    const char* what;
    std::vector<unsigned char> key;
    uint32_t bucket;
};

TEST(IODBHash, BucketsOfKnownKeys) {
    auto text = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    // Short keys can be worked by hand: "ab" is 97 * 16 + 98 = 1650, and a trailing NUL makes it
    // 26400, less 15121 is 11279. "aq" and "ba" both give 1665, a true collision.
    const std::vector<Vector> vectors = {
        {"ab", text("ab"), 1650},
        {"ab and NUL", text(std::string("ab\0", 3)), 11279},
        {"abcdefghij", text("abcdefghij"), 4074},
        {"empty", {}, 0},
        // 64-bit arithmetic gives 13816 here and signed bytes 7239.
        {"seven 0x0F and 0xFF", hex("0F0F0F0F0F0F0FFF"), 239},
        {"aq", text("aq"), 1665},
        {"ba", text("ba"), 1665},
        {"[objid 4.1.1.2]", hex("00000005 00000001 00000000 00000004 00000008 342e312e 312e3200"),
         14998},
        {"[string \"Local Agent\"]",
         hex("00000005 00000001 00000000 00000006 0000000c 4c6f6361 6c204167 656e7400"), 1529},
        {"[objid 1.2.3.1, int 1]",
         hex("00000005 00000002 00000000 00000004 00000008 312e322e 332e3100 00000001 00000001"),
         14692},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(IODBHashKey(v.key.data(), v.key.size()), v.bucket) << v.what;
    EXPECT_EQ(IODBHashLength(), 15121u);
}

TEST(IODBHash, FullHashStaysInTwentyEightBits) {
    EXPECT_EQ(HashPJW("abcdefghij", 10), 0x0ABAA66Au);
    // Seven 0x0F bytes build 0x0FFFFFFF; the last step is 0xFFFFFFF0 + 0xFF, whose carry is lost
    // at 32 bits, leaving 0xEF.
    const auto k = hex("0F0F0F0F0F0F0FFF");
    EXPECT_EQ(HashPJW(k.data(), k.size()), 0xEFu);
    std::vector<unsigned char> ff(1000, 0xFF);
    EXPECT_EQ(HashPJW(ff.data(), ff.size()) & 0xF0000000u, 0u);
}

TEST(IODBKey, EqualMeansSameLengthAndBytes) {
    EXPECT_EQ(IODBKeyEqual("ab", 2, "ab", 2), 1);
    // The first two bytes agree, so only the length tells these apart.
    EXPECT_EQ(IODBKeyEqual("ab", 2, "ab\0", 3), 0);
    EXPECT_EQ(IODBKeyEqual("ab", 2, "ac", 2), 0);
    EXPECT_EQ(IODBKeyEqual("", 0, "x", 0), 1);
}

}  // namespace
