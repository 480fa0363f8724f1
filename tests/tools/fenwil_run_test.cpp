// fenwil as a program on the real clock, in TZ=UTC.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;
using qortest::WriteFile;

// Runs fenwil against audit files written into a scratch folder and checks its exit status, its
// streams and the files it leaves. DateLine turns a time into the text asctime_r gives, newline
// included, which serves both as an entry's date line and as the whole content of the state file.
// The tests take their times from the current clock, so entries can be placed before, inside and
// after the collected window.
std::string DateLine(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    asctime_r(&tm, buf);
    return buf;
}

// DateLine formats with gmtime_r, so the tool has to read the dates in the same zone; another TZ
// would shift every entry against the window.
const qortest::EnvChanges kUtc{{"TZ", "UTC"}};

TEST(FenwilRun, CollectsTheWindowAndStoresItsEnd) {
    Scratch s;
    std::filesystem::create_directories(s / "logs");
    time_t now = std::time(nullptr);
    WriteFile(s / "state", DateLine(now - 3600));
    // The window runs from the state, 3600 s ago, to a minute before the run. The entries are
    // 4000, 1800 and 30 s old, so just the middle one may reach the output.
    WriteFile(s / "logs/ora_1.aud",
              "Audit file /u01/app/oracle/admin/ORCL/adump/ora_1.aud\nInstance name: ORCL\n\n" +
                  DateLine(now - 4000) + "ACTION : 'old'\n\n" + DateLine(now - 1800) +
                  "LENGTH : '20'\nACTION :[7] 'CONNECT'\nCLIENT USER: 'x'\n\n" +
                  DateLine(now - 30) + "ACTION : 'too new'\n\n");
    auto r = RunTool("fenwil", {"-logdir", "logs", "-o", "out", "-orig", "orig", "-i", "state"},
                     s.path(), "/dev/null", kUtc);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // What follows "begin-time" depends on the clock, so the comparison stops there.
    EXPECT_EQ(r.out.substr(0, r.out.find("begin-time")),
              "Option logdir=logs\nOption out=out\nOption in=state\nOption orig=orig\n");
    char stamp[32];
    std::tm tm{};
    time_t event = now - 1800;
    gmtime_r(&event, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(ReadFile(s / "out"), std::string("TIME: \"") + stamp +
                                       "\" INSTANCE: \"ORCL\" LENGTH : '20' ACTION :[7] "
                                       "'CONNECT' CLIENT USER: 'x'\n");
    // The next run starts where this one ended: a minute before it ran.
    std::string state = ReadFile(s / "state");
    bool near = false;
    // now was read before the tool started, so the stored end is about now - 60 plus the start-up
    // delay; the range up to now - 55 allows five seconds of it.
    for (time_t t = now - 62; t <= now - 55; ++t) near = near || state == DateLine(t);
    EXPECT_TRUE(near) << state;
}

TEST(FenwilRun, UsageAndFailures) {
    Scratch s;
    std::filesystem::create_directories(s / "logs");
    WriteFile(s / "logs/ora_1.aud", "Audit file x\nInstance name: ORCL\n\n" +
                                        DateLine(std::time(nullptr) - 600) + "ACTION : 'a'\n\n");
    auto r = RunTool("fenwil", {"-logdir", "logs", "-o", "out"}, s.path(), "/dev/null", kUtc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Usage\nfenwil [-i inf-file [-d debugfile]] -logdir /path/to/oracle/logs -o "
              "out-file -orig orig-out-file\n");
    r = RunTool("fenwil", {"-logdir", "logs", "-o", "/dev/full", "-orig", "orig"}, s.path(),
                "/dev/null", kUtc);
    // /dev/full opens normally but refuses each write, so this failure comes during processing; no
    // orig file may be left behind.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("A problem occurred while processing the logfiles.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(s / "orig"));
    r = RunTool("fenwil", {"-logdir", "none", "-o", "out", "-orig", "orig"}, s.path(), "/dev/null",
                kUtc);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(std::filesystem::exists(s / "out"));
}

}  // namespace
