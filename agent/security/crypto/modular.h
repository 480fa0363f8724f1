// Arithmetic modulo an Integer m > 1 for the public-key code. Operands are
// residues (0 <= a < m) unless said otherwise; every result is new on the
// default work stack.
#pragma once

#include "agent/security/crypto/integer.h"

// (a - b) mod m; when a < b, m is added first.
Integer Isubmod(const uint16_t* a, const uint16_t* b, const uint16_t* m);
// a * b mod m and a^2 mod m.
Integer Imulmod(const uint16_t* a, const uint16_t* b, const uint16_t* m);
Integer Isqrmod(const uint16_t* a, const uint16_t* m);
// a^-1 mod m by the extended Euclid; meaningless unless gcd(a, m) = 1; 0 for a = 0.
Integer Iinvmod(const uint16_t* a, const uint16_t* m);
// b^e mod m by fixed windows (widths by the exponent's length, up to 10 bits);
// b may be any value (taken mod m), e = 0 gives 1 mod m.
Integer Ipowmod(const uint16_t* b, const uint16_t* e, const uint16_t* m);

// The same with Barrett reduction by the reciprocal r = Iprecomputemod(m).
Integer Imulmod_known_inverse(const uint16_t* a, const uint16_t* b, const uint16_t* m,
                              const uint16_t* r);
Integer Isqrmod_known_inverse(const uint16_t* a, const uint16_t* m, const uint16_t* r);
Integer Ipowmod_known_inverse(const uint16_t* b, const uint16_t* e, const uint16_t* m,
                              const uint16_t* r);
