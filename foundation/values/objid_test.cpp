/*
 * Checks the identifier functions from parsing to translation, mostly through the texts they
 * return and partly through the record's own fields. Tables of cases cover parsing and comparison;
 * the other tests follow one identifier through a series of changes, where each step builds on the
 * one before. The translation test fills the process-wide table and nothing empties it, so its
 * steps depend on their order and its registrations outlast it.
 */
#include "foundation/values/objid.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"

namespace {

using Id = qor::UniquePtr<ObjId>;

// Empty places between dots and leading zeros vanish from the printed form, so the raw text can
// differ from the input: "..7..8." comes back as "7.8" and "007.0" as "7.0".
TEST(ObjIdCreate, Table) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t length;
        const char* raw;
    } cases[] = {
        {"1.2.3.4", true, 4, "1.2.3.4"},
        {"", true, 0, ""},
        {nullptr, true, 0, ""},
        {"1.a", false, 0, nullptr},
        {"..7..8.", true, 2, "7.8"},
        {"..1..2.", true, 2, "1.2"},
        {"2147483647", true, 1, "2147483647"},
        {"2147483648", false, 0, nullptr},
        {"99999999999999999999", false, 0, nullptr},
        {"-1", false, 0, nullptr},
        {"1 .2", false, 0, nullptr},
        {"007.0", true, 2, "7.0"},
        {"...", true, 0, ""},
    };
    for (const Case& c : cases) {
        Id id(ObjIdCreate(c.text));
        const char* name = c.text ? c.text : "(null)";
        ASSERT_EQ(id != nullptr, c.ok) << name;
        // A rejected text has given null, as the case expects, and there is nothing more to look
        // at.
        if (!id) continue;
        EXPECT_EQ(ObjIdLength(id.get()), c.length) << name;
        EXPECT_STREQ(ObjIdRawString(id.get()), c.raw) << name;
    }
    Id dotted(ObjIdCreate("1..2"));
    EXPECT_EQ(dotted->capacity, 4);  // number of dots + 2
}

TEST(ObjIdCmp, Table) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.2", "1.2", 0},  {"1.2", "1.2.0", -1}, {"1.2.0", "1.10", -1},
        {"1.10", "1.9", 1}, {"1.10", "2", -1},    {"", "0", -1},
        {"", "", 0},        {"3", "2.9.9", 1},    {"2147483647", "0", 1},
    };
    for (const Case& c : cases) {
        Id a(ObjIdCreate(c.a)), b(ObjIdCreate(c.b));
        EXPECT_EQ(ObjIdCmp(a.get(), b.get()), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which also covers the prefix rule from both
        // sides.
        EXPECT_EQ(ObjIdCmp(b.get(), a.get()), -c.want) << c.b << " vs " << c.a;
    }
    // Components compare unsigned: a negative one (appended) sorts last.
    Id neg(ObjIdCreate("1")), big(ObjIdCreate("1.2147483647"));
    // Parsing refuses a minus sign, so appending is how a negative component gets in.
    ObjIdAppend(neg.get(), -1);
    EXPECT_EQ(ObjIdCmp(neg.get(), big.get()), 1);
    EXPECT_STREQ(ObjIdRawString(neg.get()), "1.-1");
    EXPECT_EQ(ObjIdCmp(neg.get(), neg.get()), 0);
}

TEST(ObjIdFields, ChangesDropTheCachesAndRangeIsChecked) {
    Id id(ObjIdCreate("1.2"));
    // Reading the text first fills the cache; without that the next check could not tell whether
    // the change dropped it.
    EXPECT_STREQ(ObjIdRawString(id.get()), "1.2");
    EXPECT_EQ(ObjIdSetField(id.get(), 0, 9), 0);
    EXPECT_STREQ(ObjIdRawString(id.get()), "9.2");
    EXPECT_EQ(ObjIdAppend(id.get(), 5), 0);
    EXPECT_STREQ(ObjIdRawString(id.get()), "9.2.5");
    EXPECT_EQ(ObjIdAppend(id.get(), 6), 0);  // beyond the initial 3 slots: grows by 2
    EXPECT_EQ(id->capacity, 5);
    EXPECT_STREQ(ObjIdRawString(id.get()), "9.2.5.6");

    int32_t out = 77;
    EXPECT_EQ(ObjIdGetField(id.get(), 3, &out), 0);
    EXPECT_EQ(out, 6);
    // A marker value: it must still be there after the refused read.
    out = 77;
    EXPECT_NE(ObjIdGetField(id.get(), 4, &out), 0);
    EXPECT_EQ(out, 77);
    EXPECT_NE(ObjIdSetField(id.get(), 4, 1), 0);
    EXPECT_STREQ(ObjIdRawString(id.get()), "9.2.5.6");

    Id empty(ObjIdCreate(""));
    EXPECT_NE(ObjIdGetField(empty.get(), 0, &out), 0);
    EXPECT_EQ(out, 77);

    ObjIdClear(id.get());
    EXPECT_EQ(ObjIdLength(id.get()), 0u);
    EXPECT_STREQ(ObjIdRawString(id.get()), "");
    // Clearing left capacity 0 and no array, so this append allocates one with 2 slots.
    EXPECT_EQ(ObjIdAppend(id.get(), 4), 0);  // a cleared id grows again
    EXPECT_STREQ(ObjIdRawString(id.get()), "4");
}

