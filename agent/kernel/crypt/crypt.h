// The encryption layer: between guaranteed delivery and routing. Outward it
// seals every message for a peer agent at the message's security level (1
// none, 2 authenticated, 4 and 8 authenticated and encrypted, 16 signed) with
// the session keys it holds for that peer; inward it unseals and checks what
// routing hands up and passes the message, with the level it was unsealed
// at, to guaranteed delivery.
//
// It never negotiates keys itself: gates 33, 44 and 55 ask the key exchange
// to start an exchange, to deliver fresh keys or to take an alert, and the key
// exchange hands keys back through the session operations below.
//
// The layer is an object; the agent runs one default instance (`encr_layer`),
// which the C-style functions serve. Tests run several instances side by side
// through the EncryptionLayer members. Everything runs on the agent's single
// thread; there is no lock.
//
// Ownership: lists passed in stay the caller's unless a function says
// otherwise (CryptSessionSetKeys empties the caller's key list). Lists handed
// out are new and the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/kernel/crypt/sealed.h"
#include "agent/kernel/message/notify.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"

struct CryptSession;

namespace qor {

constexpr int kLogModuleCrypt = QOR_MODULE_ENCRYPTION;
constexpr int kCryptCallerId = 15;            // in the notification registry
constexpr uint32_t kCryptKeyLifetime = 3600;  // seconds an outgoing key serves
constexpr uint32_t kCryptSuiteHmacMd5DesCbc = 1;

// Gate codes of CryptSetup.
enum CryptGate : int {
    kCryptGateNetwork = 11,    // (peer, sealed list) -> 0 sent
    kCryptGateReceive = 22,    // (origin, message list, kind, unsealed level) -> 0 taken,
                               // 16 sender not bound, other refused
    kCryptGateBootstrap = 33,  // (key manager, peer) -> 0 exchange started
    kCryptGateRefresh = 44,    // (key manager, peer) -> 0 refresh started
    kCryptGateAlert = 55,      // (key manager, peer, alert) -> passed back
    kCryptGateNotify = 66,     // (peer, callback, data): call back once the route is up
};

// CryptSetup results.
enum CryptSetupResult : int {
    kCryptSetupOk = 0,
    kCryptSetupBadGate = 32,  // unknown code, or a function of another kind
};

// Seal results. On any result but 0 the message stays with the caller, who
// waits for a notification (CryptSetNotify).
enum CryptSealResult : int {
    kCryptSealOk = 0,
    kCryptSealPending = 1,    // no usable session yet: start-up requested, or keys pending
    kCryptSealRefused = 4,    // routing refused the sealed message
    kCryptSealBadLevel = 16,  // unsupported security level
    kCryptSealRefresh = 256,  // outgoing keys used up; a refresh was requested
    kCryptSealHalted = 512,   // the session is halted
    kCryptSealFailed = 1024,  // a gate failed, no signature, or an unexpected state
};

// Unseal results. On any result but 0 the message is dropped; the sealed list
// stays the caller's.
enum CryptUnsealResult : int {
    kCryptUnsealOk = 0,
    kCryptUnsealRefused = 2,     // guaranteed delivery refused it
    kCryptUnsealNoKeys = 8,      // session not ready or bad key index
    kCryptUnsealNotSealed = 12,  // not a sealed message
    kCryptUnsealBad = 16,        // bad format, MAC, signature, signer or level
};

// Results of the session operations.
enum CryptSessionResult : int {
    kCryptSessionOk = 0,
    kCryptSessionNone = 1,     // no session for that peer, or another direction: nothing done
    kCryptSessionBadKeys = 2,  // not [[16-byte MAC keys], [8-byte DES keys]]: keys unchanged
};

// Directions of CryptSessionInit and CryptSessionSetKeys.
enum CryptDirection : int {
    kCryptIncoming = 0,
    kCryptOutgoing = 1,
};

// Session states.
enum CryptState : int {
    kCryptStateNone = 0,       // created, nothing set up
    kCryptStateStarting = 1,   // a seal asked the key manager to bootstrap
    kCryptStateOneWay = 2,     // one direction initialised
    kCryptStateBothWays = 3,   // both directions initialised
    kCryptStateIncoming = 4,   // incoming keys set
    kCryptStateActive = 5,     // outgoing keys set
    kCryptStateExhausted = 6,  // outgoing keys used up: refresh due
    kCryptStateHalted = 7,
};

// Alert passed to gate 55 when guaranteed delivery reports a peer lost.
constexpr int kCryptAlertSessionLost = 4;

}  // namespace qor

// Gate functions.
using CryptNetworkGate = int (*)(const char* peer, ObjVal* sealed);
using CryptReceiveGate = int (*)(const char* origin, ObjVal* list, uint32_t kind, uint32_t level);
using CryptKeyMgrGate = int (*)(ObjVal* keyMgr, const char* peer);  // 33 and 44
using CryptAlertGate = int (*)(ObjVal* keyMgr, const char* peer, int alert);
using CryptNotifyGate = int (*)(const char* peer, NotifyCallback callback, void* data);

