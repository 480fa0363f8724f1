/*
 * Subtracts, multiplies, inverts and raises to powers modulo an Integer, whose sign is in word 0
 * and whose 16-bit digits start at word 2, lowest first. Ipowmod converts to 64-bit limbs, reduces
 * the base, picks Montgomery or division by the parity of the modulus and converts back; the
 * known_inverse functions stay with Integers and reduce by a reciprocal. Where a function needs
 * temporaries on the work stack, it allocates its result before opening the StackFrame, so that
 * closing the frame drops the temporaries and keeps the result.
 */
#include "agent/security/crypto/modular.h"

#include <algorithm>
#include <type_traits>

#include "agent/security/crypto/limbpower.h"
#include "agent/security/crypto/limbs.h"
#include "agent/security/crypto/window.h"

namespace lm = qor::limbs;

namespace {

size_t lengthOf(const uint16_t* a) {
    return static_cast<size_t>(qor::IntegerLength(a));
}

// r[0..n) = |a| mod m (m: n limbs, top limb non-zero), made a residue for a
// negative a.
void reduce(const uint16_t* a, const uint64_t* m, size_t n, uint64_t* r) {
    size_t na = lengthOf(a), la = lm::LimbsFor(na);
    lm::LimbBuffer<> buf(la + la + 1 + lm::DivScratch(la, n));
    uint64_t* x = buf.get();
    uint64_t* q = x + la;
    lm::DigitsToLimbs(a + 2, na, x, la);
    // A value already below m needs no division. It may have fewer limbs than m, so r is cleared
    // first to leave zeros above the copied part.
    if (lm::Compare(x, la, m, n) < 0) {
        lm::Clear(r, n);
        lm::Copy(r, x, std::min(la, n));
    } else if (n == 1) {
        r[0] = lm::DivRem1(x, la, m[0], q);
    } else {
        lm::DivRem(x, la, m, n, q, r, q + la + 1);
    }
    // For a = -10 and m = 7, |a| mod m = 3 and the residue is 7 - 3 = 4. A remainder of 0 is left
    // alone, since m - 0 = m would not be below m.
    if (a[0] == qor::kSignNegative && lm::Length(r, n) != 0) lm::Sub(m, n, r, n, r);
}

// y = b^e mod m over n limbs, m odd: Montgomery products with R = 2^(64n).
template <class N>
void powMont(const uint64_t* m, N n, const uint64_t* base, const uint16_t* e, size_t ne,
             uint64_t* y) {
    lm::LimbBuffer<> buf(5 * n + 4);
    uint64_t* r2 = buf.get();  // R^2 mod m
    uint64_t* one = r2 + n;    // R mod m
    uint64_t* b = one + n;     // base in Montgomery form
    uint64_t* t = b + n;       // n + 2
    uint64_t* unit = t + n + 2;
    // The inverse modulo 2^64 exists only for an odd m[0], which is why Ipowmod sends even moduli
    // to powDivide.
    const uint64_t n0 = lm::NegInverse(m[0]);
    {
        // 2^(128n) mod m by one division.
        lm::LimbBuffer<> wide(2 * n + 1 + n + 2 + lm::DivScratch(2 * n + 1, n));
        uint64_t* u = wide.get();
        lm::Clear(u, 2 * n + 1);
        // Limb 2n has the weight 2^(64 * 2n), so u = R^2. For n = 1 that is 2^128, which takes the
        // 3 limbs passed to DivRem1.
        u[2 * n] = 1;
        uint64_t* q = u + 2 * n + 1;
        if (n == 1)
            r2[0] = lm::DivRem1(u, 3, m[0], q);
        else
            lm::DivRem(u, 2 * n + 1, m, n, q, r2, q + n + 2);
    }
    lm::Clear(unit, n);
    unit[0] = 1;
    // MontMul(x, z) yields x * z * R^-1. So 1 * R^2 becomes R, the Montgomery form of 1, and base
    // * R^2 becomes base * R.
    lm::MontMul(one, unit, r2, m, n, n0, t);
    lm::MontMul(b, base, r2, m, n, n0, t);
    auto mul = [&](uint64_t* r, const uint64_t* x, const uint64_t* z) {
        lm::MontMul(r, x, z, m, n, n0, t);
    };
    lm::LimbPower(mul, n, one, b, e, ne, y);
    // Multiplying by a plain 1 removes the remaining factor R.
    lm::MontMul(y, y, unit, m, n, n0, t);
}

// y = b^e mod m over n limbs for any m: products reduced by division.
void powDivide(const uint64_t* m, size_t n, const uint64_t* base, const uint16_t* e, size_t ne,
               uint64_t* y) {
    lm::LimbBuffer<> buf(2 * n + n + 1 + n + lm::DivScratch(2 * n, n) +
                         lm::MulScratch<uint64_t>(n, n));
    uint64_t* prod = buf.get();
    uint64_t* q = prod + 2 * n;
    uint64_t* one = q + n + 1;
    uint64_t* scratch = one + n;
    lm::Clear(one, n);
    one[0] = 1;
    auto mul = [&](uint64_t* r, const uint64_t* x, const uint64_t* z) {
        // MulAcc adds to what prod holds, so prod must start at zero. r is written only after the
        // product is complete, so it may be the same array as x or z.
        lm::Clear(prod, 2 * n);
        lm::MulAcc(x, n, z, n, prod, 2 * n, scratch);
        if (n == 1)
            r[0] = lm::DivRem1(prod, 2, m[0], q);
        else
            lm::DivRem(prod, 2 * n, m, n, q, r, scratch);
    };
    lm::LimbPower(mul, n, one, base, e, ne, y);
}

}  // namespace

