/*
 * Runs external programs as adapters: an instance listens on a TCP address, starts its program,
 * and exchanges values with it once it has connected and registered. sendFrame adds a trailer of
 * type and id to a value, and IpcTakeTrailer removes it. Dispatcher requests go out through
 * passToProgram and wait in a table until IpcRecvNetwork brings the answer; program requests go to
 * the dispatcher and return through IpcServReply. The connection, job and timer callbacks change
 * the shared instance and listen lists, so an Instance or Link may be gone after a call that can
 * run one of them.
 */
#include "agent/adapters/ipc/ipcser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "agent/kernel/connect/connect.h"
#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/engine/oveng.h"
#include "foundation/runtime/qorjob.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

using namespace qor;

const AdapterService IpcService =
    MakeAdapterService<IpcServInit, IpcServExit, IpcServRequest, IpcServRequestDirect, IpcServReply,
                       IpcServPermissionFormat>();

namespace {

// The usual path is 0 to 2 when the listen opens, 2 to 1 when the program registers, and back to 0
// when the connection is lost. IpcServExit moves 2 to 5 and other live states to 3, and both end
// in 4. States 3 and 4 make IpcStartConnection and IpcStartProgram return without doing anything.
enum State : int {
    kNoConnection = 0,
    kConnected = 1,
    kConnecting = 2,
    kClosing = 3,
    kClosed = 4,
    kCloseConnecting = 5,
    kAccepted = 6,
};

constexpr uint32_t kReplyVersion = 1;
// Limit in bytes for the first argument after IpcStartProgram has appended the instance id; a
// longer one is cut.
constexpr size_t kMaxFirstArgument = 512;
constexpr uint16_t kLastPort = 65535;
// Bounds the walk up the process tree in descendantOf, so that parents changing during the walk
// cannot keep it going.
constexpr int kMaxAncestors = 64;
// A program whose connection goes may be ending: it has this long to be
// collected before it is taken for alive, killed and started again.
constexpr uint32_t kLossGraceMs = 200;

struct Instance;

// One connection of the adapter: a listen on an address that instances wait
// on, or, once a program has connected, the accepted connection (owned by
// the instance that registered on it).
struct Link {
    // Filled in by ConnectionConnect; sendFrame treats null as not connected.
    Connection* conn = nullptr;  // the connection layer's slot
    ProtocolHandle* protocol = nullptr;
    std::string address;
    bool listening = true;
    std::vector<Instance*> waiting;  // listening: instances waiting for their program
    Instance* owner = nullptr;       // accepted: the registered instance
    // While set, IpcException must not free the link, because listenOn still uses it and frees it
    // itself.
    bool building = false;           // inside ConnectionConnect
    bool failed = false;             // an exception came while building
};

// Created by IpcServInit and deleted by IpcServExit. The adapter object holds a plain pointer to
// it as item 0, and g_instances tells whether such a pointer is still valid.
struct Instance {
    // Not owned; it is used to answer and dispatch messages in this instance's name.
    ObjVal* adapter = nullptr;  // the dispatcher's object
    UniquePtr<ObjId> id;
    UniquePtr<ObjId> owner;  // 2.1.1.<local agent>.<instance id>
    int inactive = 0;        // nonzero: why the instance answers 41
    ProtocolHandle* protocol = nullptr;
    int protocolNumber = -1;
    std::string address;  // the listening address, with the current port
    std::string program;
    std::vector<std::string> args;
    UniquePtr<ObjVal> registration;
    UniquePtr<ObjVal> closeData;
    int state = kNoConnection;
    Link* listen = nullptr;  // while waiting for the program
    Link* link = nullptr;    // once registered
    QOR_JOB_DESCR* job = nullptr;
    QorTimer* lossTimer = nullptr;  // a lost connection waits for the program's end
    std::unordered_map<uint32_t, uint32_t> programIds;  // agent message id -> program id
    // Requests sent to the program, keyed by waitKey. The instance holds each message until
    // programReply or failWaiting takes it out and answers it.
    std::unordered_map<std::string, Message*> waitingReply;
    std::unordered_map<std::string, Message*> waitingPermission;
};

// The port where the next search starts. It stays on the last port that worked, so instances with
// the same host part share one listen.
uint16_t g_port = kIpcFirstPort;
std::vector<Instance*> g_instances;
std::vector<Link*> g_listening;

void logEvent(int audience, unsigned severity, long event, auto id, auto... params) {
    QOR_LOG(kLogModuleIpc, QOR_VERSION_ADAPTERS, audience, severity, event, id, params...);
}

const char* idText(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<none>";
}

// The pointer is compared with the live instances before anything reads through it, so an adapter
// whose instance has been deleted gives null.
Instance* instanceOf(const ObjVal* adapter) {
    if (adapter == nullptr || ObjValDim(adapter) < 1 || ObjValQueryType(adapter, 0) != OV_POINTER)
        return nullptr;
    auto* in = static_cast<Instance*>(ItemPointer(adapter, 0));
    return std::find(g_instances.begin(), g_instances.end(), in) != g_instances.end() ? in
                                                                                      : nullptr;
}

bool known(const Instance* in) {
    return std::find(g_instances.begin(), g_instances.end(), in) != g_instances.end();
}

std::string waitKey(ObjId* agent, uint32_t id) {
    return std::string(idText(agent)) + ":" + std::to_string(id);
}

// The text up to and including its last ':' followed by port.
std::string withPort(const std::string& text, uint16_t port) {
    // "host:1" with port 6000 becomes "host:6000", and "host" without a colon also becomes
    // "host:6000". Repeated calls replace the port instead of adding another.
    const size_t colon = text.rfind(':');
    return (colon == std::string::npos ? text + ":" : text.substr(0, colon + 1)) +
           std::to_string(port);
}

// Answers a request with status through the dispatcher.
void answer(ObjVal* adapter, Message* request, uint32_t status) {
    (void)MessageRequest2Reply(request, status, nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    // A nonzero result leaves the message with us, so it is deleted here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
}

// Every request waiting on the program is answered 40.
void failWaiting(Instance* in) {
    // The tables are emptied before the first answer goes out, so a call made while answering
    // cannot disturb the loops or find a request that is already being answered.
    auto replies = std::move(in->waitingReply);
    auto permissions = std::move(in->waitingPermission);
    in->waitingReply.clear();
    in->waitingPermission.clear();
    in->programIds.clear();
    for (auto& [key, request] : replies) answer(in->adapter, request, kReplyNotConnected);
    for (auto& [key, request] : permissions) answer(in->adapter, request, kReplyNotConnected);
}

// Sends list with the trailer [type, id]; the list is as it was afterwards.
// A failed send has closed the connection (its closed callback has run).
int sendFrame(Link* link, ObjVal* list, uint32_t type, uint32_t id) {
    if (link == nullptr || link->conn == nullptr) return kReplyNotConnected;
    ObjValGrowUInt(list, type);
    ObjValGrowUInt(list, id);
    // When this fails, IpcDelConnection has already freed link, so the lines below touch only
    // list. The two shrinks take off the id and the type again, which lets passToProgram keep and
    // later answer the same request.
    const int result = ConnectionSend(link->protocol, link->conn, list);
    ObjValShrink(list);
    ObjValShrink(list);
    return result;
}

// The value is always one nested list, empty when IpcServExit was given no close data. A nonzero
// result means link may be freed, so callers must test it before they use link again.
int sendClose(Link* link, Instance* in) {
    UniquePtr<ObjVal> message{_ObjValCreate()};
    if (in->closeData != nullptr)
        ObjValGrowObjVal(message.get(), in->closeData.get());
    else {
        UniquePtr<ObjVal> empty{_ObjValCreate()};
        ObjValGrowObjVal(message.get(), empty.get());
    }
    return sendFrame(link, message.get(), kIpcClose, 0);
}

// Does not end the connection: the caller must have cancelled it, or be in the callback that
// reports its end. Accepted links are no longer in g_listening, and for them the erase does
// nothing.
void freeLink(Link* link) {
    g_listening.erase(std::remove(g_listening.begin(), g_listening.end(), link), g_listening.end());
    if (link->protocol != nullptr) (void)ProtocolClose(link->protocol);
    delete link;
}

// Takes in off a listen; the listen ends when nobody waits on it any more.
void leaveListen(Instance* in) {
    // Does nothing when the instance is on no listen, so IpcServExit can call it after
    // IpcKillConnection has already done so.
    Link* listen = in->listen;
    in->listen = nullptr;
    if (listen == nullptr) return;
    listen->waiting.erase(std::remove(listen->waiting.begin(), listen->waiting.end(), in),
                          listen->waiting.end());
    if (!listen->waiting.empty()) return;
    if (listen->conn != nullptr) (void)ConnectionCancelConnect(listen->protocol, listen->conn);
    freeLink(listen);
}

int IpcAddConnection(void* user, Connection* conn);
int IpcRecvNetwork(void* user, Connection* conn, ConnectionData* data);
int IpcDelConnection(void* user, Connection* conn);
int IpcException(void* user, int kind);
void IpcJobCallBack(QOR_JOB_DESCR* job, void* value, int status);
int IpcStartProgram(Instance* in);
void IpcKillProgram(Instance* in);

// A new listen on address, or null (event 60 logged).
Link* listenOn(const std::string& address) {
    Engine* engine = nullptr;
    (void)OvEngineGetEngine(&engine);
    auto* link = new Link;
    link->address = address;
    link->protocol = ProtocolOpen(kProtocolTcp);
    int result = kConnNullProtocol;
    if (link->protocol != nullptr) {
        // An exception raised inside the call only sets failed; the test below then treats the
        // attempt as failed even when the result is 0, and logs code 1.
        link->building = true;
        result = ConnectionConnect(link->protocol, engine, &link->conn, address.c_str(),
                                   IpcAddConnection, IpcRecvNetwork, IpcDelConnection, IpcException,
                                   link);
        link->building = false;
    }
    if (result != 0 || link->failed || link->conn == nullptr) {
        if (result == 0 && link->conn != nullptr)
            (void)ConnectionCancelConnect(link->protocol, link->conn);
        logEvent(4, 16, 60, ID_LOG_IPCSTARTCONNECTIONERROR_CONNECTFAILED_LNG31,
                 result != 0 ? result : 1, address.c_str());
        freeLink(link);
        return nullptr;
    }
    // Listed only once it works, so IpcStartConnection cannot join a listen that is still being
    // set up.
    g_listening.push_back(link);
    return link;
}

// Listens for the program: joins the listen of an equal address or opens
// one, searching ports from the counter up. 0, or 1 when no port is free.
int IpcStartConnection(Instance* in) {
    if (in->state == kClosing || in->state == kClosed) return 0;
    // Starts from the shared counter, not from the port in the instance's address. With the
    // counter at 6000, "host:1" tries "host:6000", and if that cannot be opened "host:6001".
    uint16_t port = g_port;
    for (;;) {
        const std::string address = withPort(in->address, port);
        Link* link = nullptr;
        for (Link* l : g_listening)
            if (l->address == address) link = l;
        if (link == nullptr) link = listenOn(address);
        if (link != nullptr) {
            link->waiting.push_back(in);
            in->listen = link;
            in->address = address;
            in->state = kConnecting;
            // The first argument gets the port that was really opened, which is why the listen
            // must come before IpcStartProgram.
            if (!in->args.empty()) in->args[0] = withPort(in->args[0], port);
            g_port = port;
            return 0;
        }
        // Tested before the increment, because a 16-bit port would wrap from 65535 to 0 and the
        // search would never end. The counter goes back to the first port, so a later attempt
        // searches the whole range.
        if (port == kLastPort) {
            logEvent(6, 8, 65, ID_LOG_IPCSER_CANNOTESTABLISH_CONNECT_LNG31,
                     static_cast<int>(kIpcFirstPort), static_cast<int>(kLastPort));
            g_port = kIpcFirstPort;
            in->state = kNoConnection;
            return 1;
        }
        ++port;
    }
}

// Starts the connection and, when that worked, the program.
void restart(Instance* in) {
    // IpcStartConnection also returns 0 for an instance that is closing, without listening; the
    // state test keeps a program from being started then.
    if (IpcStartConnection(in) == 0 && in->state == kConnecting) (void)IpcStartProgram(in);
}

int IpcStartProgram(Instance* in) {
    if (in->state == kClosing || in->state == kClosed) return 0;
    // Works on a copy: "Ahost:6000" is passed as "Ahost:6000:1.3.6", while the stored argument
    // still ends in the port. If the id were stored, the next withPort would overwrite the end of
    // the id and every restart would add another one.
    std::vector<std::string> args = in->args;
    if (!args.empty() && !args[0].empty() && args[0][0] == 'A') {
        args[0] += ":";
        args[0] += idText(in->id.get());
        if (args[0].size() > kMaxFirstArgument) args[0].resize(kMaxFirstArgument);
    }
    // argv points into the strings of args, so args must not change from here until the job has
    // been started.
    std::vector<const char*> argv;
    std::string line;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
        line += (line.empty() ? "" : " ") + a;
    }
    QOR_JOB_DESCR* job = QorJobStart(IpcJobCallBack, in, in->program.c_str(), argv.data(),
                                     static_cast<int>(argv.size()));
    logEvent(4, 0, 30, ID_LOG_IPCSER_PROGRAMSTART_LNG31, in->program.c_str(), line.c_str());
    if (job == nullptr) {
        logEvent(6, 16, 10, ID_LOG_IPCSER_ADAPTERNOTSTARTED_LNG31, idText(in->id.get()));
        return 1;
    }
    // The new job is stored before the old one is killed, and the old one loses its callback
    // first, so its end is not taken for the end of the new program.
    QOR_JOB_DESCR* previous = in->job;
    in->job = job;
    if (previous != nullptr) {
        (void)QorJobClearCallBack(previous, nullptr);
        (void)QorJobKill(previous);
    }
    return 0;
}

void IpcKillProgram(Instance* in) {
    if (in->job == nullptr) {
        QORTrace("IpcSet::IpcKillProgram().  No job to kill");
        return;
    }
    QOR_JOB_DESCR* job = in->job;
    // Cleared before the kill, so a callback that still arrived for this job would fail the
    // comparison in IpcJobCallBack.
    in->job = nullptr;
    (void)QorJobClearCallBack(job, nullptr);
    (void)QorJobKill(job);
}

// Called when the program has ended and when the adapter closes; the state tells which. A program
// that ends before it registers is started again, while one that ends after registering is not.
void IpcKillConnection(Instance* in) {
    switch (in->state) {
        case kNoConnection:
        case kClosed:
            QORTrace("IPCSER:kill connection in state %d", in->state);
            break;
        case kConnected:
        case kAccepted: {
            // Set before the close, so IpcDelConnection does not see kConnected and starts no loss
            // timer for a connection we end ourselves.
            in->state = kNoConnection;
            Link* link = in->link;
            // The order of the tests matters: a failed sendClose may have freed link, and then
            // link->conn must not be read.
            if (link != nullptr && sendClose(link, in) == 0 && link->conn != nullptr)
                (void)ConnectionClose(link->protocol, link->conn);
            break;
        }
        case kConnecting:
            leaveListen(in);
            in->state = kNoConnection;
            restart(in);
            break;
        case kClosing: {
            in->state = kClosed;
            Link* link = in->link;
            if (link != nullptr && sendClose(link, in) == 0 && link->conn != nullptr)
                (void)ConnectionClose(link->protocol, link->conn);
            break;
        }
        case kCloseConnecting:
            leaveListen(in);
            in->state = kClosed;
            break;
        default:
            logEvent(6, 8, 15, ID_LOG_IPCSER_UNKNOWNCONNSTATE_LNG31);
            break;
    }
}

void IpcJobCallBack(QOR_JOB_DESCR* job, void* value, int status) {
    auto* in = static_cast<Instance*>(value);
    // known comes first, since value may point to a deleted instance. The job comparison then
    // drops the end of a program that has been replaced.
    if (!known(in) || in->job != job) {
        QORTrace("IPCSER:jobcallback->other job (status = %d)", status);
        return;
    }
    QORTrace("IPCSER:jobcallback->kill con (status = %d)", status);
    in->job = nullptr;  // reaped: nothing may signal its id any more
    IpcKillConnection(in);
}

// The parent of a process, or -1.
pid_t parentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    // The command name stands in parentheses and may itself hold blanks or ')', so parsing starts
    // after the last one. "812 (a) b) S 1" gives state S and parent 1.
    const char* close = std::strrchr(buffer, ')');
    char state = 0;
    int parent = -1;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// True when pid is ancestor or one of its descendants.
bool descendantOf(pid_t pid, pid_t ancestor) {
    // A process counts as its own descendant. With 300 started by 200 and 200 by 100, pid 300 and
    // ancestor 100 match on the third pass. The walk ends at pid 1, at -1 for a process that is
    // gone, or after 64 steps.
    for (int i = 0; i < kMaxAncestors && pid > 1; ++i) {
        if (pid == ancestor) return true;
        pid = parentOf(pid);
    }
    return false;
}

// The inode of the peer's end of a loopback TCP connection (its local
// address is our peer address and the other way round), or 0.
unsigned long peerSocketInode(int fd) {
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t size = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return 0;
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr) return 0;
    char line[512];
    unsigned long found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned localHost = 0, localPort = 0, remoteHost = 0, remotePort = 0;
        unsigned long inode = 0;
        // The heading line does not give five values and is skipped. Ports are printed in
        // hexadecimal as plain numbers, so 8080 reads 1F90 and is compared after ntohs. A matching
        // row with inode 0 does not end the search.
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*d %lu",
                        &localHost, &localPort, &remoteHost, &remotePort, &inode) != 5)
            continue;
        // The kernel prints addresses as the host reads the network-order word.
        if (localHost == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteHost == mine.sin_addr.s_addr && remotePort == ntohs(mine.sin_port))
            found = inode;
    }
    std::fclose(f);
    return found;
}

