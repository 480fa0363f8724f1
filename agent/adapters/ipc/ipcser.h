// IPC adapter: the module "ipc" (1.2.3.18). Each instance makes a separate
// program a participant in the agent's message traffic. It listens on a
// local TCP port (message mode), starts the program as a child job with its
// connect address and the instance id on the command line, and once the
// program has connected back and registered, requests, replies and
// permission questions cross that connection in both directions.
//
// Start parameters: [int protocol (0 TCP), string "P:127.0.0.1:<port>",
// string program, [string "A:127.0.0.1:<port>", further arguments...],
// optional [registration answer data]]. The configured ports are replaced
// by a port search from 49152 up that all instances share; instances whose
// listening address comes out equal listen together and are told apart by
// their registration. Bad parameters (31 count, 33 types) or a failed
// activation (1803 protocol, 1802 listen, 1801 program) leave the instance
// installed and answering 41.
//
// Every value on the connection carries a trailer [..., uint type, uint id]:
//   1  a request (agent: the message id; program: its own id for it)
//   2  a reply (program: the message id; agent: the program's id, or
//      4294967295 when unknown)
//   3  a permission question (agent: the request); the program answers the
//      format followed by the request's source agent, or that ObjId alone
//      to refuse (the request is then answered 32)
//   4  registration: the program sends [ObjId instance, 4, any] as its
//      first value; the agent answers [registration data, 4, id]
//   5  [close data, 5, 0]: the program should end
//
// A registration is accepted only from the instance's own child job (or a
// descendant of it, by the peer's process id) and only for an instance that
// waits for its program on that address; anything else closes the
// connection. A program request with a module owner id (first component 2)
// must carry its own instance's owner id, else it is answered 20. Requests
// waiting on a program are answered 40 when its connection goes.
//
// Restarts: a program that ends while its instance still listens is started
// again on a fresh listen; a connection lost while connected kills the
// program and starts both again; a program that ends while connected only
// has its connection closed; after Exit nothing restarts.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"

extern const AdapterService IpcService;

int IpcServInit(ObjVal* adapter, ObjVal* params);
int IpcServExit(ObjVal* adapter, ObjVal* closeData);
int IpcServRequest(ObjVal* adapter, Message* request);
int IpcServRequestDirect(ObjVal* adapter, Message* request);
int IpcServReply(ObjVal* adapter, Message* reply);
int IpcServPermissionFormat(ObjVal* adapter, Message* request);

namespace qor {

constexpr int kLogModuleIpc = QOR_MODULE_IPC;

// Activation failures, logged and kept by an inactive instance.
enum IpcActivation : int {
    kIpcProgramFailed = 1801,
    kIpcListenFailed = 1802,
    kIpcProtocolFailed = 1803,
};

enum IpcType : uint32_t {
    kIpcRequest = 1,
    kIpcReply = 2,
    kIpcPermission = 3,
    kIpcRegister = 4,
    kIpcClose = 5,
};

constexpr uint16_t kIpcFirstPort = 49152;
constexpr uint32_t kIpcUnknownId = 0xFFFFFFFF;

// The shared port counter: where the next port search starts (tests).
uint16_t IpcPortCounter();
void IpcSetPortCounter(uint16_t port);

// The check of a received value: at least two items, the last two UINT
// (type, id), and for a permission answer (type 3) an ObjId before them.
// On success the trailer is taken off the list and true returned; otherwise
// the list is unchanged.
bool IpcTakeTrailer(ObjVal* list, uint32_t* type, uint32_t* id);

}  // namespace qor
