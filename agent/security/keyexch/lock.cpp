/*
 * Runs the key exchange adapter as the dispatcher, the encryption layer and the reply callbacks
 * see it: it finds the peer record a message or gate call concerns, turns the input into an event
 * number and hands both to RunEvent. Incoming requests become their own replies and go back
 * through sendReply, while replies and gate calls run as internal events on a fresh message.
 * Adapters live in g_live from LockInit to LockExit, and entry points that need one look it up
 * there by its object, so a handle without a live adapter has no effect on any record. Session
 * operations reach the encryption layer through the one binding in g_crypt, which has to be set
 * before LockInit registers with it.
 */
#include "agent/security/keyexch/lock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/kernel/dispatch/permformat.h"
#include "agent/security/keyexch/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lock;

const AdapterService LockService =
    MakeAdapterService<LockInit, LockExit, LockRequest, LockRequestDirect, LockReply,
                       LockPermissionFormat>();

namespace {

constexpr const char* kModuleName = "LocalKeyExchangeAdapter";
// The one alert value that resets a known peer; LockProcessAlert ignores the others.
constexpr uint32_t kAlertLost = 4;
// The only suite offered when the encryption layer gives no list of its own.
constexpr uint32_t kSuiteHmacMd5DesCbc = 1;

// Only the pointer is held, so the bound structure must stay alive as long as any adapter may use
// it.
const LockCryptBinding* g_crypt = nullptr;
// Owns the running adapters: LockInit releases each one into this list and LockExit takes it out
// and deletes it.
std::vector<Adapter*> g_live;
uint32_t g_keyUses = 0;  // 0: the default

const char* textOf(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<none>";
}

// A null id equals nothing, not even another null, so a message without a source cannot match the
// own agent or a peer.
bool sameId(const ObjId* a, const ObjId* b) {
    return a != nullptr && b != nullptr && ObjIdCmp(a, b) == 0;
}

// A timer expiry counts only when it comes from our own timer adapter.
bool fromOwnTimer(const Adapter& a, Message* m) {
    ObjId *agent = nullptr, *adapter = nullptr;
    MessageGetSource(m, &agent, &adapter);
    // Both halves must match: the timer module of another agent does not count, nor does another
    // module of this agent.
    return sameId(agent, a.ownAgent.get()) && sameId(adapter, GetModule("timer"));
}

bool fromOwnAgent(const Adapter& a, Message* m) {
    ObjId* agent = nullptr;
    MessageGetSource(m, &agent, nullptr);
    return sameId(agent, a.ownAgent.get());
}

// The record a timer expiry is for: its peer's, carrying the current reference.
Peer* timerRecord(Adapter& a, Message* m) {
    const ObjVal* v = MessageGetValue(m);
    // Count and types are checked before the items are read as a pointer and an unsigned number.
    if (v == nullptr || ObjValDim(v) != 2 || ObjValQueryType(v, 0) != OV_OBJID ||
        ObjValQueryType(v, 1) != OV_UINT)
        return nullptr;
    Peer* p = a.Find(static_cast<const ObjId*>(v->items[0].v.p));
    const uint32_t ref = v->items[1].v.u;
    // A replaced timer may still fire. If the record has moved on to reference 4, an expiry
    // carrying 3 is dropped and leaves timerId alone.
    if (p == nullptr || p->timerRef != ref) return nullptr;
    QORTrace("Processing Timeout message with RefId: %d", static_cast<int>(ref));
    p->timerId = 0;  // one-shot: it is gone now
    return p;
}

// Takes a value of exactly one object id and only looks the peer up: a reset for an unknown peer
// makes no record.
Peer* resetRecord(Adapter& a, Message* m) {
    const ObjVal* v = MessageGetValue(m);
    if (v == nullptr || ObjValDim(v) != 1 || ObjValQueryType(v, 0) != OV_OBJID) return nullptr;
    return a.Find(static_cast<const ObjId*>(v->items[0].v.p));
}

void sendReply(ObjVal* adapter, Message* reply) {
    // Id and level are read before dispatch because a reply that was accepted is no longer ours to
    // touch; only a refused one is deleted here.
    const int id = static_cast<int>(MessageGetId(reply));
    const int level = static_cast<int>(MessageGetSecurityLvl(reply));
    if (DispatchReply(adapter, reply) != 0) {
        MessageDelete(reply);
        return;
    }
    QORTrace("Lock adapter. Reply sent (MsgId: %d,SecLvl %d)", id, level);
}

// Runs an event that has no incoming request to answer. RunEvent sets msg to null when an action
// passes the message on, so whatever is left afterwards is still owned here and must be deleted.
void runInternal(Adapter& a, Peer& p, int event) {
    Message* msg = NewEventMessage();
    if (msg == nullptr) return;
    RunEvent(a, p, msg, event, false);
    if (msg != nullptr) MessageDelete(msg);
}

}  // namespace