// True when process pid holds the socket of that inode.
bool holdsSocket(pid_t pid, unsigned long inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    // Links in the fd directory that lead to sockets read like "socket:[4711]". The whole text is
    // compared, so inode 471 does not match 4711.
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (!found) {
        const dirent* e = readdir(d);
        if (e == nullptr) break;
        char target[128];
        const std::string link = dir + "/" + e->d_name;
        // readlink writes no terminating zero, so one byte is kept free for it. Entries that are
        // not links, such as "." and "..", fail here and are skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        found = want == target;
    }
    closedir(d);
    return found;
}

// True when the peer of the connection on fd is the job's process or one of
// its descendants: the process that holds the peer's socket is searched
// among them.
bool peerIsJob(int fd, pid_t job, pid_t* peer) {
    *peer = -1;
    const unsigned long inode = fd >= 0 ? peerSocketInode(fd) : 0;
    if (inode == 0 || job <= 0) return false;
    // The job itself is tried first; only when a descendant made the connection is all of /proc
    // searched.
    if (holdsSocket(job, inode)) {
        *peer = job;
        return true;
    }
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = readdir(d);
        if (e == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are a whole number above 1, which are the process directories;
        // "self" or "net" drop out here.
        if (end == e->d_name || *end != '\0' || pid <= 1) continue;
        if (descendantOf(static_cast<pid_t>(pid), job) &&
            holdsSocket(static_cast<pid_t>(pid), inode)) {
            *peer = static_cast<pid_t>(pid);
            found = true;
        }
    }
    closedir(d);
    return found;
}

