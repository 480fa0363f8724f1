#include "agent/security/crypto/integer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "agent/security/crypto/limbs.h"
#include "foundation/runtime/qormem.h"

namespace lm = qor::limbs;
using qor::kSignNegative;
using qor::kSignPositive;
using qor::kSignZero;

namespace {

// Effective digit count: the sign word decides zero, zero top digits do not count.
size_t digitsOf(const uint16_t* a) {
    if (a[0] == kSignZero) return 0;
    return lm::Length(a + 2, a[1]);
}

// -1, 0 or 1.
int signOf(const uint16_t* a) {
    if (digitsOf(a) == 0) return 0;
    return a[0] == kSignNegative ? -1 : 1;
}

uint16_t signWord(int s) {
    return s == 0 ? kSignZero : s < 0 ? kSignNegative : kSignPositive;
}

uint16_t countWord(size_t n) {
    if (n > 0xFFFF) qor::IntegerFatal("result longer than 65535 digits");
    return static_cast<uint16_t>(n);
}

// Sets sign and count and normalizes.
void finish(Integer r, int sign, size_t n) {
    // sign may be nonzero for a zero result and n may include zero top digits; IVnormalize
    // corrects both.
    r[0] = signWord(sign);
    r[1] = countWord(n);
    IVnormalize(r);
}

// Sets r to |a|'s digits with the given sign.
void assign(Integer r, const uint16_t* a, int sign) {
    size_t n = digitsOf(a);
    std::memmove(r + 2, a + 2, n * sizeof(uint16_t));
    finish(r, n == 0 ? 0 : sign, n);
}

int absCompare(const uint16_t* a, const uint16_t* b) {
    return lm::Compare(a + 2, digitsOf(a), b + 2, digitsOf(b));
}

int compare(const uint16_t* a, const uint16_t* b) {
    int sa = signOf(a), sb = signOf(b);
    // Between two negatives the larger magnitude is the smaller number: for -5 and -3 absCompare
    // gives 1 and the result is -1.
    if (sa != sb) return sa < sb ? -1 : 1;
    int c = absCompare(a, b);
    return sa < 0 ? -c : c;
}

// r = a*sa + b*sb, with sa and sb the signs to use.
void addSigned(Integer r, const uint16_t* a, int sa, const uint16_t* b, int sb) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    if (na == 0) return assign(r, b, sb);
    if (nb == 0) return assign(r, a, sa);
    // The larger magnitude leads; on equal magnitudes the second does.
    bool bLeads = absCompare(a, b) <= 0;
    const uint16_t* big = bLeads ? b : a;
    const uint16_t* small = bLeads ? a : b;
    size_t nBig = bLeads ? nb : na, nSmall = bLeads ? na : nb;
    // Example: 5 + (-7) has b leading, so the digits are 7 - 5 = 2 and the sign is b's, giving -2.
    // Subtracting the smaller from the larger keeps lm::Sub from going below zero.
    int sign = bLeads ? sb : sa;
    if (sa == sb) {
        uint16_t carry = lm::Add(big + 2, nBig, small + 2, nSmall, r + 2);
        r[2 + nBig] = carry;
        finish(r, sign, nBig + 1);
    } else {
        lm::Sub(big + 2, nBig, small + 2, nSmall, r + 2);
        finish(r, sign, nBig);
    }
}

// q = |a| div |b| (na - nb + 1 digits of room, may be null) and r = |a| mod |b|
// (nb digits of room, may be null), unsigned. q and r may be a or b.
void divMagnitudes(uint16_t* q, uint16_t* r, const uint16_t* a, size_t na, const uint16_t* b,
                   size_t nb) {
    size_t la = lm::LimbsFor(na), lb = lm::LimbsFor(nb);
    size_t lq = la - lb + 1;
    // One buffer holds both operands, quotient, remainder and scratch in turn. The operands are
    // copied in before any result is written, which is why q and r may share storage with a or b.
    lm::LimbBuffer<> buf(la + lb + lq + lb + lm::DivScratch(la, lb));
    uint64_t* u = buf.get();
    uint64_t* v = u + la;
    uint64_t* lqo = v + lb;
    uint64_t* lr = lqo + lq;
    uint64_t* scratch = lr + lb;
    lm::DigitsToLimbs(a, na, u, la);
    lm::DigitsToLimbs(b, nb, v, lb);
    if (lb == 1) {
        lr[0] = lm::DivRem1(u, la, v[0], lqo);
    } else {
        lm::DivRem(u, la, v, lb, lqo, lr, scratch);
    }
    // The limbs may have room for more digits than the result can fill. For 5 digits by 2 the
    // quotient has 2 limbs, or 8 digits, but fills at most 5 - 2 + 1 = 4, so writing 4 loses
    // nothing.
    if (q != nullptr) lm::LimbsToDigits(lqo, lq, q, na - nb + 1);
    if (r != nullptr) lm::LimbsToDigits(lr, lb, r, nb);
}

