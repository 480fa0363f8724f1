// Fixed-window exponentiation shared by the modular and Montgomery units.
//
// The exponent's 16n bits are split into floor(16n / w) windows of w bits
// from the bottom; the remaining top 16n mod w bits form a first, shorter
// window. The result starts as the table entry of the first window; each full
// window, from the top, squares w times and multiplies by its entry when it is
// not 0. Squarings of the leading 1 are skipped: they change nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

// Window width by the exponent's digit count; there is no width 2.
inline int WindowWidth(size_t digits) {
    static constexpr size_t kFrom[] = {4, 7, 21, 61, 170, 452, 1153, 2883};
    static constexpr int kWidth[] = {3, 4, 5, 6, 7, 8, 9, 10};
    int w = 1;
    for (size_t i = 0; i < sizeof kFrom / sizeof kFrom[0]; ++i)
        if (digits >= kFrom[i]) w = kWidth[i];
    return w;
}

// Bits lo to lo + w - 1 of the digits e[0..n) (w <= 16), zero above them.
inline unsigned WindowBits(const uint16_t* e, size_t n, size_t lo, int w) {
    unsigned v = 0;
    for (int i = w; i-- > 0;) {
        size_t bit = lo + static_cast<size_t>(i);
        unsigned b = bit / 16 < n ? (e[bit / 16] >> (bit % 16)) & 1u : 0u;
        v = v << 1 | b;
    }
    return v;
}

// Ops gives build(entries) (entry 0 = 1, entry i = entry i-1 * base),
// load(i) (result = entry i), square() and multiply(i).
template <class Ops>
void WindowPower(Ops& ops, const uint16_t* e, size_t n) {
    int w = WindowWidth(n);
    ops.build(size_t{1} << w);
    size_t bits = 16 * n, full = bits / static_cast<size_t>(w);
    unsigned first = WindowBits(e, n, full * static_cast<size_t>(w),
                                static_cast<int>(bits % static_cast<size_t>(w)));
    ops.load(first);
    bool one = first == 0;
    for (size_t k = full; k-- > 0;) {
        unsigned v = WindowBits(e, n, k * static_cast<size_t>(w), w);
        if (one) {
            if (v != 0) ops.load(v), one = false;
            continue;
        }
        for (int i = 0; i < w; ++i) ops.square();
        if (v != 0) ops.multiply(v);
    }
}

}  // namespace qor
