/*
 * Exercises the timer adapter with a clock the tests move by hand, so expiry depends on no real
 * waiting. The fixture installs the adapter in a local agent and replaces the delivery slots:
 * outgoing requests are collected in g_sent and replies are dropped. Tests set and remove timers
 * through direct requests, advance the clock, run TimerCheck and inspect what was collected.
 * Whoever takes messages out of g_sent deletes them, and TearDown deletes the rest after checking
 * that removing the adapter left no timer pending.
 */
#include "agent/kernel/services/timerser.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

using namespace qor;

namespace {

// The timer list's clock, moved by the test.
// Guaranteed delivery stand-in: requests get their id and are kept.
std::deque<Message*> g_sent;
// Rises with each kept request, which lets a test tell two timeouts of the same timer apart.
uint32_t g_nextId = 100;
// Returning 0 accepts the message, so TimerCallBack does not delete it and g_sent owns it from
// here on.
int KeepRequest(Message* m) {
    MessageSetId(m, g_nextId++);
    g_sent.push_back(m);
    return 0;
}
int DropReply(Message* m) {
    MessageDelete(m);
    return 0;
}

// Used as a temporary, the id lives until the end of the full expression, which covers the call it
// is passed to.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

std::string Text(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<null>";
}

class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        GetModule("timer");
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        // A fixed start makes each delay exact to the millisecond.
        qor::ClockSetMillis(1000);
        (void)AdapterTypeRegister(Id("1.2.3.9").get(), &TimerService);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequest, KeepRequest), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotReply, DropReply), 0);
        DispatchInit();
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.9"), 0);
        ASSERT_EQ(DispatchInstallAdapter(Id("1.2.3.9").get(), object.get(), nullptr), 0);
        adapter_ = DispatchGetAdapter(Id("1.2.3.9").get());
        // Drops whatever the setup logged, so that tests count only their own records.
        qortest::capturedEvents.clear();
    }
    void TearDown() override {
        // Has to run before the check below, as it is the adapter's exit that removes timers a
        // test left pending.
        DispatchDeleteAdapter(Id("1.2.3.9").get());
        EXPECT_EQ(TimerRemaining(), 4294967295u);  // Exit removed every timer
        for (Message* m : g_sent) MessageDelete(m);
        g_sent.clear();
        DispatchExit();
        qor::ClockReset();
        ResetLocalRobot(nullptr);
        QORLogExit();
    }

    // A request to the timer adapter from adapter `from` of agent `agent`.
    Message* Request(uint32_t command, const std::string& value, const char* from = "1.2.3.22",
                     const char* agent = "4.1.1.2") {
        // Receives the new message's value list, which is filled from the parsed text at the end.
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageRequestSetOwner(m, Id("2.1.1.4.1.1.2.1.2.3.22").get());
        MessageSetId(m, 7);
        MessageSetSource(m, Id(agent).get(), Id(from).get());
        MessageSetDestination(m, Id("4.1.1.2").get(), Id("1.2.3.9").get());
        MessageSetSecurityLvl(m, kSecurityMac);
        MessageSetGuarantyLvl(m, kGuarantyNone);
        UniquePtr<ObjVal> parsed{qortest::Parse(value)};
        ObjValCpy(v, parsed.get());
        return m;
    }
    // Status and reply value of a direct request.
    std::pair<uint32_t, std::string> Ask(Message* m) {
        // The request is rewritten into its reply, so status, version and value are all read from
        // the same message. The version is checked here for refused requests too.
        TimerServRequestDirect(adapter_, m);
        EXPECT_EQ(MessageReplyGetVersion(m), 1u);
        // The value is copied into a string before the message that holds it is deleted.
        std::pair<uint32_t, std::string> out{MessageReplyGetStatus(m),
                                             ObjValToString(MessageGetValue(m))};
        MessageDelete(m);
        return out;
    }
    uint32_t Set(const std::string& value, const char* from = "1.2.3.22") {
        Message* m = Request(kTimerSet, value, from);
        TimerServRequestDirect(adapter_, m);
        EXPECT_EQ(MessageReplyGetStatus(m), 0u) << value;
        // Stays 0 when the reply carries no id; the first id given out is 1, so 0 cannot be
        // mistaken for a timer.
        uint32_t id = 0;
        if (ObjValDim(MessageGetValue(m)) == 1) ObjValQueryUInt(MessageGetValue(m), 0, &id);
        MessageDelete(m);
        return id;
    }
    uint32_t Remove(uint32_t id, const char* from = "1.2.3.22") {
        return Ask(Request(kTimerRemove, "((uint) " + std::to_string(id) + ")", from)).first;
    }
    // Moves the clock and fires what is due; the commands of the timeout
    // requests sent meanwhile.
    std::vector<uint32_t> Advance(uint32_t ms) {
        // The clock moves in one jump followed by a single check, so a timer that is registered
        // again during that check is expected to wait for the next call.
        qor::ClockAdvance(ms);
        TimerCheck();
        std::vector<uint32_t> commands;
        // The commands keep the order in which the timeouts were sent, and they are read before
        // the messages are deleted.
        for (Message* m : g_sent) commands.push_back(MessageRequestGetCommand(m));
        for (Message* m : g_sent) MessageDelete(m);
        g_sent.clear();
        return commands;
    }

    ObjVal* adapter_ = nullptr;
};

