#include "tools/quadrel/quadrel.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string U(20, 'U');
const std::string V(20, 'V');
const std::string kHead = "AB CDE FGHI JKLMN O ";
const std::string kTail = " QQQQQQQQQQ RRRRRRRR SSSS TT " + U + " " + V + " ";

TEST(ProcessRecord, Table) {
    const std::string fullOut =
        "AB@@CDE@@FGHI@@JKLMN@@O@@PPPPPPPPPPPP@@QQQQQQQQQQ@@RRRRRRRR@@SSSS@@"
        "TT@@" +
        U + "@@" + V + " @@rest of line\n";
    struct Case {
        std::string line;
        std::string out;
    } cases[] = {
        {kHead + "PPPPPPPPPPPP" + kTail + "rest of line\n", fullOut},
        // Ends inside field 5: padded, no "@@".
        {"AB CDE FGHI JKLMN O PPP", "AB@@CDE@@FGHI@@JKLMN@@O@@PPP         \n"},
        // 14 characters in field 5 shift the later fields by 2.
        {kHead + "PPPPPPPPPPPPPP" + kTail + "rest of line",
         "AB@@CDE@@FGHI@@JKLMN@@O@@PPPPPPPPPPPPPP@@QQQQQQQQQQ@@RRRRRRRR@@SSSS@@TT@@" + U + "@@" +
             V + " @@rest of line\n"},
        {"", "\n"},
        {"\n\n", "\n"},
        // Exactly 103 characters: an empty rest.
        {kHead + "PPPPPPPPPPPP" + kTail, fullOut.substr(0, fullOut.size() - 13) + "\n"},
        // Two blanks and a value after field 3 shift by one.
        {"AB CDE FGHI JKLMN  O PPPPPPPPPPPP" + kTail + "rest of line", fullOut},
        // Not after field 7: a right-aligned value keeps its blank.
        {kHead + "PPPPPPPPPPPP QQQQQQQQQQ RRRRRRRR  SSS TT",
         "AB@@CDE@@FGHI@@JKLMN@@O@@PPPPPPPPPPPP@@QQQQQQQQQQ@@RRRRRRRR@@ SSS@@TT\n"},
        // Only newlines are stripped.
        {"AB CDE\r\n", "AB@@CDE\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProcessRecord(c.line), c.out) << "'" << c.line << "'";
}

TEST(ProcessRecord, Field11FillsItsOutputWidth) {
    // 21 characters in field 11 reach the rest's separator column; the rest
    // keeps its leading blank.
    std::string line = kHead + "PPPPPPPPPPPP QQQQQQQQQQ RRRRRRRR SSSS TT " + U + " " + V + "W rest";
    EXPECT_EQ(ProcessRecord(line),
              "AB@@CDE@@FGHI@@JKLMN@@O@@PPPPPPPPPPPP@@QQQQQQQQQQ@@RRRRRRRR@@SSSS@@TT@@" + U + "@@" +
                  V + "W@@ rest\n");
}

}  // namespace