// The instance a registration on link is for, or null with the reason.
Instance* registrationFor(Link* link, ObjVal* payload, pid_t* peer, const char** why) {
    *peer = -1;
    if (ObjValDim(payload) != 1 || ObjValQueryType(payload, 0) != OV_OBJID) {
        *why = "no instance id";
        return nullptr;
    }
    ObjId* id = nullptr;
    (void)ObjValQueryObjId(payload, 0, &id);
    Instance* in = nullptr;
    for (Instance* i : g_instances)
        if (ObjIdCmp(i->id.get(), id) == 0) in = i;
    if (in == nullptr) {
        *why = "not an IPC instance";
        return nullptr;
    }
    // IpcAddConnection has opened a new listen on the same address for the waiting instances, so
    // the addresses are compared, not the links.
    if (in->state != kConnecting || in->listen == nullptr || in->listen->address != link->address) {
        *why = "instance not waiting on this address";
        return nullptr;
    }
    // Knowing the instance id is not enough: the socket must belong to the program that was
    // started for it, or to one of that program's descendants.
    if (in->job == nullptr || QorJobPidInvalid(in->job->pid) ||
        !peerIsJob(TcpSocket(link->conn), *in->job->pid, peer)) {
        *why = "peer is not the instance's program";
        return nullptr;
    }
    return in;
}

