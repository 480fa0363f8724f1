/*
 * Checks the command-line parser through its public functions, with small option tables and
 * literal argument lists. The parse helpers build a parser, put a program name in front of the
 * arguments and keep parser, vector and result together, so that a test can go on to query values,
 * error places and messages. Table-driven tests cover result codes and number reading. The others
 * cover repeating groups, free arguments, refused tables and the exact usage text.
 */
#include "tools/common/cmdparse.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Rows 6 and 7 share the name "x" on purpose, to show which one takes the option. Row 2 is the
// repeating one, with groups of two; rows 1, 3, 4 and 5 take one value each.
const CmdLineOption kRows[] = {
    {0, 2, {"?", "help"}, "Display usage message", 0, {}},
    {1, 1, {"out"}, "output file", 1, {CLP_FILE}},
    {2, 1, {"pair"}, "key and value", -2, {CLP_CHARPTR, CLP_CHARPTR}},
    {3, 1, {"n"}, "a number", 1, {CLP_INT}},
    {4, 1, {"u"}, "a count", 1, {CLP_UINT}},
    {5, 1, {"c"}, "a letter", 1, {CLP_CHAR}},
    {6, 1, {"x"}, "first x", 0, {}},
    {7, 1, {"x"}, "second x", 0, {}},
};

// argv stays with the parser because CmdLineParserShowError needs the vector that was parsed. It
// holds pointers alone, so the argument texts must outlive it; the tests pass string literals.
struct Parsed {
    qor::UniquePtr<CmdLineParser> parser;
    std::vector<const char*> argv;
    int rc;
};

// "prog" takes index 0, so the first test argument has index 1. The null check does not stop the
// test: CmdLineParserParse answers a null parser with 6, and the rc comparison then fails as well.
// The -1 is overwritten by the parse.
Parsed parse(const CmdLineOption* rows, int count, std::vector<const char*> args) {
    Parsed p{qor::UniquePtr<CmdLineParser>{CmdLineParserCreate(rows, count)}, {"prog"}, -1};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    EXPECT_NE(p.parser, nullptr);
    p.rc = CmdLineParserParse(p.parser.get(), static_cast<int>(p.argv.size()), p.argv.data());
    return p;
}

Parsed parse(std::vector<const char*> args) {
    return parse(kRows, static_cast<int>(std::size(kRows)), std::move(args));
}

// The returned string is built from the buffer before the buffer goes out of scope.
std::string shown(const Parsed& p) {
    char buffer[256];
    return CmdLineParserShowError(p.parser.get(), p.argv.data(), buffer, sizeof buffer);
}

TEST(CmdParse, ResultsAndErrorPlaces) {
    struct Case {
        std::vector<const char*> args;
        int rc;
        int option;  // id of the row at fault, -2 for none
        int index;   // argument index of the error
    };
    // Expected indexes count "prog" as 0. A lone "-out" fails at index 2, one past the end, where
    // its value was due, while three values for "-pair" fail at the last one read, index 4. "-u"
    // takes "-3" in spite of the dash and then rejects its sign. In the last case parsing stops at
    // "-nope", so the missing value of "-out" is not reported.
    const Case cases[] = {
        {{}, 0, -2, 0},
        {{"-nope"}, 1, -2, 1},
        {{"word"}, 2, -2, 1},
        {{"-out", "a", "-out", "b"}, 4, 1, 3},
        {{"-out"}, 3, 1, 2},
        {{"-pair", "a", "b", "c"}, 3, 2, 4},
        {{"-pair", "a", "b", "c", "d", "-x"}, 0, -2, 0},
        {{"-n", "abc"}, 5, 3, 2},
        {{"-n", "0"}, 0, -2, 0},
        {{"-n", "00"}, 5, 3, 2},
        {{"-u", "-3"}, 5, 4, 2},
        {{"-c", "ab"}, 5, 5, 2},
        {{"-c", ""}, 5, 5, 2},
        {{"/out", "f"}, 0, -2, 0},
        {{"/tmp/file"}, 1, -2, 1},  // a "/" path is read as an option
        {{"-x", "-help", "-nope", "-out"}, 1, -2, 3},
    };
    for (const Case& c : cases) {
        // The joined arguments label any failure in this pass of the loop.
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.rc, c.rc);
        // No case expects option 0, so a call that left it unwritten would fail the comparison.
        int option = 0, index = 0;
        EXPECT_EQ(CmdLineParserGetError(p.parser.get(), &option, &index, nullptr), c.rc);
        EXPECT_EQ(option, c.option);
        EXPECT_EQ(index, c.index);
    }
}

