/*
 * Drives the whole collector through its entry point with a made-up clock, on audit files built as
 * text, and compares both outputs, the messages, the exit status and the state file byte for byte.
 * The helpers at the top write dates, headers and events in audit form; the fixture turns options
 * into an argument vector and captures both streams. State carries over between runs of one test
 * through the file "state", so tests that need a known window write or remove it first. The
 * process's time zone is shared too: it must match the zone handed to a run, or the stamps written
 * and the stamps read would differ.
 */
#include "tools/fenwil/fenwillib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using qortest::ReadFile;
using qortest::ReadStream;
using qortest::WriteFile;

// 2026-12-14 00:00:30 UTC.
constexpr time_t kNow = 1797206430;

// Expected times go through timegm, which takes the fields as UTC whatever TZ says, so they stay
// right after a test has switched the zone.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// TZ belongs to the whole process, and localtime_r need not look at a changed TZ by itself, hence
// the tzset.
void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// The date line of t in the current zone, as an audit file writes it.
std::string DateLine(time_t t) {
    // asctime_r pads a one-digit day with a blank ("Dec  4") and ends the text with a newline, so
    // callers append the event text directly. The same shape serves as the content of a state
    // file.
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    asctime_r(&tm, buf);
    return buf;
}

// Ends with a blank line, after which an event's date line can follow. The instance is the one
// part that varies, as it shows up in every event line of the output.
std::string Header(const std::string& instance = "ORCL") {
    return "Audit file /u01/app/oracle/admin/ORCL/adump/ora_4711.aud\n"
           "ORACLE_HOME = /u01/app/oracle/product/10.2.0\n"
           "Node name:\tdbhost\n"
           "Instance name: " +
           instance +
           "\n"
           "Unix process pid: 4711, image: oracle@dbhost\n"
           "\n";
}

// lines must bring its own final newline; the one added here makes the blank line that closes the
// event.
std::string Event(time_t t, const std::string& lines) {
    return DateLine(t) + lines + "\n";
}

// What one run left behind: its exit status and the full text of both streams, so a test can also
// demand that a stream stayed empty.
struct Result {
    int status;
    std::string out, err;
};

// Gives each test its own directory with an empty "logs" folder. No state file exists at the
// start, so a first run falls back to the default begin.
class Fenwil : public ::testing::Test {
  protected:
    // The zone is set again for every test, because an earlier one in the same process may have
    // left another zone behind.
    Fenwil() {
        fs::create_directories(dir_ / "logs");
        SetZone("UTC");
    }

    // args is taken by value, since the program name goes in front and argv points into these very
    // strings. Nothing may be added to args once argv is filled: a reallocation would leave the
    // pointers dangling. The closing null is not counted in argc.
    Result Run(time_t now, const char* tz, std::vector<std::string> args) {
        args.insert(args.begin(), "fenwil");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        int rc = qor::fenwil::Run(static_cast<int>(args.size()), argv.data(), {now, tz}, out, err);
        return {rc, ReadStream(out), ReadStream(err)};
    }
    // A run with the usual options and the state file "state".
    Result Collect(time_t now, const char* tz = "UTC") {
        // Each call reads the end stored by the call before it and stores its own, so repeated
        // calls act like scheduled runs.
        return Run(now, tz,
                   {"-logdir", (dir_ / "logs").string(), "-o", (dir_ / "out").string(), "-orig",
                    (dir_ / "orig").string(), "-i", (dir_ / "state").string()});
    }
    fs::path Log(const std::string& name) const { return dir_ / "logs" / name; }

    // Must stay declared before dir_, which is initialised from its path; members are built in the
    // order of declaration.
    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path();
};

