/*
 * Exercises the class table through its public functions: creation and lookup, method override and
 * inheritance, and lists that outlive the table. Since the table is shared by the whole process,
 * the fixture deletes it after each test, and the next one numbers its classes from 0 again.
 */
#include "foundation/values/objvalclass.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The stubs return distinct values, so a result shows which function ran. This one also adds the
// int behind arg, which shows that the argument is passed through.
intptr_t m0(ObjVal*, void* arg) {
    return 100 + (arg != nullptr ? *static_cast<int*>(arg) : 0);
}
intptr_t m1(ObjVal*, void*) {
    return 101;
}
intptr_t m1b(ObjVal*, void*) {
    return 201;
}
// Returns the address of the list it was called on, to show that the receiver is passed through.
intptr_t self(ObjVal* list, void*) {
    return reinterpret_cast<intptr_t>(list);
}

class Classes : public ::testing::Test {
  protected:
    void TearDown() override {
        for (ObjVal* l : lists_) _ObjValDelete(l);
        ObjValClassTableDelete();
    }
    // The fixture owns the list and deletes it in TearDown. A null cls gives a list without a
    // class.
    ObjVal* listOf(const char* cls) {
        ObjVal* l = _ObjValCreate();
        lists_.push_back(l);
        if (cls != nullptr) ObjValAddClass(l, cls);
        return l;
    }
    std::vector<ObjVal*> lists_;
};

TEST_F(Classes, CreateAndFind) {
    EXPECT_EQ(ObjValClassExists("atom"), 0);
    EXPECT_EQ(ObjValClassCreate("atom"), 0);
    EXPECT_EQ(ObjValClassCreate("atom"), 1);
    EXPECT_EQ(ObjValClassCreate(nullptr), 1);
    EXPECT_EQ(ObjValClassCreate("1.2.3.9"), 0);
    EXPECT_EQ(ObjValClassExists("atom"), 1);
    // Second successful creation, hence index 1; the two refused calls in between left no entry.
    EXPECT_EQ(ObjValClassIndex("1.2.3.9"), 1);

    ObjVal* l = listOf(nullptr);
    EXPECT_EQ(ObjValAddClass(l, "1.2.3.9"), 0);
    EXPECT_EQ(ObjValLive(l), 1);
    EXPECT_STREQ(ObjValClassGetName(l), "1.2.3.9");
    // A failed assignment also clears the class the list had before.
    EXPECT_EQ(ObjValAddClass(l, "nosuch"), 1);
    EXPECT_EQ(l->classIndex, -1);
    EXPECT_EQ(ObjValClassGetName(l), nullptr);
    ObjValAddClass(l, "atom");
    ObjValRemoveClass(l);
    EXPECT_EQ(ObjValLive(l), 0);
}

TEST_F(Classes, MethodsAndInheritance) {
    ASSERT_EQ(ObjValClassCreate("A"), 0);
    ASSERT_EQ(ObjValClassCreate("B"), 0);
    ASSERT_EQ(ObjValClassCreate("C"), 0);
    EXPECT_EQ(ObjValClassAddMethod("A", "m0", m0), 0);
    EXPECT_EQ(ObjValClassAddMethod("A", "m1", m1), 0);
    EXPECT_EQ(ObjValClassAddMethod("nosuch", "m0", m0), 1);
    EXPECT_EQ(ObjValClassInherit("B", "A"), 0);
    EXPECT_EQ(ObjValClassAddMethod("B", "m1", m1b), 0);  // override keeps the index
    EXPECT_EQ(ObjValClassAddMethod("B", "m2", self), 0);
    // The child's name may come from the table itself.
    ObjVal* c = listOf("C");
    EXPECT_EQ(ObjValClassInherit(ObjValClassGetName(c), "B"), 0);
    EXPECT_STREQ(ObjValClassGetName(c), "C");

    ObjVal* a = listOf("A");
    ObjVal* b = listOf("B");
    int seven = 7;
    EXPECT_EQ(ObjValMethodGetIndex(b, "m1"), 1);
    EXPECT_EQ(ObjValMethodGetIndex(b, "m2"), 2);
    EXPECT_EQ(ObjValMethodGetIndex(a, "m2"), -1);
    EXPECT_EQ(ObjValCallMethod(b, 0, &seven), 107);  // A's m0
    EXPECT_EQ(ObjValCallMethod(b, 1, nullptr), 201);
    EXPECT_EQ(ObjValCallMethod(a, 1, nullptr), 101);  // the parent is untouched
    // C copied three methods from B, so index 2 is the one B added itself.
    EXPECT_EQ(ObjValCallMethod(c, 2, nullptr), reinterpret_cast<intptr_t>(c));

    // No class, no such method: no call.
    EXPECT_EQ(ObjValCallMethod(listOf(nullptr), 0, nullptr), 0);
    EXPECT_EQ(ObjValCallMethod(a, 2, nullptr), 0);
    // The largest index is what -1 becomes when passed as unsigned.
    EXPECT_EQ(ObjValCallMethod(a, 0xFFFFFFFFu, nullptr), 0);
    EXPECT_EQ(ObjValMethodGetIndex(listOf(nullptr), "m0"), -1);

    EXPECT_EQ(ObjValIsA(c, "A"), 1);
    EXPECT_EQ(ObjValIsA(c, "C"), 1);
    EXPECT_EQ(ObjValIsA(a, "C"), 0);
    EXPECT_EQ(ObjValIsA(c, "nosuch"), 0);
    EXPECT_EQ(ObjValIsA(listOf(nullptr), "A"), 0);

    ObjVal* names = listOf(nullptr);
    // C's parent is B, not A, so it is not counted.
    EXPECT_EQ(ObjValClassFindDescendants("A", names), 1u);
    ASSERT_EQ(ObjValDim(names), 1u);
    char* name = nullptr;
    ObjValQueryString(names, 0, &name);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(ObjValClassFindDescendants("nosuch", names), 0u);

    // A parent chain never loops.
    EXPECT_EQ(ObjValClassInherit("A", "C"), 1);
    // A class cannot be its own parent either: the loop check finds the child at its first step.
    EXPECT_EQ(ObjValClassInherit("A", "A"), 1);
    EXPECT_EQ(ObjValClassInherit("A", "nosuch"), 1);
}

TEST_F(Classes, InheritDropsEarlierMethods) {
    ObjValClassCreate("P");
    ObjValClassCreate("K");
    ObjValClassAddMethod("P", "m0", m0);
    ObjValClassAddMethod("K", "own", m1);
    ObjValClassAddMethod("K", "more", m1);
    ASSERT_EQ(ObjValClassInherit("K", "P"), 0);
    ObjVal* k = listOf("K");
    EXPECT_EQ(ObjValMethodGetIndex(k, "own"), -1);
    EXPECT_EQ(ObjValMethodGetIndex(k, "m0"), 0);
    // K had two methods and now has the single one copied from P, so index 1 is out of range. A
    // leftover "more" would have returned 101.
    EXPECT_EQ(ObjValCallMethod(k, 1, nullptr), 0);
}

TEST_F(Classes, TableDeleteLeavesOldIndexesHarmless) {
    ObjValClassCreate("X");
    ObjVal* x = listOf("X");
    ObjValClassTableDelete();
    EXPECT_EQ(ObjValClassGetName(x), nullptr);
    EXPECT_EQ(ObjValCallMethod(x, 0, nullptr), 0);
    EXPECT_EQ(ObjValClassCreate("Y"), 0);  // a new table
    // The list still holds index 0, which now names the first class of the new table.
    EXPECT_STREQ(ObjValClassGetName(x), "Y");
}

}  // namespace
