// Sealed requests held back from routing. A requester that may send a
// request only once the reply to an earlier one is in can have it sealed
// ahead, while it waits, and hand the sealed form to routing the moment the
// reply comes; sealing (DES-CBC and HMAC-MD5) is the costly part of a send.
//
// The hold sits between guaranteed delivery and the encryption layer (slot
// 444: SealHoldSeal in front of CryptSeal) and between the encryption layer
// and routing (gate 11: SealHoldNetwork in front of routing), set up by the
// agent's wiring. What goes out is the form the layer made, unchanged, at the
// release; a dropped form never reaches routing.
//
// Delivery hands a request over only in its hand-over pass, never inside
// DispatchRequest, so a requester asks for the hold right after that call
// returns the id. Single-threaded, like the rest of the message path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/values/objval.h"

namespace qor {

using SealHoldSealFn = int (*)(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
using SealHoldNetworkFn = int (*)(const char* peer, ObjVal* sealed);

// The functions behind the hold: the layer's seal and routing's send. Both
// null take the hold out (nothing is held any more; tests).
void SealHoldSetup(SealHoldSealFn seal, SealHoldNetworkFn network);
// True once set up: a request asked to be held will be.
bool SealHoldReady();

// Slot 444 and gate 11: what `seal` and `network` return. A request asked to
// be held is sealed as usual and its sealed form kept (0, as if sent).
int SealHoldSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
int SealHoldNetwork(const char* peer, ObjVal* sealed);

// The request of ours with this id, when sealed, is kept instead of being
// handed to routing, until released or dropped.
void SealHoldAsk(uint32_t id);
// Ends the hold of id. A sealed form kept goes to routing now: routing's
// result (0 sent; otherwise the form is gone and the request must go again).
// A request not sealed yet goes to routing when it is sealed: 0.
int SealHoldRelease(uint32_t id);
// Ends the hold of id; a sealed form kept is dropped unsent.
void SealHoldDrop(uint32_t id);

// Holds in place, and the sealed forms among them (tests).
size_t SealHoldPending();
size_t SealHoldKept();

}  // namespace qor
