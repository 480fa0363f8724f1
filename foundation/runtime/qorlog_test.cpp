/*
 * Tests logging end to end with a device that keeps its records in memory, so that order, text and
 * effect of each event can be compared. A test makes Capture objects, opens logs on them and
 * triggers events; the write function formats each event with LogRecordCreate, stores the result
 * in that log's Capture and adds its name to a global sequence. The fixture starts logging and
 * freezes the clock before each test, then ends both. Tests of record text, standard filters and
 * events before init run without the fixture.
 */
#include "foundation/runtime/qorlog.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorclock.h"

namespace {

constexpr time_t kFixedTime = 978404645;  // 2001-01-02 03:04:05 UTC

// A device that keeps its records in memory; the sequence shows visit order.
struct Capture {
    std::string name;
    std::vector<std::string> records;
};
// Shared by all captures because only a common list can show the order between logs; SetUp clears
// it, as globals outlive a test.
std::vector<std::string> g_sequence;
int g_writes = 0;

// Passes the caller's Capture on as device state, so one set of functions serves several logs and
// each write finds its own records.
int OpenCapture(long, void* arg2, void** state) {
    *state = arg2;
    return 0;
}

int WriteCapture(time_t when, int product, int module, const char* file, const char* version,
                 int line, int audience, unsigned severity, long event, const char* text,
                 void* state) {
    auto* c = static_cast<Capture*>(state);
    char* record = LogRecordCreate(when, product, module, file, version, line, audience, severity,
                                   event, text);
    // The string takes its own copy, which is why the record can be deleted right after.
    c->records.push_back(record);
    LogRecordDelete(record);
    g_sequence.push_back(c->name);
    ++g_writes;
    return 0;
}

void CloseCapture(long, void*, void* state) {
    // This marker has no record form, so a test can tell the device's close from the closed event
    // logged before it.
    static_cast<Capture*>(state)->records.push_back("<device closed>");
}

int refuseOpen(long, void*, void**) {
    return 1;
}

// "A..S..E..:text" of a record: audience, severity, event and text.
std::string fieldsOf(const std::string& record) {
    // Starts behind the time stamp, then takes the first 'A' after the line field: "...
    // P261M14V1.0L7A4S8E99:hello" gives "A4S8E99:hello". It needs a full record; on "<device
    // closed>" nothing is found and substr would throw.
    size_t line = record.find('L', record.find("> P"));
    return record.substr(record.find('A', line));
}

class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        QORLogInit();
        // With the clock fixed, whole records including their time can be compared as text.
        qor::ClockSet(TimeVal{static_cast<uint32_t>(kFixedTime), 0});
        if (const char* built = std::getenv("defaultMSGDir")) QORMsgFileOpen(built, 261, 1);
        g_sequence.clear();
        g_writes = 0;
    }
    void TearDown() override {
        QORLogExit();
        qor::ClockReset();
    }
    // Devices outlive TearDown, whose QORLogExit still writes to them.
    Capture& Make(const char* name) {
        captures_.push_back(Capture{name, {}});
        return captures_.back();
    }
    // A deque keeps references to its elements valid when more are pushed; open logs hold pointers
    // to these captures, which a growing vector would move.
    std::deque<Capture> captures_;
    QORLog* Open(Capture& c) {
        QORLog* log = nullptr;
        EXPECT_EQ(QORLogOpen(&log, c.name.c_str(), 0, &c, OpenCapture, WriteCapture, CloseCapture),
                  0);
        return log;
    }
};

TEST(LogRecord, GoldenText) {
    char* r = LogRecordCreate(kFixedTime, 261, 1, "qortrace.cpp", "1.0", 592, 2, 0, 0, "T");
    EXPECT_STREQ(r, "<20010102 03:04:05 utc> P261M1V1.0L592A2S0E0:T");
    LogRecordDelete(r);
    // The event number does not fit in 32 bits, so it must be printed as a long. Empty text still
    // leaves the closing colon.
    r = LogRecordCreate(kFixedTime, 261, 14, "x.cpp", "2.1", 7, 4, 32, 123456789012L, "");
    EXPECT_STREQ(r, "<20010102 03:04:05 utc> P261M14V2.1L7A4S32E123456789012:");
    LogRecordDelete(r);
}

