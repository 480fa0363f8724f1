// The certificate agreement between two managers in one process, A (which
// starts, as its key exchange asks) and B. The test plays the message path:
// requests and replies queue in order and reach the addressee's manager with
// the local agent set to its agent; values cross in the binary form, as on
// the wire; timer requests are kept and fire when the test clock passes them.
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/lcm/lcm.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/certkit.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

using namespace qor;

namespace {

using qortest::Id;
using qortest::certid::kAlgorithm;
using qortest::certid::kKeyExchange;
using qortest::certid::kLcm;
using qortest::certid::kTimer;

constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
constexpr const char* kC = "4.1.1.3";
// The test's present. Each certificate is made with the certificate clock set to an earlier
// instant than this, so all of them have begun when a test runs.
constexpr TimeVal kNow{1700000000, 0};
// A missing id gives the empty string, which equals none of the agent constants, so callers can
// compare without a null check.
std::string Text(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "";
}

// ---- Certificates made once ----

struct Keys {
    // CA1 (serial 1) signs itself and CA2 (2, begun later); A holds a1 (10,
    // by CA1) and a2 (11, by CA2), B holds b1 (20, by CA1). For the refused
    // forms: c1 (30), a certificate of agent C by CA1 with b1's key, and
    // rogue (3), a CA certificate that b1's key made for itself.
    UniquePtr<Certificate> ca1, ca2, a1, a2, b1, c1, rogue;
};
// Made in SetUpTestSuite and deleted in TearDownTestSuite, so the keys are generated once for all
// tests. Tests work on copies and leave these as they are.
Keys* g_keys = nullptr;

// Replaces the signature of c with one by the key of by, taken over the 1997 form of c as it
// stands now. Subject and serial numbers must therefore be final before the call. The two may be
// the same certificate, as for CA1, and by must still hold its sign key.
void sign(const Certificate* by, Certificate* c) {
    DeleteSignature(c->Signature);
    UniquePtr<ObjVal> form{Cert1997FromCertificate(c)};
    c->Signature = ObjValSignature(by, form.get());
    ASSERT_NE(c->Signature, nullptr);
}

// Returns an unsigned certificate owned by the caller. The issuer is given only by its serial
// number, since every issuer here is called "CA"; sign must follow before the certificate can be
// verified.
Certificate* make(QORCryptGen* gen, int64_t at, const char* subject, uint32_t serial,
                  uint32_t issuer) {
    // Holds the certificate clock at kNow plus the offset until the function returns, so that the
    // new certificate begins then.
    qortest::FixedCertificateClock clock(qortest::Shifted(kNow, at));
    Certificate* c =
        PartiallyFilledNewCertificate(gen, 10000000, subject, kAlgorithm, kLcmKeyStrength);
    const TimeVal s{serial, 0};
    const TimeVal i{issuer, 0};
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(&i);
    c->Issuer = NameCopy("CA");
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    // The certificate's own parameters can stand in for the issuer's because every key here is
    // made with the same algorithm and strength.
    c->IssuerParameters = ParametersCopy(c->SubjectParameters);
    return c;
}

// A copy without the private half, as a peer would hold it. The original keeps its key, and the
// caller owns the copy.
Certificate* Public(const UniquePtr<Certificate>& c) {
    Certificate* p = CertificateCopy(c.get());
    DeleteSignKey(p->SignKey);
    // Cleared so that deleting the copy later does not free the key a second time.
    p->SignKey = nullptr;
    return p;
}

// ---- The message path ----

struct Continued {
    int which;
    std::string peer;
};
// Filled by the continuations, which are plain functions and have no fixture to write to; SetUp
// empties it for each test.
std::vector<Continued> g_continued;

// Plays the key exchange taking up its work again. The items read are those Pkep0 lays down: 1 is
// the peer id, 4 the pending message. The peer is kept as text, so the record does not depend on
// the id's lifetime.
void continuation(int which, ObjVal* params) {
    auto* peer = static_cast<ObjId*>(ItemPointer(params, 1));
    g_continued.push_back({which, Text(peer)});
    MessageDelete(static_cast<Message*>(ItemPointer(params, 4)));  // taken over
}
// Two separate functions, so that a test can tell which of two requests had its continuation
// carried through the agreement.
void firstContinuation(ObjVal* params) {
    continuation(1, params);
}
void secondContinuation(ObjVal* params) {
    continuation(2, params);
}

// One request to the timer adapter. Entries are never removed from the list, only marked not live,
// so an id remains the entry's index plus one.
struct Timer {
    uint32_t id;
    std::string agent;
    uint32_t due;  // test milliseconds
    uint32_t command;
    UniquePtr<ObjVal> argument;
    bool live;
};

class Path;
// The dispatcher slots are plain functions and reach the current test's path through this pointer.
// It must be set before any manager code sends.
Path* g_path = nullptr;

// Stands in for the dispatcher and the services behind it. Request and ReplyOut only put messages
// in a queue, which the fixture's Step empties one at a time, so a manager is never entered again
// from inside its own send. Direct alone answers within the call. The path owns whatever is still
// in queue or held.
class Path {
  public:
    std::deque<Message*> queue;
    std::deque<Message*> held;  // replies kept back while holdProbeReplies
    bool holdProbeReplies = false;
    bool bIsOld = false;  // B's manager does not know the version probe
    // One sequence for the managers' requests and for those the test makes, so an id names one
    // exchange. Both probeIds and injected_ depend on that.
    uint32_t nextId = 100;
    // Request writes this as the source of whatever is sent, so As must name the right agent
    // before any manager code runs.
    std::string current;            // the agent whose code runs
    std::vector<std::string> sent;  // "A>B 200121" per request between managers
    std::vector<Timer> timers;
    // Counts the messages that reach the key exchange's address, which are the replies to its
    // PKEP0 requests.
    uint32_t keyExchangeReplies = 0;
    // Counts direct store requests for the table of CA certificates; a refused message must leave
    // it unchanged.
    uint32_t caStores = 0;

