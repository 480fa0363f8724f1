#include "tools/tobrel/tobrelini.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::string>;

// Parses ini text line by line: the number of the first bad line, or 0.
int Parse(const std::string& text, qor::IniFile* ini, std::vector<const char*> params = {"x.ini"}) {
    // One state serves the whole text, as the database level must last from row to row. The ini is
    // not cleared here, so a second call with the same one adds to its sections.
    qor::IniParseState state;
    state.ini = ini;
    std::istringstream in(text);
    std::string line;
    // std::getline drops the line feed, as ParseIniLine expects. Counting from 1 leaves 0 free to
    // mean that no line was bad.
    for (int n = 1; std::getline(in, line); ++n)
        if (ParseIniLine(&state, line, params, n) != 0) return n;
    return 0;
}

TEST(TobrelIni, TokenizeSplitsAtTheFirstEqualsAndEveryComma) {
    struct Case {
        const char* row;
        Tokens want;
    } cases[] = {
        // Leading blanks stay on values, never on the key.
        {"key= a, b", {"key", " a", " b"}},
        {"key = a ,b \t", {"key", " a", "b"}},
        {"  key=a", {"key", "a"}},
        {"key=a=b,c", {"key", "a=b", "c"}},
        {"key=a,,b", {"key", "a", "", "b"}},
        {"key=a,", {"key", "a", ""}},
        // No "=", "key=" and a blank rest give no values.
        {"key", {"key"}},
        {"Local Certificate Manager", {"Local Certificate Manager"}},
        {"key=", {"key"}},
        {"key=  \t", {"key"}},
        {"=a", {"", "a"}},
    };
    // The row is printed on failure, since the cases share this one line.
    for (const Case& c : cases) EXPECT_EQ(Tokenize(c.row), c.want) << c.row;
}

TEST(TobrelIni, HeadersAndBlanks) {
    EXPECT_EQ(FirstNonBlank(" \t\nx"), 3u);
    // With nothing but blanks the offset is the length of the text.
    EXPECT_EQ(FirstNonBlank("  "), 2u);
    EXPECT_EQ(ScanHeader("[baselib]"), "baselib");
    EXPECT_EQ(ScanHeader("[baselib"), "baselib");
    EXPECT_EQ(ScanHeader("[install type] trailing words"), "install type");
    std::string s = "value \t\n";
    RemoveTrailingWhiteSpace(&s);
    EXPECT_EQ(s, "value");
    EXPECT_TRUE(IsValidHeader("guiagent permissions"));
    // Names are compared with their case, and a blank after "[" is part of the name.
    EXPECT_FALSE(IsValidHeader("Baselib"));
    EXPECT_FALSE(IsValidHeader(" baselib"));
}

TEST(TobrelIni, SectionsRowsAndLookups) {
    qor::IniFile ini;
    ASSERT_EQ(Parse("# comment\n"
                    "\n"
                    "   \t\n"
                    "[baselib]\n"
                    "  Install Path= ./\n"
                    "Install Path=second\n"
                    "[baselib]\n"
                    "Random Seed=abc\n",
                    &ini),
              0);
    // The repeated header opens a second section instead of adding to the first.
    ASSERT_EQ(ini.sections.size(), 2u);
    const qor::IniSection* first = GetParsedSection(ini, "baselib");
    ASSERT_EQ(first, &ini.sections[0]);
    const qor::IniRow* row = GetEntry(*first, "Install Path");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->line, 5);
    EXPECT_EQ(row->values, Tokens{" ./"});
    // This key stands only in the second [baselib] section, and the lookup searches just the one
    // it is given.
    EXPECT_EQ(GetEntry(*first, "Random Seed"), nullptr);
    EXPECT_EQ(GetParsedSection(ini, "install type"), nullptr);
}

TEST(TobrelIni, PercentTokensTakeTheParameters) {
    qor::IniFile ini;
    ASSERT_EQ(Parse("[baselib]\n"
                    "Install Path=%0,%1, %1,%2\n",
                    &ini, {"my.ini", "one", "two"}),
              0);
    // " %1" stays as written because its first character is a blank, not "%".
    EXPECT_EQ(ini.sections[0].rows[0].values, (Tokens{"my.ini", "one", " %1", "two"}));

    // A parameter keeps its own blanks; the key may come from one too.
    qor::IniFile keyed;
    // Trimming happens before the parameters go in, so the blanks of " x " survive.
    ASSERT_EQ(Parse("[baselib]\n%1=%2\n", &keyed, {"my.ini", "Install Path", " x "}), 0);
    EXPECT_EQ(keyed.sections[0].rows[0].key, "Install Path");
    EXPECT_EQ(keyed.sections[0].rows[0].values, Tokens{" x "});

    // Out of range, or no number after the "%": the line is bad.
    for (const char* row : {"Install Path=a,%2,%1", "Install Path=%", "Install Path=%x",
                            "Install Path=%1x", "Install Path=%99999999999"}) {
        qor::IniFile bad;
        // With two parameters, only %0 and %1 exist. The long number is refused by its length
        // before it is converted.
        EXPECT_EQ(Parse(std::string("[baselib]\n") + row + "\n", &bad, {"my.ini", "one"}), 2)
            << row;
    }
}

