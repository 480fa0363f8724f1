// Montgomery arithmetic at a fixed 1024 bits, driven by a precomputed table
// for one modulus. Operands are plain arrays of 64 digits, least significant
// first, without sign or count.
//
// Table (193 words, R = 2^1024): the modulus m (odd, at most 1024 bits) at
// 0..63, n' = -m^-1 mod 65536 at 64, R mod m at 65..128 (the Montgomery form
// of 1), R^2 mod m at 129..192.
#pragma once

#include <cstdint>

#include "agent/security/crypto/integer.h"

namespace qor {
constexpr int kMontDigits = 64;
constexpr int kMontTableWords = 193;
// Fills the table for an odd modulus 1 < m of at most 64 digits; -1 (table
// untouched) for any other m.
[[nodiscard]] int MontTableCompute(const uint16_t* m, uint16_t* table);
}  // namespace qor

// a*b*R^-1 mod m; below m when a*b < R*m (one operand reduced).
void Mont(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint16_t* table);
// a*R^-1 mod m: leaves Montgomery form.
void Montmul1(uint16_t* out, const uint16_t* a, const uint16_t* table);
// b^e mod m for a plain b (any 64-digit value) and an Integer e of any length.
void Montexp(uint16_t* out, const uint16_t* b, const uint16_t* e, const uint16_t* table);
// b^e mod m as a new Integer; null when b has more than 64 digits.
Integer Ipowmod_nMont(const uint16_t* b, const uint16_t* e, const uint16_t* table);
// g1^e1 * g2^e2 * g3^e3 mod m, one squaring per exponent bit for all three;
// null when a base or an exponent has more than 64 digits.
Integer Ipowmod3_nMont(const uint16_t* g1, const uint16_t* g2, const uint16_t* g3,
                       const uint16_t* e1, const uint16_t* e2, const uint16_t* e3,
                       const uint16_t* table);
// An Integer's digits filled up to 64 with zeros: 0, or -1 (digits untouched)
// when it has more than 64 digits.
int Integer_to_digits(uint16_t* digits, const uint16_t* a);
// 64 digits as a new normalized Integer.
Integer Ifrom_digits(const uint16_t* digits);