    // A test may end with messages undelivered, for instance after a failed assertion, and these
    // are freed here.
    ~Path() {
        for (Message* m : queue) MessageDelete(m);
        for (Message* m : held) MessageDelete(m);
    }

    // Switches the process to the given agent. A new Path has an empty current, so the first call
    // of each test does reach SetLocalRobot.
    void As(const std::string& agent) {
        if (current == agent) return;
        current = agent;
        ASSERT_EQ(SetLocalRobot(agent.c_str()), 0);
    }

    static std::string Name(const std::string& agent) {
        return agent == kA ? "A" : agent == kB ? "B" : agent;
    }

    // The value as it comes out of the binary form.
    static void Wire(Message* m) {
        ObjVal* v = MessageGetValue(m);
        // A message without a value has nothing to encode and passes unchanged.
        if (v == nullptr) return;
        std::vector<unsigned char> bytes(ObjValEncodeSize(v));
        // The buffer has exactly the announced size, so the encoder must end at its last byte:
        // this also checks that the size function and the encoder agree.
        ASSERT_EQ(ObjValEncode(bytes.data(), bytes.size(), v), bytes.data() + bytes.size());
        UniquePtr<ObjVal> back{_ObjValCreate()};
        ASSERT_NE(ObjValDecode(bytes.data(), bytes.size(), back.get()), nullptr);
        MessageSetValue(m, back.get());
    }

    void Reply(Message* m, uint32_t status, const ObjVal* value = nullptr) {
        (void)MessageRequest2Reply(m, status, value);
        (void)MessageReplySetVersion(m, 1);
        // Queued and not handed over here, so the sender gets its answer only after its own call
        // has returned, as with a real service.
        queue.push_back(m);
    }

    // Takes over a message sent by a manager and gives it the next id. Timer requests are answered
    // on the spot and not recorded; requests to another manager are recorded in sent, put through
    // the binary form and queued, unless B plays an older manager that refuses the version probe.
    int Request(Message* m) {
        (void)MessageSetId(m, ++nextId);
        ObjId* agent = nullptr;
        ObjId* adapter = nullptr;
        MessageGetDestination(m, &agent, &adapter);
        // Only the managers send through the dispatcher here.
        MessageSetSource(m, Id(current.c_str()).get(), Id(kLcm).get());
        const uint32_t command = MessageRequestGetCommand(m);
        if (Text(adapter) == kTimer) {
            ObjVal* v = MessageGetValue(m);
            if (command == kTimerSetNoSkip) {
                TimeVal* delay = nullptr;
                uint32_t deliver = 0;
                // The timer request carries the delay in element 0, the command to deliver in
                // element 2 and, optionally, the argument for that command in element 3.
                ObjValQueryTime(v, 0, &delay);
                ObjValQueryUInt(v, 2, &deliver);
                UniquePtr<ObjVal> argument{_ObjValCreate()};
                // Without a fourth element the argument remains an empty value, which is what the
                // timer then delivers.
                if (ObjValDim(v) > 3) ObjValCpy(argument.get(), ItemList(v, 3));
                // Ids start at 1, so 0 can mean that none was given when a timer is retracted.
                const uint32_t id = static_cast<uint32_t>(timers.size()) + 1;
                // Only whole seconds of the delay count: a delay of 5 seconds asked for at 2000 ms
                // falls due at 7000 ms.
                timers.push_back({id, current, ClockMillis() + delay->seconds * 1000, deliver,
                                  std::move(argument), true});
                UniquePtr<ObjVal> answer{_ObjValCreate()};
                ObjValGrowUInt(answer.get(), id);
                Reply(m, kReplyOk, answer.get());
            } else {
                // Every other timer command is taken as a retraction by id. Id 0, an id never
                // given out and a timer that has fired or was retracted all get kReplyNoSuchItem.
                uint32_t id = 0;
                ObjValQueryUInt(v, 0, &id);
                const bool known = id >= 1 && id <= timers.size() && timers[id - 1].live;
                if (known) timers[id - 1].live = false;
                Reply(m, known ? kReplyOk : kReplyNoSuchItem);
            }
            return 0;
        }
        // Recorded before the older-peer case below, so a probe that B refuses still appears in
        // sent.
        sent.push_back(Name(current) + ">" + Name(Text(agent)) + " " + std::to_string(command));
        Wire(m);
        // The refusal comes from the path itself; B's manager never sees the probe.
        if (bIsOld && command == kLcmVersionProbe && Text(agent) == kB) {
            Reply(m, kReplyUnknownCommand);
            return 0;
        }
        queue.push_back(m);
        return 0;
    }

    // Answers a request to the database within the call by turning it into a successful reply.
    // Nothing is stored; the path only counts the stores of CA certificates.
    int Direct(Message* m) {
        ObjVal* v = MessageGetValue(m);
        // The table's name is item 1 of the list in element 0. A request without that list leaves
        // table null and is merely answered.
        const ObjVal* names = ItemList(v, 0);
        const char* table = names != nullptr ? ItemString(names, 1) : nullptr;
        if (MessageRequestGetCommand(m) == kDbStore && table != nullptr &&
            std::string(table) == kLcmTableCaCerts)
            ++caStores;
        (void)MessageRequest2Reply(m, kReplyOk, nullptr);
        (void)MessageReplySetVersion(m, 1);
        return 0;
    }

    // Takes over a reply made by a manager. With holdProbeReplies set, a reply to a version probe
    // goes to held, where it stays until a test moves it to the queue; other replies are queued as
    // usual.
    int ReplyOut(Message* m) {
        Wire(m);
        if (holdProbeReplies && probeIds.count(MessageGetId(m)) > 0) {
            held.push_back(m);
            return 0;
        }
        queue.push_back(m);
        return 0;
    }
    // Ids of the version probes sent, entered by requestSlot. A reply is recognised by its id,
    // since it is the id that ties it to its request.
    std::set<uint32_t> probeIds;
};

// Notes the id of a probe before Request assigns it. Request raises nextId first, so with nextId
// at 100 both this line's entry and the message get 101; the two must be changed together.
int requestSlot(Message* m) {
    if (MessageRequestGetCommand(m) == kLcmVersionProbe)
        g_path->probeIds.insert(g_path->nextId + 1);
    return g_path->Request(m);
}
int directSlot(Message* m) {
    return g_path->Direct(m);
}
int replySlot(Message* m) {
    return g_path->ReplyOut(m);
}

}  // namespace