// The dates are local times, and the fixture has made local time UTC, so Utc gives the expected
// values. Text that lacks the shape of a date is refused silently, while a bad number inside the
// shape is also reported. Positions count from 0: in "Mon Dec xx" the first x is at 8. The line
// with %d must come back unchanged, which shows that input is not used as a format.
TEST_F(Fenwil, DateParser) {
    struct Case {
        const char* line;
        time_t when;  // -1: no date
        const char* message;
    } cases[] = {
        {"Mon Dec 14 10:11:12 2026\n", Utc(2026, 12, 14, 10, 11, 12), ""},
        {"Fri Dec  4 10:12:00 2026", Utc(2026, 12, 4, 10, 12, 0), ""},
        {"Mon Dec 14 23:59:59 2026\n", Utc(2026, 12, 14, 23, 59, 59), ""},
        {"Thu Jan  1 00:00:00 1970", 0, ""},
        {"Mon DEC 14 10:11:12 2026", -1, ""},
        {"Mon  Dec 14 10:11:12 2026", -1, ""},
        {"Audit file /x", -1, ""},
        {"ACTION :[7] 'CONNECT'", -1, ""},
        {"Mon Dec 0 10:11:12 2026", -1, "The value 0 is incorrect for the day of the month.\n"},
        {"Mon Dec 32 10:11:12 2026", -1, "The value 32 is incorrect for the day of the month.\n"},
        {"Mon Dec 14 24:11:12 2026", -1, "The value 24 is incorrect for an hour.\n"},
        {"Mon Dec 14 25:11:12 2026", -1, "The value 25 is incorrect for an hour.\n"},
        {"Mon Dec 14 10:60:12 2026", -1, "The value 60 is incorrect for the minutes in an hour.\n"},
        {"Mon Dec 14 10:11:60 2026", -1,
         "The value 60 is incorrect for the seconds in a minute.\n"},
        {"Mon Dec 14 10:11:12 1969", -1, "The value 1969 is incorrect for a year.\n"},
        {"Mon Dec xx 10:11:12 2026\n", -1,
         "Unable to parse number, no digits found at pos 8 in string Mon Dec xx 10:11:12 2026\n"},
        {"Mon Dec 14 10:11:%d 2026", -1,
         "Unable to parse number, no digits found at pos 17 in string Mon Dec 14 10:11:%d 2026"},
    };
    for (const Case& c : cases) {
        FILE* messages = std::tmpfile();
        time_t when = -1;
        int rc = gettime(c.line, std::strlen(c.line), &when, messages);
        // -1 in the table means a refusal, which leaves 0 free to be a real result: the first
        // second of 1970 is a valid date.
        EXPECT_EQ(rc, c.when == -1 ? -1 : 0) << c.line;
        if (c.when != -1) {
            EXPECT_EQ(when, c.when) << c.line;
        }
        // An empty expected message is a check as well: good dates and lines that are no date must
        // print nothing.
        EXPECT_EQ(ReadStream(messages), c.message) << c.line;
    }
}

// The run at 00:00:30 on 14 December ends at 23:59:30 on the 13th, so the default begin is
// midnight at the start of the 12th. A state that does not parse counts as none: hour 24 is out of
// range, so "24:00:00" gives that default and not the next midnight.
TEST_F(Fenwil, WindowBeginsAtTheStateOrTheDayBeforeTheEndsDay) {
    struct Case {
        const char* state;  // null: no state file
        const char* begin;
    } cases[] = {
        {nullptr, "begin-time: Sat Dec 12 00:00:00 2026\n"},
        {"Sun Dec 13 22:00:05 2026\n", "begin-time: Sun Dec 13 22:00:05 2026\n"},
        {"Sun Dec 13 23:30:00 2026\n", "begin-time: Sun Dec 13 23:30:00 2026\n"},
        {"Sun Dec 13 24:00:00 2026\n", "begin-time: Sat Dec 12 00:00:00 2026\n"},
        {"garbage\n", "begin-time: Sat Dec 12 00:00:00 2026\n"},
        {"", "begin-time: Sat Dec 12 00:00:00 2026\n"},
    };
    for (const Case& c : cases) {
        // The previous round stored its end here; without the removal the case with no state file
        // would start from that.
        fs::remove(dir_ / "state");
        if (c.state != nullptr) WriteFile(dir_ / "state", c.state);
        Result r = Collect(kNow);
        // The log folder is empty in every round, yet the run succeeds and moves the state on.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string(c.begin) + "end-time  : Sun Dec 13 23:59:30 2026\n"),
                  std::string::npos)
            << r.out;
        // The state now holds the end.
        EXPECT_EQ(ReadFile(dir_ / "state"), "Sun Dec 13 23:59:30 2026\n");
    }
}