void qor::LockSetCryptBinding(const LockCryptBinding* binding) {
    g_crypt = binding;
}

namespace qor::lock {

Peer::~Peer() {
    // The private exponent is wiped before the vector frees its storage. explicit_bzero is used
    // because a plain memset just before the memory is freed may be optimised away.
    if (!x.empty()) explicit_bzero(x.data(), x.size());
}

// Linear search by id value, not by pointer. A null id finds nothing.
Peer* Adapter::Find(const ObjId* id) const {
    for (const auto& p : peers)
        if (sameId(p->id.get(), id)) return p.get();
    return nullptr;
}

// Does not look for an existing record, so callers must try Find first or a peer would get two.
// The id is copied, which lets the record outlive the message it came from. Each record sits in
// its own allocation, so its address stays the same while the list grows; reply callbacks depend
// on that, since they carry the record as a raw pointer.
Peer* Adapter::Create(const ObjId* id) {
    auto p = std::make_unique<Peer>();
    p->id.reset(ObjIdCreate("0"));
    if (!p->id || ObjIdCpy(p->id.get(), id) != 0) return nullptr;
    p->name = ObjIdRawString(p->id.get());
    p->inMac.reset(_ObjValCreate());
    p->outMac.reset(_ObjValCreate());
    p->outDes.reset(_ObjValCreate());
    p->inDes.reset(_ObjValCreate());
    peers.push_back(std::move(p));
    return peers.back().get();
}

// Compares addresses only and does not read the object, so a handle whose adapter has stopped
// simply gives null.
Adapter* AdapterOf(const void* object) {
    if (object == nullptr) return nullptr;
    for (Adapter* a : g_live)
        if (a->object == object) return a;
    return nullptr;
}

// The pointer is compared but not followed, so it may be asked about a record that is already
// gone. Callbacks must call this before they use their argument.
bool IsLivePeer(const Adapter* a, const Peer* peer) {
    return a != nullptr && std::any_of(a->peers.begin(), a->peers.end(),
                                       [peer](const auto& p) { return p.get() == peer; });
}

// Null, whether from a missing binding or from the layer, makes LockInit fall back to its built-in
// suite list.
ObjVal* CryptRegister(ObjVal* handle) {
    return g_crypt != nullptr && g_crypt->registerKeyMgr != nullptr
               ? g_crypt->registerKeyMgr(handle)
               : nullptr;
}

// The gates are plain functions without state; they get back to the adapter through the handle
// given to CryptRegister.
void CryptGates() {
    if (g_crypt != nullptr && g_crypt->setGates != nullptr)
        g_crypt->setGates(LockInitialKeyExchange, LockExchangeKeys, LockProcessAlert);
}

void SessionInit(Peer& p, uint32_t direction, const Adapter& a) {
    if (g_crypt != nullptr && g_crypt->sessionInit != nullptr)
        (void)g_crypt->sessionInit(p.name.c_str(), static_cast<int>(direction), p.suite, a.maxUses,
                                   a.maxBytes);
}

void SessionSetKeys(Peer& p, uint32_t direction) {
    if (g_crypt == nullptr || g_crypt->sessionSetKeys == nullptr) return;
    // The order is fixed by the binding: MAC keys first, DES keys second. Direction 0 takes the
    // keys for incoming traffic, any other value those for outgoing.
    UniquePtr<ObjVal> keys{_ObjValCreate()};
    ObjValGrowObjVal(keys.get(), direction == 0 ? p.inMac.get() : p.outMac.get());
    ObjValGrowObjVal(keys.get(), direction == 0 ? p.inDes.get() : p.outDes.get());
    (void)g_crypt->sessionSetKeys(p.name.c_str(), keys.get(), static_cast<int>(direction));
}

void SessionReset(Peer& p) {
    if (g_crypt != nullptr && g_crypt->sessionReset != nullptr)
        (void)g_crypt->sessionReset(p.name.c_str());
}

void SessionHalt(Peer& p) {
    if (g_crypt != nullptr && g_crypt->sessionHalt != nullptr)
        (void)g_crypt->sessionHalt(p.name.c_str());
}

// Classifies a peer's reply by the state of the record. It counts as an Engage or Confirm answer
// only if its id is the expected one, it comes from the peer and it has the level of its step:
// signed for Engage, encrypted for Confirm. The reply itself stays with LockReply; the state
// machine gets a new message.
int ProcessReplyOnConn(ObjVal* adapter, Message* reply, void* arg) {
    Adapter* a = AdapterOf(adapter);
    auto* p = static_cast<Peer*>(arg);
    if (!IsLivePeer(a, p)) return 0;
    QORTrace("Lock: processing reply for connection with %s", p->name.c_str());
    const uint32_t status = MessageReplyGetStatus(reply);
    const uint32_t level = MessageGetSecurityLvl(reply);
    ObjId* source = nullptr;
    MessageGetSource(reply, &source, nullptr);
    const bool fromPeer = sameId(source, p->id.get());
    // Stands for replies with an unexpected id and for states that wait for no reply.
    int result = kResStale;
    if (MessageGetId(reply) == p->expectedReply) {
        switch (p->state) {
            case State::EngageSent:
                if (status == kReplyOk)
                    result = level == kSecuritySigned && fromPeer
                                 ? ProcessEngageReply(*a, *p, reply)
                                 : kResStale;
                else if (status == kReplyNegativeEngage)
                    result = level == kSecuritySigned && fromPeer
                                 ? ProcessNegativeEngage(*a, *p, reply)
                                 : kResStale;
                else
                    result = kEvFailingReply;
                break;
            // Both states wait for the same Confirm Reply, one after a Confirm Request and the
            // other after a Refresh Request.
            case State::ConfirmSent:
            case State::RefreshSent:
                if (status == kReplyOk)
                    result = level == kSecurityEncrypted && fromPeer
                                 ? ProcessConfirmReply(*a, *p, reply)
                                 : kResStale;
                else
                    result = kEvFailingReply;
                break;
            default:
                break;
        }
    }
    // Processor results beyond the events start at 20, so the minimum folds them into kEvOther:
    // kResWrongIds, 27, becomes 12, while kEvConfirmReply, 6, passes unchanged.
    runInternal(*a, *p, std::min(result, static_cast<int>(kEvOther)));
    return 0;
}

// Learns the id the timer adapter gave to a timer. Several set requests can be in flight at once,
// so timerSets tells which reference this reply belongs to.
int ProcessTimerReply(ObjVal* adapter, Message* reply, void* arg) {
    Adapter* a = AdapterOf(adapter);
    auto* p = static_cast<Peer*>(arg);
    if (!IsLivePeer(a, p)) return 0;
    const uint32_t status = MessageReplyGetStatus(reply);
    QORTrace("Lock TimerSet Reply (current RefId: %d). Status returned: %d",
             static_cast<int>(p->timerRef), static_cast<int>(status));
    const auto set = p->timerSets.find(MessageGetId(reply));
    if (set == p->timerSets.end()) return 0;
    const uint32_t ref = set->second;
    // Erased before the status is looked at, so a failed request leaves no entry behind either.
    p->timerSets.erase(set);
    const ObjVal* v = MessageGetValue(reply);
    if (status != kReplyOk || v == nullptr || ObjValDim(v) != 1 || ObjValQueryType(v, 0) != OV_UINT)
        return 0;
    const uint32_t timerId = v->items[0].v.u;
    // If the request for reference 3 is answered after reference 4 was set, the id belongs to the
    // outdated timer and must not be stored as the current one.
    if (ref == p->timerRef) {
        p->timerId = timerId;
        return 0;
    }
    // A timer that no longer counts need not run to its end.
    const uint32_t current = p->timerId;
    // RemoveTimer is given no timer id, only the record, so the outdated id is lent to timerId for
    // the call. The current id is put back afterwards, or the running timer could no longer be
    // removed.
    p->timerId = timerId;
    RemoveTimer(*a, *p);
    p->timerId = current;
    return 0;
}

int ProcessTimerRemoveReply(ObjVal* adapter, Message* reply, void* arg) {
    auto* p = static_cast<Peer*>(arg);
    // Must come before the trace, which reads the record.
    if (!IsLivePeer(AdapterOf(adapter), p)) return 0;
    QORTrace("Lock TimerRemove Reply (current RefId: %d). Status returned: %d",
             static_cast<int>(p->timerRef), static_cast<int>(MessageReplyGetStatus(reply)));
    return 0;
}

int ProcessPkepReply(ObjVal*, Message*, void*) {
    QORTrace("Lock: message received by LCM");
    return 0;
}

}  // namespace qor::lock