namespace {

// Holds the two managers' states, a_ and b_, and drives them through the path. A test seeds the
// certificates, queues a PKEP0 or a hand-made request, and then pumps: Step picks the addressee's
// state, sets the local agent and calls that manager, whose own messages land in the same queue.
// Tests can stop between two messages or move the clock to fire timers.
class Agreement : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suiteScratch_ = new qortest::ScratchWorkDir;
        UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        g_keys = new Keys;
        Keys& k = *g_keys;
        // Issuers come before what they sign, and the offsets rise from -2000 to -700, so that
        // each certificate begins later than its issuer's.
        k.ca1.reset(make(gen.get(), -2000, "CA", 1, 1));
        sign(k.ca1.get(), k.ca1.get());
        k.ca2.reset(make(gen.get(), -1000, "CA", 2, 1));
        sign(k.ca1.get(), k.ca2.get());
        k.a1.reset(make(gen.get(), -900, kA, 10, 1));
        sign(k.ca1.get(), k.a1.get());
        k.a2.reset(make(gen.get(), -800, kA, 11, 2));
        sign(k.ca2.get(), k.a2.get());
        k.b1.reset(make(gen.get(), -700, kB, 20, 1));
        sign(k.ca1.get(), k.b1.get());
        // A copy of b1 keeps b1's key, so a tuple signed with b1 fits this certificate too.
        // Subject and serial number are changed before CA1 signs; the signature is genuine and
        // only the subject differs from B.
        k.c1.reset(CertificateCopy(k.b1.get()));
        DeleteSubject(k.c1->Subject);
        k.c1->Subject = SubjectCopy(kC);
        *k.c1->SerialNo = TimeVal{30, 0};
        sign(k.ca1.get(), k.c1.get());
        // Names itself as issuer (serial 3, issuer serial 3) and is signed with the key it
        // carries, b1's. It is consistent in itself, but no CA certificate the managers hold has
        // signed it.
        k.rogue.reset(CertificateCopy(k.b1.get()));
        DeleteSubject(k.rogue->Subject);
        k.rogue->Subject = SubjectCopy("CA");
        *k.rogue->SerialNo = TimeVal{3, 0};
        *k.rogue->IssuerSerialNo = TimeVal{3, 0};
        sign(k.b1.get(), k.rogue.get());
    }
    static void TearDownTestSuite() {
        delete g_keys;
        g_keys = nullptr;
        delete suiteScratch_;
    }

    void SetUp() override {
        FireInit();
        FDQORIOInit();
        path_ = std::make_unique<Path>();
        // Set before the slots are installed and the managers start, because the slots use it
        // without a check.
        g_path = path_.get();
        qor::ClockSet(kNow);
        // Timers count from 0 in each test, so a time-out set before any Advance falls due at
        // exactly its own length in milliseconds.
        qor::ClockSetMillis(0);
        DispatchSetup(kDispatchSlotRequest, requestSlot);
        DispatchSetup(kDispatchSlotRequestDirect, directSlot);
        DispatchSetup(kDispatchSlotReply, replySlot);
        LCMSetPkepContinuations(firstContinuation, secondContinuation);
        g_continued.clear();
        // Each manager starts and ends with its own agent as the local one; the process has just
        // one local agent at a time.
        path_->As(kA);
        EXPECT_EQ(LCMInit(a_.get(), nullptr), 0);
        path_->As(kB);
        EXPECT_EQ(LCMInit(b_.get(), nullptr), 0);
        // Drops what the start of the managers logged, so tests compare only the texts they cause.
        capture_.Clear();
    }
    void TearDown() override {
        // Both managers end while the path and the slots still stand, since they may send on their
        // way out. Only then is the path deleted, with the messages left in it, and the slots are
        // taken down.
        path_->As(kA);
        LCMExit(a_.get(), nullptr);
        path_->As(kB);
        LCMExit(b_.get(), nullptr);
        LCMSetPkepContinuations(nullptr, nullptr);
        path_.reset();
        g_path = nullptr;
        DispatchExit();
        ReplyCallBackClear();
        qor::ClockReset();
        ResetLocalRobot(nullptr);
        BaselibRefresh();
        FDQORIOExit();
        FireExit();
    }

    ObjVal* A() { return a_.get(); }
    ObjVal* B() { return b_.get(); }

    // Own certificates with their sign keys, CA certificates without.
    void Seed(ObjVal* m, std::initializer_list<const Certificate*> cas,
              std::initializer_list<const Certificate*> own) {
        for (const Certificate* c : cas) {
            // Copies, so that no manager's list points into g_keys, which later tests need
            // unchanged.
            Certificate* p = CertificateCopy(c);
            DeleteSignKey(p->SignKey);
            p->SignKey = nullptr;
            AddCertificate(OurCACertificates(m), p);
        }
        for (const Certificate* c : own) AddCertificate(MyLCMCertificates(m), CertificateCopy(c));
        // Chosen after all own certificates are in the list; with a1 and a2 in it, A's choice is
        // a2.
        if (own.size() > 0) SetMyBestLCMCertificate(m);
    }
    // Same issuer: a1 and b1 by CA1.
    void SeedSameIssuer() {
        Seed(A(), {g_keys->ca1.get()}, {g_keys->a1.get()});
        Seed(B(), {g_keys->ca1.get()}, {g_keys->b1.get()});
    }
    // A prefers a2 (by CA2, which CA1 issued); B knows only CA1.
    void SeedCommonOlderIssuer() {
        Seed(A(), {g_keys->ca1.get(), g_keys->ca2.get()}, {g_keys->a1.get(), g_keys->a2.get()});
        Seed(B(), {g_keys->ca1.get()}, {g_keys->b1.get()});
        // The four-message path depends on this choice: with a1 preferred, both sides would have
        // CA1 as issuer.
        ASSERT_EQ(qortest::SerialOf(PreferredLCMCertificate(A())), "11.0");
    }

    // Makes a request without going through Path::Request, so it sets source and id itself. The
    // value does not pass the binary form either, which lets a PKEP0 carry pointers within the
    // process. The caller must queue the message.
    Message* NewRequest(const char* fromAgent, const char* fromAdapter, const char* toAgent,
                        uint32_t command, const ObjVal* value) {
        Message* m = MessageRequestCreate(nullptr);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        // The owner is built from agent and adapter: for A it begins 2.1.1.4.1.1.1 and ends with
        // the adapter's id.
        const std::string owner = std::string("2.1.1.") + fromAgent + "." + fromAdapter;
        MessageRequestSetOwner(m, Id(owner.c_str()).get());
        MessageSetSource(m, Id(fromAgent).get(), Id(fromAdapter).get());
        MessageSetDestination(m, Id(toAgent).get(), Id(kLcm).get());
        MessageSetSecurityLvl(m, kSecurityPlain);
        MessageSetGuarantyLvl(m, kGuarantyNone);
        if (value != nullptr) MessageSetValue(m, value);
        (void)MessageSetId(m, ++path_->nextId);
        injected_.insert(path_->nextId);
        return m;
    }

    // A's key exchange asks for an agreement with peer; which continuation.
    void Pkep0(int which, const char* peer = kB) {
        // The value holds only a bare pointer to the peer id, which must last as long as the saved
        // parameters. The vector owns the ids through pointers, so its growth does not move them,
        // and it outlives TearDown.
        peers_.push_back(Id(peer));
        UniquePtr<ObjVal> v{_ObjValCreate()};
        // The items in order: continuation, peer, two unused pointers, pending message, and a
        // number. The function continuation reads items 1 and 4 of this layout back.
        ObjValGrowPointer(
            v.get(), reinterpret_cast<void*>(which == 1 ? firstContinuation : secondContinuation));
        ObjValGrowPointer(v.get(), peers_.back().get());
        ObjValGrowPointer(v.get(), nullptr);
        ObjValGrowPointer(v.get(), nullptr);
        ObjValGrowPointer(v.get(), MessageRequestCreate(nullptr));  // the pending message
        ObjValGrowInt(v.get(), 0);
        path_->queue.push_back(NewRequest(kA, kKeyExchange, kA, kLcmPkep0, v.get()));
    }

    // Hands over one queued message; false when there is none.
    bool Step(uint32_t* command = nullptr) {
        if (path_->queue.empty()) return false;
        Message* m = path_->queue.front();
        path_->queue.pop_front();
        ObjId* agent = nullptr;
        ObjId* adapter = nullptr;
        MessageGetDestination(m, &agent, &adapter);
        const std::string to = Text(agent);
        // Anyone other than A and B has no manager here; messages to them are deleted below.
        ObjVal* lcm = to == kA ? A() : to == kB ? B() : nullptr;
        // The type matters as well as the id: the injected request carries the same id as its
        // reply and must still reach the manager.
        const bool toInjector =
            MessageGetType(m) != kMessageRequest && injected_.count(MessageGetId(m)) > 0;
        if (lcm == nullptr || Text(adapter) != kLcm || toInjector) {
            if (Text(adapter) == kKeyExchange) ++path_->keyExchangeReplies;
            MessageDelete(m);
            return true;
        }
        // Must come before the call, since the manager works and sends as the local agent.
        path_->As(to);
        if (MessageGetType(m) == kMessageRequest) {
            // Set for requests only, so a reply handled in between leaves the caller's variable as
            // it was.
            if (command != nullptr) *command = MessageRequestGetCommand(m);
            LCMRequest(lcm, m);
        } else {
            LCMReply(lcm, m);
        }
        return true;
    }
    void Pump() {
        // Also handles what the handling itself queues, and so returns only when both managers
        // have gone quiet.
        while (Step()) {
        }
    }
    // Hands over messages until the request command has been handled.
    void PumpThrough(uint32_t command) {
        // Stops directly after the request was handled, with the answers to it still in the queue,
        // so a test can look at one side before the other has moved. If the queue runs dry first,
        // the assertion below fails.
        uint32_t handled = 0;
        while (handled != command && Step(&handled)) {
        }
        ASSERT_EQ(handled, command);
    }
    // Moves the test clock on, firing the timers that come due.
    void Advance(uint32_t ms) {
        // The clock moves first, and a timer due exactly now fires. Requests are only queued
        // inside the loop and handed over after it: a manager that sets a new timer while handling
        // one would otherwise grow the list being walked.
        qor::ClockAdvance(ms);
        for (Timer& t : path_->timers) {
            if (!t.live || t.due > ClockMillis()) continue;
            // A timer fires once; retracting it afterwards gets kReplyNoSuchItem.
            t.live = false;
            path_->queue.push_back(
                NewRequest(t.agent.c_str(), kTimer, t.agent.c_str(), t.command, t.argument.get()));
        }
        Pump();
    }
    // Time-outs of saved parameters still pending.
    size_t LiveTimers() {
        size_t n = 0;
        // Timers for other commands are left out, so the count is that of the parameters still
        // waiting.
        for (const Timer& t : path_->timers) n += t.live && t.command == kLcmPkepExpired ? 1 : 0;
        return n;
    }

    // The agreement's messages between the managers, in order.
    std::vector<std::string> Pkeps() {
        // The pattern takes in 200121 to 200124 and leaves out the version probe, 200142.
        std::vector<std::string> out;
        for (const std::string& s : path_->sent)
            if (s.find(" 20012") != std::string::npos) out.push_back(s);
        return out;
    }
    // Serial number of the peer's certificate for messages coming in, or "-" when none is set.
    static std::string In(ObjVal* m, const char* peer) {
        return qortest::SerialOf(CertificateFromSubject(IncomingLCMCertificates(m), peer));
    }
    // Serial number of our own certificate used towards the peer, or "-" when none is set.
    static std::string Out(ObjVal* m, const char* peer) {
        return qortest::SerialOf(CertificateFromSubject(OutgoingLCMCertificates(m), peer));
    }
    // Serial numbers and subjects of the lists a peer can change.
    static std::string Lists(ObjVal* m) {
        // Each list ends with a bar, so a certificate that moves from one list to another changes
        // the text even if the total stays the same.
        std::string out;
        for (Certificates* set :
             {YourLCMCertificates(m), UncheckedLCMCertificates(m), OurCACertificates(m),
              IncomingLCMCertificates(m), OutgoingLCMCertificates(m)}) {
            // Sorts the manager's own list in place, so that two snapshots differ only by content
            // and not by order.
            SortBySerialNo(set);
            for (uint32_t i = 0; i < CertificateCount(set); ++i) {
                const Certificate* c = SelectCertificate(set, static_cast<int32_t>(i));
                out +=
                    qortest::SerialOf(c) + "/" + (c->Subject != nullptr ? c->Subject : "-") + " ";
            }
            out += "| ";
        }
        return out;
    }

    // A message signed by from for to passes to's check.
    void ExpectSignedChannel(ObjVal* from, const char* fromAgent, ObjVal* to, const char* toAgent) {
        path_->As(fromAgent);
        UniquePtr<ObjVal> data{_ObjValCreate()};
        ObjValGrowUInt(data.get(), 7);
        ObjVal* made = nullptr;
        ASSERT_EQ(LCMSignMsg(from, toAgent, data.get(), &made), 0) << fromAgent;
        UniquePtr<ObjVal> signedForm{made};
        // Element 0 of the signed form is the body and element 1 the signature. Body and form
        // point into made, which signedForm keeps until the end.
        ObjVal* body = ItemList(made, 0);
        ObjVal* form = ItemList(ItemList(ItemList(body, 1), 0), 0);
        Octstr* signature = nullptr;
        ObjValQueryOctstr(made, 1, &signature);
        // Only subject and serial number are filled in, without a key, so the receiver has to find
        // the key in its own lists. That is what shows the agreement took hold on both sides.
        UniquePtr<Certificate> sender{NewCertificate()};
        sender->Subject = SubjectCopy(CertGetSubject(form));
        sender->SerialNo = SerialNoCopy(CertGetSerialNo(form));
        path_->As(toAgent);
        EXPECT_EQ(LCMVerifiesMsg(to, sender.get(), body, signature), 1) << fromAgent;
    }

    // Texts logged with LCMLog since the last ClearTexts.
    std::vector<std::string> Texts() {
        // New log entries are added to texts_, so a text read by one call of Logged is still there
        // for the next.
        const std::string prefix = "Certificate manager: ";
        for (const std::string& e : capture_.Logged(kLogModuleLcm)) {
            // Cuts the entry after its first colon and blank, then the manager's own prefix if
            // present, so "x: Certificate manager: PKEP1." becomes "PKEP1.".
            const std::string text = e.substr(e.find(": ") + 2);
            texts_.push_back(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
        }
        return texts_;
    }
    void ClearTexts() {
        (void)Texts();
        texts_.clear();
    }
    bool Logged(const std::string& text) {
        // Compares whole texts: "PKEP1." does not match "PKEP1...".
        for (const std::string& t : Texts())
            if (t == text) return true;
        return false;
    }

    static inline qortest::ScratchWorkDir* suiteScratch_ = nullptr;
    qortest::LogCapture capture_;
    std::unique_ptr<Path> path_;
    UniquePtr<ObjVal> a_{_ObjValCreate()};
    UniquePtr<ObjVal> b_{_ObjValCreate()};
    std::vector<UniquePtr<ObjId>> peers_;
    std::vector<std::string> texts_;
    std::set<uint32_t> injected_;  // requests the test made: their replies end here
};

