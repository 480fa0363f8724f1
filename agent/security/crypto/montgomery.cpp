/*
 * Multiplies and raises to powers modulo an odd number of at most 1024 bits, in Montgomery form
 * with R = 2^1024. Callers pass 16-bit digits, but the work is done on sixteen 64-bit limbs.
 * MontTableCompute has to fill the table first; the arithmetic functions then load a Modulus from
 * it on each call. A power enters Montgomery form by a product with R^2, stays there for its
 * squarings and products, and leaves by a product with 1.
 */
#include "agent/security/crypto/montgomery.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "agent/security/crypto/limbpower.h"
#include "agent/security/crypto/limbs.h"

namespace lm = qor::limbs;
using qor::kMontDigits;

namespace {

constexpr size_t kLimbs = kMontDigits / 4;
using Fixed = std::integral_constant<size_t, kLimbs>;

// The table's modulus and constants as 64-bit limbs.
struct Modulus {
    uint64_t m[kLimbs];
    uint64_t one[kLimbs];  // R mod m
    uint64_t r2[kLimbs];   // R^2 mod m
    uint64_t n0;           // -m^-1 mod 2^64

    explicit Modulus(const uint16_t* table) {
        lm::DigitsToLimbs(table, kMontDigits, m, kLimbs);
        lm::DigitsToLimbs(table + 65, kMontDigits, one, kLimbs);
        lm::DigitsToLimbs(table + 129, kMontDigits, r2, kLimbs);
        // Table word 64 holds the inverse modulo 2^16 only. Limb products need it modulo 2^64, so
        // it is computed again from the lowest limb.
        n0 = lm::NegInverse(m[0]);
    }
    // r may be the same array as a or b; the callers below square and multiply in place.
    void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
        uint64_t t[kLimbs + 2];
        lm::MontMul(r, a, b, m, Fixed{}, n0, t);
    }
    // Out of Montgomery form: a * 1 * R^-1.
    void plain(uint64_t* r, const uint64_t* a) const {
        uint64_t unit[kLimbs] = {1};
        mul(r, a, unit);
    }
};

void toLimbs(const uint16_t* digits, uint64_t* limbs) {
    lm::DigitsToLimbs(digits, kMontDigits, limbs, kLimbs);
}

void toDigits(const uint64_t* limbs, uint16_t* digits) {
    lm::LimbsToDigits(limbs, kLimbs, digits, kMontDigits);
}

}  // namespace

int qor::MontTableCompute(const uint16_t* m, uint16_t* table) {
    int nm = IntegerLength(m);
    // All refusals come before the first write, which keeps the table untouched. An even m has no
    // inverse modulo a power of two.
    if (nm == 0 || nm > kMontDigits || (m[2] & 1) == 0 || (nm == 1 && m[2] == 1)) return -1;
    uint64_t mod[kLimbs] = {};
    lm::DigitsToLimbs(m + 2, static_cast<size_t>(nm), mod, kLimbs);
    // The division needs a divisor whose top limb is non-zero, so a short modulus is divided by
    // its true length n. R remains 2^1024 whatever n is.
    size_t n = lm::Length(mod, kLimbs);
    // R mod m and R^2 mod m by division.
    uint64_t u[2 * kLimbs + 1], q[2 * kLimbs + 2], scratch[lm::DivScratch(2 * kLimbs + 1, kLimbs)];
    // Zeroed in full, because the divisions fill only the low n limbs while all 16 go into the
    // table.
    uint64_t one[kLimbs] = {}, r2[kLimbs] = {};
    // Limb 16 has the weight 2^(64 * 16) = R and limb 32 the weight R^2, so one loop yields both
    // remainders.
    for (auto [power, out] : {std::pair{kLimbs, one}, std::pair{2 * kLimbs, r2}}) {
        lm::Clear(u, power + 1);
        u[power] = 1;
        if (n == 1)
            out[0] = lm::DivRem1(u, power + 1, mod[0], q);
        else
            lm::DivRem(u, power + 1, mod, n, q, out, scratch);
    }
    toDigits(mod, table);
    table[64] = lm::NegInverse(static_cast<uint16_t>(mod[0]));
    toDigits(one, table + 65);
    toDigits(r2, table + 129);
    return 0;
}

void Mont(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint16_t* table) {
    Modulus mod(table);
    uint64_t x[kLimbs], y[kLimbs];
    toLimbs(a, x);
    toLimbs(b, y);
    mod.mul(x, x, y);
    // out is written last, so it may overlap a or b.
    toDigits(x, out);
}

void Montmul1(uint16_t* out, const uint16_t* a, const uint16_t* table) {
    Modulus mod(table);
    uint64_t x[kLimbs];
    toLimbs(a, x);
    mod.plain(x, x);
    toDigits(x, out);
}

