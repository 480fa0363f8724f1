/*
 * Checks the ElGamal key, signing and verification code by computing the same values a second way,
 * often with OpenSSL BIGNUMs, and by feeding it altered or out-of-range input. Small helpers carry
 * values between Integers, their packed bytes and Bn, and wrap key objects so that they free
 * themselves. Integers lie on the default work stack, so a test that handles them directly opens a
 * WorkStack first. Key generation and one form of signing take their random input as arguments,
 * which lets those results be compared exactly.
 */
#include "agent/security/crypto/elgamal.h"

#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/init.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/md5.h"
#include "agent/security/crypto/montgomery.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/bnutil.h"
#include "tests/support/cryptotest.h"

namespace {

using qortest::Bytes;
using qortest::BytesFromHex;
using qortest::Hex;

using qortest::Bn;
using qortest::BnCtx;

Bn bnHex(const std::string& hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex.c_str());
    return Bn{b};
}
Bn bnOf(const uint16_t* a) {
    return qortest::ToBn(a);
}
Bn bnOfPacked(const uint8_t* bytes, size_t n) {
    return bnOf(UnpackInteger(bytes, n));
}
Bn bnDec(const char* text) {
    BIGNUM* b = nullptr;
    BN_dec2bn(&b, text);
    return Bn{b};
}
Bn bnWord(unsigned long w) {
    Bn b{BN_new()};
    BN_set_word(b.get(), w);
    return b;
}

// PackInteger returns a heap block that the caller frees, so the bytes are copied out first. They
// are big-endian words for sign, count and digits, lowest digit first: 11 becomes 00 01 00 01 00
// 0b.
Bytes packed(const uint16_t* a) {
    uint8_t* bytes = PackInteger(a);
    Bytes out(bytes, bytes + ByteSizeInteger(a));
    QOR_FREE(bytes);
    return out;
}

// A packed key list [first, second, third].
qor::UniquePtr<PackedKey> keyList(const std::vector<Bytes>& entries) {
    // PackedKeyPut returns the new head of the list, so the entries go in from last to first to
    // come out in order.
    PackedKey* list = PackedKeyCreate();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        list = PackedKeyPut(list, it->data(), static_cast<uint32_t>(it->size()));
    return qor::UniquePtr<PackedKey>{list};
}

std::vector<Bytes> entriesOf(const PackedKey* list) {
    std::vector<Bytes> out;
    for (; list != nullptr; list = PackedKeyNext(list))
        out.emplace_back(list->bytes, list->bytes + list->length);
    return out;
}

struct PrivateKey {
    void operator()(ElGamalKey* k) const { ElGamalPriveDestroy(k); }
};
struct PublicKey {
    void operator()(ElGamalKey* k) const { ElGamalPubDestroy(k); }
};
using Private = std::unique_ptr<ElGamalKey, PrivateKey>;
using Public = std::unique_ptr<ElGamalKey, PublicKey>;

// Uses EXPECT because a failing ASSERT returns without a value and so compiles only in functions
// returning void. The result owns the key even when unpacking failed.
Private privateFrom(const PackedKey* packed) {
    ElGamalKey* key = nullptr;
    EXPECT_EQ(ElGamalPriveCreate(&key), 0);
    EXPECT_EQ(ElGamalUnpackPriveKey(key, packed), 0);
    return Private{key};
}
Public publicFrom(const PackedKey* packed) {
    ElGamalKey* key = nullptr;
    EXPECT_EQ(ElGamalPubCreate(&key), 0);
    EXPECT_EQ(ElGamalUnpackPubKey(key, packed), 0);
    return Public{key};
}

Bytes sign(ElGamalKey* key, const Bytes& data) {
    uint8_t* sig = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(ElGamalSign(key, data.data(), static_cast<uint32_t>(data.size()), &sig, &len), 0);
    Bytes out(sig, sig + len);
    QOR_FREE(sig);
    return out;
}

