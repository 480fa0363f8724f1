// The probabilistic prime test and the search for primes and Blum primes.
#pragma once

#include <array>

#include "agent/security/crypto/integer.h"

namespace qor {
constexpr int kSmallPrimes = 303;
}  // namespace qor

// The 303 primes below 2000 in increasing order.
extern const std::array<uint16_t, qor::kSmallPrimes> sprimes;

// 1 when p is (probably) prime, else 0: trial division by the first 150 small
// primes, then up to 5 Miller-Rabin rounds with bases from the fast generator.
// The second form reduces by Barrett with r = Iprecomputemod(p).
int is_prime(const uint16_t* p);
int is_prime_known_inverse(const uint16_t* p, const uint16_t* r);

// A prime of exactly bits bits (the two top bits set), searched upwards in
// steps of step from the seed's digits XORed with the fast generator's output:
// step 2 (prime) gives an odd prime, step 4 (blum_prime) one that is 3 mod 4.
// The seed needs (bits + 15) / 16 digits; a shorter one ends the process with
// status 1 and "The seeds in init should be longer. Exiting...".
Integer some_prime(int bits, const uint16_t* seed, int step);
Integer prime(int bits, const uint16_t* seed);
Integer blum_prime(int bits, const uint16_t* seed);
// In place: clears bits bits to 16n - 1, sets bits bits - 1 and bits - 2.
void delimit(Integer a, int bits);
