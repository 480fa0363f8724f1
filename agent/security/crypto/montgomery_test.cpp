/*
 * Checks the 1024-bit Montgomery routines against OpenSSL's BIGNUM arithmetic, comparing results
 * as hex strings. Before each test the fixture computes a table from the group-2 prime, and the
 * multiplication and power calls read their modulus from it. Operands come from a generator with a
 * fixed seed, so a failure repeats with the same values. The tests go from the table's contents to
 * single products, then to powers of one base and of three.
 */
#include "agent/security/crypto/montgomery.h"

#include <openssl/bn.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/modular.h"
#include "tests/support/bnutil.h"

namespace {

using qortest::Bn;
using qortest::Hex;
using qortest::kGroup2;
using qortest::RandomInteger;

class MontgomeryTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so the work stack is in place before FromHex
    // builds p.
    qor::WorkStack stack{100000};
    qortest::BnCtx ctx{BN_CTX_new()};
    std::mt19937_64 rng{99};
    Integer p = qortest::FromHex(kGroup2);
    // With R = 2^1024, words 0 to 63 hold the modulus, word 64 holds n', words 65 to 128 R mod p,
    // and words 129 to 192 R^2 mod p.
    uint16_t table[qor::kMontTableWords] = {};

    void SetUp() override { ASSERT_EQ(qor::MontTableCompute(p, table), 0); }

    // 65 digits are one more than p has, so the reduction has real work to do and the result lies
    // in [0, m).
    Integer below(const uint16_t* m) { return Imod(RandomInteger(rng, 65), m); }
    // 64 digits of a table part as an Integer.
    Integer part(int at) { return Ifrom_digits(table + at); }
    // The reference value b^e mod p; the temporary Bn operands live until the end of the
    // BN_mod_exp statement.
    Bn powmod(const uint16_t* b, const uint16_t* e) {
        Bn r = qortest::NewBn();
        BN_mod_exp(r.get(), qortest::ToBn(b).get(), qortest::ToBn(e).get(), qortest::ToBn(p).get(),
                   ctx.get());
        return r;
    }
};

TEST_F(MontgomeryTest, TableFollowsFromTheModulus) {
    EXPECT_EQ(Hex(part(0)), Hex(p));
    // The group-2 prime is -1 mod 2^64, so n' = 1.
    EXPECT_EQ(table[64], 1);
    Bn r = qortest::NewBn(), r2 = qortest::NewBn(), mod = qortest::ToBn(p);
    // Setting one bit in a zero number gives R itself: 64 digits of 16 bits make 2^1024.
    BN_set_bit(r.get(), 1024);
    BN_set_bit(r2.get(), 2048);
    BN_mod(r.get(), r.get(), mod.get(), ctx.get());
    BN_mod(r2.get(), r2.get(), mod.get(), ctx.get());
    EXPECT_EQ(Hex(part(65)), Hex(r.get()));
    EXPECT_EQ(Hex(part(129)), Hex(r2.get()));

    // Any odd modulus: n' * m = -1 mod 2^16.
    Integer m = RandomInteger(rng, 40);
    // An even number has no inverse mod 2^16, so the low digit must be odd. For a low digit of 3,
    // n' is 0x5555, since 3 * 0x5555 = 0xFFFF.
    m[2] |= 1;
    uint16_t other[qor::kMontTableWords];
    ASSERT_EQ(qor::MontTableCompute(m, other), 0);
    EXPECT_EQ(static_cast<uint16_t>(other[64] * m[2]), 0xFFFF);
    // Refused moduli: an even one, 1, and one longer than 64 digits.
    Integer even = Iushort(10);
    EXPECT_EQ(qor::MontTableCompute(even, other), -1);
    EXPECT_EQ(qor::MontTableCompute(Iushort(1), other), -1);
    EXPECT_EQ(qor::MontTableCompute(RandomInteger(rng, 65), other), -1);
}

TEST_F(MontgomeryTest, ProductsMatchOpenSsl) {
    // Mont(a, b) = a * b * R^-1 mod m.
    Bn rinv = qortest::NewBn(), r = qortest::NewBn(), mod = qortest::ToBn(p);
    BN_set_bit(r.get(), 1024);
    BN_mod_inverse(rinv.get(), r.get(), mod.get(), ctx.get());
    for (int i = 0; i < 10; ++i) {
        qor::StackFrame frame;
        Integer a = below(p), b = below(p);
        uint16_t x[64], y[64], out[64];
        ASSERT_EQ(Integer_to_digits(x, a), 0);
        ASSERT_EQ(Integer_to_digits(y, b), 0);
        Mont(out, x, y, table);
        Bn expect = qortest::NewBn();
        BN_mod_mul(expect.get(), qortest::ToBn(a).get(), qortest::ToBn(b).get(), mod.get(),
                   ctx.get());
        // Mont divides by R once, so the plain product needs one factor R^-1 to match.
        BN_mod_mul(expect.get(), expect.get(), rinv.get(), mod.get(), ctx.get());
        EXPECT_EQ(Hex(Ifrom_digits(out)), Hex(expect.get()));
        // Multiplying by 1 leaves a * R^-1, the step that takes a value out of Montgomery form.
        Montmul1(out, x, table);
        BN_mod_mul(expect.get(), qortest::ToBn(a).get(), rinv.get(), mod.get(), ctx.get());
        EXPECT_EQ(Hex(Ifrom_digits(out)), Hex(expect.get()));
    }
}

