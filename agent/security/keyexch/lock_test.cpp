#include "agent/security/keyexch/lock.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/crypt/sealed.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/keyexch/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/cryptotest.h"
#include "tests/support/lockbus.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

using namespace qor;
using namespace qor::lock;

namespace {

constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
constexpr const char* kStranger = "4.1.1.9";
constexpr const char* kInstanceB = "1.2.4.77";  // B's adapter, beside A's in one dispatcher
constexpr uint32_t kStartSeconds = 1000000000;

// The caller owns the id. As a temporary, as in Id(kB).get(), it lives until the end of the full
// expression, so the bare pointer must not be kept beyond that statement.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}
// A null id becomes a printable text, since building a std::string from a null pointer is
// undefined. DeliverOne relies on this when it compares a source agent that may be absent.
std::string Text(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<null>";
}

// The print form of a value given in text form.
std::string Printed(const std::string& text) {
    // Parsing and printing again gives the expected text the same spacing and number format as the
    // value under test, so the tests can compare plain strings.
    UniquePtr<ObjVal> v{qortest::Parse(text)};
    return qortest::Print(v.get());
}

// ---- the encryption layer's sessions, one set per side ----

struct Session {
    // The doubles keep 0 after a reset, 2 and 3 after the first and second init, 4 once incoming
    // keys follow both inits, 5 once outgoing keys are set, and 7 after a halt.
    int state = 0;
    UniquePtr<ObjVal> keys[2];  // [MAC list, DES list] per direction
};
namespace bus = qortest::lockbus;

std::map<std::string, Session> g_sessions;  // "<side>><peer>"
std::vector<std::string> g_sessionCalls;
// The crypt binding consists of plain functions that are told the peer but not the caller. They
// read the caller from here, so a stale value would book a call on the wrong agent's session.
std::string& g_side = bus::side;  // the agent whose code runs now

// The map operator creates a session in state 0 on first use, so asking for one that was never
// touched gives an idle session and not an error.
Session& SessionOf(const std::string& side, const char* peer) {
    return g_sessions[side + ">" + peer];
}

int DoubleInit(const char* peer, int direction, uint32_t, uint32_t uses, uint32_t bytes) {
    EXPECT_EQ(uses, 10000u);
    EXPECT_EQ(bytes, 128000000u);
    Session& s = SessionOf(g_side, peer);
    // The first init gives 2 and the next gives 3, whichever direction comes first. From any other
    // state, such as 5 or 7, an init begins again at 2.
    s.state = s.state == 2 ? 3 : 2;
    g_sessionCalls.push_back(g_side + " init " + std::to_string(direction));
    return 0;
}
int DoubleSetKeys(const char* peer, ObjVal* keys, int direction) {
    Session& s = SessionOf(g_side, peer);
    s.keys[direction].reset(_ObjValCreate());
    // The list is copied before the caller's is cleared. The clearing means that an adapter which
    // still needs its own list must hand over a copy; the tests later compare the records' lists
    // with these.
    ObjValCpy(s.keys[direction].get(), keys);
    ObjValClear(keys);
    // A full exchange goes init 2, init 3, incoming keys 4, outgoing keys 5. During a refresh the
    // incoming keys arrive in state 5, where this condition is false, so the session stays at 5.
    if (direction == 0 && s.state == 3) s.state = 4;
    if (direction == 1) s.state = 5;
    g_sessionCalls.push_back(g_side + " keys " + std::to_string(direction));
    return 0;
}
// Just the state goes back to 0; the stored key lists remain until new ones replace them or
// TearDown drops the session.
int DoubleReset(const char* peer) {
    SessionOf(g_side, peer).state = 0;
    g_sessionCalls.push_back(g_side + " reset");
    return 0;
}
int DoubleHalt(const char* peer) {
    SessionOf(g_side, peer).state = 7;
    g_sessionCalls.push_back(g_side + " halt");
    return 0;
}
// Suite 1 is the one suite on offer. That is why the tests expect ((uint) 1) or a list containing
// it to be accepted and ((uint) 2 (uint) 3) to be incompatible. The returned list is handed to the
// caller.
ObjVal* DoubleRegister(ObjVal*) {
    ObjVal* suites = _ObjValCreate();
    ObjValGrowUInt(suites, 1);
    return suites;
}
int g_gatesSet = 0;
void DoubleGates(int (*)(ObjVal*, const char*), int (*)(ObjVal*, const char*),
                 int (*)(ObjVal*, const char*, int)) {
    ++g_gatesSet;
}
const LockCryptBinding kDoubles{DoubleRegister, DoubleGates, DoubleInit,
                                DoubleSetKeys,  DoubleReset, DoubleHalt};

// ---- the message path: one dispatcher, two agents ----

std::deque<Message*>& g_queue = bus::queue;
uint32_t& g_nextId = bus::nextId;
// A copy is taken after the wire_ hook has run, so it shows what the receiver is given. Messages
// dropped by the hook and traffic with the timer or the certificate manager do not appear.
std::vector<UniquePtr<ObjVal>> g_wire;  // copies of what went between A and B

using bus::IsModule;

// The certificate manager's stand-in: answers PKEP0 and keeps its value; with
// agree set it calls the continuation as soon as the message is answered.
struct Pkep {
    // Item 4 of this value is a raw pointer to the message waiting for the agreement. Freeing the
    // value alone would leak that message, so unfinished entries are discarded through DropPkep.
    UniquePtr<ObjVal> params;
};
std::map<std::string, Pkep> g_pkep;
// Set to false, an agreement stays open in g_pkep until the test calls CallContinuation itself,
// which lets timeouts, crossings and adapter removal happen in between.
bool g_agree = true;

void CallContinuation(const std::string& side) {
    Pkep& k = g_pkep[side];
    if (!k.params) return;
    // The value is moved out before the continuation runs. A second call then finds nothing and
    // returns, and DropPkep cannot free a pending message that the continuation has already dealt
    // with.
    UniquePtr<ObjVal> params = std::move(k.params);
    bus::Continue(params.get(), side);
}

void DropPkep(Pkep& k) {
    // The pending message has to be freed first, because its address is stored inside the value
    // that the next line destroys.
    if (k.params) MessageDelete(static_cast<Message*>(ItemPointer(k.params.get(), 4)));
    k.params.reset();
}

// Fixture holding both agents, the clock and the message loop. Tests start something through a
// gate or a handmade request, deliver with Pump, DeliverOne or Advance, and then look at the
// adapters' records, the doubles' sessions and the captured log events.
class KeyExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        ClockSet(TimeVal{kStartSeconds, 0});
        (void)AdapterTypeRegister(GetModule("timer"), &TimerService);
        (void)AdapterTypeRegister(GetModule("LocalKeyExchangeAdapter"), &LockService);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequest, bus::Request), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotReply, bus::Reply), 0);
        // The local agent is A while A's adapter is installed and is switched to B for the second
        // installation. Both adapters share one module, so B's gets an instance id of its own to
        // be found beside A's in the dispatcher.
        ASSERT_EQ(SetLocalRobot(kA), 0);
        DispatchInit();
        // The doubles are bound before either adapter is installed, so session calls made from
        // installation onwards land in this file.
        LockSetCryptBinding(&kDoubles);
        Install(GetModule("timer"), "timer");
        timer_ = DispatchGetAdapter(GetModule("timer"));
        g_side = kA;
        Install(GetModule("LocalKeyExchangeAdapter"), "LocalKeyExchangeAdapter");
        a_ = DispatchGetAdapter(GetModule("LocalKeyExchangeAdapter"));
        ASSERT_EQ(SetLocalRobot(kB), 0);
        g_side = kB;
        Install(Id(kInstanceB).get(), "LocalKeyExchangeAdapter");
        b_ = DispatchGetAdapter(Id(kInstanceB).get());
        ASSERT_EQ(SetLocalRobot(kA), 0);
        g_side = kA;
        // Events logged while the adapters were being installed are dropped, so the first call to
        // Events() in a test returns what the test itself caused.
        qortest::capturedEvents.clear();
    }
    // Open agreements are discarded first, with the messages they hold. The queue is emptied after
    // the adapters are deleted, so that anything queued during deletion is freed as well. The
    // globals go back to their starting values because they outlive the fixture object.
    void TearDown() override {
        for (auto& [side, k] : g_pkep) DropPkep(k);
        g_pkep.clear();
        DispatchDeleteAdapter(Id(kInstanceB).get());
        DispatchDeleteAdapter(GetModule("LocalKeyExchangeAdapter"));
        DispatchDeleteAdapter(GetModule("timer"));
        for (Message* m : g_queue) MessageDelete(m);
        g_queue.clear();
        g_wire.clear();
        g_sessions.clear();
        g_sessionCalls.clear();
        g_agree = true;
        DispatchExit();
        ReplyCallBackClear();
        LockSetCryptBinding(nullptr);
        ClockReset();
        ResetLocalRobot(nullptr);
        QORLogExit();
    }

    // A failing ASSERT here returns from this helper and not from SetUp, which would carry on; the
    // failure is still recorded for the test.
    void Install(ObjId* instance, const char* module) {
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ASSERT_EQ(ObjValAddClass(object.get(), ObjIdRawString(GetModule(module))), 0);
        ASSERT_EQ(DispatchInstallAdapter(instance, object.get(), nullptr), 0);
    }

    // Any text other than A's is taken for B, so a caller must make sure that the agent is one of
    // the two. DeliverOne asserts this before it comes here.
    ObjVal* Side(const std::string& agent) { return agent == kA ? a_ : b_; }
    static const char* Other(const std::string& agent) { return agent == kA ? kB : kA; }
    Adapter& Of(const std::string& agent) { return *AdapterOf(Side(agent)); }
    // Null when the agent's adapter has no record of the other one. The pointer leads into the
    // adapter's own data and must not be used once that adapter is deleted.
    Peer* Record(const std::string& agent) { return Of(agent).Find(Id(Other(agent)).get()); }
    // A missing record reads as Idle. Checking for Idle therefore does not prove that a record
    // exists; tests that need one create it or go through Record.
    State StateOf(const std::string& agent) {
        Peer* p = Record(agent);
        return p != nullptr ? p->state : State::Idle;
    }

    // Delivers one message; the messages it makes queue behind.
    void DeliverOne() {
        Message* m = g_queue.front();
        g_queue.pop_front();
        ObjId *destAgent = nullptr, *destAdapter = nullptr, *srcAgent = nullptr;
        MessageGetDestination(m, &destAgent, &destAdapter);
        MessageGetSource(m, &srcAgent, nullptr);
        const bool request = MessageGetType(m) == kMessageRequest;
        if (IsModule(destAdapter, "timer")) {
            // The timer serves both agents, so the running side is taken from the message's
            // source: the agent that sets a timer or answers an expiry.
            g_side = Text(srcAgent);
            if (request)
                TimerServRequest(timer_, m);
            else
                TimerServReply(timer_, m);
            return;
        }
        if (IsModule(destAdapter, "Local Certificate Manager")) {
            const std::string side = Text(srcAgent);
            Pkep& k = g_pkep[side];
            // A side has at most one open agreement here. An earlier one is discarded, with its
            // pending message, before the new value takes its place.
            DropPkep(k);
            k.params = bus::AnswerPkep(m, side);
            if (g_agree) CallContinuation(side);
            return;
        }
        const std::string to = Text(destAgent);
        // Without this check a message for an unknown agent would be handed to B, because Side()
        // treats everything that is not A as B.
        ASSERT_TRUE(to == kA || to == kB) << to;
        if (Text(srcAgent) != to) {
            // The hook runs for messages whose source agent differs from the destination agent. A
            // false result means the message is lost in transit: it is freed here, and neither
            // side is told.
            if (wire_ && !wire_(m)) {
                MessageDelete(m);
                return;
            }
            g_wire.emplace_back(_ObjValCreate());
            ObjValCpy(g_wire.back().get(), m);
        }
        // The side switches to the receiver before its adapter runs. The hook may have left it on
        // the sender, and the session calls the adapter makes must be booked on the receiver.
        g_side = to;
        if (request)
            LockRequest(Side(to), m);
        else
            LockReply(Side(to), m);
    }
    // The limit turns two adapters that keep answering each other into a test failure instead of
    // an endless loop. With the default, 1000 messages are delivered at most and the queue must
    // then be empty.
    void Pump(int limit = 1000) {
        while (!g_queue.empty() && limit-- > 0) DeliverOne();
        ASSERT_TRUE(g_queue.empty()) << "messages keep coming";
    }
    // Moves both clocks and delivers what the timers send.
    void Advance(uint32_t ms) {
        // Time moves first, then the timer check queues the expiries that are now due, then they
        // are delivered. In another order an expiry would wait for the next call.
        ClockAdvance(ms);
        TimerCheck();
        Pump();
    }

    // Crossed sides back off; the first timer to run out resets its side,
    // whose next message (gate 33) starts the exchange the other answers.
    void ResolveByBackOff() {
        // At most 200 steps of 100 ms, so 20 seconds of test time. Running out is not reported
        // here; callers check afterwards that both states are Established.
        for (int step = 0; step < 200; ++step) {
            Advance(100);
            for (const char* side : {kA, kB})
                if (StateOf(side) == State::Idle) {
                    Gate33(side);
                    Pump();
                    // One side is started per step. Starting both in the same step could make
                    // their Engage Requests cross again.
                    break;
                }
            if (StateOf(kA) == State::Established && StateOf(kB) == State::Established) return;
        }
    }

    // Drops a queued message undelivered, with the pending message a PKEP0 holds.
    static void Discard(Message* m) {
        // The pending message's pointer is read while the request that carries it still exists. A
        // request to the certificate manager that is freed without this step would leave the
        // pending message behind.
        ObjId* destAdapter = nullptr;
        MessageGetDestination(m, nullptr, &destAdapter);
        if (MessageGetType(m) == kMessageRequest &&
            IsModule(destAdapter, "Local Certificate Manager"))
            MessageDelete(static_cast<Message*>(ItemPointer(MessageGetValue(m), 4)));
        MessageDelete(m);
    }

    // Starts an exchange on one side and leaves its messages queued, so a test can look at the
    // state before anything is delivered or start the other side as well.
    void Gate33(const std::string& side) {
        g_side = side;
        EXPECT_EQ(LockInitialKeyExchange(Side(side), Other(side)), 0);
    }
    // Asks for new keys. With an established record and a valid KEK this sends a refresh; without
    // a record nothing is queued, and with an expired KEK a whole new exchange begins.
    void Gate44(const std::string& side) {
        g_side = side;
        EXPECT_EQ(LockExchangeKeys(Side(side), Other(side)), 0);
    }

    void Establish() {
        Gate33(kA);
        Pump();
        ASSERT_EQ(StateOf(kA), State::Established);
        ASSERT_EQ(StateOf(kB), State::Established);
        // What the first exchange recorded is cleared, so the expectations that follow cover just
        // the test's own steps.
        g_wire.clear();
        g_sessionCalls.clear();
        qortest::capturedEvents.clear();
    }

    // A request of the exchange from `from` to `to`, at the given level.
    Message* RequestTo(const std::string& to, const char* from, uint32_t command, uint32_t level,
                       ObjVal* value) {
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        // Ids come from the counter shared with the message bus, so a handmade request is not
        // mistaken for one already in the queue when Ask looks for its reply by id.
        MessageSetId(m, g_nextId++);
        MessageSetSource(m, Id(from).get(), GetModule("LocalKeyExchangeAdapter"));
        MessageSetDestination(m, Id(to.c_str()).get(), GetModule("LocalKeyExchangeAdapter"));
        MessageSetSecurityLvl(m, level);
        MessageSetGuarantyLvl(m, kGuarantyMinimal);
        const TimeVal now = ClockNow();
        MessageSetCreateTime(m, &now);
        // The value is copied into the message, so a test can use the same value for several
        // requests, as WrongLevelsAreEventTwelve does. Without a value the message keeps the empty
        // one it was created with.
        if (value != nullptr) ObjValCpy(v, value);
        return m;
    }
    // Hands a request to the adapter and gives the status of its reply.
    uint32_t Ask(const std::string& to, Message* m) {
        g_side = to;
        // The id is read before the call because the adapter takes the message over; from then on
        // this function works with the reply it finds in the queue.
        const uint32_t id = MessageGetId(m);
        LockRequest(Side(to), m);
        for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
            // Type and id both have to match, since the same call may queue other messages, such
            // as a timer request. Those stay in the queue for the test to deliver.
            if (MessageGetType(*it) == kMessageReply && MessageGetId(*it) == id) {
                Message* reply = *it;
                g_queue.erase(it);
                const uint32_t status = MessageReplyGetStatus(reply);
                // A copy is kept because the reply itself is freed here. Tests read its value from
                // lastReply_, which holds the latest reply until the next Ask.
                lastReply_.reset(_ObjValCreate());
                ObjValCpy(lastReply_.get(), reply);
                MessageDelete(reply);
                return status;
            }
        }
        ADD_FAILURE() << "no reply";
        return 0xFFFFFFFF;
    }

    // The value of an Engage Request from B to A with the given suites.
    UniquePtr<ObjVal> EngageValue(const char* suites, const char* module = nullptr,
                                  const char* receiver = kA) {
        Adapter& b = Of(kB);
        // A scratch peer takes whatever the preparation writes, so B's real record keeps its state
        // and its Diffie-Hellman values while a genuine public value is produced.
        Peer scratch;
        scratch.id = Id(kA);
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowInt(v.get(), kLockEngage);
        ObjValGrowObjId(v.get(), module ? Id(module).get() : b.module);
        ObjValGrowObjId(v.get(), Id(receiver).get());
        // This message serves to obtain the public value, element 3 of what the preparation
        // builds. The result is put together separately as tag, module, receiver, public value and
        // suites, so a test can spoil one element and keep the others valid.
        UniquePtr<Message> m{MessageRequestCreate(nullptr)};
        EXPECT_TRUE(PrepareEngageRequest(b, scratch, m.get()));
        ObjValGrowOctstr(v.get(),
                         static_cast<Octstr*>(ObjValQueryVal(MessageGetValue(m.get()), 3)->v.p));
        UniquePtr<ObjVal> s{qortest::Parse(suites)};
        ObjValGrowObjVal(v.get(), s.get());
        return v;
    }

    // Returns the key exchange's event codes in the order logged and empties the capture, entries
    // of other modules included. Each call thus reports what happened since the previous one.
    std::vector<long> Events() {
        std::vector<long> out;
        for (const auto& e : qortest::capturedEvents)
            if (e.module == kLogModuleKeyExchange) out.push_back(e.event);
        qortest::capturedEvents.clear();
        return out;
    }

    // Carries a message between the agents (it may replace its contents);
    // false drops it.
    std::function<bool(Message*)> wire_;
    // These three point to adapters that the dispatcher holds; the fixture removes them through
    // DispatchDeleteAdapter and does not free them itself.
    ObjVal* timer_ = nullptr;
    ObjVal* a_ = nullptr;
    ObjVal* b_ = nullptr;
    UniquePtr<ObjVal> lastReply_;
    qortest::ScratchWorkDir work_;  // the random generator's state file
};

