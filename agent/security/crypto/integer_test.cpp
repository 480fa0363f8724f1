/*
 * Checks the Integer operations against OpenSSL's BN on generated operands, and against
 * hand-worked values where a corner case matters. Results from both sides are turned into hex text
 * and compared as strings, so a mismatch prints both values. The operands and the I-form results
 * pile up on the fixture's work stack, and the long loops open a StackFrame each round to release
 * them. The later tests go below the signed operations to the digit-vector kernels, then to the
 * stack's own bookkeeping and to the faults that end the process.
 */
#include "agent/security/crypto/integer.h"

#include <cstring>
#include <openssl/bn.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/kara.h"
#include "tests/support/bnutil.h"

namespace {

using qortest::Bn;
using qortest::Hex;
using qortest::IsNormal;
using qortest::Pattern;
using qortest::RandomInteger;

// Googletest builds a new fixture for each test, so each starts with an empty work stack and the
// generator at the same seed. A failing random operand therefore comes back on the next run,
// whichever tests run beside it.
class IntegerTest : public ::testing::Test {
  protected:
    qor::WorkStack stack{400000};
    qortest::BnCtx ctx{BN_CTX_new()};
    std::mt19937_64 rng{20240601};

    // The IV form into exactly L + 2 words of the heap, so that any write past
    // the room the L form promises shows up under AddressSanitizer.
    template <class IvFn>
    std::string viaIv(uint16_t room, IvFn iv) {
        // The header starts as sign 1 with the full count, so iv has to write both words itself.
        // With room 0 the buffer begins as {1, 0}, which is not normal form: an IV function that
        // returned early on a zero result without setting the sign would fail the check below.
        std::vector<uint16_t> out(size_t{room} + 2);
        out[0] = qor::kSignPositive;
        out[1] = room;
        iv(out.data());
        EXPECT_TRUE(IsNormal(out.data()));
        return Hex(out.data());
    }
};

// Sizes are in 16-bit digits. 33, 34 and 35 straddle the length where Karatsuba takes over, 63 to
// 65 straddle 1024 bits, and 0 gives the zero value.
const int kSizes[] = {0, 1, 2, 16, 17, 33, 34, 35, 63, 64, 65, 128, 130};
const Pattern kPatterns[] = {Pattern::kRandom, Pattern::kAllOnes, Pattern::kTopHalf,
                             Pattern::kSparse};

TEST_F(IntegerTest, ArithmeticMatchesOpenSsl) {
    // round advances together with signs, so round % 4 equals signs and each sign combination has
    // its own pattern for a. round / 4 counts size pairs, so b's pattern changes from one pair to
    // the next.
    int round = 0;
    for (int na : kSizes)
        for (int nb : kSizes)
            for (int signs = 0; signs < 4; ++signs, ++round) {
                qor::StackFrame frame;
                // Bit 0 of signs gives a its sign and bit 1 gives b's, which covers all four
                // combinations.
                Integer a = RandomInteger(rng, na, kPatterns[round % 4], signs & 1);
                Integer b = RandomInteger(rng, nb, kPatterns[(round / 4) % 4], signs & 2);
                Bn x = qortest::ToBn(a), y = qortest::ToBn(b), r = qortest::NewBn();
                SCOPED_TRACE("a=" + Hex(a) + " b=" + Hex(b));

                // r is reused for each reference result, so both forms of an operation must be
                // compared before the next BN call overwrites it.
                BN_add(r.get(), x.get(), y.get());
                EXPECT_EQ(Hex(Iadd(a, b)), Hex(r.get()));
                EXPECT_EQ(viaIv(Ladd(a, b), [&](Integer o) { IVadd(o, a, b); }), Hex(r.get()));
                BN_sub(r.get(), x.get(), y.get());
                EXPECT_EQ(Hex(Isub(a, b)), Hex(r.get()));
                EXPECT_EQ(viaIv(Lsub(a, b), [&](Integer o) { IVsub(o, a, b); }), Hex(r.get()));
                BN_mul(r.get(), x.get(), y.get(), ctx.get());
                EXPECT_EQ(Hex(Imul(a, b)), Hex(r.get()));
                EXPECT_EQ(viaIv(Lmul(a, b), [&](Integer o) { IVmul(o, a, b); }), Hex(r.get()));
                BN_gcd(r.get(), x.get(), y.get(), ctx.get());
                EXPECT_EQ(Hex(Igcd(a, b)), Hex(r.get()));
                EXPECT_EQ(viaIv(Lgcd(a, b), [&](Integer o) { IVgcd(o, a, b); }), Hex(r.get()));
                // The bool on the right becomes 0 or 1, so the comparison functions must return
                // exactly 1 for true, not just something non-zero.
                EXPECT_EQ(Ile(a, b), BN_cmp(x.get(), y.get()) <= 0);
                EXPECT_EQ(Iabsle(a, b), BN_ucmp(x.get(), y.get()) <= 0);

                // Division: a non-negative dividend and a positive divisor.
                if (nb == 0) continue;
                // The sign words are overwritten in place, so this has to follow the signed checks
                // above. A zero dividend must keep sign 0, since sign 1 with count 0 is not normal
                // form. x and y get the same change, or the two sides would divide different
                // numbers.
                a[0] = na == 0 ? qor::kSignZero : qor::kSignPositive;
                b[0] = qor::kSignPositive;
                BN_set_negative(x.get(), 0);
                BN_set_negative(y.get(), 0);
                Bn q = qortest::NewBn();
                BN_div(q.get(), r.get(), x.get(), y.get(), ctx.get());
                Integer iq = nullptr, ir = nullptr;
                IPdivmod(&iq, &ir, a, b);
                EXPECT_EQ(Hex(iq), Hex(q.get()));
                EXPECT_EQ(Hex(ir), Hex(r.get()));
                EXPECT_TRUE(IsNormal(iq) && IsNormal(ir));
                EXPECT_EQ(viaIv(Ldiv(a, b), [&](Integer o) { IVdiv(o, a, b); }), Hex(q.get()));
                // A remainder is smaller than its divisor, so b's own digit count is all the room
                // IVmod may need.
                EXPECT_EQ(viaIv(b[1], [&](Integer o) { IVmod(o, a, b); }), Hex(r.get()));
            }
}

TEST_F(IntegerTest, ShiftsMatchOpenSsl) {
    // 2080 is 16 * 130, the width of the largest size, so a right shift by it leaves zero for
    // every n. The other shifts fall on and beside the digit boundaries at 16 and 32.
    for (int n : kSizes)
        for (int s : {0, 1, 15, 16, 17, 31, 32, 2080}) {
            qor::StackFrame frame;
            Integer a = RandomInteger(rng, n, kPatterns[n % 4], n % 2 == 1);
            Bn x = qortest::ToBn(a), r = qortest::NewBn();
            SCOPED_TRACE("a=" + Hex(a) + " s=" + std::to_string(s));
            BN_lshift(r.get(), x.get(), s);
            EXPECT_EQ(Hex(Ilshift(a, s)), Hex(r.get()));
            EXPECT_EQ(viaIv(Llshift(a, s), [&](Integer o) { IVlshift(o, a, s); }), Hex(r.get()));
            // Right: the magnitude shifted, the sign kept.
            BN_set_negative(x.get(), 0);
            BN_rshift(r.get(), x.get(), s);
            // BN_set_negative leaves a zero unsigned, so a negative value shifted away completely
            // is expected as plain 0, matching sign 0 on the Integer side.
            if (a[0] == qor::kSignNegative) BN_set_negative(r.get(), 1);
            EXPECT_EQ(Hex(Irshift(a, s)), Hex(r.get()));
            EXPECT_EQ(viaIv(Lrshift(a, s), [&](Integer o) { IVrshift(o, a, s); }), Hex(r.get()));
        }
}

// Division corners: a divisor whose top digit is 0x8000 or 0xFFFF, a window
// whose top digit equals the divisor's, and quotient digits that are one too
// large until the divisor is added back (in 16-bit digits and in the 64-bit
// limbs the division runs on).
TEST_F(IntegerTest, DivisionCorners) {
    // In the first case the leading digits give the estimate 0x7fff8000 / 0x8000 = 0xffff with
    // nothing left over, and the divisor's middle digit 0 cannot correct it. But 0xffff * b is
    // 0x7fff80000000ffff, more than a, so b is added back once: quotient 0xfffe, remainder
    // 0x7fffffff0002. The second case repeats this with 64-bit limbs in place of digits.
    struct Case {
        const char* a;
        const char* b;
        const char* q;
        const char* r;
    } cases[] = {
        {"7fff800000000000", "800000000001", "fffe", "7fffffff0002"},
        {"7fffffffffffffff800000000000000000000000000000000000000000000000",
         "800000000000000000000000000000000000000000000001", "fffffffffffffffe",
         "7fffffffffffffffffffffffffffffff0000000000000002"},
    };
    for (const Case& c : cases) {
        qor::StackFrame frame;
        Integer q = nullptr, r = nullptr;
        IPdivmod(&q, &r, qortest::FromHex(c.a), qortest::FromHex(c.b));
        EXPECT_EQ(Hex(q), c.q) << c.a;
        EXPECT_EQ(Hex(r), c.r) << c.a;
    }
    // Four digits fill a 64-bit limb, so 8 digits make whole limbs while 5, 9 and 17 leave a
    // single digit in the top one. With extra 0 the operands have equal length and equal top
    // digits, and the quotient is 0 or 1.
    for (int top : {0x8000, 0xFFFF})
        for (int nb : {2, 5, 8, 9, 17})
            for (int extra : {0, 1, 4, 9}) {
                qor::StackFrame frame;
                Integer b = RandomInteger(rng, nb);
                // Digit i is stored at word 2 + i, which puts the top digit of nb at word 1 + nb.
                b[1 + nb] = static_cast<uint16_t>(top);
                Integer a = RandomInteger(rng, nb + extra);
                a[1 + nb + extra] = static_cast<uint16_t>(top);  // window top = divisor top
                Bn x = qortest::ToBn(a), y = qortest::ToBn(b), q = qortest::NewBn(),
                   r = qortest::NewBn();
                BN_div(q.get(), r.get(), x.get(), y.get(), ctx.get());
                Integer iq = nullptr, ir = nullptr;
                IPdivmod(&iq, &ir, a, b);
                EXPECT_EQ(Hex(iq), Hex(q.get())) << Hex(a) << " / " << Hex(b);
                EXPECT_EQ(Hex(ir), Hex(r.get())) << Hex(a) << " / " << Hex(b);
            }
}

TEST_F(IntegerTest, SmallDivisorsAndShortDividends) {
    Integer q = nullptr, r = nullptr;
    IPdivmod(&q, &r, qortest::FromHex("1234"), qortest::FromHex("12345"));
    EXPECT_EQ(Hex(q), "0");
    EXPECT_EQ(Hex(r), "1234");
    // Dividing by 0x1000 moves the last three hex digits into the remainder. Its count must then
    // be 1, however many digits the dividend had.
    IPdivmod(&q, &r, qortest::FromHex("123456789abcdef"), Iushort(0x1000));
    EXPECT_EQ(Hex(q), "123456789abc");
    EXPECT_EQ(Hex(r), "def");
    EXPECT_EQ(r[1], 1);
    Integer a = qortest::FromHex("10000000000000000000000000007");
    uint16_t rem = 0;
    // Any power of 16 ends in 6 in decimal, because 6 * 6 = 36; adding 7 gives 13, hence 3.
    EXPECT_EQ(Imodushort(a, 10), 3);  // 2^108 + 7
    // IVdivmodushort overwrites its operand with the quotient, so it works on a copy.
    Integer copy = Icopy(a);
    IVdivmodushort(copy, 0x10, &rem);
    EXPECT_EQ(Hex(copy), "1000000000000000000000000000");
    EXPECT_EQ(rem, 7);
    EXPECT_EQ(Imodushort(Iushort(0), 7), 0);
}

// The edge cases every caller relies on.
TEST_F(IntegerTest, EdgeCases) {
    Integer zero = Iushort(0), five = Iushort(5);
    EXPECT_EQ(std::vector<uint16_t>(zero, zero + 2), (std::vector<uint16_t>{0, 0}));
    EXPECT_EQ(std::vector<uint16_t>(five, five + 3), (std::vector<uint16_t>{1, 1, 5}));
    Integer a = qortest::FromHex("123456789");
    Integer d = Isub(a, a);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(Hex(Iadd(a, zero)), "123456789");
    EXPECT_EQ(Hex(Iadd(zero, a)), "123456789");
    // 0xFFFF + 1 = 0x10000 needs a second digit, and the raw words show the order: sign 1, count
    // 2, low digit 0, high digit 1.
    Integer carry = Iadd(Iushort(0xFFFF), Iushort(1));
    EXPECT_EQ(std::vector<uint16_t>(carry, carry + 4), (std::vector<uint16_t>{1, 2, 0, 1}));

    Integer m3 = Ineg(Iushort(3)), two = Iushort(2);
    EXPECT_EQ(Ile(zero, zero), 1);
    EXPECT_EQ(Ile(m3, two), 1);
    EXPECT_EQ(Ile(two, m3), 0);
    EXPECT_EQ(Ige(two, m3), 1);
    EXPECT_EQ(Igt(two, m3), 1);
    EXPECT_EQ(Ilt(m3, two), 1);
    EXPECT_EQ(Ieq(two, Iushort(2)), 1);
    EXPECT_EQ(Ineq(two, m3), 1);
    // By magnitude 2 <= 3 holds, though the signed comparisons above put 2 over -3.
    EXPECT_EQ(Iabsle(two, m3), 1);
    EXPECT_EQ(Ieven(zero), 1);
    EXPECT_EQ(Iodd(zero), 0);
    EXPECT_EQ(Iodd(m3), 1);

    Integer b = qortest::FromHex("80000001");
    EXPECT_EQ(Ibit(b, 31), 1);
    EXPECT_EQ(Ibit(b, 32), 0);  // 16n
    EXPECT_EQ(Ihighbit(zero), -1);
    EXPECT_EQ(Ihighbit(b), 31);
    EXPECT_EQ(Ibitlength(Iushort(1)), 1);
    EXPECT_EQ(Icnt0(Iushort(1)), 15);
    EXPECT_EQ(cnt0(0), 16);
    // Setting bit 1 gives 0x80000003 and clearing bit 0 leaves 0x80000002. Bit 40 belongs to digit
    // 2, but b has only digits 0 and 1, so neither the value nor the count may change.
    Isetbit(b, 1);
    Iclearbit(b, 0);
    Isetbit(b, 40);  // beyond the count: ignored
    EXPECT_EQ(Hex(b), "80000002");
    EXPECT_EQ(b[1], 2);

    Integer top = Ilshift(Iushort(0x8000), 1);
    EXPECT_EQ(std::vector<uint16_t>(top, top + 4), (std::vector<uint16_t>{1, 2, 0, 1}));
    Integer low = Ilshift(Iushort(1), 15);
    EXPECT_EQ(std::vector<uint16_t>(low, low + 3), (std::vector<uint16_t>{1, 1, 0x8000}));
    EXPECT_EQ(Irshift(b, 32)[0], 0);
    EXPECT_EQ(Lrshift(b, 32), 0);
    EXPECT_EQ(Lrshift(b, 31), 1);

    // A negation in place, and one that leaves zero alone.
    Integer n = Iushort(9);
    IVneg(n);
    EXPECT_EQ(n[0], qor::kSignNegative);
    IVneg(zero);
    EXPECT_EQ(zero[0], qor::kSignZero);
}

// Values read from outside can carry zero top digits; every operation reads
// them as their value.
TEST_F(IntegerTest, NonNormalOperands) {
    // IntegerAlloc leaves the digits unset, so all four are written here. The checks that follow
    // need the zero top digits, which is why IVnormalize comes last.
    Integer a = qor::IntegerAlloc(4);
    a[2] = 7;
    a[3] = 1;
    a[4] = a[5] = 0;  // 0x10007 with two zero top digits
    Integer b = Iushort(3);
    EXPECT_EQ(Hex(Iadd(a, b)), "1000a");
    EXPECT_EQ(Iadd(a, b)[1], 2);
    EXPECT_EQ(Hex(Imul(a, b)), "30015");
    EXPECT_EQ(Hex(Imod(a, b)), "2");
    // The count must come from the value's two digits, 32 - 15 = 17; using the stored count of 4
    // would give 49.
    EXPECT_EQ(Ibitlength(a), 17);
    EXPECT_EQ(Icnt0(a), 15);
    EXPECT_EQ(Ile(b, a), 1);
    EXPECT_STREQ(Itoa(a, 16), "10007");
    Integer z = qor::IntegerAlloc(2);
    z[2] = z[3] = 0;  // sign 1, all digits zero
    EXPECT_EQ(Ieq(z, Iushort(0)), 1);
    EXPECT_EQ(Iadd(z, z)[0], qor::kSignZero);
    IVnormalize(a);
    EXPECT_EQ(a[1], 2);
    IVnormalize(z);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[1], 0);
}

