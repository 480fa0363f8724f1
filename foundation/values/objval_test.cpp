/*
 * Exercises the ObjVal list through its public calls: growth and shrinking of the item array,
 * ownership, typed access, whole-list copies, comparison, variadic reads, printing, sorting and
 * flattening. Lists are built with the Grow calls, changed, and then often judged by their printed
 * text, so many expectations also rest on StringFromObjVal. Lists, ids and byte strings sit in
 * owning pointers that free them when the scope ends. Some ownership faults change no expected
 * value and show only under ASan. ObjValSort is held against a second quicksort written here,
 * which has to place even equal keys identically.
 */
#include "foundation/values/objval.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"

namespace {

using List = qor::UniquePtr<ObjVal>;
List newList() {
    return List(_ObjValCreate());
}

using Id = qor::UniquePtr<ObjId>;

using Oct = qor::UniquePtr<Octstr>;

// Takes over a guarded text.
std::string take(char* text) {
    // The text is copied before it is freed. Null becomes "<null>", which keeps a null result
    // apart from an empty text and from the "NULL" that a null list prints as.
    std::string s = text ? text : "<null>";
    if (text) QOR_FREE(text);
    return s;
}

std::string Print(const ObjVal* l) {
    return take(StringFromObjVal(l));
}

List intsOf(std::initializer_list<int32_t> values) {
    List l = newList();
    for (int32_t v : values) ObjValGrowInt(l.get(), v);
    return l;
}

TEST(ObjValCapacity, DoublesWhenFullAndHalvesAfterPops) {
    List l = newList();
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->capacity, 2u);
    EXPECT_EQ(l->classIndex, -1);
    // The array doubles as soon as an append fills it, not when the next one finds no room: the
    // 2nd item takes 2 slots to 4, the 4th takes 4 to 8.
    const uint32_t after[] = {2, 4, 4, 8, 8, 8, 8};
    for (int k = 0; k < 7; ++k) {
        ObjValGrowInt(l.get(), k);
        EXPECT_EQ(l->capacity, after[k]) << "after append " << k + 1;
    }
    // 7 items in 8 slots: popping down to 3 halves once, to 4; then never below 4.
    const uint32_t popped[] = {8, 8, 8, 4, 4, 4, 4};  // count 6..0
    for (int k = 0; k < 7; ++k) {
        ObjValShrink(l.get());
        EXPECT_EQ(l->capacity, popped[k]) << "count " << l->count;
    }
    // A copy ends with the capacity its appends would have reached.
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u}) {
        List src = newList(), dst = newList(), grown = newList();
        for (uint32_t k = 0; k < n; ++k) ObjValGrowUInt(src.get(), k);
        ObjValCpy(dst.get(), src.get());
        ObjValAppend(grown.get(), src.get());
        // The list now holds 2n items. Since a full array has already doubled, the capacity is the
        // next power of two above 2n: n = 4 gives 8 items and 16 slots. For n = 0 that formula
        // would give 1, so the initial capacity of 2 is expected instead.
        for (uint32_t k = 0; k < n; ++k) ObjValGrowUInt(grown.get(), k);
        EXPECT_EQ(dst->capacity, src->capacity) << n;
        EXPECT_EQ(grown->capacity, n * 2 < 2 ? 2u : std::bit_ceil(n * 2 + 1)) << n;
    }
    // Into a list that holds items: as a clear followed by the appends.
    for (uint32_t held : {1u, 3u, 4u, 7u}) {
        for (uint32_t n : {0u, 1u, 3u, 5u}) {
            List src = newList(), dst = newList(), manual = newList();
            for (uint32_t k = 0; k < n; ++k) ObjValGrowUInt(src.get(), k);
            for (uint32_t k = 0; k < held; ++k) {
                ObjValGrowUInt(dst.get(), k);
                ObjValGrowUInt(manual.get(), k);
            }
            ObjValCpy(dst.get(), src.get());
            // The expected capacity is whatever clear and append leave behind, so this holds
            // ObjValCpy to the same outcome without fixing a number for each pair.
            ObjValClear(manual.get());
            ObjValAppend(manual.get(), src.get());
            EXPECT_EQ(dst->capacity, manual->capacity) << held << " then " << n;
        }
    }
    List small = intsOf({1});
    ObjValShrink(small.get());
    EXPECT_EQ(small->capacity, 2u);  // never grew, stays at 2
}

