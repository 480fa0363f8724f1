/*
 * Exercises the hash table through its public calls. Each test builds a table or list of its own
 * and checks results by value, by pair count and by listing order. Most tables are small on
 * purpose: with one bucket all keys share it, so insertion order and the effect of a delete show
 * up directly in the listed keys. The hash function is checked separately against fixed vectors,
 * and one test then uses it to predict which bucket a key belongs to.
 */
#include "foundation/values/objvalhash.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Values from a separate implementation of the hash (lookup2 mixing, start
// values 9E3779B9/487F9845, no length added before the tail).
TEST(ObjValHash, HashVectors) {
    struct Case {
        std::string key;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0x788b9938u},
        {"a", 0xa5615c18u},
        {"hello world", 0x2b6900cau},               // 11: every tail byte, c's included
        {"hello world!", 0x6b20ef07u},              // 12: one block, empty tail
        {"hello world!!", 0xa0276709u},             // 13
        {"abcdefghijklmnopqrstuvwx", 0x890cc3cau},  // 24: two blocks
        {"id7", 0x69629dd8u},
        {"\xE9\xFF\x80", 0x3319d409u},  // bytes taken unsigned
    };
    for (const Case& c : cases) {
        // Names the key in a failure message, since all cases share one EXPECT line.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ObjValHashBytes(c.key.data(), c.key.size()), c.hash);
    }
}

using Table = qor::UniquePtr<ObjVal>;

// Lists the keys into a temporary list and copies each text into a std::string before that list is
// deleted, so the result does not depend on the list or the table.
std::vector<std::string> keys(const ObjVal* table) {
    ObjVal* list = _ObjValCreate();
    ObjValHashListKeys(table, list);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        char* s = nullptr;
        ObjValQueryString(list, i, &s);
        out.emplace_back(s);
    }
    _ObjValDelete(list);
    return out;
}

TEST(ObjValHash, PutGetDelete) {
    Table t(ObjValHashCreate("id%u", 0, 16));
    ASSERT_NE(t, nullptr);
    // ObjValDim counts the items of the outer list, which are buckets, while ObjValHashDim below
    // counts pairs.
    EXPECT_EQ(ObjValDim(t.get()), 1u);  // N = 0 gives one bucket
    // The value comes first and the key arguments after it: this stores 5 under the key "id7".
    EXPECT_EQ(ObjValHashPutUInt(t.get(), 5u, 7u), t.get());
    uint32_t* v = ObjValHashGetUInt(t.get(), 7u);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 5u);
    // With one bucket, "id8" is looked up in the same bucket that holds "id7", so the miss has to
    // come from comparing keys.
    EXPECT_EQ(ObjValHashGetUInt(t.get(), 8u), nullptr);
    EXPECT_EQ(ObjValHashDim(t.get()), 1u);
    EXPECT_EQ(ObjValHashDelete(t.get(), 7u), 1);
    EXPECT_EQ(ObjValHashDelete(t.get(), 7u), 0);
    EXPECT_EQ(ObjValHashGetUInt(t.get(), 7u), nullptr);
    EXPECT_EQ(ObjValHashDim(t.get()), 0u);
}

TEST(ObjValHash, EveryValueType) {
    // Keys here take two arguments: "int" and 1 give "int/1".
    Table t(ObjValHashCreate("%s/%d", 13, 32));
    ObjId* id = ObjIdCreate("1.2.3");
    Octstr* o = OctstrSetData(nullptr, "\x01\x02", 2);
    TimeVal tv{5, 7};
    ObjVal* inner = _ObjValCreate();
    ObjValGrowInt(inner, 9);
    int target = 0;

    ObjValHashPutInt(t.get(), -3, "int", 1);
    ObjValHashPutUInt(t.get(), 3u, "uint", 1);
    ObjValHashPutObjId(t.get(), id, "id", 1);
    ObjValHashPutObjVal(t.get(), inner, "list", 1);
    ObjValHashPutString(t.get(), "text", "string", 1);
    ObjValHashPutOctstr(t.get(), o, "octstr", 1);
    ObjValHashPutTime(t.get(), &tv, "time", 1);
    ObjValHashPutPointer(t.get(), &target, "pointer", 1);
    EXPECT_EQ(ObjValHashDim(t.get()), 8u);

    EXPECT_EQ(*ObjValHashGetInt(t.get(), "int", 1), -3);
    EXPECT_EQ(*ObjValHashGetUInt(t.get(), "uint", 1), 3u);
    ObjId* gotId = ObjValHashGetObjId(t.get(), "id", 1);
    ASSERT_NE(gotId, nullptr);
    EXPECT_NE(gotId, id);  // the table keeps a copy
    EXPECT_EQ(ObjIdCmp(gotId, id), 0);
    EXPECT_EQ(ObjValCmp(ObjValHashGetObjVal(t.get(), "list", 1), inner), 0);
    EXPECT_STREQ(ObjValHashGetString(t.get(), "string", 1), "text");
    EXPECT_EQ(OctstrCmp(ObjValHashGetOctstr(t.get(), "octstr", 1), o), 0);
    EXPECT_EQ(TimeValCmp(ObjValHashGetTime(t.get(), "time", 1), &tv), 0);
    EXPECT_EQ(ObjValHashGetPointer(t.get(), "pointer", 1), &target);
    // Differs from the stored "string/1" in the last argument alone, so all arguments must take
    // part in the key.
    EXPECT_EQ(ObjValHashGetString(t.get(), "string", 2), nullptr);

    ObjVal* values = _ObjValCreate();
    ObjValHashListValues(t.get(), values);
    EXPECT_EQ(ObjValDim(values), 8u);
    _ObjValDelete(values);

    ObjValHashClear(t.get());
    EXPECT_EQ(ObjValHashDim(t.get()), 0u);
    // Clearing removes the pairs but keeps the 13 buckets, so the table is still usable.
    EXPECT_EQ(ObjValDim(t.get()), 13u);
    // The originals are still the caller's to release. Had a put kept the pointer it was given,
    // the clear above and these calls would both free it.
    ObjIdDelete(id);
    OctstrFree(o);
    _ObjValDelete(inner);
}

