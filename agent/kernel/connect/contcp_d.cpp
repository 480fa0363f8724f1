// The TCP protocol's engine and timer handlers: connect tries, listeners,
// receiving and writing.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/tcp.h>
#include <optional>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/kernel/connect/internal.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

namespace qor::tcp {

namespace {

// Bounds the recv calls of one EventRecv, so that a peer that sends without pause cannot keep the
// other handlers waiting. What is left in the socket makes it readable again.
constexpr int kReadsPerEvent = 16;
constexpr uint32_t kPauseMs = 1000;  // a listener out of descriptors rests this long

// The socket calls, repeated only when a signal interrupted them.
ssize_t ConnTCPSend(int socket, const void* bytes, size_t length, int flags) {
    ssize_t n;
    do {
        n = send(socket, bytes, length, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ConnTCPRecv(int socket, void* buffer, size_t size, int flags) {
    ssize_t n;
    do {
        n = recv(socket, buffer, size, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

int newSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A failed socket() gives -1, skips this test and keeps its own errno. Here errno is set after
    // close, which could overwrite it.
    if (fd >= FD_SETSIZE) {  // select could not watch it
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

void setNoDelay(int fd) {
    const int on = 1;
    // A failure is only logged: the connection still works, with small writes possibly delayed.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        TCP_LOG(8, 87, ID_LOG_CONTCP_CONNECTFAILED_SETSOCKETOPTIONERROR_LNG34);
}

// The greeting goes out before the connection counts as up: on a fresh
// socket it always fits the socket's buffer.
bool sendGreeting(int fd) {
    uint8_t greeting[kTcpGreetingSize];
    TcpPutGreeting(greeting);
    const ssize_t n = ConnTCPSend(fd, greeting, sizeof greeting, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial greeting counts as a failure too, because no caller would send the rest.
    return n == static_cast<ssize_t>(sizeof greeting);
}

// The dotted form of an address, for events the peer causes.
std::string dottedOf(const sockaddr_in& address) {
    char dotted[INET_ADDRSTRLEN] = "";
    return inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted) != nullptr ? dotted : "";
}

// ---- Writing ------------------------------------------------------------

void onStall(QorTimer*, uint32_t, void* data) {
    auto* h = static_cast<TCPIPHandler*>(data);
    // The timer that fired is spent. Forgetting it first keeps closeConnection below from removing
    // it a second time.
    h->stallTimer = nullptr;
    // flushOutput adds to written, so one byte taken since the last tick buys another full
    // stallMs. A peer that stops reading just after a tick is thus closed one period later, and
    // one that stops just after taking something up to two periods later.
    if (h->written > 0) {
        h->written = 0;
        h->stallTimer = TimerRegister(onStall, h, settings().stallMs, 1, 1);
        return;
    }
    // The peer has taken nothing for the whole time.
    if (h->byteMode)
        TCP_LOG(4, 45, ID_LOG_CONTCPBYTE_DATASENDFAILED_LNG34);
    else
        TCP_LOG(4, 30, ID_LOG_CONTCP_DATASENDFAILEDII_LNG34, ETIMEDOUT);
    // closeConnection releases the record; the hold keeps it valid until this handler returns.
    Hold hold(h);
    (void)closeConnection(h);
}

void logSendError(TCPIPHandler* h, int error, bool queued) {
    if (h->byteMode)
        TCP_LOG(4, 45, ID_LOG_CONTCPBYTE_DATASENDFAILED_LNG34);
    else if (queued)
        TCP_LOG(4, 30, ID_LOG_CONTCP_DATASENDFAILEDII_LNG34, error);
    else
        TCP_LOG(4, 25, ID_LOG_CONTCP_DATASENDFAILEDI_LNG34, error);
}

// Bytes the socket took now; -1 with errno on an error.
ssize_t writeSome(int fd, const uint8_t* data, size_t length) {
    const ssize_t n = ConnTCPSend(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket is no error: it reads as zero bytes taken, and the callers then wait for
    // writability.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
}

// ---- Connect tries ------------------------------------------------------

int TCPIPConnectInit(EngineHandler* block, void* user) {
    return EngineSetSocket(block, static_cast<TCPIPHandler*>(user)->placeholder);
}
// The placeholder is never ready; should it be, there is nothing to do.
int TCPIPConnectEvent(EngineHandler*, int, void*) {
    return 0;
}
// Runs when the engine deletes the block. The -1 tells endConnectPhase, which tests the descriptor
// afterwards, that it is already closed.
int TCPIPConnectExit(EngineHandler*, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    if (h->placeholder >= 0) close(h->placeholder);
    h->placeholder = -1;
    return 0;
}

// A non-blocking connect reports its end as writability, so the block has to watch for writing to
// hear of it.
int attemptInit(EngineHandler* block, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    (void)EngineSetSocket(block, h->attemptSocket);
    (void)EngineWatchWrite(h->engine, block, true);
    return 0;
}

int attemptExit(EngineHandler*, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    if (h->attemptSocket >= 0) close(h->attemptSocket);
    h->attemptSocket = -1;
    return 0;
}

// Deleting the block runs attemptExit, which closes the socket and sets it to -1. The close below
// acts only if that did not happen; a double close could hit a descriptor number already in use
// elsewhere.
void dropAttempt(TCPIPHandler* h) {
    if (h->attemptBlock != nullptr) (void)EngineDeleteHandler(h->engine, &h->attemptBlock);
    h->attemptBlock = nullptr;
    if (h->attemptSocket >= 0) close(h->attemptSocket);
    h->attemptSocket = -1;
}

// One try failed: report the first failure since any connect succeeded; at
// the end of the tries the phase fails.
void attemptFailed(TCPIPHandler* h) {
    if (!g_failureReported) {
        TCP_LOG(8, 215, ID_LOG_CONTCP_CONNECTFAILED_NORESPONSE_LNG34, h->address.c_str());
        g_failureReported = true;
    }
    // TimerConnect has already counted this try, so with 3 attempts the third failure finds 0 here
    // and ends the phase. Before that nothing more happens, and the next tick tries again.
    if (h->attemptsLeft <= 0) fail(h, CONN_EXC_CONNECT);
}

void connected(TCPIPHandler* h, int fd) {
    // Sent while the connect phase is still on: if it fails, the timer is still there for the next
    // try. No handler owns the descriptor yet, so it is closed here.
    if (!sendGreeting(fd)) {
        close(fd);
        attemptFailed(h);
        return;
    }
    g_failureReported = false;
    TCP_LOG(0, 1110, ID_LOG_CONTCP_CONNECT_SUCCEEDED_LNG34, h->address.c_str());
    QORTrace("TCPIP Conn: Connected Socket for %s is %d", h->address.c_str(), fd);
    // The timer, the try and the placeholder have to be gone before the user hears of the
    // connection, or a later tick would start another connect for it.
    endConnectPhase(h);
    h->peer = dottedOf(h->target);
    becomeConnected(h, fd);
}

int attemptEvent(EngineHandler*, int kind, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    // Both outcomes can end in fail, which releases the record while this function still runs.
    Hold hold(h);
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR carries the result of the handshake, with 0 for success. If even the query fails,
    // its own errno stands in.
    if (getsockopt(h->attemptSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // An exception without a stored error must not pass for a success, so it is given one.
    if (error == 0 && kind == kEngineException) error = EPROTO;
    const int fd = h->attemptSocket;
    h->attemptSocket = -1;  // the handler's exit must leave it open
    (void)EngineDeleteHandler(h->engine, &h->attemptBlock);
    h->attemptBlock = nullptr;
    if (error == 0) {
        connected(h, fd);
    } else {
        close(fd);
        attemptFailed(h);
    }
    return 0;
}

// Starts one try. Its result comes either at once or later through attemptEvent.
void unixTimerConnect(TCPIPHandler* h) {
    const int fd = newSocket();
    if (fd < 0) {
        // Saved first, since logging may change errno.
        const int error = errno;
        TCP_LOG(8, 210, ID_LOG_CONTCP_CONNECTFAILED_SOCKETERROR_LNG34);
        logSocketErrorMessage(error, h->address.c_str());
        // Having no socket ends the phase at once, whatever tries are left, unlike a refused
        // connect, which costs one try.
        fail(h, CONN_EXC_SOCKET);
        return;
    }
    setNoDelay(fd);
    int r;
    do {
        r = connect(fd, reinterpret_cast<const sockaddr*>(&h->target), sizeof h->target);
    } while (r != 0 && errno == EINTR);
    // The connect may complete at once; then no engine block is needed.
    if (r == 0) {
        connected(h, fd);
        return;
    }
    if (errno != EINPROGRESS) {
        close(fd);
        attemptFailed(h);
        return;
    }
    // The handshake completes in the engine: writable, then SO_ERROR.
    h->attemptSocket = fd;
    // TimerConnect measures attemptMs from here.
    h->attemptStarted = TimerNow();
    if (EngineCreateHandler(h->engine, &h->attemptBlock, attemptInit, attemptEvent, attemptExit,
                            h) != kEngineOk) {
        h->attemptBlock = nullptr;
        // If attemptExit has already run, the socket is -1 and is not closed twice.
        if (h->attemptSocket >= 0) close(h->attemptSocket);
        h->attemptSocket = -1;
        attemptFailed(h);
    }
}

// Each tick costs one try, whether it starts a connect or finds one still waiting. With 3
// attempts, an interval of 1 s and an attemptMs of 5 s, the first tick starts a connect, the
// second leaves it waiting, and the third drops it and fails the phase, because attemptsLeft is
// then 0.
void TimerConnect(QorTimer*, uint32_t, void* data) {
    auto* h = static_cast<TCPIPHandler*>(data);
    Hold hold(h);
    --h->attemptsLeft;
    if (h->attemptBlock != nullptr) {
        // A try still waits for its handshake: it counts as this tick's try
        // until its own time is up or the tries are.
        if (TimerNow() - h->attemptStarted < settings().attemptMs && h->attemptsLeft > 0) return;
        dropAttempt(h);
        // The dropped try is not replaced on this tick; the next one starts a new connect, if the
        // phase goes on.
        attemptFailed(h);
        return;
    }
    unixTimerConnect(h);
}

// ---- Listening ----------------------------------------------------------

void failListener(ListenNode* node, int kind) {
    // Both links are cut before fail runs: fail follows h->node to clear its waiting entry, and
    // after dropNode that pointer must not be used any more.
    TCPIPHandler* w = node->waiting;
    node->waiting = nullptr;
    dropNode(node);
    if (w != nullptr) {
        w->node = nullptr;
        fail(w, kind);
    }
}

int TCPIPAcceptInit(EngineHandler* block, void* user) {
    auto* node = static_cast<ListenNode*>(user);
    if (node->socket >= 0) {  // back from a pause
        (void)EngineSetSocket(block, node->socket);
        return 0;
    }
    int kind = 0;
    const int fd = newSocket();
    if (fd < 0) {
        TCP_LOG(8, 220, ID_LOG_CONTCPQEX_ACCEPTINITFAILED_SOCKETERROR_LNG34, errno);
        kind = CONN_EXC_SOCKET;
    } else {
        const int on = 1;
        // Linger on with a time of zero: closing a socket with this option resets the connection
        // instead of leaving it in TIME_WAIT.
        const linger off{1, 0};
        // Options that cannot be set are only logged, and the listener is still bound.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0)
            TCP_LOG(8, 225, ID_LOG_CONTCPQEX_ACCEPTINITFAILED_SOCKETOPTIONERROR_LNG34);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(node->port);
        // Copied without conversion, so bindHost has to be in network byte order already, while
        // the port is converted here.
        local.sin_addr.s_addr = node->bindHost;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            TCP_LOG(8, 230, ID_LOG_CONTCPQEX_ACCEPTINITFAILED_SOCKETBINDERROR_LNG34, errno);
            kind = CONN_EXC_BIND;
        } else if (listen(fd, SOMAXCONN) != 0) {
            TCP_LOG(8, 235, ID_LOG_CONTCPQEX_ACCEPTINITFAILED_SOCKETLISTENERROR_LNG34);
            kind = CONN_EXC_LISTEN;
        }
        // node->socket has not been set yet, so TCPIPAcceptExit would not find this descriptor.
        if (kind != 0) close(fd);
    }
    if (kind == 0) {
        node->socket = fd;
        (void)EngineSetSocket(block, fd);
        QORTrace("TCPIP Conn: Accept socket for %s is %d",
                 node->waiting != nullptr ? node->waiting->address.c_str() : "", fd);
        return 0;
    }
    // Left in the node for startListening, which checks the flag as well as the engine's result.
    node->setupFailed = true;
    node->setupError = kind;
    // Set up when the engine started: nobody waits for a result, so the
    // waiting connection hears of it.
    if (!node->setupNow) failListener(node, kind);
    return 1;
}

int TCPIPAcceptExit(EngineHandler*, void* user) {
    auto* node = static_cast<ListenNode*>(user);
    // pauseListening sets keepSocket while it deletes the block, so that the listening socket
    // outlives it.
    if (!node->keepSocket && node->socket >= 0) {
        QORTrace("TCPIP Conn: Closing Accept socket %d", node->socket);
        close(node->socket);
        node->socket = -1;
    }
    return 0;
}

// Declared ahead because the two refer to each other: the event handler can pause the listener,
// and the resume registers the event handler again.
int TCPIPAcceptEvent(EngineHandler*, int kind, void* user);

void resumeListening(QorTimer*, uint32_t, void* data) {
    auto* node = static_cast<ListenNode*>(data);
    // The timer is spent; stopListening must not remove it again.
    node->pauseTimer = nullptr;
    if (EngineCreateHandler(node->engine, &node->block, TCPIPAcceptInit, TCPIPAcceptEvent,
                            TCPIPAcceptExit, node) != kEngineOk)
        node->block = nullptr;
}

// Takes the listener out of the engine but leaves its socket open, so that peers can still queue
// in the backlog. After kPauseMs, resumeListening makes a new block, and TCPIPAcceptInit finds the
// socket still set and reuses it.
void pauseListening(ListenNode* node) {
    node->keepSocket = true;
    if (node->block != nullptr) (void)EngineDeleteHandler(node->engine, &node->block);
    node->block = nullptr;
    // Reset at once: a later deletion of the block has to close the socket again.
    node->keepSocket = false;
    node->pauseTimer = TimerRegister(resumeListening, node, kPauseMs, 1, 1);
}

int TCPIPAcceptEvent(EngineHandler*, int kind, void* user) {
    auto* node = static_cast<ListenNode*>(user);
    if (kind != kEngineReadable) return kTcpNotReadable;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(node->socket, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Kept because the log calls below may change errno.
        const int error = errno;
        switch (error) {
            case EAGAIN:
            case EINTR:
                // Nothing was there to accept after all; the listener simply goes on.
                return kTcpOk;
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
                // The listener itself is broken.
                TCP_LOG(8, 240, ID_LOG_CONTCPQEX_ACCEPTFAILED_TCPIPERROR_LNG34);
                // The node is dropped here and must not be touched afterwards.
                failListener(node, CONN_EXC_CONNECT);
                return kTcpAcceptFailed;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Accepting again at once would fail again: rest a while.
                TCP_LOG(8, 240, ID_LOG_CONTCPQEX_ACCEPTFAILED_TCPIPERROR_LNG34);
                pauseListening(node);
                return kTcpOk;
            default:  // an error of that one new connection
                TCP_LOG(8, 240, ID_LOG_CONTCPQEX_ACCEPTFAILED_TCPIPERROR_LNG34);
                return kTcpOk;
        }
    }
    TCPIPHandler* w = node->waiting;
    // A peer is turned away if select could not watch its descriptor, if nobody waits, or if it
    // comes from a host other than the expected one; INADDR_NONE admits any host. The greeting is
    // tested last, so that only a peer that passed the rest receives it. The waiting connection
    // stays in place for the next peer.
    if (fd >= FD_SETSIZE || w == nullptr ||
        (w->host != INADDR_NONE && peer.sin_addr.s_addr != w->host) || !sendGreeting(fd)) {
        close(fd);
        return kTcpOk;
    }
    setNoDelay(fd);
    // The listener stays open with nobody waiting. Both links are cut first, because the
    // established callback may close the connection and a later peer must not be given to it.
    node->waiting = nullptr;
    w->node = nullptr;
    QORTrace("TCPIP Conn: Recv Socket for %s is %d", w->address.c_str(), fd);
    // Set before becomeConnected, since allowed() folds the events of this connection by the
    // peer's name.
    w->peer = dottedOf(peer);
    becomeConnected(w, fd);
    return kTcpOk;
}

// ---- Receiving ----------------------------------------------------------

// Events a peer causes are folded per peer (see peerfold.h).
bool allowed(const TCPIPHandler* h, long event) {
    return PeerEventAllowed(kLogModuleTcp, event, h->peer.c_str());
}

void closeAfterError(TCPIPHandler* h) {
    (void)closeConnection(h);
}

// Alternates between reading into the reader and taking out every complete item before the next
// read. A frame that is only partly there stays in the reader for a later event, so frames may be
// split or joined by TCP in any way.
void EventRecv(TCPIPHandler* h) {
    int total = 0;
    for (int reads = 0; reads < kReadsPerEvent; ++reads) {
        // The space must not be empty: recv with a size of 0 returns 0, which would look like a
        // close by the peer.
        const std::span<uint8_t> room = h->reader.space();
        const ssize_t n = ConnTCPRecv(h->socket, room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {  // closed by the peer, or an error
            const int result = n == 0 ? 0 : -errno;
            // An expected length of 0 means that no prefix had been read yet; otherwise the
            // connection ended inside a body. The two cases are logged as different events.
            if (h->reader.expected() == 0) {
                if (allowed(h, 250))
                    TCP_LOG(4, 250, ID_LOG_CONTCPQEX_RECEIVEFAILED_INVALIDDATANOLENGTH_LNG34,
                            result);
            } else if (allowed(h, 255)) {
                TCP_LOG(4, 255, ID_LOG_CONTCPQEX_RECEIVEFAILED_INVALIDDATANOBODY_LNG34, result);
            }
            closeAfterError(h);
            return;
        }
        h->reader.commit(static_cast<size_t>(n));
        total += static_cast<int>(n);
        for (;;) {
            // Each item gets a list of its own, freed at the end of its round, so the receiver may
            // use it only during the call.
            qor::UniquePtr<ObjVal> list{_ObjValCreate()};
            if (list == nullptr) {
                closeAfterError(h);
                return;
            }
            const FrameReader::Item item = h->reader.next(list.get());
            if (item == FrameReader::Item::kNeedMore) {
                if (h->reader.expected() == 0 && h->reader.held() > 0 && GetTracing())
                    QORTrace("TCPIP Conn: EventRecv: new data item, retrieved too few bytes <%d>",
                             static_cast<int>(h->reader.held()));
                break;
            }
            switch (item) {
                case FrameReader::Item::kGreeting:
                    QORTrace("TCPIP Conn: EventRecv: Version %d",
                             static_cast<int>(h->reader.version()));
                    continue;
                case FrameReader::Item::kFrame: {
                    ConnectionData data{list.get()};
                    if (h->receive != nullptr) (void)h->receive(h->user, h->conn, &data);
                    // The receiver may have closed the connection. The caller's hold keeps the
                    // record readable for this test, but the reader must not be used further.
                    if (h->dead || h->socket < 0) return;
                    continue;
                }
                case FrameReader::Item::kBadPrefix:
                case FrameReader::Item::kTooLong:
                    if (allowed(h, 250))
                        TCP_LOG(4, 250, ID_LOG_CONTCPQEX_RECEIVEFAILED_INVALIDDATANOLENGTH_LNG34,
                                static_cast<int>(kTcpPrefixSize));
                    break;
                default:  // an empty or undecodable body: dropped whole
                    if (allowed(h, 255))
                        TCP_LOG(4, 255, ID_LOG_CONTCPQEX_RECEIVEFAILED_INVALIDDATANOBODY_LNG34,
                                static_cast<long>(h->reader.expected()));
                    break;
            }
            // The breaks above leave only the switch, so every bad item ends here. After a wrong
            // prefix nothing tells where the next frame starts, so the stream cannot be picked up
            // again.
            closeAfterError(h);
            return;
        }
        // A read that did not fill the space has emptied the socket: 100 bytes into a space of
        // 4096, for instance, saves a further recv that would most likely give EAGAIN.
        if (static_cast<size_t>(n) < room.size()) break;  // drained
    }
    if (GetTracing()) QORTrace("TCPIP Conn: EventRecv: event handled normally <%d>", total);
}

void EventByteRecv(TCPIPHandler* h) {
    // The greeting is collected at the front of bytes and may come in pieces: after 3 bytes,
    // greetingHeld is 3 and the next read continues at offset 3. Asking only for what is missing
    // keeps user data behind the greeting out of it.
    if (!h->greeted) {
        uint8_t* at = h->bytes.data() + h->greetingHeld;
        const ssize_t n =
            ConnTCPRecv(h->socket, at, kTcpGreetingSize - h->greetingHeld, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            closeAfterError(h);
            return;
        }
        h->greetingHeld += static_cast<size_t>(n);
        if (h->greetingHeld < kTcpGreetingSize) return;
        h->greeted = true;
        const uint32_t version = GetBE32(h->bytes.data());
        QORTrace("TCPIP Conn: TCPIP ReceiveByte: Version %d",
                 static_cast<int>(version > kTcpGreeting ? kTcpGreeting : version));
        // Data behind the greeting is still in the socket, which is reported readable again.
        return;
    }
    // One read per event, handed on as it comes: in byte mode there are no frames, and the pieces
    // need not match the peer's writes.
    const ssize_t n = ConnTCPRecv(h->socket, h->bytes.data(), h->bytes.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        closeAfterError(h);
        return;
    }
    if (h->byteReceive != nullptr)
        (void)h->byteReceive(h->user, h->conn, h->bytes.data(), static_cast<size_t>(n));
}

int receiveInit(EngineHandler* block, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    (void)EngineSetSocket(block, h->socket);
    // Output may already wait when the block is set up. Without this watch nothing would call
    // flushOutput for it.
    if (h->outStart < h->out.size()) (void)EngineWatchWrite(h->engine, block, true);
    return 0;
}

int receiveExit(EngineHandler*, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    if (h->socket >= 0) close(h->socket);
    h->socket = -1;
    return 0;
}

int receiveEvent(EngineHandler*, int kind, void* user) {
    auto* h = static_cast<TCPIPHandler*>(user);
    // Each branch below can close the connection and release the record.
    Hold hold(h);
    if (kind == kEngineException) {
        if (!h->byteMode && allowed(h, 245))
            TCP_LOG(4, 245, ID_LOG_CONTCPQEX_RECEIVEFAILED_READEXPECTED_LNG34, kind);
        closeAfterError(h);
    } else if (kind == kEngineWritable) {
        (void)flushOutput(h);
    } else if (h->byteMode) {
        EventByteRecv(h);
    } else {
        EventRecv(h);
    }
    return 0;
}

}  // namespace

// Both ways of connecting end here. It owns the descriptor from the call on and closes it if the
// engine takes no handler.
void becomeConnected(TCPIPHandler* h, int fd) {
    Hold hold(h);
    // Set before the handler is created, because receiveInit reads it.
    h->socket = fd;
    if (h->byteMode) h->bytes.assign(4096, 0);
    if (EngineCreateHandler(h->engine, &h->block, receiveInit, receiveEvent, receiveExit, h) !=
        kEngineOk) {
        h->block = nullptr;
        if (h->socket >= 0) close(h->socket);
        h->socket = -1;
        fail(h, CONN_EXC_NOMEMORY);
        return;
    }
    // Comes last, since the callback may already send on the connection or close it.
    if (h->established != nullptr) (void)h->established(h->user, h->conn);
}

int closeConnection(TCPIPHandler* h) {
    // Makes a repeated close harmless: one made from within the closed callback finds the socket
    // at -1 and returns here.
    if (h->dead || h->socket < 0) return kTcpBadAddress;
    Hold hold(h);
    QORTrace("TCPIP Conn: Close Connection %s", h->address.c_str());
    // Left running, the timer would call onStall with a record that may be gone.
    if (h->stallTimer != nullptr) (void)TimerRemove(h->stallTimer);
    h->stallTimer = nullptr;
    if (h->block != nullptr) (void)EngineDeleteHandler(h->engine, &h->block);
    h->block = nullptr;
    if (h->socket >= 0) close(h->socket);  // when the engine was stopped
    h->socket = -1;
    h->out.clear();
    h->outStart = 0;
    // Before the callback, so that the user's slot no longer leads to this connection when it
    // hears of the close.
    ConnDetachSlot(h->conn);
    if (h->closed != nullptr) (void)h->closed(h->user, h->conn);
    release(h);
    return kTcpOk;
}

// The end of a connection that never came up: the user gets the exception callback with the kind,
// not the closed one.
void fail(TCPIPHandler* h, int kind) {
    Hold hold(h);
    endConnectPhase(h);
    // The listener may live on, but must not give its next peer to this record.
    if (h->node != nullptr && h->node->waiting == h) h->node->waiting = nullptr;
    h->node = nullptr;
    ConnDetachSlot(h->conn);
    if (h->exception != nullptr) (void)h->exception(h->user, kind);
    release(h);
}

namespace {

// Output waits from now on: written when the socket takes more, and a stall
// closes the connection.
void awaitWritable(TCPIPHandler* h) {
    if (h->block != nullptr) (void)EngineWatchWrite(h->engine, h->block, true);
    // Counting starts anew, so the peer has a full stallMs from here when the timer is new.
    h->written = 0;
    if (h->stallTimer == nullptr)
        h->stallTimer = TimerRegister(onStall, h, settings().stallMs, 1, 1);
}

}  // namespace

int queueOutput(TCPIPHandler* h, const uint8_t* data, size_t length, bool) {
    // Anything pending is taken as output already waiting for writability, so frames kept by
    // holdFrame have to go through writeHeld before this is called.
    const size_t pending = h->out.size() - h->outStart;
    size_t taken = 0;
    // Written directly only when nothing waits, or the new bytes would overtake older ones.
    if (pending == 0) {
        const ssize_t n = writeSome(h->socket, data, length);
        if (n < 0) {
            logSendError(h, errno, false);
            (void)closeConnection(h);
            return kTcpSend;
        }
        taken = static_cast<size_t>(n);
        if (taken == length) return kTcpOk;
        h->out.clear();
        h->outStart = 0;
    }
    // With a maxPending of 1000 and nothing pending, a frame of 1500 of which the socket takes 600
    // leaves 900, which are queued. If it takes only 300, the remaining 1200 close the connection,
    // unless the user has a drained callback; then they are queued despite the limit, as the peer
    // already has the start of the frame.
    if (pending + (length - taken) > settings().maxPending) {
        // The peer does not read: holding more would grow without bound.
        // A user that waits for the drain keeps the list and the connection;
        // the rest of a frame begun on the wire always waits.
        if (h->drained == nullptr) {
            logSendError(h, ENOBUFS, pending != 0);
            (void)closeConnection(h);
            return kTcpSend;
        }
        if (pending != 0) {
            // Nothing of this frame was taken, so the caller still has all of it. The flag makes
            // flushOutput call drained once there is room.
            h->full = true;
            return kTcpFull;
        }
    }
    h->out.insert(h->out.end(), data + taken, data + length);
    // With older output pending, the watch and the stall timer are already set.
    if (pending == 0) awaitWritable(h);
    return kTcpOk;
}

// Writes until the socket is full or nothing is left. False means that the connection has ended
// and the caller must leave it alone.
bool flushOutput(TCPIPHandler* h) {
    while (h->outStart < h->out.size()) {
        const ssize_t n =
            writeSome(h->socket, h->out.data() + h->outStart, h->out.size() - h->outStart);
        if (n < 0) {
            logSendError(h, errno, true);
            (void)closeConnection(h);
            return false;
        }
        if (n == 0) break;
        h->outStart += static_cast<size_t>(n);
        // Tells onStall that the peer is still reading.
        h->written += static_cast<size_t>(n);
    }
    if (h->outStart < h->out.size()) {
        // Keep the buffer from creeping: drop what went out once it is most of it.
        if (h->outStart > h->out.size() / 2) {
            // Moving the rest only after more than half has gone keeps the copying small: of 1000
            // bytes, 500 sent are left in place, while 600 sent are removed and 400 move to the
            // front.
            h->out.erase(h->out.begin(), h->out.begin() + static_cast<std::ptrdiff_t>(h->outStart));
            h->outStart = 0;
        }
    } else {
        h->out.clear();
        h->outStart = 0;
        // An idle socket is nearly always writable, so a watch left on would wake the engine again
        // and again.
        if (h->block != nullptr) (void)EngineWatchWrite(h->engine, h->block, false);
        if (h->stallTimer != nullptr) (void)TimerRemove(h->stallTimer);
        h->stallTimer = nullptr;
    }
    // Half the room free again: the user's waiting lists may follow.
    if (h->full && h->out.size() - h->outStart <= settings().maxPending / 2) {
        // Cleared before the callback, which may send enough to fill the output and set it again.
        h->full = false;
        Hold hold(h);
        if (h->drained != nullptr) (void)h->drained(h->user, h->conn);
        // The callback may also have closed the connection.
        if (h->dead || h->socket < 0) return false;
    }
    return true;
}

namespace {

// Connections whose held frames wait for the next writeAllHeld.
std::vector<TCPIPHandler*> g_holding;

// Polls since held frames last left.
int g_heldPolls = 0;

// A connection holds at most this much before it writes: a large frame
// leaves at once, and the output limit keeps its meaning.
size_t holdLimit() {
    // With a maxPending of 40000 the quarter, 10000, applies; from 65536 on it is the fixed 16
    // KiB.
    return std::min<size_t>(size_t{16} << 10, settings().maxPending / 4);
}

}  // namespace

// A yes also promises holdFrame that, unless frames are already held, out has no unsent bytes,
// because holdFrame clears it in that case. Byte mode is left out since held data is framed.
bool mayHold(const TCPIPHandler* h) {
    // Held frames go only behind other held frames: output that waits for
    // writability keeps its own way (queueOutput, with its limits).
    return !h->byteMode && h->block != nullptr && h->engine != nullptr && h->engine->state != 0 &&
           (h->held || h->outStart == h->out.size());
}

// Appends one frame, prefix and body, encoded straight into out. The size has to be the exact
// encoded length of the list, and mayHold has to have agreed.
int holdFrame(TCPIPHandler* h, const ObjVal* list, size_t size) {
    if (!h->held) {
        h->out.clear();
        h->outStart = 0;
    }
    const size_t at = h->out.size();
    h->out.resize(at + kTcpPrefixSize + size);
    // Taken after the resize, which may move the buffer.
    uint8_t* frame = h->out.data() + at;
    TcpPutPrefix(std::span<uint8_t, kTcpPrefixSize>{frame, kTcpPrefixSize},
                 static_cast<uint32_t>(size));
    // The encoder has to end exactly where the prefix says the body ends. Otherwise the frame is
    // cut off again, so that out holds whole frames only.
    if (ObjValEncode(frame + kTcpPrefixSize, size, list) != frame + kTcpPrefixSize + size) {
        h->out.resize(at);
        return kTcpSend;
    }
    h->held = true;
    // listed is kept apart from held: writeHeld clears held but leaves the entry in g_holding, and
    // a second entry for the same record must not be added.
    if (!h->listed) {
        h->listed = true;
        g_holding.push_back(h);
    }
    if (h->out.size() - h->outStart >= holdLimit()) {
        // writeHeld can close the connection and release the record.
        Hold hold(h);
        if (!writeHeld(h)) return kTcpSend;
    }
    return kTcpOk;
}

bool writeHeld(TCPIPHandler* h) {
    if (!h->held) return true;
    // Cleared before writing, so that whatever the socket does not take counts as ordinary waiting
    // output, and mayHold refuses new frames until it has gone.
    h->held = false;  // stays in g_holding until the next writeAllHeld
    if (h->dead || h->socket < 0) return false;
    size_t taken = 0;
    const size_t length = h->out.size() - h->outStart;
    while (taken < length) {
        const ssize_t n = writeSome(h->socket, h->out.data() + h->outStart + taken, length - taken);
        if (n < 0) {
            logSendError(h, errno, false);
            (void)closeConnection(h);
            return false;
        }
        if (n == 0) break;
        taken += static_cast<size_t>(n);
    }
    if (taken == length) {
        h->out.clear();
        h->outStart = 0;
        return true;
    }
    // The socket is full: the rest waits for writability like any output,
    // within the same bound (see queueOutput).
    if (length - taken > settings().maxPending && h->drained == nullptr) {
        logSendError(h, ENOBUFS, false);
        (void)closeConnection(h);
        return false;
    }
    // Skips what was sent; flushOutput continues from here when the socket is writable.
    h->outStart += taken;
    awaitWritable(h);
    return true;
}

void writeAllHeld(bool polling) {
    if (g_holding.empty()) return;
    // While the main loop only polls, more frames follow at once: they go
    // together, a few polls later at most.
    if (polling && ++g_heldPolls < kHeldPolls) return;
    // Reset by every real write, whether forced or due. If kHeldPolls were 4, three polling calls
    // would return above and the fourth would write.
    g_heldPolls = 0;
    // A write may close a connection, and its callbacks may send or close
    // others: take the list as it is and look at each record again.
    std::vector<TCPIPHandler*> holding;
    // Frames held by callbacks during the loop go into the now empty g_holding and wait for the
    // next call.
    holding.swap(g_holding);
    // None is freed before the loop is done.
    const auto holds = std::make_unique<std::optional<Hold>[]>(holding.size());
    for (size_t i = 0; i < holding.size(); ++i) {
        // The record is no longer in g_holding, so a callback has to be able to list it again. All
        // records are held before the first write, since that write may already close a later one.
        holding[i]->listed = false;
        holds[i].emplace(holding[i]);
    }
    for (TCPIPHandler* h : holding)
        if (h->held) (void)writeHeld(h);
}

// A record has to leave g_holding before it is freed, or the next writeAllHeld would follow a
// dangling pointer.
void forgetHeld(TCPIPHandler* h) {
    h->held = false;
    if (!h->listed) return;
    h->listed = false;
    g_holding.erase(std::remove(g_holding.begin(), g_holding.end(), h), g_holding.end());
}

int genericTCPIPConnectInit(TCPIPHandler* h) {
    QORTrace("TCPIP Conn: Connect %d", static_cast<int>(h->port));
    // An eventfd nobody writes: watched like a socket, never ready.
    h->placeholder = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The same limit as in newSocket. errno is set by hand because the log below reports it.
    if (h->placeholder >= FD_SETSIZE) {
        close(h->placeholder);
        h->placeholder = -1;
        errno = EMFILE;
    }
    if (h->placeholder < 0 ||
        EngineCreateHandler(h->engine, &h->phaseBlock, TCPIPConnectInit, TCPIPConnectEvent,
                            TCPIPConnectExit, h) != kEngineOk) {
        logSocketErrorMessage(errno, h->address.c_str());
        h->phaseBlock = nullptr;
        // Needed if no handler was created; after TCPIPConnectExit the descriptor is -1 and this
        // is skipped.
        if (h->placeholder >= 0) close(h->placeholder);
        h->placeholder = -1;
        return kTcpHost;
    }
    // Set before the timer, whose handler counts it down. The timer goes on ticking until
    // endConnectPhase removes it.
    h->attemptsLeft = settings().attempts;
    h->connectTimer = TimerRegister(TimerConnect, h, settings().intervalMs, -1, 1);
    return kTcpOk;
}

// Can run more than once, as each part is tested and then cleared: fail calls it even when
// connected() has already ended the phase.
void endConnectPhase(TCPIPHandler* h) {
    if (h->connectTimer != nullptr) (void)TimerRemove(h->connectTimer);
    h->connectTimer = nullptr;
    dropAttempt(h);
    if (h->phaseBlock != nullptr) (void)EngineDeleteHandler(h->engine, &h->phaseBlock);
    h->phaseBlock = nullptr;
    if (h->placeholder >= 0) close(h->placeholder);
    h->placeholder = -1;
}

int startListening(ListenNode* node) {
    // Created while the engine runs, the set-up happens now and its failure
    // is the caller's result; otherwise when the engine starts.
    const bool now = node->engine->state != 0;
    node->setupNow = now;
    const int result = EngineCreateHandler(node->engine, &node->block, TCPIPAcceptInit,
                                           TCPIPAcceptEvent, TCPIPAcceptExit, node);
    // Reset so that a set-up at a later engine start reports its failure to the waiting connection
    // through failListener.
    node->setupNow = false;
    if (result != kEngineOk || node->setupFailed) {
        node->block = nullptr;
        // Covers a socket that was opened before the engine refused the handler.
        if (node->socket >= 0) close(node->socket);
        node->socket = -1;
        return kTcpListen;
    }
    return kTcpOk;
}

void stopListening(ListenNode* node) {
    // A paused listener has no block but still a timer and an open socket. The timer goes first,
    // or it would bring the listener back.
    if (node->pauseTimer != nullptr) (void)TimerRemove(node->pauseTimer);
    node->pauseTimer = nullptr;
    if (node->block != nullptr) (void)EngineDeleteHandler(node->engine, &node->block);
    node->block = nullptr;
    // With a block, TCPIPAcceptExit has normally closed the socket and set it to -1; this close is
    // for a paused listener or an exit that did not run.
    if (node->socket >= 0) {
        QORTrace("TCPIP Conn: Closing Accept socket %d", node->socket);
        close(node->socket);
    }
    node->socket = -1;
}

}  // namespace qor::tcp