// The division every form shares: q (Ldiv room) and r (divisor's count of
// room), either may be null.
void divide(Integer q, Integer r, const uint16_t* a, const uint16_t* b) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    if (nb == 0) qor::IntegerFatal("division by zero");
    // Signs are read before q or r is written, as either may be an operand. Division rounds toward
    // zero and the remainder takes the dividend's sign: -7 by 2 gives -3 and -1.
    int sa = signOf(a), sb = signOf(b);
    // A dividend smaller than the divisor is its own remainder. r is written before q, because q
    // may be a and setting it to zero would wipe the sign and count still needed.
    if (na < nb || absCompare(a, b) < 0) {
        if (r != nullptr) assign(r, a, sa);
        if (q != nullptr) finish(q, 0, 0);
        return;
    }
    if (nb == 1) {
        uint16_t d = b[2];
        uint16_t rem = 0;
        if (q != nullptr) {
            std::memmove(q + 2, a + 2, na * sizeof(uint16_t));
            rem = lm::DivRem1(q + 2, na, d, q + 2);
        } else {
            rem = Imodushort(a, d);
        }
        if (q != nullptr) finish(q, sa * sb, na);
        if (r != nullptr) {
            r[2] = rem;
            finish(r, sa, 1);
        }
        return;
    }
    divMagnitudes(q != nullptr ? q + 2 : nullptr, r != nullptr ? r + 2 : nullptr, a + 2, na, b + 2,
                  nb);
    if (q != nullptr) finish(q, sa * sb, na - nb + 1);
    if (r != nullptr) finish(r, sa, nb);
}

size_t ldiv(const uint16_t* a, const uint16_t* b) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    return na >= nb ? na - nb + 1 : 0;
}

// Room an Integer operation takes on the stack, with sign and count.
Integer allocDigits(size_t n) {
    // Two more words hold sign and count. The digits are left undefined, so callers must fill them
    // before they are read.
    Integer r = lalloca(static_cast<int32_t>(countWord(n)) + 2);
    r[0] = kSignPositive;
    r[1] = static_cast<uint16_t>(n);
    return r;
}

}  // namespace

int qor::IntegerLength(const uint16_t* a) {
    return static_cast<int>(digitsOf(a));
}

Integer qor::IntegerAlloc(int digits) {
    return allocDigits(digits > 0 ? static_cast<size_t>(digits) : 0);
}

void IVnormalize(Integer a) {
    size_t n = a[0] == kSignZero ? 0 : lm::Length(a + 2, a[1]);
    a[1] = static_cast<uint16_t>(n);
    if (n == 0) a[0] = kSignZero;
}

Integer Iushort(uint16_t v) {
    Integer r = allocDigits(v == 0 ? 0 : 1);
    if (v == 0) {
        r[0] = kSignZero;
    } else {
        r[2] = v;
    }
    return r;
}

Integer Icopy(const uint16_t* a) {
    Integer r = allocDigits(a[1]);
    IVcopy(r, a);
    return r;
}

void IVcopy(Integer dst, const uint16_t* src) {
    std::memmove(dst, src, (size_t{src[1]} + 2) * sizeof(uint16_t));
}

Integer Iheap_copy(const uint16_t* a) {
    size_t words = size_t{a[1]} + 2;
    auto* r = static_cast<Integer>(QOR_MALLOC(words * sizeof(uint16_t)));
    if (r == nullptr) qor::IntegerFatal("out of memory for a heap copy");
    std::memcpy(r, a, words * sizeof(uint16_t));
    return r;
}

void Iheap_del(Integer a) {
    if (a != nullptr) QOR_FREE(a);
}

uint16_t Ladd(const uint16_t* a, const uint16_t* b) {
    // Only equal signs can carry into a new digit, as 0xFFFF + 1 does; with opposite signs the
    // result is no longer than the longer operand.
    size_t n = std::max(digitsOf(a), digitsOf(b));
    return countWord(n + (signOf(a) == signOf(b) ? 1 : 0));
}

