/*
 * Checks MD5 and HMAC-MD5 against fixed vectors and against OpenSSL, through the QORCrypt entry
 * points and through qor::Md5 directly. Small helpers turn an input into a hex string, so a failed
 * expectation prints both digests as text; those that call QORCrypt copy the returned digest into
 * the string before giving it back to QORCryptDigestDelete. The random tests use constant seeds,
 * so a failing length fails again on the next run. The remaining tests pin the edges of the
 * contract: absent keys and texts, unequal lengths and missing out pointers.
 */
#include "agent/security/crypto/md5.h"

#include <cstring>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/cryptotest.h"
#include "tests/support/opensslref.h"

namespace {

using qortest::Hex;

std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

using qortest::OpenSslHmacMd5;
using qortest::Present;

std::string md5Hex(const std::vector<uint8_t>& data) {
    uint8_t* digest = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(QORCryptMD5Compute(Present(data), static_cast<uint32_t>(data.size()), &digest, &len),
              0);
    EXPECT_EQ(len, 16u);
    std::string s = Hex(digest, len);
    QORCryptDigestDelete(digest);
    return s;
}

// Takes raw pointers, not vectors, so that a test can pass null together with any length. The
// entry point wants the text before the key, the reverse of this helper's order.
std::string hmacHex(const uint8_t* key, size_t keyLen, const uint8_t* text, size_t n) {
    uint8_t* mac = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(QORCryptHmacMD5Compute(text, static_cast<uint32_t>(n), key,
                                     static_cast<uint32_t>(keyLen), &mac, &len),
              0);
    EXPECT_EQ(len, 16u);
    std::string s = Hex(mac, len);
    QORCryptDigestDelete(mac);
    return s;
}

// The reference side. EVP_Digest reports success as 1, where the QORCrypt functions report it as
// 0.
std::string evpMd5Hex(const std::vector<uint8_t>& data) {
    uint8_t out[16];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(Present(data), data.size(), out, &len, EVP_md5(), nullptr), 1);
    return Hex(out, len);
}

// Padding adds one 0x80 byte and an 8-byte length. 55 bytes therefore fill a block exactly (55 + 1
// + 8 = 64), 56 bytes push the length into a second block, and 64 bytes are followed by a block of
// padding alone.
TEST(Md5, Rfc1321Suite) {
    const struct {
        std::string input;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        // The padding boundaries: one block, a second block for the length.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    };
    // The label is the size and not the text, because one input is a million bytes long.
    for (const auto& c : cases) EXPECT_EQ(md5Hex(bytesOf(c.input)), c.md5) << c.input.size();
}

TEST(Md5, AgreesWithOpenSslForEveryLengthAndAnySplit) {
    std::mt19937 rng(1321);
    // Lengths 0 to 200 run past three blocks, so every fill level of the 64-byte buffer is met at
    // the end of some input.
    for (size_t n = 0; n <= 200; ++n) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(md5Hex(data), evpMd5Hex(data)) << n;

        // The same bytes fed in three uneven pieces.
        qor::Md5 md5;
        // With n = 100 and a = 40, b = 40 + 60 / 3 = 60, which gives pieces of 40, 20 and 40
        // bytes. n = 0 is kept apart because rng() % 0 is undefined.
        const size_t a = n == 0 ? 0 : rng() % n, b = a + (n - a) / 3;
        md5.update({data.data(), a});
        md5.update({});  // an empty piece may come without a buffer
        md5.update({data.data() + a, b - a});
        md5.update({data.data() + b, n - b});
        uint8_t out[16];
        md5.final(out);
        EXPECT_EQ(Hex(out, 16), evpMd5Hex(data)) << n;
    }
}