void qor::LockSetKeyUses(uint32_t uses) {
    g_keyUses = uses;
}

// Gives 1 for a null object or one that already has an adapter. The unique pointer keeps ownership
// until the adapter enters g_live near the end.
int LockInit(ObjVal* adapter, ObjVal*) {
    if (adapter == nullptr || AdapterOf(adapter) != nullptr) return 1;
    auto a = std::make_unique<Adapter>();
    a->object = adapter;
    srand(ClockNow().seconds);
    a->suites.reset(CryptRegister(adapter));
    if (!a->suites) {
        a->suites.reset(_ObjValCreate());
        ObjValGrowUInt(a->suites.get(), kSuiteHmacMd5DesCbc);
    }
    ObjId* owner = nullptr;
    if (CreateModuleOwnerId(kModuleName, &owner) == 0) a->owner.reset(owner);
    a->ownAgent.reset(ObjIdCreate("0"));
    // Without a configured local agent the id stays "0".
    if (ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT); own != nullptr)
        (void)ObjIdCpy(a->ownAgent.get(), own);
    a->module = GetModule(kModuleName);
    a->gen.reset(QORCryptBBSGenerator());
    uint8_t *p = nullptr, *g = nullptr;
    uint32_t pLen = 0, gLen = 0;
    // The constants come in buffers the caller must free, which happens once the group is built.
    // If they cannot be had, dh stays null.
    if (QORCryptDHGetConstants(&p, &pLen, &g, &gLen) == 0) {
        a->dh.reset(QORCryptDHNew(p, pLen, g, gLen));
        QOR_FREE(p);
        QOR_FREE(g);
    }
    if (g_keyUses != 0) a->maxUses = g_keyUses;
    const int guard = BaselibGetInt(kLockAgreementGuardKey, kLockAgreementGuardDefault);
    // Zero or a negative setting falls back to the default: 30 stays 30, but -5 gives 120 instead
    // of wrapping to a huge unsigned number.
    a->guard = TimeVal{static_cast<uint32_t>(guard > 0 ? guard : kLockAgreementGuardDefault), 0};
    ObjValGrowPointer(adapter, a.get());
    // Comes before CryptGates, because a gate finds its adapter only through this list.
    g_live.push_back(a.release());
    CryptGates();
    return 0;
}