// Every DES key of the list has odd parity.
bool OddParity(const ObjVal* des) {
    // The lowest bit of each DES key byte is a parity bit, set so that the byte has an odd number
    // of ones: 0x01 passes, 0x03 does not. An empty list passes too, so the caller has to check
    // the count separately.
    for (uint32_t i = 0; i < ObjValDim(des); ++i) {
        const auto* o = static_cast<const Octstr*>(ObjValQueryVal(des, i)->v.p);
        for (int32_t j = 0; j < OctstrGetLen(o); ++j)
            if (__builtin_popcount(OctstrGetData(o)[j]) % 2 == 0) return false;
    }
    return true;
}

// A missing list makes the comparison fail, so two lists that were never set do not count as
// equal.
bool Same(const ObjVal* a, const ObjVal* b) {
    return a != nullptr && b != nullptr && ObjValCmp(a, b) == 0;
}

// The normal run: A sends an Engage Request, B answers with its 16 key pairs, A sends its 8 pairs
// in a Confirm Request, and B's Confirm Reply ends the exchange.
TEST_F(KeyExchange, TwoAdaptersAgreeKeys) {
    Gate33(kA);
    EXPECT_EQ(StateOf(kA), State::EngageSent);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    EXPECT_EQ(SessionOf(kA, kB).state, 5);
    EXPECT_EQ(SessionOf(kB, kA).state, 5);
    EXPECT_EQ(g_gatesSet, 2);

    // The key texts on the wire: 16 pairs in the Engage Reply, 8 in the Confirm Request.
    std::map<int32_t, int32_t> textBytes;
    for (const auto& m : g_wire) {
        ObjVal* v = MessageGetValue(m.get());
        int32_t tag = 0;
        // Values that do not begin with an integer tag, such as a refresh holding just its key
        // text, are passed over before the tag is read.
        if (ObjValDim(v) == 0 || ObjValQueryType(v, 0) != OV_INT) continue;
        ObjValQueryInt(v, 0, &tag);
        const uint32_t last = ObjValDim(v) - 1;
        if (ObjValQueryType(v, last) == OV_OCTSTR && (tag == 2102 || tag == 2104))
            textBytes[tag] = OctstrGetLen(static_cast<Octstr*>(ObjValQueryVal(v, last)->v.p));
        // These three messages are exchanged before both sides hold session keys, so they go at
        // level 16, signed. The Confirm Reply (2105) is the first that can use the new keys and
        // goes at level 4.
        if (tag == 2101 || tag == 2102 || tag == 2104) {
            EXPECT_EQ(MessageGetSecurityLvl(m.get()), 16u) << tag;
        }
        if (tag == 2105) {
            EXPECT_EQ(MessageGetSecurityLvl(m.get()), 4u);
        }
    }
    // The two sizes fit 40 bytes per pair plus 56 fixed bytes: 16 * 40 + 56 = 696 and 8 * 40 + 56
    // = 376. A change to the key lengths or to the sealing shows up here first.
    EXPECT_EQ(textBytes[2102], 696);
    EXPECT_EQ(textBytes[2104], 376);

    Peer* pa = Record(kA);
    Peer* pb = Record(kB);
    // The same KEK: what one side seals the other opens.
    UniquePtr<Octstr> text{SealKeys(pa->kek.get(), pa->outMac.get(), pa->outDes.get())};
    UniquePtr<ObjVal> mac, des;
    ASSERT_TRUE(OpenKeys(pb->kek.get(), text.get(), &mac, &des));
    EXPECT_TRUE(Same(mac.get(), pa->outMac.get()));

    // The counts differ by role: the side that starts sends 8 pairs, the side that answers sends
    // 16. Each list must then turn up as the other side's incoming one.
    EXPECT_EQ(ObjValDim(pa->outMac.get()), 8u);
    EXPECT_EQ(ObjValDim(pb->outMac.get()), 16u);
    EXPECT_TRUE(Same(pa->outMac.get(), pb->inMac.get()));
    EXPECT_TRUE(Same(pa->outDes.get(), pb->inDes.get()));
    EXPECT_TRUE(Same(pb->outMac.get(), pa->inMac.get()));
    EXPECT_TRUE(Same(pb->outDes.get(), pa->inDes.get()));
    EXPECT_TRUE(OddParity(pa->outDes.get()));
    EXPECT_TRUE(OddParity(pb->outDes.get()));
    // The layer holds the same lists: A's outgoing keys are B's incoming ones.
    EXPECT_TRUE(Same(SessionOf(kA, kB).keys[1].get(), SessionOf(kB, kA).keys[0].get()));
    EXPECT_TRUE(Same(SessionOf(kB, kA).keys[1].get(), SessionOf(kA, kB).keys[0].get()));
    // The order matters as much as the calls. Each side sets its incoming keys before its outgoing
    // ones, and A puts its outgoing keys to use last, after B has stored the same list as
    // incoming.
    EXPECT_EQ(g_sessionCalls,
              (std::vector<std::string>{"4.1.1.2 init 0", "4.1.1.1 init 0", "4.1.1.1 init 1",
                                        "4.1.1.1 keys 0", "4.1.1.2 init 1", "4.1.1.2 keys 0",
                                        "4.1.1.2 keys 1", "4.1.1.1 keys 1"}));
    // No state machine complaint on the way.
    EXPECT_TRUE(Events().empty());
}