// An empty vector may have a null data pointer, so the address of a real byte is passed with
// length 0. This exercises the empty length, not the null pointer, which has its own check further
// down.
int verify(ElGamalKey* key, const Bytes& data, const Bytes& sig) {
    static const uint8_t none = 0;
    return ElGamalExpectedDigestOK(
        key, data.empty() ? &none : data.data(), static_cast<uint32_t>(data.size()),
        sig.empty() ? &none : sig.data(), static_cast<uint32_t>(sig.size()));
}

// A key pair from fixed drawn bytes.
struct Pair {
    qor::UniquePtr<PackedKey> priv, pub;
};
// Byte i is i * 37 + seed cut to 8 bits: seed 3 gives 3, 40, 77 and, at i = 7, 262 - 256 = 6.
// Equal seeds give equal input, so a test can be repeated.
Pair fixedPair(uint8_t seed) {
    Bytes drawn(132);
    for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = static_cast<uint8_t>(i * 37 + seed);
    PackedKey* priv = nullptr;
    PackedKey* pub = nullptr;
    EXPECT_EQ(qor::ElGamalKeysFromBytes(drawn, &priv, &pub), 0);
    return {qor::UniquePtr<PackedKey>{priv}, qor::UniquePtr<PackedKey>{pub}};
}

// The packed input for "abc" reads as sign 0001, count 0003, then the digits 6162, 6300 and 0003:
// data bytes in pairs, an odd one padded with zero, and the length in bytes on top. Empty data
// leaves the single digit 0, kept with a positive sign rather than reduced to zero's usual form.
TEST(ElGamalHash, IsMd5OfThePackedIntegerOfTheData) {
    const struct {
        std::string data;
        const char* packedInput;
        const char* md5;
    } cases[] = {
        {"abc", "00010003006162630003", "275b404ef303a2f371a4ce5f60e9d10e"},
        {"abcd", "00010003616263640004", "cf8846b223833b8dbc180953931ef0a0"},
        {"", "000100010000", "68190854cce0234b10240d20a8a0708a"},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        ASSERT_TRUE(qor::ElGamalHashDigest(
            {reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()}, digest));
        EXPECT_EQ(Hex(digest, 16), c.md5) << c.data;
        const Bytes input = BytesFromHex(c.packedInput);
        uint8_t direct[16];
        qor::Md5Digest(input, direct);
        EXPECT_EQ(Hex(direct, 16), c.md5) << c.data;
    }
    // h reads the digest as an integer: 9 digits, the top one the length 16.
    qor::WorkStack stack(100000);
    const Bytes abc = {'a', 'b', 'c'};
    Integer h = qor::ElGamalHash(abc, atoI(qor::kGroupPrimeDecimal, 10));
    EXPECT_STREQ(Itoa(h, 16), "10d10e60e9ce5f71a4a2f3f303404e275b");
    // The length has to fit one 16-bit digit, so 65535 bytes is the most that can be hashed and
    // 65536 gives null.
    EXPECT_EQ(qor::ElGamalHash(Bytes(65536, 1), h), nullptr);
}

// Builds the hash input the long way, through array_to_Integer and PackInteger, and expects
// ElGamalHashDigest to give the same digest. The lengths cover odd and even counts, both sides of
// MD5's 64-byte block and the largest length allowed.
TEST(ElGamalHash, AgreesWithTheIntegerFormsForEveryLength) {
    std::mt19937 rng(4205);
    qor::WorkStack stack(100000);
    for (size_t n : {0, 1, 2, 3, 63, 64, 65, 200, 1001, 65535}) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        qor::StackFrame frame;
        uint8_t* bytes = PackInteger(array_to_Integer(data.data(), n));
        const Bytes input(bytes, bytes + ByteSizeInteger(array_to_Integer(data.data(), n)));
        QOR_FREE(bytes);
        uint8_t expected[16], got[16];
        qor::Md5Digest(input, expected);
        ASSERT_TRUE(qor::ElGamalHashDigest(data, got));
        EXPECT_EQ(Hex(got, 16), Hex(expected, 16)) << n;
    }
}

