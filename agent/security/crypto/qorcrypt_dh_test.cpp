/*
 * Drives the key agreement through its public functions, with numbers in packed form: a two-byte
 * sign, a two-byte digit count, then 16-bit digits, all big-endian. Helpers copy each returned
 * buffer into a vector and free it, build a context over the built-in group, and turn a derived
 * key into hex so that a refusal compares like any other result. The tests then go from fixed
 * answers worked out by hand, through inputs that must be refused, to a full exchange with random
 * exponents whose public value is checked against OpenSSL.
 */
#include <memory>
#include <openssl/bn.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/init.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/bnutil.h"
#include "tests/support/cryptotest.h"

namespace {

using qortest::Bytes;
using qortest::BytesFromHex;
using qortest::Hex;

// Takes ownership: the bytes are copied first and the buffer is then freed, so the caller must not
// use the pointer again.
Bytes take(uint8_t* bytes, uint32_t n) {
    Bytes out(bytes, bytes + n);
    QOR_FREE(bytes);
    return out;
}

// Both values keep their packed headers, so they can go straight back into QORCryptDHNew.
struct Constants {
    Bytes p, g;
};
Constants constants() {
    uint8_t *p = nullptr, *g = nullptr;
    uint32_t pLen = 0, gLen = 0;
    EXPECT_EQ(QORCryptDHGetConstants(&p, &pLen, &g, &gLen), 0);
    return {take(p, pLen), take(g, gLen)};
}

// The constants die when this returns, which is fine because QORCryptDHNew keeps its own copies of
// both buffers. The result may be null, so tests that need a context assert on it first.
qor::UniquePtr<QORCryptDH> context() {
    const Constants c = constants();
    return qor::UniquePtr<QORCryptDH>{QORCryptDHNew(c.p.data(), static_cast<uint32_t>(c.p.size()),
                                                    c.g.data(), static_cast<uint32_t>(c.g.size()))};
}

// The key as hex, or "<refused>".
std::string makeKey(QORCryptDH* dh, const Bytes& x, const Bytes& y, int bits = 64) {
    // An empty vector may hand out a null pointer. This stand-by address makes such input reach
    // UnpackInteger with length 0 instead of stopping at the null check.
    static const uint8_t none = 0;
    // Both outputs start with junk, so the checks below prove that a refusal resets them rather
    // than leaving them as they were.
    uint8_t* key = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 99;
    const int rc = QORCryptDHMakeKey(dh, x.empty() ? &none : x.data(),
                                     static_cast<uint32_t>(x.size()), y.empty() ? &none : y.data(),
                                     static_cast<uint32_t>(y.size()), bits, &key, &len);
    if (rc != 0) {
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(len, 0u);
        return "<refused>";
    }
    // Bits round up to whole bytes: 64 gives 8 and 24 gives 3.
    EXPECT_EQ(len, static_cast<uint32_t>((bits + 7) / 8));
    const std::string s = Hex(key, len);
    QORCryptDeleteKey(key, len);
    return s;
}

TEST(DH, ConstantsAreThePackedPrimeAndThree) {
    const Constants c = constants();
    EXPECT_EQ(Hex(c.g), "000100010003");
    // 64 digits of 2 bytes plus the 4-byte header make 132; the count shows up below as 0040.
    ASSERT_EQ(c.p.size(), 132u);
    EXPECT_EQ(Hex(Bytes(c.p.begin(), c.p.begin() + 8)), "00010040ffffffff");
    qor::WorkStack stack(100000);
    EXPECT_STREQ(Itoa(UnpackInteger(c.p.data(), c.p.size()), 10), qor::kGroupPrimeDecimal);
}

// The shared value s, packed, is XORed from its last byte backwards into a key
// of 0x01 bytes; 3.104 then sets odd parity.
TEST(DH, KeyDerivationKnownAnswers) {
    auto dh = context();
    ASSERT_NE(dh, nullptr);
    // In the first row s packs to 00 01 00 01 02 d9. Read backwards and XORed onto 01 bytes, that
    // gives d8 03 00 01 00 01, and the last two bytes stay 01 because s has run out. The third row
    // has exponent zero, packed as a bare header, so s is 1 whatever the peer sent.
    const struct {
        const char* x;
        const char* y;
        const char* key;
        const char* odd;
    } cases[] = {
        {"000100010006", "000100010003", "d803000100010101", "d902010101010101"},  // 3^6 = 0x2d9
        {"000100010001", "0001000256781234", "3513795703010001", "3413795702010101"},
        {"00000000", "000100010005", "0001000100010101", "0101010101010101"},  // s = 1
    };
    for (const auto& c : cases) {
        const std::string key = makeKey(dh.get(), BytesFromHex(c.x), BytesFromHex(c.y));
        EXPECT_EQ(key, c.key);
        Bytes odd = BytesFromHex(key);
        // Works in place on exactly 8 bytes. d8 has four bits set, so its lowest bit flips to give
        // d9; 03 has two and becomes 02.
        qor::DesSetOddParity(std::span<uint8_t, 8>{odd.data(), 8});
        EXPECT_EQ(Hex(odd), c.odd);
        // A weak key is still a key.
        EXPECT_NE(qor::UniquePtr<QORCryptDes>{QORCryptDesInit(odd.data())}, nullptr);
    }
    // Into 3 bytes, S = 00 01 00 01 02 d9 folds twice: d9^00, 02^01, 01^00 on 01s.
    EXPECT_EQ(makeKey(dh.get(), BytesFromHex("000100010006"), BytesFromHex("000100010003"), 24),
              "d80200");
}

TEST(DH, PeerValuesOutsideTheGroupAreRefused) {
    auto dh = context();
    qor::WorkStack stack(100000);
    Integer p = atoI(qor::kGroupPrimeDecimal, 10);
    // Copies the packed form out of the allocated buffer, so the table below holds plain vectors.
    auto packed = [](const uint16_t* v) {
        uint8_t* bytes = PackInteger(v);
        return take(bytes, static_cast<uint32_t>(ByteSizeInteger(v)));
    };
    const Bytes x = BytesFromHex("000100010007");
    // The first six are well formed but lie outside 2 to p - 2. The last three fail earlier, in
    // unpacking: five bytes cannot hold a whole digit after the header, and a count of two comes
    // with only one digit.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"0", packed(Iushort(0))},
        {"1", packed(Iushort(1))},
        {"p - 1", packed(Isub(p, Iushort(1)))},
        {"p", packed(p)},
        {"p + 1", packed(Iadd(p, Iushort(1)))},
        {"-2", packed(Ineg(Iushort(2)))},
        {"odd length", BytesFromHex("0001000100")},
        {"count too big", BytesFromHex("000100020005")},
        {"empty", Bytes{}},
    };
    for (const auto& [what, y] : cases) EXPECT_EQ(makeKey(dh.get(), x, y), "<refused>") << what;
    // p - 2 and 2 are the two ends of the accepted range, so an off-by-one in either comparison
    // fails here.
    EXPECT_NE(makeKey(dh.get(), x, packed(Isub(p, Iushort(2)))), "<refused>");
    EXPECT_NE(makeKey(dh.get(), x, packed(Iushort(2))), "<refused>");
    // A malformed or negative own exponent, or a bad key size, gives no key either.
    const Bytes y = packed(Iushort(5));
    // Two bytes hold a sign but no digit count.
    EXPECT_EQ(makeKey(dh.get(), BytesFromHex("0001"), y), "<refused>");
    EXPECT_EQ(makeKey(dh.get(), packed(Ineg(Iushort(2))), y), "<refused>");
    EXPECT_EQ(makeKey(dh.get(), x, y, 0), "<refused>");
    EXPECT_EQ(makeKey(nullptr, x, y), "<refused>");
}