TEST_F(IntegerTest, TextConversions) {
    EXPECT_STREQ(Itoa(Iushort(0), 16), "0");
    EXPECT_STREQ(Itoa(Ineg(Iushort(255)), 16), "-ff");
    EXPECT_STREQ(Itoa(Ineg(Iushort(255)), 10), "-255");
    EXPECT_EQ(Ieq(atoI("ff", 16), Iushort(255)), 1);
    EXPECT_EQ(Ieq(atoI("FF", 16), Iushort(255)), 1);
    EXPECT_EQ(Hex(atoI("-10", 10)), "-a");
    EXPECT_EQ(atoI("", 10)[0], qor::kSignZero);
    // The minus sign must not produce a negative zero, which would break normal form.
    EXPECT_EQ(atoI("-0", 10)[0], qor::kSignZero);
    EXPECT_EQ(cipher('Z'), 35);
    EXPECT_EQ(decipher(35), 'z');

    // The 1024-bit prime of RFC 2409 (group 2) in decimal, and random values
    // up to 1040 bits, both ways in radix 10 and 16.
    const char* prime =
        "1797693134862315907729305190789024733617976978942306572734300811577326758055009631327"
        "0847732240753602112011387987139335765878976881441662249284743063947412437776789342486"
        "5485276302219601246094119453082952085005768838150682342462881473913110540827237163350"
        "510684586298239947245938479716304835356329624224137215";
    Integer p = atoI(prime, 10);
    EXPECT_STREQ(Itoa(p, 10), prime);
    EXPECT_EQ(qor::IntegerLength(p), 64);
    for (int n : {1, 2, 7, 63, 64, 65}) {
        qor::StackFrame frame;
        Integer a = RandomInteger(rng, n, Pattern::kRandom, n % 2 == 0);
        Bn x = qortest::ToBn(a);
        char* dec = BN_bn2dec(x.get());
        EXPECT_STREQ(Itoa(a, 10), dec);
        EXPECT_EQ(Ieq(atoI(dec, 10), a), 1) << dec;
        OPENSSL_free(dec);
        std::string hex = Hex(a);
        EXPECT_STREQ(Itoa(a, 16), hex.c_str());
        EXPECT_EQ(Ieq(atoI(hex.c_str(), 16), a), 1) << hex;
        // BN has no radix 36 text to compare with, so this is a round trip only.
        EXPECT_EQ(Ieq(atoI(Itoa(a, 36), 36), a), 1);
    }
}