TEST(ElGamalGroup, MontgomeryTableFollowsFromThePrime) {
    qor::WorkStack stack(100000);
    Integer p = atoI(qor::kGroupPrimeDecimal, 10);
    // 64 digits of P, one word for the inverse, 64 digits of R mod P and 64 of R^2 mod P make 193;
    // the parts start at 0, 64, 65 and 129.
    uint16_t table[193];
    ASSERT_EQ(qor::MontTableCompute(p, table), 0);
    EXPECT_EQ(std::memcmp(table, ElGamalpreMont, sizeof table), 0);

    // The same values from OpenSSL's BN: P, -P^-1 mod 2^16, R mod P, R^2 mod P.
    BnCtx ctx{BN_CTX_new()};
    const Bn bp = bnDec(qor::kGroupPrimeDecimal);
    Bn r{BN_new()}, r2{BN_new()};
    BN_set_bit(r.get(), 1024);
    BN_mod(r.get(), r.get(), bp.get(), ctx.get());
    BN_mod_sqr(r2.get(), r.get(), bp.get(), ctx.get());
    auto digitsOf = [](const BIGNUM* b) {
        std::vector<uint16_t> d(64);
        for (int i = 0; i < 64 * 16; ++i)
            if (BN_is_bit_set(b, i)) d[i / 16] |= static_cast<uint16_t>(1u << (i % 16));
        return d;
    };
    const auto dp = digitsOf(bp.get()), dr = digitsOf(r.get()), dr2 = digitsOf(r2.get());
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(ElGamalpreMont[i], dp[i]);
        EXPECT_EQ(ElGamalpreMont[65 + i], dr[i]);
        EXPECT_EQ(ElGamalpreMont[129 + i], dr2[i]);
    }
    // The word at 64 is checked by its definition: P times -P^-1 is -1, which is 0xFFFF modulo
    // 2^16, and only P's lowest digit affects that.
    EXPECT_EQ(static_cast<uint16_t>(ElGamalpreMont[64] * ElGamalpreMont[0]), 0xFFFF);
}

TEST(ElGamalGroup, SafePrimeWithGeneratorsThreeAndEleven) {
    BnCtx ctx{BN_CTX_new()};
    const Bn p = bnDec(qor::kGroupPrimeDecimal);
    EXPECT_EQ(std::strlen(qor::kGroupPrimeDecimal), 309u);
    EXPECT_EQ(BN_num_bits(p.get()), 1024);
    EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
    Bn q{BN_dup(p.get())};
    BN_rshift1(q.get(), q.get());
    EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);
    // 3^q = 1: 3 generates the subgroup of order q; 11^q = p - 1: 11 the whole group.
    Bn t{BN_new()};
    // Orders divide p - 1 = 2q with q prime, so only 1, 2, q and 2q are possible. 3^q = 1 leaves q
    // for 3. For 11, a result of p - 1 rules out 1 and q, and 11^2 = 121 rules out 2, leaving 2q.
    BN_mod_exp(t.get(), bnWord(3).get(), q.get(), p.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(t.get()));
    BN_mod_exp(t.get(), bnWord(11).get(), q.get(), p.get(), ctx.get());
    BN_add_word(t.get(), 1);
    EXPECT_EQ(BN_cmp(t.get(), p.get()), 0);
}

