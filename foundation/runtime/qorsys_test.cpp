/*
 * Checks the platform helpers on real buffers, streams and files. The CycleFiles cases give each
 * file its own name as content, so after the renames the content tells which file went where.
 */
#include "foundation/runtime/qorsys.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

TEST(QorSnprintfSun, CutsAndReportsTheStoredLength) {
    char buf[8] = "unused";
    EXPECT_EQ(qor_snprintf_sun(buf, 0, "%s", "text"), 0);
    EXPECT_STREQ(buf, "unused");
    EXPECT_EQ(qor_snprintf_sun(buf, 8, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf, "12-ab");
    // Ten characters meet a size of 8: seven are stored and counted, where plain snprintf would
    // return 10.
    EXPECT_EQ(qor_snprintf_sun(buf, 8, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(qor_snprintf(buf, 4, "%s", "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(QORMsgNew, CopiesTheBytes) {
    // The zero byte in the middle shows that the length decides; a copy that stopped at a
    // terminator would lose "cd".
    char* copy = QORMsgNew("ab\0cd", 5);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, "ab\0cd", 5), 0);
    QOR_FREE(copy);
}

TEST(FCNTL, SetsCloseOnExec) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FCNTL(f), 0);
    EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::fclose(f);
}

class CycleFilesTest : public testing::Test {
  protected:
    void Make(const std::string& name) { std::ofstream(dir_ / name) << name; }
    std::string Content(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::set<std::string> Names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
        return out;
    }
    // Declared first because dir_ is initialised from scratch_ and path_ from dir_; members are
    // built in declaration order.
    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path();
    std::string path_ = (dir_ / "log").string();
};

TEST_F(CycleFilesTest, ShiftsCopiesUpToTheFirstGap) {
    Make("log");
    Make("log0");
    Make("log2");
    // Slot 1 is the first gap, so log0 moves to log1 and log to log0, and the loop never reaches
    // log2.
    EXPECT_EQ(CycleFiles(path_.c_str(), 3), 0);
    EXPECT_EQ(Names(), (std::set<std::string>{"log0", "log1", "log2"}));
    EXPECT_EQ(Content("log0"), "log");
    EXPECT_EQ(Content("log1"), "log0");
    EXPECT_EQ(Content("log2"), "log2");  // beyond the gap: untouched
}

TEST_F(CycleFilesTest, DropsTheCopyAtNWhenAllBelowExist) {
    for (const char* n : {"log", "log0", "log1", "log2"}) Make(n);
    // No slot below 2 is free, so log2 is removed, then log1 moves to log2, log0 to log1 and log
    // to log0.
    EXPECT_EQ(CycleFiles(path_.c_str(), 2), 0);
    EXPECT_EQ(Names(), (std::set<std::string>{"log0", "log1", "log2"}));
    EXPECT_EQ(Content("log0"), "log");
    EXPECT_EQ(Content("log1"), "log0");
    EXPECT_EQ(Content("log2"), "log1");
}

TEST_F(CycleFilesTest, NothingToDo) {
    EXPECT_EQ(CycleFiles(path_.c_str(), 3), 0);  // no file
    Make("log");
    EXPECT_EQ(CycleFiles(path_.c_str(), 0), 0);
    // One above the largest count accepted, 9999; like 0, it returns before any file is touched.
    EXPECT_EQ(CycleFiles(path_.c_str(), 10000), 0);
    EXPECT_EQ(Names(), (std::set<std::string>{"log"}));
}

TEST_F(CycleFilesTest, FailedRenameReportsWhere) {
    for (const char* n : {"log", "log0", "log1"}) Make(n);
    fs::create_directories(dir_ / "log2" / "full");  // a non-empty folder blocks log1 -> log2
    // The folder also withstands the remove, whose result is not looked at. The first rename, with
    // k = 2, then fails and gives k + 1 = 3, before any lower copy has moved.
    EXPECT_EQ(CycleFiles(path_.c_str(), 2), 3);
    EXPECT_EQ(Content("log1"), "log1");
}

}  // namespace