TEST_F(IntegerTest, UnknownCharacterCountsAsZero) {
    testing::internal::CaptureStdout();
    Integer a = atoI("1#", 16);
    // '#' is character 35, printed in decimal. It still takes up a digit position with value 0, so
    // "1#" reads as 1 * 16 + 0 = 0x10.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unknown cipher '#'(35d) encountered in string\n");
    EXPECT_EQ(Hex(a), "10");
}

TEST_F(IntegerTest, HeapCopies) {
    Integer a = qortest::FromHex("-123456789abcdef");
    Integer h = Iheap_copy(a);
    // Compares the raw words, two of header plus the digits at two bytes each, so sign and count
    // must match as well as the value.
    EXPECT_EQ(std::memcmp(h, a, (size_t{a[1]} + 2) * 2), 0);
    Iheap_del(h);
}

// The digit-vector kernels: Karatsuba from 34 digits against the schoolbook
// product, with carries that run above the product's digits.
TEST_F(IntegerTest, KernelsAgree) {
    for (int na : {1, 33, 34, 35, 68, 100})
        for (int nb : {1, 33, 34, 35, 67}) {
            qor::StackFrame frame;
            Integer a = RandomInteger(rng, na, kPatterns[na % 4]);
            Integer b = RandomInteger(rng, nb, kPatterns[nb % 4]);
            size_t n = static_cast<size_t>(na + nb);
            // r starts all ones, so the sum carries out into the guard digits.
            std::vector<uint16_t> school(n + 3, 0xFFFF), kara(n + 3, 0xFFFF);
            // The n low digits hold 65536^n - 1 and the three above them are zero, so any non-zero
            // product carries into the first guard digit. With both operands 1, 0xFFFFFFFF + 1
            // becomes digits 0, 0, 1.
            school[n] = school[n + 1] = school[n + 2] = 0;
            kara[n] = kara[n + 1] = kara[n + 2] = 0;
            nmuladdto(a + 2, na, b + 2, nb, school.data());
            muladdto(a + 2, na, b + 2, nb, kara.data());
            EXPECT_EQ(school, kara) << na << "x" << nb;
            // The same sum through the signed operations: a * b + (65536^n - 1). It gives a
            // reference that does not depend on the two kernels agreeing with each other.
            Integer expect =
                Iadd(Imul(a, b), Isub(Ilshift(Iushort(1), 16 * static_cast<int>(n)), Iushort(1)));
            EXPECT_EQ(std::vector<uint16_t>(expect + 2, expect + 2 + expect[1]),
                      std::vector<uint16_t>(kara.begin(), kara.begin() + expect[1]));
        }
    uint16_t x[3] = {5, 0, 0}, y[1] = {7}, r[3];
    // The start value -1 is neither of the results expected below, so a call that failed to write
    // sign would show. absub gives |5 - 7| = 2 with sign 1 because the first operand is smaller,
    // and sign 0 when they are equal.
    int sign = -1;
    absub(x, 3, y, 1, r, &sign);
    EXPECT_EQ(sign, 1);
    EXPECT_EQ(std::vector<uint16_t>(r, r + 3), (std::vector<uint16_t>{2, 0, 0}));
    absub(y, 1, y, 1, r, &sign);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(r[0], 0);
    uint16_t acc[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0}, one[1] = {1};
    // No length is passed for acc, so the carry runs until a digit absorbs it, here the fourth.
    // The caller must leave such a digit above the number. subto then borrows back through the
    // same digits and restores acc for the calls below.
    addto(one, 1, acc);
    EXPECT_EQ(std::vector<uint16_t>(acc, acc + 4), (std::vector<uint16_t>{0, 0, 0, 1}));
    subto(one, 1, acc);
    EXPECT_EQ(std::vector<uint16_t>(acc, acc + 4),
              (std::vector<uint16_t>{0xFFFF, 0xFFFF, 0xFFFF, 0}));
    int c = 0;
    // r has only three digits, so the carry out of 0xFFFFFFFFFFFF + 1 is reported through c.
    add(acc, 3, one, 1, r, &c);
    EXPECT_EQ(c, 1);
    sub(acc, 3, one, 1, r);
    EXPECT_EQ(r[0], 0xFFFE);
    buffer_clear(r, 3);
    EXPECT_EQ(r[2], 0);
}

