// Guaranteed delivery's local half, until the guaranteed-delivery layer
// exists: the entry points the dispatcher hands every request and reply to,
// and the hand-over pass of the main loop. Requests and replies between
// adapters of this agent are queued here and handed over in order by
// GuarantyDeliver, never from inside the call that handed them over.
//
// There is no path to other agents yet: a request for another agent comes
// back to its requester as a reply with status 10 (illegal destination),
// and a reply for another agent is refused. The guaranteed-delivery layer
// replaces this unit whole, with the same entry points.
#pragma once

#include <cstddef>

#include "agent/kernel/message.h"

// An output slot: takes a message, gives the receiver's result.
using GuarantySlot = int (*)(Message* message);

// Output slots: 111 deliver a request (DispatchModuleRequest), 222 deliver a
// synchronous request (DispatchModuleRequestDirect), 333 deliver a reply
// (DispatchModuleReply). 0 for those codes; any other code is logged and
// gives 1.
int GuarantySetup(int code, GuarantySlot fn);

// Slot 111 of the dispatcher. Checks the request (2 corrupted, 3 invalid
// contents, both logged), gives it the next id and the create time, makes a
// destination agent "0" the own agent and queues it: 0, and the message
// belongs to the queue. Nonzero: still the caller's.
int GuarantyRequest(Message* request);
// Slot 222: id, create time and own agent as above; for another agent the
// message becomes its reply with status 10 (result 1), else slot 222
// delivers it at once and its result is returned.
int GuarantyRequestDirect(Message* request);
// Slot 333: checks the reply (2, 3) and queues it: 0. A reply for another
// agent gives 1. Nonzero: still the caller's.
int GuarantyReply(Message* reply);
// Hands over at most two queued messages: requests through slot 111, replies
// through slot 333. 1 when it handed over two, else 0.
int GuarantyDeliver();

namespace qor {

// Messages waiting for a hand-over pass.
size_t GuarantyQueued();
// Frees every queued message and forgets the slots (shutdown, tests).
void GuarantyLocalExit();

}  // namespace qor