void IVadd(Integer r, const uint16_t* a, const uint16_t* b) {
    addSigned(r, a, signOf(a), b, signOf(b));
}

Integer Iadd(const uint16_t* a, const uint16_t* b) {
    Integer r = allocDigits(Ladd(a, b));
    IVadd(r, a, b);
    return r;
}

uint16_t Lsub(const uint16_t* a, const uint16_t* b) {
    size_t n = std::max(digitsOf(a), digitsOf(b));
    return countWord(n + (signOf(a) == -signOf(b) ? 1 : 0));
}

void IVsub(Integer r, const uint16_t* a, const uint16_t* b) {
    addSigned(r, a, signOf(a), b, -signOf(b));
}

Integer Isub(const uint16_t* a, const uint16_t* b) {
    Integer r = allocDigits(Lsub(a, b));
    IVsub(r, a, b);
    return r;
}

Integer Ineg(const uint16_t* a) {
    Integer r = Icopy(a);
    IVneg(r);
    return r;
}

void IVneg(Integer a) {
    if (a[0] == kSignPositive)
        a[0] = kSignNegative;
    else if (a[0] == kSignNegative)
        a[0] = kSignPositive;
}

uint16_t Lmul(const uint16_t* a, const uint16_t* b) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    return countWord(na == 0 || nb == 0 ? 0 : na + nb);
}

void IVmul(Integer r, const uint16_t* a, const uint16_t* b) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    if (na == 0 || nb == 0) return finish(r, 0, 0);
    int sign = signOf(a) * signOf(b);
    size_t la = lm::LimbsFor(na), lb = lm::LimbsFor(nb);
    lm::LimbBuffer<> buf(2 * (la + lb) + lm::MulScratch<uint64_t>(la, lb));
    uint64_t* x = buf.get();
    uint64_t* y = x + la;
    uint64_t* p = y + lb;
    lm::DigitsToLimbs(a + 2, na, x, la);
    lm::DigitsToLimbs(b + 2, nb, y, lb);
    // The operands are in limbs by now and the product grows in p, so r may be a or b. p starts at
    // zero because MulAcc adds to what is there.
    lm::Clear(p, la + lb);
    lm::MulAcc(x, la, y, lb, p, la + lb, p + la + lb);
    lm::LimbsToDigits(p, la + lb, r + 2, na + nb);
    finish(r, sign, na + nb);
}

Integer Imul(const uint16_t* a, const uint16_t* b) {
    Integer r = allocDigits(Lmul(a, b));
    IVmul(r, a, b);
    return r;
}

Integer Isqr(const uint16_t* a) {
    return Imul(a, a);
}

uint16_t Ldiv(const uint16_t* a, const uint16_t* b) {
    return countWord(ldiv(a, b));
}

void IVdiv(Integer q, const uint16_t* a, const uint16_t* b) {
    divide(q, nullptr, a, b);
}

Integer Idiv(const uint16_t* a, const uint16_t* b) {
    Integer q = allocDigits(ldiv(a, b));
    IVdiv(q, a, b);
    return q;
}

void IVmod(Integer r, const uint16_t* a, const uint16_t* b) {
    divide(nullptr, r, a, b);
}

Integer Imod(const uint16_t* a, const uint16_t* b) {
    Integer r = allocDigits(digitsOf(b));
    IVmod(r, a, b);
    return r;
}

void IPdivmod(Integer* q, Integer* r, const uint16_t* a, const uint16_t* b) {
    *q = allocDigits(ldiv(a, b));
    *r = allocDigits(std::max(digitsOf(b), size_t{1}));
    divide(*q, *r, a, b);
}

// Works in place and leaves the sign word alone, so rem is the remainder of the magnitude: -7 by 2
// leaves a = -3 and rem = 1, where IVmod would give -1.
void IVdivmodushort(Integer a, uint16_t d, uint16_t* rem) {
    if (d == 0) qor::IntegerFatal("division by zero");
    size_t n = digitsOf(a);
    uint16_t rest = lm::DivRem1(a + 2, n, d, a + 2);
    if (rem != nullptr) *rem = rest;
    a[1] = static_cast<uint16_t>(n);
    IVnormalize(a);
}

uint16_t Imodushort(const uint16_t* a, uint16_t d) {
    if (d == 0) qor::IntegerFatal("division by zero");
    uint32_t rem = 0;
    // Takes digits from the top. rem stays below d, so rem * 2^16 plus a digit fits 32 bits. For
    // 65538, digits 2 and 1, modulo 10: first 1, then 65538 % 10 = 8.
    for (size_t i = digitsOf(a); i-- > 0;) rem = ((rem << 16) | a[2 + i]) % d;
    return static_cast<uint16_t>(rem);
}