TEST(ElGamalKeys, GenerationFromDrawnBytesMatchesBn) {
    Bytes drawn(132);
    for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = static_cast<uint8_t>(i * 37 + 1);
    PackedKey* priv = nullptr;
    PackedKey* pub = nullptr;
    ASSERT_EQ(qor::ElGamalKeysFromBytes(drawn, &priv, &pub), 0);
    qor::UniquePtr<PackedKey> ownPriv{priv}, ownPub{pub};
    const auto pe = entriesOf(priv), ue = entriesOf(pub);
    ASSERT_EQ(pe.size(), 3u);
    ASSERT_EQ(ue.size(), 3u);
    EXPECT_EQ(Hex(pe[1]), "00010001000b");
    EXPECT_EQ(pe[1], ue[1]);
    EXPECT_EQ(pe[2], ue[2]);
    EXPECT_EQ(pe[2].size(), 132u);

    // v = the drawn digits with the top bit set; x = v mod (P - 2) + 1; y = 11^x.
    BnCtx ctx{BN_CTX_new()};
    qor::WorkStack stack(100000);
    const Bn p = bnDec(qor::kGroupPrimeDecimal);
    // The digits are big-endian pairs, least significant first.
    std::string hex;
    // Runs from the last pair, the most significant, down to bytes 4 and 5; the first 4 bytes are
    // no part of the number. Byte 4 is 4 * 37 + 1 = 149 and byte 5 is 186, so the lowest digit is
    // 0x95ba.
    for (size_t i = drawn.size(); i > 4; i -= 2) hex += Hex(&drawn[i - 2], 2);
    Bn v = bnHex(hex);
    BN_set_bit(v.get(), 1023);
    Bn pm2{BN_dup(p.get())};
    BN_sub_word(pm2.get(), 2);
    Bn x{BN_new()}, y{BN_new()};
    // v mod (P - 2) lies in 0 to P - 3, so adding 1 puts x in 1 to P - 2, never 0 and never P - 1.
    BN_mod(x.get(), v.get(), pm2.get(), ctx.get());
    BN_add_word(x.get(), 1);
    BN_mod_exp(y.get(), bnWord(11).get(), x.get(), p.get(), ctx.get());
    EXPECT_EQ(BN_cmp(bnOfPacked(pe[0].data(), pe[0].size()).get(), x.get()), 0);
    EXPECT_EQ(BN_cmp(bnOfPacked(ue[0].data(), ue[0].size()).get(), y.get()), 0);
    EXPECT_EQ(BN_cmp(bnOfPacked(pe[2].data(), pe[2].size()).get(), p.get()), 0);

    EXPECT_NE(qor::ElGamalKeysFromBytes(Bytes(5), &priv, &pub), 0);
    EXPECT_EQ(priv, nullptr);
}

