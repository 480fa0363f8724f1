// Connection layer: one protocol-independent face for the agent's users of
// network connections (routing, the IPC adapter, the terminal server).
//
// A protocol is a row of a three-row table; row 0 is TCP. A user opens a row
// (ProtocolOpen for value lists, ProtocolOpenByte for raw bytes), then opens,
// sends on, closes or cancels connections of that protocol through a
// Connection handle, and hears of them through four callbacks:
//
//   established(user, conn)       the connection is up (connected or accepted)
//   receive(user, conn, data)     one value list (message mode) or a run of
//                                 bytes (byte mode), valid during the call only
//   closed(user, conn)            closed by either side or after an error
//   exception(user, kind)         it could not be set up, or the listener died
//
// and, for a user that asks for it (ConnectionSetDrained), a fifth:
//
//   drained(user, conn)           a send was refused because the peer had not
//                                 read what waits; most of that has gone out now
//
// Handles belong to the layer and its protocol, never to the user. The user
// keeps the handle in one slot, given to ConnectionConnect; the layer writes
// null into that slot before the closed or exception callback runs and when a
// cancel succeeds, so a user that reads the slot never holds a freed handle.
// The slot must live as long as the connection does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/engine/engine.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/values/objval.h"

struct Connection {
    int protocol;       // protocol id (table row)
    void* record;       // the protocol's own record; opaque here
    Connection** slot;  // the user's slot, nulled when the handle goes
};

// What a message-mode receive callback is given: the decoded list, owned by
// the protocol and valid only during the call.
struct ConnectionData {
    ObjVal* list;
};

// Exception kinds.
enum : int {
    CONN_EXC_NOMEMORY = 1,
    CONN_EXC_HOST = 2,    // host cannot be resolved or is invalid
    CONN_EXC_SOCKET = 3,  // no socket
    CONN_EXC_BIND = 4,
    CONN_EXC_LISTEN = 5,
    CONN_EXC_CONNECT = 6,  // every connect attempt failed, or accept failed
};

using ConnEstablishedFn = int (*)(void* user, Connection* conn);
using ConnReceiveFn = int (*)(void* user, Connection* conn, ConnectionData* data);
using ConnByteReceiveFn = int (*)(void* user, Connection* conn, const unsigned char* bytes,
                                  size_t length);
using ConnClosedFn = int (*)(void* user, Connection* conn);
using ConnExceptionFn = int (*)(void* user, int kind);
using ConnDrainedFn = int (*)(void* user, Connection* conn);

// A protocol's operations. connect returns 0 once it has started; on any
// other result it has called no callback and not freed the handle (the layer
// frees it). Failures after a start reach the user as exception callbacks,
// after which the protocol frees the handle.
struct ProtocolHandle {
    int protocol;
    int (*connect)(Engine* engine, Connection* conn, const char* address,
                   ConnEstablishedFn established, ConnReceiveFn receive, ConnClosedFn closed,
                   ConnExceptionFn exception, void* user);
    int (*cancelConnect)(Connection* conn);
    int (*close)(Connection* conn);
    int (*send)(Connection* conn, const ObjVal* list);
    int (*init)();
    int (*exit)();
    int (*hasValidPeer)(Connection* conn, const char* expected, char* peerName);
    int (*setDrained)(Connection* conn, ConnDrainedFn drained);
};

struct ByteProtocolHandle {
    int protocol;
    int (*connect)(Engine* engine, Connection* conn, const char* address,
                   ConnEstablishedFn established, ConnByteReceiveFn receive, ConnClosedFn closed,
                   ConnExceptionFn exception, void* user);
    int (*cancelConnect)(Connection* conn);
    int (*close)(Connection* conn);
    int (*send)(Connection* conn, const unsigned char* bytes, size_t length);
    int (*init)();
    int (*exit)();
};

// Fill a handle with a protocol's operations (the protocol id is set by the
// layer).
using ProtocolSetter = void (*)(ProtocolHandle* handle);
using ByteProtocolSetter = void (*)(ByteProtocolHandle* handle);

