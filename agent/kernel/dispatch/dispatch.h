// Dispatcher: the only way adapters talk to each other.
//
// Outgoing, adapters hand requests and replies to DispatchRequest,
// DispatchRequestDirect and DispatchReply; the dispatcher sets their source
// and passes them on through three set-up slots (guaranteed delivery).
// Incoming, guaranteed delivery hands them to DispatchModuleRequest,
// DispatchModuleRequestDirect and DispatchModuleReply, which call the
// destination adapter's entry points; requests that do not come from a
// module pass the permission gate first.
//
// The adapter contract. An adapter type is a value class named by the
// dotted module id, with six methods in this order:
//
//   0 "init"        Init(adapter object, parameter list or null): append the
//                   instance's state to the object
//   1 "exit"        Exit(adapter object, null): release it
//   2 "request"     Request(adapter object, request): answer exactly once, now
//                   or later, by turning the delivered message itself into the
//                   reply (MessageRequest2Reply) and handing it to DispatchReply
//   3 "req_direct"  RequestDirect(adapter object, request): answer in place
//                   before returning
//   4 "reply"       Reply(adapter object, reply): owns the reply; normally
//                   calls ReplyCallBack with its id, then deletes it
//   5 "permission"  PermissionFormat(adapter object, request): build a
//                   permission format, call DispatchPermission, delete the
//                   format; or answer the request itself as in Request
//
// An adapter object is a value list with the adapter type as class. The
// dispatcher keeps its own copy per installed instance and passes that copy
// to every entry point; its address tells the dispatcher which instance
// calls, so adapters always pass the object they were given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/message/message.h"
#include "agent/kernel/message/replycb.h"
#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/values/objvalclass.h"

// The six entry points as class methods, in slot order. Build one with
// qor::MakeAdapterService from typed entry points.
struct AdapterService {
    ObjValMethod init;
    ObjValMethod exit;
    ObjValMethod request;
    ObjValMethod requestDirect;
    ObjValMethod reply;
    ObjValMethod permissionFormat;
};

namespace qor {

constexpr int kLogModuleDispatch = QOR_MODULE_DISPATCHER;

enum AdapterSlot : uint32_t {
    kAdapterInit = 0,
    kAdapterExit = 1,
    kAdapterRequest = 2,
    kAdapterRequestDirect = 3,
    kAdapterReply = 4,
    kAdapterPermission = 5,
    kAdapterSlotCount = 6,
};

// Method names of the slots, in slot order.
extern const char* const kAdapterMethodNames[kAdapterSlotCount];

// An entry point: (adapter object, parameter list or Message). The result is
// not looked at.
using AdapterEntry = int (*)(ObjVal* adapter, ObjVal* arg);

template <AdapterEntry F>
intptr_t AdapterMethod(ObjVal* adapter, void* arg) {
    return F(adapter, static_cast<ObjVal*>(arg));
}

//     const AdapterService TimerService = qor::MakeAdapterService<TimerServInit,
//         TimerServExit, TimerServRequest, TimerServRequestDirect, TimerServReply,
//         TimerServPermissionFormat>();
template <AdapterEntry Init, AdapterEntry Exit, AdapterEntry Request, AdapterEntry RequestDirect,
          AdapterEntry Reply, AdapterEntry PermissionFormat>
constexpr AdapterService MakeAdapterService() {
    return {&AdapterMethod<Init>,          &AdapterMethod<Exit>,  &AdapterMethod<Request>,
            &AdapterMethod<RequestDirect>, &AdapterMethod<Reply>, &AdapterMethod<PermissionFormat>};
}

// Creates the adapter type of module: the class named by its dotted text with
// the six methods. 0, or 1 when that class exists already (nothing changes)
// or module or service is null.
[[nodiscard]] int AdapterTypeRegister(ObjId* module, const AdapterService* service);

// Codes of DispatchSetup.
enum DispatchSlotCode : int {
    kDispatchSlotRequest = 111,
    kDispatchSlotRequestDirect = 222,
    kDispatchSlotReply = 333,
};

// The permission gate's two questions (the permission unit answers them):
// SessionCheck gives 0 when the format refuses the session, else 1;
// PermissionCheck gives 1 when the request is permitted, else 0. Until they
// are set, sessions pass and no request is permitted.
using SessionCheckFn = int (*)(ObjVal* format);
using PermissionCheckFn = int (*)(ObjVal* format, Message* request);
void DispatchSetupPermission(SessionCheckFn session, PermissionCheckFn permission);

// The adapter table in its current order: number of instances and the id of
// instance i (null past the end). For management queries and diagnostics.
size_t DispatchAdapterCount();
ObjId* DispatchAdapterAt(size_t i);

// Drops the adapter table (without calling Exit), the management store, the
// slots and the permission functions: end of the process and tests.
void DispatchExit();

}  // namespace qor

