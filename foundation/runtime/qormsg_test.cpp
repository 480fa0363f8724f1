/*
 * Tests the catalogue from the file's bytes up to the formatted line. Most tests use
 * CatalogueTest, which gives them a scratch folder, cleared search variables and a closed
 * catalogue; they write a small file by hand, open it and compare texts. Cases that end the
 * process or might block run in a child, whose exit status is checked. The final test walks the
 * catalogue made by the build and is skipped when its variable is not set.
 */
#include "foundation/runtime/qormsg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortime.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test opens it.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A catalogue laid out by hand: header, count, offsets and texts, little-endian.
void writeCatalogue(const fs::path& path, const std::vector<std::string>& texts) {
    // The length is passed because the literal holds a NUL: 11 letters and that byte make the
    // 12-byte header, which a plain C string would cut short.
    std::string out("TESTCATALOG\0", 12);
    qor::AppendLE32(out, static_cast<uint32_t>(texts.size()));
    // Texts start after the header, the count and one offset more than there are texts. For "a"
    // and "b" that is 16 + 4 * 3 = 28, giving offsets 28, 29 and 30.
    uint32_t offset = 16 + 4 * static_cast<uint32_t>(texts.size() + 1);
    for (const std::string& t : texts) {
        qor::AppendLE32(out, offset);
        offset += static_cast<uint32_t>(t.size());
    }
    // The closing offset equals the file size and marks the end of the last text.
    qor::AppendLE32(out, offset);
    for (const std::string& t : texts) out += t;
    writeBytes(path, out);
}

// Zero-initialised, so the text starts as null and is read on first use. At most 8 types fit.
QOR_MSG_DESCR descr(int number, std::vector<int> types) {
    QOR_MSG_DESCR d{};
    d.number = number;
    d.paramCount = static_cast<int32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) d.types[i] = types[i];
    return d;
}

// Copies and frees a formatted result, so a comparison cannot leak it; null becomes a visible text
// instead of a crash.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "<no result>";
    if (text != nullptr) QOR_FREE(text);
    return s;
}