uint16_t Lgcd(const uint16_t* a, const uint16_t* b) {
    return countWord(std::max(digitsOf(a), digitsOf(b)));
}

void IVgcd(Integer r, const uint16_t* a, const uint16_t* b) {
    size_t na = digitsOf(a), nb = digitsOf(b);
    if (absCompare(a, b) < 0) std::swap(a, b), std::swap(na, nb);
    if (nb == 0) return assign(r, a, na == 0 ? 0 : 1);
    // Euclid on limbs: (x, y) becomes (y, x mod y) until y is zero.
    size_t n = lm::LimbsFor(na);
    lm::LimbBuffer<> buf(4 * n + 1 + lm::DivScratch(n, n));
    uint64_t* x = buf.get();
    uint64_t* y = x + n;
    uint64_t* rem = y + n;
    uint64_t* quot = rem + n;
    uint64_t* scratch = quot + n + 1;
    lm::DigitsToLimbs(a + 2, na, x, n);
    lm::DigitsToLimbs(b + 2, nb, y, n);
    size_t nx = lm::Length(x, n), ny = lm::Length(y, n);
    while (ny > 1) {
        lm::Clear(rem, ny);
        lm::DivRem(x, nx, y, ny, quot, rem, scratch);
        // The swaps rotate three buffers, so no limbs are copied: the old y becomes x, the
        // remainder becomes y, and the old x is reused for the next remainder.
        std::swap(x, y);
        std::swap(y, rem);
        nx = ny;
        ny = lm::Length(y, ny);
    }
    if (ny == 1) {
        // Once y fits one limb, one division brings x below it and std::gcd finishes: for 48 and
        // 18, gcd(48 mod 18 = 12, 18) = 6. When y is already 0, x is the gcd.
        uint64_t g = std::gcd(lm::DivRem1(x, nx, y[0], quot), y[0]);
        x[0] = g;
        nx = 1;
    }
    // The gcd is at most |b|, so na digits hold it.
    size_t digits = std::min(4 * nx, na);
    lm::LimbsToDigits(x, nx, r + 2, digits);
    finish(r, 1, digits);
}

Integer Igcd(const uint16_t* a, const uint16_t* b) {
    Integer r = allocDigits(Lgcd(a, b));
    IVgcd(r, a, b);
    return r;
}

uint16_t Llshift(const uint16_t* a, int s) {
    if (s < 0) qor::IntegerFatal("negative shift");
    size_t n = digitsOf(a);
    if (n == 0) return 0;
    // A new top digit is needed only when set bits leave the old one: 0x4000 has one leading zero,
    // so a shift by 1 fits and by 2 does not.
    size_t grow = cnt0(a[1 + n]) < s % 16 ? 1 : 0;
    return countWord(n + static_cast<size_t>(s / 16) + grow);
}

void IVlshift(Integer r, const uint16_t* a, int s) {
    size_t n = digitsOf(a);
    size_t len = Llshift(a, s);
    int sign = signOf(a);
    if (n == 0) return finish(r, 0, 0);
    size_t q = static_cast<size_t>(s / 16);
    int bits = s % 16;
    // From the top down, so that r may be a.
    uint16_t out = 0;
    if (bits != 0) out = static_cast<uint16_t>(a[2 + n - 1] >> (16 - bits));
    for (size_t i = n; i-- > 0;) {
        uint16_t lower =
            i > 0 && bits != 0 ? static_cast<uint16_t>(a[2 + i - 1] >> (16 - bits)) : 0;
        r[2 + i + q] = static_cast<uint16_t>(a[2 + i] << bits | lower);
    }
    // Written only when Llshift counted it, since otherwise r may have no room there. The low q
    // digits are cleared last, after their old values have been moved up.
    if (len > n + q) r[2 + n + q] = out;
    std::fill(r + 2, r + 2 + q, uint16_t{0});
    finish(r, sign, len);
}

Integer Ilshift(const uint16_t* a, int s) {
    Integer r = allocDigits(Llshift(a, s));
    IVlshift(r, a, s);
    return r;
}

uint16_t Lrshift(const uint16_t* a, int s) {
    if (s < 0) qor::IntegerFatal("negative shift");
    size_t n = digitsOf(a);
    size_t q = static_cast<size_t>(s / 16);
    return static_cast<uint16_t>(q >= n ? 0 : n - q);
}

