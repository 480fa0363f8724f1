#include "tools/braxile/braxilelib.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Key(const std::string& line, int skip, int end) {
    size_t start = 99;
    size_t n = extract_field(line.data(), line.size(), skip, end, &start);
    return line.substr(n == 0 ? 0 : start, n);
}

TEST(ExtractField, Table) {
    struct Case {
        const char* line;
        int skip, end;
        const char* key;
    } cases[] = {
        {"a b c", 0, 1, "a"},
        {"a b c", 1, 2, "b"},
        {"a \"b c\" d", 1, 2, "\"b c\""},
        {"a", 1, 2, ""},                 // too few fields
        {"a  c", 1, 2, ""},              // two blanks make an empty field
        {"a  c", 2, 3, "c"},             //
        {"a \"b c d", 1, 2, "\"b c d"},  // an open quote runs to the end
        {"a b c d", 1, 3, "b c"},        // two fields
        {"a b c", 0, 0, "a"},            // -0: the first field
        {"x y z", 1, 0, ""},             // end before the start
        {"x y z", 2, 1, ""},             //
        {"x y z", 1, 1, ""},             //
        {"abc", 0, 1, "abc"},            // no blank: the whole line
        {"a\tb c", 0, 1, "a\tb"},        // a tab is no separator
        {"", 0, 1, ""},                  //
        {"a b ", 2, 3, ""},              // empty last field
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Key(c.line, c.skip, c.end), c.key)
            << "'" << c.line << "' +" << c.skip << " -" << c.end;
    }
}

TEST(ExtractField, NulIsData) {
    std::string line("k\0x rest", 8);
    EXPECT_EQ(Key(line, 0, 1), std::string("k\0x", 3));
}

int Mssql(const std::string& a, const std::string& b) {
    return mssqlstrcmp(a.data(), a.size(), b.data(), b.size(), nullptr);
}

TEST(Mssqlstrcmp, Table) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"C:\\t\\audit_1.trc", "C:\\t\\audit_2.trc", -1},
        {"D:\\a.trc", "C:\\z.trc", 1},
        {"audit_20050101_2.trc", "audit_20050101_10.trc", -1},
        {"audit_20050101_10.trc", "audit_20050101_2.trc", 1},
        {"audit_20050101_2.trc", "audit_20050101_2.trc", 0},
        // One underscore group: the number is the middle part, compared as text.
        {"audit_10.trc", "audit_2.trc", -1},
        // Without an extension.
        {"audit_1_5", "audit_1_5.trc", -1},
        // A non-numeric right part counts as 0.
        {"audit_1_x.trc", "audit_1_0.trc", 0},
        {"audit_1_x.trc", "audit_1_1.trc", -1},
        {"audit_1_.trc", "audit_1_0.trc", 0},
        // Numbers of any length compare as numbers.
        {"a_1_123456789012345678901234567890.trc", "a_1_99.trc", 1},
        {"a_1_007.trc", "a_1_7.trc", 0},
        // Path first, then letters.
        {"C:\\b\\x_1_1.trc", "C:\\a\\x_1_9.trc", 1},
        {"C:\\a\\ab_1_9.trc", "C:\\a\\b_1_1.trc", -1},
        // Extension last.
        {"x_1_1.trc", "x_1_1.trd", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mssql(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(Mssql(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

}  // namespace