TEST(DH, ContextRefusesMalformedGroups) {
    const Constants c = constants();
    const auto n = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
    // even is 16, one is 1, and bad announces two digits but carries a single byte of them.
    const Bytes even = BytesFromHex("000100010010"), one = BytesFromHex("000100010001"),
                bad = BytesFromHex("0001000200");
    // A generator must be at least 2 and a prime odd and at least 5; each call breaks one
    // condition and keeps the other argument valid.
    EXPECT_EQ(QORCryptDHNew(c.p.data(), n(c.p), one.data(), n(one)), nullptr);
    EXPECT_EQ(QORCryptDHNew(even.data(), n(even), c.g.data(), n(c.g)), nullptr);
    EXPECT_EQ(QORCryptDHNew(bad.data(), n(bad), c.g.data(), n(c.g)), nullptr);
    EXPECT_EQ(QORCryptDHNew(nullptr, 0, c.g.data(), n(c.g)), nullptr);
}

class DHWithGenerator : public ::testing::Test {
  protected:
    // Built before the test body runs, so the generator's state file lands in a scratch directory.
    qortest::ScratchWorkDir dir_;
};

TEST_F(DHWithGenerator, BothSidesDeriveTheSameKey) {
    auto dh = context();
    qor::UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    ASSERT_NE(gen, nullptr);
    struct Part {
        Bytes x, y;
    };
    // Each call draws a fresh exponent x and computes y from it, standing for one side of the
    // exchange.
    auto part = [&] {
        uint8_t *x = nullptr, *y = nullptr;
        uint32_t xLen = 0, yLen = 0;
        EXPECT_EQ(QORCryptDHGenKeyPart(dh.get(), gen.get(), 1024, &x, &xLen, &y, &yLen), 0);
        return Part{take(x, xLen), take(y, yLen)};
    };
    const Part a = part(), b = part();
    // x: sign 1, 64 digits drawn as they come (132 bytes).
    ASSERT_EQ(a.x.size(), 132u);
    EXPECT_EQ(Hex(Bytes(a.x.begin(), a.x.begin() + 4)), "00010040");
    EXPECT_NE(a.x, b.x);

    // Each side raises the other's y to its own x, and both reach 3^(a.x * b.x) mod p.
    const std::string ab = makeKey(dh.get(), a.x, b.y), ba = makeKey(dh.get(), b.x, a.y);
    EXPECT_EQ(ab, ba);
    // 16 hex characters are the 8 bytes of the default 64-bit key.
    EXPECT_EQ(ab.size(), 16u);
    // Pairing a.x with its own y gives a different power, which shows that the peer's value really
    // enters the key.
    EXPECT_NE(ab, makeKey(dh.get(), a.x, a.y));

    // y = 3^x mod p, by OpenSSL's BN.
    qor::WorkStack stack(100000);
    qortest::BnCtx ctx{BN_CTX_new()};
    BIGNUM* p = nullptr;
    // Given a null pointer, BN_dec2bn allocates the number; prime takes it over on the next line.
    BN_dec2bn(&p, qor::kGroupPrimeDecimal);
    qortest::Bn prime{p}, three{BN_new()}, expected{BN_new()};
    BN_set_word(three.get(), 3);
    // An independent calculation of y, so a mistake shared by both sides, which would still give
    // equal keys, cannot pass.
    BN_mod_exp(expected.get(), three.get(),
               qortest::ToBn(UnpackInteger(a.x.data(), a.x.size())).get(), prime.get(), ctx.get());
    EXPECT_EQ(BN_cmp(expected.get(), qortest::ToBn(UnpackInteger(a.y.data(), a.y.size())).get()),
              0);

    uint8_t *x2 = nullptr, *y2 = nullptr;
    uint32_t xLen = 0, yLen = 0;
    // A missing generator and a zero bit count are both turned down before any exponent is drawn,
    // so there is nothing to free.
    EXPECT_NE(QORCryptDHGenKeyPart(dh.get(), nullptr, 1024, &x2, &xLen, &y2, &yLen), 0);
    EXPECT_NE(QORCryptDHGenKeyPart(dh.get(), gen.get(), 0, &x2, &xLen, &y2, &yLen), 0);
    EXPECT_EQ(x2, nullptr);
}

}  // namespace