TEST_F(Agreement, SameIssuerAgreesInTwoMessagesAfterTheVersionProbe) {
    SeedSameIssuer();
    Pkep0(1);
    // PKEP2 is still in the queue here, so B's side is complete and A's has not begun.
    PumpThrough(kLcmPkep1);
    // B has set both lists at PKEP1, A nothing yet.
    EXPECT_EQ(In(B(), kA), "10.0");
    EXPECT_EQ(Out(B(), kA), "20.0");
    EXPECT_EQ(In(A(), kB), "-");
    EXPECT_TRUE(g_continued.empty());
    Pump();
    EXPECT_EQ(path_->sent, (std::vector<std::string>{"A>B 200142", "A>B 200121", "B>A 200122"}));
    EXPECT_EQ(In(A(), kB), "20.0");
    EXPECT_EQ(Out(A(), kB), "10.0");
    ASSERT_EQ(g_continued.size(), 1u);
    EXPECT_EQ(g_continued[0].which, 1);
    EXPECT_EQ(g_continued[0].peer, kB);
    // The saved parameters must go with the continuation, or the time-out would later free a
    // message already handed on.
    EXPECT_EQ(LCMFindPkepParameters(A(), kB), nullptr);
    EXPECT_EQ(LiveTimers(), 0u) << "the time-out went with the parameters";
    EXPECT_EQ(path_->keyExchangeReplies, 1u);
    EXPECT_EQ(LCMAgentVersion(A(), kB), kLcmVersion2001);
    EXPECT_EQ(LCMAgentVersion(B(), kA), kLcmVersion2001);
    ExpectSignedChannel(A(), kA, B(), kB);
    ExpectSignedChannel(B(), kB, A(), kA);

    // B's version is known now: the next agreement starts with PKEP1.
    path_->sent.clear();
    Pkep0(2);
    Pump();
    EXPECT_EQ(path_->sent, (std::vector<std::string>{"A>B 200121", "B>A 200122"}));
    ASSERT_EQ(g_continued.size(), 2u);
    EXPECT_EQ(g_continued[1].which, 2);
}

