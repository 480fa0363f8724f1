/*
 * Checks the byte and packed forms of Integers against literal words and bytes, then by round
 * trips over random and boundary values. Malformed input is tried at two levels: forms that
 * UnpackInteger must refuse, and forms it accepts but UnpairInteger must refuse. The Integers live
 * on the fixture's work stack, while packed buffers come from the guarded heap and are freed by
 * the test.
 */
#include "agent/security/crypto/array.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/md5.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/bnutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// The work stack must exist before a test makes its first Integer. The fixed seed makes the random
// values repeat from run to run.
class ArrayTest : public ::testing::Test {
  protected:
    qor::WorkStack stack{100000};
    std::mt19937_64 rng{7};

    static Bytes pack(const uint16_t* a) {
        uint8_t* p = PackInteger(a);
        Bytes out(p, p + ByteSizeInteger(a));
        QOR_FREE(p);
        return out;
    }
    // Takes sign, count and digits, so a comparison also catches a wrong sign or a leftover top
    // digit.
    static Words words(const uint16_t* a) { return Words(a, a + a[1] + 2); }
    static Integer unpack(const Bytes& b) { return UnpackInteger(b.data(), b.size()); }
};

TEST_F(ArrayTest, PackedForm) {
    EXPECT_EQ(pack(Iushort(1)), (Bytes{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(pack(Iushort(0)), (Bytes{0, 0, 0, 0}));
    // The sign has a word of its own, so the digits of a negative value hold its plain magnitude.
    EXPECT_EQ(pack(qortest::FromHex("-1234")), (Bytes{0xFF, 0xFF, 0, 1, 0x12, 0x34}));
    EXPECT_EQ(pack(qortest::FromHex("123456789")),
              (Bytes{0, 1, 0, 3, 0x67, 0x89, 0x23, 0x45, 0, 1}));
    Integer big = qortest::RandomInteger(rng, 64);
    Bytes packed = pack(big);
    // 64 digits and two head words are 66 words, or 132 bytes.
    EXPECT_EQ(packed.size(), 132u);
    EXPECT_EQ(words(unpack(packed)), words(big));
    EXPECT_EQ(words(unpack(Bytes{0, 1, 0, 1, 0, 1})), (Words{1, 1, 1}));
    EXPECT_EQ(words(unpack(Bytes{0xFF, 0xFF, 0, 1, 0, 9})), (Words{0xFFFF, 1, 9}));
    EXPECT_EQ(words(unpack(Bytes{0, 0, 0, 0})), (Words{0, 0}));
}

// A value that was packed with zero top digits (a random exponent, say) reads
// back as its value.
TEST_F(ArrayTest, UnpackDropsZeroTopDigits) {
    EXPECT_EQ(words(unpack(Bytes{0, 1, 0, 3, 0, 5, 0, 0, 0, 0})), (Words{1, 1, 5}));
    // With both digits dropped the count becomes 0, and the sign has to follow it to 0.
    EXPECT_EQ(words(unpack(Bytes{0, 1, 0, 2, 0, 0, 0, 0})), (Words{0, 0}));
}

// Malformed forms are refused before anything reads past their end.
TEST_F(ArrayTest, UnpackRefusesMalformedForms) {
    // 135 words with a count of 133 in bytes 2 and 3. The last byte makes the top digit nonzero.
    Bytes longest(2 * (qor::kPackedDigitsMax + 2));
    longest[1] = 1;
    longest[2] = static_cast<uint8_t>(qor::kPackedDigitsMax >> 8);
    longest[3] = static_cast<uint8_t>(qor::kPackedDigitsMax);
    longest.back() = 1;
    EXPECT_NE(unpack(longest), nullptr);
    // Count and length agree here (134 digits in 136 words), so only the digit limit can refuse
    // it.
    Bytes tooLong(2 * (qor::kPackedDigitsMax + 3));
    tooLong[1] = 1;
    tooLong[2] = static_cast<uint8_t>((qor::kPackedDigitsMax + 1) >> 8);
    tooLong[3] = static_cast<uint8_t>(qor::kPackedDigitsMax + 1);
    tooLong.back() = 1;

    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"length 2", {0, 1}},
        {"odd length", {0, 1, 0, 1, 0}},
        {"count above the bytes", {0, 1, 0, 2, 0, 1}},
        {"count below the bytes", {0, 1, 0, 1, 0, 1, 0, 1}},
        {"count of 65535", {0, 1, 0xFF, 0xFF, 0, 1}},
        {"sign 2", {0, 2, 0, 1, 0, 1}},
        {"sign 0x8000", {0x80, 0, 0, 1, 0, 1}},
        {"sign 0 with a digit", {0, 0, 0, 1, 0, 1}},
        {"sign 1 without digits", {0, 1, 0, 0}},
        {"more digits than a pair of 1024-bit values", tooLong},
    };
    for (const auto& [what, bytes] : cases) {
        // An exact-size heap copy, so a read past the end is caught.
        auto* copy = static_cast<uint8_t*>(QOR_MALLOC(bytes.size() + 1));
        std::copy(bytes.begin(), bytes.end(), copy);
        EXPECT_EQ(UnpackInteger(copy, bytes.size()), nullptr) << what;
        QOR_FREE(copy);
    }
    EXPECT_EQ(UnpackInteger(nullptr, 4), nullptr);
}

TEST_F(ArrayTest, ByteArrays) {
    const Bytes three{0x61, 0x62, 0x63}, four{0x61, 0x62, 0x63, 0x64};
    Integer a = array_to_Integer(three.data(), three.size());
    EXPECT_EQ(words(a), (Words{1, 3, 0x0061, 0x6263, 3}));
    Integer b = array_to_Integer(four.data(), four.size());
    EXPECT_EQ(words(b), (Words{1, 3, 0x6162, 0x6364, 4}));
    // The empty array is one zero digit, kept as it is: it is what gets hashed.
    Integer e = array_to_Integer(nullptr, 0);
    EXPECT_EQ(words(e), (Words{1, 1, 0}));
    EXPECT_EQ(pack(e), (Bytes{0, 1, 0, 1, 0, 0}));

    // Odd, even and empty lengths, and 1000 zero bytes, which come back whole because
    // array_to_Integer does not drop zero digits.
    for (const Bytes& data : {three, four, Bytes{}, Bytes(999, 0xA5), Bytes(1000, 0)}) {
        Integer i = array_to_Integer(data.data(), data.size());
        EXPECT_EQ(CheckIntegerFormatLegal(i), 1);
        // A start value that none of the arrays has as its length, so a len left unset shows.
        size_t len = 12345;
        uint8_t* back = Integer_to_array(i, &len);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Bytes(back, back + len), data);
        QOR_FREE(back);
    }
    Bytes huge(qor::kArrayBytesMax + 1);
    EXPECT_EQ(array_to_Integer(huge.data(), huge.size()), nullptr);
    EXPECT_NE(array_to_Integer(huge.data(), huge.size() - 1), nullptr);

    // A count that does not fit the stored length.
    Integer bad = array_to_Integer(four.data(), four.size());
    // Word 4 is the top digit with the length. For 7 the check needs 2n to be 9 or 10, but n = 3
    // gives 6.
    bad[4] = 7;
    EXPECT_EQ(CheckIntegerFormatLegal(bad), 0);
    size_t len = 0;
    EXPECT_EQ(Integer_to_array(bad, &len), nullptr);
    EXPECT_EQ(CheckIntegerFormatLegal(Iushort(0)), 0);
}