namespace qor {

constexpr int kLogModuleConnect = QOR_MODULE_CONNECTION;
constexpr int kProtocolRows = 3;
constexpr int kProtocolTcp = 0;

enum ConnectStatus : int {
    kConnOk = 0,
    kConnNoMemory = 2200,
    kConnFull = 2650,  // a send refused while the peer does not read; drained follows
    kConnNullProtocol = 3050,
    kConnOtherProtocol = 3070,
};

// Writes null into the handle's user slot when it still names the handle and
// forgets the slot. Protocols call it before the closed or exception callback.
void ConnDetachSlot(Connection* conn);

}  // namespace qor

// Stores a row's id and setters (tests put a fake protocol into an empty
// row). Null setters empty the row. 1 for a row outside the table or a row
// that is open, else 0.
int setProtocolFunctions(int row, ProtocolSetter setter, ByteProtocolSetter byteSetter);

// A new message-mode handle of the row, or null (no such row, no setter, no
// memory, or the protocol's init failed). The first open of the row calls
// the protocol's init.
ProtocolHandle* ProtocolOpen(int row);
// Frees the handle; the last close of the row calls the protocol's exit. 0.
int ProtocolClose(ProtocolHandle* handle);
ByteProtocolHandle* ProtocolOpenByte(int row);
int ProtocolCloseByte(ByteProtocolHandle* handle);

// A zeroed handle of the protocol, or null (logged) when memory runs out.
Connection* ConnCreate(int protocol);
// Frees the handle, nulling its user slot first when that still names it.
void ConnDelete(Connection* conn);

// Opens a connection: an active connect or a listen, as the address says.
// 3050 null protocol handle, 2200 no memory, else the protocol's result. On 0
// *conn holds the handle and is its slot from now on; on failure *conn is
// null and nothing else happened.
int ConnectionConnect(ProtocolHandle* handle, Engine* engine, Connection** conn,
                      const char* address, ConnEstablishedFn established, ConnReceiveFn receive,
                      ConnClosedFn closed, ConnExceptionFn exception, void* user);
// Stops a connection that is not up yet. 3050, 3070 (handle of another
// protocol), else the protocol's result; on 0 the handle is freed and no
// callback runs.
int ConnectionCancelConnect(ProtocolHandle* handle, Connection* conn);
// Closes: the closed callback runs and the handle is freed. 3050, 3070, or
// the protocol's result.
int ConnectionClose(ProtocolHandle* handle, Connection* conn);
// Sends one list; the caller keeps it. 3050, 3070, or the protocol's result.
int ConnectionSend(ProtocolHandle* handle, Connection* conn, const ObjVal* list);
// Asks the protocol to hold the connection when the peer does not read: a
// send past the protocol's output limit is then refused (the connection
// stays) and drained(user, conn) follows once the peer has read most of what
// waits. Without it such a send closes the connection. 3050 (also for a
// protocol that cannot), 3070, or the protocol's result.
int ConnectionSetDrained(ProtocolHandle* handle, Connection* conn, ConnDrainedFn drained);
// 1 when the connected peer is the host of the expected address, else 0; the
// peer's name goes to peerName (at least 256 bytes).
int ConnectionHasValidPeer(ProtocolHandle* handle, Connection* conn, const char* expected,
                           char* peerName);

int ConnectionConnectByte(ByteProtocolHandle* handle, Engine* engine, Connection** conn,
                          const char* address, ConnEstablishedFn established,
                          ConnByteReceiveFn receive, ConnClosedFn closed, ConnExceptionFn exception,
                          void* user);
int ConnectionCancelConnectByte(ByteProtocolHandle* handle, Connection* conn);
int ConnectionCloseByte(ByteProtocolHandle* handle, Connection* conn);
int ConnectionSendByte(ByteProtocolHandle* handle, Connection* conn, const unsigned char* bytes,
                       size_t length);