TEST_F(IntegerTest, BracketedStepsLeaveTheStackAsItWas) {
    Integer m = RandomInteger(rng, 64);
    Integer x = RandomInteger(rng, 63);
    // Taken after m and x are allocated, so it marks the level each frame must return to. The
    // products alone, at over 120 digits a round, would overrun the 400000-cell stack long before
    // 10000 rounds if they were kept.
    int32_t top = stack.get()->top;
    for (int i = 0; i < 10000; ++i) {
        qor::StackFrame frame;
        IVcopy(x, Imod(Imul(x, x), m));
    }
    EXPECT_EQ(stack.get()->top, top);
    // markPos standing at kStackMarks means no mark is still pushed.
    EXPECT_EQ(stack.get()->markPos, qor::kStackMarks);
}

using IntegerDeathTest = IntegerTest;

// Each EXPECT_DEATH statement runs in a child process, so the marks pushed and the stack faults
// caused there do not reach this process or the next check.
TEST_F(IntegerDeathTest, FaultsOfTheCallerStopLoudly) {
    // 800002 bytes is one 16-bit word more than 400000 of them, so the request fails even on an
    // empty stack.
    EXPECT_DEATH(lalloca(2 * 400000 + 2), "work stack out of cells");
    EXPECT_DEATH(restorestack(), "mark popped that was not pushed");
    // The <= makes one push more than kStackMarks, and that last one must stop the process.
    EXPECT_DEATH(
        {
            for (int i = 0; i <= qor::kStackMarks; ++i) savestack();
        },
        "out of marks");
    EXPECT_DEATH(Idiv(Iushort(1), Iushort(0)), "division by zero");
    EXPECT_DEATH(Imodushort(Iushort(1), 0), "division by zero");
}

}  // namespace
