// Diffie-Hellman over the built-in 1024-bit group with generator 3.
#include <cstring>
#include <openssl/crypto.h>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/modular.h"
#include "agent/security/crypto/qorcrypt.h"
#include "agent/security/crypto/secretstack.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"

struct QORCryptDH {
    uint8_t* p;  // packed prime
    uint32_t pLength;
    uint8_t* g;  // packed generator
    uint32_t gLength;
};

namespace {

// An exponent of more bits could not be read back by UnpackInteger.
constexpr int kMaxExponentBits = 2048;
// The shared value of a 1024-bit group packs to 132 bytes; a longer key would
// only repeat the starting bytes.
constexpr int kMaxKeyBits = 1024;

uint8_t* copyOf(const uint8_t* bytes, uint32_t n) {
    auto* copy = static_cast<uint8_t*>(QOR_MALLOC(n));
    if (copy != nullptr) std::memcpy(copy, bytes, n);
    return copy;
}

// Packs v into a new buffer for the out pointers; false on failure.
bool deliver(const uint16_t* v, uint8_t** out, uint32_t* length) {
    *out = PackInteger(v);
    if (*out == nullptr) return false;
    *length = static_cast<uint32_t>(ByteSizeInteger(v));
    return true;
}

void freeSecret(uint8_t** buffer, uint32_t* length) {
    if (*buffer != nullptr) {
        OPENSSL_cleanse(*buffer, *length);
        QOR_FREE(*buffer);
    }
    *buffer = nullptr;
    *length = 0;
}

}  // namespace

int QORCryptDHGetConstants(uint8_t** p, uint32_t* pLen, uint8_t** g, uint32_t* gLen) {
    if (p == nullptr || pLen == nullptr || g == nullptr || gLen == nullptr) return -1;
    *p = *g = nullptr;
    *pLen = *gLen = 0;
    qor::WorkStack stack(qor::kCryptStackCells);
    if (!deliver(atoI(qor::kGroupPrimeDecimal, 10), p, pLen)) return -1;
    if (!deliver(Iushort(qor::kDhGenerator), g, gLen)) {
        QOR_FREE(*p);
        *p = nullptr;
        *pLen = 0;
        return -1;
    }
    return 0;
}

QORCryptDH* QORCryptDHNew(const uint8_t* p, uint32_t pLen, const uint8_t* g, uint32_t gLen) {
    if (p == nullptr || g == nullptr) return nullptr;
    {
        qor::WorkStack stack(qor::kCryptStackCells);
        Integer pi = UnpackInteger(p, pLen);
        Integer gi = UnpackInteger(g, gLen);
        if (pi == nullptr || gi == nullptr || Ilt(pi, Iushort(5)) || Ieven(pi) ||
            Ilt(gi, Iushort(2)) || Igt(gi, Isub(pi, Iushort(2))))
            return nullptr;
    }
    QORCryptDH* dh = QOR_NEW(QORCryptDH);
    if (dh == nullptr) return nullptr;
    dh->p = copyOf(p, pLen);
    dh->g = copyOf(g, gLen);
    dh->pLength = pLen;
    dh->gLength = gLen;
    if (dh->p == nullptr || dh->g == nullptr) {
        QORCryptDHDel(dh);
        return nullptr;
    }
    return dh;
}

void QORCryptDHDel(QORCryptDH* dh) {
    if (dh == nullptr) return;
    if (dh->p != nullptr) QOR_FREE(dh->p);
    if (dh->g != nullptr) QOR_FREE(dh->g);
    QOR_FREE(dh);
}

int QORCryptDHGenKeyPart(QORCryptDH* dh, QORCryptGen* gen, int bits, uint8_t** x, uint32_t* xLen,
                         uint8_t** y, uint32_t* yLen) {
    if (x == nullptr || xLen == nullptr || y == nullptr || yLen == nullptr) return -1;
    *x = *y = nullptr;
    *xLen = *yLen = 0;
    if (dh == nullptr || gen == nullptr || bits <= 0 || bits > kMaxExponentBits) return -1;
    // x is d random digits under sign 1 and count d; no digit is forced
    // non-zero, so x is packed as drawn.
    const int digits = (bits + 15) / 16;
    const auto n = static_cast<uint32_t>((digits + 2) * 2);
    if (QORCryptGenGiveNumber(gen, n, x) != 0) return -1;
    *xLen = n;
    qor::PutBE16(*x, 1);
    qor::PutBE16(*x + 2, static_cast<uint16_t>(digits));

    qor::SecretStack stack;
    Integer p = UnpackInteger(dh->p, dh->pLength);
    Integer g = UnpackInteger(dh->g, dh->gLength);
    Integer xi = UnpackInteger(*x, *xLen);
    if (p == nullptr || g == nullptr || xi == nullptr || !deliver(Ipowmod(g, xi, p), y, yLen)) {
        freeSecret(x, xLen);
        return -1;
    }
    return 0;
}

int QORCryptDHMakeKey(QORCryptDH* dh, const uint8_t* x, uint32_t xLen, const uint8_t* peerY,
                      uint32_t peerYLen, int bits, uint8_t** key, uint32_t* keyLen) {
    if (key == nullptr || keyLen == nullptr) return -1;
    *key = nullptr;
    *keyLen = 0;
    if (dh == nullptr || x == nullptr || peerY == nullptr || bits <= 0 || bits > kMaxKeyBits)
        return -1;

    qor::SecretStack stack;
    Integer p = UnpackInteger(dh->p, dh->pLength);
    Integer xi = UnpackInteger(x, xLen);
    Integer yi = UnpackInteger(peerY, peerYLen);
    if (p == nullptr || xi == nullptr || yi == nullptr || Ilt(xi, Iushort(0))) return -1;
    // 0, 1 and p - 1 would give a shared value anyone knows.
    if (Ilt(yi, Iushort(2)) || Igt(yi, Isub(p, Iushort(2)))) return -1;
    Integer s = Ipowmod(yi, xi, p);

    // The packed shared value, XORed from its last byte backwards into a key
    // that starts as bytes of 0x01.
    uint8_t* packed = nullptr;
    uint32_t m = 0;
    if (!deliver(s, &packed, &m)) return -1;
    const auto k = static_cast<uint32_t>((bits + 7) / 8);
    auto* out = static_cast<uint8_t*>(QOR_MALLOC(k));
    if (out != nullptr) {
        std::memset(out, 0x01, k);
        for (uint32_t j = 0; j < m; ++j) out[j % k] ^= packed[m - 1 - j];
        *key = out;
        *keyLen = k;
    }
    freeSecret(&packed, &m);
    return out != nullptr ? 0 : -1;
}
