/*
 * Pins the binary form down to its bytes and checks that the readers refuse short input. Most
 * tests write with a Put function, compare the buffer with literal bytes or words, then read it
 * back and compare positions as well as values. The float tests cover the encoding, exact round
 * trips and the rounding of words that no float would produce.
 */
#include "foundation/values/qorxdr.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorcoding.h"

namespace {

// Comparing bits instead of values also tells 0.0 from -0.0, which == treats as equal.
uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

TEST(Xdr, WordsAreBigEndian) {
    unsigned char buf[16];
    unsigned char* p = XdrPutInt(buf, -2);
    p = XdrPutUInt(p, 0x01020304u);
    p = XdrPutIntHyper(p, int64_t{0x1122334455667788});
    ASSERT_EQ(p, buf + 16);
    const unsigned char want[16] = {0xFF, 0xFF, 0xFF, 0xFE, 1,    2,    3,    4,
                                    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(buf, want, 16), 0);

    int32_t i = 0;
    uint32_t u = 0;
    int64_t h = 0;
    // Each read starts where the one before ended, so a single failure would leave q null at the
    // end.
    const unsigned char* q = XdrGetInt(buf, buf + 16, &i);
    q = XdrGetUInt(q, buf + 16, &u);
    q = XdrGetIntHyper(q, buf + 16, &h);
    EXPECT_EQ(q, buf + 16);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(u, 0x01020304u);
    EXPECT_EQ(h, int64_t{0x1122334455667788});
}

TEST(Xdr, ReadsStopAtTheEnd) {
    unsigned char buf[8] = {};
    int32_t i;
    int64_t h;
    float f;
    // Each buffer end is one byte short of the value: 3 of 4 bytes, then 7 of 8.
    EXPECT_EQ(XdrGetInt(buf, buf + 3, &i), nullptr);
    EXPECT_EQ(XdrGetIntHyper(buf, buf + 7, &h), nullptr);
    EXPECT_EQ(XdrGetFloat(buf, buf + 7, &f), nullptr);
    EXPECT_EQ(XdrGetInt(nullptr, buf + 8, &i), nullptr);  // a failed read passes through
}

TEST(Xdr, OpaqueAndStringPadding) {
    struct Case {
        const char* text;
        std::vector<unsigned char> opaque;  // XdrPutOpaqueVariable
        std::vector<unsigned char> str;     // XdrPutString
    };
    // "abcd" shows the difference between the forms: as opaque data it needs no padding and takes
    // 8 bytes, while the NUL makes the string's length 5 and its total 12.
    const Case cases[] = {
        {"", {0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"abc", {0, 0, 0, 3, 'a', 'b', 'c', 0}, {0, 0, 0, 4, 'a', 'b', 'c', 0}},
        {"abcd", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}, {0, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        {"abcde",
         {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0},
         {0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = static_cast<uint32_t>(std::strlen(c.text));
        // The 0xAA filler makes padding that was never written show up as a wrong byte.
        std::vector<unsigned char> buf(32, 0xAA);
        unsigned char* end = XdrPutOpaqueVariable(buf.data(), c.text, n);
        EXPECT_EQ(std::vector<unsigned char>(buf.data(), end), c.opaque);

        uint32_t len = 99;
        const unsigned char* data = nullptr;
        EXPECT_EQ(XdrGetOpaqueVariable(buf.data(), end, &len, &data), end);
        EXPECT_EQ(len, n);
        // The position handed out is inside the buffer, just behind the length word; nothing is
        // copied.
        EXPECT_EQ(data, buf.data() + 4);
        // Missing padding is missing data.
        if (end - buf.data() > 4 + static_cast<long>(n)) {
            // For "abc" this leaves 3 bytes behind the length word: enough for the text, but not
            // for the 4 it takes with padding.
            EXPECT_EQ(XdrGetOpaqueVariable(buf.data(), end - 1, &len, &data), nullptr);
        }

        buf.assign(32, 0xAA);
        end = XdrPutString(buf.data(), c.text, n);
        EXPECT_EQ(std::vector<unsigned char>(buf.data(), end), c.str);
        const char* text = nullptr;
        EXPECT_EQ(XdrGetString(buf.data(), end, &len, &text), end);
        EXPECT_EQ(len, n + 1);
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(RoundUp4(0), 0u);
    EXPECT_EQ(RoundUp4(5), 8u);
    EXPECT_EQ(RoundUp4(0xFFFFFFFDull), 0x100000000ull);  // no 32-bit wrap
}

TEST(Xdr, HostileLengthsFail) {
    // Length words that wrap a 32-bit round-up, or simply exceed the data.
    for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0x80000000u, 13u}) {
        SCOPED_TRACE(len);
        unsigned char buf[16] = {};
        // 12 bytes follow the length word, so 13 is one too many. 0xFFFFFFFD would round up to 0
        // in 32 bits and seem to fit.
        XdrPutUInt(buf, len);
        uint32_t n;
        const unsigned char* data;
        EXPECT_EQ(XdrGetOpaqueVariable(buf, buf + sizeof buf, &n, &data), nullptr);
    }
    unsigned char buf[4] = {};
    const unsigned char* data;
    // Adding 3 to this length wraps to 1, which rounds down to 0, so only the check made before
    // rounding can refuse it.
    EXPECT_EQ(XdrGetOpaqueFixed(buf, buf + 4, std::numeric_limits<size_t>::max() - 1, &data),
              nullptr);
}

TEST(XdrFloat, Vectors) {
    struct Case {
        float v;
        uint32_t w1, w2;
    };
    // For 3.0, m = 0.75 and e = 2: field 1025 gives 0x40100000 and the fraction adds 0xC0000. 0.1f
    // has e = -3, and its 24 significant bits reach into the second word.
    const Case cases[] = {
        {0.0f, 0x3FF00000u, 0},     {-0.0f, 0x3FF00000u, 0},  // the sign is only set below zero
        {1.0f, 0x40080000u, 0},     {-2.5f, 0xC01A0000u, 0},
        {3.0f, 0x401C0000u, 0},     {0.1f, 0x3FCCCCCCu, 0xD0000000u},
        {INFINITY, 0x7FF80000u, 0}, {-INFINITY, 0xFFF80000u, 0},
        {NAN, 0x7FF80000u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        unsigned char buf[8];
        ASSERT_EQ(XdrPutFloat(buf, c.v), buf + 8);
        uint32_t w1, w2;
        XdrFloatEncode(c.v, &w1, &w2);
        EXPECT_EQ(w1, c.w1);
        EXPECT_EQ(w2, c.w2);
        unsigned char want[8];
        qor::PutBE32(want, c.w1);
        qor::PutBE32(want + 4, c.w2);
        EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    }
}

TEST(XdrFloat, RoundTripsBitExactly) {
    // -1e-40f and FLT_TRUE_MIN are subnormal as floats but normal as doubles, so frexp splits them
    // without loss. 16777216 and 16777218 are neighbouring floats. -0.0 is left out because its
    // sign is not written.
    const float values[] = {0.0f,     1.0f,         -2.5f,       3.0f,
                            0.1f,     -1e-40f,      FLT_MAX,     -FLT_MAX,
                            FLT_MIN,  FLT_TRUE_MIN, 16777216.0f, 16777218.0f,
                            1.0f / 3, -123456.789f, INFINITY,    -INFINITY};
    for (float v : values) {
        SCOPED_TRACE(v);
        unsigned char buf[8];
        XdrPutFloat(buf, v);
        float back = 0;
        ASSERT_EQ(XdrGetFloat(buf, buf + 8, &back), buf + 8);
        EXPECT_EQ(floatBits(back), floatBits(v));
    }
    float back = 0;
    unsigned char buf[8];
    XdrPutFloat(buf, NAN);
    XdrGetFloat(buf, buf + 8, &back);
    // A NaN cannot round trip: it was written as positive infinity and reads back as one.
    EXPECT_TRUE(std::isinf(back) && back > 0);
}

TEST(XdrFloat, DecodeRoundsToNearest) {
    // 1.0 with the digit of weight 2^-25 (just past float precision) set: alone
    // it is a tie (to even: down), with any lower digit it rounds up.
    const uint32_t w1 = (1023u + 1) << 20 | 0x80000u;
    // With e = 1 this bit is worth 2^-24, half the step of 2^-23 between 1.0 and the next float.
    EXPECT_EQ(XdrFloatDecode(w1, 0x08000000u), 1.0f);
    EXPECT_EQ(XdrFloatDecode(w1, 0x08000001u), std::nextafter(1.0f, 2.0f));
    // One unit below the tie, so it rounds down without the even rule.
    EXPECT_EQ(XdrFloatDecode(w1, 0x07FFFFFFu), 1.0f);
    // Beyond the float range: infinity, never undefined conversion.
    EXPECT_EQ(XdrFloatDecode(0x7FEFFFFFu, 0xFFFFFFFFu), INFINITY);
    // Exponent field 0x47F means e = 128, and the full fraction puts the size just under 2^128,
    // beyond FLT_MAX and past the rounding midpoint.
    EXPECT_EQ(XdrFloatDecode(0xC7FFFFFFu, 0xFFFFFFFFu), -INFINITY);
    // Far below: zero.
    EXPECT_EQ(XdrFloatDecode(0x00080000u, 0), 0.0f);
}

TEST(Asc8, CopiesUnchanged) {
    // The embedded NUL and the byte above 0x7F show that the copy goes by count and alters no
    // byte; the literal's own NUL is not counted in the 4.
    const char src[] = "a\0\xE9\x7F";
    // Exactly as long as the data, so there is no room for a terminator and none may be written.
    char dst[4];
    size_t n = 0;
    EXPECT_EQ(ASC8Encode(src, 4, dst, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(src, dst, 4), 0);
    EXPECT_EQ(ASC8Decode(src, 4, dst, &n), 0);
    EXPECT_EQ(std::memcmp(src, dst, 4), 0);
}

}  // namespace