// With a fixed nonce, r and s are what BN computes, and the verification
// equation y^r r^s = g^h holds.
TEST(ElGamalSign, FixedNonceMatchesBn) {
    Pair pair = fixedPair(3);
    const auto pe = entriesOf(pair.priv.get()), ue = entriesOf(pair.pub.get());
    const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    BnCtx ctx{BN_CTX_new()};
    qor::WorkStack stack(100000);
    const Bn p = bnDec(qor::kGroupPrimeDecimal);
    Bn pm1{BN_dup(p.get())};
    BN_sub_word(pm1.get(), 1);
    const Bn x = bnOfPacked(pe[0].data(), pe[0].size());
    const Bn y = bnOfPacked(ue[0].data(), ue[0].size());
    const Bn h = bnOf(qor::ElGamalHash(data, atoI(qor::kGroupPrimeDecimal, 10)));

    // A nonce needs an inverse modulo P - 1 = 2q, so it must be odd and not q; all three are. 3
    // takes one digit, the other two take two.
    for (unsigned long kw : {3ul, 65537ul, 0x7fffffffUL}) {
        qor::StackFrame frame;
        Integer k = atoI(std::to_string(kw).c_str(), 10);
        Integer x16 = UnpackInteger(pe[0].data(), pe[0].size());
        Integer pairInt = qor::ElGamalSignWithNonce(x16, k, data);
        ASSERT_NE(pairInt, nullptr);
        Integer r = nullptr, s = nullptr;
        ASSERT_NE(UnpairInteger(pairInt, &r, &s), 0);

        Bn br{BN_new()}, bs{BN_new()}, kinv{BN_new()}, t{BN_new()};
        // The textbook formulas: r = 11^k mod P and s = k^-1 * (h - x * r) mod (P - 1). Exponents
        // of 11 repeat with period P - 1, hence the second modulus.
        BN_mod_exp(br.get(), bnWord(11).get(), bnWord(kw).get(), p.get(), ctx.get());
        BN_mod_inverse(kinv.get(), bnWord(kw).get(), pm1.get(), ctx.get());
        BN_mod_mul(t.get(), x.get(), br.get(), pm1.get(), ctx.get());
        BN_mod_sub(t.get(), h.get(), t.get(), pm1.get(), ctx.get());
        BN_mod_mul(bs.get(), kinv.get(), t.get(), pm1.get(), ctx.get());
        EXPECT_EQ(BN_cmp(bnOf(r).get(), br.get()), 0) << kw;
        EXPECT_EQ(BN_cmp(bnOf(s).get(), bs.get()), 0) << kw;

        Bn lhs{BN_new()}, rhs{BN_new()}, u{BN_new()};
        // With y = 11^x, the left side is 11^(x * r + k * s), and k * s = h - x * r modulo P - 1,
        // which leaves 11^h.
        BN_mod_exp(lhs.get(), y.get(), br.get(), p.get(), ctx.get());
        BN_mod_exp(u.get(), br.get(), bs.get(), p.get(), ctx.get());
        BN_mod_mul(lhs.get(), lhs.get(), u.get(), p.get(), ctx.get());
        BN_mod_exp(rhs.get(), bnWord(11).get(), h.get(), p.get(), ctx.get());
        EXPECT_EQ(BN_cmp(lhs.get(), rhs.get()), 0) << kw;

        // The signature layout: 0001, count, r's words, s's words, 0002.
        const Bytes sig = packed(pairInt);
        const size_t nr = r[1], ns = s[1];
        EXPECT_EQ(Hex(Bytes(sig.begin(), sig.begin() + 2)), "0001");
        // The count covers what follows it: r and s with two header words each and the closing
        // word, nr + ns + 5. The pair's own sign and count add 2 words. For 64 digits each that is
        // a count of 133, and 270 bytes in all.
        EXPECT_EQ(size_t{qor::GetBE16(sig.data() + 2)}, nr + ns + 5);
        EXPECT_EQ(sig.size(), 2 * (nr + ns + 7));
        EXPECT_EQ(Hex(Bytes(sig.end() - 2, sig.end())), "0002");
        auto pub = publicFrom(pair.pub.get());
        EXPECT_EQ(verify(pub.get(), data, sig), 1) << kw;
    }
}

class ElGamalWithGenerator : public ::testing::Test {
  protected:
    qortest::ScratchWorkDir dir_;  // the nonce's random state lands here
};

TEST_F(ElGamalWithGenerator, SignaturesVerifyAndAnyChangeBreaksThem) {
    Pair pair = fixedPair(9);
    auto priv = privateFrom(pair.priv.get());
    auto pub = publicFrom(pair.pub.get());
    const Bytes data = {'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e'};
    const Bytes sig = sign(priv.get(), data);
    ASSERT_EQ(verify(pub.get(), data, sig), 1);
    // A second signature over the same data must differ, since each needs its own nonce: two
    // messages signed with one nonce give away the private key.
    const Bytes again = sign(priv.get(), data);
    EXPECT_NE(again, sig);
    EXPECT_EQ(verify(pub.get(), data, again), 1);
    EXPECT_LE(sig.size(), 270u);
    EXPECT_LE(again.size(), 270u);

    // One changed byte anywhere: data, the count word, a digit of r, a digit
    // of s, the trailing 2.
    const size_t rWords = 2 + qor::GetBE16(sig.data() + 6);
    // r starts at byte 4 and its count is at byte 6, so rWords covers r with its header. Past that
    // come s's 4 header bytes and 10 bytes of digits: with 64 digits in r, 4 + 132 + 4 + 10 = 150.
    const size_t sDigit = 4 + 2 * rWords + 4 + 10;
    Bytes changed = data;
    changed[3] ^= 1;
    EXPECT_EQ(verify(pub.get(), changed, sig), 0);
    for (size_t at : {size_t{3}, size_t{8}, size_t{70}, sDigit, sig.size() - 1}) {
        Bytes bad = sig;
        bad[at] ^= 0x01;
        EXPECT_EQ(verify(pub.get(), data, bad), 0) << at;
    }
    // The other key of another pair does not verify it.
    Pair other = fixedPair(10);
    auto otherPub = publicFrom(other.pub.get());
    EXPECT_EQ(verify(otherPub.get(), data, sig), 0);
    // Empty data signs and verifies too.
    const Bytes empty;
    EXPECT_EQ(verify(pub.get(), empty, sign(priv.get(), empty)), 1);
}

