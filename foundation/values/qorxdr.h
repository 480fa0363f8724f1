// Word helpers of the binary value form: big-endian 32-bit words, data padded
// with zero bytes to a multiple of 4, and the form's own float encoding.
//
// Put helpers write at p and return the position behind what they wrote; the
// caller has sized the buffer. Get helpers read at p, never past end, and
// return the position behind what they read, or null when the bytes are not
// all there (a null p passes through, so reads can be chained and tested once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/runtime/qorcoding.h"

constexpr size_t RoundUp4(size_t n) {
    return (n + 3) & ~size_t{3};
}

inline unsigned char* XdrPutUInt(unsigned char* p, uint32_t v) {
    qor::PutBE32(p, v);
    return p + 4;
}
inline unsigned char* XdrPutInt(unsigned char* p, int32_t v) {
    return XdrPutUInt(p, static_cast<uint32_t>(v));
}
// High word first.
unsigned char* XdrPutIntHyper(unsigned char* p, int64_t v);
// Two words, see XdrFloatEncode.
unsigned char* XdrPutFloat(unsigned char* p, float v);
// n bytes, then zero padding.
unsigned char* XdrPutOpaqueFixed(unsigned char* p, const void* data, size_t n);
// Length word n, the bytes, padding.
unsigned char* XdrPutOpaqueVariable(unsigned char* p, const void* data, uint32_t n);
// Counted text: length word n + 1, the n bytes, a NUL, padding.
unsigned char* XdrPutString(unsigned char* p, const char* text, uint32_t n);

inline const unsigned char* XdrGetUInt(const unsigned char* p, const unsigned char* end,
                                       uint32_t* v) {
    if (p == nullptr || end - p < 4) return nullptr;
    *v = qor::GetBE32(p);
    return p + 4;
}
inline const unsigned char* XdrGetInt(const unsigned char* p, const unsigned char* end,
                                      int32_t* v) {
    uint32_t u = 0;
    p = XdrGetUInt(p, end, &u);
    if (p != nullptr) *v = static_cast<int32_t>(u);
    return p;
}
const unsigned char* XdrGetIntHyper(const unsigned char* p, const unsigned char* end, int64_t* v);
const unsigned char* XdrGetFloat(const unsigned char* p, const unsigned char* end, float* v);
// Hands out the position of n bytes and skips them with their padding.
const unsigned char* XdrGetOpaqueFixed(const unsigned char* p, const unsigned char* end, size_t n,
                                       const unsigned char** data);
// Hands out the length word and the position of the bytes; skips bytes and padding.
const unsigned char* XdrGetOpaqueVariable(const unsigned char* p, const unsigned char* end,
                                          uint32_t* n, const unsigned char** data);
// As XdrGetOpaqueVariable; the length counts the text's NUL, which the caller checks.
const unsigned char* XdrGetString(const unsigned char* p, const unsigned char* end, uint32_t* n,
                                  const char** text);

// The float encoding: sign bit, exponent + 1023 in 11 bits and 52 bits of the
// fraction m in [0.5, 1) with no hidden bit (so not IEEE 754). Zero (and -0)
// is m = 0, e = 0. Infinities, which the form has no room for, are written as
// exponent field 0x7FF with m = 0.5: that reads back as an infinity. A NaN is
// written as +infinity.
void XdrFloatEncode(float v, uint32_t* w1, uint32_t* w2);
// Rounds to the nearest float; anything beyond the float range reads as an infinity.
float XdrFloatDecode(uint32_t w1, uint32_t w2);

// Text conversion of the binary form: copies the bytes unchanged. Returns 0.
int ASC8Encode(const char* source, size_t length, char* target, size_t* outLength);
int ASC8Decode(const char* source, size_t length, char* target, size_t* outLength);
