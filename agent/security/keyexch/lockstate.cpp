// The exchange's state machine: one function per record state picks the
// action and the next state for each event; RunEvent drives them.
#include <algorithm>
#include <cstdlib>

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/security/keyexch/internal.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"

namespace qor::lock {

namespace {

constexpr const char* kModuleName = "LocalKeyExchangeAdapter";
// About 370 days (32000000 / 86400), so in practice the responder's timer does not end the wait by
// itself.
constexpr uint32_t kResponderGuardSeconds = 32000000;
// A2_1 starts its timer with this value, while lockmsg.cpp stores a constant of the same name in
// p.interval; changing one does not change the other.
constexpr uint32_t kEngageReplyInterval = 25;
constexpr int kAudience = 6;

// msg refers to the caller's own pointer: an action that frees or hands over the message sets it
// to null, and the caller sees that after RunEvent. incoming tells a message from the peer from an
// event raised inside the agent.
struct Ctx {
    Adapter& a;
    Peer& p;
    Message*& msg;
    int event;
    bool incoming;
};

const char* peerName(const Ctx& c) {
    return c.p.name.c_str();
}
// RunEvent stores the next state after the action, so the logs show the state in which the event
// arrived.
int stateNumber(const Ctx& c) {
    return static_cast<int>(c.p.state);
}

// Answers an incoming request with a bare status; internal messages are left
// to the caller.
void answer(Ctx& c, uint32_t status) {
    // The type test leaves replies alone: an Engage Reply that arrives in the idle state resets
    // the session, but nothing is sent back for it.
    if (!c.incoming || c.msg == nullptr || MessageGetType(c.msg) != kMessageRequest) return;
    if (MessageRequest2Reply(c.msg, status, nullptr) == 0) (void)MessageReplySetVersion(c.msg, 1);
}

// Frees an internal event's message.
void drop(Ctx& c) {
    if (c.incoming) return;
    if (c.msg != nullptr) MessageDelete(c.msg);
    c.msg = nullptr;
}

// ---- generic actions ----

void X(Ctx& c) {
    Log(kAudience, 8, 25, ID_LOG_LOCK_ILLEGALEVENT_LNG44, c.event, peerName(c), stateNumber(c));
    Log(kAudience, 8, 45, ID_LOG_LOCK_FALLBACK_LNG44, peerName(c));
    SessionReset(c.p);
    answer(c, kReplyOk);
}

// Refuses the event without touching the session; the calling state function decides whether the
// state stays.
void E(Ctx& c) {
    Log(kAudience, 8, 30, ID_LOG_LOCK_EXECPTION_LNG44, c.event, peerName(c), stateNumber(c));
    answer(c, kReplyFailure);
}

void I(Ctx& c) {
    QORTrace("LOCK: delayed event ignored on secure channel to %s: (s,e)=(%d,%d)", peerName(c),
             stateNumber(c), c.event);
    answer(c, kReplyFailure);
}

// drop and answer each act on one kind of message: drop on internal ones, answer on incoming ones.
// For any single event at most one of them does something.
void C(Ctx& c) {
    Log(kAudience, 0, 35, ID_LOG_LOCK_CLEANUP_LNG44, c.event, peerName(c), stateNumber(c));
    drop(c);
    answer(c, kReplyFailure);
}

// Halts the session instead of resetting it, and tells the peer with a Negative Engage when the
// event came from outside.
void M(Ctx& c) {
    Log(kAudience, 16, 40, ID_LOG_LOCK_COMPATILITYERROR_LNG44, peerName(c));
    SessionHalt(c.p);
    if (c.incoming) PrepareNegativeEngage(c.a, c.p, c.msg);
}

void F(Ctx& c) {
    Log(kAudience, 8, 45, ID_LOG_LOCK_FALLBACK_LNG44, peerName(c));
    SessionReset(c.p);
    answer(c, kReplyOk);
}

// The same reset as F, but the peer is told that it is out of step, as when a Confirm Request
// reaches an idle record.
void Sync(Ctx& c) {
    Log(kAudience, 8, 100, ID_LOG_LOCK_OUTOFSYNC_LNG44, peerName(c));
    SessionReset(c.p);
    answer(c, kReplyOutOfSync);
}

// ---- helpers of the specific actions ----

// Makes the incoming Engage Request its Engage Reply; a failed preparation
// (no random bytes, no group) answers 1.
void engageReply(Ctx& c) {
    if (!PrepareEngageReply(c.a, c.p, c.msg)) answer(c, kReplyFailure);
}

// Hands the pending message to the certificate manager (PKEP0) under a guard
// timer, so an agreement that never completes gives up.
void startAgreement(Ctx& c, LockContinuation continuation) {
    c.p.expectedReply = 0;  // replies to earlier requests no longer count
    // Overwritten by afterHandshake on a first exchange; the guard timer uses c.a.guard, not this
    // value.
    c.p.interval = TimeVal{BackOffSeconds(), 0};
    SetTimer(c.a, c.p, c.a.guard);
    // Must follow SetTimer, which raises timerRef. If the guard gets number 5, agreementRef is 5;
    // any later timer makes timerRef 6, and afterHandshake then ignores the agreement as late.
    c.p.agreementRef = c.p.timerRef;
    ObjVal* v = nullptr;
    Message* req = NewModuleRequest(kModuleName, kLcmPkep0, kSecurityPlain, nullptr,
                                    GetModule("Local Certificate Manager"), &v);
    if (req == nullptr) return;
    // The order is fixed: afterHandshake reads the adapter's object at index 2, the peer at 3 and
    // the pending message at 4, and wants at least six elements.
    ObjValGrowPointer(v, reinterpret_cast<void*>(continuation));
    ObjValGrowPointer(v, c.p.id.get());
    ObjValGrowPointer(v, c.a.object);
    ObjValGrowPointer(v, &c.p);
    ObjValGrowPointer(v, c.msg);
    ObjValGrowInt(v, c.event);
    // When dispatch refuses the request it is still ours to delete. c.msg has not been given away
    // then and stays with the caller.
    if (DispatchRequest(c.a.object, req) != 0) {
        MessageDelete(req);
        return;
    }
    (void)ReplyCallBackSet(MessageGetId(req), ProcessPkepReply, &c.p);
    // From here the pending message belongs to the agreement; afterHandshake sends or deletes it.
    // Leaving the pointer set would give it two owners.
    c.msg = nullptr;
}

// Sends a request of the exchange once prepared; when it cannot be made or
// cannot go out, a back-off timer makes the state machine fall back instead of
// waiting for ever.
bool send(Ctx& c, bool prepared) {
    // On success SendRequest has set c.msg to null; on failure the message is still the caller's.
    if (prepared && SendRequest(c.a, c.p, c.msg)) return true;
    c.p.interval = TimeVal{BackOffSeconds(), 0};
    SetTimer(c.a, c.p, c.p.interval);
    return false;
}

// Index 0 is set after keys from the peer have arrived, index 1 after the peer has confirmed ours;
// compare A1_2 with A3_6.
void setKeysBoth(Ctx& c) {
    SessionSetKeys(c.p, 0);
    SessionSetKeys(c.p, 1);
}

// ---- specific actions ----

void A0_0(Ctx& c) {
    QORTrace("Lock: A0_0: %s sends LCM_PKEP0", peerName(c));
    startAgreement(c, A0_0_after_handshake);
}

// The timer is set before engageReply because PrepareEngageReply overwrites p.interval with its
// own 25 seconds.
void A0_1(Ctx& c) {
    SessionInit(c.p, 0, c.a);
    c.p.interval = TimeVal{kResponderGuardSeconds, 0};
    SetTimer(c.a, c.p, c.p.interval);
    engageReply(c);
}

// Both sides sent an Engage Request. We refuse the peer's and back off for p.interval, which
// afterHandshake drew at random; if the peer engages again meanwhile, A6_1 lets it lead.
void A1_1(Ctx& c) {
    Log(kAudience, 8, 50, ID_LOG_LOCK_DUPLICATEENGAGEREQWAIT_LNG44, peerName(c));
    SetTimer(c.a, c.p, c.p.interval);
    answer(c, kReplyDuplicateEngage);
}

// The Engage Reply brought the peer's keys, so index 0 gets keys at once. Index 1 is initialised
// but waits for the Confirm Reply in A3_6, since the peer gets our keys only with the request sent
// here.
void A1_2(Ctx& c) {
    SessionInit(c.p, 0, c.a);
    SessionInit(c.p, 1, c.a);
    SessionSetKeys(c.p, 0);
    if (send(c, PrepareConfirmRequest(c.a, c.p, c.msg)))
        QORTrace("Lock adapter. Confirm Request (%d) sent", static_cast<int>(c.p.expectedReply));
}

void A1_3(Ctx& c) {
    Log(kAudience, 8, 55, ID_LOG_LOCK_ENGAGEREPLYNOTDELIVERED_LNG44, peerName(c));
    SetTimer(c.a, c.p, c.p.interval);
}

// SetTimer does not cancel an earlier timer, so the old one is removed first. The repeated request
// gets a completely new reply, with a new key part, KEK and session keys.
void A2_1(Ctx& c) {
    Log(kAudience, 4, 60, ID_LOG_LOCK_DUPLICATEENGAGEREQNEWREPLY_LNG44, peerName(c));
    RemoveTimer(c.a, c.p);
    SetTimer(c.a, c.p, TimeVal{kEngageReplyInterval, 0});
    engageReply(c);
}

void A2_4(Ctx& c) {
    Log(kAudience, 4, 65, ID_LOG_LOCK_TIMEOUTRESETSESSION_LNG44, peerName(c));
    SessionReset(c.p);
    answer(c, kReplyOk);
}

// Both directions can start here: this request carried the peer's keys, and it was sealed under
// the KEK that the peer derived from our Engage Reply, which held ours. The keys are set before
// the reply asks for encryption.
void A2_5(Ctx& c) {
    RemoveTimer(c.a, c.p);
    SessionInit(c.p, 1, c.a);
    setKeysBoth(c);
    PrepareConfirmReply(c.a, c.p, c.msg);
}

// The interval is drawn afresh here; A1_3 reuses the one already in the record.
void A3_3(Ctx& c) {
    Log(kAudience, 4, 70, ID_LOG_LOCK_INITIALKEYEXCHINWAITSTATE_LNG44, peerName(c));
    c.p.interval = TimeVal{BackOffSeconds(), 0};
    SessionReset(c.p);
    SetTimer(c.a, c.p, c.p.interval);
}

void A3_6(Ctx& c) {
    SessionSetKeys(c.p, 1);
    drop(c);
}

// Engage Request in an established or refreshing state: the peer restarted.
void reinit(Ctx& c) {
    // The old session goes before index 0 is initialised again; from there on the steps are those
    // of A0_1.
    SessionReset(c.p);
    SessionInit(c.p, 0, c.a);
    c.p.interval = TimeVal{kResponderGuardSeconds, 0};
    SetTimer(c.a, c.p, c.p.interval);
    engageReply(c);
}

void A4_1(Ctx& c) {
    Log(kAudience, 4, 75, ID_LOG_LOCK_FINALSTATE_ENGAGEREQUESTUNEXPECTED_REINIT_LNG44, peerName(c));
    reinit(c);
}

void A5_1(Ctx& c) {
    Log(kAudience, 4, 80, ID_LOG_LOCK_REFRESHSTATE_ENGAGEREQUESTUNEXPECTED_REINIT_LNG44,
        peerName(c));
    reinit(c);
}

// The state becomes RefreshSent even if the request could not be made or sent; the back-off timer
// from send() then leads to idle through that state's default.
void A4_7(Ctx& c) {
    QORTrace("Refreshing outgoing session keys with %s", peerName(c));
    if (send(c, PrepareRefreshRequest(c.a, c.p, c.msg)))
        QORTrace("Lock adapter. Key Refresh Request (%d) sent",
                 static_cast<int>(c.p.expectedReply));
}

// Does not reset the established session yet: afterHandshake does so once the agreement succeeds,
// just before it builds the Engage Request.
void A4_8(Ctx& c) {
    QORTrace("Lock: A4_8: %s sends LCM_PKEP0", peerName(c));
    startAgreement(c, A4_8_after_handshake);
}

// Takes the peer's new keys for index 0 and leaves index 1 alone, so a refresh renews one
// direction only.
void A4_9(Ctx& c) {
    SessionSetKeys(c.p, 0);
    PrepareConfirmReply(c.a, c.p, c.msg);
}

void A5_3(Ctx& c) {
    Log(kAudience, 4, 85, ID_LOG_LOCK_CONFIRMREQNOTDELIVERED_LNG44, peerName(c));
    c.p.interval = TimeVal{BackOffSeconds(), 0};
    SessionReset(c.p);
    SetTimer(c.a, c.p, c.p.interval);
}

void A5_6(Ctx& c) {
    SessionSetKeys(c.p, 1);
    drop(c);
}

void A5_9(Ctx& c) {
    QORTrace("Received new incoming session keys from %s", peerName(c));
    A4_9(c);
}

// The peer's request won the crossing, so our back-off timer is removed and we go on as the
// responder, as in A0_1.
void A6_1(Ctx& c) {
    Log(kAudience, 0, 90, ID_LOG_LOCK_RACERESOLVEDPASSIVE_LNG44, peerName(c));
    RemoveTimer(c.a, c.p);
    c.p.interval = TimeVal{kResponderGuardSeconds, 0};
    SetTimer(c.a, c.p, c.p.interval);
    SessionInit(c.p, 0, c.a);
    engageReply(c);
}

// ---- one function per state: runs the cell's action, gives its next state ----

State idle(Ctx& c) {
    switch (c.event) {
        case kEvStart:
            return A0_0(c), State::EngageSent;
        case kEvEngage:
            return A0_1(c), State::EngageAnswered;
        case kEvEngageReply:
        case kEvConfirm:
            return Sync(c), State::Idle;
        case kEvTimer:
            return I(c), State::Idle;
        case kEvRefreshRequest:
        case kEvReset:
        case kEvOther:
            return E(c), State::Idle;
        case kEvIncompatible:
            return M(c), State::Halted;
        default:
            return X(c), State::Idle;
    }
}

State engageSent(Ctx& c) {
    switch (c.event) {
        case kEvStart:
            return C(c), State::EngageSent;
        case kEvEngage:
            return A1_1(c), State::BackingOff;
        case kEvEngageReply:
            return A1_2(c), State::ConfirmSent;
        case kEvFailingReply:
            return A1_3(c), State::BackingOff;
        case kEvRefreshRequest:
            // Leaving for idle, the session must not stay waiting for keys.
            E(c);
            SessionReset(c.p);
            return State::Idle;
        case kEvIncompatible:
            return M(c), State::Halted;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::EngageSent;
        // An expired guard timer ends here, which is how an agreement that never completes gets
        // back to idle.
        default:
            return X(c), State::Idle;
    }
}

State engageAnswered(Ctx& c) {
    switch (c.event) {
        case kEvEngage:
            return A2_1(c), State::EngageAnswered;
        case kEvTimer:
            return A2_4(c), State::Idle;
        // The step that completes the responder's side; the requester completes in confirmSent.
        case kEvConfirm:
            return A2_5(c), State::Established;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::EngageAnswered;
        default:
            return X(c), State::Idle;
    }
}

State confirmSent(Ctx& c) {
    switch (c.event) {
        case kEvFailingReply:
            return A3_3(c), State::BackingOff;
        case kEvConfirmReply:
            return A3_6(c), State::Established;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::ConfirmSent;
        default:
            return X(c), State::Idle;
    }
}

State established(Ctx& c) {
    switch (c.event) {
        case kEvEngage:
            return A4_1(c), State::EngageAnswered;
        case kEvTimer:
            return E(c), State::Established;
        case kEvRefreshKeys:
            return A4_7(c), State::RefreshSent;
        case kEvKekExpired:
            return A4_8(c), State::EngageSent;
        case kEvRefreshRequest:
            return A4_9(c), State::Established;
        case kEvIncompatible:
            return M(c), State::Halted;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::Established;
        default:
            return X(c), State::Idle;
    }
}

State refreshSent(Ctx& c) {
    switch (c.event) {
        case kEvEngage:
            return A5_1(c), State::EngageAnswered;
        case kEvFailingReply:
            return A5_3(c), State::BackingOff;
        case kEvConfirmReply:
            return A5_6(c), State::Established;
        // Both sides may refresh at the same time: the peer's keys are taken and confirmed while
        // we keep waiting for the reply to our own request.
        case kEvRefreshRequest:
            return A5_9(c), State::RefreshSent;
        case kEvIncompatible:
            return M(c), State::Halted;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::RefreshSent;
        default:
            return X(c), State::Idle;
    }
}

// The end of the back-off timer has no case of its own: it takes the default, which resets the
// session and returns to idle.
State backingOff(Ctx& c) {
    switch (c.event) {
        case kEvStart:
            return C(c), State::BackingOff;
        case kEvEngage:
            return A6_1(c), State::EngageAnswered;
        case kEvIncompatible:
            return M(c), State::Halted;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::BackingOff;
        default:
            return X(c), State::Idle;
    }
}

State halted(Ctx& c) {
    switch (c.event) {
        // A new Engage Request with a common suite is enough to leave the halt; the record then
        // answers as if it had been idle.
        case kEvEngage:
            return A0_1(c), State::EngageAnswered;
        case kEvIncompatible:
            return M(c), State::Halted;
        case kEvReset:
            return F(c), State::Idle;
        case kEvOther:
            return E(c), State::Halted;
        default:
            return X(c), State::Idle;
    }
}

// The continuation of both agreements; kekExpired for A4_8's.
void afterHandshake(ObjVal* params, bool kekExpired) {
    if (params == nullptr || ObjValDim(params) < 6 || ObjValQueryType(params, 4) != OV_POINTER)
        return;
    auto* pending = static_cast<Message*>(ItemPointer(params, 4));
    Adapter* a = AdapterOf(ItemPointer(params, 2));
    auto* p = static_cast<Peer*>(ItemPointer(params, 3));
    // Only the agreement the record still waits for may send: the record may
    // have moved on (reset, crossing, guard expiry) or gone with its adapter.
    if (a == nullptr || !IsLivePeer(a, p) || p->state != State::EngageSent ||
        p->agreementRef == 0 || p->agreementRef != p->timerRef) {
        QORTrace("Lock: late certificate agreement ignored");
        // startAgreement gave up its pointer to this message, so it has to be freed here.
        if (pending != nullptr) MessageDelete(pending);
        return;
    }
    if (kekExpired) {
        QORTrace("KEK with %s expired. Reentering initial key-exchange", p->name.c_str());
        // After the check above, so a late agreement cannot tear down a session that has been set
        // up since.
        SessionReset(*p);
    }
    if (pending == nullptr || !PrepareEngageRequest(*a, *p, pending)) {
        if (pending != nullptr) MessageDelete(pending);
        return;  // the guard timer gives the exchange up
    }
    if (!SendRequest(*a, *p, pending)) {
        // SendRequest takes the message only when it succeeds. The guard timer is still running
        // and ends the exchange.
        MessageDelete(pending);
        return;
    }
    // The guard is done with: it no longer counts, and goes when its id is known.
    p->agreementRef = 0;
    RemoveTimer(*a, *p);
    // RemoveTimer does nothing while the timer's id is unknown. Raising the number covers that
    // case: the guard carries 5, say, while the record is now at 6.
    ++p->timerRef;
    const auto id = static_cast<int>(p->expectedReply);
    if (kekExpired) {
        QORTrace("Lock Adapter: Engage Request (%d) Sent", id);
    } else {
        QORTrace("Lock: A0_0: Engage Request (%d) sent", id);
        // The wait that A1_1 and A1_3 use if this request collides with the peer's or is not
        // delivered.
        p->interval = TimeVal{BackOffSeconds(), 0};
    }
}

}  // namespace

// The names stand in the order of the State values, as do the functions in RunEvent's table; a new
// state needs its place in both.
const char* StateName(State s) {
    static const char* const kNames[kStateCount] = {
        "idle",        "engage sent",  "engage answered", "confirm sent",
        "established", "refresh sent", "backing off",     "halted"};
    const auto i = static_cast<uint32_t>(s);
    return i < kStateCount ? kNames[i] : "unknown";
}

// The mask keeps the low four bits, so the result is 0 to 15; a rand() of 37 gives 5.
uint32_t BackOffSeconds() {
    return static_cast<uint32_t>(rand() & 15);
}

void RunEvent(Adapter& a, Peer& p, Message*& msg, int event, bool incoming) {
    using StateFn = State (*)(Ctx&);
    static constexpr StateFn kStates[kStateCount] = {idle,        engageSent,  engageAnswered,
                                                     confirmSent, established, refreshSent,
                                                     backingOff,  halted};
    // Numbers outside the range still reach a state function: -1 becomes 0 and anything above
    // kEvOther becomes kEvOther.
    event = std::clamp(event, 0, static_cast<int>(kEvOther));
    const State before = p.state;
    QORTrace("Lock: State %d, event %d", static_cast<int>(before), event);
    Ctx c{a, p, msg, event, incoming};
    const State next = kStates[static_cast<uint32_t>(before)](c);
    // The returned state is written last and replaces whatever the action may have left in
    // p.state.
    p.state = next;
    QORTrace("Lock: %s: %s -> %s", p.name.c_str(), StateName(before), StateName(next));
}

// On success the message is gone and msg is null; on failure msg is unchanged and the caller keeps
// it. expectedReply then holds the new id, which replaces that of any earlier request.
bool SendRequest(Adapter& a, Peer& p, Message*& msg) {
    if (msg == nullptr || DispatchRequest(a.object, msg) != 0) return false;
    const uint32_t id = MessageGetId(msg);
    const TimeVal* created = MessageGetCreateTime(msg);
    (void)ReplyCallBackSet(id, ProcessReplyOnConn, &p);
    p.expectedReply = id;
    p.lastRequestTime = created != nullptr ? created->seconds : 0;
    msg = nullptr;
    return true;
}

void SetTimer(Adapter& a, Peer& p, const TimeVal& interval) {
    ObjVal* v = nullptr;
    Message* m = NewModuleRequest(kModuleName, kTimerSet, kSecurityEncrypted, nullptr,
                                  GetModule("timer"), &v);
    if (m == nullptr) return;
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    // The new number travels in the timer's own data, so an expiry can be told from that of an
    // older timer. It stays raised even if the dispatch below fails.
    ++p.timerRef;
    UniquePtr<ObjVal> inner{_ObjValCreate()};
    ObjValGrowObjId(inner.get(), p.id.get());
    ObjValGrowUInt(inner.get(), p.timerRef);
    ObjValGrowTime(v, &interval);
    ObjValGrowUInt(v, 1);
    ObjValGrowUInt(v, kLockTimeout);
    ObjValGrowObjVal(v, inner.get());
    if (DispatchRequest(a.object, m) != 0) {
        MessageDelete(m);
        return;
    }
    const uint32_t id = MessageGetId(m);
    // Remembers which timer number this request was for, since timerRef may have moved on by the
    // time the reply comes.
    p.timerSets[id] = p.timerRef;
    (void)ReplyCallBackSet(id, ProcessTimerReply, &p);
    QORTrace("Lock adapter. Timer Request (%d) sent", static_cast<int>(id));
}

void RemoveTimer(Adapter& a, Peer& p) {
    if (p.timerId == 0) return;  // none pending, or its id is not back yet
    ObjVal* v = nullptr;
    Message* m = NewModuleRequest(kModuleName, kTimerRemove, kSecurityEncrypted, nullptr,
                                  GetModule("timer"), &v);
    if (m == nullptr) return;
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    ObjValGrowUInt(v, p.timerId);
    // Cleared before the dispatch, so a second call sends no second removal, even if this one
    // could not be sent.
    p.timerId = 0;
    if (DispatchRequest(a.object, m) != 0) {
        MessageDelete(m);
        return;
    }
    const uint32_t id = MessageGetId(m);
    (void)ReplyCallBackSet(id, ProcessTimerRemoveReply, &p);
    QORTrace("Lock adapter. Timer Remove Request (%d) sent", static_cast<int>(id));
}

}  // namespace qor::lock

// A continuation receives just the parameter list, so the choice of function is what tells
// afterHandshake whether the KEK had expired.
void A0_0_after_handshake(ObjVal* params) {
    qor::lock::afterHandshake(params, false);
}

void A4_8_after_handshake(ObjVal* params) {
    qor::lock::afterHandshake(params, true);
}
