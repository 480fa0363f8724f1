// Digit-vector kernels of the Integer arithmetic on plain arrays of 16-bit
// digits, least significant first, without sign or count. The caller provides
// the room, including the digits above r that a final carry or borrow runs
// into.
#pragma once

#include <cstdint>

// r[0..na) = a + b with na >= nb; *carry = the carry out (0 or 1).
void add(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r, int* carry);
// r[0..na) = a - b with a >= b.
void sub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r);
void doabsub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r);
// r = abs(a - b) over max(na, nb) digits; *sign = 1 when b > a, else 0 (equal
// operands give a cleared r and sign 0).
void absub(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r, int* sign);
// r += a over n digits, a final carry running on into the digits of r above n.
void addto(const uint16_t* a, int n, uint16_t* r);
// r -= a over n digits, a final borrow running on into the digits of r above n.
void subto(const uint16_t* a, int n, uint16_t* r);
void buffer_clear(uint16_t* r, int n);
// r += a * b: schoolbook (nmuladdto) or Karatsuba from 34 digits in the shorter
// operand (muladdto, temporaries on the default work stack); carries run on
// above digit na + nb.
void nmuladdto(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r);
void muladdto(const uint16_t* a, int na, const uint16_t* b, int nb, uint16_t* r);
