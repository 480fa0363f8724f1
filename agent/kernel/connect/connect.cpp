/*
 * Lets callers use connections without knowing the transport beneath them. Opening a protocol row
 * gives a handle whose function pointers the row's setter has filled in, and each later operation
 * checks the handle against the connection and then calls through it. There are two parallel
 * forms, one that sends ObjVal lists and one that sends plain bytes, and both go through the same
 * templates. ProtocolTable is shared by the whole process and counts the open handles, so that a
 * transport is started with the first handle and stopped with the last.
 */
#include "agent/kernel/connect/connect.h"

#include "agent/kernel/connect/conntcp.h"
#include "foundation/runtime/qorlog.h"

using namespace qor;

namespace {

// A null setter means that the row has no protocol in that form, and opening it gives null. The
// two forms are counted apart, so each runs its own init and exit.
struct ProtocolRow {
    int id;
    ProtocolSetter setter;
    int openCount;
    ByteProtocolSetter byteSetter;
    int byteOpenCount;
};

// A row's id has to equal its index, because close() finds the row again through handle->protocol.
// Rows 1 and 2 stay empty until setProtocolFunctions fills them.
ProtocolRow ProtocolTable[kProtocolRows] = {
    {kProtocolTcp, TCPIPSetProtocolHandler, 0, TCPIPByteSetProtocolHandler, 0},
    {1, nullptr, 0, nullptr, 0},
    {2, nullptr, 0, nullptr, 0},
};

ProtocolRow* rowOf(int row) {
    return row >= 0 && row < kProtocolRows ? &ProtocolTable[row] : nullptr;
}

// The common checks of every operation on a connection.
template <class Handle>
int checkHandle(const Handle* handle, const Connection* conn) {
    // Only a null handle is refused here. A null conn passes and goes on to the protocol's
    // function.
    if (handle == nullptr) return kConnNullProtocol;
    if (conn != nullptr && conn->protocol != handle->protocol) return kConnOtherProtocol;
    return kConnOk;
}

template <class Handle, class Setter>
Handle* open(ProtocolRow* row, Setter setter, int* count) {
    if (setter == nullptr) return nullptr;
    auto* handle = QOR_NEW(Handle);
    if (handle == nullptr) return nullptr;
    // The setter must run before the count is raised, since it fills in the init pointer tested
    // below.
    setter(handle);
    handle->protocol = row->id;
    // Only the step from 0 to 1 runs init; a second open just makes the count 2. A failed init
    // takes the count back to 0, so the next open tries again.
    if (++*count == 1 && handle->init != nullptr && handle->init() != 0) {
        --*count;
        QOR_FREE(handle);
        return nullptr;
    }
    return handle;
}

template <class Handle>
int close(Handle* handle, bool byte) {
    if (handle == nullptr) return kConnNullProtocol;
    ProtocolRow* row = rowOf(handle->protocol);
    if (row != nullptr) {
        int* count = byte ? &row->byteOpenCount : &row->openCount;
        // With two handles open, the first close goes from 2 to 1 and only frees its handle; the
        // second reaches 0 and runs exit. The test for > 0 keeps the count from going negative.
        // exit is called through the handle, so this must come before the free.
        if (*count > 0 && --*count == 0 && handle->exit != nullptr) (void)handle->exit();
    }
    QOR_FREE(handle);
    return kConnOk;
}

template <class Handle, class Receive>
int connect(Handle* handle, Engine* engine, Connection** conn, const char* address,
            ConnEstablishedFn established, Receive receive, ConnClosedFn closed,
            ConnExceptionFn exception, void* user) {
    // Cleared first, so the caller finds null after any failure, including the early returns.
    if (conn != nullptr) *conn = nullptr;
    if (handle == nullptr) return kConnNullProtocol;
    if (conn == nullptr) return kConnNullProtocol;
    Connection* c = ConnCreate(handle->protocol);
    if (c == nullptr) return kConnNoMemory;
    *conn = c;
    // The connection remembers where the caller keeps its pointer, so that ConnDelete can null it.
    // That variable must therefore stay at its address for as long as the connection lives.
    c->slot = conn;
    const int result =
        handle->connect(engine, c, address, established, receive, closed, exception, user);
    if (result != 0) ConnDelete(c);  // nulls *conn
    return result;
}

}  // namespace