// The transition table, cell by cell: next state of every (state, event).
TEST_F(KeyExchange, EveryCellMovesToItsNextState) {
    // Rows are states 0 to 7, columns events 0 to 12. For example kNext[3][6] is 4: event 6 takes
    // ConfirmSent to Established. The last column repeats the row number, so event 12 leaves every
    // state as it is.
    static const int kNext[8][13] = {
        {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0}, {1, 6, 3, 6, 0, 0, 0, 0, 0, 0, 7, 0, 1},
        {0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 6, 0, 0, 4, 0, 0, 0, 0, 0, 3},
        {0, 2, 0, 0, 4, 0, 0, 5, 1, 4, 7, 0, 4}, {0, 2, 0, 6, 0, 0, 4, 0, 0, 5, 7, 0, 5},
        {6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 6}, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 7},
    };
    g_agree = false;
    Adapter& a = Of(kA);
    Peer* p = a.Create(Id(kB).get());
    for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 13; ++e) {
            // The state is forced for each cell, while the record's other fields carry over from
            // the cell before. The expected next state therefore must not depend on what earlier
            // cells left in the record.
            p->state = static_cast<State>(s);
            g_sessionCalls.clear();
            Message* msg = NewEventMessage();
            g_side = kA;
            RunEvent(a, *p, msg, e, false);
            if (msg != nullptr) MessageDelete(msg);
            EXPECT_EQ(static_cast<int>(p->state), kNext[s][e]) << "state " << s << " event " << e;
            // Leaving any state for idle leaves the session reset (or it was idle).
            auto called = [](const char* call) {
                return std::find(g_sessionCalls.begin(), g_sessionCalls.end(), call) !=
                       g_sessionCalls.end();
            };
            // Falling back to idle has to reset the encryption session as well; otherwise the
            // layer would go on using keys that the exchange has given up.
            if (kNext[s][e] == 0 && s != 0) {
                EXPECT_TRUE(called("4.1.1.1 reset")) << "state " << s << " event " << e;
            }
            if (e == kEvIncompatible && kNext[s][e] == 7) {
                EXPECT_TRUE(called("4.1.1.1 halt")) << "state " << s << " event " << e;
            }
            // The messages are thrown away instead of delivered, so that one cell's traffic cannot
            // move the state of the next. Discard also frees the message that a certificate
            // manager request carries.
            for (Message* m : g_queue) Discard(m);
            g_queue.clear();
        }
    }
}