Integer Isubmod(const uint16_t* a, const uint16_t* b, const uint16_t* m) {
    // One digit more than the longest operand, because a + m can carry into a new digit.
    Integer r = qor::IntegerAlloc(std::max({lengthOf(a), lengthOf(b), lengthOf(m)}) + 1);
    qor::StackFrame frame;
    if (Ilt(a, b))
        IVsub(r, Iadd(a, m), b);
    else
        IVsub(r, a, b);
    return r;
}

Integer Imulmod(const uint16_t* a, const uint16_t* b, const uint16_t* m) {
    Integer r = qor::IntegerAlloc(static_cast<int>(lengthOf(m)));
    qor::StackFrame frame;
    IVmod(r, Imul(a, b), m);
    return r;
}

Integer Isqrmod(const uint16_t* a, const uint16_t* m) {
    return Imulmod(a, a, m);
}

Integer Iinvmod(const uint16_t* a, const uint16_t* m) {
    // Each round keeps s * a = x and t * a = y modulo m. When y reaches 0, x is the gcd, and if
    // that is 1, s is the inverse. For a = 3, m = 7: (x, y) goes (7, 3), (3, 1), (1, 0) while (s,
    // t) goes (0, 1), (1, -2), (-2, 7); s = -2 then becomes 5.
    int size = static_cast<int>(std::max(lengthOf(a), lengthOf(m))) + 1;
    Integer result = qor::IntegerAlloc(size);
    qor::StackFrame frame;
    // (x, y) = (m, a), coefficients (s, t) = (0, 1).
    Integer x = qor::IntegerAlloc(size), y = qor::IntegerAlloc(size);
    Integer s = qor::IntegerAlloc(size), t = qor::IntegerAlloc(size);
    IVcopy(x, m);
    IVcopy(y, a);
    IVnormalize(x);
    IVnormalize(y);
    IVcopy(s, Iushort(0));
    IVcopy(t, Iushort(1));
    while (y[0] != qor::kSignZero) {
        // Frees the quotient, remainder and products of each round, so stack use does not grow
        // with the number of rounds. x, y, s and t were allocated outside and persist.
        qor::StackFrame step;
        Integer q = nullptr, r = nullptr;
        IPdivmod(&q, &r, x, y);
        Integer next = Isub(s, Imul(q, t));
        // The order matters: x must take the old y before y is overwritten, and s the old t.
        IVcopy(x, y);
        IVcopy(y, r);
        IVcopy(s, t);
        IVcopy(t, next);
    }
    if (s[0] == qor::kSignNegative)
        IVadd(result, s, m);
    else
        IVcopy(result, s);
    return result;
}