// The window is open at its begin and closed at its end: the event stamped exactly begin is left
// out, as the previous run had it, and the one stamped exactly end is taken. Every event is judged
// by its own stamp, so one that steps back into the window after a later one still counts.
TEST_F(Fenwil, EventsOfTheWindowJoinedAndCopied) {
    const time_t begin = Utc(2026, 12, 13, 10, 0, 0);
    const time_t end = kNow - 60;
    WriteFile(dir_ / "state", DateLine(begin));
    std::string file =
        Header() + Event(begin, "ACTION :[7] 'AT BEGIN'\n") +
        Event(begin + 1,
              "LENGTH : '135'\nACTION :[7] 'CONNECT'\nDATABASE USER:[1] '/'\n"
              "PRIVILEGE :[6] 'SYSDBA'\nSTATUS:[1] '0'\n") +
        Event(begin + 2, "ACTION : 'CONNECT'\nCLIENT USER: 'oracle'\n") +
        Event(begin + 3, "PLAIN first\nsecond line\n") +
        Event(begin + 4, "LENGTH : '10'\nOTHER : 'x'\nnot joined\n") +
        Event(begin + 5, "ACTION : '100% %s %n'\n") + Event(end, "ACTION : 'AT END'\n") +
        Event(end + 1, "ACTION : 'AFTER END'\n") + Event(end - 1, "ACTION : 'AFTER A STEP BACK'\n");
    WriteFile(Log("ora_1.aud"), file);
    Result r = Collect(kNow);
    ASSERT_EQ(r.status, 0) << r.out;
    // Tagged lines are joined with blanks until a line without a tag, so "not joined" is dropped.
    // If the first line has no tag, it stands alone, as "PLAIN first" does. Percent signs pass
    // through as plain text.
    EXPECT_EQ(ReadFile(dir_ / "out"),
              "TIME: \"2026-12-13 10:00:01\" INSTANCE: \"ORCL\" LENGTH : '135' ACTION :[7] "
              "'CONNECT' DATABASE USER:[1] '/' PRIVILEGE :[6] 'SYSDBA' STATUS:[1] '0'\n"
              "TIME: \"2026-12-13 10:00:02\" INSTANCE: \"ORCL\" ACTION : 'CONNECT' CLIENT USER: "
              "'oracle'\n"
              "TIME: \"2026-12-13 10:00:03\" INSTANCE: \"ORCL\" PLAIN first\n"
              "TIME: \"2026-12-13 10:00:04\" INSTANCE: \"ORCL\" LENGTH : '10' OTHER : 'x'\n"
              "TIME: \"2026-12-13 10:00:05\" INSTANCE: \"ORCL\" ACTION : '100% %s %n'\n"
              "TIME: \"2026-12-13 23:59:30\" INSTANCE: \"ORCL\" ACTION : 'AT END'\n"
              "TIME: \"2026-12-13 23:59:29\" INSTANCE: \"ORCL\" ACTION : 'AFTER A STEP BACK'\n");
    // The header once, then every collected event as it stood.
    size_t first = file.find(DateLine(begin + 1));
    // The collected events from begin + 1 to end lie together in the input, so one slice up to the
    // date of end + 1 covers them. It keeps the lines that the joined output drops, such as
    // "second line".
    size_t last = file.find(DateLine(end + 1));
    EXPECT_EQ(ReadFile(dir_ / "orig"), Header() + file.substr(first, last - first) +
                                           Event(end - 1, "ACTION : 'AFTER A STEP BACK'\n"));
    EXPECT_NE(r.out.find("Processing file: '" + Log("ora_1.aud").string() + "'\n"),
              std::string::npos);
}