TEST(ObjValOwnership, StoredItemsAreDeepCopies) {
    List l = newList();
    char text[] = "abc";
    ObjValGrowString(l.get(), text);
    // Each source is changed right after it was stored. A list that kept the caller's pointer
    // would print the later value.
    text[0] = 'X';
    Id id(ObjIdCreate("1.2"));
    ObjValGrowObjId(l.get(), id.get());
    ObjIdSetField(id.get(), 0, 7);
    Oct o(OctstrSetStr("xy"));
    ObjValGrowOctstr(l.get(), o.get());
    o->data[0] = 'Z';
    TimeVal t{5, 6};
    ObjValGrowTime(l.get(), &t);
    t.seconds = 9;
    List inner = intsOf({1, 2});
    ObjValGrowObjVal(l.get(), inner.get());
    ObjValGrowInt(inner.get(), 3);

    // Everything prints as it was when stored: "abc" without the X, 1.2 although field 0 became 7,
    // 0x7879 for "xy", 5.6 although the seconds became 9, and (1, 2) without the 3.
    EXPECT_EQ(Print(l.get()), "(\"abc\", <ID>1.2, 0x7879, 5.6, (1, 2))");
    char* s = nullptr;
    ObjValQueryString(l.get(), 0, &s);
    EXPECT_NE(s, text);
}

TEST(ObjValOwnership, SelfAndAliasedCopiesAreSafe) {
    // Run under ASan: any use after free or leak fails.
    List l = intsOf({1, 2});
    // The list is both source and destination. The nested copy must hold just the two items
    // present before the append, or the list would end up containing itself.
    ObjValGrowObjVal(l.get(), l.get());
    EXPECT_EQ(Print(l.get()), "(1, 2, (1, 2))");

    ObjValAppend(l.get(), l.get());  // takes the count once
    EXPECT_EQ(Print(l.get()), "(1, 2, (1, 2), 1, 2, (1, 2))");

    // Copying a list onto itself must not clear the destination first, because that would destroy
    // the source and leave 0 items instead of 6.
    ObjValCpy(l.get(), l.get());
    EXPECT_EQ(ObjValDim(l.get()), 6u);

    // The very object stored at index 2: nothing changes.
    ObjVal* nested = nullptr;
    ObjValQueryObjVal(l.get(), 2, &nested);
    ObjValUpdateObjVal(l.get(), 2, nested);
    ObjVal* again = nullptr;
    ObjValQueryObjVal(l.get(), 2, &again);
    // An unchanged address shows that the stored object was neither freed nor replaced by a copy.
    EXPECT_EQ(again, nested);

    // Copying a list from inside itself.
    ObjValCpy(l.get(), nested);
    EXPECT_EQ(Print(l.get()), "(1, 2)");

    // Replacing an item with something that lives inside it.
    List outer = newList();
    // Expand returns lists that their parent owns: outer owns box, and box owns inner. Neither
    // pointer may be deleted here, and both end with the item that holds them.
    ObjVal* box = ObjValExpand(outer.get());
    ObjValGrowInt(box, 4);
    ObjVal* inner = ObjValExpand(box);
    ObjValGrowInt(inner, 5);
    // inner lives inside box, the very item being replaced. It has to be copied before box is
    // freed, otherwise the copy would read freed memory.
    ObjValUpdateObjVal(outer.get(), 0, inner);
    EXPECT_EQ(Print(outer.get()), "((5))");
    // The update freed the old box, so the pointer is fetched again before it is used.
    ObjValQueryObjVal(outer.get(), 0, &box);
    ObjValSetObjVal(outer.get(), box);
    EXPECT_EQ(Print(outer.get()), "((5))");

    // Source and destination are the same (1, 2). From index 1 only one item is left, so the
    // requested 5 is cut to 1.
    ObjValCpyPart(l.get(), l.get(), 1, 5);
    EXPECT_EQ(Print(l.get()), "(2)");
}

TEST(ObjValOwnership, PointerTargetsAreNotOwned) {
    auto* target = QOR_NEW(TimeVal);
    target->seconds = 42;
    {
        // Both lists go out of scope before the target is read again, so a list that deleted its
        // pointer items, or a copy that did, would be caught below.
        List l = newList();
        ObjValGrowPointer(l.get(), target);
        List copy = newList();
        ObjValCpy(copy.get(), l.get());
        void* p = nullptr;
        ObjValGetPointer(copy.get(), &p);
        EXPECT_EQ(p, target);
    }
    EXPECT_EQ(target->seconds, 42u);  // still alive: ASan would report otherwise
    TimeValDelete(target);
}

