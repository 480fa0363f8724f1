// Window exponentiation over n-limb residues with a given product (a
// Montgomery product or a product reduced by division).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/security/crypto/limbs.h"
#include "agent/security/crypto/window.h"

namespace qor::limbs {

// y = base^e in the product's domain, where one is that domain's 1.
// mul(r, a, b) may be called with r equal to a or b.
template <class MulFn>
void LimbPower(MulFn&& mul, size_t n, const uint64_t* one, const uint64_t* base, const uint16_t* e,
               size_t ne, uint64_t* y) {
    size_t entries = size_t{1} << WindowWidth(ne);
    LimbBuffer<1088> table(entries * n);
    struct Ops {
        MulFn& mul;
        size_t n;
        const uint64_t* one;
        const uint64_t* base;
        uint64_t* table;
        uint64_t* y;
        uint64_t* entry(size_t i) { return table + i * n; }
        void build(size_t count) {
            Copy(entry(0), one, n);
            for (size_t i = 1; i < count; ++i) mul(entry(i), entry(i - 1), base);
        }
        void load(unsigned i) { Copy(y, entry(i), n); }
        void square() { mul(y, y, y); }
        void multiply(unsigned i) { mul(y, y, entry(i)); }
    } ops{mul, n, one, base, table.get(), y};
    WindowPower(ops, e, ne);
}

}  // namespace qor::limbs