TEST(ObjValHash, PutReplacesInPlace) {
    // One bucket makes the listing follow insertion order, which is how the test sees that "k"
    // keeps its first place.
    Table t(ObjValHashCreate("%s", 1, 8));
    ObjValHashPutString(t.get(), "first", "k");
    ObjValHashPutInt(t.get(), 1, "other");
    ObjValHashPutString(t.get(), "second", "k");  // the old text is freed (ASan)
    EXPECT_STREQ(ObjValHashGetString(t.get(), "k"), "second");
    EXPECT_EQ(keys(t.get()), (std::vector<std::string>{"k", "other"}));
    EXPECT_EQ(ObjValHashDim(t.get()), 2u);
}

TEST(ObjValHash, DeleteMovesTheLastPairIntoTheGap) {
    Table t(ObjValHashCreate("k%d", 1, 8));
    for (int i = 1; i <= 4; ++i) ObjValHashPutInt(t.get(), i * 10, i);
    EXPECT_EQ(ObjValHashDelete(t.get(), 2), 1);
    // k4 was last and takes the place of k2, so the order after a delete is not the insertion
    // order.
    EXPECT_EQ(keys(t.get()), (std::vector<std::string>{"k1", "k4", "k3"}));
    // The value must move together with its key.
    EXPECT_EQ(*ObjValHashGetInt(t.get(), 4), 40);
    EXPECT_EQ(ObjValHashDelete(t.get(), 3), 1);  // the last pair itself
    EXPECT_EQ(keys(t.get()), (std::vector<std::string>{"k1", "k4"}));
}

TEST(ObjValHash, ListingGoesBucketByBucket) {
    const uint32_t n = 7;
    Table t(ObjValHashCreate("key-%d", n, 16));
    for (int i = 0; i < 50; ++i) ObjValHashPutInt(t.get(), i, i);
    std::vector<std::string> listed = keys(t.get());
    ASSERT_EQ(listed.size(), 50u);
    // Zero is the lowest bucket number, so the first key passes whatever its bucket.
    uint32_t last = 0;
    for (const std::string& k : listed) {
        // Recomputes the bucket as hash modulo n, so this test also fixes how the table picks a
        // bucket for a key.
        uint32_t bucket = ObjValHashBytes(k.data(), k.size()) % n;
        EXPECT_GE(bucket, last) << k;
        last = bucket;
    }
}

TEST(ObjValHash, LongKeysNeitherOverflowNorCollide) {
    Table t(ObjValHashCreate("%s", 3, 16));
    // Both keys are 302 characters long, far above the 16 given to the table, and differ in their
    // last character. If keys were cut short, the second put would replace the first.
    std::string a(300, 'x'), b(300, 'x');
    a += "-a";
    b += "-b";
    ObjValHashPutInt(t.get(), 1, a.c_str());
    ObjValHashPutInt(t.get(), 2, b.c_str());
    EXPECT_EQ(*ObjValHashGetInt(t.get(), a.c_str()), 1);
    EXPECT_EQ(*ObjValHashGetInt(t.get(), b.c_str()), 2);
    EXPECT_EQ(keys(t.get()).size(), 2u);
    EXPECT_EQ(ObjValHashDelete(t.get(), a.c_str()), 1);
    EXPECT_EQ(*ObjValHashGetInt(t.get(), b.c_str()), 2);
}

TEST(ObjValHash, PlainListsAreNotTables) {
    ObjVal* l = _ObjValCreate();
    EXPECT_EQ(ObjValHashPutInt(l, 1, 2), nullptr);
    EXPECT_EQ(ObjValHashGetInt(l, 2), nullptr);
    EXPECT_EQ(ObjValHashDelete(l, 2), 0);
    EXPECT_EQ(ObjValHashDim(l), 0u);
    // The refused put must leave the list as it was.
    EXPECT_EQ(ObjValDim(l), 0u);
    _ObjValDelete(l);
    EXPECT_EQ(ObjValHashCreate(nullptr, 3, 8), nullptr);
}

}  // namespace