// Own temp folder as the working folder, with the catalogue variables cleared.
class CatalogueTest : public testing::Test {
  protected:
    // The search reads these variables, PATH included, so values from the developer's machine
    // could change the outcome. The close and reset drop process-wide state left by an earlier
    // test.
    void SetUp() override {
        for (const char* var : {"defaultMSGDir", "agentMSGDir", "DovServerMSGDir", "PATH"}) {
            const char* v = std::getenv(var);
            // An empty optional means the variable was unset, which TearDown must tell apart from
            // one set to an empty string.
            saved_.push_back({var, v ? std::optional<std::string>(v) : std::nullopt});
            unsetenv(var);
        }
        QORMsgFileClose();
        QORMsgFileFindReset();
    }
    void TearDown() override {
        QORMsgFileClose();
        QORMsgFileFindReset();
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // Expects a good open, so it needs at least one text: an empty catalogue returns 2.
    // QORMsgFileOpen ignores its last two arguments.
    std::string Open(const std::vector<std::string>& texts) {
        writeCatalogue(dir_ / "cat.msg", texts);
        EXPECT_EQ(QORMsgFileOpen((dir_ / "cat.msg").c_str(), 261, 1), 0);
        return (dir_ / "cat.msg").string();
    }
    // Descriptors outlive TearDown, whose close clears their cached texts.
    QOR_MSG_DESCR* D(int number, std::vector<int> types) {
        descrs_.push_back(descr(number, std::move(types)));
        return &descrs_.back();
    }
    // A deque keeps its elements in place as it grows. The catalogue remembers descriptor
    // addresses, which a growing vector would invalidate.
    std::deque<QOR_MSG_DESCR> descrs_;
    // Must stay above dir_, whose initialiser calls it.
    qortest::Scratch scratch_{qortest::kEnter};
    fs::path dir_ = scratch_.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Read in the other byte order the count would be 16777216, the table would not fit and the
// process would end.
TEST_F(CatalogueTest, CountIsReadLittleEndian) {
    // Bytes 12-15 are 01 00 00 00: one message, whatever the host order.
    Open({"only"});
    QOR_MSG_DESCR* first = D(0, {});
    QOR_MSG_DESCR* second = D(1, {});
    EXPECT_STREQ(QORMsgGetStr(first), "only");
    EXPECT_STREQ(QORMsgGetStr(second), QOR_MSG_OUT_OF_RANGE);
}

// Five messages have numbers 0 to 4, so 4 is the last good one and 5 the first refused. The
// formatter treats the error text as an ordinary message without markers.
TEST_F(CatalogueTest, NumberAtOrBeyondCountIsOutOfRange) {
    Open({"a", "b", "c", "d", "e"});
    QOR_MSG_DESCR* fifth = D(4, {});
    QOR_MSG_DESCR* beyond = D(5, {});
    QOR_MSG_DESCR* negative = D(-1, {});
    EXPECT_STREQ(QORMsgGetStr(fifth), "e");
    EXPECT_EQ(take(QORMsgFormatLogRecord(beyond)), QOR_MSG_OUT_OF_RANGE);
    EXPECT_STREQ(QORMsgGetStr(negative), QOR_MSG_OUT_OF_RANGE);
}

TEST_F(CatalogueTest, FormatsByMarkerBytes) {
    // A character that is no hex digit must follow each \x escape, or the compiler would take it
    // into the escape.
    Open({"File \x01 not found", "\x03 of \x01", "caf\xE9 %s %n \x01", "\x01/\x02/\x03/\x01",
          "\x01 and \x02"});
    // The first argument is the index in the list above, the second the parameter types, so the
    // third descriptor reads the text with the high byte.
    QOR_MSG_DESCR* file = D(0, {1});
    QOR_MSG_DESCR* third = D(1, {1, 2});
    QOR_MSG_DESCR* high = D(2, {1});
    QOR_MSG_DESCR* mixed = D(3, {2, 3, 4});
    QOR_MSG_DESCR* two = D(4, {1, 1});

    EXPECT_EQ(take(QORMsgFormatLogRecord(file, "a.txt")), "File a.txt not found");
    EXPECT_EQ(take(QORMsgFormatLogRecord(file, nullptr)), "File <null> not found");
    // The text begins with marker 3 but the descriptor has two parameters, so the whole line is
    // replaced by the error.
    EXPECT_EQ(take(QORMsgFormatLogRecord(third, "x", 1)), QOR_MSG_BAD_MARKER);
    // Bytes 128-255 and printf directives are plain text.
    EXPECT_EQ(take(QORMsgFormatLogRecord(high, "%d")), "caf\xE9 %s %n %d");
    // Marker 1 appears twice and takes the same argument both times.
    EXPECT_EQ(take(QORMsgFormatLogRecord(mixed, -7, 2.5, 42)), "-7/2.500000/42/-7");
    // The checked C++ form gives the same texts.
    EXPECT_EQ(take(QORMsgFormat(file, "a.txt")), "File a.txt not found");
    EXPECT_EQ(take(QORMsgFormat(two, "x", nullptr)), "x and <null>");
    // A long and a short are both tagged as integers, which fit types 2 and 4.
    EXPECT_EQ(take(QORMsgFormat(mixed, -7L, 2.5, static_cast<short>(42))), "-7/2.500000/42/-7");
}

// D returns a plain descriptor pointer, so the overload checked at run time is chosen; with a
// QORMsgId these mismatches would not compile.
TEST_F(CatalogueTest, ArgumentsThatDoNotFitAreRefused) {
    Open({"\x01 \x02"});
    QOR_MSG_DESCR* d = D(0, {1, 2});
    EXPECT_EQ(take(QORMsgFormat(d, "a", 1)), "a 1");
    EXPECT_EQ(take(QORMsgFormat(d, "a")), QOR_MSG_BAD_ARGS);
    EXPECT_EQ(take(QORMsgFormat(d, "a", 1, 2)), QOR_MSG_BAD_ARGS);
    EXPECT_EQ(take(QORMsgFormat(d, 1, "a")), QOR_MSG_BAD_ARGS);
    // A floating-point argument is not converted for an integer parameter, even when its value is
    // whole.
    EXPECT_EQ(take(QORMsgFormat(d, "a", 1.0)), QOR_MSG_BAD_ARGS);
}

TEST_F(CatalogueTest, TimesFormatAsLocalTime) {
    Open({"at \x01"});
    QOR_MSG_DESCR* d = D(0, {5});
    // The output is local time, so the zone is fixed to make the expected text the same on every
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The cast matters: the variadic form reads a time_t from the argument list.
    EXPECT_EQ(take(QORMsgFormatLogRecord(d, static_cast<time_t>(978404645))),
              "at Tue Jan  2 03:04:05 2001");
    EXPECT_EQ(take(QORMsgFormat(d, static_cast<time_t>(978404645))), "at Tue Jan  2 03:04:05 2001");

    // A second descriptor for the same message, now with a TimeVal pointer; each descriptor caches
    // its own copy of the text.
    QOR_MSG_DESCR* tv = D(0, {6});
    TimeVal t{978404645, 500};
    EXPECT_EQ(take(QORMsgFormatLogRecord(tv, &t)), "at Tue Jan  2 03:04:05 2001");
    EXPECT_EQ(take(QORMsgFormat(tv, &t)), "at Tue Jan  2 03:04:05 2001");
    // A null TimeVal adds nothing. The cast is needed because a bare nullptr is tagged as text and
    // would be refused for type 6.
    EXPECT_EQ(take(QORMsgFormat(tv, static_cast<const TimeVal*>(nullptr))), "at ");
}

TEST_F(CatalogueTest, LongTextsAndParametersAreCut) {
    std::string longText(5000, 'x');
    Open({longText, "[\x01]", "\x01\x01"});
    QOR_MSG_DESCR* text = D(0, {});
    QOR_MSG_DESCR* wrapped = D(1, {1});
    QOR_MSG_DESCR* twice = D(2, {1});
    // The cached text is cut at 4094, while the formatted result below stops at 2047 characters,
    // the 2048-byte buffer less its NUL.
    EXPECT_EQ(std::strlen(QORMsgGetStr(text)), 4094u);
    EXPECT_EQ(take(QORMsgFormat(text)).size(), 2047u);
    std::string big(3000, 'p');
    std::string once = take(QORMsgFormat(wrapped, big.c_str()));
    // The parameter leaves 2 bytes of the 2048-byte buffer; "]" takes one.
    EXPECT_EQ(once.size(), 2047u);
    EXPECT_EQ(once.front(), '[');
    EXPECT_EQ(once.back(), ']');
    // The first use of the parameter fills the buffer to 2046, the limit for text parameters, so
    // the second adds nothing.
    EXPECT_EQ(take(QORMsgFormat(twice, big.c_str())).size(), 2046u);
}

// The same pointer from both getters and the descriptor shows that the file is read once. After
// the close text points to freed memory, so only the descriptor is examined.
TEST_F(CatalogueTest, TextsAreCachedUntilClose) {
    Open({"first"});
    QOR_MSG_DESCR* d = D(0, {});
    const char* text = QORMsgGetStr(d);
    EXPECT_EQ(d->text, text);
    EXPECT_EQ(QORMsgGetChr(d), text);
    QORMsgFileClose();
    EXPECT_EQ(d->text, nullptr);
    QORMsgFileClose();  // a second close does nothing
}

// Result 2 still leaves the catalogue open; were it closed, formatting would give the "not found"
// line instead.
TEST_F(CatalogueTest, ZeroCountStaysOpenAndGivesOutOfRange) {
    writeCatalogue(dir_ / "empty.msg", {});
    EXPECT_EQ(QORMsgFileOpen((dir_ / "empty.msg").c_str(), 261, 1), 2);
    QOR_MSG_DESCR* d = D(0, {});
    EXPECT_EQ(take(QORMsgFormat(d)), QOR_MSG_OUT_OF_RANGE);
}

TEST_F(CatalogueTest, MissingFileFailsOpen) {
    EXPECT_EQ(QORMsgFileOpen((dir_ / "none.msg").c_str(), 261, 1), 1);
}

// PATH names the empty scratch folder and the program's folder does not exist, so the search falls
// back to the default name. Formatting then tries to open that name and fails.
TEST_F(CatalogueTest, NoCatalogueAnywhere) {
    setenv("PATH", dir_.c_str(), 1);
    char arg0[] = "/no/such/dir/agent";
    char* argv[] = {arg0, nullptr};
    EXPECT_STREQ(QORMsgFileFind(1, argv, "DovServer"), "appmsg.msg");
    QOR_MSG_DESCR* d = D(0, {1});
    EXPECT_EQ(take(QORMsgFormat(d, "x")), QOR_MSG_NOT_FOUND);
}

// Nothing is opened explicitly: the first lookup finds no open catalogue and opens "appmsg.msg"
// itself.
TEST_F(CatalogueTest, GetStrOpensTheCatalogueInTheWorkingFolder) {
    writeCatalogue(dir_ / "appmsg.msg", {"from the working folder"});
    QOR_MSG_DESCR* d = D(0, {});
    EXPECT_STREQ(QORMsgGetStr(d), "from the working folder");
}

// Each case creates files and variables, then expects the lowest rank to win. In the first, the
// program's variable has rank 0 and the default file in the working folder rank 9; in the fourth,
// the program's file beside the program has 2 against 4 for the application's variable. PATH ranks
// (3, 7 and 11) matter only when no other candidate was found.
TEST_F(CatalogueTest, CandidatesRankByVariableFolderAndName) {
    struct Case {
        const char* name;
        std::vector<std::string> files;                        // relative to dir_
        std::vector<std::pair<std::string, std::string>> env;  // value relative to dir_
        std::string pathVar;                                   // folders relative to dir_
        std::string expected;                                  // relative to dir_
    };
    const std::vector<Case> cases = {
        {"program variable beats the working folder",
         {"own/a.msg", "appmsg.msg"},
         {{"agentMSGDir", "own/a.msg"}},
         "",
         "own/a.msg"},
        {"program file in the working folder beats defaultMSGDir",
         {"agent.msg", "d/x.msg"},
         {{"defaultMSGDir", "d/x.msg"}},
         "",
         "agent.msg"},
        {"application variable beats the application file",
         {"DovServer.msg", "d/app.msg"},
         {{"DovServerMSGDir", "d/app.msg"}},
         "",
         "d/app.msg"},
        {"program folder file beats the application variable",
         {"bin/agent.msg", "d/app.msg"},
         {{"DovServerMSGDir", "d/app.msg"}},
         "",
         "bin/agent.msg"},
        {"program folder file beats application file",
         {"bin/agent.msg", "DovServer.msg"},
         {},
         "",
         "bin/agent.msg"},
        {"program folder default when nothing else",
         {"bin/appmsg.msg"},
         {},
         "p1",
         "bin/appmsg.msg"},
        {"variable naming a folder or a missing file is ignored",
         {"appmsg.msg", "folder/x"},
         {{"agentMSGDir", "folder"}, {"DovServerMSGDir", "missing.msg"}},
         "",
         "appmsg.msg"},
        {"PATH when nothing else exists",
         {"p1/appmsg.msg", "p2/agent.msg"},
         {},
         "p0:p1:p2",
         "p2/agent.msg"},
        {"PATH: the first folder holding a name wins",
         {"p1/appmsg.msg", "p2/appmsg.msg"},
         {},
         "p0:p1:p2",
         "p1/appmsg.msg"},
        {"PATH not searched when a file exists elsewhere",
         {"p1/agent.msg", "appmsg.msg"},
         {},
         "p1",
         "appmsg.msg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = dir_ / "case";
        fs::create_directories(work);
        fs::current_path(work);
        for (const std::string& f : c.files) {
            fs::create_directories((work / f).parent_path());
            // This file exists to make "folder" a directory for the variable to name, so its
            // content need not be a catalogue.
            if (f != "folder/x")
                writeCatalogue(work / f, {"x"});
            else
                writeBytes(work / f, "x");
        }
        for (const auto& [var, value] : c.env) setenv(var.c_str(), (work / value).c_str(), 1);
        std::string pathVar;
        size_t start = 0;
        // Prefixes each folder with the case's root: "p0:p1" becomes "<work>/p0:<work>/p1". No
        // case puts a file in p0, so that folder is missing and must simply be passed over.
        while (start < c.pathVar.size()) {
            size_t colon = c.pathVar.find(':', start);
            if (colon == std::string::npos) colon = c.pathVar.size();
            pathVar += (pathVar.empty() ? "" : ":") +
                       (work / c.pathVar.substr(start, colon - start)).string();
            start = colon + 1;
        }
        setenv("PATH", pathVar.c_str(), 1);
        // The extension shows that "agent.exe" still searches for "agent.msg".
        std::string arg0 = (work / "bin" / "agent.exe").string();
        char* argv[] = {arg0.data(), nullptr};

        // Without this, later cases would get the first case's remembered answer.
        QORMsgFileFindReset();
        std::string found = QORMsgFileFind(1, argv, "DovServer");
        // Candidates in the working folder come back as bare names, so they are resolved first;
        // canonical paths then compare equal even if the temp folder is reached through a symlink.
        fs::path got = fs::path(found).is_absolute() ? fs::path(found) : work / found;
        EXPECT_EQ(fs::weakly_canonical(got), fs::weakly_canonical(work / c.expected));

        for (const auto& [var, value] : c.env) unsetenv(var.c_str());
        // Leaves the case folder before deleting it, so the next case starts from a folder that
        // exists.
        fs::current_path(dir_);
        fs::remove_all(work);
    }
}

// A FIFO (or a folder) under a candidate's name is passed over at once: the
// next candidate wins, and no log call waits for a writer.
TEST_F(CatalogueTest, CandidateThatIsNoRegularFileIsPassedOver) {
    ASSERT_EQ(::mkfifo((dir_ / "appmsg.msg").c_str(), 0600), 0);
    fs::create_directory(dir_ / "agent.msg");
    fs::create_directory(dir_ / "bin");
    writeCatalogue(dir_ / "bin" / "appmsg.msg", {"from the program folder"});
    // The child inherits the scratch folder and the cleared variables. It leaves through _exit, so
    // neither TearDown nor exit handlers run twice.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(5);  // a blocked open ends the child instead of the test run
        const std::string arg0 = (dir_ / "bin" / "agent").string();
        char* argv[] = {const_cast<char*>(arg0.c_str()), nullptr};
        // With a null application its names are skipped. The folder "agent.msg" (rank 1) and the
        // FIFO (rank 9) are passed over, which leaves rank 10.
        const std::string found = QORMsgFileFind(1, argv, nullptr);
        if (found != (dir_ / "bin" / "appmsg.msg").string()) ::_exit(1);
        // With no catalogue open, a text is looked up in "appmsg.msg" of the
        // working folder: the FIFO must fail the open, not block it.
        QOR_MSG_DESCR d = descr(0, {});
        if (QORMsgGetStr(&d) != nullptr) ::_exit(2);
        if (QORMsgFileOpen("appmsg.msg", 261, 1) != 1) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by the alarm was killed by a signal, so WIFEXITED is false.
    ASSERT_TRUE(WIFEXITED(status)) << "the child blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong candidate, 2: a text, 3: opened";
}

// The new "agent.msg" would have rank 1 and beat the default's 9, but the first answer is kept
// until a reset.
TEST_F(CatalogueTest, FindIsComputedOncePerProcess) {
    writeCatalogue(dir_ / "appmsg.msg", {"x"});
    char arg0[] = "agent";
    char* argv[] = {arg0, nullptr};
    EXPECT_STREQ(QORMsgFileFind(1, argv, "DovServer"), "appmsg.msg");
    writeCatalogue(dir_ / "agent.msg", {"x"});
    EXPECT_STREQ(QORMsgFileFind(1, argv, "DovServer"), "appmsg.msg");
}

// Corrupt catalogues: a table that does not fit the file ends the process.
TEST_F(CatalogueTest, CorruptTablesTakeTheFatalPath) {
    // Three ways to fail the size checks: 5 bytes are fewer than the 16 before the table, a count
    // of 3 needs 32 bytes where 20 exist, and the largest count needs far more than the file
    // holds.
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string header("HEADERHEADER", 12);
    std::string truncated = header;
    qor::AppendLE32(truncated, 3);
    qor::AppendLE32(truncated, 32);  // only one of four offsets present
    std::string huge = header;
    // One more than this count is 0 in 32 bits, so the case shows that the size is worked out in
    // 64.
    qor::AppendLE32(huge, 0xFFFFFFFFu);
    qor::AppendLE32(huge, 0);
    const std::vector<Case> cases = {
        {"no count", "short"},
        {"truncated offset table", truncated},
        {"count 0xFFFFFFFF", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir_ / "bad.msg", c.bytes);
        std::string path = (dir_ / "bad.msg").string();
        // EXPECT_EXIT runs the open in a child, so the test goes on; 255 is exit(-1) reduced to
        // one byte.
        EXPECT_EXIT(QORMsgFileOpen(path.c_str(), 261, 1), testing::ExitedWithCode(255),
                    "Fatal error: not enough memory to read message table .*bad.msg, or the "
                    "message table is invalid");
    }
}

// The table itself fits, so the open succeeds and each message is judged when read. The texts
// start at 32 and the file ends at 35. Message 0 spans 32 to 34, message 1 runs back from 34 to
// 33, and message 2 would reach 1032.
TEST_F(CatalogueTest, BadOffsetsGiveOutOfRange) {
    std::string out("HEADERHEADER", 12);
    qor::AppendLE32(out, 3);
    const uint32_t base = 16 + 4 * 4;
    qor::AppendLE32(out, base);      // message 0: "ok"
    qor::AppendLE32(out, base + 2);  // message 1: reversed
    qor::AppendLE32(out, base + 1);  // message 2: beyond the end
    qor::AppendLE32(out, base + 1000);
    out += "ok!";
    writeBytes(dir_ / "bad.msg", out);
    ASSERT_EQ(QORMsgFileOpen((dir_ / "bad.msg").c_str(), 261, 1), 0);
    QOR_MSG_DESCR *d0 = D(0, {}), *d1 = D(1, {}), *d2 = D(2, {});
    EXPECT_STREQ(QORMsgGetStr(d0), "ok");
    EXPECT_STREQ(QORMsgGetStr(d1), QOR_MSG_OUT_OF_RANGE);
    EXPECT_STREQ(QORMsgGetStr(d2), QOR_MSG_OUT_OF_RANGE);
}

// Mode 0 makes the open fail for lack of rights, the open failure that prints a line. The child
// passes the result of QORMsgFileOpen on as its exit status, so 1 is expected.
TEST_F(CatalogueTest, UnreadableFileReportsRights) {
    writeCatalogue(dir_ / "locked.msg", {"x"});
    chmod((dir_ / "locked.msg").c_str(), 0);
    std::string path = (dir_ / "locked.msg").string();
    // In a child without root's rights, which would read any file.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) std::exit(99);
            std::exit(QORMsgFileOpen(path.c_str(), 261, 1));
        },
        testing::ExitedWithCode(1),
        "^QorMsg: Cannot open file .*locked.msg because of rights restrictions$");
}

TEST(QORMsgFileSplitPath, SplitsAtTheLastSlashAndDot) {
    struct Case {
        const char* path;
        const char* dir;
        const char* base;
        const char* ext;
    };
    // The second path has a dot in its folder, the third shows that only the last dot splits, and
    // the last one ends in a slash and so has no name.
    const Case cases[] = {
        {"/usr/bin/agent", "/usr/bin/", "agent", ""},
        {"./dir.d/agent.exe", "./dir.d/", "agent", ".exe"},
        {"agent.tar.gz", "", "agent.tar", ".gz"},
        {"/", "/", "", ""},
    };
    for (const Case& c : cases) {
        char dir[QOR_MSG_PATH_PART], base[QOR_MSG_PATH_PART], ext[QOR_MSG_PATH_PART];
        EXPECT_EQ(QORMsgFileSplitPath(c.path, dir, base, ext), 0) << c.path;
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(base, c.base);
        EXPECT_STREQ(ext, c.ext);
    }
    // The folder part is 302 characters and does not fit in 300 bytes, so it is left empty and the
    // result is 1, yet the name and extension still come through.
    std::string longDir = "/" + std::string(300, 'd') + "/agent.x";
    char dir[QOR_MSG_PATH_PART], base[QOR_MSG_PATH_PART], ext[QOR_MSG_PATH_PART];
    EXPECT_EQ(QORMsgFileSplitPath(longDir.c_str(), dir, base, ext), 1);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(base, "agent");
    EXPECT_STREQ(ext, ".x");
}

TEST(ByteReverse, ReversesEachWord) {
    uint32_t words[2] = {0x01020304u, 0xA0B0C0D0u};
    ByteReverse(words, 2);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0xD0C0B0A0u);
    // Leaves the words as the first call made them.
    ByteNoReverse(words, 2);
    EXPECT_EQ(words[0], 0x04030201u);
}

