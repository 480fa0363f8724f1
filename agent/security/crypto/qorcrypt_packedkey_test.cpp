/*
 * Builds a short list, walks it and reads it back, covering order, copying and the empty string,
 * then checks how null arguments are answered.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

namespace {

TEST(PackedKey, PutPrependsAndGetCopies) {
    EXPECT_EQ(PackedKeyCreate(), nullptr);
    PackedKey* list = PackedKeyCreate();
    for (const char* s : {"first", "second", ""}) {
        list = PackedKeyPut(list, reinterpret_cast<const uint8_t*>(s),
                            static_cast<uint32_t>(std::string(s).size()));
        ASSERT_NE(list, nullptr);
    }
    // Taken over only once the list is complete, because each put returns a new head.
    qor::UniquePtr<PackedKey> owned{list};

    std::string order;
    for (const PackedKey* node = list; node != nullptr; node = PackedKeyNext(node)) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(PackedKeyGet(node, &bytes, &n), 0);
        ASSERT_NE(bytes, nullptr);
        // A different address shows that the caller got a copy and may free it without harming the
        // node.
        EXPECT_NE(bytes, node->bytes);
        order += "[" + std::string(reinterpret_cast<char*>(bytes), n) + "]";
        QOR_FREE(bytes);
    }
    // Newest first, and the empty string still has a node of its own.
    EXPECT_EQ(order, "[][second][first]");
    EXPECT_EQ(PackedKeyNext(nullptr), nullptr);

    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(PackedKeyGet(nullptr, &bytes, &n), -1);
    // Null bytes with a non-zero length are refused, and the existing list stays intact for its
    // owner.
    EXPECT_EQ(PackedKeyPut(list, nullptr, 4), nullptr);
    PackedKeyDestroy(nullptr);
}

}  // namespace