int LockExit(ObjVal* adapter, ObjVal*) {
    Adapter* a = AdapterOf(adapter);
    if (a == nullptr) return 0;
    // Pending callbacks hold raw record pointers, so they are cancelled before the records are
    // deleted.
    for (const auto& p : a->peers) (void)ReplyCallBackCancelOnArg(p.get());
    g_live.erase(std::find(g_live.begin(), g_live.end(), a));
    delete a;
    // Drops the pointer to the deleted adapter that LockInit added to the object.
    ObjValClear(adapter);
    return 0;
}

// Picks the record and the event by command, then lets the state machine turn the request into its
// reply. Each peer command has a required security level; at any other level the result is
// kResStale, which reaches the state machine as kEvOther.
int LockRequest(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    QORTrace("LockRequest: Message (%d) received", static_cast<int>(MessageGetId(request)));
    Adapter* a = AdapterOf(adapter);
    ObjId* source = nullptr;
    MessageGetSource(request, &source, nullptr);
    const uint32_t level = MessageGetSecurityLvl(request);
    Peer* p = nullptr;
    int result = kResNoCommand;
    if (a != nullptr) {
        switch (command) {
            case kLockEngage:
                p = a->Find(source);
                // Only a signed request, whose sender the layer checked, makes a record.
                if (p == nullptr && source != nullptr && level == kSecuritySigned) {
                    QORTrace("Lock: Creating connection to %s", textOf(source));
                    p = a->Create(source);
                }
                if (p != nullptr)
                    result = level == kSecuritySigned ? ProcessEngageRequest(*a, *p, request)
                                                      : kResStale;
                break;
            case kLockConfirm:
                // Unlike Engage, Confirm and Refresh only use an existing record, since they
                // continue an exchange already begun.
                p = a->Find(source);
                if (p != nullptr)
                    result = level == kSecuritySigned ? ProcessConfirmRequest(*a, *p, request)
                                                      : kResStale;
                break;
            case kLockRefresh:
                p = a->Find(source);
                if (p != nullptr)
                    result = level == kSecurityRefresh ? ProcessRefreshRequest(*a, *p, request)
                                                       : kResStale;
                break;
            case kLockTimeout:
                if (fromOwnTimer(*a, request)) p = timerRecord(*a, request);
                // Set even when no record was found, which is harmless: the null record is handled
                // before the result is used.
                result = kEvTimer;
                break;
            case kLockReset:
                if (fromOwnAgent(*a, request)) p = resetRecord(*a, request);
                result = kEvReset;
                break;
            default:
                break;
        }
    }
    if (p == nullptr) {
        // Late expiries of replaced timers are expected, so they are only traced, while other
        // commands without a record are logged.
        if (command == kLockTimeout)
            QORTrace("LOCK: Some old timeout received. Ignored");
        else
            Log(3, 8, 10, ID_LOG_LOCK_NOCONNECTION_LNG44, textOf(source));
        if (MessageRequest2Reply(request, kReplyNoConnection, nullptr) == 0)
            (void)MessageReplySetVersion(request, 1);
        sendReply(adapter, request);
        return 0;
    }
    // RunEvent takes the pointer by reference and may change it, so from here on msg is used
    // instead of request.
    Message* msg = request;
    RunEvent(*a, *p, msg, std::min(result, static_cast<int>(kEvOther)), true);
    // A message that is still a request was not answered by the action; it becomes a failure reply
    // so that the sender is not left waiting.
    if (MessageGetType(msg) == kMessageRequest &&
        MessageRequest2Reply(msg, kReplyFailure, nullptr) == 0)
        (void)MessageReplySetVersion(msg, 1);
    sendReply(adapter, msg);
    return 0;
}