TEST(CmdParse, NothingGivenBeforeOrWithoutArguments) {
    // This parser has not parsed anything, while the one below has parsed an empty argument list;
    // the first reports an error code and the second does not.
    qor::UniquePtr<CmdLineParser> p{CmdLineParserCreate(kRows, std::size(kRows))};
    EXPECT_EQ(CmdLineParserGetError(p.get(), nullptr, nullptr, nullptr), CLP_NOTPARSED);
    Parsed none = parse({});
    for (const CmdLineOption& row : kRows) {
        EXPECT_EQ(CmdLineParserTestOption(none.parser.get(), row.id), 0);
        EXPECT_EQ(CmdLineParserCountValue(none.parser.get(), row.id), 0);
    }
    // 99 is the id of no row, which must read as absent and not as a fault.
    EXPECT_EQ(CmdLineParserTestOption(none.parser.get(), 99), 0);
    EXPECT_EQ(CmdLineParserGetCharPtrValue(none.parser.get(), 99, 0), nullptr);
}

// "/c" is kept as a value because a repeating row stops just at a dash. "-x" ends the first run
// after two full groups, and the second "-pair" adds a third group to the same list, which makes
// six values.
TEST(CmdParse, RepeatingGroupsStopOnlyAtDash) {
    Parsed p = parse({"-pair", "a", "b", "/c", "d", "-x", "-pair", "e", "f"});
    ASSERT_EQ(p.rc, 0);
    CmdLineParser* q = p.parser.get();
    ASSERT_EQ(CmdLineParserCountValue(q, 2), 6);
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i) got.push_back(CmdLineParserGetCharPtrValue(q, 2, i));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "/c", "d", "e", "f"}));
    // The later of two rows named "x" takes the option.
    EXPECT_EQ(CmdLineParserTestOption(q, 7), 1);
    EXPECT_EQ(CmdLineParserTestOption(q, 6), 0);
    // Index 6 is one past the last value.
    EXPECT_EQ(CmdLineParserGetCharPtrValue(q, 2, 6), nullptr);
}