TEST_F(KeyExchange, CrossingStartsResolve) {
    Gate33(kA);
    // B starts before anything is delivered, so each side receives the other's Engage Request
    // while its own is still open.
    Gate33(kB);
    Pump();
    EXPECT_EQ(StateOf(kA), State::BackingOff);
    EXPECT_EQ(StateOf(kB), State::BackingOff);
    const std::vector<long> events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), 50), 2);  // both answered 1005
    ResolveByBackOff();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    EXPECT_EQ(SessionOf(kA, kB).state, 5);
    EXPECT_EQ(SessionOf(kB, kA).state, 5);
}

TEST_F(KeyExchange, RefreshInEstablishedAndRefreshState) {
    Establish();
    UniquePtr<ObjVal> before{_ObjValCreate()};
    // A copy is needed because the refresh replaces the list in B's record; holding the record's
    // pointer would compare the new list with itself or with freed memory.
    ObjValCpy(before.get(), Record(kB)->inMac.get());
    Gate44(kA);
    EXPECT_EQ(StateOf(kA), State::RefreshSent);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    // The first exchange gave this direction 8 pairs, the refresh gives it 16. Just the keys from
    // A to B change, which is why one "keys 0" on B and one "keys 1" on A are expected.
    EXPECT_EQ(ObjValDim(Record(kB)->inMac.get()), 16u);
    EXPECT_FALSE(Same(before.get(), Record(kB)->inMac.get()));
    EXPECT_TRUE(Same(Record(kA)->outMac.get(), Record(kB)->inMac.get()));
    EXPECT_EQ(g_sessionCalls, (std::vector<std::string>{"4.1.1.2 keys 0", "4.1.1.1 keys 1"}));
    // The refresh travelled at level 8, its answer at 4.
    ASSERT_EQ(g_wire.size(), 2u);
    EXPECT_EQ(MessageGetSecurityLvl(g_wire[0].get()), 8u);
    EXPECT_EQ(MessageGetSecurityLvl(g_wire[1].get()), 4u);

    // Both refresh at once: each takes the other's keys in state 5 and stays there.
    g_sessionCalls.clear();
    Gate44(kA);
    // Both requests are queued before either is delivered, so each side receives a refresh while
    // it waits for the answer to its own.
    Gate44(kB);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    EXPECT_TRUE(Same(Record(kA)->outDes.get(), Record(kB)->inDes.get()));
    EXPECT_TRUE(Same(Record(kB)->outDes.get(), Record(kA)->inDes.get()));
    EXPECT_TRUE(Events().empty());
}

TEST_F(KeyExchange, ResetAnswersByState) {
    auto reset = [&](const char* from) {
        UniquePtr<ObjVal> v{qortest::Parse("((objid) " + std::string(kB) + ")")};
        return Ask(kA, RequestTo(kA, from, kLockReset, 1, v.get()));
    };
    // With a record in idle the reset is answered with 1; without a record it would be 2102, as
    // RequestsWithoutRecordAre2102 shows.
    Of(kA).Create(Id(kB).get());
    EXPECT_EQ(reset(kA), 1u);  // idle: exception
    EXPECT_EQ(StateOf(kA), State::Idle);
    g_side = kA;
    Establish();
    // A reset in Established succeeds, returns the record to idle and resets the session. The
    // record itself stays, so a later exchange can use it.
    EXPECT_EQ(reset(kA), 0u);
    EXPECT_EQ(StateOf(kA), State::Idle);
    EXPECT_EQ(g_sessionCalls, std::vector<std::string>{"4.1.1.1 reset"});
    // Only the own agent resets.
    EXPECT_EQ(reset(kB), 2102u);
}

TEST_F(KeyExchange, ConfirmRequestInIdleIsOutOfSync) {
    Establish();
    // B's next Confirm Request reaches A after A fell back to idle.
    Gate33(kA);  // start in state 4 is illegal: A falls back to idle
    Pump();
    ASSERT_EQ(StateOf(kA), State::Idle);
    Peer* pb = Record(kB);
    // B still has the KEK and its key lists, so the text is properly sealed. The refusal with 1006
    // comes from A's state and not from the content.
    UniquePtr<Octstr> text{SealKeys(pb->kek.get(), pb->outMac.get(), pb->outDes.get())};
    UniquePtr<ObjVal> v{_ObjValCreate()};
    ObjValGrowInt(v.get(), kLockConfirm);
    ObjValGrowObjId(v.get(), Of(kA).module);
    ObjValGrowObjId(v.get(), Id(kA).get());
    ObjValGrowOctstr(v.get(), text.get());
    g_sessionCalls.clear();
    EXPECT_EQ(Ask(kA, RequestTo(kA, kB, kLockConfirm, 16, v.get())), 1006u);
    EXPECT_EQ(g_sessionCalls, std::vector<std::string>{"4.1.1.1 reset"});
}

TEST_F(KeyExchange, IncompatiblePeerHaltsUntilCompatibleEngage) {
    // A supports suite 1, so an offer of 2 and 3 has nothing in common with it. The request is
    // answered with status 1000 and a negative value (2103) that names the module and B, its
    // receiver.
    UniquePtr<ObjVal> bad = EngageValue("((uint) 2 (uint) 3)");
    EXPECT_EQ(Ask(kA, RequestTo(kA, kB, kLockEngage, 16, bad.get())), 1000u);
    EXPECT_EQ(StateOf(kA), State::Halted);
    EXPECT_EQ(SessionOf(kA, kB).state, 7);
    EXPECT_EQ(qortest::Print(MessageGetValue(lastReply_.get())),
              Printed(("((int) 2103 (objid) " + std::string(Text(Of(kA).module)) + " (objid) " +
                       kB + ")")));
    // The second request gets a later creation time than the first, as an Engage Request sent
    // afterwards would have.
    ClockAdvance(1000);
    UniquePtr<ObjVal> good = EngageValue("((uint) 1)");
    EXPECT_EQ(Ask(kA, RequestTo(kA, kB, kLockEngage, 16, good.get())), 0u);
    EXPECT_EQ(StateOf(kA), State::EngageAnswered);
    ObjVal* reply = MessageGetValue(lastReply_.get());
    // Six elements make up an Engage Reply. BadDiffieHellmanValueInEngageReply recognises the
    // reply in the queue by the same count.
    EXPECT_EQ(ObjValDim(reply), 6u);
}