// The 3000-character value exceeds the limit by itself, so the tag "X: 1" behind it is lost as
// well. The limit counts the newline: with 1023 it sits at index 1022, and the next event starts a
// line of its own.
TEST_F(Fenwil, LongEventLinesAreCutAndKeepTheirNewline) {
    WriteFile(dir_ / "state", DateLine(kNow - 3600));
    std::string big(3000, 'v');
    WriteFile(Log("a.aud"), Header() + Event(kNow - 600, "ACTION : '" + big + "'\nX: 1\n") +
                                Event(kNow - 500, "ACTION : 'next'\n"));
    ASSERT_EQ(Collect(kNow).status, 0);
    std::string out = ReadFile(dir_ / "out");
    size_t nl = out.find('\n');
    EXPECT_EQ(nl, qor::fenwil::kMaxLine - 1);
    EXPECT_EQ(out.substr(nl + 1),
              "TIME: \"2026-12-13 23:52:10\" INSTANCE: \"ORCL\" ACTION : 'next'\n");
}

// The window runs from 22:00:30 to 23:59:30. Files that are empty or have a wrong header get a
// message and do not fail the run; a file last changed before the window and a directory are
// passed over without one.
TEST_F(Fenwil, SectionsAndFileSelection) {
    const time_t t = kNow - 3600;
    WriteFile(dir_ / "state", DateLine(t - 3600));
    // Two sections; the second names another instance and has one event in
    // the window; a third section has none.
    std::string second = "Audit file /u01/x/ora_4711.aud\nInstance name: ORC2\n";
    // The second header has no blank line, so the date of its event directly follows the instance
    // name. The third section's event is from 21:00:30, before the window, and so neither that
    // event nor its header may reach an output.
    WriteFile(Log("a.aud"), Header() + Event(t, "ACTION : 'one'\n") + second +
                                Event(t + 1, "ACTION : 'two'\n") + Header("ORC3") +
                                Event(t - 7200, "ACTION : 'old'\n"));
    WriteFile(Log("b_empty.aud"), "");
    WriteFile(Log("c_bad.aud"), "Not an audit file\n" + Event(t, "ACTION : 'bad'\n"));
    WriteFile(Log("d_noinst.aud"), "Audit file /x\nNode name: h\n\n" + Event(t, "ACTION : 'x'\n"));
    WriteFile(Log("e_old.aud"), Header() + Event(t, "ACTION : 'old file'\n"));
    // The event inside is within the window, so it is the file's modification time, a day before
    // the event, that keeps it out.
    struct timeval old[2] = {{t - 86400, 0}, {t - 86400, 0}};
    ASSERT_EQ(::utimes(Log("e_old.aud").c_str(), old), 0);
    fs::create_directories(Log("f_dir"));

    Result r = Collect(kNow);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out"),
              "TIME: \"2026-12-13 23:00:30\" INSTANCE: \"ORCL\" ACTION : 'one'\n"
              "TIME: \"2026-12-13 23:00:31\" INSTANCE: \"ORC2\" ACTION : 'two'\n");
    // The first section's header stands for the second one too.
    EXPECT_EQ(ReadFile(dir_ / "orig"), Header() + Event(t, "ACTION : 'one'\n") + Header() +
                                           Event(t + 1, "ACTION : 'two'\n"));
    std::string dir = (dir_ / "logs").string();
    EXPECT_NE(r.out.find("  Empty file " + dir + "/b_empty.aud, skipping file\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  File " + dir +
                         "/c_bad.aud is an incorrect logfile (1), skipping "
                         "this file.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Can't get `Instance name'. Incorrect log file " + dir +
                         "/d_noinst.aud. Skip this file...\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("e_old.aud"), std::string::npos);
    EXPECT_EQ(r.out.find("f_dir"), std::string::npos);
}

// Each of these lines ends in the usage text and status 1, including the requests for help. The
// options already given are listed when a required one is absent, but not when an option lacks its
// value or is unknown.
TEST_F(Fenwil, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-o", "o", "-orig", "g"}, 1, "Option out=o\nOption orig=g\n"},
        {{"-logdir", "l", "-o"}, 1, ""},
        {{"-logdir", "l", "-o", "o", "-orig", "g", "-x"}, 1, "Unknown option: -x\n"},
        {{"word"}, 1, "Unknown command: word\n"},
        {{"-h"}, 1, ""},
        {{"-?"}, 1, ""},
    };
    for (const Case& c : cases) {
        Result r = Run(kNow, "UTC", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err,
                  "Usage\nfenwil [-i inf-file [-d debugfile]] -logdir /path/to/oracle/logs -o "
                  "out-file -orig orig-out-file\n");
    }
}