// peer is -1 when the process was not found or not looked for. The close comes last, because the
// closed callback may free link.
void refuse(Link* link, pid_t peer, ObjVal* payload, const char* why) {
    ObjId* id = nullptr;
    if (ObjValDim(payload) >= 1 && ObjValQueryType(payload, 0) == OV_OBJID)
        (void)ObjValQueryObjId(payload, 0, &id);
    const char* named = idText(id);
    logEvent(6, 8, 70, ID_LOG_IPCSER_REGISTRATIONREFUSED_LNG47, static_cast<int>(peer), named, why);
    if (link->conn != nullptr) (void)ConnectionClose(link->protocol, link->conn);
}

void registerProgram(Link* link, ObjVal* payload, uint32_t id) {
    pid_t peer = -1;
    const char* why = "";
    Instance* in = registrationFor(link, payload, &peer, &why);
    if (in == nullptr) {
        refuse(link, peer, payload, why);
        return;
    }
    // Must follow registrationFor, which needs in->listen. When no other instance waits there,
    // this also ends the listen that IpcAddConnection had just reopened.
    leaveListen(in);
    link->owner = in;
    in->link = link;
    in->state = kConnected;
    UniquePtr<ObjVal> answer{_ObjValCreate()};
    // The answer repeats the id of the program's registration and carries the list from the fifth
    // start parameter, or an empty list without one. If the send fails, IpcDelConnection has
    // already dealt with the loss.
    if (in->registration != nullptr) {
        ObjValGrowObjVal(answer.get(), in->registration.get());
    } else {
        UniquePtr<ObjVal> empty{_ObjValCreate()};
        ObjValGrowObjVal(answer.get(), empty.get());
    }
    (void)sendFrame(link, answer.get(), kIpcRegister, id);
}