Integer Ipowmod(const uint16_t* b, const uint16_t* e, const uint16_t* m) {
    size_t nm = lengthOf(m);
    // Tested before any work, as all the paths below divide by m or need its inverse.
    if (nm == 0) qor::IntegerFatal("division by zero");
    Integer out = qor::IntegerAlloc(static_cast<int>(nm));
    size_t n = lm::LimbsFor(nm);
    lm::LimbBuffer<> buf(3 * n);
    uint64_t* mod = buf.get();
    uint64_t* base = mod + n;
    uint64_t* y = base + n;
    lm::DigitsToLimbs(m + 2, nm, mod, n);
    reduce(b, mod, n, base);
    const uint16_t* digits = e + 2;
    size_t ne = lengthOf(e);
    if (nm == 1 && m[2] == 1) {
        lm::Clear(y, n);  // everything is 0 mod 1
    } else if ((mod[0] & 1) == 0) {
        powDivide(mod, n, base, digits, ne, y);
    } else if (n == 16) {
        // Passing the limb count as a type makes it a compile-time constant for 1024-bit moduli
        // (16 * 64 bits).
        powMont(mod, std::integral_constant<size_t, 16>{}, base, digits, ne, y);
    } else {
        powMont(mod, n, base, digits, ne, y);
    }
    lm::LimbsToDigits(y, n, out + 2, nm);
    // The result is below m but can have fewer digits; 2^10 mod 1000 = 24 is such a case once m
    // has several digits.
    IVnormalize(out);
    return out;
}

Integer Imulmod_known_inverse(const uint16_t* a, const uint16_t* b, const uint16_t* m,
                              const uint16_t* r) {
    Integer out = qor::IntegerAlloc(qor::IntegerLength(m));
    qor::StackFrame frame;
    IVknownmod(out, Imul(a, b), m, r);
    return out;
}

Integer Isqrmod_known_inverse(const uint16_t* a, const uint16_t* m, const uint16_t* r) {
    return Imulmod_known_inverse(a, a, m, r);
}

Integer Ipowmod_known_inverse(const uint16_t* b, const uint16_t* e, const uint16_t* m,
                              const uint16_t* r) {
    int nm = qor::IntegerLength(m);
    Integer out = qor::IntegerAlloc(nm);
    qor::StackFrame frame;
    // The table and the running result stay on the stack for the whole call;
    // every product brackets its own temporaries.
    struct Ops {
        const uint16_t* b;
        const uint16_t* m;
        const uint16_t* r;
        int nm;
        Integer y;
        uint16_t* table = nullptr;  // the entries, nm + 2 words apart
        Integer entry(size_t i) { return table + i * qor::IntegerWords(nm); }
        void build(size_t count) {
            table = lalloca(static_cast<int32_t>(count) * qor::IntegerWords(nm));
            // Reduced even though it is 1, so that a modulus of 1 gives 0 for a zero exponent.
            IVcopy(entry(0), Imod(Iushort(1), m));  // 1 mod m
            for (size_t i = 1; i < count; ++i) mulInto(entry(i), entry(i - 1), b);
        }
        void mulInto(Integer dst, const uint16_t* x, const uint16_t* z) {
            qor::StackFrame step;
            // The product is finished in its own storage and then copied, so dst may also be an
            // operand, as in square().
            IVcopy(dst, Imulmod_known_inverse(x, z, m, r));
        }
        void load(unsigned i) { IVcopy(y, entry(i)); }
        void square() { mulInto(y, y, y); }
        void multiply(unsigned i) { mulInto(y, y, entry(i)); }
    } ops{b, m, r, nm, qor::IntegerAlloc(nm)};
    qor::WindowPower(ops, e + 2, static_cast<size_t>(qor::IntegerLength(e)));
    // ops.y lies inside the frame and would be lost when it closes, so its value moves to out
    // first.
    IVcopy(out, ops.y);
    return out;
}