// Status 2 means that an output could not be opened, status 3 that collecting broke off. In both
// cases the stored end must stay put, so that the next run covers the same window again.
TEST_F(Fenwil, Failures) {
    std::string logs = (dir_ / "logs").string(), out = (dir_ / "out").string(),
                orig = (dir_ / "orig").string(), state = (dir_ / "state").string();
    WriteFile(dir_ / "state", "Sun Dec 13 22:00:00 2026\n");
    // An event inside the window is needed so that there is something to write; /dev/full can be
    // opened and fails only when data reaches it.
    WriteFile(Log("a.aud"), Header() + Event(kNow - 600, "ACTION : 'x'\n"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-logdir", logs, "-o", "/nonexistent/o", "-orig", orig},
         2,
         "Can't create out file /nonexistent/o.\nCan't initialize.\n"},
        {{"-logdir", logs, "-o", out, "-orig", "/nonexistent/g"},
         2,
         "Can't create out file (original) /nonexistent/g.\nCan't initialize.\n"},
        {{"-logdir", logs, "-o", out, "-orig", orig, "-d", "/nonexistent/d"},
         2,
         "Can't create debug tracing file /nonexistent/d\nCan't initialize.\n"},
        {{"-logdir", (dir_ / "none").string(), "-o", out, "-orig", orig, "-i", state},
         3,
         "Can't open log directory " + (dir_ / "none").string() +
             ", nothing collected.\nRemoved temporary files.\nA problem occurred while processing "
             "the logfiles.\n"},
        {{"-logdir", logs, "-o", "/dev/full", "-orig", orig, "-i", state},
         3,
         "Write error occurred, abort collect.\nRemoved temporary files.\nA problem occurred "
         "while processing the logfiles.\n"},
        {{"-logdir", logs, "-o", out, "-orig", "/dev/full", "-i", state},
         3,
         "Write error occurred, abort collect.\nRemoved temporary files.\nA problem occurred "
         "while processing the logfiles.\n"},
    };
    for (const Case& c : cases) {
        // An output that cannot be made costs the other output nothing.
        if (c.status == 2) WriteFile(out, "old\n");
        Result r = Run(kNow, "UTC", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The old content must survive even where this output could have been opened and another
        // one failed. It is then removed, so that the status 3 cases start without it.
        if (c.status == 2) {
            EXPECT_EQ(ReadFile(out), "old\n");
            fs::remove(out);
        }
        // A failed collection leaves no partial output behind. The clean-up must not delete a
        // device that was named as an output.
        if (c.status == 3) {
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(orig));
            EXPECT_TRUE(fs::exists("/dev/full"));
        }
        EXPECT_EQ(ReadFile(dir_ / "state"), "Sun Dec 13 22:00:00 2026\n");
    }
    // An unwritable state only costs the stored end.
    Result r =
        Run(kNow, "UTC", {"-logdir", logs, "-o", out, "-orig", orig, "-i", "/nonexistent/s"});
    // The events are already delivered by then, so a state that cannot be stored gives a message
    // and still status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("An error occured while storing the end-date: unable to openfile "
                         "/nonexistent/s for writing.\n"),
              std::string::npos);
    // A state that is no plain file is written where it is, never replaced.
    r = Run(kNow, "UTC", {"-logdir", logs, "-o", out, "-orig", orig, "-i", "/dev/full"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("unable to writeto file /dev/full, disk full?.\n"), std::string::npos);
    // Had the state been written by renaming a new file over it, this would now be a plain file.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    r = Run(kNow, "UTC", {"-logdir", logs, "-o", out, "-orig", orig});
    EXPECT_NE(r.out.find("Don't store the end-date because no file was defined for it.\n"),
              std::string::npos);
}