TEST(ObjValItems, SetGetUpdateWorkAtTheRightPlace) {
    List l = newList();
    ObjValSetInt(l.get(), 1);  // empty: appends
    EXPECT_EQ(Print(l.get()), "(1)");
    ObjValGrowInt(l.get(), 2);
    ObjValGrowInt(l.get(), 3);
    ObjValSetInt(l.get(), 9);
    EXPECT_EQ(Print(l.get()), "(1, 2, 9)");
    // The item changes from a number to an owned string. Its old word is no pointer, so it must be
    // overwritten without being freed.
    ObjValUpdateString(l.get(), 0, "s");
    EXPECT_EQ(Print(l.get()), "(\"s\", 2, 9)");
    ObjValUpdateString(l.get(), 0, "t");  // frees the old text (ASan leak check)
    EXPECT_EQ(Print(l.get()), "(\"t\", 2, 9)");
    int32_t v = 0;
    ObjValGetInt(l.get(), &v);
    EXPECT_EQ(v, 9);
    ObjValSwap(l.get(), 0, 2);
    EXPECT_EQ(Print(l.get()), "(9, 2, \"t\")");
    EXPECT_EQ(ObjValGetType(l.get()), OV_STRING);
    EXPECT_EQ(ObjValQueryType(l.get(), 1), OV_INT);
    // Only the type code changes; the value word stays. A 2 prints alike as signed and unsigned,
    // so the type query below is what shows the change.
    ObjValUpdateType(l.get(), 1, OV_UINT);
    EXPECT_EQ(Print(l.get()), "(9, 2, \"t\")");
    EXPECT_EQ(ObjValQueryType(l.get(), 1), OV_UINT);
}

// Get on an empty list, Update beyond the count and Pop on an empty list are
// outside the contract: the sanitizer build (QOR_DEBUG) stops at the call,
// release code refuses it and touches nothing. Query beyond the count is
// refused in both.
TEST(ObjValItems, OutOfRangeReadsAndWritesTouchNothing) {
#ifdef QOR_DEBUG
    {
        List empty = newList();
        int32_t i = 0;
        // EXPECT_DEATH runs the statement in a child process, so the lists in this process stay as
        // they were for the calls that follow.
        EXPECT_DEATH(ObjValGetInt(empty.get(), &i), "contract broken");
        EXPECT_DEATH(ObjValShrink(empty.get()), "contract broken");
        List l = intsOf({1, 2});
        // Index 2 equals the count, the first index that is out of range.
        EXPECT_DEATH(ObjValUpdateString(l.get(), 2, "x"), "contract broken");
        EXPECT_EQ(ObjValQueryVal(l.get(), 5), nullptr);
        EXPECT_EQ(ObjValQueryType(l.get(), 2), OV_ERROR);
    }
#else
    List empty = newList();
    // A recognisable start value: if Get wrote anything, even a zero, the 77 would be gone.
    int32_t i = 77;
    ObjValGetInt(empty.get(), &i);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(ObjValGetVal(empty.get()), nullptr);
    ObjValShrink(empty.get());
    EXPECT_EQ(empty->count, 0u);

    List l = intsOf({1, 2});
    // The address of i is used only as a non-null mark to compare with afterwards; it is never
    // read as text.
    char* s = reinterpret_cast<char*>(&i);
    ObjValQueryString(l.get(), 2, &s);
    EXPECT_EQ(s, reinterpret_cast<char*>(&i));
    EXPECT_EQ(ObjValQueryVal(l.get(), 5), nullptr);
    ObjValUpdateString(l.get(), 2, "x");
    ObjValUpdateInt(l.get(), 100, 5);
    EXPECT_EQ(Print(l.get()), "(1, 2)");
    EXPECT_EQ(ObjValQueryType(l.get(), 2), OV_ERROR);
#endif
}

