/*
 * Checks the hash tables against an independent model or hand-counted results. The hash is
 * compared with a second lookup2 written here, which needs no pool; the table tests share a
 * fixture that opens the process-wide pool before each test and closes it afterwards. Each of
 * those tests deletes its tables before the pool goes. Between them they cover duplicate and
 * absent keys, chain figures, removal during a cursor walk and the return of entries to the pool.
 */
#include "tools/ferno/qorhash.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class QorHash : public ::testing::Test {
  protected:
    // Expecting 100 entries still allocates just one block of 20, the starting point that
    // PoolEntriesAreReused counts from. A failed assertion here keeps the test body from running
    // without a pool.
    void SetUp() override { ASSERT_EQ(QorHashTableInit(100), 0); }
    void TearDown() override { QorHashTableExit(); }
};

// Published lookup2 (Jenkins, 1996), with the length addition optional.
uint32_t Lookup2(const unsigned char* k, size_t length, uint32_t initval, bool addLength) {
    // Unsigned arithmetic wraps modulo 2^32, which the subtractions rely on.
    auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
        a -= b;
        a -= c;
        a ^= (c >> 13);
        b -= c;
        b -= a;
        b ^= (a << 8);
        c -= a;
        c -= b;
        c ^= (b >> 13);
        a -= b;
        a -= c;
        a ^= (c >> 12);
        b -= c;
        b -= a;
        b ^= (a << 16);
        c -= a;
        c -= b;
        c ^= (b >> 5);
        a -= b;
        a -= c;
        a ^= (c >> 3);
        b -= c;
        b -= a;
        b ^= (a << 10);
        c -= a;
        c -= b;
        c ^= (b >> 15);
    };
    uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
    size_t len = length;
    while (len >= 12) {
        a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
        b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
        c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    if (addLength) c += static_cast<uint32_t>(length);
    // The 0 to 11 bytes left over are added by falling through the cases. With 13 bytes, one full
    // round leaves len 1, so only the last byte is added, to a. Bytes 8 to 10 go into c from bit 8
    // upwards, because its low byte is kept for the length.
    switch (len) {
        case 11:
            c += uint32_t(k[10]) << 24;
            [[fallthrough]];
        case 10:
            c += uint32_t(k[9]) << 16;
            [[fallthrough]];
        case 9:
            c += uint32_t(k[8]) << 8;
            [[fallthrough]];
        case 8:
            b += uint32_t(k[7]) << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t(k[6]) << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t(k[5]) << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t(k[3]) << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t(k[2]) << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t(k[1]) << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
    }
    // Runs even with no bytes left, so an empty key is mixed once too.
    mix(a, b, c);
    return c;
}

TEST(QorHashKey, IsLookup2WithoutTheLength) {
    std::mt19937 rng(5);
    std::vector<unsigned char> bytes(64);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    // Lengths 0 to 64 reach every tail size from 0 to 11 and up to five full rounds (64 = 5 * 12 +
    // 4).
    for (size_t n = 0; n <= bytes.size(); ++n) {
        for (uint32_t iv : {0u, 0x9e3779b9u, 0xdeadbeefu}) {
            EXPECT_EQ(QorHashKey(bytes.data(), n, iv), Lookup2(bytes.data(), n, iv, false)) << n;
        }
    }
    // Only the missing length makes the difference.
    EXPECT_NE(QorHashKey(bytes.data(), 12, 0x9e3779b9),
              Lookup2(bytes.data(), 12, 0x9e3779b9, true));
    // For an empty key the added length is 0, so both variants must agree.
    EXPECT_EQ(QorHashKey(bytes.data(), 0, 7), Lookup2(bytes.data(), 0, 7, true));
}

TEST_F(QorHash, ByteKeysAddGetRemove) {
    QorBaseHashTable* t = QorByteHashCreateTable(0);
    ASSERT_NE(t, nullptr);
    int buckets = 0, entries = 0;
    QorBaseHashGetStatics(t, &buckets, &entries, nullptr, nullptr, nullptr);
    EXPECT_EQ(buckets, 1024);
    int one = 1, two = 2;
    EXPECT_EQ(QorByteHashAddEntry(t, "alice", 5, &one), 0);
    // The repeated key is refused and the first value stays, as the lookup of &one below confirms.
    EXPECT_EQ(QorByteHashAddEntry(t, "alice", 5, &two), 1);
    // The explicit length makes the NUL part of the key; "a\0c" below must differ from it in the
    // byte after the NUL.
    EXPECT_EQ(QorByteHashAddEntry(t, "a\0b", 3, &two), 0);
    QorBaseHashGetStatics(t, nullptr, &entries, nullptr, nullptr, nullptr);
    EXPECT_EQ(entries, 2);
    void* v = nullptr;
    ASSERT_EQ(QorByteHashGetEntry(t, "alice", 5, &v), 0);
    EXPECT_EQ(v, &one);
    EXPECT_EQ(QorByteHashGetEntry(t, "a\0c", 3, &v), 1);
    EXPECT_EQ(QorByteHashGetEntry(t, "alic", 4, &v), 1);
    EXPECT_EQ(QorByteHashRemoveEntry(t, "alice", 5, &v), 0);
    EXPECT_EQ(QorByteHashRemoveEntry(t, "alice", 5, &v), 1);
    QorByteHashDeleteTable(t);
}