// A malformed audit file (a header line over 32 KB, binary after its first
// line) is skipped with its message; the good files beside it are delivered
// and the state moves on.
TEST_F(Fenwil, AMalformedFileIsSkippedNotFatal) {
    WriteFile(dir_ / "state", "Sun Dec 13 22:00:00 2026\n");
    // One line of 40000 characters exceeds the 32768 allowed for a header. The sound section
    // behind it is given up too: the whole file is skipped, hence 'lost'.
    WriteFile(Log("a_long.aud"), "Audit file /x\n" + std::string(40000, 'h') + "\n" + Header() +
                                     Event(kNow - 600, "ACTION : 'lost'\n"));
    std::string binary(50000, '\0');
    // 7 is odd, so the low byte of i * 7 + 1 runs through all 256 values before it repeats. The
    // data thus holds zero bytes (first at i = 73) and newlines (first at i = 111, then every 256
    // bytes).
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
    WriteFile(Log("b_binary.aud"), "Audit file /x\n" + binary);
    WriteFile(Log("c_good.aud"), Header() + Event(kNow - 600, "ACTION : 'kept'\n"));
    Result r = Collect(kNow);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("header too large?"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out"),
              "TIME: \"2026-12-13 23:50:30\" INSTANCE: \"ORCL\" ACTION : 'kept'\n");
    EXPECT_NE(ReadFile(dir_ / "state"), "Sun Dec 13 22:00:00 2026\n");
}

// An audit file that exists but cannot be read fails the run: its events
// would be lost if the state moved past it.
TEST_F(Fenwil, AnUnreadableFileFailsTheRunAndKeepsTheState) {
    const std::string before = "Sun Dec 13 22:00:00 2026\n";
    WriteFile(dir_ / "state", before);
    WriteFile(Log("a.aud"), Header() + Event(kNow - 600, "ACTION : 'a'\n"));
    WriteFile(dir_ / "out", "old\n");
    // A link loop: the file's state cannot be had.
    fs::create_symlink("loop", Log("loop"));
    Result r = Collect(kNow);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Can't process logfile " + Log("loop").string() + ".\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "state"), before);
    // Otherwise the link alone would make the second half fail, whatever happens to b.aud.
    fs::remove(Log("loop"));

    // A file the process may not read; as root, the run is made as nobody.
    WriteFile(Log("b.aud"), Header() + Event(kNow - 600, "ACTION : 'b'\n"));
    fs::permissions(Log("b.aud"), fs::perms::none);
    // The child may run as another user and must be able to create its outputs here. The state is
    // opened up as well, so that it stays unchanged by the program's decision and not for lack of
    // permission.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "state", fs::perms::all);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first: after setuid the process may no longer change it. _exit ends
        // the child without destructors or exit handlers, which would otherwise remove the scratch
        // directory under the parent. 77 tells the parent that the switch failed, and the test is
        // then skipped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        Result child = Collect(kNow);
        const bool ok = child.status == 3 &&
                        child.out.find("Can't process logfile " + Log("b.aud").string() + ".\n") !=
                            std::string::npos &&
                        ReadFile(dir_ / "state") == before;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(dir_ / "state"), before);
}