TEST_F(Agreement, DifferentIssuersAgreeInFourMessagesOnTheCommonOlderIssuer) {
    SeedCommonOlderIssuer();
    // With B's version already known, PKEP1 goes out without a probe.
    LcmRecordVersion(A(), kB);
    Pkep0(1);
    PumpThrough(kLcmPkep1);
    EXPECT_EQ(In(B(), kA), "-") << "B sets nothing at PKEP1 on this path";
    EXPECT_EQ(Out(B(), kA), "-");
    PumpThrough(kLcmPkep3);
    EXPECT_EQ(In(B(), kA), "11.0");
    EXPECT_EQ(Out(B(), kA), "20.0");
    EXPECT_EQ(In(A(), kB), "-");
    // B was seeded with CA1 only, so finding serial 2 in its list shows that CA2 came with A's
    // message; the single store below shows it was also saved.
    const TimeVal two{2, 0};
    EXPECT_NE(CertificateFromSerialNo(OurCACertificates(B()), &two), nullptr)
        << "CA2 from A, verified by CA1";
    EXPECT_EQ(path_->caStores, 1u);
    Pump();
    EXPECT_EQ(Pkeps(),
              (std::vector<std::string>{"A>B 200121", "B>A 200122", "A>B 200123", "B>A 200124"}));
    EXPECT_EQ(In(A(), kB), "20.0");
    EXPECT_EQ(Out(A(), kB), "11.0");
    ASSERT_EQ(g_continued.size(), 1u);
    EXPECT_EQ(LiveTimers(), 0u);
    ExpectSignedChannel(A(), kA, B(), kB);
    ExpectSignedChannel(B(), kB, A(), kA);
    // Both managers log into the same capture: the brackets of 1 and 3 come from B, which handles
    // them, those of 2 and 4 from A.
    for (const char* bracket :
         {"PKEP1...", "PKEP1.", "PKEP2...", "PKEP2.", "PKEP3...", "PKEP3.", "PKEP4...", "PKEP4."})
        EXPECT_TRUE(Logged(bracket)) << bracket;
}