TEST_F(KeyExchange, TimersInIdleAndBackingOff) {
    Peer* p = Of(kA).Create(Id(kB).get());
    auto expiry = [&](uint32_t ref) {
        UniquePtr<ObjVal> v{
            qortest::Parse("((objid) " + std::string(kB) + " (uint) " + std::to_string(ref) + ")")};
        Message* m = RequestTo(kA, kA, kLockTimeout, 4, v.get());
        // A genuine expiry names the timer adapter and no source agent. RequestTo fills in the key
        // exchange adapter, so the source is replaced here; the last check of this test leaves it
        // in place and is refused.
        MessageSetSource(m, nullptr, GetModule("timer"));
        return Ask(kA, m);
    };
    // The reference says which timer setting is current. With 3 stored, an expiry carrying 3
    // counts, while one carrying 2 belongs to a timer that has since been set again.
    p->timerRef = 3;
    EXPECT_EQ(expiry(3), 1u);  // idle: late event, only traced
    EXPECT_EQ(StateOf(kA), State::Idle);
    EXPECT_TRUE(g_sessionCalls.empty());
    EXPECT_EQ(expiry(2), 2102u);  // an old reference changes nothing
    p->state = State::BackingOff;
    EXPECT_EQ(expiry(3), 0u);
    EXPECT_EQ(StateOf(kA), State::Idle);
    EXPECT_EQ(g_sessionCalls, std::vector<std::string>{"4.1.1.1 reset"});
    // A timer expiry from another adapter than the timer is refused.
    p->state = State::BackingOff;
    UniquePtr<ObjVal> v{qortest::Parse("((objid) " + std::string(kB) + " (uint) 3)")};
    EXPECT_EQ(Ask(kA, RequestTo(kA, kA, kLockTimeout, 4, v.get())), 2102u);
    EXPECT_EQ(StateOf(kA), State::BackingOff);
}

TEST_F(KeyExchange, TimerSetRequestIsExact) {
    Peer* p = Of(kA).Create(Id(kB).get());
    p->timerRef = 41;
    g_side = kA;
    // SetTimer raises the reference before sending, so 41 becomes the 42 in the request. The
    // nested value, peer and reference, has the form the expiry checks above hand back to the
    // adapter.
    SetTimer(Of(kA), *p, TimeVal{25, 0});
    ASSERT_EQ(g_queue.size(), 1u);
    Message* m = g_queue.front();
    EXPECT_EQ(MessageRequestGetCommand(m), 1001u);
    EXPECT_EQ(MessageGetSecurityLvl(m), 4u);
    EXPECT_EQ(MessageGetGuarantyLvl(m), 2u);
    EXPECT_EQ(qortest::Print(MessageGetValue(m)),
              Printed(("((time) 25.000000 (uint) 1 (uint) 2107 (objval) ((objid) " +
                       std::string(kB) + " (uint) 42))")));
    Pump();
    EXPECT_NE(p->timerId, 0u);  // the timer adapter's id came back
}

// Processor results for malformed, wrong and stale messages.
TEST_F(KeyExchange, ValidationTable) {
    Adapter& a = Of(kA);
    Peer* p = a.Create(Id(kB).get());
    const std::string module = Text(a.module);
    // The value is held as a function, so each row builds its own value when its turn comes and
    // may alter it freely.
    struct Row {
        const char* what;
        std::function<UniquePtr<ObjVal>()> value;
        int expected;
    };
    auto parsed = [](std::string text) {
        // The text is captured by value because the returned function runs long after the argument
        // is gone.
        return [text] { return UniquePtr<ObjVal>{qortest::Parse(text)}; };
    };
    const std::vector<Row> engage = {
        {"valid", [&] { return EngageValue("((uint) 1)"); }, kEvEngage},
        {"one suite of several", [&] { return EngageValue("((uint) 0 (uint) 1 (uint) 5)"); },
         kEvEngage},
        {"no common suite", [&] { return EngageValue("((uint) 2 (uint) 3)"); }, kEvIncompatible},
        {"suite not a uint", [&] { return EngageValue("((int) 1)"); }, kResMalformed},
        {"wrong module", [&] { return EngageValue("((uint) 1)", "1.2.3.4"); }, kResWrongIds},
        {"wrong receiver", [&] { return EngageValue("((uint) 1)", nullptr, kStranger); },
         kResWrongIds},
        {"four elements",
         parsed("((int) 2101 (objid) " + module + " (objid) 4.1.1.1 (octstr) 00:01)"),
         kResMalformed},
        {"wrong command",
         [&] {
             auto v = EngageValue("((uint) 1)");
             // Everything except the tag stays valid, so the result can come from the tag alone.
             ObjValUpdateInt(v.get(), 0, 2100);
             return v;
         },
         kResWrongCommand},
        {"DH value 1",
         parsed("((int) 2101 (objid) " + module +
                " (objid) 4.1.1.1 (octstr) 00:01:00:01:00:01 (objval) ((uint) 1))"),
         kResMalformed},
        {"DH value not packed",
         parsed("((int) 2101 (objid) " + module +
                " (objid) 4.1.1.1 (octstr) 01:02 (objval) ((uint) 1))"),
         kResMalformed},
    };
    for (const Row& row : engage) {
        UniquePtr<ObjVal> v = row.value();
        UniquePtr<Message> m{RequestTo(kA, kB, kLockEngage, 16, v.get())};
        // The processor is called directly, past the level checks and the state machine. It
        // returns either an event for the state machine (kEv) or the reason for refusing the
        // message (kRes), and the message stays with the test.
        EXPECT_EQ(ProcessEngageRequest(a, *p, m.get()), row.expected) << row.what;
    }
    // A well-formed reply with a value other than 2101 counts as an incompatible peer and not as
    // malformed, so it is handled as an event.
    const std::vector<Row> confirmReply = {
        {"valid", parsed("((int) 2105 (objid) " + module + " (objid) 4.1.1.1 (uint) 2101)"),
         kEvConfirmReply},
        {"other value", parsed("((int) 2105 (objid) " + module + " (objid) 4.1.1.1 (uint) 2102)"),
         kEvIncompatible},
        {"wrong tag", parsed("((int) 2104 (objid) " + module + " (objid) 4.1.1.1 (uint) 2101)"),
         kResWrongCommand},
        {"three elements", parsed("((int) 2105 (objid) " + module + " (objid) 4.1.1.1)"),
         kResMalformed},
        {"wrong receiver",
         parsed("((int) 2105 (objid) " + module + " (objid) 4.1.1.2 (uint) 2101)"), kResWrongIds},
    };
    for (const Row& row : confirmReply) {
        UniquePtr<ObjVal> v = row.value();
        UniquePtr<Message> m{RequestTo(kA, kB, kLockConfirm, 4, v.get())};
        EXPECT_EQ(ProcessConfirmReply(a, *p, m.get()), row.expected) << row.what;
    }
    // A wrong tag is reported as malformed here, whereas the Engage and Confirm processors have a
    // result of their own for it. The id has to name the receiver, so B's id in a message to A is
    // wrong.
    const std::vector<Row> negative = {
        {"valid", parsed("((int) 2103 (objid) " + module + " (objid) 4.1.1.1)"), kEvIncompatible},
        {"wrong tag", parsed("((int) 2102 (objid) " + module + " (objid) 4.1.1.1)"), kResMalformed},
        {"names the peer", parsed("((int) 2103 (objid) " + module + " (objid) 4.1.1.2)"),
         kResWrongIds},
    };
    for (const Row& row : negative) {
        UniquePtr<ObjVal> v = row.value();
        UniquePtr<Message> m{RequestTo(kA, kB, kLockEngage, 16, v.get())};
        EXPECT_EQ(ProcessNegativeEngage(a, *p, m.get()), row.expected) << row.what;
    }
}

