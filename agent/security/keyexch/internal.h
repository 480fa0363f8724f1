// What the key-exchange units share: the adapter's state, the per-peer
// record, the processors and preparers of the messages and the state machine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/kernel/message/message.h"
#include "agent/security/crypto/qorcrypt.h"
#include "agent/security/keyexch/lock.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objval.h"

namespace qor::lock {

// Record states.
enum class State : uint32_t {
    Idle = 0,            // no exchange running
    EngageSent = 1,      // agreement and Engage Request under way
    EngageAnswered = 2,  // Engage Reply sent, waiting for the Confirm Request
    ConfirmSent = 3,     // waiting for the Confirm Reply
    Established = 4,     // both directions keyed
    RefreshSent = 5,     // waiting for the Confirm Reply to a Refresh Request
    BackingOff = 6,      // waiting for a timer after a crossing or failure
    Halted = 7,          // the peer is incompatible
};
constexpr uint32_t kStateCount = 8;
const char* StateName(State s);

// Events.
enum Event : int {
    kEvStart = 0,
    kEvEngage = 1,
    kEvEngageReply = 2,
    kEvFailingReply = 3,
    kEvTimer = 4,
    kEvConfirm = 5,
    kEvConfirmReply = 6,
    kEvRefreshKeys = 7,
    kEvKekExpired = 8,
    kEvRefreshRequest = 9,
    kEvIncompatible = 10,
    kEvReset = 11,
    kEvOther = 12,
    kEventCount = 13,
};

// Results of the processors beyond the event numbers.
enum Result : int {
    kResNoCommand = 20,
    kResMalformed = 22,
    kResWrongCommand = 26,
    kResWrongIds = 27,
    kResStale = 29,
};

constexpr uint32_t kMacKeyBytes = 16;
constexpr uint32_t kDesKeyBytes = 8;
constexpr uint32_t kMaxPairs = 16;
constexpr uint32_t kEngagePairs = 16;
constexpr uint32_t kConfirmPairs = 8;
constexpr uint32_t kRefreshPairs = 16;

struct Peer {
    UniquePtr<ObjId> id;
    std::string name;  // dotted text, the session's name at the encryption layer
    uint32_t suite = 0;
    uint32_t timerId = 0;        // 0: no timer of ours known to be pending
    uint32_t timerRef = 0;       // counts the timers set; only the current one counts
    std::vector<uint8_t> x;      // own DH exponent, packed
    std::vector<uint8_t> peerY;  // peer's DH public value, packed
    UniquePtr<QORCryptDes> kek;
    UniquePtr<ObjVal> inMac, outMac, outDes, inDes;
    State state = State::Idle;
    TimeVal interval{};
    TimeVal kekExpiry{};
    uint32_t expectedReply = 0;
    uint32_t lastRequestTime = 0;
    // The certificate agreement is pending under the guard timer of this
    // reference; 0 when none is.
    uint32_t agreementRef = 0;
    // Timer-set requests in flight: message id -> timer reference they set.
    std::map<uint32_t, uint32_t> timerSets;

    ~Peer();
};

struct Adapter {
    ObjVal* object = nullptr;  // the dispatcher's adapter object
    UniquePtr<ObjVal> suites;
    uint32_t maxUses = 10000;
    uint32_t maxBytes = 128000000;
    UniquePtr<ObjId> owner;     // module owner id of the adapter
    UniquePtr<ObjId> ownAgent;  // the local agent
    ObjId* module = nullptr;    // module id of "LocalKeyExchangeAdapter" (module table's)
    UniquePtr<QORCryptGen> gen;
    UniquePtr<QORCryptDH> dh;
    TimeVal guard{};
    std::vector<std::unique_ptr<Peer>> peers;

    Peer* Find(const ObjId* id) const;
    Peer* Create(const ObjId* id);
};

// The adapter of an object, or null when it is not a live one.
Adapter* AdapterOf(const void* object);
// True when peer is a record of a live adapter.
bool IsLivePeer(const Adapter* a, const Peer* peer);

// Encryption-layer operations through the binding (no-ops when unbound).
ObjVal* CryptRegister(ObjVal* handle);
void CryptGates();
void SessionInit(Peer& p, uint32_t direction, const Adapter& a);
void SessionSetKeys(Peer& p, uint32_t direction);
void SessionReset(Peer& p);
void SessionHalt(Peer& p);

// ---- messages (lockmsg.cpp) ----

// Processors: event number when valid, else a Result or kEvIncompatible.
int ProcessEngageRequest(Adapter& a, Peer& p, Message* m);
int ProcessEngageReply(Adapter& a, Peer& p, Message* m);
int ProcessNegativeEngage(Adapter& a, Peer& p, Message* m);
int ProcessConfirmRequest(Adapter& a, Peer& p, Message* m);
int ProcessConfirmReply(Adapter& a, Peer& p, Message* m);
int ProcessRefreshRequest(Adapter& a, Peer& p, Message* m);

// Preparers; false when a step failed (the message is then not usable).
bool PrepareEngageRequest(Adapter& a, Peer& p, Message* m);
bool PrepareEngageReply(Adapter& a, Peer& p, Message* m);
void PrepareNegativeEngage(Adapter& a, Peer& p, Message* m);
bool PrepareConfirmRequest(Adapter& a, Peer& p, Message* m);
void PrepareConfirmReply(Adapter& a, Peer& p, Message* m);
bool PrepareRefreshRequest(Adapter& a, Peer& p, Message* m);

// A new empty request for an internal event.
Message* NewEventMessage();

// Key material helpers (exposed for the tests).
bool NewKeyPairs(Adapter& a, Peer& p, uint32_t n);
bool DeriveKek(Adapter& a, Peer& p, const std::vector<uint8_t>& peerY, UniquePtr<QORCryptDes>* kek);
// The key text of [mac, des] under kek; null on failure.
Octstr* SealKeys(QORCryptDes* kek, const ObjVal* mac, const ObjVal* des);
// The two lists of a key text, checked; false when malformed.
bool OpenKeys(QORCryptDes* kek, const Octstr* text, UniquePtr<ObjVal>* mac, UniquePtr<ObjVal>* des);
// True for a packed DH public value the group accepts.
bool ValidPublicValue(Adapter& a, const Octstr* y);

// ---- state machine (lockstate.cpp) ----

// Runs event on the record with msg. For an incoming request (incoming true)
// the action turns msg into its reply, which the caller dispatches. For an
// internal event msg is a new request: an action that sends it or hands it to
// the certificate manager sets msg to null; otherwise the caller frees it.
void RunEvent(Adapter& a, Peer& p, Message*& msg, int event, bool incoming);

// Helpers the adapter unit shares with the state machine.
void SetTimer(Adapter& a, Peer& p, const TimeVal& interval);
void RemoveTimer(Adapter& a, Peer& p);
bool SendRequest(Adapter& a, Peer& p, Message*& msg);
uint32_t BackOffSeconds();

// Reply callbacks.
int ProcessReplyOnConn(ObjVal* adapter, Message* reply, void* arg);
int ProcessTimerReply(ObjVal* adapter, Message* reply, void* arg);
int ProcessTimerRemoveReply(ObjVal* adapter, Message* reply, void* arg);
int ProcessPkepReply(ObjVal* adapter, Message* reply, void* arg);

template <typename Id, typename... Args>
void Log(int audience, unsigned severity, long event, Id id, const Args&... args) {
    QORLogMsg(kLogModuleKeyExchange, __FILE__, QOR_VERSION_SECURITY, __LINE__, audience, severity,
              event, id, args...);
}

}  // namespace qor::lock
