#include "agent/security/crypto/prime.h"

#include <openssl/bn.h>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent/security/crypto/bbs.h"
#include "tests/support/bnutil.h"

namespace {

using qortest::Hex;

class PrimeTest : public ::testing::Test {
  protected:
    qor::WorkStack stack{100000};
    qortest::BnCtx ctx{BN_CTX_new()};
    std::mt19937_64 rng{5};

    Integer fromDecimal(const char* text) { return atoI(text, 10); }
    Integer seed(int digits) { return qortest::RandomInteger(rng, digits); }
};

TEST_F(PrimeTest, SmallPrimes) {
    EXPECT_EQ(sprimes.size(), 303u);
    EXPECT_EQ(sprimes[0], 2);
    EXPECT_EQ(sprimes[149], 863);
    EXPECT_EQ(sprimes[150], 877);
    EXPECT_EQ(sprimes[302], 1999);
}

TEST_F(PrimeTest, PrimeTest) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},
        {"1", 0},
        {"-7", 0},
        {"2", 1},
        {"3", 1},
        {"4", 0},
        {"9", 0},
        {"863", 1},
        {"877", 1},
        {"881", 1},
        {"1001", 0},        // 7 * 11 * 13
        {"561", 0},         // Carmichael number with small factors
        {"769129", 0},      // 877^2: no factor up to 863
        {"9624742921", 0},  // 1171 * 2341 * 3511: a Carmichael number only Miller-Rabin sees
        {"2147483647", 1},  // 2^31 - 1
        {"170141183460469231731687303715884105727", 1},  // 2^127 - 1
        {"170141183460469231731687303715884105729", 0},
    };
    for (const auto& [text, expect] : cases) {
        qor::StackFrame frame;
        EXPECT_EQ(is_prime(fromDecimal(text)), expect) << text;
    }
    // 512-bit primes and products of two of them, with the Barrett form too.
    for (int i = 0; i < 3; ++i) {
        qor::StackFrame frame;
        qortest::Bn a = qortest::NewBn(), b = qortest::NewBn(), n = qortest::NewBn();
        BN_generate_prime_ex(a.get(), 512, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(b.get(), 256, 0, nullptr, nullptr, nullptr);
        BN_mul(n.get(), a.get(), b.get(), ctx.get());
        Integer p = qortest::FromBn(a.get());
        EXPECT_EQ(is_prime(p), 1);
        EXPECT_EQ(is_prime_known_inverse(p, Iprecomputemod(p)), 1);
        Integer c = qortest::FromBn(n.get());
        EXPECT_EQ(is_prime(c), 0);
        EXPECT_EQ(is_prime(Iadd(p, Iushort(2))),
                  BN_check_prime(qortest::ToBn(Iadd(p, Iushort(2))).get(), ctx.get(), nullptr));
    }
}

TEST_F(PrimeTest, BlumPrimes) {
    for (int i = 0; i < 2; ++i) {
        qor::StackFrame frame;
        Integer p = blum_prime(512, seed(32));
        EXPECT_EQ(p[2] & 3, 3);
        EXPECT_EQ(Ibitlength(p), 512);
        EXPECT_EQ(Ibit(p, 511), 1);
        EXPECT_EQ(Ibit(p, 510), 1);
        EXPECT_EQ(BN_check_prime(qortest::ToBn(p).get(), ctx.get(), nullptr), 1) << Hex(p);
    }
    // Other sizes take the plain test; the result has exactly bits bits.
    for (int bits : {20, 100, 130}) {
        qor::StackFrame frame;
        Integer p = prime(bits, seed((bits + 15) / 16));
        EXPECT_EQ(Ibitlength(p), bits);
        EXPECT_EQ(Ibit(p, bits - 2), 1);
        EXPECT_EQ(Iodd(p), 1);
        EXPECT_EQ(BN_check_prime(qortest::ToBn(p).get(), ctx.get(), nullptr), 1) << Hex(p);
    }
}

// The search wraps to the bottom of the range when a step carries past the
// size, and still delivers a prime of exactly that size.
TEST_F(PrimeTest, SearchWrapsAtTheTop) {
    Integer top = Isub(Ilshift(Iushort(1), 32), Iushort(1));  // all ones: the first step carries
    for (int i = 0; i < 20; ++i) {
        qor::StackFrame frame;
        // Undo the generator's XOR so the candidate starts at the very top.
        qor::SetFastRandomState(1 + i);
        Integer s = Icopy(top);
        int32_t first = fast_random(), second = fast_random();
        s[2] = static_cast<uint16_t>(s[2] ^ first);
        s[3] = static_cast<uint16_t>(s[3] ^ second);
        qor::SetFastRandomState(1 + i);
        Integer p = blum_prime(32, s);
        EXPECT_EQ(Ibitlength(p), 32);
        EXPECT_EQ(p[2] & 3, 3);
        EXPECT_EQ(BN_check_prime(qortest::ToBn(p).get(), ctx.get(), nullptr), 1) << Hex(p);
    }
}

TEST_F(PrimeTest, Delimit) {
    Integer a = qortest::FromHex("f0000001");
    delimit(a, 20);
    EXPECT_EQ(Hex(a), "c0001");
    EXPECT_EQ(a[1], 2);  // the count stays
    Integer b = qortest::FromHex("10001");
    delimit(b, 32);
    EXPECT_EQ(Hex(b), "c0010001");
}

using PrimeDeathTest = PrimeTest;

TEST_F(PrimeDeathTest, ShortSeedEndsTheProcess) {
    EXPECT_EXIT(blum_prime(512, seed(31)), ::testing::ExitedWithCode(1), "");
}

}  // namespace
