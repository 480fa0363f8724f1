/*
 * Computes MD5 digests, piecewise or in one call, builds HMAC-MD5 on them, and converts between
 * 16-bit words and big-endian bytes. Input flows through update, which passes full blocks to
 * compress and holds back the remainder in buffer_; final sends its padding the same way and then
 * writes out state_. The hash state lives in the object between calls, so it needs a reset after
 * final before it can take another message, as HmacMd5 does between its two passes.
 */
#include "agent/security/crypto/md5.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

#include "foundation/runtime/qorcoding.h"

namespace qor {
namespace {

inline uint32_t rotl(uint32_t x, int s) {
    // s must be 1 to 31, as a shift by 32 is undefined; the steps use 4 to 23.
    return x << s | x >> (32 - s);
}

// The four rounds of RFC 1321, one step each.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = rotl(a, s) + b

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    // Takes y's bit where x is 1 and z's where x is 0: x=1100, y=1010, z=0110 gives 1010.
    return z ^ (x & (y ^ z));
}
// G's two terms are disjoint, so they are added apart: the one without x (the
// word the step before made) is ready early, which shortens the chain.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
    a += ((c) & ~(d)) + (x) + (t);      \
    a += (b) & (d);                     \
    a = rotl(a, s) + b
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// Keeps the state in locals across all blocks and stores it once at the end; zero blocks leave it
// unchanged.
void compress(uint32_t state[4], const uint8_t* p, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, p += kMd5BlockSize) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = GetLE32(p + 4 * i);
        // The steps overwrite all four words, so the values from before the block are kept for the
        // sums at its end.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step changes only its first argument. Rotating the names a, d, c, b from step to
        // step saves moving values between variables.
        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

        // Message words are taken from index 1 in strides of 5 mod 16: 1, 6, 11, 0.
        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Here the index starts at 5 with stride 3: 5, 8, 11, 14, 1.
        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Here it starts at 0 with stride 7: 0, 7, 14, 5.
        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Without these sums the steps could be run backwards from the result. The new values also
        // start the next block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G

}  // namespace

Md5::~Md5() {
    // buffer_ may still hold message bytes. A plain memset on a dying object could be optimised
    // away, which OPENSSL_cleanse prevents.
    OPENSSL_cleanse(this, sizeof(*this));
}

// buffer_ can keep its old bytes, since used_ = 0 means none of them count.
void Md5::reset() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    length_ = 0;
    used_ = 0;
}

// Between calls used_ stays below the block size, so buffer_ never holds a full block waiting.
void Md5::update(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    if (n == 0) return;  // p may be null
    length_ += n;
    if (used_ > 0) {
        // Tops up the partial block first: with 60 bytes held and 10 arriving, 4 complete the
        // block and 6 are left for the code below.
        const size_t take = std::min(n, kMd5BlockSize - used_);
        std::memcpy(buffer_ + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        if (used_ < kMd5BlockSize) return;
        compress(state_, buffer_, 1);
        used_ = 0;
    }
    if (n >= kMd5BlockSize) {
        // Full blocks are hashed straight from the caller's memory, without a copy through
        // buffer_.
        compress(state_, p, n / kMd5BlockSize);
        p += n / kMd5BlockSize * kMd5BlockSize;
        n %= kMd5BlockSize;
    }
    if (n > 0) {
        // used_ is 0 by now, so the tail goes to the start of buffer_.
        std::memcpy(buffer_, p, n);
        used_ = n;
    }
}

void Md5::final(std::span<uint8_t, kMd5Size> digest) {
    // Must be taken before the padding goes through update, which adds to length_.
    const uint64_t bits = length_ * 8;
    // 0x80, zeros up to 56 mod 64, then the bit count little-endian.
    uint8_t pad[kMd5BlockSize + 8] = {0x80};
    // With 55 bytes held, padLen is 1 and everything fits in one block; with 56 it is 64 and a
    // second block is needed. 64 is the largest value, so the count still fits in pad.
    const size_t padLen = (used_ < 56 ? 56 : 120) - used_;
    PutLE64(std::span<uint8_t, 8>{pad + padLen, 8}, bits);
    update({pad, padLen + 8});
    // The padding ended on a block boundary, so nothing is left in buffer_ and state_ is complete.
    for (int i = 0; i < 4; ++i) PutLE32(digest.data() + 4 * i, state_[i]);
}

void Md5Digest(std::span<const uint8_t> data, std::span<uint8_t, kMd5Size> digest) {
    Md5 md5;
    md5.update(data);
    md5.final(digest);
}

// Hashes key^0x36 followed by data, then key^0x5c followed by that inner digest. mac is written
// only after key and data have been read.
void HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data,
             std::span<uint8_t, kMd5Size> mac) {
    uint8_t block[kMd5BlockSize] = {};
    // A key longer than a block is replaced by its digest; one of exactly block size is used as it
    // is. Shorter keys keep the zeros behind them.
    if (key.size() > kMd5BlockSize) {
        Md5Digest(key, std::span<uint8_t, kMd5Size>{block, kMd5Size});
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[kMd5BlockSize];
    for (size_t i = 0; i < kMd5BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    uint8_t inner[kMd5Size];
    Md5 md5;
    md5.update(pad);
    md5.update(data);
    md5.final(inner);
    // Built from block again, not from the inner pad, which already has 0x36 mixed in.
    for (size_t i = 0; i < kMd5BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    md5.reset();
    md5.update(pad);
    md5.update(inner);
    md5.final(mac);
    // block and pad both reveal the key; md5 is wiped by its own destructor.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace qor

// buf needs 2 * count bytes; the word 0x1234 is written as 12 34.
void words_to_bytes(uint8_t* buf, const uint16_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) qor::PutBE16(buf + 2 * i, words[i]);
}

// With an odd length the first byte forms a word alone, as if a zero byte stood before it: 01 02
// 03 gives 0001, 0203 and returns 2. words needs room for (len + 1) / 2 entries.
size_t bytes_to_words(uint16_t* words, const uint8_t* bytes, size_t len) {
    size_t n = 0;
    size_t odd = len % 2;
    if (odd != 0) words[n++] = bytes[0];
    for (size_t i = odd; i < len; i += 2) words[n++] = qor::GetBE16(bytes + i);
    return n;
}