int LockRequestDirect(ObjVal*, Message* request) {
    // Converted in place and left to the caller; nothing is dispatched here.
    if (MessageRequest2Reply(request, kReplyUnknownCommand, nullptr) == 0)
        (void)MessageReplySetVersion(request, 1);
    return 0;
}

int LockReply(ObjVal* adapter, Message* reply) {
    const uint32_t id = MessageGetId(reply);
    QORTrace("LockReply: Message (%d) received", static_cast<int>(id));
    // Runs the callback registered for this message id; a nonzero result is treated as a reply
    // nobody waits for.
    if (ReplyCallBack(adapter, id, reply, nullptr) != 0) {
        ObjId *agent = nullptr, *from = nullptr;
        MessageGetSource(reply, &agent, &from);
        Log(6, 8, 15, ID_LOG_LOCK_REPLYNOCALLBACK_LNG44, static_cast<int>(id), textOf(from),
            textOf(agent));
    } else {
        QORTrace("LockReply: Message (%d) processed", static_cast<int>(id));
    }
    // Deleted on both paths, so a callback must not keep the reply or delete it.
    MessageDelete(reply);
    return 0;
}

int LockPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard(kModuleName, request);
    return 0;
}

int LockInitialKeyExchange(ObjVal* keyMgr, const char* peer) {
    Adapter* a = AdapterOf(keyMgr);
    if (a == nullptr || peer == nullptr) return 0;
    QORTrace("Lock: Starting initial key-exchange with %s", peer);
    UniquePtr<ObjId> id{ObjIdCreate(peer)};
    if (!id) return 0;
    Peer* p = a->Find(id.get());
    // This gate may be the first to name the peer, so it creates the record; the other two gates
    // only look for one.
    if (p == nullptr) p = a->Create(id.get());
    if (p != nullptr) runInternal(*a, *p, kEvStart);
    return 0;
}

int LockExchangeKeys(ObjVal* keyMgr, const char* peer) {
    Adapter* a = AdapterOf(keyMgr);
    if (a == nullptr || peer == nullptr) return 0;
    QORTrace("Lock: Exchanging new keys with %s", peer);
    UniquePtr<ObjId> id{ObjIdCreate(peer)};
    Peer* p = id ? a->Find(id.get()) : nullptr;
    if (p == nullptr) return 0;
    const TimeVal now = ClockNow();
    // While the KEK is valid, new keys can be sent under it; once it has expired a different event
    // is raised. With an expiry of 1000 s, a call at 1001 s gives kEvKekExpired, and one at
    // exactly 1000 s still gives kEvRefreshKeys. A record that never had a KEK has expiry zero and
    // so counts as expired.
    runInternal(*a, *p, TimeValCmp(&p->kekExpiry, &now) < 0 ? kEvKekExpired : kEvRefreshKeys);
    return 0;
}

int LockProcessAlert(ObjVal* keyMgr, const char* peer, int alert) {
    Adapter* a = AdapterOf(keyMgr);
    if (a == nullptr || peer == nullptr) return 0;
    QORTrace("Lock: Alert from Cryptolayer received");
    UniquePtr<ObjId> id{ObjIdCreate(peer)};
    Peer* p = id ? a->Find(id.get()) : nullptr;
    if (p == nullptr) {
        Log(4, 4, 20, ID_LOG_LOCK_CRYPTOALERT_LNG44, peer, alert);
        return 0;
    }
    // A lost peer takes the same reset event as a reset request from the own agent.
    if (alert == static_cast<int>(kAlertLost)) runInternal(*a, *p, kEvReset);
    return 0;
}
