// TCP, row 0 of the connection layer: connections over TCP/IPv4 in message
// mode (one framed value list per send, see tcpframe.h) and in byte mode (raw
// bytes, at most 65536 per send, 4096 per delivery), on the agent's event
// engine.
//
// Addresses are "A:host:port" (connect) or "P:host:port" (listen). The letter
// may be lower case in message mode. The host is a dotted IPv4 address, a
// name, or for listening "DEST_ANY" (any peer); a listener with a host takes
// peers from that host only, and binds that host when it is a loopback
// address. A missing or zero port means 6000.
//
// Every socket is non-blocking and close-on-exec; nothing here waits:
// - a connect tries every 300 ms, 1000 times, each try waiting at most 3 s
//   for its handshake in the engine (writability), then gives exception 6;
//   for the whole phase the engine watches a placeholder that is never
//   ready (an eventfd), so the agent neither spins nor runs out of things
//   to watch between tries;
// - receives keep a partial greeting or frame per connection until the rest
//   comes;
// - message-mode frames sent while the agent is busy are held and leave
//   together, one write per connection: before the engine waits, after a
//   few polls of a main loop that only polls, or at once from 16 KiB held
//   (a larger frame goes at once); byte-mode sends go out at once. What the
//   socket does not take waits in a per-connection buffer of at most 1 MiB,
//   written when the socket can take more. A send that would overflow it
//   closes the connection as a send failure, unless the user asked to be
//   told when it drains: then the send is refused (2650, the connection
//   stays) and the drained callback runs once at most half of the limit
//   waits. 30 s without any progress closes the connection either way.
// - accept errors that concern one new connection (ECONNABORTED, EPROTO, ...)
//   leave the listener listening; running out of descriptors pauses it for
//   a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "agent/kernel/connect/connect.h"

namespace qor {

constexpr int kLogModuleTcp = QOR_MODULE_TCP;
constexpr uint16_t kTcpDefaultPort = 6000;

enum TcpStatus : int {
    kTcpOk = 0,
    kTcpBusy = 1,  // the listener already has a waiting connection
    kTcpAcceptFailed = 6,
    kTcpNoMemory = 2200,
    kTcpHost = 2400,       // host cannot be resolved or is invalid
    kTcpListen = 2500,     // listen set-up failed
    kTcpSend = 2600,       // not connected, or the send failed (connection closed)
    kTcpFull = kConnFull,  // the peer has not read what waits: nothing sent, the connection stays
    kTcpBadAddress = 2900,
    kTcpTooLong = 3500,  // above 65536 bytes: nothing sent, the connection stays
    kTcpNotReadable = 11000,
};

// A parsed address. host is INADDR_NONE for "DEST_ANY".
struct TcpAddress {
    bool passive;
    in_addr_t host;  // network order
    uint16_t port;
};

// Test hooks: the connect schedule (milliseconds between tries, number of
// tries, milliseconds one try may wait for its handshake) and the output
// limits (bytes waiting per connection, milliseconds without progress).
// Zeros restore the defaults.
void TcpSetConnectSchedule(uint32_t intervalMs, int attempts, uint32_t attemptMs);
void TcpSetOutputLimits(size_t maxPending, uint32_t stallMs);
// Bytes waiting to be written on a connection (tests).
size_t TcpPendingOutput(const Connection* conn);
// The connected socket, -1 when there is none (tests).
int TcpSocket(const Connection* conn);
// The peer's dotted IPv4 address; "unknown" when not connected.
std::string TcpPeerAddress(const Connection* conn);

}  // namespace qor

// Fill the operation records of the connection layer.
void TCPIPSetProtocolHandler(ProtocolHandle* handle);
void TCPIPByteSetProtocolHandler(ByteProtocolHandle* handle);

// Counted: the first init starts the protocol, the matching last exit stops
// it (closes every listening socket). 0.
int TCPIPInit();
int TCPIPExit();

// Parses an address; byteMode accepts only upper-case letters. 0, 2900 for a
// malformed address, 2400 for a host that does not resolve (logged).
int TCPIPGetHostAddress(const char* address, bool byteMode, qor::TcpAddress* out);

// Starts a connect or a listen (see the file comment). 0 started, 2900, 2400,
// 2200, 2500 listen set-up failed, 1 the listener already has a waiting
// connection. No callback runs when the result is not 0.
int TCPIPConnect(Engine* engine, Connection* conn, const char* address,
                 ConnEstablishedFn established, ConnReceiveFn receive, ConnClosedFn closed,
                 ConnExceptionFn exception, void* user);
int TCPIPByteConnect(Engine* engine, Connection* conn, const char* address,
                     ConnEstablishedFn established, ConnByteReceiveFn receive, ConnClosedFn closed,
                     ConnExceptionFn exception, void* user);
// 0 sent or queued; 3500 above 65536 bytes; 2650 refused while the peer
// does not read (with a drained callback only); 2600 not connected or failed
// (the connection is then closed: closed callback, handle freed).
int TCPIPSend(Connection* conn, const ObjVal* list);
int TCPIPByteSend(Connection* conn, const unsigned char* bytes, size_t length);
// 2900 when not connected; else closes (closed callback, handle freed), 0.
int TCPIPClose(Connection* conn);
// Sets the drained callback of a message-mode connection (see above). 0, or
// 2900 for a connection that is gone.
int TCPIPSetDrained(Connection* conn, ConnDrainedFn drained);
// Stops a connect or a listen wait; the handle stays for the caller to free.
// 0, or 2900 when the listener of its port waits for another connection or
// there is none.
int TCPIPCancelConnect(Connection* conn);
// 1 when the peer is the host of expected ("A:host:port"), else 0. The
// peer's dotted address, or its name when the host is a name that did not
// match, goes to peerName (256 bytes); "unknown" without a peer.
int TCPIPHasValidPeer(Connection* conn, const char* expected, char* peerName);
