/*
 * Gives the kernels in qor::limbs plain entry points for 16-bit digits with int lengths. Lengths
 * pass through len, and a single kernel does the arithmetic. The accumulating forms (addto, subto
 * and the two multiply-adds) then hand the returned carry or borrow to carryOn or borrowOn, which
 * ripple it through the digits above the result. Only muladdto needs temporary storage.
 */
#include "agent/security/crypto/kara.h"

#include <cstddef>

#include "agent/security/crypto/init.h"
#include "agent/security/crypto/limbs.h"

namespace lm = qor::limbs;

namespace {

// Lets a carry or borrow run on above the given room without bound.
void carryOn(uint16_t* r, uint16_t carry) {
    // Stops at the first digit that does not wrap: ffff, ffff, 0004 becomes 0000, 0000, 0005. It
    // adds 1 whatever the non-zero carry is, so callers must pass 0 or 1.
    for (; carry != 0; ++r) {
        *r = static_cast<uint16_t>(*r + 1);
        carry = *r == 0 ? 1 : 0;
    }
}

void borrowOn(uint16_t* r, uint16_t borrow) {
    for (; borrow != 0; ++r) {
        // Tested before the subtraction, because only a digit of 0 wraps to ffff and borrows on.
        borrow = *r == 0 ? 1 : 0;
        *r = static_cast<uint16_t>(*r - 1);
    }
}

size_t len(int n) {
    // A negative count becomes 0 instead of a huge size_t.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

void add(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r, int* carry) {
    *carry = lm::Add(a, len(na), b, len(nb), r);
}

void sub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r) {
    // The borrow is dropped, being zero when a >= b. Also needs na >= nb, since the kernel walks
    // nb digits of a first.
    lm::Sub(a, len(na), b, len(nb), r);
}

void doabsub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r) {
    lm::Sub(a, len(na), b, len(nb), r);
}

void absub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r, int* sign) {
    *sign = lm::AbsDiff(a, len(na), b, len(nb), r);
}

void addto(const uint16_t* a, int n, uint16_t* r) {
    carryOn(r + len(n), lm::Add(r, len(n), a, len(n), r));
}

void subto(const uint16_t* a, int n, uint16_t* r) {
    borrowOn(r + len(n), lm::Sub(r, len(n), a, len(n), r));
}

void buffer_clear(uint16_t* r, int n) {
    lm::Clear(r, len(n));
}

void nmuladdto(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r) {
    size_t rn = len(na) + len(nb);
    // r and the product are each below 2^(16*rn), so the carry is at most 1.
    carryOn(r + rn, lm::MulAccSchool(a, len(na), b, len(nb), r, rn));
}

void muladdto(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r) {
    size_t rn = len(na) + len(nb);
    qor::StackFrame frame;
    // Counted in digits: 0 when the shorter operand has under 34, 119 for 34 by 34.
    size_t need = lm::MulScratch<uint16_t>(len(na), len(nb));
    uint16_t* scratch = lalloca(static_cast<int32_t>(need));
    carryOn(r + rn, lm::MulAcc(a, len(na), b, len(nb), r, rn, scratch));
}