TEST(ObjValItems, EveryTypedFamilyRoundTrips) {
    List l = newList();
    Id id(ObjIdCreate("3.4"));
    Oct o(OctstrSetStr("q"));
    TimeVal t{1, 2};
    List inner = intsOf({8});
    int dummy = 0;
    ObjValGrowInt(l.get(), -5);
    // The value is above INT32_MAX, so a path that treated it as signed would bring it back
    // negative.
    ObjValGrowUInt(l.get(), 4000000000u);
    ObjValGrowFloat(l.get(), 0.25f);
    ObjValGrowObjId(l.get(), id.get());
    ObjValGrowObjVal(l.get(), inner.get());
    ObjValGrowString(l.get(), "str");
    ObjValGrowOctstr(l.get(), o.get());
    ObjValGrowTime(l.get(), &t);
    ObjValGrowPointer(l.get(), &dummy);

    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    ObjId* pi = nullptr;
    ObjVal* pv = nullptr;
    char* ps = nullptr;
    Octstr* po = nullptr;
    TimeVal* pt = nullptr;
    void* pp = nullptr;
    ObjValQueryInt(l.get(), 0, &i);
    ObjValQueryUInt(l.get(), 1, &u);
    ObjValQueryFloat(l.get(), 2, &f);
    ObjValQueryObjId(l.get(), 3, &pi);
    ObjValQueryObjVal(l.get(), 4, &pv);
    ObjValQueryString(l.get(), 5, &ps);
    ObjValQueryOctstr(l.get(), 6, &po);
    ObjValQueryTime(l.get(), 7, &pt);
    // Get reads the last item, here the pointer at index 8.
    ObjValGetPointer(l.get(), &pp);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(ObjIdCmp(pi, id.get()), 0);
    // Equal content at a different address: the id was copied, not borrowed.
    EXPECT_NE(pi, id.get());
    EXPECT_EQ(ObjValCmp(pv, inner.get()), 0);
    EXPECT_STREQ(ps, "str");
    EXPECT_EQ(OctstrCmp(po, o.get()), 0);
    EXPECT_EQ(TimeValCmp(pt, &t), 0);
    EXPECT_EQ(pp, &dummy);

    // Set and Update of each kind replace in place, the old values freed.
    ObjValUpdateUInt(l.get(), 1, 3);
    ObjValUpdateFloat(l.get(), 2, 1.5f);
    ObjValUpdateObjId(l.get(), 3, nullptr);  // a null source stores an empty value
    ObjValUpdateObjVal(l.get(), 4, nullptr);
    ObjValUpdateOctstr(l.get(), 6, nullptr);
    ObjValUpdateTime(l.get(), 7, nullptr);
    // Set replaces the last item, so the null lands on the pointer at index 8 and prints as <0>.
    // Items 0 and 5 were not updated and must print as before.
    ObjValSetPointer(l.get(), nullptr);
    EXPECT_EQ(Print(l.get()), "(-5, 3, 1.500000, <ID>, (), \"str\", \":\", 0.0, <0>)");
}

// Each checked getter gives its own type at its index and nothing for another
// type, an index past the end or a null list.
TEST(ObjValItems, CheckedGettersTakeOnlyTheirType) {
    List l = newList();
    Id id(ObjIdCreate("3.4"));
    Oct o(OctstrSetStr("q"));
    TimeVal t{1, 2};
    List inner = intsOf({8});
    int dummy = 0;
    ObjValGrowInt(l.get(), -5);
    ObjValGrowUInt(l.get(), 4000000000u);
    ObjValGrowObjId(l.get(), id.get());
    ObjValGrowObjVal(l.get(), inner.get());
    ObjValGrowString(l.get(), "str");
    ObjValGrowOctstr(l.get(), o.get());
    ObjValGrowTime(l.get(), &t);
    ObjValGrowPointer(l.get(), &dummy);

    EXPECT_EQ(qor::ItemInt(l.get(), 0), -5);
    EXPECT_EQ(qor::ItemUInt(l.get(), 1), 4000000000u);
    EXPECT_EQ(ObjIdCmp(qor::ItemId(l.get(), 2), id.get()), 0);
    EXPECT_EQ(ObjValCmp(qor::ItemList(l.get(), 3), inner.get()), 0);
    EXPECT_STREQ(qor::ItemString(l.get(), 4), "str");
    EXPECT_EQ(OctstrCmp(qor::ItemOctstr(l.get(), 5), o.get()), 0);
    EXPECT_EQ(TimeValCmp(qor::ItemTime(l.get(), 6), &t), 0);
    EXPECT_EQ(qor::ItemPointer(l.get(), 7), &dummy);
    // The result is the slot inside the item array, not a copy of it.
    EXPECT_EQ(qor::ItemOfType(l.get(), 1, OV_UINT), &l->items[1]);

    const ObjVal* none = nullptr;
    // The same expectations run on the real list and on a null one. The cast gives both entries
    // one type, without which the braced list would not compile.
    for (const ObjVal* list : {static_cast<const ObjVal*>(l.get()), none}) {
        // Index 7 holds a pointer, which no typed getter but ItemPointer takes.
        for (uint32_t i : {7u, 8u, 1000u}) {
            SCOPED_TRACE(i);
            EXPECT_FALSE(qor::ItemInt(list, i).has_value());
            EXPECT_FALSE(qor::ItemUInt(list, i).has_value());
            EXPECT_EQ(qor::ItemId(list, i), nullptr);
            EXPECT_EQ(qor::ItemList(list, i), nullptr);
            EXPECT_EQ(qor::ItemString(list, i), nullptr);
            EXPECT_STREQ(qor::ItemString(list, i, ""), "");
            EXPECT_EQ(qor::ItemOctstr(list, i), nullptr);
            EXPECT_EQ(qor::ItemTime(list, i), nullptr);
        }
        // Index 7 is valid for this getter on the real list, so 8, one past the end, is the index
        // both lists must refuse.
        EXPECT_EQ(qor::ItemPointer(list, 8), nullptr);
    }
    // A signed item is no unsigned one, nor the other way round.
    EXPECT_FALSE(qor::ItemUInt(l.get(), 0).has_value());
    EXPECT_FALSE(qor::ItemInt(l.get(), 1).has_value());
}

