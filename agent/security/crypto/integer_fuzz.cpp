// Differential fuzzing of the Integer arithmetic against OpenSSL's BN:
// division, modular exponentiation (every reduction path: Montgomery, fixed
// 1024-bit Montgomery with a table, Barrett, division), and the packed-form
// reader on the raw input.
//
// Input: byte 0 picks the operation, bytes 1 and 2 the lengths of the first
// two operands; the operands follow as big-endian magnitudes, the third taking
// the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/bn.h>
#include <vector>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/modular.h"
#include "agent/security/crypto/montgomery.h"
#include "foundation/runtime/qormem.h"

namespace {

// Keeps each run quick: exponents of at most 192 bits, operands of 1088.
constexpr size_t kExponentMax = 24;
constexpr size_t kOperandMax = 136;

// A big-endian magnitude as a new Integer.
Integer fromBytes(const uint8_t* p, size_t n) {
    int digits = static_cast<int>((n + 1) / 2);
    Integer r = qor::IntegerAlloc(digits);
    for (int i = 0; i < digits; ++i) {
        size_t lo = n - 1 - 2 * static_cast<size_t>(i);
        uint16_t d = p[lo];
        if (lo > 0) d = static_cast<uint16_t>(d | p[lo - 1] << 8);
        r[2 + i] = d;
    }
    IVnormalize(r);
    return r;
}

BIGNUM* toBn(const uint16_t* a) {
    std::vector<uint8_t> be(2 * size_t{a[1]} + 1);
    for (size_t i = 0; i < a[1]; ++i) {
        be[2 * (a[1] - 1 - i)] = static_cast<uint8_t>(a[2 + i] >> 8);
        be[2 * (a[1] - 1 - i) + 1] = static_cast<uint8_t>(a[2 + i]);
    }
    BIGNUM* b = BN_bin2bn(be.data(), 2 * a[1], nullptr);
    if (a[0] == qor::kSignNegative) BN_set_negative(b, 1);
    return b;
}

void same(const uint16_t* got, const BIGNUM* expect, const char* what) {
    BIGNUM* g = toBn(got);
    bool normal = got[1] == 0 ? got[0] == 0 : got[1 + got[1]] != 0;
    if (BN_cmp(g, expect) != 0 || !normal) {
        std::fprintf(stderr, "%s differs from OpenSSL\n", what);
        std::abort();
    }
    BN_free(g);
}

void packedForm(const uint8_t* data, size_t size) {
    Integer p = UnpackInteger(data, size);
    if (p == nullptr) return;
    // What was read packs back to the same value.
    uint8_t* bytes = PackInteger(p);
    Integer again = UnpackInteger(bytes, ByteSizeInteger(p));
    if (again == nullptr || Ineq(again, p)) std::abort();
    QOR_FREE(bytes);
    Integer a = nullptr, b = nullptr;
    if (UnpairInteger(p, &a, &b) != 0 && (a == nullptr || b == nullptr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qor::IntegerStack* stack = newstack(400000);
    static BN_CTX* ctx = BN_CTX_new();
    setdefaultstack(stack);
    qor::StackFrame frame;
    packedForm(data, size);
    if (size < 3) return 0;
    uint8_t op = data[0];
    size_t la = std::min<size_t>(data[1], size - 3);
    size_t lb = std::min<size_t>(data[2], size - 3 - la);
    const uint8_t* p = data + 3;
    Integer a = fromBytes(p, std::min(la, kOperandMax));
    Integer b = fromBytes(p + la, std::min(lb, kOperandMax));
    Integer c = fromBytes(p + la + lb, std::min(size - 3 - la - lb, kOperandMax));
    BIGNUM *x = toBn(a), *y = toBn(b), *z = toBn(c), *r = BN_new(), *q = BN_new();

    switch (op % 4) {
        case 0:  // a / b
            if (!BN_is_zero(y)) {
                Integer iq = nullptr, ir = nullptr;
                IPdivmod(&iq, &ir, a, b);
                BN_div(q, r, x, y, ctx);
                same(iq, q, "quotient");
                same(ir, r, "remainder");
            }
            break;
        case 1:  // b^a mod c, b^a mod c with Barrett
            if (!BN_is_zero(z) && la <= kExponentMax) {
                BN_mod_exp(r, y, x, z, ctx);
                same(Ipowmod(b, a, c), r, "Ipowmod");
                Integer inv = Iprecomputemod(c);
                if (BN_cmp(y, z) < 0)
                    same(Ipowmod_known_inverse(b, a, c, inv), r, "Barrett powmod");
            }
            break;
        case 2: {  // b^a mod c with the fixed 1024-bit Montgomery table
            uint16_t table[qor::kMontTableWords];
            if (la <= kExponentMax && qor::MontTableCompute(c, table) == 0) {
                Integer got = Ipowmod_nMont(b, a, table);
                if (got != nullptr) {
                    BN_mod_exp(r, y, x, z, ctx);
                    same(got, r, "Ipowmod_nMont");
                }
            }
            break;
        }
        default:  // a * b mod c, a mod c by Barrett, gcd
            if (!BN_is_zero(z)) {
                BN_mod_mul(r, x, y, z, ctx);
                same(Imulmod(a, b, c), r, "Imulmod");
                BN_mod(r, x, z, ctx);
                Integer out = qor::IntegerAlloc(c[1]);
                IVknownmod(out, a, c, Iprecomputemod(c));
                same(out, r, "IVknownmod");
            }
            BN_gcd(r, x, y, ctx);
            same(Igcd(a, b), r, "Igcd");
            break;
    }
    BN_free(x);
    BN_free(y);
    BN_free(z);
    BN_free(r);
    BN_free(q);
    return 0;
}