// B's refusal of the probe counts as an answer: A runs the continuation without any PKEP message,
// removes the parameters and records no version for B.
TEST_F(Agreement, AnOlderPeerManagerLetsTheKeyExchangeGoOnAtOnce) {
    SeedSameIssuer();
    path_->bIsOld = true;
    Pkep0(1);
    Pump();
    EXPECT_EQ(path_->sent, std::vector<std::string>{"A>B 200142"});
    EXPECT_TRUE(Pkeps().empty());
    ASSERT_EQ(g_continued.size(), 1u);
    EXPECT_EQ(LCMFindPkepParameters(A(), kB), nullptr);
    EXPECT_EQ(LCMAgentVersion(A(), kB), 0u);
    EXPECT_TRUE(Logged("PKEP0."));
}

// The probe's reply is kept back until the time-out has removed the parameters, and is then
// delivered. It finds nothing to go on with, so neither PKEP1 nor the continuation may follow.
TEST_F(Agreement, AVersionReplyAfterTheParametersWentIsOnlyLogged) {
    SeedSameIssuer();
    path_->holdProbeReplies = true;
    Pkep0(1);
    Pump();
    ASSERT_EQ(path_->held.size(), 1u);
    ASSERT_NE(LCMFindPkepParameters(A(), kB), nullptr);
    Advance(kLcmPkepTimeout * 1000);  // the pending message is freed here
    EXPECT_EQ(LCMFindPkepParameters(A(), kB), nullptr);
    // Drops the texts of the time-out, so only the late reply's text remains to compare.
    capture_.Clear();
    path_->queue.push_back(path_->held.front());
    // The queue owns the message from here; left in held as well, it would be freed twice.
    path_->held.clear();
    Pump();
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "Received version reply of 4.1.1.2, but lost its Lock state"});
    EXPECT_TRUE(Pkeps().empty());
    EXPECT_TRUE(g_continued.empty());
}

// A is given no certificates at all, so after PKEP0 only the time-out is left to end the wait.
TEST_F(Agreement, WithoutAPreferredCertificateTheTimeOutEndsIt) {
    Seed(B(), {g_keys->ca1.get()}, {g_keys->b1.get()});
    LcmRecordVersion(A(), kB);
    Pkep0(1);
    Pump();
    EXPECT_TRUE(path_->sent.empty()) << "no PKEP1 without a preferred certificate";
    ASSERT_NE(LCMFindPkepParameters(A(), kB), nullptr);
    ASSERT_EQ(LiveTimers(), 1u);
    // The timer was set at 0 ms, so one millisecond short of the time-out it must not fire, and
    // the next millisecond must fire it.
    Advance(kLcmPkepTimeout * 1000 - 1);
    EXPECT_NE(LCMFindPkepParameters(A(), kB), nullptr);
    Advance(1);
    EXPECT_EQ(LCMFindPkepParameters(A(), kB), nullptr);
    EXPECT_TRUE(g_continued.empty());
    EXPECT_EQ(LiveTimers(), 0u);
}

// Both requests are queued before either is handled, so the second arrives while the first still
// waits for B's version.
TEST_F(Agreement, ASecondRequestReplacesTheFirstAndOnlyItsContinuationRuns) {
    SeedSameIssuer();
    Pkep0(1);
    Pkep0(2);
    Pump();  // the first pending message is freed once, the second handed on
    ASSERT_EQ(g_continued.size(), 1u);
    EXPECT_EQ(g_continued[0].which, 2);
    EXPECT_EQ(LiveTimers(), 0u) << "both time-outs retracted";
    // The list keeps retracted timers, so its size counts those ever set, while LiveTimers counts
    // what is left.
    EXPECT_EQ(path_->timers.size(), 2u) << "one time-out each";
    EXPECT_EQ(In(A(), kB), "20.0");
}