using Commands = std::vector<uint32_t>;

TEST(TimerPeriods, LongDelaysSplitIntoSubPeriods) {
    struct Case {
        TimeVal delay;
        uint32_t count, lastMs;
    };
    // The fourth row is the longest delay that fits one sub-period: 2147482 * 1000 + 999 ms. One
    // microsecond more reaches 2147483 s and needs two. In the row with the largest seconds, 2000
    // full sub-periods leave 1295 s, hence 2001 and 1295000 ms. The 1999 microseconds of the third
    // row are cut to 1 ms, not rounded.
    const Case cases[] = {
        {{10, 0}, 1, 10000},
        {{0, 0}, 1, 0},
        {{0, 1999}, 1, 1},
        {{2147482, 999999}, 1, 2147482999},
        {{2147483, 0}, 2, 0},
        {{2147484, 500000}, 2, 1500},
        {{4294967295u, 0}, 2001, (4294967295u % 2147483) * 1000},
        {{1, 2500000}, 1, 3500},  // microseconds beyond a second
    };
    for (const Case& c : cases) {
        const TimerPeriods p = TimerSubPeriods(c.delay);
        EXPECT_EQ(p.count, c.count) << c.delay.seconds;
        EXPECT_EQ(p.lastMs, c.lastMs) << c.delay.seconds;
    }
}

TEST_F(Timers, ATimerSendsItsTimeoutRequestAfterEachDelay) {
    const uint32_t id = Set("((time) 5.000000 (uint) 3 (uint) 3344 (objval) ((string) \"x\"))");
    EXPECT_EQ(id, 1u);
    // One millisecond short of the 5 s delay nothing may be sent; the next millisecond completes
    // it.
    EXPECT_EQ(Advance(4999), Commands{});
    qor::ClockAdvance(1);
    TimerCheck();
    ASSERT_EQ(g_sent.size(), 1u);
    Message* t = g_sent.front();
    ObjId *srcAgent, *srcAdapter, *dstAgent, *dstAdapter;
    MessageGetSource(t, &srcAgent, &srcAdapter);
    MessageGetDestination(t, &dstAgent, &dstAdapter);
    EXPECT_EQ(Text(srcAdapter), "1.2.3.9");
    EXPECT_EQ(Text(srcAgent), "4.1.1.2");
    EXPECT_EQ(Text(dstAdapter), "1.2.3.22");
    EXPECT_EQ(Text(dstAgent), "4.1.1.2");
    EXPECT_EQ(Text(MessageRequestGetOwner(t)), "2.1.1.4.1.1.2.1.2.3.22");
    EXPECT_EQ(MessageRequestGetVersion(t), 1u);
    EXPECT_EQ(MessageGetSecurityLvl(t), kSecurityMac);
    EXPECT_EQ(MessageGetGuarantyLvl(t), kGuarantyNone);
    EXPECT_EQ(std::string(ObjValToString(MessageGetValue(t))), "((string) \"x\")");
    // Kept because the message is deleted before the second timeout is compared with it.
    const uint32_t firstId = MessageGetId(t);
    MessageDelete(t);
    g_sent.clear();

    // Each repetition waits the whole delay and is a new request.
    qor::ClockAdvance(5000);
    TimerCheck();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_NE(MessageGetId(g_sent.front()), firstId);
    MessageDelete(g_sent.front());
    g_sent.clear();
    // This is the third of three repetitions, after which the callback frees the entry; the long
    // wait that follows must stay silent.
    EXPECT_EQ(Advance(5000), Commands{3344});
    EXPECT_EQ(Advance(50000), Commands{});
    EXPECT_EQ(Remove(id), 30u);  // gone after its last repetition
}