// The catalogue the build makes (found through defaultMSGDir, set by CTest).
TEST(BuiltCatalogue, HoldsEveryDescriptor) {
    // Uses no fixture, because CatalogueTest clears this very variable.
    const char* built = std::getenv("defaultMSGDir");
    if (built == nullptr) GTEST_SKIP() << "defaultMSGDir is not set";
    QORMsgFileFindReset();
    char arg0[] = "/no/such/dir/agent";
    char* argv[] = {arg0, nullptr};
    const char* path = QORMsgFileFind(1, argv, "DovServer");
    // The variable has rank 8, so this holds while the working folder has neither "agent.msg" nor
    // "DovServer.msg", which rank higher.
    EXPECT_STREQ(path, built);
    ASSERT_EQ(QORMsgFileOpen(path, 261, 1), 0);

    // The count is read straight from the file, since no function of the catalogue returns it.
    std::ifstream in(path, std::ios::binary);
    unsigned char count[4];
    in.seekg(12);
    in.read(reinterpret_cast<char*>(count), 4);
    EXPECT_EQ(qor::GetLE32(count), static_cast<uint32_t>(QOR_MSG_COUNT));

    for (int i = 0; i < QOR_MSG_COUNT; ++i) {
        QOR_MSG_DESCR* d = qorMsgDescriptors[i];
        // The table must be in number order; a gap or swap stops the test here.
        ASSERT_EQ(d->number, i);
        const char* text = QORMsgGetStr(d);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, QOR_MSG_OUT_OF_RANGE) << i;
        for (const char* p = text; *p; ++p) {
            // A marker above the descriptor's parameter count would turn the line into an error at
            // run time. Bytes from 128 up fall outside the range whether char is signed or not.
            if (*p >= 1 && *p <= 8) {
                EXPECT_LE(*p, d->paramCount) << i;
            }
        }
    }
    // One message goes through the form checked at compile time and the next through the variadic
    // one, both with descriptors from the generated names.
    EXPECT_EQ(take(QORMsgFormat(ID_LOG_QORLOG_LOGCLOSED_LNG20, "main")), "Log main closed");
    EXPECT_EQ(take(QORMsgFormatLogRecord(ID_LOG_GD_MSGDELETEDFROMDISKERROR_LNG4, 1, 2, 3)),
              "Guaranteed delivery: deleting stored request 1.2 failed (status 3)");
    EXPECT_EQ(ID_LOG_PERM_OVERRULE_DENIAL_LNG46->number, 673);
    // These descriptors are global, so the close also clears the texts cached in them.
    QORMsgFileClose();
    QORMsgFileFindReset();
}

}  // namespace