// Each message is well formed and carries a genuine signature where the form has one, so only the
// content under test can cause the refusal: a certificate naming another agent, or a CA
// certificate that no known one verifies.
TEST_F(Agreement, APeerSpeaksOnlyForItselfAndBringsNoUnverifiedAuthority) {
    SeedCommonOlderIssuer();
    const Keys& k = *g_keys;
    // B's own Your knows a1, as after a PKEP1 from A.
    AddCertificate(YourLCMCertificates(B()), Public(g_keys->a1));

    // The form in which a certificate travels, with the sign key left empty.
    auto flat = [](const Certificate* c) {
        return UniquePtr<ObjVal>{ObjValWithEmptySignKeyFromCertificate(c)};
    };
    // [TIME serial, OBJVAL first, OBJVAL second] signed with signer.
    auto signedTuple = [&](uint32_t serial, const Certificate* first, const Certificate* second,
                           const Certificate* signer, UniquePtr<ObjVal>& tuple) {
        // Tuple and signature are both needed for the message, so the tuple comes back through the
        // parameter. The signature covers the serial number and both certificates, in this order.
        tuple.reset(_ObjValCreate());
        const TimeVal s{serial, 0};
        ObjValGrowTime(tuple.get(), &s);
        ObjValGrowObjVal(tuple.get(), flat(first).get());
        ObjValGrowObjVal(tuple.get(), flat(second).get());
        return UniquePtr<Octstr>{ObjValSignature(signer, tuple.get())};
    };
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        uint32_t command;
        // Searched for in sent by its number, so any manager sending it would fail the case.
        uint32_t forbidden;  // the answer that must not go out
        std::string text;
    };
    std::vector<std::pair<Case, UniquePtr<ObjVal>>> cases;
    {
        // Full PKEP2 whose Cb is C's certificate.
        UniquePtr<ObjVal> tuple;
        // Serial 10 names a1, the certificate of A, and b1's key fits the one in c1: only the
        // subject, C instead of B, is out of place.
        UniquePtr<Octstr> sig = signedTuple(10, k.c1.get(), k.ca1.get(), k.b1.get(), tuple);
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowObjVal(v.get(), flat(k.b1.get()).get());
        ObjValGrowObjVal(v.get(), tuple.get());
        ObjValGrowOctstr(v.get(), sig.get());
        cases.emplace_back(
            Case{"PKEP2, foreign Cb", kB, kA, kLcmPkep2, kLcmPkep3,
                 "PKEP2: certificate 30.0 from 4.1.1.2 names 4.1.1.3 as its subject"},
            std::move(v));
    }
    {
        // Full PKEP2 whose Cb comes with a CA certificate b1's key made.
        UniquePtr<ObjVal> tuple;
        // Here Cb is B's own certificate and the signature holds; the CA certificate beside it is
        // what must be refused.
        UniquePtr<Octstr> sig = signedTuple(10, k.b1.get(), k.rogue.get(), k.b1.get(), tuple);
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowObjVal(v.get(), flat(k.b1.get()).get());
        ObjValGrowObjVal(v.get(), tuple.get());
        ObjValGrowOctstr(v.get(), sig.get());
        cases.emplace_back(
            Case{
                "PKEP2, unverifiable CA", kB, kA, kLcmPkep2, kLcmPkep3,
                "PKEP2: CA certificate 3.0 from 4.1.1.2 is not verified by a known CA certificate"},
            std::move(v));
    }
    {
        // PKEP3 whose Ca comes with that CA certificate.
        UniquePtr<ObjVal> tuple;
        // Serial 20 names b1, and a1 signs. The outer serial 10 lets B find a1 in the list filled
        // above, so the check gets as far as the CA certificate.
        UniquePtr<Octstr> sig = signedTuple(20, k.a2.get(), k.rogue.get(), k.a1.get(), tuple);
        UniquePtr<ObjVal> v{_ObjValCreate()};
        const TimeVal ten{10, 0};
        ObjValGrowTime(v.get(), &ten);
        ObjValGrowObjVal(v.get(), tuple.get());
        ObjValGrowOctstr(v.get(), sig.get());
        cases.emplace_back(
            Case{
                "PKEP3, unverifiable CA", kA, kB, kLcmPkep3, kLcmPkep4,
                "PKEP3: CA certificate 3.0 from 4.1.1.1 is not verified by a known CA certificate"},
            std::move(v));
    }
    {
        // PKEP1 from A offering C's certificate as its preferred one.
        UniquePtr<ObjVal> v{_ObjValCreate()};
        // The list holds A's true certificate, so only the preferred one is foreign. PKEP1 carries
        // no signature.
        UniquePtr<ObjVal> list{_ObjValCreate()};
        ObjValGrowObjVal(list.get(), flat(k.a1.get()).get());
        ObjValGrowObjVal(v.get(), list.get());
        ObjValGrowObjVal(v.get(), flat(k.c1.get()).get());
        cases.emplace_back(
            Case{"PKEP1, foreign preferred", kA, kB, kLcmPkep1, kLcmPkep2,
                 "PKEP1: certificate 30.0 from 4.1.1.1 names 4.1.1.3 as its subject"},
            std::move(v));
    }
    for (auto& [c, value] : cases) {
        ObjVal* target = std::string(c.to) == kA ? A() : B();
        // Taken for each case anew, so a change made by one case is not blamed on the next.
        const std::string before = Lists(target);
        const uint32_t stores = path_->caStores;
        path_->sent.clear();
        ClearTexts();
        path_->queue.push_back(NewRequest(c.from, kLcm, c.to, c.command, value.get()));
        Pump();
        EXPECT_EQ(Lists(target), before) << c.name;
        EXPECT_EQ(path_->caStores, stores) << c.name;
        for (const std::string& s : path_->sent)
            EXPECT_EQ(s.find(std::to_string(c.forbidden)), std::string::npos) << c.name;
        EXPECT_TRUE(Logged(c.text)) << c.name;
    }
    EXPECT_TRUE(g_continued.empty());
}