// Events every few minutes; each run sees the events stamped up to its own
// time. Over consecutive runs every event must come out exactly once.
class FenwilRuns : public Fenwil {
  public:
    // Events stand at first, first + step and so on up to last, numbered from 0, and runs holds
    // the times of the runs in ascending order. The first event must lie after the default begin
    // of the first run, or it would be reported as lost.
    void Check(const char* tz, time_t first, time_t last, time_t step,
               const std::vector<time_t>& runs) {
        SetZone(tz);
        std::map<int, int> seen;
        for (time_t now : runs) {
            std::string file = Header();
            int id = 0;
            for (time_t t = first; t <= last; t += step, ++id) {
                // The file holds events up to now, while the run's window stops a minute earlier.
                // Those of the last minute are therefore seen twice in the input and must be
                // delivered by the later run.
                if (t <= now) file += Event(t, "ACTION : 'E" + std::to_string(id) + "'\n");
            }
            WriteFile(Log("a.aud"), file);
            Result r = Collect(now, tz);
            ASSERT_EQ(r.status, 0) << r.out;
            // Counting relies on each run writing this output afresh; lines kept from an earlier
            // run would count as repeats.
            std::istringstream out(ReadFile(dir_ / "out"));
            std::string line;
            while (std::getline(out, line)) {
                size_t at = line.find("'E");
                ASSERT_NE(at, std::string::npos) << line;
                ++seen[std::stoi(line.substr(at + 2))];
            }
        }
        int id = 0;
        for (time_t t = first; t <= last; t += step, ++id) {
            // Later events fall behind the end of the last run and are not due yet. One stamped
            // exactly at that end is still expected.
            if (t > runs.back() - 60) break;
            // An event that never came out gets a count of 0 from the map, so a lost event fails
            // here just as a repeated one does.
            EXPECT_EQ(seen[id], 1) << tz << " event " << id << " at " << DateLine(t);
        }
    }
};

TEST_F(FenwilRuns, LateHoursAndMidnightNeitherLostNorRepeated) {
    time_t day = Utc(2026, 12, 13, 0, 0, 0);
    // The fourth run, at 00:01:00, ends exactly at midnight, where event 96 is stamped (96 * 150 s
    // = 4 h after 20:00). That run must deliver it and the fifth must not.
    Check("UTC", day + 20 * 3600, day + 26 * 3600, 150,
          {day + 22 * 3600 + 10, day + 23 * 3600 + 30, day + 23 * 3600 + 50 * 60,
           day + 24 * 3600 + 60, day + 27 * 3600});
}

TEST_F(FenwilRuns, SummerTimeChangesNeitherLoseNorRepeat) {
    const char* berlin = "Europe/Berlin";
    // Fall back: 03:00 summer time is 02:00 again at 01:00 UTC on 25 Oct.
    time_t back = Utc(2026, 10, 25, 1, 0, 0);
    // Between 02:00 and 03:00 the same text names two moments: back - 40 min and back + 20 min
    // both read 02:20:00. The stored ends are just as ambiguous. The third run stores 02:54:00 and
    // the fourth ends at 02:19:00, which reads earlier but is 25 minutes later.
    Check(berlin, back - 3 * 3600, back + 3 * 3600, 300,
          {back - 2 * 3600, back - 40 * 60, back - 5 * 60, back + 20 * 60, back + 65 * 60,
           back + 4 * 3600});
    // Spring forward: 02:00 is 03:00 at 01:00 UTC on 29 Mar.
    time_t fwd = Utc(2026, 3, 29, 1, 0, 0);
    // The October runs left a state that lies after all the March runs, so their windows would
    // hold nothing.
    fs::remove(dir_ / "state");
    // The second run ends at 01:29 and the third at 03:09, 40 minutes later and not 100, as the
    // hour from 02:00 does not exist that night.
    Check(berlin, fwd - 3 * 3600, fwd + 3 * 3600, 300,
          {fwd - 2 * 3600, fwd - 30 * 60, fwd + 10 * 60, fwd + 4 * 3600});
}

}  // namespace
