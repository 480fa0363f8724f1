#include "agent/security/crypto/prime.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "agent/security/crypto/bbs.h"
#include "agent/security/crypto/modular.h"

namespace {

// Trial division uses the first 150 small primes (2 to 863); 877 is the next.
constexpr int kTrialPrimes = 150;
constexpr int kRounds = 5;

constexpr std::array<uint16_t, qor::kSmallPrimes> smallPrimes() {
    std::array<uint16_t, qor::kSmallPrimes> out{};
    size_t n = 0;
    for (unsigned c = 2; c < 2000; ++c) {
        bool prime = true;
        for (unsigned d = 2; d * d <= c && prime; ++d) prime = c % d != 0;
        if (prime) out.at(n++) = static_cast<uint16_t>(c);
    }
    return out;
}
constexpr auto kSmall = smallPrimes();
static_assert(kSmall[kTrialPrimes - 1] == 863 && kSmall[kTrialPrimes] == 877);
static_assert(kSmall[qor::kSmallPrimes - 1] == 1999);

bool isOne(const uint16_t* a) {
    return qor::IntegerLength(a) == 1 && a[0] == qor::kSignPositive && a[2] == 1;
}

// r is null for plain reduction, else the Barrett reciprocal of p.
int primeTest(const uint16_t* p, const uint16_t* r) {
    qor::StackFrame frame;
    if (Ile(p, Iushort(1))) return 0;
    // A small prime that divides p settles it: p is that prime or composite.
    for (int i = 0; i < kTrialPrimes; ++i)
        if (Imodushort(p, sprimes[i]) == 0)
            return qor::IntegerLength(p) == 1 && p[2] == sprimes[i] ? 1 : 0;
    // p - 1 = 2^j * f with f odd.
    Integer pm1 = Isub(p, Iushort(1));
    int j = 0;
    while (Ibit(pm1, j) == 0) ++j;
    Integer f = Irshift(pm1, j);
    for (int round = 0; round < kRounds;) {
        qor::StackFrame step;
        Integer a = Ilong_fast_random(p);
        if (a[0] == qor::kSignZero) continue;  // drawn again, not counted
        ++round;
        Integer g = r != nullptr ? Ipowmod_known_inverse(a, f, p, r) : Ipowmod(a, f, p);
        if (isOne(g) || Ieq(g, pm1)) continue;
        bool witness = true;
        for (int i = 1; i < j; ++i) {
            g = r != nullptr ? Isqrmod_known_inverse(g, p, r) : Isqrmod(g, p);
            if (Ieq(g, pm1)) {
                witness = false;
                break;
            }
            if (isOne(g)) break;
        }
        if (witness) return 0;
    }
    return 1;
}

}  // namespace

const std::array<uint16_t, qor::kSmallPrimes> sprimes = kSmall;

int is_prime(const uint16_t* p) {
    return primeTest(p, nullptr);
}

int is_prime_known_inverse(const uint16_t* p, const uint16_t* r) {
    return primeTest(p, r);
}

void delimit(Integer a, int bits) {
    int top = 16 * a[1];
    for (int i = bits; i < top; ++i) Iclearbit(a, i);
    Isetbit(a, bits - 1);
    Isetbit(a, bits - 2);
}

Integer some_prime(int bits, const uint16_t* seed, int step) {
    if (bits < 2 || step < 2) qor::IntegerFatal("prime of under 2 bits or step under 2");
    int d = (bits + 15) / 16;
    if (seed[1] < d) {
        std::printf("The seeds in init should be longer. Exiting...\n");
        std::fflush(stdout);
        std::exit(1);
    }
    Integer c = qor::IntegerAlloc(d + 1);  // room for the carry of a step
    c[1] = static_cast<uint16_t>(d);
    for (int i = 0; i < d; ++i) c[2 + i] = static_cast<uint16_t>(seed[2 + i] ^ fast_random());
    delimit(c, bits);
    c[2] = static_cast<uint16_t>(c[2] | (step - 1));
    // Barrett needs a bit length that is a power of two of at least 16.
    bool barrett = bits >= 16 && (bits & (bits - 1)) == 0;
    for (;;) {
        {
            qor::StackFrame frame;
            if (barrett ? is_prime_known_inverse(c, Iprecomputemod(c)) : is_prime(c)) break;
            IVcopy(c, Iadd(c, Iushort(static_cast<uint16_t>(step))));
        }
        // Grown past the size: back to the bottom of the range.
        if (c[1] > d || Ibitlength(c) > bits) {
            c[1] = static_cast<uint16_t>(d);
            delimit(c, bits);
        }
    }
    return c;
}

Integer prime(int bits, const uint16_t* seed) {
    return some_prime(bits, seed, 2);
}

Integer blum_prime(int bits, const uint16_t* seed) {
    return some_prime(bits, seed, 4);
}
