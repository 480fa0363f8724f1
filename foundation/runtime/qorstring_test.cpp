/*
 * Pins the edge results of the text helpers: null operands, an empty piece, counts below one, and
 * line endings at the end of a text against one in the middle.
 */
#include "foundation/runtime/qorstring.h"

#include <cstring>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"

namespace {

TEST(QORString, EqualIgnoresCaseAndNullIsUnequal) {
    EXPECT_EQ(QORStringEqual("Agent", "aGENT"), 0);
    EXPECT_EQ(QORStringEqual("", ""), 0);
    EXPECT_EQ(QORStringEqual("abc", "abcd"), 1);
    EXPECT_EQ(QORStringEqual("abd", "abc"), 1);
    EXPECT_EQ(QORStringEqual(nullptr, nullptr), 1);
    EXPECT_EQ(QORStringEqual("a", nullptr), 1);
}

TEST(QORString, ConcatenateAndChomp) {
    char* t = StringConcatenateAlloc(3, "ab", "", "cd");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "abcd");
    QOR_FREE(t);
    EXPECT_EQ(StringConcatenateAlloc(0), nullptr);
    EXPECT_EQ(StringConcatenateAlloc(-2, "x"), nullptr);

    char line[] = "text\r\n\n";
    EXPECT_EQ(Chomp(line), line);
    EXPECT_STREQ(line, "text");
    // With nothing but line endings, the n > 0 test in Chomp ends the loop before it would read
    // text[-1].
    char only[] = "\n\r";
    EXPECT_STREQ(Chomp(only), "");
    char mid[] = "a\nb";
    EXPECT_STREQ(Chomp(mid), "a\nb");
    EXPECT_EQ(Chomp(nullptr), nullptr);
}

}  // namespace