TEST(TobrelIni, RowChecksOfEachSection) {
    struct Case {
        const char* section;
        const char* row;
        bool ok;
    } cases[] = {
        {"internal adapters", "Local Certificate Manager", true},
        {"internal adapters", "timer=(int) 1,ignored", true},
        {"internal adapters", "AuditController", false},
        {"external adapters", "Realtime Mapper=/bin/m,-a,-b", true},
        {"external adapters", "Realtime Mapper", false},  // no program
        {"external adapters", "timer=/bin/t", false},
        {"baselib", "Ping frequency (sec)=30", true},
        {"baselib", "Unix Wtmpx Log=/var/adm/wtmpx", false},
        {"install type", "server=4.1.1.1,h,7000", true},
        {"install type", "guiagent=4.1.1.1,h", false},
        {"install type", "client=4.1.1.1,h,7000,x", false},
        {"install type", "servers=4.1.1.1,h", true},  // triples are checked later
        {"install type", "routes=anything", true},
        {"install type", "uiport=1,2", true},
        {"install type", "peers=x", false},
        {"local permissions", "timer=route,Realtime Splitter", true},
        {"server permissions", "timer", true},
        {"client permissions", "timer= route", false},
        {"guiagent permissions", "nobody=route", false},
    };
    for (const Case& c : cases) {
        // A fresh ini for each case keeps sections of earlier cases out of the result.
        qor::IniFile ini;
        int bad = Parse(std::string("[") + c.section + "]\n" + c.row + "\n", &ini);
        EXPECT_EQ(bad, c.ok ? 0 : 2) << c.section << ": " << c.row;
    }
}

// In the case with T2, the second table takes the level from 3 back to 2, so the field g in row 6
// is refused although f passed in row 4.
TEST(TobrelIni, DatabaseDefinitionsNeedTheirEnclosingLevels) {
    struct Case {
        const char* rows;
        int bad;  // first bad line after the header, 0 for none
    } cases[] = {
        {"D=database\nT=table\nR=record\nf=objid,key\ng=octstr\n", 0},
        {"D=database,relational\nT=table\nR=record\nT2=table\nR2=record\nD2=database\n", 0},
        {"T=table\n", 1},
        {"D=database\nR=record\n", 2},
        {"D=database\nT=table\nf=int\n", 3},
        {"D=database\nT=table\nR=record\nf=int\nT2=table\ng=int\n", 6},
        {"D=database,plain\n", 1},
        {"D=database\nx=table,key\n", 2},
        {"D=database\nT=table\nR=record,key\n", 3},
        {"D=database\nT=table\nR=record\nf=int, key\n", 4},
        {"D=database\nT=table\nR=record\nf=bool\n", 4},
        {"D\n", 1},
        {"D=database,relational,x\n", 1},
    };
    for (const Case& c : cases) {
        qor::IniFile ini;
        int bad = Parse(std::string("[database definitions]\n") + c.rows, &ini);
        EXPECT_EQ(bad, c.bad ? c.bad + 1 : 0) << c.rows;
    }
    // A new section starts from no database.
    qor::IniFile ini;
    EXPECT_EQ(Parse("[database definitions]\nD=database\nT=table\n"
                    "[database definitions]\nR=record\n",
                    &ini),
              5);
}

TEST(TobrelIni, LinesThatAreNotRowsOfAKnownSection) {
    qor::IniFile ini;
    // This must run first. The next call leaves a [baselib] section in the shared ini, and the
    // same row would then be accepted there.
    EXPECT_EQ(Parse("Install Path=x\n", &ini), 1);
    EXPECT_EQ(Parse("# first\n[baselib]\n[nothing]\n", &ini), 3);
    EXPECT_EQ(Parse("[baselib]\nNo Such Key=1\n", &ini), 2);
}

}  // namespace