// Stale requests, and key texts that open but hold no proper key lists.
TEST_F(KeyExchange, StaleRequestsAndBadKeyTexts) {
    Establish();
    Adapter& a = Of(kA);
    Peer* p = Record(kA);
    Peer* pb = Record(kB);
    auto refresh = [&](const ObjVal* mac, const ObjVal* des, uint32_t created) {
        // Sealed under B's KEK, the text opens on A's side whatever the lists contain. A malformed
        // result below therefore comes from the lists and not from a failed opening.
        UniquePtr<Octstr> text{SealKeys(pb->kek.get(), mac, des)};
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowOctstr(v.get(), text.get());
        UniquePtr<Message> m{RequestTo(kA, kB, kLockRefresh, 8, v.get())};
        const TimeVal t{created, 0};
        MessageSetCreateTime(m.get(), &t);
        return ProcessRefreshRequest(a, *p, m.get());
    };
    const uint32_t last = p->lastRequestTime;
    ASSERT_NE(last, 0u);
    // One second older than the last accepted request is stale, while the same second is still
    // accepted. This lets a request follow another within one second, at the resolution of the
    // stored time.
    EXPECT_EQ(refresh(pb->outMac.get(), pb->outDes.get(), last - 1), kResStale);
    EXPECT_EQ(refresh(pb->outMac.get(), pb->outDes.get(), last), kEvRefreshRequest);

    auto keys = [](int n, int bytes) {
        UniquePtr<ObjVal> list{_ObjValCreate()};
        for (int i = 0; i < n; ++i) {
            // Key i is filled with the byte i + 1, so the keys differ from each other. The third
            // is all 0x03, which has even parity, and the sixteen-pair case is still accepted:
            // these checks look at counts and lengths.
            std::vector<uint8_t> k(bytes, static_cast<uint8_t>(i + 1));
            UniquePtr<Octstr> o{OctstrSetData(nullptr, k.data(), bytes)};
            ObjValGrowOctstr(list.get(), o.get());
        }
        return list;
    };
    struct Case {
        const char* what;
        int macs, macBytes, des, desBytes, expected;
    };
    // Accepted are 1 to 16 pairs with equally many MAC and DES keys, of 16 and 8 bytes. The rows
    // step just outside each limit: 17 pairs, none, 4 against 3, a 15-byte MAC key and a 9-byte
    // DES key.
    for (const Case& c : std::vector<Case>{{"one pair", 1, 16, 1, 8, kEvRefreshRequest},
                                           {"sixteen pairs", 16, 16, 16, 8, kEvRefreshRequest},
                                           {"seventeen pairs", 17, 16, 17, 8, kResMalformed},
                                           {"no pairs", 0, 16, 0, 8, kResMalformed},
                                           {"unequal counts", 4, 16, 3, 8, kResMalformed},
                                           {"short MAC key", 2, 15, 2, 8, kResMalformed},
                                           {"long DES key", 2, 16, 2, 9, kResMalformed}}) {
        auto mac = keys(c.macs, c.macBytes);
        auto des = keys(c.des, c.desBytes);
        // Using the last accepted time keeps the requests from being stale, also after a row that
        // was accepted, since the stored time then stays the same.
        EXPECT_EQ(refresh(mac.get(), des.get(), last), c.expected) << c.what;
    }
}

TEST_F(KeyExchange, RequestsWithoutRecordAre2102) {
    // The record for B shows that requests are matched to their sender: having some record does
    // not help a stranger.
    Of(kA).Create(Id(kB).get());
    UniquePtr<ObjVal> text{qortest::Parse("((octstr) 00)")};
    struct Case {
        uint32_t command;
        uint32_t level;
    };
    for (const Case& c : std::vector<Case>{{kLockConfirm, 16}, {kLockRefresh, 8}, {2199, 4}}) {
        qortest::capturedEvents.clear();
        EXPECT_EQ(Ask(kA, RequestTo(kA, kStranger, c.command, c.level, text.get())), 2102u)
            << c.command;
        EXPECT_EQ(Events(), std::vector<long>{10}) << c.command;
    }
    UniquePtr<ObjVal> v{qortest::Parse("((objid) " + std::string(kStranger) + ")")};
    EXPECT_EQ(Ask(kA, RequestTo(kA, kA, kLockReset, 1, v.get())), 2102u);
    // The refused requests left no record behind, so unknown agents cannot fill the table this
    // way.
    EXPECT_EQ(Of(kA).peers.size(), 1u);
}

TEST_F(KeyExchange, WrongLevelsAreEventTwelve) {
    // An unsigned Engage Request makes no record; with one it is event 12 (E
    // in idle answers 1).
    UniquePtr<ObjVal> good = EngageValue("((uint) 1)");
    EXPECT_EQ(Ask(kA, RequestTo(kA, kB, kLockEngage, 4, good.get())), 2102u);
    EXPECT_EQ(Events(), std::vector<long>{10});
    // With a record in place the same unsigned request reaches the state machine. The answer
    // changes from 2102 with event 10 to status 1 with event 30, and the state stays idle.
    Of(kA).Create(Id(kB).get());
    EXPECT_EQ(Ask(kA, RequestTo(kA, kB, kLockEngage, 4, good.get())), 1u);
    EXPECT_EQ(StateOf(kA), State::Idle);
    EXPECT_EQ(Events(), std::vector<long>{30});

    // A Confirm Reply at level 16 while A waits in state 3: event 12, A stays.
    Gate33(kA);
    while (!g_queue.empty() && StateOf(kA) != State::ConfirmSent) DeliverOne();
    ASSERT_EQ(StateOf(kA), State::ConfirmSent);
    Peer* pa = Record(kA);
    Message* reply = RequestTo(kA, kB, kLockConfirm, 16, nullptr);
    UniquePtr<ObjVal> v{qortest::Parse("((int) 2105 (objid) " + std::string(Text(Of(kA).module)) +
                                       " (objid) 4.1.1.1 (uint) 2101)")};
    // The handmade request is turned into a reply with status 0 and a valid Confirm Reply value,
    // so its level, 16 instead of 4, is all that is wrong.
    MessageRequest2Reply(reply, 0, v.get());
    MessageSetSource(reply, Id(kB).get(), nullptr);
    // The id has to be the expected one; otherwise the reply would be refused for its id, the case
    // of the next test, and the level would go unchecked.
    MessageSetId(reply, pa->expectedReply);
    ProcessReplyOnConn(a_, reply, pa);
    MessageDelete(reply);
    EXPECT_EQ(StateOf(kA), State::ConfirmSent);
    // The real one still completes the exchange.
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
}

TEST_F(KeyExchange, ReplyWithOtherIdIsEventTwelve) {
    g_agree = true;
    Gate33(kA);
    while (!g_queue.empty() && StateOf(kB) != State::EngageAnswered) DeliverOne();
    // The loop stops once B has answered, with B's real Engage Reply still undelivered. A is
    // therefore still waiting when the foreign reply comes in.
    Peer* pa = Record(kA);
    ASSERT_EQ(pa->state, State::EngageSent);
    Message* reply = RequestTo(kA, kB, kLockEngage, 16, nullptr);
    MessageRequest2Reply(reply, 0, nullptr);
    // The shift by 1000 makes the id differ from the awaited one. The reply must neither move the
    // state nor use up the expectation, so that the real reply still completes the exchange below.
    MessageSetId(reply, pa->expectedReply + 1000);
    qortest::capturedEvents.clear();
    ProcessReplyOnConn(a_, reply, pa);
    MessageDelete(reply);
    EXPECT_EQ(pa->state, State::EngageSent);
    EXPECT_EQ(Events(), std::vector<long>{30});
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
}

TEST_F(KeyExchange, BadDiffieHellmanValueInEngageReply) {
    Gate33(kA);
    // Deliver until B's Engage Reply is the next message, then spoil its DH value.
    while (!g_queue.empty()) {
        Message* m = g_queue.front();
        // B's Engage Reply is known by being a reply at level 16 with six elements. It is altered
        // while still queued, and its public value is element 3, as in the request.
        if (MessageGetType(m) == kMessageReply && MessageGetSecurityLvl(m) == 16 &&
            ObjValDim(MessageGetValue(m)) == 6) {
            UniquePtr<Octstr> one{OctstrSetData(nullptr, "\0\1\0\1\0\1", 6)};
            ObjValUpdateOctstr(MessageGetValue(m), 3, one.get());
            break;
        }
        DeliverOne();
    }
    // If no such reply came by, the loop would have emptied the queue, and the checks after it
    // would say nothing about a bad value.
    ASSERT_FALSE(g_queue.empty());
    qortest::capturedEvents.clear();
    DeliverOne();
    EXPECT_EQ(StateOf(kA), State::EngageSent);  // E>1
    EXPECT_EQ(Events(), std::vector<long>{30});
    // No KEK may come from a refused public value; A goes on waiting for an answer.
    EXPECT_FALSE(Record(kA)->kek);
}

