/*
 * Compares the modular functions with small hand-checked values and with OpenSSL's BIGNUM results
 * for random operands. Both kinds of number are turned into hex strings by Hex, so leading zeros
 * or storage sizes play no part in a comparison. The fixture holds the work stack, the OpenSSL
 * context and the generator, and the loops open a StackFrame so that their Integers are released
 * each round. The reciprocal forms are compared with the plain ones, which the earlier tests tie
 * to OpenSSL.
 */
#include "agent/security/crypto/modular.h"

#include <openssl/bn.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/window.h"
#include "tests/support/bnutil.h"

namespace {

using qortest::Bn;
using qortest::Hex;
using qortest::kGroup2;
using qortest::RandomInteger;

class ModularTest : public ::testing::Test {
  protected:
    qor::WorkStack stack{400000};
    qortest::BnCtx ctx{BN_CTX_new()};
    // The constant seed makes a failing operand come back on the next run.
    std::mt19937_64 rng{1234};

    // A random value below m.
    Integer below(const uint16_t* m) {
        // One digit more than m, so that the reduction has work to do and the values can cover the
        // whole range below m.
        Integer r = RandomInteger(rng, qor::IntegerLength(m) + 1);
        return Imod(r, m);
    }
    std::string bnPowmod(const uint16_t* b, const uint16_t* e, const uint16_t* m) {
        Bn r = qortest::NewBn();
        BN_mod_exp(r.get(), qortest::ToBn(b).get(), qortest::ToBn(e).get(), qortest::ToBn(m).get(),
                   ctx.get());
        return Hex(r.get());
    }
};

TEST_F(ModularTest, PartExamples) {
    // Expected strings are hexadecimal: 2^10 = 1024, less 1000 leaves 24 = 0x18.
    EXPECT_EQ(Hex(Ipowmod(Iushort(2), Iushort(10), Iushort(1000))), "18");  // 24
    EXPECT_EQ(Hex(Ipowmod(Iushort(77), Iushort(0), Iushort(1000))), "1");
    EXPECT_EQ(Hex(Ipowmod(Iushort(77), Iushort(0), Iushort(1))), "0");
    EXPECT_EQ(
        Hex(Ipowmod_known_inverse(Iushort(0), Iushort(0), Iushort(1), Iprecomputemod(Iushort(1)))),
        "0");
    EXPECT_EQ(Hex(Iinvmod(Iushort(3), Iushort(7))), "5");
    EXPECT_EQ(Hex(Iinvmod(Iushort(6), Iushort(7))), "6");
    EXPECT_EQ(Hex(Iinvmod(Iushort(0), Iushort(7))), "0");
    EXPECT_EQ(Hex(Isubmod(Iushort(2), Iushort(5), Iushort(7))), "4");
    EXPECT_EQ(Hex(Isubmod(Iushort(5), Iushort(2), Iushort(7))), "3");
    EXPECT_EQ(Hex(Imulmod(Iushort(6), Iushort(6), Iushort(7))), "1");
    EXPECT_EQ(Hex(Isqrmod(Iushort(6), Iushort(7))), "1");
}

// The first number counts 16-bit digits, not bits, and the pairs sit on both sides of each step:
// 20 digits (320 bits) still use width 4, 21 use width 5. Width 2 is skipped between 3 and 4
// digits.
TEST_F(ModularTest, WindowWidths) {
    const std::pair<size_t, int> widths[] = {
        {0, 1},   {3, 1},    {4, 3},    {6, 3},    {7, 4},     {20, 4},
        {21, 5},  {60, 5},   {61, 6},   {169, 6},  {170, 7},   {451, 7},
        {452, 8}, {1152, 8}, {1153, 9}, {2882, 9}, {2883, 10}, {100000, 10},
    };
    for (auto [digits, width] : widths) EXPECT_EQ(qor::WindowWidth(digits), width) << digits;
}

// Every window width the exponents of the system reach, over moduli that take
// each reduction path: Montgomery at 1024 bits, at other lengths and on one
// limb, and division for even moduli.
TEST_F(ModularTest, PowmodMatchesOpenSsl) {
    std::vector<Integer> moduli = {qortest::FromHex(kGroup2), RandomInteger(rng, 32),
                                   Iushort(0xFFF1), qortest::FromHex("1234567")};
    Integer even = RandomInteger(rng, 64);
    // Word 2 is the lowest digit; clearing its low bit makes the modulus even and forces the
    // division path.
    even[2] &= 0xFFFE;
    moduli.push_back(even);
    moduli.push_back(Iushort(10));
    // Makes the random 512-bit modulus odd, so that it takes the Montgomery path with a length
    // other than 16 limbs.
    moduli[1][2] |= 1;
    // The exponent lengths straddle the width steps (3 and 4, 6 and 7, 20 and 21, and so on to 169
    // and 170), which covers widths 1 and 3 to 7.
    for (const uint16_t* m : moduli)
        for (int ne : {0, 1, 3, 4, 6, 7, 20, 21, 60, 61, 169, 170}) {
            qor::StackFrame frame;
            Integer e = ne == 0 ? Iushort(0) : RandomInteger(rng, ne);
            Integer b = below(m);
            SCOPED_TRACE("m=" + Hex(m) + " e digits " + std::to_string(ne));
            EXPECT_EQ(Hex(Ipowmod(b, e, m)), bnPowmod(b, e, m));
        }
    // Bases 0, 1, m - 1, and one above m; exponents 0 and 1.
    for (const uint16_t* m : moduli) {
        qor::StackFrame frame;
        Integer e = RandomInteger(rng, 64);
        // 130 digits exceed the longest modulus, which has 64, so this base must be reduced first.
        // m - 1 stands for -1, whose powers are only 1 and m - 1.
        for (Integer b : {Iushort(0), Iushort(1), Isub(m, Iushort(1)), RandomInteger(rng, 130)}) {
            EXPECT_EQ(Hex(Ipowmod(b, e, m)), bnPowmod(b, e, m)) << Hex(b) << " mod " << Hex(m);
            EXPECT_EQ(Hex(Ipowmod(b, Iushort(1), m)), bnPowmod(b, Iushort(1), m));
            // Holds because no modulus in the list is 1.
            EXPECT_EQ(Hex(Ipowmod(b, Iushort(0), m)), "1");
        }
    }
}

TEST_F(ModularTest, ModularOperationsMatchOpenSsl) {
    Integer p = qortest::FromHex(kGroup2);
    Integer pm1 = Isub(p, Iushort(1));
    Bn bp = qortest::ToBn(p), bpm1 = qortest::ToBn(pm1);
    for (int i = 0; i < 20; ++i) {
        qor::StackFrame frame;
        Integer a = below(p), b = below(p);
        Bn x = qortest::ToBn(a), y = qortest::ToBn(b), r = qortest::NewBn();
        BN_mod_mul(r.get(), x.get(), y.get(), bp.get(), ctx.get());
        EXPECT_EQ(Hex(Imulmod(a, b, p)), Hex(r.get()));
        BN_mod_sqr(r.get(), x.get(), bp.get(), ctx.get());
        EXPECT_EQ(Hex(Isqrmod(a, p)), Hex(r.get()));
        BN_mod_sub(r.get(), x.get(), y.get(), bp.get(), ctx.get());
        EXPECT_EQ(Hex(Isubmod(a, b, p)), Hex(r.get()));
        BN_mod_inverse(r.get(), x.get(), bp.get(), ctx.get());
        EXPECT_EQ(Hex(Iinvmod(a, p)), Hex(r.get()));
        // Modulo P - 1, as the signer inverts its nonce.
        Integer k = below(pm1);
        // P - 1 is even, so only an odd k can be coprime to it. Setting the low bit keeps k below
        // P - 1, because an even k is at most P - 3.
        k[2] |= 1;
        Bn bk = qortest::ToBn(k), g = qortest::NewBn();
        BN_gcd(g.get(), bk.get(), bpm1.get(), ctx.get());
        // Without a gcd of 1 there is no inverse and Iinvmod's result means nothing, so such a
        // draw is passed over.
        if (!BN_is_one(g.get())) continue;
        BN_mod_inverse(r.get(), bk.get(), bpm1.get(), ctx.get());
        EXPECT_EQ(Hex(Iinvmod(k, pm1)), Hex(r.get()));
    }
}

TEST_F(ModularTest, BarrettReduction) {
    // For one digit k = 16: 2^31 / 0x8000 = 0x10000 exactly, which needs two digits, and 2^31 /
    // 0xFFFF rounds down to 0x8000.
    EXPECT_EQ(Hex(Iprecomputemod(Iushort(0x8000))), "10000");
    EXPECT_EQ(Hex(Iprecomputemod(Iushort(0xFFFF))), "8000");
    for (int n : {32, 64}) {
        qor::StackFrame frame;
        Integer m = RandomInteger(rng, n);
        // Word 1 + n is the top digit. Its high bit puts m at 2^(16n - 1) or above, the range the
        // reciprocal is meant for.
        m[1 + n] |= 0x8000;
        Integer r = Iprecomputemod(m);
        // r = floor(2^(2k - 1) / m), k = 16n.
        Bn power = qortest::NewBn(), q = qortest::NewBn();
        BN_set_bit(power.get(), 32 * n - 1);
        BN_div(q.get(), nullptr, power.get(), qortest::ToBn(m).get(), ctx.get());
        EXPECT_EQ(Hex(r), Hex(q.get()));
        Integer m2 = Imul(m, m);
        // A product of two residues stays below m^2, so m^2 - 1 bounds the normal inputs. The last
        // value, with 2n + 3 digits, lies beyond that range and must still reduce correctly.
        for (Integer x : {Iushort(0), m, Isub(m2, Iushort(1)), Imod(RandomInteger(rng, 2 * n), m2),
                          RandomInteger(rng, 2 * n + 3)}) {
            Integer out = qor::IntegerAlloc(n);
            IVknownmod(out, x, m, r);
            EXPECT_EQ(Hex(out), Hex(Imod(x, m))) << Hex(x);
        }
        Integer a = below(m), b = below(m), e = RandomInteger(rng, n);
        EXPECT_EQ(Hex(Imulmod_known_inverse(a, b, m, r)), Hex(Imulmod(a, b, m)));
        EXPECT_EQ(Hex(Isqrmod_known_inverse(a, m, r)), Hex(Isqrmod(a, m)));
        EXPECT_EQ(Hex(Ipowmod_known_inverse(a, e, m, r)), Hex(Ipowmod(a, e, m)));
    }
    // A modulus without its top bit is outside the reciprocal's range; the
    // result is still the remainder.
    Integer m = RandomInteger(rng, 8);
    // 0x0123 as the top digit of eight leaves seven leading zero bits, so m has 121 bits instead
    // of 128.
    m[9] = 0x0123;
    Integer r = Iprecomputemod(m);
    Integer x = Isub(Imul(m, m), Iushort(1));
    Integer out = qor::IntegerAlloc(8);
    IVknownmod(out, x, m, r);
    EXPECT_EQ(Hex(out), Hex(Imod(x, m)));
}

}  // namespace
