/*
 * Runs the timer list on a clock that tests set by hand, so alarms and remaining times can be
 * checked to the millisecond. The fixture starts each test at clock 1000 with no firings recorded;
 * add registers a timer with record as its callback, and at moves the clock and runs one
 * TimerCheck, during which record appends to g_fired. The list outlives a test, so TearDown
 * removes what is left. Probes that are locals of a test body are gone by then, so TearDown must
 * not run TimerCheck. The last test does without the fixture and uses the default clock.
 */
#include "foundation/runtime/qortimer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "tests/support/logcapture.h"

namespace {

constexpr uint32_t kBase = 1000;  // clock value at TimerInit

// since_init is the msecs argument of the callback: a check at clock 1350 records 350, whatever
// the alarm was.
struct Firing {
    std::string name;
    uint32_t since_init;
};
// Global because a TimerCallback is a plain function pointer and record has no fixture to write
// to. Tests that look at a later phase alone clear it themselves.
std::vector<Firing> g_fired;

struct Probe {
    std::string name;
    // Runs inside the callback after the firing is recorded.
    void (*action)(QorTimer* self, Probe* probe) = nullptr;
    // The timer that action works on; it stays null unless a test sets it.
    QorTimer* other = nullptr;
};

// data is the Probe that add passed to TimerRegister, so the cast holds only for timers registered
// with a Probe.
void record(QorTimer* self, uint32_t ms, void* data) {
    auto* probe = static_cast<Probe*>(data);
    // Recorded before the action runs, so the firing counts even when the action removes its own
    // timer.
    g_fired.push_back({probe->name, ms});
    if (probe->action != nullptr) probe->action(self, probe);
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& f : g_fired) out.push_back(f.name);
    return out;
}

class TimerTest : public testing::Test {
  protected:
    void SetUp() override {
        qor::ClockSetMillis(kBase);
        TimerInit();  // the first call in the process fixes the offset at kBase
        g_fired.clear();
    }
    void TearDown() override {
        // Freed timers are only compared by address, so this is safe for all.
        for (QorTimer* t : timers_) TimerRemove(t);
        // An empty list gives UINT32_MAX. A timer registered without add and not pushed to timers_
        // would show up here instead of disturbing the next test.
        EXPECT_EQ(TimerRemaining(), UINT32_MAX) << "a test left a timer behind";
        qor::ClockReset();
    }
    // The list keeps the address of probe, so the probe must live as long as TimerCheck can still
    // fire this timer.
    QorTimer* add(Probe& probe, uint32_t msecs, int32_t count, int32_t skip = 0) {
        QorTimer* t = TimerRegister(record, &probe, msecs, count, skip);
        timers_.push_back(t);
        return t;
    }
    // Takes the time since kBase, not a step: at(350) sets the clock to 1350 however far it had
    // moved, then checks once.
    void at(uint32_t since_base) {
        qor::ClockSetMillis(kBase + since_base);
        TimerCheck();
    }
    // Keeps pointers to timers that have already fired out or been removed too; for those the call
    // in TearDown changes nothing.
    std::vector<QorTimer*> timers_;
};

TEST_F(TimerTest, RemainingEmptyPendingAndOverdue) {
    EXPECT_EQ(TimerRemaining(), 4294967295u);
    Probe p{"a"};
    add(p, 100, -1);
    EXPECT_EQ(TimerRemaining(), 100u);
    // Moves the clock without a check, so the timer stays armed at 1100 and can become overdue: 60
    // ms are left at 1040, none at 1540.
    qor::ClockAdvance(40);
    EXPECT_EQ(TimerRemaining(), 60u);
    qor::ClockAdvance(500);
    EXPECT_EQ(TimerRemaining(), 0u);
    EXPECT_EQ(TimerNow(), 540u);
}

TEST_F(TimerTest, MissedPeriodsFireBackToBackOrAreSkipped) {
    struct Case {
        int32_t skip, count;
        size_t firings;
        int32_t count_after;
    } cases[] = {
        {0, -1, 3, -1},
        {0, 5, 3, 2},
        {1, -1, 1, -1},
        {1, 5, 1, 2},  // each skipped period still counts
    };
    // With period 100 the alarms 1100, 1200 and 1300 have passed at clock 1350 and the next is
    // 1400. Without skip that makes three firings, with skip one. Either way a count of 5 drops to
    // 2, while -1 stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " count " << c.count);
        qor::ClockSetMillis(kBase);
        g_fired.clear();
        Probe p{"a"};
        QorTimer* t = add(p, 100, c.count, c.skip);
        at(350);
        ASSERT_EQ(g_fired.size(), c.firings);
        // Even the firing for alarm 1100 is told 350, since callbacks get the current time and not
        // the time they were due.
        EXPECT_EQ(g_fired[0].since_init, 350u);
        EXPECT_EQ(t->count, c.count_after);
        EXPECT_EQ(t->alarm, kBase + 400);
        EXPECT_EQ(TimerRemaining(), 50u);
        // The probe ends with this pass, and the next case expects its own timer to be alone in
        // the list.
        TimerRemove(t);
    }
}