// The last two cases have an 80-byte key, so they also cover the step that hashes a long key. The
// truncation case is compared over all 16 bytes.
TEST(HmacMd5, Rfc2104And2202Cases) {
    const std::vector<uint8_t> key16b(16, 0x0b), key16a(16, 0xaa), key16c(16, 0x0c),
        key80(80, 0xaa);
    std::vector<uint8_t> key25;
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<uint8_t>(i));
    const struct {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    } cases[] = {
        {key16b, bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {key16a, std::vector<uint8_t>(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key25, std::vector<uint8_t>(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {key16c, bytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {key80, bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {key80,
         bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hmacHex(c.key.data(), c.key.size(), c.data.data(), c.data.size()), c.mac);
}

TEST(HmacMd5, EmptyIsAKeyButAbsentGivesZeros) {
    // Only the address matters here: a valid pointer with length 0 is an empty key or text, while
    // null is an absent one.
    const uint8_t none[1] = {0};
    EXPECT_EQ(hmacHex(none, 0, none, 0), "74e6f7298a9c2d168935f58c001bad88");
    const std::string zeros(32, '0');
    // hmacHex also expects return code 0 and length 16, so an absent key or text counts as a
    // successful call whose MAC is all zeros.
    EXPECT_EQ(hmacHex(nullptr, 0, none, 0), zeros);
    EXPECT_EQ(hmacHex(none, 0, nullptr, 0), zeros);
    EXPECT_EQ(hmacHex(nullptr, 4, nullptr, 4), zeros);
}

TEST(HmacMd5, LongKeyIsItsDigestAndAgreesWithOpenSsl) {
    std::mt19937 rng(2104);
    // 63, 64 and 65 surround the block size: a 64-byte key is used as it stands, 65 is the first
    // length to be hashed.
    for (size_t keyLen : {0, 1, 15, 16, 63, 64, 65, 80, 200}) {
        std::vector<uint8_t> key(keyLen);
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (size_t n = 0; n <= 200; n += 13) {
            std::vector<uint8_t> data(n);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            // An empty vector may have a null data(), which would select the all-zero result
            // instead of the empty-key MAC; Present keeps the two apart.
            EXPECT_EQ(hmacHex(Present(key), keyLen, Present(data), n), OpenSslHmacMd5(key, data))
                << keyLen << " " << n;
        }
    }
    // A key longer than a block is replaced by its MD5 digest.
    const std::vector<uint8_t> key80(80, 0x5a), data = bytesOf("payload");
    uint8_t short16[16];
    qor::Md5Digest(key80, short16);
    EXPECT_EQ(hmacHex(key80.data(), 80, data.data(), data.size()),
              hmacHex(short16, 16, data.data(), data.size()));
}

// The result is 1 for equal and 0 for different, the opposite sense of memcmp. Two empty digests
// are equal, but a null pointer makes the answer 0 even at length 0.
TEST(DigestCmp, EqualOnlyForSameLengthAndBytes) {
    const uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3}, c[16] = {1, 2, 4};
    EXPECT_EQ(QORCryptDigestCmp(a, 16, b, 16), 1);
    EXPECT_EQ(QORCryptDigestCmp(a, 16, c, 16), 0);
    EXPECT_EQ(QORCryptDigestCmp(a, 16, b, 15), 0);
    EXPECT_EQ(QORCryptDigestCmp(a, 0, b, 0), 1);
    EXPECT_EQ(QORCryptDigestCmp(nullptr, 0, b, 0), 0);
    EXPECT_EQ(QORCryptDigestCmp(a, 16, nullptr, 16), 0);
}

TEST(Md5, RefusesMissingOutPointers) {
    uint8_t* digest = nullptr;
    uint32_t len = 7;
    EXPECT_EQ(QORCryptMD5Compute(nullptr, 0, &digest, nullptr), -1);
    // Null data with a non-zero length is refused here, whereas the HMAC call answers it with
    // zeros.
    EXPECT_EQ(QORCryptMD5Compute(nullptr, 3, &digest, &len), -1);
    EXPECT_EQ(digest, nullptr);
    // A null key and text alone would succeed, so the -1 comes from the missing MAC pointer.
    EXPECT_EQ(QORCryptHmacMD5Compute(nullptr, 0, nullptr, 0, nullptr, &len), -1);
}

}  // namespace
