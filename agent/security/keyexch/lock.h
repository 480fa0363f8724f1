// Key-exchange adapter ("LocalKeyExchangeAdapter", LockService): negotiates,
// per peer agent, the session keys of the encryption layer. A Diffie-Hellman
// agreement gives both agents a DES key-encryption key (KEK), under which each
// side sends the other its outgoing MAC and DES keys. The encryption layer
// starts an exchange through gate 33, asks for fresh keys through gate 44 and
// reports a lost peer through gate 55; the agreed keys go back through the
// session operations.
//
// Messages between the adapters of two agents (every request version 1, owned
// by the module owner id, to module "LocalKeyExchangeAdapter"):
//   2101 Engage Request   level 16  [INT 2101, OBJID module, OBJID receiver,
//                                    OCTSTR DH public value, OBJVAL suites]
//        Engage Reply     status 0  [INT 2102, OBJID, OBJID, OCTSTR DH value,
//                                    UINT suite, OCTSTR key text (16 pairs)]
//        Negative Engage  status 1000 [INT 2103, OBJID, OBJID]
//   2104 Confirm Request  level 16  [INT 2104, OBJID, OBJID, OCTSTR key text (8)]
//        Confirm Reply    level 4   [INT 2105, OBJID, OBJID, UINT 2101]
//   2106 Refresh Request  level 8   [OCTSTR key text (16 pairs)]
//   2107 timer expiry from the own timer adapter [OBJID peer, UINT reference]
//   2108 reset from the own agent [OBJID peer]
// A key text is the DES-CBC text under the sender's KEK of the binary form of
// [OBJVAL MAC keys (16 bytes each), OBJVAL DES keys (8 bytes each)].
//
// Before an Engage Request goes out, the local certificate manager agrees the
// signing certificates with the peer's (request 200120, PKEP0); it resumes
// the exchange by calling the continuation passed in that request.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/security/cert/pkep.h"
#include "foundation/runtime/qorcodes.h"

namespace qor {

constexpr int kLogModuleKeyExchange = QOR_MODULE_KEY_EXCHANGE;

// Commands of the exchange (the certificate agreement's in
// agent/security/cert/pkep.h).
enum LockCommand : uint32_t {
    kLockEngage = 2101,
    kLockEngageReply = 2102,
    kLockNegativeEngage = 2103,
    kLockConfirm = 2104,
    kLockConfirmReply = 2105,
    kLockRefresh = 2106,
    kLockTimeout = 2107,
    kLockReset = 2108,
};

// The encryption layer as the exchange sees it. The agent binds it to the
// layer (agent/app/linkcomp); tests bind doubles. Peers are named by their
// agent id's dotted text. Every slot may be null (nothing happens).
struct LockCryptBinding {
    // Registers the key manager handle (the adapter object) and gives a new
    // list of the supported suites, which the caller owns.
    ObjVal* (*registerKeyMgr)(ObjVal* handle);
    // Sets gates 33, 44 and 55 to the three gate functions below.
    void (*setGates)(int (*bootstrap)(ObjVal* keyMgr, const char* peer),
                     int (*refresh)(ObjVal* keyMgr, const char* peer),
                     int (*alert)(ObjVal* keyMgr, const char* peer, int alert));
    // Session operations: direction 0 incoming, 1 outgoing. SetKeys takes both
    // elements of keys ([OBJVAL MAC keys, OBJVAL DES keys]) off the list.
    int (*sessionInit)(const char* peer, int direction, uint32_t suite, uint32_t maxUses,
                       uint32_t maxBytes);
    int (*sessionSetKeys)(const char* peer, ObjVal* keys, int direction);
    int (*sessionReset)(const char* peer);
    int (*sessionHalt)(const char* peer);
};

// Binds the layer for adapters started from now on; the binding is kept, not
// copied. Null unbinds.
void LockSetCryptBinding(const LockCryptBinding* binding);

// The certificate manager calls the continuation in element 0 of a PKEP0
// value with (a copy of) that value: [POINTER continuation, POINTER peer ObjId,
// POINTER adapter object, POINTER record, POINTER pending message, INT event].
// The saved value owns the pending message until the continuation runs: a
// certificate manager that drops saved parameters deletes that message
// (MessageDelete). The continuation takes it over whatever it decides.
using LockContinuation = void (*)(ObjVal* params);

// Setting: seconds that an exchange may wait for the certificate agreement
// before it is given up and the session reset (BaselibGetInt).
constexpr const char* kLockAgreementGuardKey = "Key exchange agreement guard (sec)";
constexpr int kLockAgreementGuardDefault = 120;

// Test hook: the messages each agreed key pair serves before the encryption
// layer asks for fresh keys, for adapters started from now on. 0 restores
// the default (10000).
void LockSetKeyUses(uint32_t uses);

}  // namespace qor

extern const AdapterService LockService;

int LockInit(ObjVal* adapter, ObjVal* params);
int LockExit(ObjVal* adapter, ObjVal* params);
int LockRequest(ObjVal* adapter, Message* request);
// Answers every request with 32.
int LockRequestDirect(ObjVal* adapter, Message* request);
int LockReply(ObjVal* adapter, Message* reply);
int LockPermissionFormat(ObjVal* adapter, Message* request);

// Gates of the encryption layer; keyMgr is the adapter object. Each gives 0.
int LockInitialKeyExchange(ObjVal* keyMgr, const char* peer);
int LockExchangeKeys(ObjVal* keyMgr, const char* peer);
int LockProcessAlert(ObjVal* keyMgr, const char* peer, int alert);

// Continuations handed to the certificate manager in PKEP0.
void A0_0_after_handshake(ObjVal* params);
void A4_8_after_handshake(ObjVal* params);