// An outgoing slot: takes a message, gives the layer's result.
using DispatchSlot = int (*)(Message* message);

// Management store: entries in ascending ObjId order, kept by the dispatcher
// (callers read and change values in place, never free them).
struct MibEntry {
    ObjId* key;
    ObjVal* value;
    int32_t users;  // always 1
    MibEntry* next;
};
struct MibList {
    MibEntry* first;
    uint32_t count;
};

// Outgoing, called by adapters with the object they were given.
//
// DispatchRequest sets the source to (local agent, the calling instance's id;
// an object that is not installed leaves the source adapter as it was),
// counts the request and passes it to slot 111; its result is returned. On 0
// the message belongs to the message path: read its id right away for
// ReplyCallBackSet (nothing is delivered from inside the call). Otherwise it
// is still the caller's (also 1 when no slot is set).
int DispatchRequest(ObjVal* adapter, Message* message);
// The same through slot 222; on return the message holds the reply and stays
// the caller's.
int DispatchRequestDirect(ObjVal* adapter, Message* message);
// Sets the source as above and passes the reply to slot 333 (not counted).
// On 0 it belongs to the message path; otherwise it is still the caller's.
int DispatchReply(ObjVal* adapter, Message* reply);
// The permission gate, for a PermissionFormat entry: a null format refuses
// with 32, a refused session with 21, a refused request with 20; a permitted
// request goes to the destination's Request entry. A refusal turns the
// request into its reply and passes it to slot 333. The format stays the
// caller's. Gives 0 when delivered, else the refusal status.
int DispatchPermission(Message* request, ObjVal* format);
// The instance id of an installed adapter object (kept by the dispatcher), or
// null.
ObjId* DispatchGetAdapterId(const ObjVal* adapter);

// Set-up and administration.
//
// 0 for the codes 111, 222 and 333 (the function is stored), else 1.
int DispatchSetup(int code, DispatchSlot fn);
// Creates the management values: 1.1.3.2.1.1 the local agent id, 1.1.3.2.2.1
// the request counter.
void DispatchInit();
// Installs a copy of the object template (its class kept) under instance,
// records the instance id as management value 1.1.2.2.1.<entries + 1> and
// calls Init with params. Template and params stay the caller's. 0, or 1 when
// memory runs out or an argument is null.
int DispatchInstallAdapter(const ObjId* instance, const ObjVal* object, ObjVal* params);
// Calls Exit and removes the instance; an unknown id is only logged.
void DispatchDeleteAdapter(const ObjId* instance);
// Calls Exit, empties the object (its class stays) and calls Init with
// params; an unknown id is only logged.
void DispatchResetAdapter(const ObjId* instance, ObjVal* params);
// The installed object, moved one place toward the front of the table; null
// (logged) for an unknown id.
ObjVal* DispatchGetAdapter(const ObjId* instance);
// The management store (the dispatcher's), created empty on first use.
MibList* DispatchGetMibList();
// The entry of key, linked in at its place with an empty value when missing;
// null when memory runs out.
MibEntry* MSFindCreate(MibList* store, const ObjId* key);

// Incoming, called by guaranteed delivery.
//
// Delivers a request to its destination: a module owner id (first component
// 2) goes to Request, any other to PermissionFormat. A module owner id on a
// request from another agent counts only when its agent part is the source
// agent. No such adapter: the reply with status 10 goes to slot 333. 0.
int DispatchModuleRequest(Message* request);
// 0 after the destination's RequestDirect; 1 when there is no such adapter
// (the message then holds the reply with status 10).
int DispatchModuleRequestDirect(Message* request);
// 0 after the destination's Reply (which owns the reply); 1 when there is no
// such adapter (the reply is deleted).
int DispatchModuleReply(Message* reply);