TEST_F(KeyExchange, AgreementThatNeverEndsIsGivenUp) {
    g_agree = false;
    Gate33(kA);
    Pump();
    EXPECT_EQ(StateOf(kA), State::EngageSent);
    ASSERT_TRUE(g_pkep[kA].params);
    // A second start while waiting changes nothing.
    Gate33(kA);
    Pump();
    EXPECT_EQ(StateOf(kA), State::EngageSent);
    EXPECT_EQ(Events(), std::vector<long>{35});
    g_sessionCalls.clear();
    // The wait is 120 seconds in all: after 119 A still holds on, and one more second brings the
    // expiry that returns it to idle.
    Advance(119000);
    EXPECT_EQ(StateOf(kA), State::EngageSent);
    Advance(1000);
    EXPECT_EQ(StateOf(kA), State::Idle);
    EXPECT_EQ(g_sessionCalls, std::vector<std::string>{"4.1.1.1 reset"});
    // The agreement ends late: nothing goes out, the pending message is freed.
    CallContinuation(kA);
    EXPECT_TRUE(g_queue.empty());
    // B never heard of this attempt, because the Engage Request goes out just when the agreement
    // ends.
    EXPECT_EQ(StateOf(kB), State::Idle);
    // The next start runs a whole exchange.
    g_agree = true;
    Gate33(kA);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
}

TEST_F(KeyExchange, ContinuationAfterCrossingSendsNothing) {
    g_agree = false;
    Gate33(kA);
    Pump();
    // B's Engage Request arrives while A still waits for its agreement.
    g_agree = true;
    Gate33(kB);
    Pump();
    // A backs off although its own Engage Request was never sent, since starting the exchange
    // already put it in EngageSent. Its late agreement must not send that request afterwards.
    EXPECT_EQ(StateOf(kA), State::BackingOff);
    EXPECT_EQ(StateOf(kB), State::BackingOff);
    CallContinuation(kA);  // A's agreement, late
    EXPECT_TRUE(g_queue.empty());
    ResolveByBackOff();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
}

TEST_F(KeyExchange, Gates) {
    // Gate 44 without a record: nothing.
    Gate44(kA);
    EXPECT_TRUE(g_queue.empty());
    EXPECT_EQ(Of(kA).peers.size(), 0u);
    // Gate 55 without a record: logged.
    g_side = kA;
    EXPECT_EQ(LockProcessAlert(a_, kB, 4), 0);
    EXPECT_EQ(Events(), std::vector<long>{20});
    // Gate 44 with an expired KEK restarts with a new agreement.
    Establish();
    // A zero expiry time lies before the test clock, so the KEK counts as expired. The next key
    // change then goes to EngageSent and resets the session, where a valid KEK would lead to
    // RefreshSent.
    Record(kA)->kekExpiry = TimeVal{};
    Gate44(kA);
    EXPECT_EQ(StateOf(kA), State::EngageSent);
    Pump();
    EXPECT_EQ(g_sessionCalls.front(), "4.1.1.1 reset");
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    // Alert 4 with a record resets.
    g_side = kA;
    EXPECT_EQ(LockProcessAlert(a_, kB, 4), 0);
    EXPECT_EQ(StateOf(kA), State::Idle);
}

TEST_F(KeyExchange, DirectRequestsAndUnknownReplies) {
    UniquePtr<Message> m{RequestTo(kA, kB, kLockEngage, 16, nullptr)};
    // The direct form answers in place: the test's own message becomes the reply, with status 32,
    // and nothing has to be fetched from the queue.
    LockRequestDirect(a_, m.get());
    EXPECT_EQ(MessageReplyGetStatus(m.get()), 32u);
    Message* reply = RequestTo(kA, kB, kLockEngage, 16, nullptr);
    MessageRequest2Reply(reply, 0, nullptr);
    // The reply's id is freshly made and belongs to no request of A's, so it is logged as event
    // 15. The adapter takes the message over, as it does in DeliverOne.
    LockReply(a_, reply);
    EXPECT_EQ(Events(), std::vector<long>{15});
}

TEST_F(KeyExchange, AgreementEndingAfterExitSendsNothing) {
    g_agree = false;
    Gate33(kA);
    Pump();
    ASSERT_TRUE(g_pkep[kA].params);
    // The adapter and its records go while the agreement is still open. The continuation therefore
    // has to look the record up again and cannot rely on a pointer kept from before.
    DispatchDeleteAdapter(GetModule("LocalKeyExchangeAdapter"));
    CallContinuation(kA);  // the record is gone with its adapter: the message is freed
    EXPECT_TRUE(g_queue.empty());
}

// ---- the same exchange against two real encryption layers ----

EncryptionLayer* g_layerA = nullptr;
EncryptionLayer* g_layerB = nullptr;
// Chooses by the running side, for the same reason as the doubles do. Both pointers are valid just
// between the derived fixture's SetUp and the end of its TearDown.
EncryptionLayer& LayerOfSide() {
    return g_side == kA ? *g_layerA : *g_layerB;
}
int LayerInit(const char* peer, int direction, uint32_t suite, uint32_t uses, uint32_t bytes) {
    return LayerOfSide().SessionInit(peer, direction, suite, uses, bytes);
}
int LayerSetKeys(const char* peer, ObjVal* keys, int direction) {
    return LayerOfSide().SessionSetKeys(peer, keys, direction);
}
int LayerReset(const char* peer) {
    return LayerOfSide().SessionReset(peer);
}
int LayerHalt(const char* peer) {
    return LayerOfSide().SessionHalt(peer);
}
// Registration and gates stay with the doubles, so the layers take part through session calls, and
// suite 1 is still the one on offer.
const LockCryptBinding kLayers{DoubleRegister, DoubleGates, LayerInit,
                               LayerSetKeys,   LayerReset,  LayerHalt};

// Extends the fixture with one real encryption layer per agent. Sealed output is collected instead
// of being sent, and Carry or a wire_ hook passes it to the other layer for unsealing.
class KeyExchangeWithLayers : public KeyExchange {
  protected:
    void SetUp() override {
        KeyExchange::SetUp();
        g_layerA = &layerA_;
        g_layerB = &layerB_;
        // The adapters were installed under the doubles by the base SetUp; from here on their
        // session calls reach the layers.
        LockSetCryptBinding(&kLayers);
        for (auto [layer, side, peer] :
             {std::tuple{&layerA_, kA, kB}, std::tuple{&layerB_, kB, kA}}) {
            // The layer is tied to its own agent's adapter. StandInSign later compares against
            // this pointer to find out who is signing.
            layer->keyMgr = Side(side);
            // The layer asks its own key exchange for a session.
            layer->bootstrap = [this, side = std::string(side)](ObjVal* keyMgr, const char* p) {
                Gate33Of(side, keyMgr, p);
                return 0;
            };
            layer->network = [this, to = std::string(peer)](const char*, ObjVal* sealed) {
                sealed_.emplace_back(_ObjValCreate());
                // A copy is kept rather than the layer's pointer, so the sealed form can be
                // unsealed or examined later in the test.
                ObjValCpy(sealed_.back().get(), sealed);
                return 0;
            };
            layer->receive = [this](const char* origin, ObjVal* list, uint32_t kind,
                                    uint32_t level) {
                lastList_.reset(_ObjValCreate());
                ObjValCpy(lastList_.get(), list);
                received_.push_back(std::string(origin) + " " + std::to_string(kind) + " " +
                                    std::to_string(level));
                return 0;
            };
        }
    }
    void TearDown() override {
        sealed_.clear();
        KeyExchange::TearDown();
        // The pointers are cleared after the base TearDown, since a session call made while the
        // adapters are being deleted would go through them.
        g_layerA = g_layerB = nullptr;
    }
    void Gate33Of(const std::string& side, ObjVal* keyMgr, const char* peer) {
        g_side = side;
        EXPECT_EQ(LockInitialKeyExchange(keyMgr, peer), 0);
    }
    // A sealed level-4 message from one layer, unsealed by the other.
    int Carry(EncryptionLayer& from, const char* to, EncryptionLayer& at, const char* origin) {
        UniquePtr<ObjVal> m{qortest::Parse("((uint) 7)")};
        g_side = origin;
        // A status other than 0, such as a message held back until keys exist, is returned as it
        // is. In that case nothing new is in sealed_, so the unsealing below must not run.
        const int sealed = from.Seal(to, kSecurityEncrypted, m.get(), 1);
        if (sealed != 0) return sealed;
        return at.Unseal(origin, sealed_.back().get()) == 0 ? 0 : -1;
    }
    uint32_t LastIndex() {
        uint32_t level = 0, index = 0;
        ObjVal* payload = nullptr;
        EXPECT_EQ(MsgUnpackDefault(sealed_.back().get(), &level, &index, &payload), 0);
        // The unpacked payload belongs to this function; just the key index is of interest.
        _ObjValDelete(payload);
        return index;
    }

