/*
 * Runs TCP connections in message and byte mode behind the connection layer's function tables. An
 * address is parsed into a record that hangs from the handle; an active open then starts
 * connecting, while a passive one waits in the listener of its port. Sends and closes find the
 * record through the handle, and release takes it apart at the end, later if a Hold is still on
 * it. Both modes share the listener list, the settings and the init count, so the listeners go
 * only when the last user of either mode exits.
 */
#include "agent/kernel/connect/conntcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/kernel/connect/internal.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

using namespace qor;
using namespace qor::tcp;

namespace {

// Also the values that a zero argument to the two Tcp setters brings back.
constexpr Settings kDefaults{300, 1000, 3000, size_t{1} << 20, 30000};

int g_initCount = 0;
// Owns the listeners, at most one for a port. A node enters only once it listens and leaves
// through dropNode.
std::vector<ListenNode*> plnListListenNodes;

struct ErrnoEvent {
    int error;
    long event;
    QORMsgId<1> id;
};

// Searched from the top by logSocketErrorMessage; an errno without a row is logged as event 700
// with its number.
const ErrnoEvent kSocketErrors[] = {
    {EPROTONOSUPPORT, 510, ID_LOG_CONTCP_SOCKET_FAILED_EPROTONOSUPPORT_LNG34},
    {ENFILE, 520, ID_LOG_CONTCP_SOCKET_FAILED_ENFILE_LNG34},
    {EMFILE, 530, ID_LOG_CONTCP_SOCKET_FAILED_EMFILE_LNG34},
    {EACCES, 540, ID_LOG_CONTCP_SOCKET_FAILED_EACCES_LNG34},
    {ENOBUFS, 550, ID_LOG_CONTCP_SOCKET_FAILED_ENOBUFS_LNG34},
    {ENOMEM, 560, ID_LOG_CONTCP_SOCKET_FAILED_ENOMEM_LNG34},
    {EINVAL, 570, ID_LOG_CONTCP_SOCKET_FAILED_EINVAL_LNG34},
    {EAFNOSUPPORT, 580, ID_LOG_CONTCP_SOCKET_FAILED_EAFNOSUPPORT_LNG34},
    {ESOCKTNOSUPPORT, 590, ID_LOG_CONTCP_SOCKET_FAILED_ESOCKTNOSUPPORT_LNG34},
    {EHOSTDOWN, 600, ID_LOG_CONTCP_SOCKET_FAILED_EHOSTDOWN_LNG34},
    {EPROTOTYPE, 610, ID_LOG_CONTCP_SOCKET_FAILED_EPROTOTYPE_LNG34},
    {ETIMEDOUT, 620, ID_LOG_CONTCP_SOCKET_FAILED_ETIMEDOUT_LNG34},
    {ENOSR, 630, ID_LOG_CONTCP_SOCKET_FAILED_ENOSR_LNG34},
    {EAGAIN, 640, ID_LOG_CONTCP_SOCKET_FAILED_EAGAIN_LNG34},
    {EIO, 650, ID_LOG_CONTCP_SOCKET_FAILED_EIO_LNG34},
    {ENOENT, 660, ID_LOG_CONTCP_SOCKET_FAILED_ENOENT_LNG34},
};

// Removes every listener: its socket closes, its waiting connection stays
// with its user.
void TCPIPClearListenList() {
    while (!plnListListenNodes.empty()) {
        // The waiting record's link must be cut before the node is deleted, because release reads
        // h->node->waiting. dropNode takes the node out of the list, which is what ends this loop.
        ListenNode* node = plnListListenNodes.back();
        if (node->waiting != nullptr) node->waiting->node = nullptr;
        node->waiting = nullptr;
        dropNode(node);
    }
}

// Resolver failures of getaddrinfo, by the names of the old resolver.
void logGethostbynameErrorMessage(int error, const char* host) {
    switch (error) {
        case EAI_NONAME:
            TCP_LOG(8, 450, ID_LOG_CONTCP_GETHOSTNAME_FAILED_HOST_NOT_FOUND_LNG34, host);
            break;
        case EAI_AGAIN:
            TCP_LOG(8, 460, ID_LOG_CONTCP_GETHOSTNAME_FAILED_TRY_AGAIN_LNG34, host);
            break;
        case EAI_FAIL:
            TCP_LOG(8, 470, ID_LOG_CONTCP_GETHOSTNAME_FAILED_NO_RECOVERY_LNG34, host);
            break;
        case EAI_NODATA:
            TCP_LOG(8, 480, ID_LOG_CONTCP_GETHOSTNAME_FAILED_NO_DATA_LNG34, host);
            break;
        case EAI_SYSTEM:
            // For EAI_SYSTEM the real cause is in errno, so it is read before another call can
            // change it.
            if (errno == ETIMEDOUT)
                TCP_LOG(8, 465, ID_LOG_CONTCP_GETHOSTNAME_FAILED_ETIMEDOUT_LNG34, host);
            else
                TCP_LOG(8, 485, ID_LOG_CONTCP_GETHOSTNAME_FAILED_NETDB_INTERNAL_LNG34, host);
            break;
        default:
            TCP_LOG(8, 490, ID_LOG_CONTCP_GETHOSTNAME_FAILED_OTHERWISE_LNG34, host, error);
            break;
    }
}

// Decides between numeric reading and the resolver: "10.1" and "123" count as dotted, "10.a" does
// not. An empty host gives false, so callers must deal with it themselves.
bool dottedOnly(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The inet_addr reading of a dotted host ("127.1" included); INADDR_NONE for
// an invalid one.
in_addr_t dottedAddress(const std::string& host) {
    in_addr a{};
    if (inet_aton(host.c_str(), &a) == 0) return INADDR_NONE;
    return a.s_addr;
}

// 0 and the first IPv4 address of a name, or the resolver's error.
int resolve(const std::string& host, in_addr_t* out) {
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0) return error;
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

bool isLoopback(in_addr_t host) {
    return host != INADDR_NONE && (ntohl(host) >> 24) == 127;
}

// A passive open: the record waits in the listener of its port, which is
// made when there is none. 0, 1 when the listener already has a waiting
// connection, 2200, 2500; on failure the caller still owns the record.
int TCPIPSetAccept(TCPIPHandler* h, const TcpAddress& parsed) {
    // A listener that is already there keeps the bind address and engine of the open that made it;
    // only its waiting place is filled again.
    if (ListenNode* node = findNode(parsed.port)) {
        if (node->waiting != nullptr) return kTcpBusy;
        node->waiting = h;
        h->node = node;
        return kTcpOk;
    }
    auto* node = new ListenNode;
    node->port = parsed.port;
    node->bindHost = isLoopback(parsed.host) ? parsed.host : htonl(INADDR_ANY);
    node->engine = h->engine;
    node->waiting = h;
    h->node = node;
    if (startListening(node) != 0) {
        // The caller deletes the record next, and the node is not in the list yet, so a plain
        // delete is enough here.
        h->node = nullptr;
        delete node;
        return kTcpListen;
    }
    plnListListenNodes.push_back(node);
    return kTcpOk;
}

// The common open of both modes; the receive callback of the other mode is null. On failure the
// handle is left without a record, and the layer frees it.
int connectCommon(Engine* engine, Connection* conn, const char* address, bool byteMode,
                  ConnEstablishedFn established, ConnReceiveFn receive,
                  ConnByteReceiveFn byteReceive, ConnClosedFn closed, ConnExceptionFn exception,
                  void* user) {
    if (conn == nullptr || address == nullptr || engine == nullptr) {
        if (byteMode)
            TCP_LOG(4, 35, ID_LOG_CONTCPBYTE_CONNECTWRONGARGS_LNG34);
        else
            TCP_LOG(4, 10, ID_LOG_CONTCP_CONNECTWRONGARGS_LNG34);
        return kTcpBadAddress;
    }
    TcpAddress parsed{};
    if (const int bad = TCPIPGetHostAddress(address, byteMode, &parsed)) return bad;
    // DEST_ANY parses without error but yields INADDR_NONE, which only a listener can use.
    if (!parsed.passive && parsed.host == INADDR_NONE) {
        TCP_LOG(8, 500, ID_LOG_CONTCP_INVALID_IP_ADDRESS_LNG34, address);
        return kTcpHost;
    }
    auto* h = new TCPIPHandler;
    h->conn = conn;
    h->byteMode = byteMode;
    h->passive = parsed.passive;
    // Skips the letter and its colon, both checked by the parser, so the text kept for log
    // messages is host and port.
    h->address = address + 2;
    h->host = parsed.host;
    h->port = parsed.port;
    h->engine = engine;
    h->user = user;
    h->established = established;
    h->receive = receive;
    h->byteReceive = byteReceive;
    h->closed = closed;
    h->exception = exception;
    // Linked before the start, so that handlerOf finds the record from any call made while
    // connecting begins.
    conn->record = h;

    if (!parsed.passive) {
        h->target.sin_family = AF_INET;
        h->target.sin_port = htons(parsed.port);
        h->target.sin_addr.s_addr = parsed.host;
        if (const int failed = genericTCPIPConnectInit(h)) {
            // Deleted directly and not through release, which would free the handle as well, and
            // the layer frees that itself after a failed start.
            conn->record = nullptr;
            delete h;
            return failed;
        }
        return kTcpOk;
    }

    if (const int failed = TCPIPSetAccept(h, parsed)) {
        conn->record = nullptr;
        delete h;
        return failed;
    }
    return kTcpOk;
}

}  // namespace

namespace qor::tcp {

bool g_failureReported = false;

Settings& settings() {
    // One set for the whole process, built from the defaults at the first call.
    static Settings s = kDefaults;
    return s;
}

// Only the outermost Hold frees: with two on the record, the inner one takes depth from 2 to 1 and
// does nothing, the outer one takes it to 0 and releases a dead record. The record must not be
// touched after that.
Hold::~Hold() {
    if (--h_->depth == 0 && h_->dead) {
        h_->dead = false;  // release frees it now
        release(h_);
    }
}

// Null for a null handle and for one whose record has been detached, so callers test the result
// before using it.
TCPIPHandler* handlerOf(const Connection* conn) {
    return conn != nullptr ? static_cast<TCPIPHandler*>(conn->record) : nullptr;
}

// Ends a record and its handle without running a callback. While a Hold is on the record it is
// only marked dead, so a function further up the stack can still read it; the outermost Hold calls
// again to free it.
void release(TCPIPHandler* h) {
    h->dead = true;
    if (h->depth > 0) return;
    forgetHeld(h);
    endConnectPhase(h);
    if (h->stallTimer != nullptr) (void)TimerRemove(h->stallTimer);
    h->stallTimer = nullptr;
    // The listener itself stays open, and a later passive open of the same port can take the empty
    // waiting place.
    if (h->node != nullptr && h->node->waiting == h) h->node->waiting = nullptr;
    h->node = nullptr;
    // The engine's handler goes before the socket closes, since the system may give the closed
    // descriptor's number to another socket at once.
    if (h->block != nullptr) (void)EngineDeleteHandler(h->engine, &h->block);
    if (h->socket >= 0) close(h->socket);
    // A cancel has already cleared this link because the layer frees the handle then; otherwise
    // the handle goes here, and ConnDelete nulls the user's slot.
    if (h->conn != nullptr) {
        h->conn->record = nullptr;
        ConnDelete(h->conn);
    }
    delete h;
}

ListenNode* findNode(uint16_t port) {
    for (ListenNode* n : plnListListenNodes)
        if (n->port == port) return n;
    return nullptr;
}

// Does not look at node->waiting: a record still waiting must be unlinked by the caller first, or
// its node pointer would dangle.
void dropNode(ListenNode* node) {
    plnListListenNodes.erase(
        std::remove(plnListListenNodes.begin(), plnListListenNodes.end(), node),
        plnListListenNodes.end());
    stopListening(node);
    delete node;
}

void logSocketErrorMessage(int error, const char* address) {
    for (const ErrnoEvent& e : kSocketErrors) {
        if (e.error == error) {
            TCP_LOG(8, e.event, e.id, address);
            return;
        }
    }
    TCP_LOG(8, 700, ID_LOG_CONTCP_SOCKET_FAILED_OTHERWISE_LNG34, address, error);
}

}  // namespace qor::tcp

// Zero restores the default of that value, it does not keep the present one: (0, 5, 0) sets five
// attempts and resets both times.
void qor::TcpSetConnectSchedule(uint32_t intervalMs, int attempts, uint32_t attemptMs) {
    Settings& s = settings();
    s.intervalMs = intervalMs != 0 ? intervalMs : kDefaults.intervalMs;
    s.attempts = attempts != 0 ? attempts : kDefaults.attempts;
    s.attemptMs = attemptMs != 0 ? attemptMs : kDefaults.attemptMs;
}

void qor::TcpSetOutputLimits(size_t maxPending, uint32_t stallMs) {
    Settings& s = settings();
    s.maxPending = maxPending != 0 ? maxPending : kDefaults.maxPending;
    s.stallMs = stallMs != 0 ? stallMs : kDefaults.stallMs;
}

size_t qor::TcpPendingOutput(const Connection* conn) {
    const TCPIPHandler* h = handlerOf(conn);
    // outStart marks how much of the buffer is gone already: with 1000 bytes in it and outStart at
    // 400, 600 still wait.
    return h != nullptr ? h->out.size() - h->outStart : 0;
}

int qor::TcpSocket(const Connection* conn) {
    const TCPIPHandler* h = handlerOf(conn);
    return h != nullptr ? h->socket : -1;
}

std::string qor::TcpPeerAddress(const Connection* conn) {
    const TCPIPHandler* h = handlerOf(conn);
    return h != nullptr && !h->peer.empty() ? h->peer : std::string("unknown");
}

void TCPIPSetProtocolHandler(ProtocolHandle* handle) {
    handle->connect = TCPIPConnect;
    handle->cancelConnect = TCPIPCancelConnect;
    handle->close = TCPIPClose;
    handle->send = TCPIPSend;
    handle->init = TCPIPInit;
    handle->exit = TCPIPExit;
    handle->hasValidPeer = TCPIPHasValidPeer;
    handle->setDrained = TCPIPSetDrained;
}

// Cancel, close, init and exit are the message-mode functions, since they work on the record
// whatever its mode.
void TCPIPByteSetProtocolHandler(ByteProtocolHandle* handle) {
    handle->connect = TCPIPByteConnect;
    handle->cancelConnect = TCPIPCancelConnect;
    handle->close = TCPIPClose;
    handle->send = TCPIPByteSend;
    handle->init = TCPIPInit;
    handle->exit = TCPIPExit;
}

// Both modes share init and exit: the listeners stay until the last user of
// either mode is gone.
int TCPIPInit() {
    // Lists that TCPIPSend holds back are written by writeAllHeld before the engine waits.
    EngineAddBeforeWait(writeAllHeld);
    ++g_initCount;
    return kTcpOk;
}

int TCPIPExit() {
    writeAllHeld(false);
    // With two users the first exit takes the count to 1 and returns; the second takes it to 0 and
    // clears the listeners. The test for a positive count keeps an exit without an init from going
    // below zero.
    if (g_initCount > 0 && --g_initCount > 0) return kTcpOk;
    TCPIPClearListenList();
    PeerEventFlush();
    return kTcpOk;
}

// Splits "A:host:port" (active) or "P:host:port" (passive). A bad letter or host fails, but a
// missing or bad port is logged and replaced by the default.
int TCPIPGetHostAddress(const char* address, bool byteMode, TcpAddress* out) {
    if (address == nullptr || out == nullptr || address[0] == '\0' || address[1] != ':')
        return kTcpBadAddress;
    // Message mode takes the letter in either case, byte mode only in upper case.
    const char letter = byteMode ? address[0] : static_cast<char>(toupper(address[0]));
    if (letter != 'A' && letter != 'P') return kTcpBadAddress;
    out->passive = letter == 'P';

    const std::string rest = address + 2;
    const size_t colon = rest.find(':');
    std::string host = rest.substr(0, colon);
    out->port = kTcpDefaultPort;
    if (colon == std::string::npos) {
        TCP_LOG(8, 1090, ID_LOG_CONTCP_NO_PORT_LNG34, host.c_str(), address);
    } else {
        const std::string portText = rest.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
        // Each part catches another kind of text: "80x" leaves *end set, an overflow sets errno,
        // and "70000" or a wrapped "-1" lies above 65535.
        if (portText.empty() || *end != '\0' || errno != 0 || port == 0 || port > 65535)
            TCP_LOG(8, 1100, ID_LOG_CONTCP_INVALID_PORT_LNG34, portText.c_str(), address,
                    static_cast<int>(kTcpDefaultPort));
        else
            out->port = static_cast<uint16_t>(port);
    }

    if (host == "DEST_ANY") {
        // Here INADDR_NONE means any address and not an error, so this must stay ahead of the
        // dotted check, which treats the same value as invalid.
        out->host = INADDR_NONE;
        return kTcpOk;
    }
    if (dottedOnly(host)) {
        out->host = dottedAddress(host);
        if (out->host == INADDR_NONE) {
            TCP_LOG(8, 500, ID_LOG_CONTCP_INVALID_IP_ADDRESS_LNG34, host.c_str());
            return kTcpHost;
        }
        return kTcpOk;
    }
    if (host.empty()) {
        TCP_LOG(8, 500, ID_LOG_CONTCP_INVALID_IP_ADDRESS_LNG34, host.c_str());
        return kTcpHost;
    }
    // Waits for the resolver, so an open by name can hold up the calling thread.
    if (const int error = resolve(host, &out->host)) {
        logGethostbynameErrorMessage(error, host.c_str());
        return kTcpHost;
    }
    return kTcpOk;
}

int TCPIPConnect(Engine* engine, Connection* conn, const char* address,
                 ConnEstablishedFn established, ConnReceiveFn receive, ConnClosedFn closed,
                 ConnExceptionFn exception, void* user) {
    return connectCommon(engine, conn, address, false, established, receive, nullptr, closed,
                         exception, user);
}

int TCPIPByteConnect(Engine* engine, Connection* conn, const char* address,
                     ConnEstablishedFn established, ConnByteReceiveFn receive, ConnClosedFn closed,
                     ConnExceptionFn exception, void* user) {
    return connectCommon(engine, conn, address, true, established, nullptr, receive, closed,
                         exception, user);
}

// Checks the size first, so a list that is too long is refused with the connection untouched. Then
// the list is either held for a later joint write or, when holding is not possible, framed and
// queued at once.
int TCPIPSend(Connection* conn, const ObjVal* list) {
    TCPIPHandler* h = handlerOf(conn);
    if (h == nullptr || h->dead || h->socket < 0 || h->byteMode || list == nullptr) return kTcpSend;
    const size_t size = ObjValEncodeSize(list);
    if (size > kTcpMaxFrame) {
        TCP_LOG(4, 20, ID_LOG_CONTCP_DATATOLONG_LNG34, static_cast<long>(size),
                static_cast<int>(kTcpMaxFrame), h->address.c_str());
        return kTcpTooLong;
    }
    if (mayHold(h)) return holdFrame(h, list, size);
    if (h->held) {  // the engine stopped meanwhile: what was held goes first
        // writeHeld may end the connection; the Hold keeps the record readable for the tests that
        // follow.
        Hold hold(h);
        if (!writeHeld(h) || h->dead || h->socket < 0) return kTcpSend;
    }
    // One buffer, one write: the prefix and the body together.
    static std::vector<uint8_t> frame;
    // The static buffer keeps its capacity, so a frame no larger than an earlier one needs no
    // allocation here.
    frame.resize(kTcpPrefixSize + size);
    TcpPutPrefix(std::span<uint8_t, kTcpPrefixSize>{frame.data(), kTcpPrefixSize},
                 static_cast<uint32_t>(size));
    // The encoder must stop exactly at the end of the frame. Otherwise the length in the prefix
    // would not match the body and the peer would lose its place in the stream, so nothing is
    // queued.
    if (ObjValEncode(frame.data() + kTcpPrefixSize, size, list) != frame.data() + frame.size())
        return kTcpSend;
    return queueOutput(h, frame.data(), frame.size(), false);
}

int TCPIPByteSend(Connection* conn, const unsigned char* bytes, size_t length) {
    TCPIPHandler* h = handlerOf(conn);
    if (h == nullptr || h->dead || h->socket < 0 || !h->byteMode) return kTcpSend;
    if (length > kTcpMaxFrame) {
        TCP_LOG(4, 40, ID_LOG_CONTCPBYTE_DATATOLONG_LNG34, static_cast<long>(length),
                static_cast<int>(kTcpMaxFrame), h->address.c_str());
        return kTcpTooLong;
    }
    // Tested before the pointer, so an empty send succeeds even with null bytes.
    if (length == 0) return kTcpOk;
    if (bytes == nullptr) return kTcpSend;
    return queueOutput(h, bytes, length, false);
}

int TCPIPSetDrained(Connection* conn, ConnDrainedFn drained) {
    TCPIPHandler* h = handlerOf(conn);
    // No socket is asked for, so the callback can be set while the connection is still being made.
    if (h == nullptr || h->dead || h->byteMode) return kTcpBadAddress;
    h->drained = drained;
    return kTcpOk;
}

int TCPIPClose(Connection* conn) {
    TCPIPHandler* h = handlerOf(conn);
    if (h == nullptr) return kTcpBadAddress;
    // What was sent before the close leaves before it, as far as the socket
    // takes it.
    if (h->held && !h->dead && h->socket >= 0) {
        // Keeps the record alive across the write. Its scope ends before closeConnection, so this
        // Hold does not delay the release there.
        Hold hold(h);
        if (!writeHeld(h)) return kTcpOk;  // the write failed: closed already
        if (h->dead || h->socket < 0) return kTcpOk;
    }
    return closeConnection(h);
}

// Works only before the connection is up: a record that has a socket is refused and must be closed
// instead. A handle without a record counts as cancelled.
int TCPIPCancelConnect(Connection* conn) {
    TCPIPHandler* h = handlerOf(conn);
    if (h == nullptr) return kTcpOk;
    if (h->dead || h->socket >= 0) return kTcpBadAddress;
    if (!h->passive) {
        endConnectPhase(h);
    } else {
        // Looked up by port, since the listener may have been cleared while this record waited; in
        // that case the record and its handle stay as they are.
        ListenNode* node = findNode(h->port);
        if (node == nullptr) {
            TCP_LOG(8, 55, ID_LOG_CONTCP_CONNCANTFINDHANDLER_LNG34, h->address.c_str());
            return kTcpBadAddress;
        }
        if (node->waiting != h) {
            TCP_LOG(8, 60, ID_LOG_CONTCP_CONNFINDWRONGHANDLER_LNG34, h->address.c_str());
            return kTcpBadAddress;
        }
        node->waiting = nullptr;
        h->node = nullptr;
    }
    QORTrace("TCPIP Conn: Cancel connect %s", h->address.c_str());
    // The handle stays: the connection layer frees it.
    conn->record = nullptr;
    // Without this link release skips ConnDelete, which would otherwise free the handle before the
    // layer does.
    h->conn = nullptr;
    release(h);
    return kTcpOk;
}

int TCPIPHasValidPeer(Connection* conn, const char* expected, char* peerName) {
    constexpr size_t kNameRoom = 256;
    // Written first, so that the early returns leave a proper string behind.
    if (peerName != nullptr) std::snprintf(peerName, kNameRoom, "unknown");
    const TCPIPHandler* h = handlerOf(conn);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (h == nullptr || h->socket < 0 ||
        getpeername(h->socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    if (peerName != nullptr) std::snprintf(peerName, kNameRoom, "%s", dotted);

    if (expected == nullptr) return 0;
    const char* first = std::strchr(expected, ':');
    if (first == nullptr) return 0;
    const char* second = std::strchr(first + 1, ':');
    const std::string host =
        second != nullptr ? std::string(first + 1, second) : std::string(first + 1);
    // A numeric host is settled by comparing addresses, without the resolver, and peerName keeps
    // the dotted form.
    if (dottedOnly(host)) return dottedAddress(host) == peer.sin_addr.s_addr ? 1 : 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        bool match = false;
        // A name may have several addresses; a match with one of them is enough.
        for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next)
            match = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
                    peer.sin_addr.s_addr;
        freeaddrinfo(found);
        if (match) return 1;
    }
    // Reached only without a match. The reverse lookup just supplies a name for the caller to
    // report and cannot turn the result into 1; NI_NAMEREQD makes it fail when there is no name,
    // and peerName then stays dotted.
    char name[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) == 0) {
        if (peerName != nullptr) std::snprintf(peerName, kNameRoom, "%.255s", name);
    } else {
        perror("gethostbyaddr() failed");
    }
    return 0;
}
