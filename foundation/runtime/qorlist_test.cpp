/*
 * Checks the list through its public functions: argument checks, capacity, order, reuse, alignment
 * and what enumerators do when elements or the list vanish. Most tests store ints through two
 * small helpers and compare the enumerated values with an expected vector.
 */
#include "foundation/runtime/qorlist.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Creates and removes an enumerator of its own, so others on the same list keep their position.
// The elements must be ints.
std::vector<int> enumerate(QORList* l) {
    std::vector<int> out;
    QORListEnum* e = QORListEnumCreate(l);
    while (void* p = QORListEnumNext(e)) out.push_back(*static_cast<int*>(p));
    QORListEnumDelete(e);
    return out;
}

int* add(QORList* l, int v) {
    auto* p = static_cast<int*>(QORListElemCreate(l));
    if (p != nullptr) *p = v;
    return p;
}

TEST(QORList, CreateRefusesBadArguments) {
    EXPECT_EQ(QORListCreate(4, 3, 8, 1), nullptr);
    EXPECT_EQ(QORListCreate(4, 0, 8, 1), nullptr);
    EXPECT_EQ(QORListCreate(-1, 1, 8, 1), nullptr);
    EXPECT_EQ(QORListCreate(4, 1, -1, 1), nullptr);
    EXPECT_EQ(QORListCreate(4, 1, 0, 1), nullptr);
    EXPECT_EQ(QORListDelete(nullptr), -1);
    EXPECT_EQ(QORListElemCreate(nullptr), nullptr);
    EXPECT_EQ(QORListElemDelete(nullptr, nullptr), -1);
    EXPECT_EQ(QORListEnumNext(nullptr), nullptr);
    EXPECT_EQ(QORListEnumDelete(nullptr), -1);
}

// The first block holds twelve elements, and with growable 0 the thirteenth request must fail
// without changing the length.
TEST(QORList, FixedListStopsAtBlockSize) {
    QORList* l = QORListCreate(sizeof(int), 1, 12, 0);
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 12; ++i) ASSERT_NE(add(l, i), nullptr) << i;
    EXPECT_EQ(add(l, 12), nullptr);
    EXPECT_EQ(QORListLength(l), 12);
    QORListDelete(l);
}

TEST(QORList, ModeGivesOrder) {
    for (auto [mode, want] : {std::pair{1, std::vector<int>{1, 2, 3}}, {2, {3, 2, 1}}}) {
        QORList* l = QORListCreate(sizeof(int), mode, 2, 1);
        add(l, 1);
        add(l, 2);
        add(l, 3);  // forces a second block
        EXPECT_EQ(enumerate(l), want) << "mode " << mode;
        QORListDelete(l);
    }
}

// The address shows the reuse, while the order shows that a reused element is appended like a new
// one.
TEST(QORList, DeletedElementsAreReusedFirst) {
    QORList* l = QORListCreate(sizeof(int), 1, 4, 0);
    int* a = add(l, 1);
    add(l, 2);
    ASSERT_EQ(QORListElemDelete(l, a), 0);
    EXPECT_EQ(add(l, 3), a);
    EXPECT_EQ(enumerate(l), (std::vector<int>{2, 3}));
    QORListDelete(l);
}

// Five elements in blocks of three span two blocks. Deleting 2 and 4 while standing on them must
// neither skip nor repeat a neighbour.
TEST(QORList, EnumeratorSurvivesDeletionOfCurrent) {
    QORList* l = QORListCreate(sizeof(int), 1, 3, 1);
    for (int i = 1; i <= 5; ++i) add(l, i);
    QORListEnum* e = QORListEnumCreate(l);
    QORListEnum* other = QORListEnumCreate(l);
    std::vector<int> seen;
    while (void* p = QORListEnumNext(e)) {
        int v = *static_cast<int*>(p);
        seen.push_back(v);
        if (v % 2 == 0) QORListElemDelete(l, p);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(enumerate(l), (std::vector<int>{1, 3, 5}));
    QORListEnumReset(e);
    EXPECT_EQ(*static_cast<int*>(QORListEnumNext(e)), 1);
    // The other enumerator was created later and so comes first in the chain; this removal has to
    // unlink from behind it.
    EXPECT_EQ(QORListEnumDelete(e), 0);
    EXPECT_EQ(QORListEnumDelete(other), 0);
    QORListDelete(l);
}

// The enumerator outlives its list. Next and reset must see the state and return without touching
// the freed memory.
TEST(QORList, DeleteInvalidatesEnumerators) {
    QORList* l = QORListCreate(sizeof(int), 1, 3, 1);
    add(l, 1);
    QORListEnum* e = QORListEnumCreate(l);
    QORListDelete(l);
    EXPECT_EQ(e->state, -1);
    EXPECT_EQ(QORListEnumNext(e), nullptr);
    QORListEnumReset(e);
    EXPECT_EQ(QORListEnumDelete(e), 0);  // frees it; ASan checks the rest
}

// Twelve is no multiple of a 16-byte alignment, so tightly packed elements would drift off it.
// Twenty elements in blocks of seven need three blocks, which covers growth too.
TEST(QORList, OddElementSizeKeepsAlignment) {
    QORList* l = QORListCreate(12, 1, 7, 1);
    for (int i = 0; i < 20; ++i) {
        void* p = QORListElemCreate(l);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        // Fills the element to its last byte, so an overlap with the following header would damage
        // the ring.
        std::memset(p, 0xAB, 12);
    }
    EXPECT_EQ(l->elemSize, 12);
    EXPECT_EQ(QORListLength(l), 20);
    QORListDelete(l);
}

}  // namespace