TEST_F(ElGamalWithGenerator, PackedAndUnpackedKeysSignAndVerifyAlike) {
    Pair pair = fixedPair(11);
    auto priv = privateFrom(pair.priv.get());
    qor::UniquePtr<PackedKey> exported{ElGamalPackPriveKey(priv.get())};
    EXPECT_EQ(entriesOf(exported.get()), entriesOf(pair.priv.get()));
    auto copy = privateFrom(exported.get());
    auto pub = publicFrom(pair.pub.get());
    qor::UniquePtr<PackedKey> pubExported{ElGamalPackPubKey(pub.get())};
    auto pubCopy = publicFrom(pubExported.get());
    const Bytes data = {1, 2, 3, 4, 5};
    EXPECT_EQ(verify(pubCopy.get(), data, sign(copy.get(), data)), 1);
    EXPECT_EQ(verify(pub.get(), data, sign(copy.get(), data)), 1);
    // Keys do the one job of their kind.
    uint8_t* sig = nullptr;
    uint32_t len = 0;
    EXPECT_NE(ElGamalSign(pub.get(), data.data(), 5, &sig, &len), 0);
    EXPECT_EQ(sig, nullptr);
    EXPECT_EQ(verify(priv.get(), data, sign(priv.get(), data)), 0);
    // data has 5 bytes, so the call has to refuse the length 65536 before reading that far.
    EXPECT_NE(ElGamalSign(priv.get(), data.data(), 65536, &sig, &len), 0);
}

TEST(ElGamalVerify, MalformedSignaturesAreRefused) {
    Pair pair = fixedPair(5);
    auto pub = publicFrom(pair.pub.get());
    const auto pe = entriesOf(pair.priv.get());
    const Bytes data = {'d', 'a', 't', 'a'};
    qor::WorkStack stack(100000);
    Integer p = atoI(qor::kGroupPrimeDecimal, 10);
    Integer pm1 = Isub(p, Iushort(1));
    Integer x = UnpackInteger(pe[0].data(), pe[0].size());
    Integer good = qor::ElGamalSignWithNonce(x, Iushort(65535), data);
    Integer r = nullptr, s = nullptr;
    ASSERT_NE(UnpairInteger(good, &r, &s), 0);
    ASSERT_EQ(verify(pub.get(), data, packed(good)), 1);

    // IntegerAlloc sets a positive sign and the count but leaves the digits undefined, so they are
    // filled in. 65 is one more than P has.
    Integer big = qor::IntegerAlloc(65);  // 65 digits
    for (int i = 0; i < 65; ++i) big[2 + i] = 0x1234;
    // s + (P - 1) is the same exponent: only the reduced s may verify.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"r = 0", packed(PairIntegers(Iushort(0), s))},
        {"r = P", packed(PairIntegers(p, s))},
        {"r < 0", packed(PairIntegers(Ineg(r), s))},
        {"r + P", packed(PairIntegers(Iadd(r, p), s))},
        {"s = P - 1", packed(PairIntegers(r, pm1))},
        {"s + (P - 1)", packed(PairIntegers(r, Iadd(s, pm1)))},
        {"s < 0", packed(PairIntegers(r, Ineg(s)))},
        {"s of 65 digits", packed(PairIntegers(r, big))},
        {"not a pair", packed(r)},
        {"empty", Bytes{}},
    };
    // The cases put r outside 1 to P - 1, s outside 0 to P - 2, or break the pair's form; the
    // label names the one that fails.
    for (const auto& [what, sig] : cases) EXPECT_EQ(verify(pub.get(), data, sig), 0) << what;

    const Bytes sig = packed(good);
    Bytes cut(sig.begin(), sig.end() - 2), padded = sig;
    padded.insert(padded.end(), {0, 0});
    EXPECT_EQ(verify(pub.get(), data, cut), 0);
    EXPECT_EQ(verify(pub.get(), data, padded), 0);
    EXPECT_EQ(ElGamalExpectedDigestOK(pub.get(), data.data(), 4, nullptr, 0), 0);
    EXPECT_EQ(ElGamalExpectedDigestOK(nullptr, data.data(), 4, sig.data(), 4), 0);
}