TEST_F(QorHash, StaticsOfASmallTable) {
    // A hash that puts every key in bucket 0 or 1.
    auto hash = [](const void* k) -> uint32_t { return *static_cast<const int*>(k) % 2; };
    auto equal = [](const void* a, const void* b) -> int {
        return *static_cast<const int*>(a) == *static_cast<const int*>(b);
    };
    QorBaseHashTable* t = QorBaseHashCreateTable(3, equal, hash);
    // Keys 0, 2 and 4 chain in bucket 0, and 1 and 3 in bucket 1. That gives 2 used buckets of 8,
    // a longest chain of 3 and an average of 5 / 2 = 2.5, taken over the used buckets only.
    int keys[5] = {0, 2, 4, 1, 3};
    // The reference matters: the table stores the address it is given, so &k must be the address
    // of the array element, not of a loop copy.
    for (int& k : keys) EXPECT_EQ(QorBaseHashAddEntry(t, &k, nullptr), 0);
    int buckets, entries, used, longest;
    float average;
    QorBaseHashGetStatics(t, &buckets, &entries, &used, &longest, &average);
    EXPECT_EQ(buckets, 8);
    EXPECT_EQ(entries, 5);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(longest, 3);
    EXPECT_FLOAT_EQ(average, 2.5f);
    // The base remove hands back the stored key.
    int four = 4;
    // The local four is equal to keys[2] but is another object, so the result shows that the
    // stored pointer comes back, not the one searched with.
    EXPECT_EQ(QorBaseHashRemoveEntry(t, &four, nullptr), &keys[2]);
    EXPECT_EQ(QorBaseHashRemoveEntry(t, &four, nullptr), nullptr);
    QorBaseHashDeleteTable(t);
    QorBaseHashTable* empty = QorBaseHashCreateTable(2, equal, hash);
    QorBaseHashGetStatics(empty, nullptr, nullptr, &used, nullptr, &average);
    EXPECT_EQ(used, 0);
    // With no used bucket the average must be 0, not the result of a division by zero.
    EXPECT_EQ(average, 0.0f);
    QorBaseHashDeleteTable(empty);
}

TEST_F(QorHash, CursorWalkRemovingEachEntryVisitsEveryEntryOnce) {
    QorBaseHashTable* t = QorByteHashCreateTable(3);  // 8 buckets: long chains
    std::map<std::string, int> seen;
    for (int i = 0; i < 100; ++i) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(QorByteHashAddEntry(t, k.data(), k.size(), nullptr), 0);
        seen[k] = 0;
    }
    QorByteHashCursorReset(t);
    const void* bytes;
    size_t length;
    void* value;
    while (QorByteHashCursorGetNext(t, &bytes, &length, &value) == 0) {
        // Copied before the removal, because the bytes belong to the table and are freed with the
        // entry.
        std::string k(static_cast<const char*>(bytes), length);
        ++seen[k];
        // Removes the very entry the cursor stands on, so the next step depends on the cursor
        // having moved back.
        ASSERT_EQ(QorByteHashRemoveEntry(t, k.data(), k.size(), nullptr), 0);
    }
    // A count of 0 would mean a skipped entry, 2 a repeated one.
    for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
    int entries = -1;
    QorBaseHashGetStatics(t, nullptr, &entries, nullptr, nullptr, nullptr);
    EXPECT_EQ(entries, 0);
    QorByteHashDeleteTable(t);
}

TEST_F(QorHash, PoolEntriesAreReused) {
    int allocated = 0, free = 0;
    QorHashMemoryFreeStatics(&allocated, &free);
    EXPECT_EQ(allocated, QOR_HASH_BLOCK_ENTRIES);
    EXPECT_EQ(free, QOR_HASH_BLOCK_ENTRIES);
    // Thirty entries outgrow the first block of 20, so round one adds a second: 40 allocated, 10
    // free. Later rounds must be served from the free list, keeping the total at 40.
    for (int round = 0; round < 3; ++round) {
        QorBaseHashTable* t = QorByteHashCreateTable(4);
        for (int i = 0; i < 30; ++i) {
            std::string k = std::to_string(i);
            ASSERT_EQ(QorByteHashAddEntry(t, k.data(), k.size(), nullptr), 0);
        }
        QorHashMemoryFreeStatics(&allocated, &free);
        EXPECT_EQ(allocated, 2 * QOR_HASH_BLOCK_ENTRIES);
        EXPECT_EQ(free, 2 * QOR_HASH_BLOCK_ENTRIES - 30);
        QorByteHashDeleteTable(t);
        QorHashMemoryFreeStatics(&allocated, &free);
        EXPECT_EQ(free, allocated);
    }
}

}  // namespace
