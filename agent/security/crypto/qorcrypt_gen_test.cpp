/*
 * Checks generator objects from creation to drawing bytes: which types are accepted, what each
 * object reports about itself, and that successive draws differ within one object and between
 * objects. Drawing needs a scratch directory, because the engine leaves a state file in the
 * working directory.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/cryptotest.h"

namespace {

TEST(Generator, SeedLengthAndUnknownTypes) {
    EXPECT_EQ(QORCryptGenSeedLen(0, 1024), 256);
    EXPECT_EQ(QORCryptGenSeedLen(1, 5), 2);
    EXPECT_EQ(QORCryptGenSeedLen(1, 0), 0);
    // An unknown type has a seed length of 0, while creating one below gives null.
    EXPECT_EQ(QORCryptGenSeedLen(2, 1024), 0);
    EXPECT_EQ(QORCryptGenNew(2, nullptr, 0, 1024), nullptr);
    EXPECT_EQ(QORCryptGenNew(-1, nullptr, 0, 1024), nullptr);
}

TEST(Generator, BothTypesDrawFromTheSystemEngine) {
    // Declared first, so it is destroyed last, after both generators have closed.
    qortest::ScratchWorkDir dir;
    qor::UniquePtr<QORCryptGen> bbs{QORCryptBBSGenerator()};
    qor::UniquePtr<QORCryptGen> trueRandom{QORCryptTrueRandomGenerator()};
    ASSERT_NE(bbs, nullptr);
    ASSERT_NE(trueRandom, nullptr);
    EXPECT_EQ(QORCryptGenType(bbs.get()), 0);
    EXPECT_EQ(QORCryptGenType(trueRandom.get()), 1);
    EXPECT_EQ(QORCryptGenStrength(bbs.get()), 1024);
    EXPECT_EQ(QORCryptGenStrength(trueRandom.get()), 1024);
    EXPECT_TRUE(std::filesystem::exists("BBSstate"));

    qortest::Bytes seen[3];
    // The first and third draws come from the same object, so they show its stream moving on; the
    // second shows that the other object does not repeat it. With 24 bytes a chance match is out
    // of the question in practice.
    QORCryptGen* gens[3] = {bbs.get(), trueRandom.get(), bbs.get()};
    for (int i = 0; i < 3; ++i) {
        uint8_t* bytes = nullptr;
        ASSERT_EQ(QORCryptGenGiveNumber(gens[i], 24, &bytes), 0);
        ASSERT_NE(bytes, nullptr);
        seen[i].assign(bytes, bytes + 24);
        QOR_FREE(bytes);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_NE(seen[1], seen[2]);

    // Starts non-null to prove that a refused call clears it.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    EXPECT_NE(QORCryptGenGiveNumber(nullptr, 4, &bytes), 0);
    EXPECT_EQ(bytes, nullptr);
    QORCryptGen* custom = QORCryptGenNew(1, reinterpret_cast<const uint8_t*>("seed"), 4, 512);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(QORCryptGenStrength(custom), 512);
    QORCryptGenDelete(custom);
}

}  // namespace
