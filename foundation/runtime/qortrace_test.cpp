/*
 * Tests the trace switch, the guiding file and the texts that reach the log. Each fixture test
 * runs in a scratch folder, writes its guiding file with Guide, and compares the log events
 * captured since the last clear. Switch, count and program name are process-wide, so SetUp brings
 * them to a known state: name "agent", count 0, tracing off. The tests with timers also move a
 * hand-set clock.
 */
#include "foundation/runtime/qortrace.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qordyntrace.h"
#include "foundation/runtime/qorlog.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Works in its own folder: the guiding file is "tracing" in the working folder.
class TraceTest : public testing::Test {
  protected:
    void SetUp() override {
        qor::ClockSetMillis(1000);
        TimerInit();
        qortest::StartLogCapture();
        SetApplicationTracingName("agent");
        // An earlier test may leave the count raised. Lowering it at 0 returns 0 again, so the
        // loop ends.
        while (AdjustStaticTracing(0) > 0) {
        }
        // Needed after the loop, because AdjustStaticTracing sets the switch from the guidance and
        // not simply to off.
        SetTracing(0);
        // Last, so that traces written by the steps above do not count as the test's own.
        qortest::capturedEvents.clear();
    }
    void TearDown() override {
        // Turning the switch off can itself write a trace, so it comes before QORLogExit.
        SetTracing(0);
        QORLogExit();
        qor::ClockReset();
    }
    // Replaces the old file. The temporary stream is closed at the end of the statement, so the
    // text is on file before the next call reads it.
    void Guide(const std::string& text) { std::ofstream("tracing") << text; }
    // A member, so the folder is entered before SetUp, where AdjustStaticTracing already looks for
    // the guiding file.
    qortest::Scratch scratch_{qortest::kEnter};
};

TEST_F(TraceTest, GuidingFileTable) {
    const std::string tooMany =
        "Dynamical tracing: The Trace Guiding File (\"tracing\") line for agent contains too "
        "many tokens.";
    const std::string noValue =
        "Dynamical tracing: The Trace Guiding File (\"tracing\") line for agent lists no "
        "\"yes\", \"no\", or \"dynamical\" value.";
    struct Case {
        const char* file;  // null: no guiding file
        int expected;
        std::vector<std::string> traces;
    };
    // The last match wins, names must match in full, and "=" or a tab separates like a space. A
    // missing value keeps the earlier "no" and gives 0, while an unknown value after "no" gives 2.
    const Case cases[] = {
        {nullptr, 2, {}},
        {"", 2, {}},
        {"agent no\nagent yes\n", 1, {}},
        {"agent yes\nagent no\n", 0, {}},
        {"agent=yes\n", 1, {}},
        {"agent\tdynamical\n", 2, {}},
        {"other yes\n", 2, {}},
        {"agentx yes\nagen yes\n", 2, {}},
        {"agent yes extra\n", 2, {tooMany}},
        {"agent no\nagent\n", 0, {noValue}},
        {"agent\n", 2, {noValue}},
        {"agent maybe\n", 2, {noValue}},
        {"agent no\nagent maybe\n", 2, {noValue}},
    };
    // The complaints about bad lines are written only while tracing is on.
    SetTracing(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
        // Removing a file that is not there is no error, so the first case passes through here
        // too.
        fs::remove("tracing");
        if (c.file != nullptr) Guide(c.file);
        qortest::capturedEvents.clear();
        EXPECT_EQ(GetApplicationTracingGuidance("agent"), c.expected);
        EXPECT_EQ(qortest::Traces(), c.traces);
    }
    // A line longer than 79 characters is read in pieces: the piece after
    // the first 79 characters counts as a line of its own.
    Guide("agent yes" + std::string(70, ' ') + "agent no\n");
    qortest::capturedEvents.clear();
    EXPECT_EQ(GetApplicationTracingGuidance("agent"), 0);
    EXPECT_TRUE(qortest::Traces().empty());
}

TEST_F(TraceTest, QORTraceWritesOnlyWhileOn) {
    QORTrace("hidden %d", 1);
    QorTrace("always %s", "there");
    SetTracing(1);
    QORTrace("shown %d", 2);
    SetTracing(0);
    EXPECT_EQ(qortest::Traces(),
              (std::vector<std::string>{"always there", "Dynamical tracing: turned on.", "shown 2",
                                        "Dynamical tracing: turned off."}));
    EXPECT_EQ(GetTracing(), 0);
}