TEST(ObjIdCpy, CopiesComponentsAndTranslatedTextOnly) {
    Id src(ObjIdCreate("4.1.1.2"));
    // Gives the source a cached raw text, so that the null raw in the copy shows it was not
    // carried over.
    ObjIdRawString(src.get());
    // The identifier frees this text when it is deleted, so it has to come from the guarded
    // allocator and not be a literal.
    src->translated = qor_strdup("agent");
    Id dst(ObjIdCreate("7"));
    EXPECT_EQ(ObjIdCpy(dst.get(), src.get()), 0);
    // Four components and one spare slot.
    EXPECT_EQ(dst->capacity, 5);
    EXPECT_EQ(dst->raw, nullptr);
    ASSERT_NE(dst->translated, nullptr);
    EXPECT_NE(dst->translated, src->translated);
    // Answered from the copied text, without asking any translator.
    EXPECT_STREQ(ObjIdTranslate(dst.get()), "agent");
    EXPECT_STREQ(ObjIdRawString(dst.get()), "4.1.1.2");
    EXPECT_EQ(ObjIdCpy(src.get(), src.get()), 0);  // onto itself: unchanged
    EXPECT_STREQ(ObjIdRawString(src.get()), "4.1.1.2");
    EXPECT_EQ(ObjIdCmp(src.get(), dst.get()), 0);
}

TEST(ObjIdRawString, LongIdentifiersHaveNoLengthCap) {
    std::string text;
    // The text has 10 + 299 * 11 = 3299 characters; the buffer made for it has 300 * 12 + 1 = 3601
    // bytes.
    for (int k = 0; k < 300; ++k) text += (k ? ".2147483647" : "2147483647");
    Id id(ObjIdCreate(text.c_str()));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(ObjIdLength(id.get()), 300u);
    EXPECT_EQ(std::string(ObjIdRawString(id.get())), text);
}

int g_calls = 0;
bool g_answer = false;
// Counts how often it is asked, which shows whether a translation came from the cache. It answers
// only while g_answer is set and the identifier has four components.
char* wormId(ObjId* id) {
    ++g_calls;
    return g_answer && ObjIdLength(id) == 4 ? qor_strdup("worm") : nullptr;
}
// Each N is a function with an address of its own, so the table takes every one as a new
// translator.
template <int N>
char* otherId(ObjId*) {
    return nullptr;
}

// One test: the translator table is process-wide.
TEST(ObjIdTranslate, TableAndFallback) {
    Id id(ObjIdCreate("1.2.3.16"));
    EXPECT_STREQ(ObjIdTranslate(id.get()), "1.2.3.16");  // no translators yet

    EXPECT_EQ(ObjIdAddTranslator(wormId), 0);
    EXPECT_EQ(ObjIdAddTranslator(wormId), 1);  // registered already; takes no slot
    ObjIdTranslator others[] = {otherId<1>, otherId<2>, otherId<3>, otherId<4>, otherId<5>,
                                otherId<6>, otherId<7>, otherId<8>, otherId<9>, otherId<10>};
    // With wormId these ten fill all 11 slots.
    for (int k = 0; k < 10; ++k) EXPECT_EQ(ObjIdAddTranslator(others[k]), 0) << k;
    EXPECT_EQ(ObjIdAddTranslator(otherId<11>), 1);  // the 12th distinct: full

    g_calls = 0;
    EXPECT_STREQ(ObjIdTranslate(id.get()), "1.2.3.16");  // falls back to the raw text
    EXPECT_EQ(g_calls, 1);
    g_answer = true;
    EXPECT_STREQ(ObjIdTranslate(id.get()), "worm");  // asked again
    EXPECT_EQ(g_calls, 2);
    EXPECT_STREQ(ObjIdTranslate(id.get()), "worm");  // kept
    EXPECT_EQ(g_calls, 2);
    // The length stays 4, so wormId still answers and only the call count shows that it was asked
    // again.
    ObjIdSetField(id.get(), 3, 17);  // a change drops the translation
    EXPECT_STREQ(ObjIdTranslate(id.get()), "worm");
    EXPECT_EQ(g_calls, 3);
    g_answer = false;
}

}  // namespace