TEST_F(LogTest, EventsVisitTheNewestLogFirst) {
    Capture& a = Make("A");
    Capture& b = Make("B");
    Open(a);
    Open(b);
    // Opening a log writes records too, so the sequence is emptied to leave just the event under
    // test.
    g_sequence.clear();
    QORLogEvent(14, "x.cpp", "1.0", 7, 4, 8, 99, "hello");
    EXPECT_EQ(g_sequence, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(b.records.back(), "<20010102 03:04:05 utc> P261M14V1.0L7A4S8E99:hello");
    EXPECT_EQ(QORLogFirstActive(), QORLogFirstActive());
    EXPECT_STREQ(QORLogGetDescription(QORLogFirstActive()), "B");
    EXPECT_STREQ(QORLogGetDescription(QORLogGetNextActive(QORLogFirstActive())), "A");
    // Although the logs form a ring, the walk ends with null after the oldest instead of returning
    // to the first.
    EXPECT_EQ(QORLogGetNextActive(QORLogGetNextActive(QORLogFirstActive())), nullptr);
    EXPECT_EQ(_QORLogGetDeviceState(QORLogFirstActive()), &b);
}

TEST_F(LogTest, OpeningLogsTheOpenedEventIntoTheNewLog) {
    Capture& a = Make("main");
    Open(a);
    ASSERT_EQ(a.records.size(), 1u);
    // Text of the built catalogue (CTest sets defaultMSGDir).
    EXPECT_EQ(fieldsOf(a.records[0])
                  .rfind("A5S0E10:Log main opened by DovServer 1.0 (built 2024-06-01) at ", 0),
              0u)
        << a.records[0];
}

TEST_F(LogTest, FailedOpenLeavesNothingBehind) {
    Capture& c = Make("x");
    // Starts out non-null so that the check below proves a failed open resets the caller's
    // pointer.
    QORLog* log = reinterpret_cast<QORLog*>(&c);
    EXPECT_EQ(QORLogOpen(&log, "x", 0, &c, refuseOpen, WriteCapture, CloseCapture), 8);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(QORLogFirstActive(), nullptr);
    EXPECT_EQ(g_writes, 0);
}

TEST_F(LogTest, AnonymousLogGetsADefaultName) {
    Capture& c = Make("x");
    QORLog* log = nullptr;
    ASSERT_EQ(QORLogOpen(&log, nullptr, 0, &c, OpenCapture, WriteCapture, CloseCapture), 0);
    EXPECT_STREQ(QORLogGetDescription(log), "Anonymous Log");
}

TEST_F(LogTest, ClosingLogsTheClosedEventIntoTheClosingLog) {
    Capture& a = Make("A");
    Capture& b = Make("B");
    QORLog* la = Open(a);
    Open(b);
    QORLogClose(la, 0, nullptr);
    ASSERT_GE(a.records.size(), 2u);
    // The closed event comes before the device's close, while the log can still receive it; the
    // other log gets it as well.
    EXPECT_EQ(fieldsOf(a.records[a.records.size() - 2]).substr(0, 8), "A5S0E15:");
    EXPECT_EQ(a.records.back(), "<device closed>");
    EXPECT_EQ(fieldsOf(b.records.back()).substr(0, 8), "A5S0E15:");
    EXPECT_STREQ(QORLogGetDescription(QORLogFirstActive()), "B");
    EXPECT_EQ(QORLogGetNextActive(QORLogFirstActive()), nullptr);
}

TEST_F(LogTest, ExitForceClosesEveryLogAndDropsLaterEvents) {
    Capture& a = Make("A");
    Capture& b = Make("B");
    Open(a);
    Open(b);
    // Drops the records made by opening, so the indexes below count from the exit.
    a.records.clear();
    b.records.clear();
    QORLogExit();
    // B (newest) first: forced close, then its closed event, into both logs.
    ASSERT_EQ(b.records.size(), 3u);
    EXPECT_EQ(fieldsOf(b.records[0]).substr(0, 8), "A2S0E20:");
    EXPECT_EQ(fieldsOf(b.records[1]).substr(0, 8), "A5S0E15:");
    // A is still open while B closes, so it holds B's events 20 and 15, then its own two at
    // indexes 2 and 3, then the close marker.
    ASSERT_EQ(a.records.size(), 5u);
    EXPECT_EQ(fieldsOf(a.records[2]).substr(0, 8), "A2S0E20:");
    EXPECT_EQ(fieldsOf(a.records[3]).substr(0, 8), "A5S0E15:");
    EXPECT_EQ(a.records[4], "<device closed>");
    EXPECT_EQ(QORLogFirstActive(), nullptr);
    int before = g_writes;
    QORLogEvent(1, "x", "1.0", 1, 2, 0, 0, "after exit");
    EXPECT_EQ(g_writes, before);
}

int g_secondAsked = 0;
int refuseAll(int, int, const char*, const char*, int, int, unsigned, long, const char*, void*) {
    return 0;
}
int countAndPass(int, int, const char*, const char*, int, int, unsigned, long, const char*, void*) {
    ++g_secondAsked;
    return 1;
}
int acceptInit(long, void*, void**) {
    return 0;
}
void noExit(long, void*, void**) {}

TEST_F(LogTest, FirstRefusingFilterStopsTheChainForItsLogOnly) {
    Capture& a = Make("A");
    Capture& b = Make("B");
    QORLog* la = Open(a);
    Open(b);
    // Added first, so it must be asked first; a count of 0 in the second filter shows that the
    // chain stopped here.
    QORFilter* refuse = QORFilterCreate("refuse", acceptInit, refuseAll, noExit, 0, nullptr);
    QORFilter* count = QORFilterCreate(nullptr, acceptInit, countAndPass, noExit, 0, nullptr);
    ASSERT_NE(refuse, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_STREQ(count->name, "Nameless Filter");
    EXPECT_EQ(QORLogAddFilter(la, refuse), 0);
    EXPECT_EQ(QORLogAddFilter(la, count), 0);
    // Taken after the filters are added, because adding one logs an event of its own.
    size_t aBefore = a.records.size(), bBefore = b.records.size();
    g_secondAsked = 0;
    QORLogEvent(14, "x", "1.0", 1, 4, 0, 1, "filtered");
    EXPECT_EQ(g_secondAsked, 0);
    EXPECT_EQ(a.records.size(), aBefore);
    EXPECT_EQ(b.records.size(), bBefore + 1);
    QORLogClose(la, 0, nullptr);  // removes both filters
    // Closing the log only detaches its filters; whoever created them still has to delete them.
    QORFilterDelete(refuse, 0, nullptr);
    QORFilterDelete(count, 0, nullptr);
}

TEST_F(LogTest, AddAndRemoveReportTheirResult) {
    Capture& a = Make("A");
    QORLog* la = Open(a);
    // Uses a filter that passes everything, so the events about adding and removing still reach
    // the log while it is installed.
    QORFilter* f = QORFilterCreate("f", acceptInit, countAndPass, noExit, 0, nullptr);
    EXPECT_EQ(QORLogAddFilter(la, f), 0);
    EXPECT_EQ(fieldsOf(a.records.back()).substr(0, 8), "A4S0E25:");
    EXPECT_EQ(QORLogAddFilter(la, f), 8);
    EXPECT_EQ(fieldsOf(a.records.back()).substr(0, 8), "A4S8E25:");
    EXPECT_EQ(QORLogRemoveFilter(la, f), 0);
    EXPECT_EQ(fieldsOf(a.records.back()).substr(0, 8), "A4S0E26:");
    EXPECT_EQ(QORLogRemoveFilter(la, f), 8);
    EXPECT_EQ(fieldsOf(a.records.back()).substr(0, 8), "A4S8E26:");
    QORFilterDelete(f, 0, nullptr);
}

TEST(StandardFilters, PassByTheirSetting) {
    struct Case {
        const char* name;
        QORFilterInitFn init;
        QORFilterInterestedFn interested;
        QORFilterExitFn exit;
        // Handed to init as the pointer value itself, not as the address of a variable.
        long setting;
        int audience;
        unsigned severity;
        long event;
        int expected;
    };
    // Audience passes on a shared bit: 4 & 6 is 4, but 4 & 3 is 0. Severity passes from the
    // setting upwards, so 8 passes at 8 and 4 does not. The event filter works the other way round
    // and refuses just the stored number.
    const Case cases[] = {
        {"audience in mask", FilterAudienceInit, FilterAudienceInterested, FilterAudienceExit, 4, 6,
         0, 0, 1},
        {"audience outside mask", FilterAudienceInit, FilterAudienceInterested, FilterAudienceExit,
         4, 3, 0, 0, 0},
        {"severity above", FilterSeverityInit, FilterSeverityInterested, FilterSeverityExit, 8, 0,
         16, 0, 1},
        {"severity equal", FilterSeverityInit, FilterSeverityInterested, FilterSeverityExit, 8, 0,
         8, 0, 1},
        {"severity below", FilterSeverityInit, FilterSeverityInterested, FilterSeverityExit, 8, 0,
         4, 0, 0},
        {"other event", FilterEventCodeInit, FilterEventCodeInterested, FilterEventCodeExit, 99, 0,
         0, 100, 1},
        {"the stored event", FilterEventCodeInit, FilterEventCodeInterested, FilterEventCodeExit,
         99, 0, 0, 99, 0},
    };
    for (const Case& c : cases) {
        QORFilter* f = QORFilterCreate(c.name, c.init, c.interested, c.exit, 0,
                                       reinterpret_cast<void*>(c.setting));
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(
            f->interested(261, 1, "x", "1.0", 1, c.audience, c.severity, c.event, "t", f->state),
            c.expected)
            << c.name;
        QORFilterDelete(f, 0, nullptr);
    }
}

// Uses no fixture, since SetUp would call QORLogInit.
TEST(QORLogMsg, EventsBeforeInitAreDropped) {
    g_writes = 0;
    QORLogMsg(1, __FILE__, QOR_VERSION_RUNTIME, __LINE__, 2, 0, 0, ID_LOG_QORLOG_LOGCLOSED_LNG20,
              "x");
    QOR_LOG(1, QOR_VERSION_RUNTIME, 2, 0, 0, ID_LOG_ROUTE_INIT_LNG40);
    EXPECT_EQ(g_writes, 0);
}

}  // namespace
