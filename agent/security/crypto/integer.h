// Multiple-precision integers for the public-key code.
//
// An Integer is an array of 16-bit words: the sign (1 positive, 0 zero,
// 0xFFFF negative), the digit count n, then n digits in base 65536, least
// significant first. Results are in normal form (no zero top digit; zero is
// sign 0 with count 0); inputs need not be, since values read from outside
// can carry zero top digits. Integers live on the default work stack
// (init.h): nothing here frees anything.
//
// Each operation comes in up to three forms:
//   L form  (Ladd):  the digit count the result needs;
//   IV form (IVadd): computes into given storage of at least L + 2 words,
//                    which may be one of the operands;
//   I form  (Iadd):  allocates L + 2 words on the default stack, computes
//                    and returns the result.
// Operands are never changed, except by the in-place operations that say so.
// Divisors must be non-zero and dividends non-negative; a zero divisor stops
// the process (the system divides only by its own moduli).
#pragma once

#include <cstdint>

#include "agent/security/crypto/init.h"

using Integer = uint16_t*;

namespace qor {
constexpr uint16_t kSignPositive = 1;
constexpr uint16_t kSignZero = 0;
constexpr uint16_t kSignNegative = 0xFFFF;
// Words of storage for an Integer of n digits.
constexpr int IntegerWords(int digits) {
    return digits + 2;
}
}  // namespace qor

// Drops zero top digits in place; an all-zero value becomes sign 0, count 0.
void IVnormalize(Integer a);

Integer Iushort(uint16_t v);
// Copies sign, count and the n digits as they stand.
Integer Icopy(const uint16_t* a);
void IVcopy(Integer dst, const uint16_t* src);
// A copy on the guarded heap, for Integers that outlive their stack; freed
// with Iheap_del.
Integer Iheap_copy(const uint16_t* a);
void Iheap_del(Integer a);

uint16_t Ladd(const uint16_t* a, const uint16_t* b);
void IVadd(Integer r, const uint16_t* a, const uint16_t* b);
Integer Iadd(const uint16_t* a, const uint16_t* b);
uint16_t Lsub(const uint16_t* a, const uint16_t* b);
void IVsub(Integer r, const uint16_t* a, const uint16_t* b);
Integer Isub(const uint16_t* a, const uint16_t* b);
// -a; IVneg changes a in place.
Integer Ineg(const uint16_t* a);
void IVneg(Integer a);

uint16_t Lmul(const uint16_t* a, const uint16_t* b);
void IVmul(Integer r, const uint16_t* a, const uint16_t* b);
Integer Imul(const uint16_t* a, const uint16_t* b);
Integer Isqr(const uint16_t* a);

// Quotient and remainder of a non-negative a by a non-zero b; IPdivmod
// allocates both. (A negative dividend divides its magnitude, the quotient
// and remainder taking signs as in C.)
uint16_t Ldiv(const uint16_t* a, const uint16_t* b);
void IVdiv(Integer q, const uint16_t* a, const uint16_t* b);
Integer Idiv(const uint16_t* a, const uint16_t* b);
void IVmod(Integer r, const uint16_t* a, const uint16_t* b);
Integer Imod(const uint16_t* a, const uint16_t* b);
void IPdivmod(Integer* q, Integer* r, const uint16_t* a, const uint16_t* b);
// a := a div d in place (then normalized); *rem = a mod d (rem may be null).
void IVdivmodushort(Integer a, uint16_t d, uint16_t* rem);
// a mod d; 0 for zero.
uint16_t Imodushort(const uint16_t* a, uint16_t d);

// gcd(|a|, |b|); 0 when both are zero.
uint16_t Lgcd(const uint16_t* a, const uint16_t* b);
void IVgcd(Integer r, const uint16_t* a, const uint16_t* b);
Integer Igcd(const uint16_t* a, const uint16_t* b);

// a * 2^s and |a| >> s with a's sign; s >= 0.
uint16_t Llshift(const uint16_t* a, int s);
void IVlshift(Integer r, const uint16_t* a, int s);
Integer Ilshift(const uint16_t* a, int s);
uint16_t Lrshift(const uint16_t* a, int s);
void IVrshift(Integer r, const uint16_t* a, int s);
Integer Irshift(const uint16_t* a, int s);

// Signed comparisons: 1 or 0.
int Ile(const uint16_t* a, const uint16_t* b);
int Ige(const uint16_t* a, const uint16_t* b);
int Igt(const uint16_t* a, const uint16_t* b);
int Ilt(const uint16_t* a, const uint16_t* b);
int Ieq(const uint16_t* a, const uint16_t* b);
int Ineq(const uint16_t* a, const uint16_t* b);
// 1 when |a| <= |b|.
int Iabsle(const uint16_t* a, const uint16_t* b);

// Bit i of the magnitude (0 beyond the stored digits); the setters change bit
// i of digit i / 16 in place and never extend the count.
int Ibit(const uint16_t* a, int i);
void Isetbit(Integer a, int i);
void Iclearbit(Integer a, int i);
// Index of the highest set bit, -1 for zero.
int Ihighbit(const uint16_t* a);
// 16n - Icnt0(a); 0 for zero.
int Ibitlength(const uint16_t* a);
// Leading zero bits of the top digit (0 for zero); of a word (16 for 0).
int Icnt0(const uint16_t* a);
int cnt0(uint16_t w);
int Ieven(const uint16_t* a);
int Iodd(const uint16_t* a);

// Text in radix 2 to 36, an optional leading '-'. A character without a digit
// value prints "unknown cipher ..." on standard output and counts as 0; code
// that parses outside text checks its characters first.
Integer atoI(const char* text, int radix);
// Lower-case text ("-ff"), "0" for zero; the text lives on the work stack.
char* Itoa(const uint16_t* a, int radix);
// '0'-'9', 'a'-'z' and 'A'-'Z' to 0-35 (others: the message above, and 0);
// 0-35 to '0'-'9', 'a'-'z'.
int cipher(int ch);
int decipher(int d);

// Barrett reduction for moduli of k = 16n bits with n a power of two: the
// reciprocal r = floor(2^(2k-1) / m) (n + 1 digits of room), and x mod m for
// 0 <= x < m^2 from it (n digits of room). Other inputs still reduce
// correctly, by a division when the estimate is too far off.
Integer Iprecomputemod(const uint16_t* m);
void IVnorminvert(Integer r, const uint16_t* m);
void IVknownmod(Integer out, const uint16_t* x, const uint16_t* m, const uint16_t* r);

namespace qor {
// The digit count of a without zero top digits (0 for zero).
int IntegerLength(const uint16_t* a);
// A new Integer of n digits (sign 1, count n, digits not set).
Integer IntegerAlloc(int digits);
}  // namespace qor