void IVrshift(Integer r, const uint16_t* a, int s) {
    size_t n = digitsOf(a);
    size_t len = Lrshift(a, s);
    // The magnitude is shifted and the sign kept, so the result rounds toward zero: -5 >> 1 is -2.
    int sign = signOf(a);
    if (len == 0) return finish(r, 0, 0);
    size_t q = static_cast<size_t>(s / 16);
    int bits = s % 16;
    // From the bottom up, so that r may be a.
    for (size_t i = 0; i < len; ++i) {
        // Joins a digit with the one above, so bits leaving the upper enter the lower. For
        // 0x12345678 >> 4 the first pair gives 0x4567 in its low word, then 0x1234 >> 4 gives
        // 0x0123.
        uint32_t pair = a[2 + i + q] | (i + q + 1 < n ? uint32_t{a[2 + i + q + 1]} << 16 : 0);
        r[2 + i] = static_cast<uint16_t>(pair >> bits);
    }
    finish(r, sign, len);
}

Integer Irshift(const uint16_t* a, int s) {
    Integer r = allocDigits(Lrshift(a, s));
    IVrshift(r, a, s);
    return r;
}

int Ile(const uint16_t* a, const uint16_t* b) {
    return compare(a, b) <= 0 ? 1 : 0;
}
int Ige(const uint16_t* a, const uint16_t* b) {
    return Ile(b, a);
}
int Igt(const uint16_t* a, const uint16_t* b) {
    return Ile(a, b) ? 0 : 1;
}
int Ilt(const uint16_t* a, const uint16_t* b) {
    return Ile(b, a) ? 0 : 1;
}
int Ieq(const uint16_t* a, const uint16_t* b) {
    return compare(a, b) == 0 ? 1 : 0;
}
int Ineq(const uint16_t* a, const uint16_t* b) {
    return compare(a, b) != 0 ? 1 : 0;
}
int Iabsle(const uint16_t* a, const uint16_t* b) {
    return absCompare(a, b) <= 0 ? 1 : 0;
}

int Ibit(const uint16_t* a, int i) {
    // Bits are those of the magnitude. Beyond the stored digits they read as 0, and Isetbit and
    // Iclearbit change nothing there, so they cannot lengthen a number.
    if (i < 0 || i / 16 >= a[1]) return 0;
    return (a[2 + i / 16] >> (i % 16)) & 1;
}

void Isetbit(Integer a, int i) {
    if (i < 0 || i / 16 >= a[1]) return;
    a[2 + i / 16] = static_cast<uint16_t>(a[2 + i / 16] | 1u << (i % 16));
}

void Iclearbit(Integer a, int i) {
    if (i < 0 || i / 16 >= a[1]) return;
    a[2 + i / 16] = static_cast<uint16_t>(a[2 + i / 16] & ~(1u << (i % 16)));
}

int Ihighbit(const uint16_t* a) {
    return Ibitlength(a) - 1;
}

int Ibitlength(const uint16_t* a) {
    size_t n = digitsOf(a);
    // 65536 has two digits, the top one 1 with 15 leading zeros: 32 - 15 = 17 bits. Zero has
    // length 0, so Ihighbit gives -1 for it.
    return n == 0 ? 0 : static_cast<int>(16 * n) - Icnt0(a);
}

int Icnt0(const uint16_t* a) {
    size_t n = digitsOf(a);
    return n == 0 ? 0 : cnt0(a[1 + n]);
}

int cnt0(uint16_t w) {
    return w == 0 ? 16 : lm::LeadingZeros(w);
}

int Ieven(const uint16_t* a) {
    return digitsOf(a) == 0 || (a[2] & 1) == 0 ? 1 : 0;
}

int Iodd(const uint16_t* a) {
    return Ieven(a) ? 0 : 1;
}

int cipher(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
    std::printf("unknown cipher '%c'(%ud) encountered in string\n", ch, static_cast<unsigned>(ch));
    return 0;
}

int decipher(int d) {
    return d < 10 ? '0' + d : 'a' + d - 10;
}