void Montexp(uint16_t* out, const uint16_t* b, const uint16_t* e, const uint16_t* table) {
    Modulus mod(table);
    uint64_t x[kLimbs], y[kLimbs];
    toLimbs(b, x);
    // b may exceed m: with b < R and R^2 mod m < m, the product is below R * m, the bound for a
    // reduced result.
    mod.mul(x, x, mod.r2);  // Montgomery form, reduced below m
    auto mul = [&mod](uint64_t* r, const uint64_t* p, const uint64_t* s) { mod.mul(r, p, s); };
    lm::LimbPower(mul, kLimbs, mod.one, x, e + 2, static_cast<size_t>(qor::IntegerLength(e)), y);
    mod.plain(y, y);
    toDigits(y, out);
}

int Integer_to_digits(uint16_t* digits, const uint16_t* a) {
    int n = qor::IntegerLength(a);
    // Checked before copying, so a number that is too long leaves digits as they were.
    if (n > kMontDigits) return -1;
    std::copy(a + 2, a + 2 + n, digits);
    std::fill(digits + n, digits + kMontDigits, uint16_t{0});
    return 0;
}

Integer Ifrom_digits(const uint16_t* digits) {
    Integer r = qor::IntegerAlloc(kMontDigits);
    std::copy(digits, digits + kMontDigits, r + 2);
    IVnormalize(r);
    return r;
}

Integer Ipowmod_nMont(const uint16_t* b, const uint16_t* e, const uint16_t* table) {
    uint16_t base[kMontDigits], out[kMontDigits];
    if (Integer_to_digits(base, b) != 0) return nullptr;
    Montexp(out, base, e, table);
    return Ifrom_digits(out);
}

// Scans the three exponents together from the top bit: one squaring per position, then at most one
// product from a table of eight. For exponents 2, 3 and 1, bit 1 selects entry 3 (g1 * g2);
// squaring and multiplying by entry 6 (g2 * g3) gives g1^2 * g2^3 * g3.
Integer Ipowmod3_nMont(const uint16_t* g1, const uint16_t* g2, const uint16_t* g3,
                       const uint16_t* e1, const uint16_t* e2, const uint16_t* e3,
                       const uint16_t* table) {
    const uint16_t* bases[3] = {g1, g2, g3};
    uint16_t exps[3][kMontDigits];
    uint64_t g[3][kLimbs];
    for (int i = 0; i < 3; ++i) {
        uint16_t digits[kMontDigits];
        if (Integer_to_digits(digits, bases[i]) != 0) return nullptr;
        toLimbs(digits, g[i]);
    }
    const uint16_t* es[3] = {e1, e2, e3};
    for (int i = 0; i < 3; ++i)
        if (Integer_to_digits(exps[i], es[i]) != 0) return nullptr;
    Modulus mod(table);
    // entry j = the product of the bases whose bit is set in j, in Montgomery form.
    uint64_t entry[8][kLimbs];
    lm::Copy(entry[0], mod.one, kLimbs);
    for (int i = 0; i < 3; ++i) {
        mod.mul(g[i], g[i], mod.r2);
        // Round i fills entries 2^i to 2^(i+1) - 1 from the ones already made: entry 5 (binary
        // 101) is entry 1 times g[2], that is g1 * g3.
        for (int j = 0; j < (1 << i); ++j) mod.mul(entry[(1 << i) + j], entry[j], g[i]);
    }
    // Gathers bit k of each exponent into a number from 0 to 7; k = 37 reads bit 5 of digit 2.
    auto index = [&exps](int k) {
        unsigned v = 0;
        for (int i = 0; i < 3; ++i) v |= ((exps[i][k / 16] >> (k % 16)) & 1u) << i;
        return v;
    };
    // Starts at bit 1023 and skips positions where all three bits are 0. If every exponent is
    // zero, top ends at -1, y keeps the Montgomery form of 1 and the result is 1.
    int top = 16 * kMontDigits - 1;
    while (top >= 0 && index(top) == 0) --top;
    uint64_t y[kLimbs];
    lm::Copy(y, mod.one, kLimbs);
    if (top >= 0) lm::Copy(y, entry[index(top)], kLimbs);
    for (int k = top - 1; k >= 0; --k) {
        mod.mul(y, y, y);
        // A zero index multiplies by 1: skipped.
        if (unsigned v = index(k); v != 0) mod.mul(y, y, entry[v]);
    }
    mod.plain(y, y);
    uint16_t out[kMontDigits];
    toDigits(y, out);
    return Ifrom_digits(out);
}
