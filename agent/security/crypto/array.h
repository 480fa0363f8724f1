// Byte arrays as Integers, and the packed forms in which Integers are stored
// and sent (keys, Diffie-Hellman parts, signatures).
//
// Packed form: all n + 2 words of the Integer (sign, count, digits), each a
// big-endian 16-bit number, (n + 2) * 2 bytes. Iushort(1) packs to
// 00 01 00 01 00 01, zero to 00 00 00 00.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/security/crypto/integer.h"

namespace qor {
// Most digits a packed form from outside may carry: two 1024-bit halves of a
// paired Integer with their five words.
constexpr int kPackedDigitsMax = 133;
// Longest byte array an Integer can hold (its top digit stores the length).
constexpr size_t kArrayBytesMax = 0xFFFF;
}  // namespace qor

// Sign 1, count (len + 3) / 2: for an odd len digit 0 is the first byte alone,
// the other bytes follow as big-endian pairs, and the top digit holds len.
// Null when len is above kArrayBytesMax.
Integer array_to_Integer(const uint8_t* bytes, size_t len);
// The inverse: a new block of the guarded heap (the caller frees it) with the
// bytes, *len set to their number; null when the count does not fit the
// stored length.
uint8_t* Integer_to_array(const uint16_t* a, size_t* len);
// 1 when 2n equals top digit + 2 or top digit + 3.
int CheckIntegerFormatLegal(const uint16_t* a);

size_t ByteSizeInteger(const uint16_t* a);
// A new block of the guarded heap holding ByteSizeInteger(a) bytes; the
// caller frees it.
uint8_t* PackInteger(const uint16_t* a);
// The Integer on the default stack, with zero top digits dropped; null when
// the bytes are not a packed Integer: odd length or below 4, a sign other than
// 0, 1 and 0xFFFF, a count that does not match the length or is above
// kPackedDigitsMax, sign 0 with digits or digits without a sign.
Integer UnpackInteger(const uint8_t* bytes, size_t len);

// Sign 1, count na + nb + 5: all words of a, all words of b, then the digit 2.
Integer PairIntegers(const uint16_t* a, const uint16_t* b);
// Splits a paired Integer into two new Integers on the default stack and
// returns nb + 2; 0 (and both null) when p is not a valid pair.
int UnpairInteger(const uint16_t* p, Integer* a, Integer* b);