    EncryptionLayer layerA_, layerB_;
    std::vector<UniquePtr<ObjVal>> sealed_;
    std::vector<std::string> received_;
    UniquePtr<ObjVal> lastList_;  // the message list the last unseal delivered
};

TEST_F(KeyExchangeWithLayers, FirstSealedMessageCarriesKeyIndexOne) {
    // B's layer knows A (as unsealing A's signed Engage Request makes it).
    UniquePtr<ObjVal> hello{qortest::Parse("((uint) 1)")};
    (void)layerB_.Seal(kA, kSecuritySigned, hello.get(), 1);
    ASSERT_EQ(layerB_.SessionState(kA), kCryptStateNone);
    // A's first level-4 message asks for keys; it waits.
    EXPECT_EQ(Carry(layerA_, kB, layerB_, kA), kCryptSealPending);
    // Sealing found no keys and asked for them through the bootstrap hook, which started A's
    // exchange. Its messages are queued now and run in the Pump below.
    EXPECT_EQ(layerA_.SessionState(kB), kCryptStateStarting);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    EXPECT_EQ(layerA_.SessionState(kB), kCryptStateActive);
    EXPECT_EQ(layerB_.SessionState(kA), kCryptStateActive);
    // Now it goes, with the last pair of A's list, which B finds as index 1.
    EXPECT_EQ(Carry(layerA_, kB, layerB_, kA), 0);
    EXPECT_EQ(LastIndex(), 1u);
    EXPECT_EQ(Carry(layerB_, kA, layerA_, kB), 0);
    EXPECT_EQ(LastIndex(), 1u);
    // Two entries, one for each message sent after the keys were in place. The message that was
    // held back earlier is not among them, so a sender has to send it again.
    EXPECT_EQ(received_, (std::vector<std::string>{"4.1.1.1 1 4", "4.1.1.2 1 4"}));
    // After a refresh the new keys carry on from index 1 again.
    Gate44(kA);
    Pump();
    EXPECT_EQ(Carry(layerA_, kB, layerB_, kA), 0);
    EXPECT_EQ(LastIndex(), 1u);
}

using qortest::Bytes;

// The certificate manager's stand-in signer: a keyed digest under the
// signer's fixture key, the attached certificate naming the signer.
std::string g_lastSigner;
// Signs and verifies with one function: HMAC-MD5 over the encoded body, under a key made from the
// signer's name, so that another name or a changed body gives another digest. The result is copied
// out because the library's buffer is released here.
Bytes Digest(const ObjVal* body, const std::string& signer) {
    std::vector<uint8_t> bytes(ObjValEncodeSize(body));
    ObjValEncode(bytes.data(), bytes.size(), body);
    const std::string key = "fixture key of " + signer;
    uint8_t* mac = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(QORCryptHmacMD5Compute(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                     reinterpret_cast<const uint8_t*>(key.data()),
                                     static_cast<uint32_t>(key.size()), &mac, &len),
              0);
    Bytes out(mac, mac + len);
    QORCryptDigestDelete(mac);
    return out;
}
int StandInSign(ObjVal* lcm, const char*, const ObjVal* data, ObjVal** signedForm) {
    // There are two layers in these tests, so a handle that is not A's must be B's.
    const std::string signer = lcm == g_layerA->keyMgr ? kA : kB;
    UniquePtr<ObjVal> form{CertCreate()};
    EXPECT_EQ(CertSetSubject(form.get(), signer.c_str()), 0);
    ObjVal* out = _ObjValCreate();
    // The signed form is built from the outside in: [body, signature], where the body is [data,
    // certificates] and each certificate entry is [form, signature]. The pointers lead into out,
    // which the caller takes over at the end.
    ObjVal* body = ObjValExpand(out);
    ObjValCpy(ObjValExpand(body), data);
    ObjVal* entry = ObjValExpand(ObjValExpand(body));
    ObjValCpy(ObjValExpand(entry), form.get());
    // A placeholder that fills the certificate's signature slot; StandInVerify does not look at
    // it.
    UniquePtr<Octstr> certSig{OctstrSetData(nullptr, "ca", 2)};
    ObjValGrowOctstr(entry, certSig.get());
    // The digest covers the data and the attached certificate, so it is computed after both are in
    // place. Anything added to the body later would make verification fail.
    const Bytes d = Digest(body, signer);
    UniquePtr<Octstr> sig{OctstrSetData(nullptr, d.data(), static_cast<int32_t>(d.size()))};
    ObjValGrowOctstr(out, sig.get());
    *signedForm = out;
    return 0;
}
int StandInVerify(ObjVal*, Certificate* sender, const ObjVal* body, const Octstr* signature) {
    // Without a subject there is no name to make the key from, so the function returns 0 and
    // leaves g_lastSigner untouched.
    if (sender == nullptr || sender->Subject == nullptr) return 0;
    g_lastSigner = sender->Subject;
    const Bytes d = Digest(body, sender->Subject);
    return QORCryptDigestCmp(d.data(), static_cast<uint32_t>(d.size()), OctstrGetData(signature),
                             static_cast<uint32_t>(OctstrGetLen(signature)));
}

// The exchange's own messages travel sealed at their levels between the two
// layers: signed Engage and Confirm Requests, the Confirm Reply under the
// keys just agreed, the Refresh Request at level 8.
TEST_F(KeyExchangeWithLayers, ExchangeTravelsSealedAtItsLevels) {
    std::vector<std::string> levels;
    for (EncryptionLayer* layer : {&layerA_, &layerB_})
        _ObjValDelete(qor::PubChnlRegister(layer->channel, layer->keyMgr, nullptr, StandInSign,
                                           StandInVerify));
    // Each message between the agents passes through both layers before delivery: sealed by the
    // sender's, unsealed by the receiver's. A false result makes DeliverOne drop it, and the
    // exchange then stops short of Established.
    wire_ = [&](Message* m) {
        ObjId *from = nullptr, *to = nullptr;
        MessageGetSource(m, &from, nullptr);
        MessageGetDestination(m, &to, nullptr);
        const std::string origin = Text(from), peer = Text(to);
        EncryptionLayer& out = origin == kA ? layerA_ : layerB_;
        EncryptionLayer& in = origin == kA ? layerB_ : layerA_;
        const uint32_t level = MessageGetSecurityLvl(m);
        g_side = origin;
        const int sealed = out.Seal(peer.c_str(), level, m, MessageGetType(m));
        EXPECT_EQ(sealed, 0) << "level " << level;
        if (sealed != 0) return false;
        // Emptied first, so that a size of 1 afterwards means that this very unsealing delivered
        // exactly one message and lastList_ belongs to it.
        received_.clear();
        EXPECT_EQ(in.Unseal(origin.c_str(), sealed_.back().get()), 0) << "level " << level;
        levels.push_back(std::to_string(level) + (MessageGetType(m) == kMessageReply ? "r" : "q"));
        if (received_.size() != 1) return false;
        ObjValCpy(m, lastList_.get());  // what the receiver gets is what was unsealed
        return true;
    };
    Gate33(kA);
    Pump();
    EXPECT_EQ(StateOf(kA), State::Established);
    EXPECT_EQ(StateOf(kB), State::Established);
    EXPECT_EQ(g_lastSigner, kA);  // the Confirm Request, the last signed one
    Gate44(kB);
    Pump();
    EXPECT_EQ(StateOf(kB), State::Established);
    // The first four entries are the exchange: Engage Request, Engage Reply, Confirm Request,
    // Confirm Reply. The last two are B's refresh at level 8 and its answer at level 4; q marks a
    // request and r a reply.
    EXPECT_EQ(levels, (std::vector<std::string>{"16q", "16r", "16q", "4r", "8q", "4r"}));
    EXPECT_EQ(Carry(layerB_, kA, layerA_, kB), 0);
    EXPECT_EQ(LastIndex(), 1u);
}

}  // namespace
