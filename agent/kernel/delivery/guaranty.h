// Guaranteed delivery as the rest of the agent sees it: the entry points the
// dispatcher hands every request and reply to, the entry point the network
// side hands every received message to, and the hand-over pass of the main
// loop. Every request and reply, local ones included, is queued here and
// handed over by GuarantyDeliver, never from inside the call that queued it.
//
// Output slots, set at start-up by GuarantySetup:
//   111 deliver a request locally             (DispatchModuleRequest)
//   222 deliver a synchronous request locally (DispatchModuleRequestDirect)
//   333 deliver a reply locally               (DispatchModuleReply)
//   444 to the network: seal and send         (peer, security level, list, kind; 0 sent)
//   555 reset the session of an absent agent  (peer)
//   666 notify when the network is ready      (peer, security level, callback, data)
//
// Results of the entry points: 0 accepted (the message belongs to the
// message path); 1 too large for the network (above 32000 encoded bytes),
// no request to answer, a remote synchronous request, or a GUARANTEED request
// that could not be stored; 2 corrupted; 3 invalid contents. On a nonzero
// result the message is still the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/message/message.h"
#include "agent/kernel/message/notify.h"
#include "agent/kernel/message/requests.h"
#include "foundation/values/objval.h"

using GuarantySlot = int (*)(Message* message);
using GuarantyNetworkSlot = int (*)(const char* peer, uint32_t level, ObjVal* list, uint32_t kind);
using GuarantyResetSlot = int (*)(const char* peer);
using GuarantyNotifySlot = int (*)(const char* peer, uint32_t level, NotifyCallback callback,
                                   void* data);

// 0 when code fits the function's kind (111, 222 and 333 take a
// GuarantySlot, 444 a network slot, 555 a reset slot, 666 a notify slot);
// any other code is logged and gives 1.
int GuarantySetup(int code, GuarantySlot fn);
int GuarantySetup(int code, GuarantyNetworkSlot fn);
int GuarantySetup(int code, GuarantyResetSlot fn);
int GuarantySetup(int code, GuarantyNotifySlot fn);

// Slot 111 of the dispatcher: checks the request, makes a destination agent
// "0" the own agent, fills a zero time to live with the destination's
// default, sets the create time and the next id, gives it a sequence number
// and queues it. A request to another agent waits for its reply in the
// retransmission queue; a GUARANTEED one is stored in the message table
// before this returns.
int GuarantyRequest(Message* request);
// Slot 222: id, create time, own agent as above; another agent's request
// becomes its reply with status 10 (result 1), else slot 222 delivers it at
// once and its result is given.
int GuarantyRequestDirect(Message* request);
// Slot 333: the delivered request turned into its reply. It is queued for
// the requester; a reply to another agent is also kept until that agent
// acknowledges it.
int GuarantyReply(Message* reply);
// Every message the network side unsealed (gate 22): origin, the list with
// the header (stays the caller's), kind. The origin is taken as unverified
// (security level 1). 0, or 2 for a corrupted Message.
int GuarantyRecv(const char* origin, ObjVal* list, uint32_t kind);
// The hand-over pass: up to two queued messages. 1 when two were handed
// over, else 0.
int GuarantyDeliver();

// A request of ours to agent waiting for its reply, by id: cancelled (the
// requester gets status 4) or sent once more at once. 0; 1 not found; 2 the
// packet holds a reply.
int GuarantyDeleteMessage(const ObjId* agent, uint32_t id);
int GuarantyResendMessage(const ObjId* agent, uint32_t id);

namespace qor {

constexpr int kGuarantySlotRequest = 111;
constexpr int kGuarantySlotRequestDirect = 222;
constexpr int kGuarantySlotReply = 333;
constexpr int kGuarantySlotNetwork = 444;
constexpr int kGuarantySlotReset = 555;
constexpr int kGuarantySlotNotify = 666;

// GuarantyRecv with the security level the list was sealed and verified at.
// Before anything is taken from it, a Message must come from the origin
// (source agent = origin, not this agent), be for this agent, declare the
// level it was sealed at, have valid contents and hold no non-null POINTER
// item; otherwise it is dropped and nothing else happens (result 16, the
// encryption layer's unseal result for a bad message, when the sender, the
// destination or the level is not bound; 0 for invalid contents).
int GuarantyRecvSealed(const char* origin, ObjVal* list, uint32_t kind, uint32_t sealedLevel);

// Messages waiting for a hand-over pass.
size_t GuarantyQueued();
// Frees everything the layer holds and forgets its slots (shutdown, tests).
void GuarantyLayerExit();

}  // namespace qor