// A reply or request of the program back to it (type 2).
void replyToProgram(Link* link, Message* message, uint32_t status, uint32_t programId) {
    (void)MessageRequest2Reply(message, status, nullptr);
    (void)MessageReplySetVersion(message, kReplyVersion);
    (void)sendFrame(link, message, kIpcReply, programId);
}

void programRequest(Instance* in, Link* link, ObjVal* payload, uint32_t programId) {
    UniquePtr<Message> message{_ObjValCreate()};
    ObjValCpy(message.get(), payload);
    if (MessageGetType(message.get()) != kMessageRequest) {
        logEvent(6, 8, 25, ID_LOG_IPCSER_UNKNOWNMSGTYPE_LNG31);
        return;
    }
    ObjId* owner = MessageRequestGetOwner(message.get());
    int32_t first = 0;
    // An owner starting with 2 must be exactly this instance's own, 2.1.1.<agent>.<id>. A missing
    // owner, or one with another first field, goes on to the dispatcher.
    if (owner != nullptr && ObjIdGetField(owner, 0, &first) == 0 && first == 2 &&
        ObjIdCmp(owner, in->owner.get()) != 0) {
        QORTrace("IPCSER:program of %s used owner %s", idText(in->id.get()), idText(owner));
        replyToProgram(link, message.get(), kReplyNotPermitted, programId);
        return;
    }
    if (DispatchRequest(in->adapter, message.get()) != 0) {
        replyToProgram(link, message.get(), kReplyFailure, programId);
        return;
    }
    Message* sent = message.release();  // the message path's now
    // The agent gives the message its own id. If the program sent id 7 and the message got 1200,
    // IpcServReply finds 1200 here and sends the reply with 7 in its trailer.
    in->programIds[MessageGetId(sent)] = programId;
}