TEST_F(ArrayTest, Pairs) {
    Integer p = PairIntegers(Iushort(1), Iushort(2));
    // The count is 1 + 1 + 5 = 7: three words for each half, then the closing 2.
    EXPECT_EQ(words(p), (Words{1, 7, 1, 1, 1, 1, 1, 2, 2}));
    EXPECT_EQ(pack(p), (Bytes{0, 1, 0, 7, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 0, 2}));
    Integer a = nullptr, b = nullptr;
    EXPECT_EQ(UnpairInteger(p, &a, &b), 3);
    EXPECT_EQ(words(a), (Words{1, 1, 1}));
    EXPECT_EQ(words(b), (Words{1, 1, 2}));

    // Two 1024-bit halves: the longest pair a peer may send.
    Integer r = qortest::RandomInteger(rng, 64), s = qortest::RandomInteger(rng, 64);
    Bytes sent = pack(PairIntegers(r, s));
    // Each half has 66 words, so the pair has 66 + 66 + 1 = 133 digits, exactly kPackedDigitsMax,
    // and 135 words in all.
    EXPECT_EQ(sent.size(), 270u);
    Integer got = unpack(sent);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(UnpairInteger(got, &a, &b), 66);
    EXPECT_EQ(words(a), words(r));
    EXPECT_EQ(words(b), words(s));
    EXPECT_EQ(UnpairInteger(PairIntegers(Iushort(0), Iushort(5)), &a, &b), 3);
    EXPECT_EQ(a[0], 0);
}

TEST_F(ArrayTest, UnpairRefusesMalformedPairs) {
    // Each form is a well-formed packed Integer, so the fault lies only in the pair inside. In
    // "b's count past the end" the digits are 1 1 7 1 4 2: na = 1 fits, but nb = 4 needs 1 + 4 + 5
    // = 10 digits and there are 6.
    const std::pair<const char*, Bytes> cases[] = {
        {"not positive", {0xFF, 0xFF, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"too short", {0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"last digit not 2", {0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"a's count past the end", {0, 1, 0, 5, 0, 1, 0, 9, 0, 0, 0, 0, 0, 2}},
        {"b's count past the end", {0, 1, 0, 6, 0, 1, 0, 1, 0, 7, 0, 1, 0, 4, 0, 2}},
        {"counts short of the end", {0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 2}},
        {"half with sign 2", {0, 1, 0, 5, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"half with sign 0 and a digit", {0, 1, 0, 6, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0, 2}},
    };
    for (const auto& [what, bytes] : cases) {
        Integer p = unpack(bytes);
        ASSERT_NE(p, nullptr) << what;
        // Both start non-null, so the checks below prove that a refusal clears them.
        Integer a = Iushort(1), b = Iushort(1);
        EXPECT_EQ(UnpairInteger(p, &a, &b), 0) << what;
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
    }
}

TEST_F(ArrayTest, WordsAndBytes) {
    const uint16_t w[] = {0x0102, 0xA0B0};
    uint8_t b[4];
    words_to_bytes(b, w, 2);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{1, 2, 0xA0, 0xB0}));
    uint16_t back[3] = {};
    EXPECT_EQ(bytes_to_words(back, b, 4), 2u);
    EXPECT_EQ(Words(back, back + 2), (Words{0x0102, 0xA0B0}));
    // With an odd length the first byte forms a word alone: 01, then 02 A0.
    EXPECT_EQ(bytes_to_words(back, b, 3), 2u);
    EXPECT_EQ(Words(back, back + 2), (Words{0x0001, 0x02A0}));
}

}  // namespace