TEST_F(TimerTest, PeriodZeroIsOneMillisecond) {
    Probe p{"a"};
    QorTimer* t = add(p, 0, -1);
    EXPECT_EQ(t->msecs, 1u);
    // The alarm is 1001, so a check at 1000 must not fire yet.
    at(0);
    EXPECT_TRUE(g_fired.empty());
    at(1);
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(TimerRemaining(), 1u);
}

TEST_F(TimerTest, RepeatCounts) {
    Probe once{"once"}, three{"three"}, zero{"zero"};
    QorTimer* t1 = add(once, 10, 1);
    add(three, 10, 3);
    // A count of 0 fires once and then turns into -1, which the check of t0->count below confirms.
    QorTimer* t0 = add(zero, 10, 0);
    // Ten checks, one period apart. The one-shot timer fires at 10, the second at 10, 20 and 30,
    // and the endless one at each check.
    for (uint32_t ms = 10; ms <= 100; ms += 10) at(ms);
    int n1 = 0, n3 = 0, n0 = 0;
    for (const auto& name : names()) {
        n1 += name == "once";
        n3 += name == "three";
        n0 += name == "zero";
    }
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n3, 3);
    EXPECT_EQ(n0, 10);
    EXPECT_EQ(t0->count, -1);
    // The one-shot timer is gone: removing it changes nothing.
    EXPECT_EQ(TimerRemove(t1), 0u);
    EXPECT_EQ(TimerRemove(nullptr), 0u);
    EXPECT_EQ(TimerRemaining(), 10u);  // only the endless one is left
}