TEST_F(Timers, ALongDelayRunsItsSubPeriodsBeforeOneTimeout) {
    // 2147484.5 s splits into one longest period and a last one of 1500 ms, which are the steps
    // the clock takes below.
    Set("((time) 2147484.500000 (uint) 2 (uint) 9)");
    EXPECT_EQ(Advance(0x7FFFFFFF), Commands{});  // internal sub-period
    EXPECT_EQ(Advance(1499), Commands{});
    EXPECT_EQ(Advance(1), Commands{9});
    // The counter was reset by the first timeout, so the second repetition begins with the long
    // sub-period again.
    EXPECT_EQ(Advance(0x7FFFFFFF), Commands{});
    EXPECT_EQ(Advance(1500), Commands{9});
    EXPECT_EQ(TimerRemaining(), 4294967295u);
}

TEST_F(Timers, ZeroDelayFiresAtTheNextCheckAndRepeatZeroNeverEnds) {
    Set("((time) 0.000000 (uint) 0 (uint) 5)");
    // With one sub-period, done is already 1 when it is first compared with repeat 0, so the timer
    // is registered again.
    EXPECT_EQ(Advance(1), Commands{5});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Advance(1), Commands{5});
    const uint32_t forever = Set("((time) 1.000000 (uint) 4294967295 (uint) 6)");
    // Although 1000 ms pass, the zero-delay timer fires once, since there is only one check. Both
    // timers are due and the older one comes first.
    EXPECT_EQ(Advance(1000), (Commands{5, 6}));
    EXPECT_EQ(Remove(forever), 0u);
    EXPECT_EQ(Advance(1000), (Commands{5}));
}

TEST_F(Timers, RequestsOfTheWrongShapeAreAnsweredAndLogged) {
    struct Case {
        uint32_t command;
        const char* value;
        uint32_t status;
        const char* logged;  // event/audience/severity
    };
    // In the first row the optional fourth element is a uint where a list is required. The fourth
    // row fails because a signed int is not accepted for the command. The unknown command in the
    // last row is answered without a log record.
    const Case cases[] = {
        {1001, "((time) 1.000000 (uint) 1 (uint) 2 (uint) 7)", 33, "20/2/8"},
        {1003, "((time) 1.000000 (uint) 1)", 31, "10/2/8"},
        {1001, "((uint) 1 (uint) 1 (uint) 2)", 33, "15/2/8"},
        {1001, "((time) 1.000000 (uint) 1 (int) 2)", 33, "15/2/8"},
        {1002, "()", 31, "30/2/8"},
        {1002, "((uint) 1 (uint) 2)", 31, "30/2/8"},
        {1002, "((string) \"x\")", 33, "35/2/8"},
        {1002, "((uint) 77)", 30, "40/2/8"},
        {1004, "()", 32, nullptr},
    };
    for (const Case& c : cases) {
        // Refused requests reply with an empty value, because the collected output is attached
        // only on success.
        EXPECT_EQ(Ask(Request(c.command, c.value)),
                  std::make_pair(c.status, std::string("<empty>")))
            << c.value;
        const std::vector<std::string> logged = qortest::Logged(kLogModuleTimerAdapter);
        if (c.logged == nullptr) {
            EXPECT_TRUE(logged.empty()) << c.value;
        } else {
            ASSERT_EQ(logged.size(), 1u) << c.value;
            // The text before the first colon holds event, audience and severity; the message
            // wording is not compared here.
            EXPECT_EQ(logged[0].substr(0, logged[0].find(':')), c.logged) << c.value;
        }
    }
    EXPECT_EQ(TimerRemaining(), 4294967295u);  // nothing was kept

    // Elements after the optional list are ignored.
    EXPECT_EQ(Ask(Request(1003, "((time) 1.000000 (uint) 1 (uint) 2 (objval) () (string) \"x\")")),
              std::make_pair(0u, std::string("((uint) 1)")));
}