// A row with a fixed count does not look at how its arguments begin: "-out" swallows "-x", so
// option 7 stays unset, and a single dash is a valid character for "-c".
TEST(CmdParse, FixedValuesAreTakenWhateverTheyBeginWith) {
    Parsed p = parse({"-out", "-x", "-n", "-12", "-c", "-"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(CmdLineParserGetCharPtrValue(p.parser.get(), 1, 0), "-x");
    EXPECT_EQ(CmdLineParserTestOption(p.parser.get(), 7), 0);
    EXPECT_EQ(CmdLineParserGetIntValue(p.parser.get(), 3, 0), -12);
    EXPECT_EQ(CmdLineParserGetCharValue(p.parser.get(), 5, 0), '-');
}

TEST(CmdParse, NumbersReadLeniently) {
    struct Case {
        const char* text;
        int rc;
        int value;
    };
    // Trailing letters are ignored once digits were read, so "12abc" passes. "-0" fails because a
    // result of 0 needs the exact text "0". Numbers beyond the int range are held at its limits
    // without an error.
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 0, 42},
        {"12abc", 0, 12},
        {"abc", 5, 0},
        {"-0", 5, 0},
        {"99999999999", 0, INT_MAX},
        {"-99999999999", 0, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse({"-n", c.text});
        EXPECT_EQ(p.rc, c.rc);
        // Stored even when it fails its type test.
        EXPECT_EQ(CmdLineParserCountValue(p.parser.get(), 3), 1);
        EXPECT_EQ(CmdLineParserGetIntValue(p.parser.get(), 3, 0), c.value);
    }
    // The sign test rejects -3 for an unsigned row, yet the value can still be read back through
    // the int getter.
    Parsed u = parse({"-u", "-3"});
    EXPECT_EQ(CmdLineParserGetIntValue(u.parser.get(), 4, 0), -3);
}

// The first table has a repeating free row. "a" and "b" form one run, "-v" ends it, and "c" starts
// another that appends to the same row, so "c" has index 2.
TEST(CmdParse, FreeArguments) {
    const CmdLineOption files[] = {
        {CLP_FREE_ID, 0, {}, "files to read", -1, {CLP_FILE}},
        {1, 1, {"v"}, "verbose", 0, {}},
    };
    Parsed p = parse(files, 2, {"a", "b", "-v", "c"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(CmdLineParserCountValue(p.parser.get(), CLP_FREE_ID), 3);
    EXPECT_STREQ(CmdLineParserGetCharPtrValue(p.parser.get(), CLP_FREE_ID, 2), "c");

    // A one-value free row given twice is an option used twice, named "default".
    const CmdLineOption one[] = {{CLP_FREE_ID, 0, {}, "input", 1, {CLP_FILE}}};
    // "a" fills the row's one value; "b" then leads to the same row, which is already marked as
    // given. The row has no name to show, hence "default".
    Parsed twice = parse(one, 1, {"a", "b"});
    EXPECT_EQ(twice.rc, 4);
    EXPECT_EQ(shown(twice),
              "error in commandline (4)\nOption used more than once argument=b option=default");

    // A free row without values takes no free arguments.
    const CmdLineOption none[] = {{CLP_FREE_ID, 0, {}, "convert", 0, {}}};
    EXPECT_EQ(parse(none, 1, {"a"}).rc, 2);
}

TEST(CmdParse, ShowError) {
    EXPECT_EQ(shown(parse({})), "");
    // No row matches "-nope", so the option reads "unknown" while the argument is shown as typed.
    EXPECT_EQ(shown(parse({"-nope"})),
              "error in commandline (1)\nUnknown option argument=-nope option=unknown");
    EXPECT_EQ(shown(parse({"-n", "abc"})),
              "error in commandline (5)\nWrong type argument=abc option=n");
    // The missing value lies past the end of argv: shown as an empty argument.
    EXPECT_EQ(shown(parse({"-x", "-out"})),
              "error in commandline (3)\nWrong number of arguments argument= option=out");
    // Cut to the buffer.
    Parsed p = parse({"-nope"});
    // Room for 11 characters and the terminating null.
    char small[12];
    EXPECT_STREQ(CmdLineParserShowError(p.parser.get(), p.argv.data(), small, sizeof small),
                 "error in co");
}

// Each table breaks one limit by one: six names where five fit, groups of six values, and type
// code 8 where 7 is the last. Creation must refuse them before it reads past the fixed arrays.
TEST(CmdParse, RefusesRowsBeyondItsLimits) {
    const CmdLineOption names[] = {{0, 6, {"a", "b", "c", "d", "e"}, "", 0, {}}};
    const CmdLineOption values[] = {{0, 1, {"a"}, "", -6, {}}};
    const CmdLineOption type[] = {{0, 1, {"a"}, "", 1, {8}}};
    EXPECT_EQ(CmdLineParserCreate(names, 1), nullptr);
    EXPECT_EQ(CmdLineParserCreate(values, 1), nullptr);
    EXPECT_EQ(CmdLineParserCreate(type, 1), nullptr);
}

// The option table of the Zefa program.
const CmdLineOption kZefaRows[] = {
    {0, 2, {"?", "help"}, "Display usage message", 0, {}},
    {1, 3, {"logcollectiondir", "lcdir", "wemdbdir"}, "directory for TOLV dump", 1, {CLP_CHARPTR}},
    {2,
     3,
     {"logcollectiongroup", "lcgroup", "wemdbgroup"},
     "Group to place logcollection in",
     1,
     {CLP_CHARPTR}},
    {3,
     3,
     {"logcollectionname", "lcname", "wemdbname"},
     "Name to be given to logcollection",
     1,
     {CLP_CHARPTR}},
    {7, 1, {"spigroup"}, "SysPlatformInstanceGroup to use", 1, {CLP_CHARPTR}},
    {8, 1, {"spiname"}, "Name of SysPlatformInstance to use", 1, {CLP_CHARPTR}},
    {4, 1, {"lpigroup"}, "LogPlatformInstanceGroup to use", 1, {CLP_CHARPTR}},
    {5, 1, {"lpiname"}, "Name of LogPlatformInstance to use", 1, {CLP_CHARPTR}},
    {6, 1, {"logdir"}, "location of raw system logs", 1, {CLP_CHARPTR}},
    {9, 1, {"chunkdir"}, "name subdirectory of logcollectiondir for chunklogs", 1, {CLP_CHARPTR}},
    {10, 1, {"properties"}, "properties of vigilor", -2, {CLP_CHARPTR, CLP_CHARPTR}},
    {11, 1, {"mode"}, "set mode to 'demo' (default) or 'production'", 1, {CLP_CHARPTR}},
};

// Pins the layout exactly: rows in table order and not by id, one line per name, the description
// after the last name. Short lines are padded to a common column, while longer ones such as
// "-wemdbdir STRING" get a single blank. Quotes inside a description are copied as they are.
TEST(CmdParse, UsageOfZefaTable) {
    // "+5" does not begin with a dash, so it completes the pair that "TZ" starts.
    Parsed p = parse(kZefaRows, std::size(kZefaRows), {"-properties", "TZ", "+5"});
    ASSERT_EQ(p.rc, 0);
    // Kept so that the final check can compare addresses and not just texts.
    const char* usage = CmdLineParserPrintUsage(p.parser.get());
    EXPECT_STREQ(usage,
                 "Usage: \tprog [options]\n"
                 "Options:\n"
                 "-?\n"
                 "-help           'Display usage message'\n"
                 "-logcollectiondir STRING\n"
                 "-lcdir STRING\n"
                 "-wemdbdir STRING 'directory for TOLV dump'\n"
                 "-logcollectiongroup STRING\n"
                 "-lcgroup STRING\n"
                 "-wemdbgroup STRING 'Group to place logcollection in'\n"
                 "-logcollectionname STRING\n"
                 "-lcname STRING\n"
                 "-wemdbname STRING 'Name to be given to logcollection'\n"
                 "-spigroup STRING 'SysPlatformInstanceGroup to use'\n"
                 "-spiname STRING 'Name of SysPlatformInstance to use'\n"
                 "-lpigroup STRING 'LogPlatformInstanceGroup to use'\n"
                 "-lpiname STRING 'Name of LogPlatformInstance to use'\n"
                 "-logdir STRING  'location of raw system logs'\n"
                 "-chunkdir STRING 'name subdirectory of logcollectiondir for chunklogs'\n"
                 "-properties STRING STRING+ 'properties of vigilor'\n"
                 "-mode STRING    'set mode to 'demo' (default) or 'production''\n");
    // Built once: the same text comes back.
    EXPECT_EQ(CmdLineParserPrintUsage(p.parser.get()), usage);
}

// The free row shows its type words after "[options]" and its description on the next line; having
// no names, it gets no line under "Options:". Without a parse there is no argv[0], so the default
// program name appears.
TEST(CmdParse, UsageWithFreeRowAndBeforeParse) {
    const CmdLineOption rows[] = {
        {CLP_FREE_ID, 0, {}, "files to read", -2, {CLP_FILE, CLP_UINT}},
        {1, 1, {"c"}, "a letter", 1, {CLP_CHAR}},
        {2, 1, {"d"}, "a folder", 1, {CLP_DIR}},
    };
    qor::UniquePtr<CmdLineParser> p{CmdLineParserCreate(rows, 3)};
    EXPECT_STREQ(CmdLineParserPrintUsage(p.get()),
                 "Usage: \tprogram name unknown [options] FILE INT+\n"
                 "\t'files to read'\n"
                 "Options:\n"
                 "-c CHAR         'a letter'\n"
                 "-d DIR          'a folder'\n");
}

}  // namespace