TEST_F(Agreement, MalformedMessagesAreLoggedAndChangeNothing) {
    SeedCommonOlderIssuer();
    // Serial 10 is known to B through this entry: the PKEP3 with 10.0 gets past the look-up and
    // fails at the signature, while 99.0 fails at the look-up itself.
    AddCertificate(YourLCMCertificates(B()), Public(g_keys->a1));
    AddCertificate(YourLCMCertificates(A()), Public(g_keys->b1));
    UniquePtr<ObjVal> a1{ObjValWithEmptySignKeyFromCertificate(g_keys->a1.get())};
    // A valid certificate in text form, put into one case so that its list is sound and only the
    // preferred certificate is at fault.
    const std::string cert = std::string("(objval) ") + ObjValToString(a1.get());
    struct Case {
        uint32_t command;
        std::string value;
        std::vector<std::string> texts;  // logged between the brackets
    };
    const Case cases[] = {
        {kLcmPkep1, "()", {"PKEP1 from 4.1.1.1: expected 2 elements, found 0"}},
        {kLcmPkep1,
         "((objval) () (uint) 1)",
         {"PKEP1 from 4.1.1.1: element 1 is UINT, not OBJVAL"}},
        {kLcmPkep1,
         "((objval) () (objval) ())",
         {"PKEP1 message from 4.1.1.1 contains NULL certificates"}},
        {kLcmPkep1,
         "((objval) ((objval) ((uint) 1)) (objval) ())",
         {"PKEP1 message from 4.1.1.1 contains a NULL certificate"}},
        {kLcmPkep1,
         "((objval) (" + cert + ") (objval) ((uint) 1))",
         {"PKEP1 message from 4.1.1.1 contains a NULL certificate"}},
        {kLcmPkep2,
         "((objval) () (time) 10.0)",
         {"PKEP2 message from 4.1.1.1 contains an empty certificate"}},
        {kLcmPkep2,
         "((objval) () (objval) () (octstr) :)",
         {"PKEP2 from 4.1.1.1: Ck is empty", "PKEP2 from 4.1.1.1: tuple is empty",
          "PKEP2 from 4.1.1.1: signature is empty"}},
        {kLcmPkep2,
         "((objval) ((uint) 1) (objval) ((uint) 1) (octstr) 00:01)",
         {"PKEP2: Certificate Ck of 4.1.1.1 does not have the right format"}},
        {kLcmPkep3,
         "((time) 10.0 (objval) () (string) \"x\")",
         {"PKEP3 from 4.1.1.1: element 2 is STRING, not OCTSTR"}},
        {kLcmPkep3,
         "((time) 99.0 (objval) () (octstr) 00:01)",
         {"PKEP3: Certificate Cj with serial number 99.0 unknown"}},
        {kLcmPkep3,
         "((time) 10.0 (objval) ((uint) 1) (octstr) 00:01)",
         {"PKEP3: Invalid signature of message from 4.1.1.1"}},
        {kLcmPkep4, "((time) 10.0)", {"PKEP4 from 4.1.1.1: expected 3 elements, found 1"}},
        {kLcmPkep4,
         "((time) 20.0 (objval) () (octstr) 00:01)",
         {"PKEP4: Certificate Cb with serial number 20.0 unknown"}},
    };
    for (const Case& c : cases) {
        const std::string before = Lists(A()) + Lists(B());
        path_->sent.clear();
        ClearTexts();
        UniquePtr<ObjVal> v{qortest::Parse(c.value)};
        // PKEP2 and PKEP4 go to A from B, PKEP1 and PKEP3 to B from A: the
        // texts name A as the sender throughout, so A sends all of them here.
        path_->queue.push_back(NewRequest(kA, kLcm, kB, c.command, v.get()));
        Pump();
        const std::string name = std::to_string(c.command) + " " + c.value;
        EXPECT_EQ(Lists(A()) + Lists(B()), before) << name;
        EXPECT_TRUE(Pkeps().empty()) << name;
        // The commands are numbered in sequence from PKEP0, so 200123 gives 3 and the brackets
        // "PKEP3..." and "PKEP3.".
        const std::string n = std::to_string(c.command - kLcmPkep0);
        std::vector<std::string> want = {"PKEP" + n + "..."};
        want.insert(want.end(), c.texts.begin(), c.texts.end());
        want.push_back("PKEP" + n + ".");
        // The whole list is compared in order, so an extra text fails the case as much as a
        // missing one.
        EXPECT_EQ(Texts(), want) << name;
    }
}

TEST_F(Agreement, AKeyExchangeRequestOfTheWrongShapeIsLoggedAndItsMessageFreed) {
    SeedSameIssuer();
    // Empty, short, and with no peer id (its pending message freed all the same).
    UniquePtr<ObjVal> empty{_ObjValCreate()};
    UniquePtr<ObjVal> shortOne{_ObjValCreate()};
    // Holds the continuation alone, with no peer and no pending message to free.
    ObjValGrowPointer(shortOne.get(), reinterpret_cast<void*>(firstContinuation));
    UniquePtr<ObjVal> noPeer{_ObjValCreate()};
    ObjValGrowPointer(noPeer.get(), reinterpret_cast<void*>(firstContinuation));
    // A number stands where the peer id's pointer belongs, while the pending message keeps its
    // usual place as item 4.
    ObjValGrowInt(noPeer.get(), 4);
    ObjValGrowPointer(noPeer.get(), nullptr);
    ObjValGrowPointer(noPeer.get(), nullptr);
    ObjValGrowPointer(noPeer.get(), MessageRequestCreate(nullptr));
    ObjValGrowInt(noPeer.get(), 0);
    for (ObjVal* v : {empty.get(), shortOne.get(), noPeer.get()})
        path_->queue.push_back(NewRequest(kA, kKeyExchange, kA, kLcmPkep0, v));
    Pump();
    // Two entries for each request, in the order sent. None of them ends with the closing
    // "PKEP0.".
    EXPECT_EQ(Texts(), (std::vector<std::string>{"PKEP0...", "PKEP0: Empty PKEP parameters",
                                                 "PKEP0...", "PKEP0: Restart ignored", "PKEP0...",
                                                 "PKEP0: Lock state incorrectly formatted"}));
    EXPECT_TRUE(path_->sent.empty());
    // The key exchange gets a reply to each request, even to those that could not be used.
    EXPECT_EQ(path_->keyExchangeReplies, 3u);
    EXPECT_TRUE(g_continued.empty());
}

}  // namespace
