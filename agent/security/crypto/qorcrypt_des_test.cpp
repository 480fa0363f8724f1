#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/cryptotest.h"

namespace {

using qortest::Bytes;
using qortest::BytesFromHex;
using qortest::Hex;

qor::UniquePtr<QORCryptDes> context(const std::string& keyHex) {
    const Bytes key = BytesFromHex(keyHex);
    return qor::UniquePtr<QORCryptDes>{QORCryptDesInit(key.data())};
}

// The text of data under des, as hex, and its pad count.
std::string encrypt(QORCryptDes* des, const std::string& data, int* pad = nullptr) {
    uint8_t* text = nullptr;
    uint32_t len = 0;
    const int p = QORCryptDesCbcEncrypt(des, reinterpret_cast<const uint8_t*>(data.data()),
                                        static_cast<uint32_t>(data.size()), &text, &len);
    if (pad != nullptr) *pad = p;
    std::string s = Hex(text, len);
    QOR_FREE(text);
    return s;
}

// The data of a text, or "<refused>" when decryption refuses it.
std::string decrypt(QORCryptDes* des, const Bytes& text) {
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t n = 99;
    const int r = QORCryptDesCbcDecrypt(
        des, text.empty() ? reinterpret_cast<const uint8_t*>("") : text.data(),
        static_cast<uint32_t>(text.size()), &data, &n);
    if (r == 0) {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(n, 0u);
        return "<refused>";
    }
    EXPECT_EQ(r, static_cast<int>(text.size()));
    std::string s(reinterpret_cast<char*>(data), n);
    QOR_FREE(data);
    return s;
}

TEST(DesText, LayoutAndChainingKnownAnswers) {
    auto des = context("0123456789ABCDEF");
    int pad = -1;
    EXPECT_EQ(encrypt(des.get(), "abcdefg", &pad), "0000000000000000d9d6e76aa956c820");
    EXPECT_EQ(pad, 0);
    // The second text starts from the first one's last cipher block.
    EXPECT_EQ(encrypt(des.get(), "abcdefg", &pad), "d9d6e76aa956c820d3df33feb27baf05");

    auto fresh = context("0123456789ABCDEF");
    EXPECT_EQ(encrypt(fresh.get(), "abcdefgh", &pad),
              "00000000000000000adaaa4c784daf5eb19793d38d0eb39b");
    EXPECT_EQ(pad, 7);
    auto empty = context("0123456789ABCDEF");
    EXPECT_EQ(encrypt(empty.get(), "", &pad), "0000000000000000a3ec183238c1810c");
    EXPECT_EQ(pad, 7);
}

TEST(DesText, WeakKeysAndBadParityAreAccepted) {
    // 0101...01 is a weak key; 00...00 is the same key with every parity bit wrong.
    for (const char* key : {"0101010101010101", "0000000000000000"}) {
        auto des = context(key);
        ASSERT_NE(des, nullptr);
        EXPECT_EQ(encrypt(des.get(), "abcdefg"), "0000000000000000da1fb4caec1d7335") << key;
    }
    EXPECT_EQ(QORCryptDesInit(nullptr), nullptr);
}

// Raw DES answers reach the cipher through decryption: the IV of the text is
// bent so that the first plaintext block becomes a zero pad count and data.
TEST(DesText, RawDesKnownAnswersThroughDecryption) {
    const struct {
        const char* key;
        const char* iv;
        const char* plain;   // first block of the published plaintext
        const char* cipher;  // the published cipher blocks
        const char* data;    // what decryption then delivers
    } cases[] = {
        // FIPS 81 appendix B, CBC: "Now is the time for all ".
        {"0123456789abcdef", "1234567890abcdef", "4e6f772069732074",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", "Now is he time for all "},
        // NBS validation set, ECB (an IV of zero).
        {"133457799bbcdff1", "0000000000000000", "0123456789abcdef", "85e813540f0ab405", "Now is "},
        // Weak key.
        {"0101010101010101", "0000000000000000", "8000000000000000", "95f8a5e5dd31d900", "Now is "},
    };
    const Bytes wanted = {0, 'N', 'o', 'w', ' ', 'i', 's', ' '};
    for (const auto& c : cases) {
        Bytes text = BytesFromHex(c.iv);
        const Bytes plain = BytesFromHex(c.plain), cipher = BytesFromHex(c.cipher);
        for (size_t i = 0; i < 8; ++i) text[i] ^= plain[i] ^ wanted[i];
        text.insert(text.end(), cipher.begin(), cipher.end());
        auto des = context(c.key);
        EXPECT_EQ(decrypt(des.get(), text), c.data) << c.key;
    }
}

TEST(DesText, RoundTripsEveryLengthWithAFreshContext) {
    std::mt19937 rng(81);
    auto sender = context("133457799bbcdff1");
    auto receiver = context("133457799bbcdff1");
    std::string previous;
    for (size_t n = 0; n <= 40; ++n) {
        std::string data(n, '\0');
        for (auto& ch : data) ch = static_cast<char>(rng());
        int pad = -1;
        const std::string text = encrypt(sender.get(), data, &pad);
        EXPECT_EQ(pad, static_cast<int>((8 - (n + 1) % 8) % 8));
        EXPECT_EQ(text.size() / 2, n + pad + 9);
        EXPECT_EQ(decrypt(receiver.get(), BytesFromHex(text)), data) << n;
        // Same data, same context: a different text that still decrypts.
        const std::string again = encrypt(sender.get(), data);
        EXPECT_NE(again, text);
        EXPECT_EQ(decrypt(receiver.get(), BytesFromHex(again)), data) << n;
    }
}

TEST(DesText, MalformedTextsAreRefused) {
    auto des = context("0123456789ABCDEF");
    const Bytes good = BytesFromHex("0000000000000000d9d6e76aa956c820");  // "abcdefg", P = 0
    ASSERT_EQ(decrypt(des.get(), good), "abcdefg");

    std::vector<Bytes> bad;
    for (size_t len : {0, 8, 15, 20, 23}) bad.push_back(Bytes(len, 0x5a));
    // Bending the IV bends the first plaintext byte: pad counts 8 and 9.
    for (uint8_t p : {8, 9, 0x80}) {
        Bytes text = good;
        text[0] ^= p;
        bad.push_back(text);
    }
    for (const Bytes& text : bad) EXPECT_EQ(decrypt(des.get(), text), "<refused>") << text.size();

    uint8_t* data = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(QORCryptDesCbcDecrypt(nullptr, good.data(), 16, &data, &n), 0);
    EXPECT_EQ(QORCryptDesCbcDecrypt(des.get(), nullptr, 16, &data, &n), 0);
    EXPECT_EQ(QORCryptDesCbcEncrypt(des.get(), nullptr, 3, &data, &n), -1);
    EXPECT_EQ(QORCryptDesCbcEncrypt(nullptr, good.data(), 3, &data, &n), -1);
    EXPECT_EQ(data, nullptr);
}

TEST(DesKey, OddParity) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"d803000100010101", "d902010101010101"},
        {"3513795703010001", "3413795702010101"},
        {"0001000100010101", "0101010101010101"},
        {"fefefefefefefefe", "fefefefefefefefe"},
    };
    for (const auto& c : cases) {
        Bytes key = BytesFromHex(c.in);
        qor::DesSetOddParity(std::span<uint8_t, 8>{key.data(), 8});
        EXPECT_EQ(Hex(key.data(), 8), c.out);
    }
}

}  // namespace