// One encryption layer: gates, key manager, key lifetime, sessions by peer
// name, and the public channel for level 16.
class EncryptionLayer {
  public:
    // keyLifetime: seconds an outgoing key serves from when it is taken.
    explicit EncryptionLayer(uint32_t keyLifetime = qor::kCryptKeyLifetime);
    ~EncryptionLayer();
    EncryptionLayer(const EncryptionLayer&) = delete;
    EncryptionLayer& operator=(const EncryptionLayer&) = delete;

    // Gates as closures (tests wire two layers to each other).
    std::function<int(const char*, ObjVal*)> network;
    std::function<int(const char*, ObjVal*, uint32_t, uint32_t)> receive;
    std::function<int(ObjVal*, const char*)> bootstrap;
    std::function<int(ObjVal*, const char*)> refresh;
    std::function<int(ObjVal*, const char*, int)> alert;
    std::function<int(const char*, NotifyCallback, void*)> notify;

    ObjVal* keyMgr = nullptr;
    PubChnl* channel = nullptr;  // owned

    int Seal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
    int Unseal(const char* origin, ObjVal* sealed);
    int SetNotify(const char* peer, uint32_t level, NotifyCallback callback, void* data);
    void RouteReady(const char* peer, int status);
    int SessionLost(const char* peer);
    int SessionInit(const char* peer, int direction, uint32_t suite, uint32_t maxUses,
                    uint32_t maxBytes);
    int SessionSetKeys(const char* peer, ObjVal* keys, int direction);
    int SessionReset(const char* peer);
    int SessionHalt(const char* peer);
    int SessionClose(const char* peer);

    // Inspection (tests, the adapter): the peer's session state, -1 without
    // a session; the out key index; the number of sessions.
    int SessionState(const char* peer) const;
    uint32_t OutKeyIndex(const char* peer) const;
    size_t Sessions() const;

  private:
    CryptSession* find(const char* peer) const;
    CryptSession* findOrCreate(const char* peer);

    uint32_t keyLifetime_;
    std::unordered_map<std::string, std::unique_ptr<CryptSession>> sessions_;
};

// The default instance (null until CryptInit).
extern EncryptionLayer* encr_layer;

// Life of the default layer. CryptInit creates it with the key lifetime in
// seconds and returns 0 (again: nothing changes); CryptExit frees it.
int CryptInit(uint32_t keyLifetime);
void CryptExit();

// Sets one gate of the default layer; 0, or 32 for another code or a
// function of another kind (nothing changed).
int CryptSetup(int code, CryptNetworkGate fn);
int CryptSetup(int code, CryptReceiveGate fn);
int CryptSetup(int code, CryptKeyMgrGate fn);
int CryptSetup(int code, CryptAlertGate fn);
int CryptSetup(int code, CryptNotifyGate fn);

// Stores the key manager handle (passed back to gates 33, 44, 55) and returns
// the supported suites [UINT 1], a new list the caller owns.
ObjVal* CryptRegisterKeyMgr(ObjVal* keyMgr);

// Guaranteed delivery's slot 444: seals the list (which stays the caller's
// and unchanged) for the peer at the level, with the kind appended, and hands
// it to gate 11. A seal result.
int CryptSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
// Routing's delivery callback: an unseal result.
int CryptUnseal(const char* origin, ObjVal* sealed);
// Slot 666: a one-shot notification (caller 15, peer, level) once the peer
// can be sealed for again; asks gate 66 to report the route established.
// 0, or 1 when nothing could be registered.
int CryptSetNotify(const char* peer, uint32_t level, NotifyCallback callback, void* data);
// Gate 66's callback (data: the layer).
void CryptNotifyCallback(const char* peer, int event, void* data, int status);
// Slot 555: 1 without a session for the peer, else gate 55's result.
int CryptSessionLost(const char* peer);

// Session operations of the key exchange. Each gives 0, or 1 when the peer
// has no session (nothing done); CryptSessionSetKeys gives 2 for a key list
// of another shape (the session keeps its keys, the caller's list is
// emptied all the same).
// direction 0 incoming, 1 outgoing; suite unused; the key exchange passes
// 10000 uses and 128,000,000 bytes.
int CryptSessionInit(const char* peer, int direction, uint32_t suite, uint32_t maxUses,
                     uint32_t maxBytes);
// keys: [OBJVAL MAC keys (OCTSTR of 16 bytes), OBJVAL DES keys (OCTSTR of 8
// bytes)], in the same order on both agents; both items are taken off the
// caller's list, which is empty afterwards.
int CryptSessionSetKeys(const char* peer, ObjVal* keys, int direction);
int CryptSessionReset(const char* peer);
int CryptSessionHalt(const char* peer);
int CryptSessionClose(const char* peer);
