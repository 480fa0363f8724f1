/*
 * Tests public-key objects at three levels: looking algorithms up by name, creating objects for
 * known and unknown ids, and a full round in which a generated pair is imported, exported, used to
 * sign and used to verify. The full round also checks that private and public objects do not take
 * over each other's work, and that a failed import leaves an object unable to sign.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/cryptotest.h"

namespace {

TEST(PKCS, AlgorithmTable) {
    const char** names = QORCryptPKCSListAlgorithms();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "QORCRYPT_ELGAMAL_SIGNER");
    // One algorithm is listed, so the closing null sits at index 1.
    EXPECT_EQ(names[1], nullptr);
    QOR_FREE(names);

    const struct {
        const char* name;
        int kind;
        int id;
    } cases[] = {
        {"QORCRYPT_ELGAMAL_SIGNER", 1, 2},
        {"QORCRYPT_ELGAMAL_CYPHER", 0, -1},
        {"qorcrypt_elgamal_signer", 0, -1},
        {"QORCRYPT_ELGAMAL_SIGNER ", 0, -1},
        {"", 0, -1},
    };
    // id is set to -1 before each lookup, so the rows that expect -1 prove that a failed lookup
    // does not write it.
    for (const auto& c : cases) {
        int id = -1;
        EXPECT_EQ(QORCryptPKCSGetIndex(c.name, &id), c.kind) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    EXPECT_EQ(QORCryptPKCSGetIndex("QORCRYPT_ELGAMAL_SIGNER", nullptr), 1);
    EXPECT_EQ(QORCryptPKCSGetIndex(nullptr, nullptr), 0);
}

TEST(PKCS, OnlyTheSignerMakesWorkingObjects) {
    // Capturing must start before the object is created, as creation itself prints the message.
    testing::internal::CaptureStderr();
    // Id 1 is the cypher: creation succeeds, yet each operation below has to fail cleanly on the
    // empty object.
    qor::UniquePtr<QORCryptPKCS> cypher{QORCryptPKCSCreate(1, 1)};
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<F> QORCRYPT_ELGAMAL_CYPHER not available\n");
    ASSERT_NE(cypher, nullptr);
    PackedKey *priv = nullptr, *pub = nullptr;
    EXPECT_NE(QORCryptPKCSKeyPairGen(cypher.get(), nullptr, 1024, &priv, &pub), 0);
    uint8_t* sig = nullptr;
    uint32_t len = 0;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_NE(QORCryptPKCSSign(cypher.get(), data, 3, &sig, &len), 0);
    EXPECT_EQ(sig, nullptr);
    EXPECT_EQ(QORCryptPKCSVerify(cypher.get(), data, 3, data, 3), 0);
    EXPECT_EQ(QORCryptPKCSExportKey(cypher.get()), nullptr);
    EXPECT_NE(QORCryptPKCSImportKey(cypher.get(), nullptr), 0);

    for (int id : {0, 3, -1}) EXPECT_EQ(QORCryptPKCSCreate(id, 1), nullptr) << id;
}

class PKCSWithGenerator : public ::testing::Test {
  protected:
    // Gives the generator a directory of its own for its state file.
    qortest::ScratchWorkDir dir_;
};

TEST_F(PKCSWithGenerator, KeyPairSignsAndVerifiesThroughObjects) {
    qor::UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    ASSERT_NE(gen, nullptr);
    // Id 2 is the signer; the second argument makes this object private and the next one public.
    qor::UniquePtr<QORCryptPKCS> signer{QORCryptPKCSCreate(2, 1)};
    qor::UniquePtr<QORCryptPKCS> verifier{QORCryptPKCSCreate(2, 0)};
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(verifier, nullptr);

    PackedKey *priv = nullptr, *pub = nullptr;
    ASSERT_EQ(QORCryptPKCSKeyPairGen(signer.get(), gen.get(), 1024, &priv, &pub), 0);
    qor::UniquePtr<PackedKey> ownPriv{priv}, ownPub{pub};
    // [x or y, g, P].
    int entries = 0;
    for (const PackedKey* e = pub; e != nullptr; e = PackedKeyNext(e)) ++entries;
    EXPECT_EQ(entries, 3);
    // The second entry is the generator: sign 1, one digit, value 0x0b, which is 11.
    EXPECT_EQ(qortest::Hex(PackedKeyNext(pub)->bytes, PackedKeyNext(pub)->length), "00010001000b");

    // Generation returned the keys without installing them, so each object has to import its half
    // first.
    ASSERT_EQ(QORCryptPKCSImportKey(signer.get(), priv), 0);
    ASSERT_EQ(QORCryptPKCSImportKey(verifier.get(), pub), 0);
    qor::UniquePtr<PackedKey> exported{QORCryptPKCSExportKey(verifier.get())};
    ASSERT_NE(exported, nullptr);
    // Compares the first entry, y, to show that import followed by export gives back the same
    // bytes.
    EXPECT_EQ(exported->length, pub->length);
    EXPECT_EQ(std::memcmp(exported->bytes, pub->bytes, pub->length), 0);

    const std::string text = "the binary value form of a list";
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<uint32_t>(text.size());
    uint8_t* sig = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(QORCryptPKCSSign(signer.get(), data, n, &sig, &len), 0);
    EXPECT_LE(len, 270u);
    EXPECT_EQ(QORCryptPKCSVerify(verifier.get(), data, n, sig, len), 1);
    // Dropping the last byte of the text is enough to make the same signature fail.
    EXPECT_EQ(QORCryptPKCSVerify(verifier.get(), data, n - 1, sig, len), 0);
    // The private object signs; the public one only verifies.
    EXPECT_EQ(QORCryptPKCSVerify(signer.get(), data, n, sig, len), 0);
    uint8_t* other = nullptr;
    uint32_t otherLen = 0;
    // The public object has no sign function, so the call is refused before any key is used.
    EXPECT_NE(QORCryptPKCSSign(verifier.get(), data, n, &other, &otherLen), 0);
    // Freed here because sig is passed to another sign call below, which overwrites the pointer.
    QORCryptSignatureDel(sig);

    // A refused import leaves the object without a key.
    const uint8_t bad[] = {0, 1, 0};
    qor::UniquePtr<PackedKey> malformed{PackedKeyPut(nullptr, bad, 3)};
    EXPECT_NE(QORCryptPKCSImportKey(signer.get(), malformed.get()), 0);
    // This same object signed successfully above, so the failure shows that the earlier key did
    // not survive the refused import.
    EXPECT_NE(QORCryptPKCSSign(signer.get(), data, n, &sig, &len), 0);
    EXPECT_EQ(QORCryptPKCSExportKey(signer.get()), nullptr);
}

}  // namespace