TEST(ObjValWhole, CopiesCarryClassMethodsAndHashSettings) {
    // Lambdas without captures convert to the plain function pointers the method array holds. The
    // different results, 10 and 11, tell the two entries apart when the copy is called.
    auto m0 = [](ObjVal*, void*) -> intptr_t { return 10; };
    auto m1 = [](ObjVal*, void*) -> intptr_t { return 11; };
    List src = intsOf({1, 2, 3, 4});
    src->classIndex = 3;
    ObjValAddMethod(src.get(), m0);
    ObjValAddMethod(src.get(), m1);
    src->hashFormat = qor_strdup("id%u");
    src->hashKeyLength = 16;

    List dst = intsOf({9});
    ObjValCpy(dst.get(), src.get());
    EXPECT_EQ(Print(dst.get()), "(1, 2, 3, 4)");
    EXPECT_EQ(dst->classIndex, 3);
    ASSERT_EQ(dst->methodCount, 2u);
    EXPECT_EQ(dst->methods[1](dst.get(), nullptr), 11);
    ASSERT_NE(dst->hashFormat, nullptr);
    // The copy must have its own format string with the same text, so that the two lists never
    // share one buffer.
    EXPECT_NE(dst->hashFormat, src->hashFormat);
    EXPECT_STREQ(dst->hashFormat, "id%u");
    EXPECT_EQ(dst->hashKeyLength, 16);

    ObjValCpyPart(dst.get(), src.get(), 2, 10);  // stops at the end, no hash settings
    EXPECT_EQ(Print(dst.get()), "(3, 4)");
    EXPECT_EQ(dst->methodCount, 2u);
    EXPECT_EQ(dst->hashFormat, nullptr);
    EXPECT_EQ(dst->hashKeyLength, 0);

    // From (1, 2, 3, 4), start 1 with length 2 adds 2 and 3. Start 3 with length 7 is cut to the
    // single 4. Start 4 equals the count and adds nothing. GrowQuery then adds item 0, the 1.
    ObjValAppendPart(dst.get(), src.get(), 1, 2);
    ObjValAppendPart(dst.get(), src.get(), 3, 7);
    ObjValAppendPart(dst.get(), src.get(), 4, 1);
    ObjValGrowQuery(dst.get(), src.get(), 0);
    // Seven bytes are passed, but the text ends at the embedded zero and prints as "abc". The next
    // call takes just 2 of 6 bytes, so the length also limits a longer text.
    ObjValGrowStringField(dst.get(), "abc\0def", 7);
    ObjValGrowStringField(dst.get(), "abcdef", 2);
    EXPECT_EQ(Print(dst.get()), "(3, 4, 2, 3, 4, 1, \"abc\", \"ab\")");

    ObjValClear(dst.get());
    EXPECT_EQ(dst->count, 0u);
    EXPECT_EQ(dst->methodCount, 0u);
    EXPECT_EQ(dst->classIndex, 3);  // kept
    EXPECT_EQ(ObjValLive(dst.get()), 1);
}

