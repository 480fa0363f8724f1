/*
 * Turns listen commands into Listener objects, each driven by three engine callbacks: listenInit
 * opens the socket and hands it to the engine, listenEvent empties the queue of waiting
 * connections, and listenExit closes the socket. The listeners belong to a State whose pointer is
 * the first element of the adapter's own list, so RouteListenInit has to run before a command can
 * add one. RouteListenRequestDirect answers a request in place, and RouteListenRequest calls it
 * and then sends the answer. RouteListenExit removes the handlers before it frees the listeners
 * they point to.
 */
#include "agent/kernel/routelisten.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "agent/kernel/oveng.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;

const AdapterService RouteListenService =
    MakeAdapterService<RouteListenInit, RouteListenExit, RouteListenRequest,
                       RouteListenRequestDirect, RouteListenReply, RouteListenPermissionFormat>();

namespace {

constexpr uint32_t kCmdAddConnection = 1920;
constexpr int32_t kDirectionIn = 0;
// A missing port or port 0 means this one.
constexpr uint16_t kDefaultPort = 6000;

// host is kept in network byte order, as inet_pton delivers it, but port is in host byte order and
// is converted only when binding. A socket of -1 means that nothing is open.
struct Listener {
    std::string address;
    in_addr_t host = INADDR_ANY;
    uint16_t port = kDefaultPort;
    int socket = -1;
    EngineHandler* block = nullptr;
};

struct State {
    // Pointers, not values: the engine holds each Listener's address as its user argument, so a
    // listener must not move when the vector grows.
    std::vector<Listener*> listeners;
};

// Gives nullptr when RouteListenInit could not allocate the state, and again after RouteListenExit
// has cleared the list.
State* stateOf(ObjVal* adapter) {
    if (ObjValDim(adapter) < 1 || ObjValQueryType(adapter, 0) != OV_POINTER) return nullptr;
    return static_cast<State*>(adapter->items[0].v.p);
}

// "P:<host>:<port>" (the letter in either case).
bool parseAddress(const std::string& address, Listener* listener) {
    if (address.size() < 2 || (address[0] != 'P' && address[0] != 'p') || address[1] != ':')
        return false;
    const std::string rest = address.substr(2);
    const size_t colon = rest.find(':');
    const std::string host = rest.substr(0, colon);
    if (host == "DEST_ANY") {
        listener->host = htonl(INADDR_ANY);
    } else {
        in_addr parsed{};
        if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
        listener->host = parsed.s_addr;
    }
    listener->port = kDefaultPort;
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        // An empty port after a colon is refused. At most five digits can reach stoul, so it
        // cannot throw, and 65536 to 99999 fail the range check below.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long value = std::stoul(port);
        if (value > 65535) return false;
        if (value != 0) listener->port = static_cast<uint16_t>(value);
    }
    listener->address = address;
    return true;
}

int listenInit(EngineHandler* block, void* user) {
    auto* listener = static_cast<Listener*>(user);
    // The socket must be non-blocking, because listenEvent calls accept4 until it fails and would
    // otherwise hang once the queue is empty.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QorTrace("Route: cannot listen on %s: %s", listener->address.c_str(), strerror(errno));
        return 1;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = listener->host;
    where.sin_port = htons(listener->port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0) {
        // The error text is built before close, which may overwrite errno.
        QorTrace("Route: cannot listen on %s: %s", listener->address.c_str(), strerror(errno));
        close(fd);
        return 1;
    }
    listener->socket = fd;
    QORTrace("Route: listening on %s", listener->address.c_str());
    return EngineSetSocket(block, fd);
}

// No protocol yet: every peer is turned away at once.
int listenEvent(EngineHandler*, int, void* user) {
    auto* listener = static_cast<Listener*>(user);
    for (;;) {
        const int peer = accept4(listener->socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) break;
        close(peer);
        QORTrace("Route: connection on %s closed: no protocol yet", listener->address.c_str());
    }
    return 0;
}

// Can be called more than once for a listener: setting the socket to -1 keeps a second call from
// closing a descriptor number that has since been reused.
int listenExit(EngineHandler*, void* user) {
    auto* listener = static_cast<Listener*>(user);
    if (listener->socket >= 0) close(listener->socket);
    listener->socket = -1;
    return 0;
}

// Reads element 0 as the direction and element 3 as the address. Elements 1 and 2 must be present,
// but their types are not checked.
uint32_t addListener(State* state, const ObjVal* value) {
    if (ObjValDim(value) < 4) return kReplyWrongParamCount;
    if (ObjValQueryType(value, 0) != OV_INT || ObjValQueryType(value, 3) != OV_STRING)
        return kReplyWrongParamType;
    if (value->items[0].v.i != kDirectionIn) return kReplyUnknownCommand;
    auto* listener = new (std::nothrow) Listener;
    Engine* engine = nullptr;
    if (listener == nullptr || OvEngineGetEngine(&engine) != 0 ||
        !parseAddress(static_cast<const char*>(value->items[3].v.p), listener)) {
        delete listener;
        return kReplyFailure;
    }
    if (EngineCreateHandler(engine, &listener->block, listenInit, listenEvent, listenExit,
                            listener) != kEngineOk) {
        delete listener;
        return kReplyFailure;
    }
    state->listeners.push_back(listener);
    return kReplyOk;
}

}  // namespace

int RouteListenInit(ObjVal* adapter, ObjVal*) {
    auto* state = new (std::nothrow) State;
    if (state != nullptr) ObjValGrowPointer(adapter, state);
    return 0;
}

int RouteListenExit(ObjVal* adapter, ObjVal*) {
    State* state = stateOf(adapter);
    if (state == nullptr) return 0;
    Engine* engine = nullptr;
    (void)OvEngineGetEngine(&engine);
    // The handler goes first because it still refers to the listener. listenExit is then called
    // directly, so that the socket is closed even when no engine was found.
    for (Listener* listener : state->listeners) {
        if (engine != nullptr && listener->block != nullptr)
            (void)EngineDeleteHandler(engine, &listener->block);
        listenExit(nullptr, listener);
        delete listener;
    }
    delete state;
    // Drops the stale pointer, so that stateOf reports no state from here on.
    ObjValClear(adapter);
    return 0;
}

int RouteListenRequest(ObjVal* adapter, Message* request) {
    RouteListenRequestDirect(adapter, request);
    // A nonzero result leaves the message with this function, which then has to delete it.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int RouteListenRequestDirect(ObjVal* adapter, Message* request) {
    State* state = stateOf(adapter);
    uint32_t status = kReplyUnknownCommand;
    if (MessageRequestGetCommand(request) == kCmdAddConnection && state != nullptr)
        status = addListener(state, MessageGetValue(request));
    (void)MessageRequest2Reply(request, status, nullptr);
    (void)MessageReplySetVersion(request, 1);
    return 0;
}

int RouteListenReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

// Configuration comes from the start-up table only.
int RouteListenPermissionFormat(ObjVal*, Message* request) {
    (void)DispatchPermission(request, nullptr);
    return 0;
}