Integer atoI(const char* text, int radix) {
    if (radix < 2 || radix > 36) qor::IntegerFatal("radix outside 2 to 36");
    size_t length = std::strlen(text);
    // Every character adds fewer than 7 bits, even one whose value is above the radix.
    Integer r = allocDigits((7 * length + 15) / 16 + 1);
    size_t n = 0;
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    for (; *p != '\0'; ++p) {
        // value = value * radix + digit
        uint32_t c = static_cast<uint32_t>(cipher(static_cast<unsigned char>(*p)));
        for (size_t i = 0; i < n; ++i) {
            // At most 0xFFFF * 36 plus a small carry, so t fits 32 bits. Taking the last 0 of
            // "70000" after 7000 makes t = 70000 = 0x11170: 0x1170 stays and the carry 1 becomes a
            // second digit.
            uint32_t t = uint32_t{r[2 + i]} * static_cast<uint32_t>(radix) + c;
            r[2 + i] = static_cast<uint16_t>(t);
            c = t >> 16;
        }
        if (c != 0) r[2 + n++] = static_cast<uint16_t>(c);
    }
    finish(r, negative ? -1 : 1, n);
    return r;
}

char* Itoa(const uint16_t* a, int radix) {
    if (radix < 2 || radix > 36) qor::IntegerFatal("radix outside 2 to 36");
    size_t n = digitsOf(a);
    // Each character takes at least floor(log2 radix) bits of the value.
    int bitsPerChar = 31 - __builtin_clz(static_cast<unsigned>(radix));
    size_t chars =
        (16 * n + static_cast<size_t>(bitsPerChar) - 1) / static_cast<size_t>(bitsPerChar);
    // Two extra bytes hold a minus sign and the terminator. In radix 10 a character counts for 3
    // bits, so one digit gets (16 + 2) / 3 = 6 characters where 65535 needs 5.
    size_t bytes = chars + 2;
    auto* text = reinterpret_cast<char*>(lalloca(static_cast<int32_t>((bytes + 1) / 2)));
    size_t pos = chars + 1;
    text[pos] = '\0';
    if (n == 0) {
        text[--pos] = '0';
        return text + pos;
    }
    // Opened after text was allocated: the frame releases work on return, while the text stays
    // valid until the caller's own mark is popped. The pointer returned may lie past the start of
    // the buffer.
    qor::StackFrame frame;
    Integer work = allocDigits(n);
    assign(work, a, 1);
    while (work[1] != 0) {
        uint16_t d = 0;
        IVdivmodushort(work, static_cast<uint16_t>(radix), &d);
        text[--pos] = static_cast<char>(decipher(d));
    }
    if (signOf(a) < 0) text[--pos] = '-';
    return text + pos;
}

void IVnorminvert(Integer r, const uint16_t* m) {
    size_t n = digitsOf(m);
    if (n == 0) qor::IntegerFatal("division by zero");
    qor::StackFrame frame;
    // 2^(32n - 1): 2n digits, the top one 0x8000.
    Integer power = allocDigits(2 * n);
    std::fill(power + 2, power + 2 + 2 * n, uint16_t{0});
    power[1 + 2 * n] = 0x8000;
    // The quotient can take n + 1 digits, as for m = 0x8000, where 2^31 / m = 2^16; r needs that
    // room.
    divide(r, nullptr, power, m);
}

Integer Iprecomputemod(const uint16_t* m) {
    Integer r = allocDigits(digitsOf(m) + 1);
    IVnorminvert(r, m);
    return r;
}

void IVknownmod(Integer out, const uint16_t* x, const uint16_t* m, const uint16_t* r) {
    int n = static_cast<int>(digitsOf(m));
    if (n == 0) qor::IntegerFatal("division by zero");
    qor::StackFrame frame;
    // Barrett reduction: r is 2^(32n - 1) / m, so the two shifts, 16n and 16n - 1 bits, give a
    // quotient estimate. For m = 32769, r = 65534 and x = 10^9: 15258 * 65534 >> 15 = 30515, a =
    // 53965, and one subtraction gives 21196.
    Integer s = Imul(Irshift(x, 16 * n), r);
    Integer a = Isub(x, Imul(Irshift(s, 16 * n - 1), m));
    if (signOf(a) < 0) {
        a = Iadd(a, m);
    } else {
        for (int i = 0; i < 4 && absCompare(a, m) >= 0; ++i) a = Isub(a, m);
    }
    // Outside the reciprocal's range (x >= m^2, or m without its top bit): divide.
    if (signOf(a) < 0 || absCompare(a, m) >= 0) {
        a = Imod(x, m);
        if (signOf(a) < 0) a = Iadd(a, m);
    }
    // out is written last, after x and m have been used, so it may be either of them; the
    // temporaries go when the frame ends.
    IVcopy(out, a);
}