TEST_F(TraceTest, LongTracesAreCut) {
    std::string big(50000, 'x');
    QorTrace("%s", big.c_str());
    ASSERT_EQ(qortest::Traces().size(), 1u);
    // 50000 characters are cut to 39999, as the NUL takes the last place.
    EXPECT_EQ(qortest::Traces()[0].size(), QOR_TRACE_ROOM - 1);
}

TEST_F(TraceTest, StaticCountDrivesDynamicalGuidance) {
    Guide("agent dynamical\n");
    // Only computes the state; the switch moves with the AdjustStaticTracing calls that follow.
    EXPECT_EQ(GetRequestedTracingState(), 0);
    EXPECT_EQ(AdjustStaticTracing(1), 1);
    EXPECT_EQ(GetTracing(), 1);
    EXPECT_EQ(AdjustStaticTracing(0), 0);
    EXPECT_EQ(GetTracing(), 0);
    // Turned on by hand with the count at 0, so that the complaint about lowering it is written
    // before the same call turns tracing off.
    SetTracing(1);
    qortest::capturedEvents.clear();
    EXPECT_EQ(AdjustStaticTracing(0), 0);
    EXPECT_EQ(qortest::Traces(),
              (std::vector<std::string>{"Attempt to decrement the static trace count from zero!",
                                        "Dynamical tracing: turned off."}));
    // "yes" and "no" win over the count.
    Guide("agent no\n");
    AdjustStaticTracing(1);
    EXPECT_EQ(GetTracing(), 0);
    Guide("agent yes\n");
    AdjustStaticTracing(0);
    EXPECT_EQ(GetTracing(), 1);
}

TEST_F(TraceTest, TraceForATimeEndsWhenItsTimerFires) {
    Guide("agent dynamical\n");
    QorTimer* dynamic = StartDynamicalTracing();
    EXPECT_EQ(GetTracing(), 0);
    TraceForATime(5000);
    EXPECT_EQ(GetTracing(), 1);
    // One millisecond short of the 5000 asked for; the next step of 1 reaches the end.
    qor::ClockAdvance(4999);
    TimerCheck();
    EXPECT_EQ(GetTracing(), 1);
    qor::ClockAdvance(1);
    TimerCheck();
    EXPECT_EQ(GetTracing(), 0);
    StopDynamicalTracing(dynamic);
    // The timer list outlives the test, so neither the timer of TraceForATime nor the dynamic one
    // may stay in it.
    EXPECT_EQ(TimerRemaining(), UINT32_MAX);
}

TEST_F(TraceTest, DynamicalTracingRereadsTheGuidingFile) {
    Guide("agent no\n");
    QorTimer* dynamic = StartDynamicalTracing();
    EXPECT_EQ(GetTracing(), 0);
    Guide("agent yes\n");
    // The file already says "yes", but it is looked at again only after 60000 ms, so a check at
    // 59999 changes nothing.
    qor::ClockAdvance(59999);
    TimerCheck();
    EXPECT_EQ(GetTracing(), 0);
    qor::ClockAdvance(1);
    TimerCheck();
    EXPECT_EQ(GetTracing(), 1);
    Guide("agent=no\n");
    qor::ClockAdvance(60000);
    TimerCheck();
    EXPECT_EQ(GetTracing(), 0);
    StopDynamicalTracing(dynamic);
    EXPECT_EQ(TimerRemaining(), UINT32_MAX);
    // Starting under "no" with tracing off changes no state and writes nothing, so this is the
    // first trace.
    EXPECT_EQ(qortest::Traces().front(), "Dynamical tracing: turned on.");
}

TEST(TracingName, IsCutToItsRoom) {
    SetApplicationTracingName(std::string(40, 'a').c_str());
    EXPECT_EQ(std::string(GetApplicationTracingName()), std::string(32, 'a'));
    // The name is process-wide, so the cut one is replaced here.
    SetApplicationTracingName("agent");
    EXPECT_STREQ(GetApplicationTracingName(), "agent");
}

TEST(QorTraceFormat, FormatsIntoTheGivenRoom) {
    char buf[8];
    QorTraceFormat(buf, sizeof buf, "%s-%d", "abcdef", 42);
    // "abcdef-42" needs nine characters; eight bytes hold seven and the NUL.
    EXPECT_STREQ(buf, "abcdef-");
}

}  // namespace
