// Reply callbacks: what a requester wants done with the reply to one of its
// requests, registered under the request's id right after DispatchRequest.
//
// At most one entry per id. ReplyCallBack unlinks the entry before it calls
// the function, so a callback may register new callbacks (even for the same
// id) or cancel others. The registry never frees replies or arguments: the
// callback owns its argument and frees it when done with it.
#pragma once

#include <cstdint>

#include "agent/kernel/message/message.h"

// Called with the adapter object of the instance that received the reply,
// the reply (still owned by that instance's Reply entry) and the argument.
using ReplyCallBackFn = int (*)(ObjVal* adapter, Message* reply, void* arg);

// Registers fn and arg under id, replacing those of an existing entry.
// 0, or 1 when memory runs out.
int ReplyCallBackSet(uint32_t id, ReplyCallBackFn fn, void* arg);

// 0 after calling the callback registered under id (its result in *result),
// or 1 and *result = 0 when none is registered. result may be null.
int ReplyCallBack(ObjVal* adapter, uint32_t id, Message* reply, int* result);

// 0 when the entry of id was removed, 1 when there was none.
int ReplyCallBackCancelOnId(uint32_t id);

// Removes every entry whose argument is arg: 0 when at least one went, 1 when
// none did; a null arg gives 0 and removes nothing.
int ReplyCallBackCancelOnArg(void* arg);

namespace qor {

// The Reply entry of an adapter with nothing else to do with replies: hands
// the reply to its callback, traces one that has none unless it is a plain
// success without data, and deletes it. 0.
int ReplyCallBackOrTrace(ObjVal* adapter, Message* reply);

// Forgets every entry without calling it (end of the process, tests).
void ReplyCallBackClear();

}  // namespace qor