// Null setters are accepted and switch a form off. A row with open handles of either form is
// refused with 1, because its counts would otherwise mix handles of two protocols.
int setProtocolFunctions(int row, ProtocolSetter setter, ByteProtocolSetter byteSetter) {
    ProtocolRow* r = rowOf(row);
    if (r == nullptr || r->openCount != 0 || r->byteOpenCount != 0) return 1;
    r->id = row;
    r->setter = setter;
    r->byteSetter = byteSetter;
    return 0;
}

ProtocolHandle* ProtocolOpen(int row) {
    ProtocolRow* r = rowOf(row);
    return r == nullptr ? nullptr : open<ProtocolHandle>(r, r->setter, &r->openCount);
}

int ProtocolClose(ProtocolHandle* handle) {
    return close(handle, false);
}

ByteProtocolHandle* ProtocolOpenByte(int row) {
    ProtocolRow* r = rowOf(row);
    return r == nullptr ? nullptr : open<ByteProtocolHandle>(r, r->byteSetter, &r->byteOpenCount);
}

int ProtocolCloseByte(ByteProtocolHandle* handle) {
    return close(handle, true);
}

int ConnectionConnect(ProtocolHandle* handle, Engine* engine, Connection** conn,
                      const char* address, ConnEstablishedFn established, ConnReceiveFn receive,
                      ConnClosedFn closed, ConnExceptionFn exception, void* user) {
    return connect(handle, engine, conn, address, established, receive, closed, exception, user);
}

int ConnectionCancelConnect(ProtocolHandle* handle, Connection* conn) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    const int result = handle->cancelConnect(conn);
    // On success conn is gone and the caller's pointer is null; on failure the connection is kept.
    if (result == 0) ConnDelete(conn);
    return result;
}

// Unlike ConnectionCancelConnect, this does not delete conn itself, whatever the result.
int ConnectionClose(ProtocolHandle* handle, Connection* conn) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    return handle->close(conn);
}

int ConnectionSend(ProtocolHandle* handle, Connection* conn, const ObjVal* list) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    return handle->send(conn, list);
}

int ConnectionSetDrained(ProtocolHandle* handle, Connection* conn, ConnDrainedFn drained) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    // setDrained and hasValidPeer are optional for a protocol. connect, cancelConnect, close and
    // send are called without a test, so a setter has to fill them in.
    if (handle->setDrained == nullptr) return qor::kConnNullProtocol;
    return handle->setDrained(conn, drained);
}

int ConnectionHasValidPeer(ProtocolHandle* handle, Connection* conn, const char* expected,
                           char* peerName) {
    // 0 is the negative answer here, not success, so a bad handle, a connection of another
    // protocol and a protocol without this check all count as no valid peer.
    if (checkHandle(handle, conn) != 0 || handle->hasValidPeer == nullptr) return 0;
    return handle->hasValidPeer(conn, expected, peerName);
}

// Differs from ConnectionConnect only in the type of the receive callback; the rules for *conn are
// the same.
int ConnectionConnectByte(ByteProtocolHandle* handle, Engine* engine, Connection** conn,
                          const char* address, ConnEstablishedFn established,
                          ConnByteReceiveFn receive, ConnClosedFn closed, ConnExceptionFn exception,
                          void* user) {
    return connect(handle, engine, conn, address, established, receive, closed, exception, user);
}

int ConnectionCancelConnectByte(ByteProtocolHandle* handle, Connection* conn) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    const int result = handle->cancelConnect(conn);
    // As in the list form, the connection is deleted only when the protocol agreed to cancel.
    if (result == 0) ConnDelete(conn);
    return result;
}

int ConnectionCloseByte(ByteProtocolHandle* handle, Connection* conn) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    return handle->close(conn);
}

int ConnectionSendByte(ByteProtocolHandle* handle, Connection* conn, const unsigned char* bytes,
                       size_t length) {
    if (const int bad = checkHandle(handle, conn)) return bad;
    return handle->send(conn, bytes, length);
}
