// Test helpers: Integers next to OpenSSL BIGNUMs, and random operands.
#pragma once

#include <cctype>
#include <cstdint>
#include <memory>
#include <openssl/bn.h>
#include <random>
#include <string>
#include <vector>

#include "agent/security/crypto/integer.h"

namespace qortest {

// The 1024-bit prime of RFC 2409, group 2.
inline constexpr const char* kGroup2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

inline Bn NewBn() {
    return Bn(BN_new());
}

// The Integer's value (zero top digits and all).
inline Bn ToBn(const uint16_t* a) {
    size_t n = a[1];
    std::vector<uint8_t> be(2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        be[2 * (n - 1 - i)] = static_cast<uint8_t>(a[2 + i] >> 8);
        be[2 * (n - 1 - i) + 1] = static_cast<uint8_t>(a[2 + i]);
    }
    Bn b(BN_bin2bn(be.data(), static_cast<int>(2 * n), nullptr));
    if (a[0] == qor::kSignZero) BN_zero(b.get());
    if (a[0] == qor::kSignNegative) BN_set_negative(b.get(), 1);
    return b;
}

// A new normalized Integer on the default stack.
inline Integer FromBn(const BIGNUM* b) {
    int digits = (BN_num_bytes(b) + 1) / 2;
    Integer r = qor::IntegerAlloc(digits);
    std::vector<uint8_t> be(2 * static_cast<size_t>(digits) + 1);
    BN_bn2binpad(b, be.data(), 2 * digits);
    for (int i = 0; i < digits; ++i)
        r[2 + i] =
            static_cast<uint16_t>(be[2 * (digits - 1 - i)] << 8 | be[2 * (digits - 1 - i) + 1]);
    r[0] = BN_is_negative(b) ? qor::kSignNegative : qor::kSignPositive;
    IVnormalize(r);
    return r;
}

inline Integer FromHex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    Bn owned(b);
    return FromBn(b);
}

// Lower-case hexadecimal with '-' for negatives, "0" for zero.
inline std::string Hex(const BIGNUM* b) {
    if (BN_is_zero(b)) return "0";
    char* text = BN_bn2hex(b);
    std::string s = text;
    OPENSSL_free(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t start = s[0] == '-' ? 1 : 0;
    while (s.size() > start + 1 && s[start] == '0') s.erase(start, 1);
    return s;
}
inline std::string Hex(const uint16_t* a) {
    return Hex(ToBn(a).get());
}

// Normal form: no zero top digit; zero is sign 0, count 0.
inline bool IsNormal(const uint16_t* a) {
    if (a[1] == 0) return a[0] == qor::kSignZero;
    return a[1 + a[1]] != 0 && (a[0] == qor::kSignPositive || a[0] == qor::kSignNegative);
}

// Digit patterns that reach carries, borrows and the division's corner cases.
enum class Pattern { kRandom, kAllOnes, kTopHalf, kSparse };

// A new Integer of exactly n digits (top digit non-zero) on the default stack.
inline Integer RandomInteger(std::mt19937_64& rng, int n, Pattern pattern = Pattern::kRandom,
                             bool negative = false) {
    Integer r = qor::IntegerAlloc(n);
    for (int i = 0; i < n; ++i) {
        uint16_t d = static_cast<uint16_t>(rng());
        switch (pattern) {
            case Pattern::kRandom:
                break;
            case Pattern::kAllOnes:
                d = 0xFFFF;
                break;
            case Pattern::kTopHalf:
                d = i == n - 1 ? 0x8000 : static_cast<uint16_t>(rng() % 3 == 0 ? 0 : 0xFFFF);
                break;
            case Pattern::kSparse:
                d = rng() % 4 == 0 ? d : 0;
                break;
        }
        r[2 + i] = d;
    }
    if (n > 0 && r[1 + n] == 0) r[1 + n] = 1;
    r[0] = n == 0 ? qor::kSignZero : negative ? qor::kSignNegative : qor::kSignPositive;
    return r;
}

}  // namespace qortest