void programReply(Instance* in, ObjVal* payload) {
    ObjId* agent = nullptr;
    // The destination of the reply is the agent that asked, so it gives the same key that
    // passToProgram built from the source of the request. A reply that nobody waits for is
    // dropped.
    MessageGetDestination(payload, &agent, nullptr);
    const auto found = in->waitingReply.find(waitKey(agent, MessageGetId(payload)));
    if (found == in->waitingReply.end()) return;
    Message* request = found->second;
    in->waitingReply.erase(found);
    (void)MessageRequest2Reply(request, MessageReplyGetStatus(payload), MessageGetValue(payload));
    (void)MessageReplySetVersion(request, kReplyVersion);
    if (DispatchReply(in->adapter, request) != 0) MessageDelete(request);
}

void programPermission(Instance* in, ObjVal* payload, uint32_t id) {
    // IpcTakeTrailer has checked that the item before the trailer is an object id, so the last
    // item here is the asking agent. It is removed after the lookup, and what remains is the
    // answer; nothing left is passed on as null.
    ObjId* agent = nullptr;
    (void)ObjValQueryObjId(payload, ObjValDim(payload) - 1, &agent);
    const auto found = in->waitingPermission.find(waitKey(agent, id));
    if (found == in->waitingPermission.end()) return;
    Message* request = found->second;
    in->waitingPermission.erase(found);
    ObjValShrink(payload);
    (void)DispatchPermission(request, ObjValDim(payload) == 0 ? nullptr : payload);
}

// The listening link itself becomes the accepted connection, so its waiting instances move to a
// new listen. They stay in kConnecting, and the one whose program connected leaves that listen
// again in registerProgram.
int IpcAddConnection(void* user, Connection*) {
    auto* link = static_cast<Link*>(user);
    g_listening.erase(std::remove(g_listening.begin(), g_listening.end(), link), g_listening.end());
    link->listening = false;
    std::vector<Instance*> waiting = std::move(link->waiting);
    link->waiting.clear();
    if (waiting.empty()) return 0;
    // The others keep waiting for their programs: listen again for them.
    Link* again = listenOn(link->address);
    if (again != nullptr) {
        again->waiting = waiting;
        for (Instance* in : waiting) in->listen = again;
        return 0;
    }
    // The address could not be opened again, so the running programs hold a port that no longer
    // works. Each is killed and started again with a newly searched port.
    for (Instance* in : waiting) {
        in->listen = nullptr;
        in->state = kNoConnection;
        IpcKillProgram(in);
        restart(in);
    }
    return 0;
}

int IpcRecvNetwork(void* user, Connection*, ConnectionData* data) {
    auto* link = static_cast<Link*>(user);
    if (data == nullptr || data->list == nullptr) return 0;
    UniquePtr<ObjVal> payload{_ObjValCreate()};
    // A copy is used because the trailer and the agent id are cut off while the value is handled.
    ObjValCpy(payload.get(), data->list);
    uint32_t type = 0;
    uint32_t id = 0;
    if (!IpcTakeTrailer(payload.get(), &type, &id)) {
        // A malformed value closes a connection that has not registered yet; a registered program
        // only causes the log entry and stays connected.
        logEvent(6, 8, 25, ID_LOG_IPCSER_UNKNOWNMSGTYPE_LNG31);
        if (link->owner == nullptr) refuse(link, -1, payload.get(), "malformed first value");
        return 0;
    }
    Instance* in = link->owner;
    if (in == nullptr) {
        if (type == kIpcRegister)
            registerProgram(link, payload.get(), id);
        else
            refuse(link, -1, payload.get(), "first value is no registration");
        return 0;
    }
    switch (type) {
        case kIpcRequest:
            programRequest(in, link, payload.get(), id);
            break;
        case kIpcReply:
            programReply(in, payload.get());
            break;
        case kIpcPermission:
            programPermission(in, payload.get(), id);
            break;
        default:
            logEvent(6, 8, 25, ID_LOG_IPCSER_UNKNOWNMSGTYPE_LNG31);
            break;
    }
    return 0;
}

void afterLoss(QorTimer*, uint32_t, void* data) {
    auto* in = static_cast<Instance*>(data);
    in->lossTimer = nullptr;
    (void)QorJobCheck();  // collects the program if it has ended
    if (!known(in) || in->state != kNoConnection || in->job == nullptr) return;  // no restart
    IpcKillProgram(in);
    restart(in);
}