TEST_F(MontgomeryTest, PowmodMatchesOpenSsl) {
    Integer pm1 = Isub(p, Iushort(1));
    // Exponent lengths in digits; 100 shows that an exponent may be longer than the modulus.
    for (int ne : {0, 1, 2, 17, 63, 64, 100}) {
        qor::StackFrame frame;
        Integer b = below(p), e = ne == 0 ? Iushort(0) : RandomInteger(rng, ne);
        Integer got = Ipowmod_nMont(b, e, table);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(Hex(got), Hex(powmod(b, e).get())) << ne;
        EXPECT_EQ(Hex(got), Hex(Ipowmod(b, e, p)));
    }
    // Bases 0, 1, P - 1, and a 64-digit base above P.
    Integer e = RandomInteger(rng, 64);
    // 2^1024 - 1 fills all 64 digits, so it passes the length limit although it exceeds p.
    Integer above = Isub(Ilshift(Iushort(1), 1024), Iushort(1));
    for (Integer b : {Iushort(0), Iushort(1), pm1, above})
        EXPECT_EQ(Hex(Ipowmod_nMont(b, e, table)), Hex(powmod(b, e).get())) << Hex(b);
    EXPECT_EQ(Ipowmod_nMont(RandomInteger(rng, 65), e, table), nullptr);
    uint16_t digits[64];
    EXPECT_EQ(Integer_to_digits(digits, RandomInteger(rng, 65)), -1);
}

TEST_F(MontgomeryTest, ThreeBasesMatchOpenSsl) {
    Integer pm1 = Isub(p, Iushort(1));
    Integer bit1023 = RandomInteger(rng, 64);
    // Digits start at index 2, so index 65 is digit 63 and its top bit is bit 1023, the highest a
    // 64-digit exponent can have.
    bit1023[65] |= 0x8000;
    struct Case {
        Integer g[3];
        Integer e[3];
    };
    // The cases mix exponent lengths, the bases 0, 1 and p - 1, and zero exponents, whose factor
    // is 1 even for base 0.
    std::vector<Case> cases = {
        {{below(p), below(p), below(p)}, {RandomInteger(rng, 64), RandomInteger(rng, 64), bit1023}},
        {{Iushort(0), Iushort(1), pm1}, {RandomInteger(rng, 64), RandomInteger(rng, 3), bit1023}},
        {{below(p), below(p), below(p)}, {RandomInteger(rng, 64), Iushort(0), Iushort(0)}},
        {{below(p), Iushort(0), below(p)}, {Iushort(0), Iushort(0), Iushort(0)}},
        {{below(p), below(p), below(p)}, {Iushort(1), RandomInteger(rng, 1), Iushort(0)}},
    };
    for (const Case& c : cases) {
        Bn expect = qortest::NewBn(), mod = qortest::ToBn(p);
        BN_one(expect.get());
        for (int i = 0; i < 3; ++i)
            BN_mod_mul(expect.get(), expect.get(), powmod(c.g[i], c.e[i]).get(), mod.get(),
                       ctx.get());
        Integer got = Ipowmod3_nMont(c.g[0], c.g[1], c.g[2], c.e[0], c.e[1], c.e[2], table);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(Hex(got), Hex(expect.get()));
    }
    EXPECT_EQ(Hex(Ipowmod3_nMont(below(p), below(p), below(p), Iushort(0), Iushort(0), Iushort(0),
                                 table)),
              "1");
    Integer g = below(p), e = RandomInteger(rng, 64);
    // Two zero exponents contribute factors of 1, leaving the single power g^e.
    EXPECT_EQ(Hex(Ipowmod3_nMont(g, below(p), below(p), e, Iushort(0), Iushort(0), table)),
              Hex(Ipowmod(g, e, p)));
    // Anything longer than the fixed size is refused.
    Integer longer = RandomInteger(rng, 65);
    EXPECT_EQ(Ipowmod3_nMont(longer, g, g, e, e, e, table), nullptr);
    // Unlike the single-base form, this one limits exponents to 64 digits too.
    EXPECT_EQ(Ipowmod3_nMont(g, g, g, e, e, longer, table), nullptr);
}

}  // namespace
