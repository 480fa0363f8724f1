/*
 * Exercises the byte string functions through their return values and the record's fields. The
 * ownership tests replace owned, borrowed and inline data in turn, and lean on an address
 * sanitizer build to expose a wrong or early free that the byte comparisons might miss. Records
 * are mostly held in Oct, which releases them through the deleter declared beside the type.
 */
#include "foundation/values/octstr.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"

namespace {

using Oct = qor::UniquePtr<Octstr>;

// Goes by the length, so embedded NULs survive; o and its data must not be null.
std::string bytesOf(const Octstr* o) {
    return std::string(reinterpret_cast<const char*>(o->data), static_cast<size_t>(o->length));
}

std::string hexOf(const Octstr* o) {
    char* t = StringFromOctstr(o);
    std::string s = t;
    QOR_FREE(t);
    return s;
}

TEST(Octstr, SetDataOwnsACopyWithATrailingNul) {
    // The NUL in the middle shows that the count, not a terminator, sets the length.
    const char raw[] = {'a', '\0', 'b'};
    Oct o(OctstrSetData(nullptr, raw, 3));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->mark, OCTSTR_OWNED);
    EXPECT_EQ(o->length, 3);
    EXPECT_NE(static_cast<const void*>(o->data), static_cast<const void*>(raw));
    EXPECT_EQ(bytesOf(o.get()), std::string(raw, 3));
    EXPECT_EQ(o->data[3], 0);
    EXPECT_EQ(o->reserved, 0u);

    Oct s(OctstrSetStr("text"));
    EXPECT_STREQ(reinterpret_cast<char*>(s->data), "text");
    EXPECT_EQ(OctstrGetLen(s.get()), 4);

    // Copying from null gives a real empty string: length 0, with a buffer that holds just the
    // NUL.
    Oct empty(OctstrCpy(nullptr, nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0);
    ASSERT_NE(empty->data, nullptr);
    EXPECT_EQ(empty->data[0], 0);
}

TEST(Octstr, CopiesFromItsOwnBufferAreSafe) {
    // ASan: the old buffer must not be freed before the copy.
    Oct o(OctstrSetStr("abcdef"));
    EXPECT_EQ(OctstrCpy(o.get(), o.get()), o.get());
    EXPECT_EQ(bytesOf(o.get()), "abcdef");
    // The source is bytes 2 to 4 of the buffer being replaced, so "abcdef" becomes "cde".
    EXPECT_EQ(OctstrSetData(o.get(), o->data + 2, 3), o.get());
    EXPECT_EQ(bytesOf(o.get()), "cde");
    // Here o and add are one record: 3 old bytes and 3 added ones, both read from the old buffer
    // before it goes.
    EXPECT_EQ(OctstrCat(o.get(), o.get()), o.get());
    EXPECT_EQ(bytesOf(o.get()), "cdecde");
}

TEST(Octstr, CatCopiesDataItDoesNotOwn) {
    char foreign[] = "xyz";
    auto* o = QOR_NEW(Octstr);  // mark 0: the data is someone else's
    o->data = reinterpret_cast<uint8_t*>(foreign);
    o->length = 3;
    Oct add(OctstrSetStr("12"));
    // The array is on the stack, so freeing it as the old buffer would be an error; the join has
    // to move to a new buffer.
    EXPECT_EQ(OctstrCat(o, add.get()), o);
    EXPECT_EQ(bytesOf(o), "xyz12");
    EXPECT_EQ(o->mark, OCTSTR_OWNED);
    EXPECT_STREQ(foreign, "xyz");  // left alone
    EXPECT_EQ(OctstrCat(o, nullptr), o);
    EXPECT_EQ(bytesOf(o), "xyz12");
    OctstrFree(o);

    // A record without data takes the path through OctstrSetData and still comes back as the same
    // record.
    Oct none(QOR_NEW(Octstr));
    EXPECT_EQ(OctstrCat(none.get(), add.get()), none.get());
    EXPECT_EQ(bytesOf(none.get()), "12");
}

TEST(Octstr, InlineDataGoesWithTheRecord) {
    // ASan: the inline bytes are never freed on their own, and new data
    // replaces them with a buffer of its own.
    const char raw[] = {'x', '\0', 'y'};
    Oct o(qor::OctstrInline(raw, 3));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(bytesOf(o.get()), std::string(raw, 3));
    EXPECT_EQ(o->data[3], 0);
    Oct add(OctstrSetStr("12"));
    EXPECT_EQ(OctstrCat(o.get(), add.get()), o.get());
    EXPECT_EQ(bytesOf(o.get()), std::string(raw, 3) + "12");
    EXPECT_EQ(o->mark, OCTSTR_OWNED);

    Oct inl(qor::OctstrInline(raw, 3));
    // The source byte lies inside the record's own block, which outlives the change of buffer, so
    // 'y' can still be read.
    EXPECT_EQ(OctstrSetData(inl.get(), inl->data + 2, 1), inl.get());
    EXPECT_EQ(bytesOf(inl.get()), "y");
    Oct copy(OctstrCpy(nullptr, inl.get()));
    EXPECT_EQ(bytesOf(copy.get()), "y");

    Oct empty(qor::OctstrInline(nullptr, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0);
    EXPECT_EQ(empty->data[0], 0);
    // A count without bytes is refused, while a count of 0 above needs none.
    EXPECT_EQ(qor::OctstrInline(nullptr, 2), nullptr);
}

TEST(Octstr, CmpTable) {
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {std::string("\x01\x02", 2), std::string("\x01\x02\x03", 3), -1},
        {"", "", 0},
        {"b", "a", 1},
        {std::string("\xff", 1), std::string("\x01", 1), 1},  // unsigned bytes
        {"abc", "ab", 1},
        {"", "a", -1},
    };
    for (const Case& c : cases) {
        Oct a(OctstrSetData(nullptr, c.a.data(), static_cast<int32_t>(c.a.size())));
        Oct b(OctstrSetData(nullptr, c.b.data(), static_cast<int32_t>(c.b.size())));
        // memcmp promises only a sign, so the result is reduced to -1, 0 or 1 before comparing.
        const int r = OctstrCmp(a.get(), b.get());
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    Oct a(OctstrSetStr("ab")), b(OctstrSetStr("abc"));
    // The two common bytes are equal, so the lengths 2 and 3 decide and the value is fixed.
    EXPECT_EQ(OctstrCmp(a.get(), b.get()), -1);  // a prefix is exactly -1
}

TEST(Octstr, HexAndAccessors) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
    Oct o(OctstrSetData(nullptr, bytes, 2));
    EXPECT_EQ(hexOf(o.get()), "0aff");
    Oct all(OctstrSetData(nullptr, bytes, 4));
    EXPECT_EQ(hexOf(all.get()), "0aff005c");
    Oct empty(OctstrSetStr(""));
    EXPECT_EQ(hexOf(empty.get()), "");

    uint8_t* data = nullptr;
    int32_t len = -1;
    EXPECT_EQ(OctstrGet(o.get(), &data, &len), 0);
    EXPECT_EQ(data, o->data);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(OctstrGet(nullptr, &data, &len), -1);
    EXPECT_EQ(OctstrGetData(nullptr), nullptr);
    EXPECT_EQ(OctstrGetLen(nullptr), 0);
    // A bad count is turned down before the record is touched, unlike a failed allocation, which
    // empties it.
    EXPECT_EQ(OctstrSetData(o.get(), bytes, -1), nullptr);
    EXPECT_EQ(hexOf(o.get()), "0aff");  // refused, unchanged
}

}  // namespace