int IpcDelConnection(void* user, Connection*) {
    auto* link = static_cast<Link*>(user);
    Instance* in = link->owner;
    freeLink(link);
    if (in == nullptr || !known(in)) return 0;
    in->link = nullptr;
    // The instance is being closed, so nothing is restarted, and IpcServExit answers the waiting
    // requests itself.
    if (in->state == kClosing || in->state == kClosed || in->state == kCloseConnecting) return 0;
    const int before = in->state;
    in->state = kNoConnection;
    failWaiting(in);
    // Any state but kConnected means that we closed the connection ourselves, so the program is
    // ended without a restart.
    if (before != kConnected) {
        IpcKillProgram(in);
        return 0;
    }
    // The end of the program also ends its connection, and which of the two
    // is noticed first is chance: wait for the job poll before restarting.
    if (in->lossTimer == nullptr) in->lossTimer = TimerRegister(afterLoss, in, kLossGraceMs, 1, 0);
    return 0;
}

int IpcException(void* user, int kind) {
    auto* link = static_cast<Link*>(user);
    if (link->building) {  // ConnectionConnect reports it to its caller
        link->failed = true;
        return 0;
    }
    // The list is moved out before the link is freed, because the loop below still needs the
    // instances. After a connect error they are started again; after other kinds they stay without
    // a connection.
    std::vector<Instance*> waiting = std::move(link->waiting);
    link->waiting.clear();
    freeLink(link);
    for (Instance* in : waiting) {
        in->listen = nullptr;
        in->state = kNoConnection;
        IpcKillProgram(in);
        if (kind == CONN_EXC_CONNECT) {
            QORTrace("IPCSER:exception:recovering");
            restart(in);
        } else {
            QORTrace("IPCSER:exception %d:giving up", kind);
        }
    }
    return 0;
}

// The start parameters into the instance: 0, 31 or 33.
uint32_t takeParameters(Instance* in, ObjVal* params) {
    // The list holds protocol number, address, program, arguments and, optionally, the
    // registration data. All types are checked before anything is stored, so a refused list leaves
    // the instance unchanged.
    const uint32_t n = ObjValDim(params);
    if (n < 4 || n > 5) return kReplyWrongParamCount;
    if (ObjValQueryType(params, 0) != OV_INT || ObjValQueryType(params, 1) != OV_STRING ||
        ObjValQueryType(params, 2) != OV_STRING || ObjValQueryType(params, 3) != OV_OBJVAL ||
        (n == 5 && ObjValQueryType(params, 4) != OV_OBJVAL))
        return kReplyWrongParamType;
    ObjVal* args = ItemList(params, 3);
    for (uint32_t i = 0; i < ObjValDim(args); ++i)
        if (ObjValQueryType(args, i) != OV_STRING) return kReplyWrongParamType;
    in->protocolNumber = params->items[0].v.i;
    in->address = ItemString(params, 1);
    in->program = ItemString(params, 2);
    in->args.clear();
    for (uint32_t i = 0; i < ObjValDim(args); ++i) in->args.push_back(ItemString(args, i));
    if (n == 5) {
        in->registration.reset(_ObjValCreate());
        ObjValCpy(in->registration.get(), ItemList(params, 4));
    }
    return kReplyOk;
}

int activate(Instance* in) {
    // Held until IpcServExit; the listen opens its own TCP handle. The listen comes before the
    // program, which needs the port and something to connect to.
    in->protocol = ProtocolOpen(in->protocolNumber);
    if (in->protocol == nullptr) return kIpcProtocolFailed;
    if (IpcStartConnection(in) != 0) return kIpcListenFailed;
    if (IpcStartProgram(in) != 0) return kIpcProgramFailed;
    return 0;
}

}  // namespace

uint16_t qor::IpcPortCounter() {
    return g_port;
}

// Listens that are already open keep their ports; the next search starts here.
void qor::IpcSetPortCounter(uint16_t port) {
    g_port = port;
}

bool qor::IpcTakeTrailer(ObjVal* list, uint32_t* type, uint32_t* id) {
    const uint32_t n = ObjValDim(list);
    if (n < 2 || ObjValQueryType(list, n - 2) != OV_UINT || ObjValQueryType(list, n - 1) != OV_UINT)
        return false;
    // All checks come before the first write, so a refused list and the outputs stay as they were.
    // [object id, kIpcPermission, 9] passes with n = 3: item 0 is the object id, id becomes 9, and
    // one item is left.
    const uint32_t t = list->items[n - 2].v.u;
    if (t == kIpcPermission && (n < 3 || ObjValQueryType(list, n - 3) != OV_OBJID)) return false;
    *type = t;
    *id = list->items[n - 1].v.u;
    ObjValShrink(list);
    ObjValShrink(list);
    return true;
}

