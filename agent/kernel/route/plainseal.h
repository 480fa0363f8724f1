// Messages of security level 1 (no protection) between agents, in the
// sealed form every level shares, until the encryption layer exists:
//
//   sealed list   [[UINT 1 version, UINT 1 level, UINT key index], [OCTSTR O]]
//   O             the binary form of the message list with one UINT appended,
//                 the kind (1 an ordinary message)
//
// Outward, PlainSeal takes the place of the encryption layer's seal: it
// seals at level 1 and hands the sealed list to routing; while the route to
// the peer is still being opened it keeps the list (at most 100 per peer, in
// order) and sends it once routing reports the route established. Any other
// security level is refused: there are no session keys without the
// encryption layer. Inward, PlainUnseal is routing's delivery callback: it
// checks the sealed form and hands the message and its kind up.
#pragma once

#include <cstdint>

#include "foundation/values/objval.h"

namespace qor {

// Seal results (as the encryption layer's).
enum PlainSealResult : int {
    kSealOk = 0,
    kSealRefused = 4,      // routing has no route
    kSealBadLevel = 16,    // a level that needs keys
    kSealNoMemory = 1024,  // the list could not be encoded or kept
};
// Unseal results.
enum PlainUnsealResult : int {
    kUnsealOk = 0,
    kUnsealRefused = 2,     // the receiver refused the message
    kUnsealNotSealed = 12,  // not a sealed list
    kUnsealBadForm = 16,    // another level, or a payload that does not read
};

constexpr uint32_t kKindMessage = 1;
constexpr int kPlainQueue = 100;  // sealed lists kept per peer while its route opens

// Where unsealed messages go: (origin agent, message list, kind); the list
// is the caller's, valid during the call; 0 when taken.
using PlainReceiveFn = int (*)(const char* origin, ObjVal* list, uint32_t kind);

void PlainSealSetReceive(PlainReceiveFn fn);
// Seals the list (which stays the caller's and unchanged) for the peer.
int PlainSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
// Routing's delivery callback.
int PlainUnseal(const char* origin, ObjVal* sealed);
// Sealed lists waiting for a peer's route.
int PlainSealWaiting(const char* peer);
// Drops every waiting list (shutdown, tests).
void PlainSealExit();

}  // namespace qor
