/*
 * Writes and reads 64-bit integers, floats, padded bytes and counted text at plain byte pointers.
 * The readers are layered: text goes through the variable form, which reads a length word and
 * hands it to the fixed form, and a null position falls through each layer to the caller. They set
 * their outputs only on success. Floats are split and rebuilt arithmetically with frexp and ldexp,
 * since their bits do not match the IEEE layout.
 */
#include "foundation/values/qorxdr.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <span>

namespace {

// Compares the bytes left instead of forming p + n, which could run past the buffer; p <= end
// comes first so the difference is not negative when cast.
inline bool has(const unsigned char* p, const unsigned char* end, size_t n) {
    return p != nullptr && p <= end && static_cast<size_t>(end - p) >= n;
}

constexpr uint32_t kExpBias = 1023;
constexpr uint32_t kInfinityW1 = 0x7FF00000u | 0x80000u;  // field 0x7FF, m = 0.5

}  // namespace

unsigned char* XdrPutIntHyper(unsigned char* p, int64_t v) {
    qor::PutBE64(std::span<uint8_t, 8>{p, 8}, static_cast<uint64_t>(v));
    return p + 8;
}

// For -2.5, m = 0.625 and e = 2: the exponent field is 1025, the top fraction bits are 0xA0000,
// and with the sign w1 is 0xC01A0000 and w2 is 0.
void XdrFloatEncode(float v, uint32_t* w1, uint32_t* w2) {
    if (std::isnan(v)) v = INFINITY;
    double d = v;
    uint32_t sign = 0;
    if (d < 0) {
        sign = 0x80000000u;
        d = -d;
    }
    // Has to come before frexp, which gives no defined exponent for an infinity.
    if (std::isinf(d)) {
        *w1 = sign | kInfinityW1;
        *w2 = 0;
        return;
    }
    int e = 0;
    double m = 0;
    if (d != 0) m = std::frexp(d, &e);  // m in [0.5, 1); -0.0 stays m = 0, e = 0
    // A float has 24 significant bits, so the 52-bit fraction is exact.
    auto fraction = static_cast<uint64_t>(std::ldexp(m, 52));
    *w1 = sign | (static_cast<uint32_t>(e + static_cast<int>(kExpBias)) & 0x7FFu) << 20 |
          static_cast<uint32_t>(fraction >> 32);
    *w2 = static_cast<uint32_t>(fraction);
}

float XdrFloatDecode(uint32_t w1, uint32_t w2) {
    int e = static_cast<int>((w1 >> 20) & 0x7FFu) - static_cast<int>(kExpBias);
    uint64_t fraction = uint64_t{w1 & 0xFFFFFu} << 32 | w2;
    // Exact: the fraction has 52 bits and the double result stays finite.
    double d = std::ldexp(std::ldexp(static_cast<double>(fraction), -52), e);
    // Values from here up round to infinity; converting them directly would
    // be outside the float range.
    constexpr double kOverflow = 0x1.ffffffp127;
    // kOverflow is the midpoint between FLT_MAX and 2^128; a tie there already rounds up, hence
    // >=.
    float f = d >= kOverflow ? INFINITY : static_cast<float>(d);
    return (w1 & 0x80000000u) ? -f : f;
}

unsigned char* XdrPutFloat(unsigned char* p, float v) {
    uint32_t w1, w2;
    XdrFloatEncode(v, &w1, &w2);
    qor::PutBE32(p, w1);
    qor::PutBE32(p + 4, w2);
    return p + 8;
}

unsigned char* XdrPutOpaqueFixed(unsigned char* p, const void* data, size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    size_t padded = RoundUp4(n);
    // For n = 5 this clears 3 bytes up to 8; for a multiple of 4 it clears none.
    std::memset(p + n, 0, padded - n);
    return p + padded;
}

unsigned char* XdrPutOpaqueVariable(unsigned char* p, const void* data, uint32_t n) {
    return XdrPutOpaqueFixed(XdrPutUInt(p, n), data, n);
}

unsigned char* XdrPutString(unsigned char* p, const char* text, uint32_t n) {
    p = XdrPutUInt(p, n + 1);
    if (n != 0) std::memcpy(p, text, n);
    size_t padded = RoundUp4(size_t{n} + 1);
    // Covers the NUL and the padding in one go: for n = 4, bytes 4 to 7.
    std::memset(p + n, 0, padded - n);
    return p + padded;
}

const unsigned char* XdrGetIntHyper(const unsigned char* p, const unsigned char* end, int64_t* v) {
    if (!has(p, end, 8)) return nullptr;
    *v = static_cast<int64_t>(qor::GetBE64(std::span<const uint8_t, 8>{p, 8}));
    return p + 8;
}

const unsigned char* XdrGetFloat(const unsigned char* p, const unsigned char* end, float* v) {
    if (!has(p, end, 8)) return nullptr;
    *v = XdrFloatDecode(qor::GetBE32(p), qor::GetBE32(p + 4));
    return p + 8;
}

const unsigned char* XdrGetOpaqueFixed(const unsigned char* p, const unsigned char* end, size_t n,
                                       const unsigned char** data) {
    // Compare before rounding: a length near SIZE_MAX must not wrap to a small one.
    if (!has(p, end, n)) return nullptr;
    size_t padded = RoundUp4(n);
    // The padding must be there too: 5 bytes with only 6 left fail here.
    if (!has(p, end, padded)) return nullptr;
    *data = p;
    return p + padded;
}

const unsigned char* XdrGetOpaqueVariable(const unsigned char* p, const unsigned char* end,
                                          uint32_t* n, const unsigned char** data) {
    uint32_t len = 0;
    p = XdrGetUInt(p, end, &len);
    // A failed length read arrives as a null p and is refused by the first check inside. The data
    // handed out points into the input, so it lasts only as long as that buffer.
    p = XdrGetOpaqueFixed(p, end, len, data);
    if (p != nullptr) *n = len;
    return p;
}

const unsigned char* XdrGetString(const unsigned char* p, const unsigned char* end, uint32_t* n,
                                  const char** text) {
    const unsigned char* data = nullptr;
    p = XdrGetOpaqueVariable(p, end, n, &data);
    if (p != nullptr) *text = reinterpret_cast<const char*>(data);
    return p;
}

int ASC8Encode(const char* source, size_t length, char* target, size_t* outLength) {
    // memmove lets source and target overlap, so converting in place works; no NUL is added.
    if (length != 0) std::memmove(target, source, length);
    if (outLength != nullptr) *outLength = length;
    return 0;
}

int ASC8Decode(const char* source, size_t length, char* target, size_t* outLength) {
    return ASC8Encode(source, length, target, outLength);
}