int IpcServInit(ObjVal* adapter, ObjVal* params) {
    if (adapter == nullptr) return 1;
    auto* in = new Instance;
    in->adapter = adapter;
    ObjId* id = DispatchGetAdapterId(adapter);
    in->id.reset(ObjIdCreate(id != nullptr ? ObjIdRawString(id) : "0"));
    // Agent 1.2.5 and instance 77 give 2.1.1.1.2.5.77, the owner programRequest compares with.
    in->owner.reset(ObjIdCreate("2.1.1"));
    for (ObjId* part : {BaselibGetAgent(BASELIB_LOCAL_AGENT), in->id.get()}) {
        for (uint32_t i = 0; part != nullptr && i < ObjIdLength(part); ++i) {
            int32_t field = 0;
            (void)ObjIdGetField(part, i, &field);
            (void)ObjIdAppend(in->owner.get(), field);
        }
    }
    // Must come before activate, because callbacks ignore instances that are not listed. The
    // pointer has to be item 0 of the adapter, where instanceOf reads it.
    g_instances.push_back(in);
    ObjValGrowPointer(adapter, in);

    const uint32_t checked = params != nullptr ? takeParameters(in, params) : kReplyWrongParamCount;
    if (checked != kReplyOk) {
        logEvent(4, 16, 35, ID_LOG_IPCSER_INITFAILED_INVALIDPARMS_LNG31,
                 static_cast<int>(ObjValDim(params)), static_cast<int>(checked));
        // Init still returns 0: the instance stays but is inactive, and passToProgram answers its
        // requests with kReplyAdapterInactive.
        in->inactive = static_cast<int>(checked);
        ObjValGrowInt(adapter, in->inactive);
        return 0;
    }
    if (const int code = activate(in)) {
        logEvent(4, 16, 40, ID_LOG_IPCSER_INITFAILED_ERRORACTIVATINGEXTADAPT_LNG31, code);
        in->inactive = code;
        ObjValGrowInt(adapter, code);
    }
    return 0;
}

int IpcServExit(ObjVal* adapter, ObjVal* closeData) {
    Instance* in = instanceOf(adapter);
    if (in == nullptr) return 0;
    if (closeData != nullptr) {
        in->closeData.reset(_ObjValCreate());
        ObjValCpy(in->closeData.get(), closeData);
    }
    const int before = in->state;
    in->state = before == kConnecting     ? kCloseConnecting
                : before == kNoConnection ? kNoConnection
                                          : kClosing;
    // Comes before the kill, so the close value is sent while the program still runs.
    IpcKillConnection(in);
    IpcKillProgram(in);
    in->state = kClosed;
    leaveListen(in);
    if (in->link != nullptr) {
        // If the closed callback comes only after the instance has been deleted, it finds no owner
        // and just frees the link.
        in->link->owner = nullptr;
        if (in->link->conn != nullptr) (void)ConnectionClose(in->link->protocol, in->link->conn);
    }
    // Needed here because IpcDelConnection returns early for an instance that is closing.
    failWaiting(in);
    if (in->protocol != nullptr) (void)ProtocolClose(in->protocol);
    g_instances.erase(std::remove(g_instances.begin(), g_instances.end(), in), g_instances.end());
    delete in;
    ObjValClear(adapter);
    return 0;
}

int IpcServRequestDirect(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, kReplyUnknownCommand, nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    return 0;
}

// Passes a request to the program as type; waiting holds it until the answer.
int passToProgram(ObjVal* adapter, Message* request, uint32_t type, bool permission) {
    Instance* in = instanceOf(adapter);
    if (in == nullptr || in->inactive != 0) {
        answer(adapter, request, kReplyAdapterInactive);
        return 0;
    }
    // The request is not in a table yet, so when the send fails and IpcDelConnection runs
    // failWaiting, the request is not answered there. It is answered once, just below.
    if (in->state != kConnected || in->link == nullptr ||
        sendFrame(in->link, request, type, MessageGetId(request)) != 0) {
        answer(adapter, request, kReplyNotConnected);
        return 0;
    }
    if (!known(in) || in->link == nullptr) {  // the send lost the connection
        answer(adapter, request, kReplyNotConnected);
        return 0;
    }
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    auto& table = permission ? in->waitingPermission : in->waitingReply;
    const std::string key = waitKey(agent, MessageGetId(request));
    const auto old = table.find(key);
    // A second request with the same agent and id replaces the first, which is answered now
    // because its key can find only one message.
    if (old != table.end()) answer(adapter, old->second, kReplyNotConnected);
    table[key] = request;
    return 0;
}

int IpcServRequest(ObjVal* adapter, Message* request) {
    return passToProgram(adapter, request, kIpcRequest, false);
}

int IpcServPermissionFormat(ObjVal* adapter, Message* request) {
    return passToProgram(adapter, request, kIpcPermission, true);
}

int IpcServReply(ObjVal* adapter, Message* reply) {
    Instance* in = instanceOf(adapter);
    if (in != nullptr) {
        // Used when no request of the program matches the reply. A match is removed, so each
        // program id is used for one reply.
        uint32_t programId = kIpcUnknownId;
        const auto found = in->programIds.find(MessageGetId(reply));
        if (found != in->programIds.end()) {
            programId = found->second;
            in->programIds.erase(found);
        }
        if (in->state == kConnected && in->link != nullptr)
            (void)sendFrame(in->link, reply, kIpcReply, programId);
    }
    // The reply ends here in every case, even when the program is gone and nothing was sent.
    MessageDelete(reply);
    return 0;
}