TEST(ObjValCmp, Table) {
    // The cases hold raw pointers, so the pool keeps the lists alive until the end of the test.
    // When the vector grows it moves only the owning pointers; the lists stay at their addresses.
    std::vector<List> pool;
    auto keep = [&pool](List l) -> const ObjVal* {
        pool.push_back(std::move(l));
        return pool.back().get();
    };
    auto flt = [&](float f) {
        List l = newList();
        ObjValGrowFloat(l.get(), f);
        return keep(std::move(l));
    };
    auto uns = [&](uint32_t u) {
        List l = newList();
        ObjValGrowUInt(l.get(), u);
        return keep(std::move(l));
    };
    auto str = [&](const char* t) {
        List l = newList();
        ObjValGrowString(l.get(), t);
        return keep(std::move(l));
    };
    auto oct = [&](const char* t) {
        List l = newList();
        Oct o(OctstrSetStr(t));
        ObjValGrowOctstr(l.get(), o.get());
        return keep(std::move(l));
    };
    auto ptr = [&](void* p) {
        List l = newList();
        ObjValGrowPointer(l.get(), p);
        return keep(std::move(l));
    };
    auto nest = [&](std::initializer_list<int32_t> v) {
        List l = newList();
        // The temporary list lives until the end of this statement, which is long enough because
        // the append stores a deep copy.
        ObjValGrowObjVal(l.get(), intsOf(v).get());
        return keep(std::move(l));
    };
    auto odd = [&](int32_t v) {
        List l = intsOf({v});
        // Code 12 is not a known type. Both lists carry it, so the type check passes, and the
        // values 1 and 2 still compare as equal.
        ObjValSetType(l.get(), 12);
        return keep(std::move(l));
    };
    auto ints = [&](std::initializer_list<int32_t> v) { return keep(intsOf(v)); };
    int x = 0, y = 0;
    const ObjVal* px = ptr(&x);

    // A want of 2 means the types differ. In the first case 5 against 3 decides before the lengths
    // matter. NaN is neither less nor greater than 1, hence 0. Unequal pointers give -1 in both
    // directions, so that result tells only that they differ and cannot serve as an order.
    struct Case {
        const char* name;
        const ObjVal* a;
        const ObjVal* b;
        int want;
    } cases[] = {
        {"difference at index 1 decides", ints({1, 5}), ints({1, 3, 0}), 1},
        {"shorter first", ints({1}), ints({1, 0}), -1},
        {"type mismatch", ints({1}), uns(1), 2},
        {"nan against 1 is 0", flt(__builtin_nanf("")), flt(1.0f), 0},
        {"float order", flt(-2.5f), flt(1.0f), -1},
        {"uint unsigned", uns(0xFFFFFFFFu), uns(1), 1},
        {"int signed", ints({-1}), ints({1}), -1},
        {"string reduced", str("abc"), str("abz"), -1},
        {"pointer differs", ptr(&y), ptr(&x), -1},
        {"pointer differs other way", ptr(&x), ptr(&y), -1},
        {"pointer same", px, ptr(&x), 0},
        {"nested", nest({1, 2}), nest({1, 3}), -1},
        {"unknown codes equal", odd(1), odd(2), 0},
        {"empty lists", ints({}), ints({}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ObjValCmp(c.a, c.b), c.want) << c.name;
    // Byte strings pass the raw memcmp result through; only its sign is portable.
    EXPECT_LT(ObjValCmp(oct("a"), oct("e")), 0);
    EXPECT_EQ(ObjValCmp(oct("ab"), oct("abc")), -1);
    EXPECT_EQ(ObjValCmp(oct(""), oct("")), 0);
}

TEST(ObjValQueries, ChecksInOrderAndFillsEarlierDestinations) {
    List l = newList();
    ObjValGrowInt(l.get(), 7);
    ObjValGrowString(l.get(), "s");
    int32_t i = 0;
    char* s = nullptr;
    uint32_t u = 0;

    EXPECT_EQ(take(ObjValQueries(nullptr, 0)), "ObjValQueries: ObjVal is NULL");
    // The count is checked before any destination is filled, so asking for 3 fields of a 2-item
    // list fails as a whole.
    EXPECT_EQ(take(ObjValQueries(l.get(), 3, OV_INT, &i, OV_STRING, &s, OV_INT, &i)),
              "ObjValQueries: ObjVal has 2 instead of 3 fields");
    // Field 0 matches and is written before field 1 fails. u stays untouched, since the type is
    // checked before the write.
    EXPECT_EQ(take(ObjValQueries(l.get(), 2, OV_INT, &i, OV_INT, &u)),
              "ObjValQueries: ObjVal field 1 has type STRING instead of INT");
    EXPECT_EQ(i, 7);  // the first destination was filled
    EXPECT_EQ(take(ObjValQueries(l.get(), 2, OV_INT, &i, 10, &s)),
              "ObjValQueries: Type 1 has an impossible value 10");
    // A nullptr passed through the variable arguments arrives as a null void*, so it can be read
    // as a destination pointer.
    EXPECT_EQ(take(ObjValQueries(l.get(), 2, OV_INT, &i, OV_STRING, nullptr)),
              "ObjValQueries: Destination 1 is NULL");
    // SetType changes the code of the last item only and leaves its text in place.
    ObjValSetType(l.get(), 0);
    EXPECT_EQ(take(ObjValQueries(l.get(), 2, OV_INT, &i, OV_STRING, &s)),
              "ObjValQueries: ObjVal field 1 has an impossible type value 0");
    // The string code has to come back: the query below needs it, and so does the list, which
    // frees the text on deletion only for an owned type.
    ObjValSetType(l.get(), OV_STRING);

    // Reset, so that the 7 checked below can only come from the successful call.
    i = 0;
    EXPECT_EQ(ObjValQueries(l.get(), 2, OV_INT, &i, OV_STRING, &s), nullptr);
    EXPECT_EQ(i, 7);
    EXPECT_STREQ(s, "s");
}

TEST(ObjValPrint, GoldenForms) {
    List l = newList();
    ObjValGrowInt(l.get(), -1);
    ObjValGrowString(l.get(), "a");
    Oct empty(OctstrSetData(nullptr, nullptr, 0));
    ObjValGrowOctstr(l.get(), empty.get());
    TimeVal t{5, 7};
    ObjValGrowTime(l.get(), &t);
    EXPECT_EQ(Print(l.get()), "(-1, \"a\", \":\", 5.7)");

    List all = newList();
    ObjValGrowInt(all.get(), INT32_MIN);
    ObjValGrowUInt(all.get(), 4294967295u);
    ObjValGrowFloat(all.get(), -3.4e38f);
    Id id(ObjIdCreate("2147483647.0.1"));
    ObjValGrowObjId(all.get(), id.get());
    ObjValGrowObjVal(all.get(), newList().get());
    const uint8_t bytes[] = {0x0A, 0xFF};
    Oct o(OctstrSetData(nullptr, bytes, 2));
    ObjValGrowOctstr(all.get(), o.get());
    TimeVal big{4294967295u, 999999};
    ObjValGrowTime(all.get(), &big);
    ObjValGrowInt(all.get(), 3);
    // The code is forced onto a plain int, which owns nothing, so no memory is lost when the list
    // no longer knows the type. The value 3 does not appear in the print.
    ObjValSetType(all.get(), 77);
    char widest[64];
    // The expected digits are produced by the same %f conversion instead of being spelled out.
    snprintf(widest, sizeof widest, "%f", static_cast<double>(-3.4e38f));  // 47 characters
    EXPECT_EQ(Print(all.get()), std::string("(-2147483648, 4294967295, ") + widest +
                                    ", <ID>2147483647.0.1, (), 0x0aff, 4294967295.999999, "
                                    "unknown type 77)");
    EXPECT_EQ(Print(nullptr), "NULL");

    // A high 64-bit pointer prints in full (and fits the buffer: ASan checks).
    List p = newList();
    // All 16 hex digits are significant, so a print that went through 32 bits would lose the upper
    // half.
    ObjValGrowPointer(p.get(), reinterpret_cast<void*>(uintptr_t{0xFEDCBA9876543210}));
    ObjValGrowPointer(p.get(), reinterpret_cast<void*>(uintptr_t{0xFFFFFFFFFFFFFFFF}));
    EXPECT_EQ(Print(p.get()), "(<fedcba9876543210>, <ffffffffffffffff>)");
}

// The library's quicksort, step by step, over plain keys: middle item as the
// pivot, only "-1" counts as "before", so equal keys land where it puts them.
void referenceSort(std::vector<std::pair<int, int>>& v, uint32_t lo, uint32_t hi) {
    auto before = [&](uint32_t i, uint32_t j) { return v[i].first < v[j].first; };
    // Callers must pass lo <= hi. An empty range cannot be expressed, which is why the guards
    // below and in the test skip it.
    if (lo == hi) return;
    // The pivot is parked at lo so that it stays put while the rest is partitioned. The midpoint
    // rounds down.
    std::swap(v[lo], v[(lo + hi) / 2]);
    uint32_t j = lo + 1, i = hi;
    // j climbs to the first key above the pivot and i descends to the first key below it; the two
    // are then swapped. Both scans pass over keys equal to the pivot, so those stay on the side
    // where they were. The loop ends when the scans meet.
    for (;;) {
        while (j < i && !before(lo, j)) ++j;
        while (i > j && !before(i, lo)) --i;
        if (j >= i) break;
        std::swap(v[j], v[i]);
    }
    // The meeting point may hold a key above the pivot, which must not move to the front. For keys
    // 3 1 2 the parked pivot gives 1 3 2, the scans meet at index 1, and since 1 < 3 j steps back
    // to 0, where the pivot already is.
    if (before(lo, j)) --j;
    std::swap(v[j], v[lo]);
    // Without this check, j - 1 would fall below lo, and for j = 0 it would wrap to the largest
    // uint32_t.
    if (lo < j) referenceSort(v, lo, j - 1);
    if (j < hi) referenceSort(v, j + 1, hi);
}

// Items to be sorted must be lists with an int key at index 0. The pointers are fetched anew on
// each call, because the sort moves items between positions.
int byKey(ObjVal* list, uint32_t i, uint32_t j) {
    ObjVal *a = nullptr, *b = nullptr;
    ObjValQueryObjVal(list, i, &a);
    ObjValQueryObjVal(list, j, &b);
    int32_t ka = 0, kb = 0;
    ObjValQueryInt(a, 0, &ka);
    ObjValQueryInt(b, 0, &kb);
    return ka < kb ? -1 : ka > kb;  // only -1 means "before"
}

TEST(ObjValSort, PlacesDuplicateKeysAsTheReferenceQuicksortDoes) {
    // The seed is fixed and the standard defines this generator's output, so a failing round
    // repeats with the same keys.
    std::mt19937 rng(12345);
    for (int size : {0, 1, 2, 3, 5, 8, 17, 64, 257}) {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::pair<int, int>> ref;
            List l = newList();
            for (int k = 0; k < size; ++k) {
                const int key = static_cast<int>(rng() % 6);  // many duplicates
                // Next to the key goes the original position k. It takes no part in the comparison
                // but tells equal keys apart afterwards.
                ref.emplace_back(key, k);
                ObjVal* item = ObjValExpand(l.get());
                ObjValGrowInt(item, key);
                ObjValGrowInt(item, k);
            }
            // For size 0, size - 1 would become 4294967295 as the upper bound, so the reference
            // runs only when there is something to sort.
            if (size > 1) referenceSort(ref, 0, static_cast<uint32_t>(size - 1));
            ObjValSort(l.get(), byKey);
            ASSERT_EQ(ObjValDim(l.get()), static_cast<uint32_t>(size));
            for (int k = 0; k < size; ++k) {
                ObjVal* item = nullptr;
                int32_t key = 0, tag = 0;
                ObjValQueryObjVal(l.get(), k, &item);
                ObjValQueryInt(item, 0, &key);
                ObjValQueryInt(item, 1, &tag);
                EXPECT_EQ(key, ref[k].first) << "size " << size << " position " << k;
                EXPECT_EQ(tag, ref[k].second) << "size " << size << " position " << k;
                if (k) {
                    // The reference itself must be in order, or both sorts could be wrong in the
                    // same way and still agree.
                    EXPECT_LE(ref[k - 1].first, ref[k].first);
                }
            }
        }
    }
}

TEST(ObjValFlat, NestedListsBetweenMarkers) {
    List src = intsOf({1});
    List mid = intsOf({2});
    ObjValGrowObjVal(mid.get(), intsOf({3}).get());
    // mid is stored as a copy, so it can be flattened again on its own further down.
    ObjValGrowObjVal(src.get(), mid.get());
    ObjValGrowInt(src.get(), 4);
    src->classIndex = 2;
    List dst = intsOf({0});
    // src is (1, (2, (3)), 4). Each nested list is replaced by an opening marker, its items and a
    // closing marker, and the marker's last field goes from 41 to 42 one level deeper. The 0 that
    // dst held is dropped.
    ObjValFlatCpy(dst.get(), src.get());
    EXPECT_EQ(Print(dst.get()),
              "(1, <ID>435324324.41, 2, <ID>435324324.42, 3, <ID>435324325.42, "
              "<ID>435324325.41, 4)");
    EXPECT_EQ(dst->classIndex, 2);
    ObjValFlatAppend(dst.get(), mid.get());
    // The copy left 8 items: 4 numbers and 4 markers. Appending mid adds 4 more: 2, an opening
    // marker, 3 and a closing marker. mid itself gets no markers, since only lists nested in the
    // source do.
    EXPECT_EQ(ObjValDim(dst.get()), 8u + 4u);
}

}  // namespace
