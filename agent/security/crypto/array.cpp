/*
 * Turns byte strings into Integers and back, and Integers into the big-endian form that is stored
 * or sent. Word 0 of an Integer is the sign, word 1 the digit count, and the digits start at word
 * 2. Data from outside goes through UnpackInteger and then, for pairs, UnpairInteger; both compare
 * each count with the space really there before they copy.
 */
#include "agent/security/crypto/array.h"

#include <algorithm>
#include <cstring>

#include "agent/security/crypto/md5.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"

namespace {

bool validSign(uint16_t sign) {
    return sign == qor::kSignZero || sign == qor::kSignPositive || sign == qor::kSignNegative;
}

// A stored sign and count that agree: sign 0 exactly when there are no digits.
bool validHead(uint16_t sign, uint16_t count) {
    return validSign(sign) && (sign == qor::kSignZero) == (count == 0);
}

}  // namespace

Integer array_to_Integer(const uint8_t* bytes, size_t len) {
    if (len > qor::kArrayBytesMax) return nullptr;
    Integer r = qor::IntegerAlloc(static_cast<int>((len + 3) / 2));
    size_t n = bytes_to_words(r + 2, bytes, len);
    // Three bytes 61 62 63 give the digits 0061, 6263 and 3; an empty array gives the single digit
    // 0.
    r[2 + n] = static_cast<uint16_t>(len);
    return r;
}

int CheckIntegerFormatLegal(const uint16_t* a) {
    size_t n = a[1];
    if (n == 0) return 0;
    size_t top = a[1 + n];
    // Four bytes make n = 3 and 6 = 4 + 2; three bytes also make n = 3, and 6 = 3 + 3.
    return 2 * n == top + 2 || 2 * n == top + 3 ? 1 : 0;
}

uint8_t* Integer_to_array(const uint16_t* a, size_t* len) {
    if (!CheckIntegerFormatLegal(a)) return nullptr;
    size_t n = a[1];
    size_t bytes = a[1 + n];
    auto* out = static_cast<uint8_t*>(QOR_MALLOC(std::max<size_t>(bytes, 1)));
    if (out == nullptr) return nullptr;
    const uint16_t* d = a + 2;
    size_t pos = 0;
    if (bytes % 2 != 0) out[pos++] = static_cast<uint8_t>(*d++);
    for (; pos < bytes; pos += 2) qor::PutBE16(out + pos, *d++);
    if (len != nullptr) *len = bytes;
    return out;
}

size_t ByteSizeInteger(const uint16_t* a) {
    return (size_t{a[1]} + 2) * 2;
}

uint8_t* PackInteger(const uint16_t* a) {
    size_t size = ByteSizeInteger(a);
    auto* out = static_cast<uint8_t*>(QOR_MALLOC(size));
    if (out == nullptr) return nullptr;
    words_to_bytes(out, a, size_t{a[1]} + 2);
    return out;
}

Integer UnpackInteger(const uint8_t* bytes, size_t len) {
    if (bytes == nullptr || len < 4 || len % 2 != 0) return nullptr;
    uint16_t sign = qor::GetBE16(bytes);
    uint16_t count = qor::GetBE16(bytes + 2);
    if (!validHead(sign, count) || count > qor::kPackedDigitsMax) return nullptr;
    // bytes_to_words writes len / 2 words, which fit r only when this equality holds.
    if ((size_t{count} + 2) * 2 != len) return nullptr;
    Integer r = qor::IntegerAlloc(count);
    bytes_to_words(r, bytes, len);
    IVnormalize(r);
    return r;
}

Integer PairIntegers(const uint16_t* a, const uint16_t* b) {
    size_t wa = size_t{a[1]} + 2, wb = size_t{b[1]} + 2;
    size_t count = wa + wb + 1;
    if (count > 0xFFFF) qor::IntegerFatal("pair longer than 65535 digits");
    Integer p = qor::IntegerAlloc(static_cast<int>(count));
    std::memcpy(p + 2, a, wa * sizeof(uint16_t));
    std::memcpy(p + 2 + wa, b, wb * sizeof(uint16_t));
    // The closing 2 is a nonzero top digit, so IVnormalize in UnpackInteger cannot drop zero words
    // at the end of b.
    p[2 + wa + wb] = 2;
    return p;
}

int UnpairInteger(const uint16_t* p, Integer* a, Integer* b) {
    *a = nullptr;
    *b = nullptr;
    if (p[0] != qor::kSignPositive) return 0;
    size_t count = p[1];
    const uint16_t* d = p + 2;
    // a's two words, b's two words and the closing 2 at the least.
    if (count < 5 || d[count - 1] != 2) return 0;
    size_t na = d[1];
    // Keeps wb[1], which is d[na + 3], inside the digits.
    if (na + 5 > count) return 0;
    const uint16_t* wb = d + na + 2;
    size_t nb = wb[1];
    if (na + nb + 5 != count) return 0;
    if (!validHead(d[0], d[1]) || !validHead(wb[0], wb[1])) return 0;
    Integer x = Icopy(d);
    Integer y = Icopy(wb);
    IVnormalize(x);
    IVnormalize(y);
    *a = x;
    *b = y;
    // The word count of b, at least 2, so a valid pair never returns 0.
    return static_cast<int>(nb + 2);
}
