// Inside the user-interface server: the records its two units share (uiser:
// protocols, sessions and their calls; mediator: deferred results).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/adapters/ui/uiser.h"
#include "agent/kernel/connect/connect.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

struct UISession;
struct UiServState;

// One half or both of a deferred result.
struct Mediator {
    uint32_t notifyId = 0;
    uint32_t requestId = 0;
    UISession* session = nullptr;  // the waiting session, once its reply 50 came
    uint32_t status = 0;
    qor::UniquePtr<ObjVal> data;  // once the notification came
};

// A listening protocol and the session prepared for its next terminal.
struct UIProtocol {
    int kind = 0;
    ByteProtocolHandle* handle = nullptr;
    std::string address;
    UISession* prepared = nullptr;  // holds the listening connection
    UiServState* server = nullptr;
};

// What a reply to one of the session's requests is matched with.
struct UIPending {
    enum Kind { kLogon, kCall } kind = kCall;
    uint32_t requestId = 0;  // the terminal's
    std::string userName;
    qor::UniquePtr<ObjId> userId;
    UISession* session = nullptr;
};

struct UISession {
    UIProtocol* protocol = nullptr;  // the protocol that accepted it
    Connection* conn = nullptr;      // the connection layer's slot
    UiServState* server = nullptr;
    qor::TerminalFramer framer;
    int state = 0;
    qor::UniquePtr<ObjId> userId;
    std::string userName;
    uint32_t security = 4;
    uint32_t guaranty = 2;
    qor::UniquePtr<ObjId> targetAgent;
    qor::UniquePtr<ObjId> targetModule;
    // Outstanding requests by message id (their reply callbacks' arguments).
    std::unordered_map<uint32_t, std::unique_ptr<UIPending>> pending;
    std::vector<std::unique_ptr<Mediator>> mediators;
    // Output not yet handed to the connection, and where the first piece is.
    std::deque<std::string> out;
    size_t outOffset = 0;
    size_t outBytes = 0;
    QorTimer* feedTimer = nullptr;
    bool receiving = false;  // inside the receive callback
    bool gone = false;       // closed while receiving: freed when it returns
};

struct UiServState {
    std::vector<UIProtocol*> protocols;  // newest first
    std::vector<UISession*> sessions;    // newest first
    ObjVal* adapter = nullptr;
};

namespace qor::ui {

// Sessions: states.
enum SessionState : int {
    kPrepared = 0,
    kNoUser = 1,
    kLogonSent = 2,
    kLoggedOn = 3,
    kLogoffSent = 5,
};

// Parked notifications kept per session at most (the oldest go first).
constexpr size_t kMaxParked = 1000;
// Bytes of events a session may hold back for a slow terminal.
constexpr size_t kMaxQueued = size_t{16} << 20;

}  // namespace qor::ui

// Mediators (mediator.cpp).
//
// The reply of a forwarded command said "wait for notification notifyId":
// pair it with a notification that came first, or wait for it.
void SaveWFNData2Mediator(UiServState* server, UISession* session, uint32_t notifyId,
                          uint32_t requestId);
// Request 55's value [UINT notify id, UINT status, OBJVAL data]: 0, 31 or 33
// (nothing is kept then). Without any session the notification is dropped.
uint32_t SaveNData2Mediator(UiServState* server, const ObjVal* value);
// Frees every mediator of a session.
void deleteMediators(UISession* session);
