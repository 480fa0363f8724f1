// Digit-vector kernels over any unsigned digit type D: the 16-bit digits of
// the Integer form (the kara unit) and the 64-bit limbs the hot paths convert
// to. Vectors are plain arrays, least significant digit first, with no sign
// or count; every function states the room it needs.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace qor::limbs {

template <class D>
struct WideOf;
template <>
struct WideOf<uint16_t> {
    using type = uint32_t;
};
template <>
struct WideOf<uint64_t> {
    using type = unsigned __int128;
};
// Holds the product of two digits plus two digits.
template <class D>
using Wide = typename WideOf<D>::type;
template <class D>
inline constexpr int kBits = static_cast<int>(sizeof(D) * 8);

// Below this many digits in the shorter operand the product is schoolbook.
template <class D>
inline constexpr size_t kKaratsubaFrom = 34;
template <>
inline constexpr size_t kKaratsubaFrom<uint64_t> = 32;

template <class D>
inline void Clear(D* r, size_t n) {
    std::fill(r, r + n, D{0});
}

template <class D>
inline void Copy(D* r, const D* a, size_t n) {
    std::copy(a, a + n, r);
}

// The length of a without its zero top digits.
template <class D>
inline size_t Length(const D* a, size_t n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

// -1, 0 or 1 as the value a[0..na) is below, equal to or above b[0..nb).
template <class D>
inline int Compare(const D* a, size_t na, const D* b, size_t nb) {
    na = Length(a, na);
    nb = Length(b, nb);
    if (na != nb) return na < nb ? -1 : 1;
    for (size_t i = na; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// r[0..na) = a + b with na >= nb; returns the carry out (0 or 1). r may be a or b.
template <class D>
inline D Add(const D* a, size_t na, const D* b, size_t nb, D* r) {
    D c = 0;
    size_t i = 0;
    for (; i < nb; ++i) {
        Wide<D> s = Wide<D>{a[i]} + b[i] + c;
        r[i] = static_cast<D>(s);
        c = static_cast<D>(s >> kBits<D>);
    }
    for (; i < na; ++i) {
        Wide<D> s = Wide<D>{a[i]} + c;
        r[i] = static_cast<D>(s);
        c = static_cast<D>(s >> kBits<D>);
    }
    return c;
}

// r[0..na) = a - b with na >= nb; returns the borrow out (0 or 1). r may be a or b.
template <class D>
inline D Sub(const D* a, size_t na, const D* b, size_t nb, D* r) {
    D borrow = 0;
    size_t i = 0;
    for (; i < nb; ++i) {
        Wide<D> d = Wide<D>{a[i]} - b[i] - borrow;
        r[i] = static_cast<D>(d);
        borrow = static_cast<D>((d >> kBits<D>)&1);
    }
    for (; i < na; ++i) {
        Wide<D> d = Wide<D>{a[i]} - borrow;
        r[i] = static_cast<D>(d);
        borrow = static_cast<D>((d >> kBits<D>)&1);
    }
    return borrow;
}

// r[0..rn) += c; returns the carry out of the top.
template <class D>
inline D AddDigit(D* r, size_t rn, D c) {
    for (size_t i = 0; i < rn && c != 0; ++i) {
        r[i] = static_cast<D>(r[i] + c);
        c = r[i] < c ? 1 : 0;
    }
    return c;
}

// r[0..rn) += a[0..n) with n <= rn, the carry running up to r's top; returns
// the carry out of the top.
template <class D>
inline D AddTo(const D* a, size_t n, D* r, size_t rn) {
    D c = Add(r, n, a, n, r);
    return AddDigit(r + n, rn - n, c);
}

// r[0..rn) -= a[0..n) with n <= rn, the borrow running up to r's top; returns
// the borrow out of the top.
template <class D>
inline D SubFrom(const D* a, size_t n, D* r, size_t rn) {
    D borrow = Sub(r, n, a, n, r);
    for (size_t i = n; i < rn && borrow != 0; ++i) {
        borrow = r[i] == 0 ? 1 : 0;
        r[i] = static_cast<D>(r[i] - 1);
    }
    return borrow;
}

// r = abs(a - b) over max(na, nb) digits; returns 1 when b > a, else 0 (equal
// operands give a cleared r and 0). r may be a or b.
template <class D>
inline int AbsDiff(const D* a, size_t na, const D* b, size_t nb, D* r) {
    int cmp = Compare(a, na, b, nb);
    size_t n = std::max(na, nb);
    if (cmp == 0) {
        Clear(r, n);
        return 0;
    }
    if (cmp < 0) std::swap(a, b), std::swap(na, nb);
    // |a| > |b| by value, but the raw lengths can still be the other way round.
    size_t la = Length(a, na), lb = Length(b, nb);
    Sub(a, la, b, lb, r);
    Clear(r + la, n - la);
    return cmp < 0 ? 1 : 0;
}

// r[0..n) += a[0..n) * m; returns the carry digit.
template <class D>
inline D MulAdd1(D* r, const D* a, size_t n, D m) {
    D c = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide<D> t = Wide<D>{a[i]} * m + r[i] + c;
        r[i] = static_cast<D>(t);
        c = static_cast<D>(t >> kBits<D>);
    }
    return c;
}

// r[0..n) -= a[0..n) * m; returns the borrow digit.
template <class D>
inline D SubMul1(D* r, const D* a, size_t n, D m) {
    D borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide<D> p = Wide<D>{a[i]} * m + borrow;
        D lo = static_cast<D>(p);
        borrow = static_cast<D>(p >> kBits<D>);
        D ri = r[i];
        r[i] = static_cast<D>(ri - lo);
        borrow = static_cast<D>(borrow + (ri < lo ? 1 : 0));
    }
    return borrow;
}

// r[0..rn) += a * b by the schoolbook method, rn >= na + nb; returns the carry
// out of the top.
template <class D>
inline D MulAccSchool(const D* a, size_t na, const D* b, size_t nb, D* r, size_t rn) {
    D net = 0;
    for (size_t i = 0; i < nb; ++i) {
        D c = MulAdd1(r + i, a, na, b[i]);
        net = static_cast<D>(net + AddDigit(r + i + na, rn - i - na, c));
    }
    return net;
}

// Scratch digits MulAcc needs for operands of na and nb digits.
template <class D>
inline size_t MulScratch(size_t na, size_t nb) {
    if (na < nb) std::swap(na, nb);
    if (nb < kKaratsubaFrom<D>) return 0;
    size_t m = nb / 2, ka = na - m, kb = nb - m;
    size_t own = (na + nb - m) + (ka + kb) + kb + ka;
    return own + std::max(MulScratch<D>(m, m), MulScratch<D>(ka, kb));
}

// r[0..rn) += a * b, rn >= na + nb; returns the carry out of the top.
// Karatsuba when the shorter operand has kKaratsubaFrom<D> digits or more,
// split after its lowest half: o = a_lo*b_lo + a_hi*b_hi*B^m is added at digit
// m and at digit 0, and the middle term (a_hi - a_lo)(b_lo - b_hi) at digit m
// with its sign. Intermediate sums may wrap at r's top; the carries and
// borrows out are counted, so the returned carry is exact. scratch holds
// MulScratch(na, nb) digits.
template <class D>
D MulAcc(const D* a, size_t na, const D* b, size_t nb, D* r, size_t rn, D* scratch) {
    if (na < nb) std::swap(a, b), std::swap(na, nb);
    if (nb == 0) return 0;
    if (nb < kKaratsubaFrom<D>) return MulAccSchool(a, na, b, nb, r, rn);
    size_t m = nb / 2, ka = na - m, kb = nb - m, lo = na + nb - m;
    D* o = scratch;
    D* t = o + lo;
    D* d1 = t + ka + kb;
    D* d2 = d1 + kb;
    D* child = d2 + ka;
    Clear(o, lo);
    // o never exceeds lo digits, so the carries out are zero.
    MulAcc(a, m, b, m, o, lo, child);
    MulAcc(a + m, ka, b + m, kb, o + m, lo - m, child);
    D net = AddTo(o, lo, r + m, rn - m);
    int s1 = AbsDiff(b, m, b + m, kb, d1);  // |b_lo - b_hi|, 1 when b_hi > b_lo
    int s2 = AbsDiff(a + m, ka, a, m, d2);  // |a_hi - a_lo|, 1 when a_lo > a_hi
    if (s1 == s2) {
        net = static_cast<D>(net + MulAcc(d2, ka, d1, kb, r + m, rn - m, child));
    } else {
        Clear(t, ka + kb);
        MulAcc(d2, ka, d1, kb, t, ka + kb, child);
        net = static_cast<D>(net - SubFrom(t, ka + kb, r + m, rn - m));
    }
    return static_cast<D>(net + AddTo(o, lo, r, rn));
}

// Leading zero bits of a non-zero digit.
template <class D>
inline int LeadingZeros(D d) {
    if constexpr (sizeof(D) == 8)
        return __builtin_clzll(d);
    else
        return __builtin_clz(d) - (32 - kBits<D>);
}

// r[0..n) = a << s (0 <= s < kBits); returns the bits shifted out. r may be a.
template <class D>
inline D ShiftLeft(const D* a, size_t n, int s, D* r) {
    if (s == 0) {
        Copy(r, a, n);
        return 0;
    }
    D out = static_cast<D>(a[n - 1] >> (kBits<D> - s));
    for (size_t i = n - 1; i > 0; --i)
        r[i] = static_cast<D>(a[i] << s | a[i - 1] >> (kBits<D> - s));
    r[0] = static_cast<D>(a[0] << s);
    return out;
}

// r[0..n) = a >> s (0 <= s < kBits), with hi shifted into the top. r may be a.
template <class D>
inline void ShiftRight(const D* a, size_t n, int s, D hi, D* r) {
    if (s == 0) {
        Copy(r, a, n);
        return;
    }
    for (size_t i = 0; i + 1 < n; ++i)
        r[i] = static_cast<D>(a[i] >> s | a[i + 1] << (kBits<D> - s));
    r[n - 1] = static_cast<D>(a[n - 1] >> s | hi << (kBits<D> - s));
}

// q[0..n) = a / d, returns a mod d; d != 0. q may be a.
template <class D>
inline D DivRem1(const D* a, size_t n, D d, D* q) {
    Wide<D> rem = 0;
    for (size_t i = n; i-- > 0;) {
        Wide<D> cur = rem << kBits<D> | a[i];
        q[i] = static_cast<D>(cur / d);
        rem = cur % d;
    }
    return static_cast<D>(rem);
}

// Scratch digits DivRem needs.
inline constexpr size_t DivScratch(size_t nu, size_t nv) {
    return nu + 1 + nv;
}

// Knuth's Algorithm D: q[0..nu-nv] = u / v and rem[0..nv) = u mod v, for
// nu >= nv >= 2 and v[nv-1] != 0. The estimate of each quotient digit is
// corrected against the divisor's second digit until it is at most one too
// large; a negative window then adds v back once. scratch holds
// DivScratch(nu, nv) digits; q and rem may not overlap u or v.
template <class D>
void DivRem(const D* u, size_t nu, const D* v, size_t nv, D* q, D* rem, D* scratch) {
    using W = Wide<D>;
    constexpr int k = kBits<D>;
    const W base = W{1} << k;
    int s = LeadingZeros(v[nv - 1]);
    D* vn = scratch;
    D* un = scratch + nv;
    ShiftLeft(v, nv, s, vn);
    un[nu] = ShiftLeft(u, nu, s, un);
    const D vTop = vn[nv - 1], vNext = vn[nv - 2];
    for (size_t j = nu - nv + 1; j-- > 0;) {
        W num = W{un[j + nv]} << k | un[j + nv - 1];
        W qhat = num / vTop;
        W rhat = num - qhat * vTop;
        while (qhat >= base || qhat * vNext > (rhat << k | un[j + nv - 2])) {
            --qhat;
            rhat += vTop;
            if (rhat >= base) break;
        }
        D borrow = SubMul1(un + j, vn, nv, static_cast<D>(qhat));
        D top = un[j + nv];
        un[j + nv] = static_cast<D>(top - borrow);
        if (top < borrow) {
            --qhat;
            D c = Add(un + j, nv, vn, nv, un + j);
            un[j + nv] = static_cast<D>(un[j + nv] + c);
        }
        q[j] = static_cast<D>(qhat);
    }
    ShiftRight(un, nv, s, un[nv], rem);
}

// -m^-1 mod 2^kBits for an odd m0.
template <class D>
inline D NegInverse(D m0) {
    D x = m0;  // right in the low 3 bits; each step doubles that
    for (int i = 0; i < 6; ++i)
        x = static_cast<D>(Wide<D>{x} * static_cast<D>(2 - static_cast<D>(Wide<D>{m0} * x)));
    return static_cast<D>(0 - x);
}

// Montgomery product r = a*b*R^-1 mod m with R = B^n, m odd and a, b < R. The
// result is below m whenever a*b < R*m (both operands reduced, or one of them
// below m); otherwise it is below R. n0 = -m^-1 mod B; t holds n + 2 digits.
// r may be a or b. N is size_t or a std::integral_constant for a fixed size.
template <class D, class N>
inline void MontMul(D* r, const D* a, const D* b, const D* m, N n, D n0, D* t) {
    using W = Wide<D>;
    constexpr int k = kBits<D>;
    Clear(t, n + 2);
    for (size_t i = 0; i < n; ++i) {
        D c = 0;
        const D bi = b[i];
        for (size_t j = 0; j < n; ++j) {
            W s = W{a[j]} * bi + t[j] + c;
            t[j] = static_cast<D>(s);
            c = static_cast<D>(s >> k);
        }
        W s = W{t[n]} + c;
        t[n] = static_cast<D>(s);
        t[n + 1] = static_cast<D>(s >> k);
        const D u = static_cast<D>(W{t[0]} * n0);
        s = W{u} * m[0] + t[0];
        c = static_cast<D>(s >> k);
        for (size_t j = 1; j < n; ++j) {
            s = W{u} * m[j] + t[j] + c;
            t[j - 1] = static_cast<D>(s);
            c = static_cast<D>(s >> k);
        }
        s = W{t[n]} + c;
        t[n - 1] = static_cast<D>(s);
        t[n] = static_cast<D>(t[n + 1] + static_cast<D>(s >> k));
    }
    bool over = t[n] != 0;
    if (!over) {
        over = true;  // equal counts as not below
        for (size_t i = n; i-- > 0;)
            if (t[i] != m[i]) {
                over = t[i] > m[i];
                break;
            }
    }
    if (over)
        Sub(t, n, m, n, r);
    else
        Copy(r, t, n);
}

// 16-bit digits to 64-bit limbs and back; missing digits and limbs are zero.
// Four digits, least significant first, make one limb: on a little-endian
// host that is the same memory, so the words are copied as they are.
inline void DigitsToLimbs(const uint16_t* d, size_t nd, uint64_t* l, size_t nl) {
    if constexpr (std::endian::native == std::endian::little) {
        size_t bytes = std::min(nd, 4 * nl) * sizeof(uint16_t);
        std::memcpy(l, d, bytes);
        std::memset(reinterpret_cast<unsigned char*>(l) + bytes, 0, nl * sizeof(uint64_t) - bytes);
    } else {
        for (size_t i = 0; i < nl; ++i) {
            uint64_t v = 0;
            for (size_t k = 0; k < 4; ++k) {
                size_t idx = 4 * i + k;
                if (idx < nd) v |= uint64_t{d[idx]} << (16 * k);
            }
            l[i] = v;
        }
    }
}
inline void LimbsToDigits(const uint64_t* l, size_t nl, uint16_t* d, size_t nd) {
    if constexpr (std::endian::native == std::endian::little) {
        size_t words = std::min(nd, 4 * nl);
        std::memcpy(d, l, words * sizeof(uint16_t));
        std::fill(d + words, d + nd, uint16_t{0});
    } else {
        for (size_t idx = 0; idx < nd; ++idx)
            d[idx] = idx / 4 < nl ? static_cast<uint16_t>(l[idx / 4] >> (16 * (idx % 4))) : 0;
    }
}
inline constexpr size_t LimbsFor(size_t digits) {
    return (digits + 3) / 4;
}

// Limb storage on the C stack up to Inline limbs, on the heap beyond.
template <size_t Inline = 320>
class LimbBuffer {
  public:
    explicit LimbBuffer(size_t n) {
        if (n > Inline) heap_ = std::make_unique<uint64_t[]>(n);
        data_ = heap_ ? heap_.get() : inline_;
    }
    LimbBuffer(const LimbBuffer&) = delete;
    LimbBuffer& operator=(const LimbBuffer&) = delete;
    uint64_t* get() { return data_; }

  private:
    uint64_t inline_[Inline];
    std::unique_ptr<uint64_t[]> heap_;
    uint64_t* data_;
};

}  // namespace qor::limbs