TEST_F(Timers, IdsFollowTheNewestTimer) {
    const uint32_t n = Set("((time) 10.000000 (uint) 1 (uint) 1)");
    // Removing the newest timer frees its id for the next one. Removing the older n later leaves
    // the head at n + 1, so the last id is n + 2 and n is not reused.
    EXPECT_EQ(Set("((time) 10.000000 (uint) 1 (uint) 1)"), n + 1);
    EXPECT_EQ(Remove(n + 1), 0u);
    EXPECT_EQ(Set("((time) 10.000000 (uint) 1 (uint) 1)"), n + 1);
    EXPECT_EQ(Remove(n), 0u);
    EXPECT_EQ(Remove(n), 30u);
    EXPECT_EQ(Set("((time) 10.000000 (uint) 1 (uint) 1)"), n + 2);
}

TEST_F(Timers, ATimerOfAnotherAgentSendsItsTimeoutThere) {
    Message* m =
        Request(kTimerSetNoSkip, "((time) 2.000000 (uint) 1 (uint) 2101)", "1.2.3.21", "4.1.1.9");
    // Owner and both levels differ from the defaults of Request, so the checks below show that
    // they were taken from this request.
    MessageRequestSetOwner(m, Id("2.1.1.4.1.1.9.1.2.3.21").get());
    MessageSetSecurityLvl(m, kSecurityEncrypted);
    MessageSetGuarantyLvl(m, kGuarantyMinimal);
    EXPECT_EQ(Ask(m).first, 0u);
    qor::ClockAdvance(2000);
    TimerCheck();
    ASSERT_EQ(g_sent.size(), 1u);
    Message* t = g_sent.front();
    ObjId *agent, *adapter;
    MessageGetDestination(t, &agent, &adapter);
    EXPECT_EQ(Text(agent), "4.1.1.9");
    EXPECT_EQ(Text(adapter), "1.2.3.21");
    EXPECT_EQ(Text(MessageRequestGetOwner(t)), "2.1.1.4.1.1.9.1.2.3.21");
    EXPECT_EQ(MessageGetSecurityLvl(t), kSecurityEncrypted);
    EXPECT_EQ(MessageGetGuarantyLvl(t), kGuarantyMinimal);
    // The set request had no fourth element, so the template's value stays empty.
    EXPECT_EQ(ObjValDim(MessageGetValue(t)), 0u);
}

TEST_F(Timers, OnlyTheRequesterRemovesItsTimer) {
    const uint32_t id = Set("((time) 3.000000 (uint) 1 (uint) 44)", "1.2.3.22");
    qortest::capturedEvents.clear();
    // The timer exists, but the sender is another adapter, so status and log record are those of
    // an unknown id.
    EXPECT_EQ(Remove(id, "1.2.3.26"), 30u);
    EXPECT_EQ(qortest::Logged(kLogModuleTimerAdapter),
              std::vector<std::string>{"40/2/8: Timer service: remove failed, no timer " +
                                       std::to_string(id)});
    EXPECT_EQ(
        Ask(Request(kTimerRemove, "((uint) " + std::to_string(id) + ")", "1.2.3.22", "4.1.1.9"))
            .first,
        30u);  // the same adapter id on another agent
    // The timeout still arrives, which shows that neither refused removal touched the timer.
    EXPECT_EQ(Advance(3000), Commands{44});
}

TEST_F(Timers, AsynchronousRequestsAreAnsweredThroughTheDispatcher) {
    // Replaces DropReply so that the replies can be inspected. Returning 0 makes g_sent their
    // owner.
    ASSERT_EQ(DispatchSetup(kDispatchSlotReply,
                            [](Message* m) {
                                g_sent.push_back(m);
                                return 0;
                            }),
              0);
    DispatchModuleRequest(Request(kTimerSet, "((time) 1.000000 (uint) 1 (uint) 1)"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(MessageGetType(g_sent.front()), kMessageReply);
    EXPECT_EQ(MessageReplyGetStatus(g_sent.front()), 0u);
    // A request whose owner is no module goes through the permission gate,
    // which refuses it while no permission unit is set.
    Message* m = Request(kTimerSet, "((time) 1.000000 (uint) 1 (uint) 1)");
    MessageRequestSetOwner(m, Id("1.5").get());
    DispatchModuleRequest(m);
    ASSERT_EQ(g_sent.size(), 2u);
    // The refusal comes back as a reply as well, after the one for the first request.
    EXPECT_EQ(MessageReplyGetStatus(g_sent.back()), 20u);
    for (Message* r : g_sent) MessageDelete(r);
    g_sent.clear();
    // One timeout, not two: the refused request never set a timer. The replies were cleared
    // before, as Advance reads g_sent as requests.
    EXPECT_EQ(Advance(1000), Commands{1});
}

}  // namespace