TEST_F(TimerTest, EqualAlarmsFireInInsertionOrder) {
    Probe a{"a"}, b{"b"}, c{"c"};
    add(a, 100, -1);
    add(b, 100, -1);
    add(c, 50, 1);
    at(100);  // c at 50 is overdue too and was due first
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(TimerTest, ReArmedTimerGoesAfterTimersDueAtTheSameTime) {
    Probe a{"a"}, b{"b"};
    add(a, 100, -1);  // due 100, then 200
    qor::ClockSetMillis(kBase + 100);
    add(b, 100, -1);  // due 200, registered before a is re-armed
    // Fires a, whose next alarm becomes 1200. b already holds 1200, so a goes in behind it and the
    // check at 200 sees b first.
    TimerCheck();
    g_fired.clear();
    at(200);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(TimerTest, ClockWrapAround) {
    // Six milliseconds before the 32-bit clock returns to 0: 4294967290 + 10 wraps to 4. A plain
    // comparison of alarms would put late, with alarm 4, ahead of early.
    qor::ClockSetMillis(4294967290u);
    Probe late{"late"}, early{"early"};
    add(late, 10, 1);  // alarm 4 after the wrap
    add(early, 3, 1);  // alarm 4294967293, before the wrap
    EXPECT_EQ(TimerRemaining(), 3u);
    TimerCheck();
    EXPECT_TRUE(g_fired.empty());
    qor::ClockSetMillis(4294967295u);
    TimerCheck();
    EXPECT_EQ(names(), (std::vector<std::string>{"early"}));
    // From 4294967295 it takes one step to reach 0 and four more to reach 4.
    EXPECT_EQ(TimerRemaining(), 5u);
    qor::ClockSetMillis(3);
    TimerCheck();
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(TimerRemaining(), 1u);
    qor::ClockSetMillis(4);
    TimerCheck();
    EXPECT_EQ(names(), (std::vector<std::string>{"early", "late"}));
    // The time since TimerInit wraps as well: 4 - 1000 is 4294966300 in 32 bits.
    EXPECT_EQ(g_fired[1].since_init, 4u - kBase);
}

TEST_F(TimerTest, CallbackRemovesItselfAndRegistersANewTimer) {
    // The action is a lambda turned into a function pointer and cannot capture, so what it shares
    // with the test has to be static.
    static Probe fresh{"fresh"};
    static QorTimer* made = nullptr;
    // Starts at 99 so that the expected 0 can only come from TimerRemove.
    static uint32_t left_when_removed = 99;
    Probe self{"self"};
    self.action = [](QorTimer* me, Probe*) {
        left_when_removed = TimerRemove(me);
        made = TimerRegister(record, &fresh, 50, 2, 0);
    };
    add(self, 100, -1);
    at(100);
    ASSERT_NE(made, nullptr);
    // The callback registered this timer without add, so it is handed to TearDown here.
    timers_.push_back(made);
    EXPECT_EQ(left_when_removed, 0u);
    EXPECT_EQ(made->count, 2);
    EXPECT_EQ(made->alarm, kBase + 150);
    // Registered at clock 1100 with period 50, fresh fires at 150 and 200; the checks up to 400
    // show that no third firing follows.
    for (uint32_t ms = 110; ms <= 400; ms += 10) at(ms);
    EXPECT_EQ(names(), (std::vector<std::string>{"self", "fresh", "fresh"}));
}

TEST_F(TimerTest, CallbackRemovesAnotherDueTimer) {
    Probe first{"first"}, second{"second"};
    first.action = [](QorTimer*, Probe* p) { EXPECT_EQ(TimerRemove(p->other), 0u); };
    add(first, 100, 1);
    // Can be set after first is registered, because callbacks run only inside TimerCheck. Both
    // timers are due at 1100, and first, inserted earlier, removes second before its turn.
    first.other = add(second, 100, 1);
    at(100);
    EXPECT_EQ(names(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(TimerRemaining(), UINT32_MAX);
}

TEST_F(TimerTest, RemoveReturnsTimeLeft) {
    Probe a{"a"};
    QorTimer* t = add(a, 100, -1);
    qor::ClockAdvance(30);
    EXPECT_EQ(TimerRemove(t), 70u);
    EXPECT_EQ(TimerRemaining(), UINT32_MAX);
}

// The timer list's own traces.
std::vector<std::string> timerTraces() {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the text, so this keeps traces by
    // prefix and drops those of other code.
    for (const std::string& t : qortest::Traces())
        if (t.rfind("QorTimer:", 0) == 0) out.push_back(t);
    return out;
}

TEST_F(TimerTest, RemoveTracesWhatItDid) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);

    Probe a{"a"}, b{"b"};
    QorTimer* once = add(a, 10, 1);
    QorTimer* kept = add(b, 10, -1);
    at(10);  // frees the one-shot timer
    EXPECT_EQ(TimerRemove(once), 0u);
    EXPECT_EQ(TimerRemove(nullptr), 0u);
    // kept fired at 10 as well and was re-armed for 20, hence 10 ms left.
    EXPECT_EQ(TimerRemove(kept), 10u);
    char deleting[100];
    // The address differs from run to run, so the expected text is built from the pointer itself.
    std::snprintf(deleting, sizeof deleting,
                  "QorTimer: TimerRemove(): Deleting a timer with address %p",
                  static_cast<void*>(kept));
    EXPECT_EQ(timerTraces(),
              (std::vector<std::string>{
                  "QorTimer: TimerRemove(): Trying to delete a timer with an invalid pointer",
                  "QorTimer: TimerRemove(): Trying to delete a NULL timer", deleting}));
}

TEST_F(TimerTest, ChangeSetsThePeriodOnly) {
    Probe a{"a"};
    QorTimer* t = add(a, 100, -1);
    EXPECT_EQ(TimerChange(t, 0), 1);
    EXPECT_EQ(t->msecs, 1u);
    EXPECT_EQ(TimerChange(t, 30), 1);
    // Two period changes later the alarm is still 1100. The new period counts from the next firing
    // on, which sets the alarm to 1130.
    EXPECT_EQ(t->alarm, kBase + 100);
    at(100);
    EXPECT_EQ(TimerRemaining(), 30u);
    EXPECT_EQ(TimerChange(nullptr, 5), 0);
}

TEST_F(TimerTest, ListReport) {
    Probe a{"a"};
    add(a, 100, -1);
    testing::internal::CaptureStdout();
    TimerListTimers("Check");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Check report\n"
              "\ttimer->alarm = 1100\n"
              "\ttimer->msecs = 100\n"
              "TimerRemaining report\n"
              "theClock()         = 1000\n"
              "LONG_MAX            = 2147483647\n"
              "timerList->alarm    = 1100\n"
              "alarm - theClock() = 100\n");
    // Leaves the list empty for the second report, which then has no lines about a timer or an
    // alarm.
    TimerRemove(timers_.back());
    testing::internal::CaptureStdout();
    TimerListTimers("Empty");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Empty report\n"
              "TimerRemaining report\n"
              "theClock()         = 1000\n"
              "LONG_MAX            = 2147483647\n"
              "TimerList is empty\n");
}

// The default clock runs before TimerInit and without any test clock.
TEST(TimerDefaultClock, FiresAfterItsPeriod) {
    qor::ClockReset();
    static int fired = 0;
    // The lambda captures nothing, as TimerCallback demands, and can count only because fired is
    // static.
    TimerRegister([](QorTimer*, uint32_t, void*) { ++fired; }, nullptr, 20, 1, 0);
    uint32_t remaining = TimerRemaining();
    EXPECT_GT(remaining, 0u);
    EXPECT_LE(remaining, 20u);
    TimerCheck();
    EXPECT_EQ(fired, 0);
    // sleep_for blocks for at least the given time, so 30 ms surely passes the 20 ms period.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TimerCheck();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(TimerRemaining(), UINT32_MAX);
}

}  // namespace