// Loads a good key first, then a bad one into the same object. Packing must then give null, which
// shows that a failed load does not leave the earlier key in use.
TEST(ElGamalKeys, BadPackedKeysAreRefusedAndLeaveTheObjectEmpty) {
    Pair pair = fixedPair(7);
    const auto pe = entriesOf(pair.priv.get()), ue = entriesOf(pair.pub.get());
    qor::WorkStack stack(100000);
    Integer p = atoI(qor::kGroupPrimeDecimal, 10);
    const Bytes P = packed(p), g = pe[1];
    const Bytes pm1 = packed(Isub(p, Iushort(1))), pm2 = packed(Isub(p, Iushort(2)));
    const Bytes zero = packed(Iushort(0)), one = packed(Iushort(1)), two = packed(Iushort(2));
    // Sign 1 and count 1 promise a two-byte digit, but only one byte follows.
    const Bytes odd = {0, 1, 0, 1, 5};

    // A public key needs y in 2 to P - 2, g = 11 and the group's own P; each case breaks one of
    // these or the list's form.
    const std::vector<std::pair<const char*, std::vector<Bytes>>> publicCases = {
        {"two entries", {ue[0], g}},    {"y = 0", {zero, g, P}},
        {"y = 1", {one, g, P}},         {"y = P - 1", {pm1, g, P}},
        {"y = P", {P, g, P}},           {"g = 3", {ue[0], packed(Iushort(3)), P}},
        {"p = P - 2", {ue[0], g, pm2}}, {"malformed y", {odd, g, P}},
    };
    for (const auto& [what, entries] : publicCases) {
        ElGamalKey* key = nullptr;
        ASSERT_EQ(ElGamalPubCreate(&key), 0);
        // Owned at once, because a failing ASSERT leaves the test early and would leak the key.
        Public owned{key};
        ASSERT_EQ(ElGamalUnpackPubKey(key, pair.pub.get()), 0);
        auto list = keyList(entries);
        EXPECT_NE(ElGamalUnpackPubKey(key, list.get()), 0) << what;
        EXPECT_EQ(ElGamalPackPubKey(key), nullptr) << what;
    }
    // The edges that are keys.
    for (const Bytes& y : {two, pm2}) publicFrom(keyList({y, g, P}).get());

    // x may run from 1 to P - 2, the same range that key generation produces.
    const std::vector<std::pair<const char*, std::vector<Bytes>>> privateCases = {
        {"x = 0", {zero, g, P}},
        {"x = P - 1", {pm1, g, P}},
        {"one entry", {pe[0]}},
        {"empty list", {}},
    };
    for (const auto& [what, entries] : privateCases) {
        ElGamalKey* key = nullptr;
        ASSERT_EQ(ElGamalPriveCreate(&key), 0);
        Private owned{key};
        auto list = keyList(entries);
        EXPECT_NE(ElGamalUnpackPriveKey(key, list.get()), 0) << what;
        EXPECT_EQ(ElGamalPackPriveKey(key), nullptr) << what;
    }
    for (const Bytes& x : {one, pm2}) privateFrom(keyList({x, g, P}).get());

    // A key of the other kind is not loaded.
    ElGamalKey* key = nullptr;
    ASSERT_EQ(ElGamalPubCreate(&key), 0);
    Public owned{key};
    EXPECT_NE(ElGamalUnpackPriveKey(key, pair.priv.get()), 0);
}

}  // namespace
