// The demo network: a certificate authority, a central server and two hosts,
// each a real agent in its own run folder under the demo folder, brought up
// step by step (scripts/run-demo.sh builds the programs and starts this).
//
//     demo --dir <folder> --bin <programs> --run <ini folder> --script <make-run-folder.sh>
//          [--netns] [--logins <file>]
//
// The driver takes part in each agent's messages through the IPC adapter:
// the agent starts the relay program ("demorelay") as its child, the relay
// connects back to the driver's socket and passes the bytes on, and the
// driver speaks the IPC protocol as the agent's "AuditController". Through
// it the driver asks the authority for the installation passwords (271) and
// the central server to copy the hosts' chunk logs (depot commands).
//
// An installation password lives only in this process's memory and in the
// argument vector of the agent it installs, which wipes it at once; it is
// never printed, logged or written. With QOR_DEMO_PASSWORD_FD naming a pipe
// (tests only) the passwords also go into it, so that a test can look for
// them everywhere else.
//
// Each step prints one line with the elapsed time when it is done; a failed
// step prints why and the end of the log that says so, stops every agent and
// ends with status 1. After the summary the hosts keep pinging the central
// server until SIGINT, SIGTERM or SIGHUP, which stop the agents in order.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qoroom.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace fs = std::filesystem;
using qor::UniquePtr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInstance = "1.2.4.23";  // the driver's part: AuditController
constexpr const char* kCertificateAuthority = "1.2.3.27";
constexpr const char* kFileTransfer = "1.2.3.25";
constexpr const char* kAgentManager = "1.2.3.1";
constexpr const char* kObjectType = "1.2.4.23.1";  // chunk-log files in the depots
constexpr uint32_t kInstallPassword = 271;
constexpr uint32_t kListDepot = 12320;
constexpr uint32_t kCopyFileFromDepot = 12330;
constexpr uint32_t kCopyFileToDepot = 12350;
constexpr uint32_t kCopyObject = 12380;
constexpr uint32_t kPingTable = 106;
constexpr uint32_t kTransferEnded = 12300;
constexpr uint32_t kSecurityLocal = 2;
constexpr uint32_t kIpcRequest = 1, kIpcReply = 2, kIpcPermission = 3, kIpcRegister = 4,
                   kIpcClose = 5;

volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) {
    g_stop = 1;
}

struct Options {
    fs::path dir, bin, run, script, logins;
    bool netns = false;
};
Options g_opt;
Clock::time_point g_start;

double elapsed() {
    return std::chrono::duration<double>(Clock::now() - g_start).count();
}

void step(const std::string& text) {
    std::printf("[%6.1f s] %s\n", elapsed(), text.c_str());
    std::fflush(stdout);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a small file of the run whole, following no link.
void writeText(const fs::path& p, const std::string& text) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    (void)fchmod(fd, 0640);
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;  // a short file shows in the step that reads it
    close(fd);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string text(const ObjVal* v) {
    if (v == nullptr) return "()";
    std::string out(ObjValToAsciiSize(v) + 1, '\0');
    out.resize(ObjValToAscii(out.data(), out.size(), v));
    return out;
}

// One agent of the network with its run folder, process and relay.
struct Agent {
    std::string name, id, ini, address = "127.0.0.1", ns;
    int port = 0;
    fs::path dir;
    pid_t pid = -1;
    int relay = -1;
    qor::FrameReader reader;
    uint32_t nextId = 1;
    std::vector<std::string> notified;  // names of the transfers its depot said ended

    fs::path log() const { return dir / "agent.log"; }
    std::string logText() const { return readFile(log()); }
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return false;
        }
        return true;
    }
    int exitStatus = -1;
};

std::vector<Agent> g_agents;
int g_listen = -1;
std::vector<std::string> g_netns;

Agent& agentNamed(const std::string& name) {
    for (Agent& a : g_agents)
        if (a.name == name) return a;
    return g_agents.front();
}

// ---- Stopping -------------------------------------------------------------------

int stopAgent(Agent& a, bool quiet) {
    if (!a.running()) return a.exitStatus;
    (void)kill(a.pid, SIGTERM);
    // An agent may wait out one pass of its engine (20 s) before it sees the signal.
    const auto end = Clock::now() + 45s;
    while (a.running() && Clock::now() < end) usleep(20000);
    if (a.running()) {
        (void)kill(a.pid, SIGKILL);
        int status = 0;
        (void)waitpid(a.pid, &status, 0);
        a.pid = -1;
        a.exitStatus = 137;
        if (!quiet) step("killed " + a.name + " (" + a.id + "): it did not stop in 45 s");
        return 137;
    }
    if (!quiet) step("stopped " + a.name + " (" + a.id + ")");
    return a.exitStatus;
}

void removeNamespaces() {
    for (const std::string& ns : g_netns) {
        const std::string cmd = "ip netns del " + ns + " 2>/dev/null";
        (void)std::system(cmd.c_str());
    }
    g_netns.clear();
}

// Hosts first, the authority last: the others may still talk to it. Gives
// the agents that did not end as a SIGTERM asks (status 15).
std::vector<const Agent*> stopAll(bool quiet) {
    std::vector<const Agent*> unclean;
    for (const char* name : {"host2", "host1", "central", "authority"})
        for (Agent& a : g_agents)
            if (a.name == name && stopAgent(a, quiet) != SIGTERM) unclean.push_back(&a);
    for (Agent& a : g_agents)
        if (a.relay >= 0) close(a.relay), a.relay = -1;
    if (g_listen >= 0) close(g_listen), g_listen = -1;
    removeNamespaces();
    return unclean;
}

std::string tail(const fs::path& file, size_t lines) {
    const std::string all = readFile(file);
    size_t at = all.size();
    if (at > 0 && all[at - 1] == '\n') --at;
    for (size_t n = 0; n < lines && at > 0; ++n) {
        const size_t nl = all.rfind('\n', at - 1);
        at = nl == std::string::npos ? 0 : nl;
    }
    return all.substr(at == 0 ? 0 : at + 1);
}

[[noreturn]] void fail(const std::string& what, const std::string& why, const fs::path& log = {}) {
    std::printf("[%6.1f s] FAILED: %s: %s\n", elapsed(), what.c_str(), why.c_str());
    if (!log.empty()) {
        std::printf("---- the last lines of %s:\n%s", log.c_str(), tail(log, 20).c_str());
        std::printf("----\n");
    }
    std::fflush(stdout);
    (void)stopAll(true);
    std::exit(1);
}

// ---- Processes ------------------------------------------------------------------

// Runs argv in dir and waits; the exit status, its output in *out.
int runProgram(const std::vector<std::string>& argv, const fs::path& dir, std::string* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        (void)dup2(fds[1], 1);
        (void)dup2(fds[1], 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (out != nullptr) *out = got;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the agent in its run folder (in its namespace with --netns), in a
// process group of its own so that a Ctrl-C reaches only the driver. The
// third argument is the install password or "caserver"; it is copied into
// the child's argument vector only.
void startAgent(Agent& a, const char* third) {
    const std::string program = (g_opt.bin / "agent").string();
    std::string nsPath;
    if (!a.ns.empty()) nsPath = "/var/run/netns/" + a.ns;
    const pid_t child = fork();
    if (child < 0) fail("start " + a.name, std::strerror(errno));
    if (child == 0) {
        (void)setpgid(0, 0);
        // Should the driver itself be killed, its agents stop too.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!nsPath.empty()) {
            const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
        }
        if (chdir(a.dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640);
        (void)dup2(null, 0);
        (void)dup2(out, 1);
        (void)dup2(out, 2);
        for (int fd = 3; fd < 1024; ++fd) (void)close(fd);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        std::vector<char*> args{const_cast<char*>(program.c_str()), a.id.data(),
                                const_cast<char*>("agent.log")};
        if (third != nullptr) args.push_back(const_cast<char*>(third));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    (void)setpgid(child, child);
    a.pid = child;
}

// ---- Ports, namespaces and run folders ---------------------------------------------

bool portsFree(int base) {
    for (int p = base; p < base + 8; ++p) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(p));
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (fd >= 0) close(fd);
        if (!free) return false;
    }
    return true;
}

// A base port whose eight ports are free, below the range the system hands
// out for outgoing connections, different from the ones taken already.
int freeBasePort(const std::vector<int>& taken) {
    const unsigned first = 20000, span = 12000;
    const unsigned start = (static_cast<unsigned>(getpid()) * 7919u +
                            static_cast<unsigned>(Clock::now().time_since_epoch().count())) %
                           span;
    for (unsigned i = 0; i < span; i += 8) {
        const int base = static_cast<int>(first + (start + i) % span);
        bool clash = false;
        for (const int t : taken)
            if (base < t + 8 && t < base + 8) clash = true;
        if (!clash && portsFree(base)) return base;
    }
    return -1;
}

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Each agent in a namespace of its own, joined to a bridge in a hub
// namespace by a veth pair, all on 10.77.<n>.0/24.
void makeNamespaces() {
    const std::string tag = "dovdemo" + std::to_string(getpid() % 100000);
    const std::string hub = tag + "hub";
    if (!sh("ip netns add " + hub)) fail("network namespaces", "ip netns add fails here (root?)");
    g_netns.push_back(hub);
    const std::string net = "10.77." + std::to_string(getpid() % 200 + 1) + ".";
    if (!sh("ip -n " + hub + " link add br0 type bridge") ||
        !sh("ip -n " + hub + " link set br0 up"))
        fail("network namespaces", "no bridge in the hub namespace");
    int n = 0;
    for (Agent& a : g_agents) {
        ++n;
        a.ns = tag + a.name;
        const std::string end = "veth" + std::to_string(n);
        a.address = net + std::to_string(n);
        if (!sh("ip netns add " + a.ns)) fail("network namespaces", "ip netns add " + a.ns);
        g_netns.push_back(a.ns);
        if (!sh("ip -n " + a.ns + " link set lo up") ||
            !sh("ip link add " + end + "a netns " + a.ns + " type veth peer name " + end +
                "b netns " + hub) ||
            !sh("ip -n " + a.ns + " addr add " + a.address + "/24 dev " + end + "a") ||
            !sh("ip -n " + a.ns + " link set " + end + "a up") ||
            !sh("ip -n " + hub + " link set " + end + "b master br0") ||
            !sh("ip -n " + hub + " link set " + end + "b up"))
            fail("network namespaces", "cannot link " + a.name + " to the hub");
    }
}

void makeRunFolder(Agent& a) {
    fs::remove_all(a.dir);
    fs::create_directories(a.dir);
    std::vector<std::string> argv{
        g_opt.script.string(), (g_opt.run / a.ini).string(), a.dir.string(), a.id, a.address,
        std::to_string(a.port)};
    for (const Agent& peer : g_agents) {
        if (peer.id == a.id) continue;
        argv.push_back(peer.id);
        argv.push_back(peer.address);
        argv.push_back(std::to_string(peer.port));
    }
    argv.push_back(agentNamed("central").id);
    argv.push_back(agentNamed("authority").id);
    argv.push_back((g_opt.bin / "demorelay").string());
    argv.push_back("../relay.sock");
    std::string out;
    if (setenv("QOR_BIN", g_opt.bin.c_str(), 1) != 0 || runProgram(argv, g_opt.dir, &out) != 0)
        fail("run folder of " + a.name, out);
    fs::copy_file(g_opt.bin / "appmsg.msg", a.dir / "appmsg.msg",
                  fs::copy_options::overwrite_existing);
    writeText(a.dir / "tracing", "agent yes\n");
}

// ---- The IPC side ---------------------------------------------------------------

bool sendList(Agent& a, ObjVal* list, uint32_t type, uint32_t id) {
    ObjValGrowUInt(list, type);
    ObjValGrowUInt(list, id);
    std::vector<uint8_t> frame = qor::TcpFrameOf(list);
    ObjValShrink(list);
    ObjValShrink(list);
    const bool ok = qor::SendAll(a.relay, frame.data(), frame.size());
    explicit_bzero(frame.data(), frame.size());  // a reply may have held a password
    return ok;
}

// The next value from the agent's relay, its type and id taken off; false at
// the deadline or when the relay is gone.
bool nextValue(Agent& a, Clock::time_point deadline, ObjVal* list, uint32_t* type, uint32_t* id) {
    for (;;) {
        const auto item = a.reader.next(list);
        if (item == qor::FrameReader::Item::kFrame) {
            const uint32_t dim = ObjValDim(list);
            if (dim < 2) return false;
            *type = list->items[dim - 2].v.u;
            *id = list->items[dim - 1].v.u;
            ObjValShrink(list);
            ObjValShrink(list);
            return true;
        }
        if (item == qor::FrameReader::Item::kGreeting) continue;
        if (item != qor::FrameReader::Item::kNeedMore) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || g_stop) return false;
        pollfd p{a.relay, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        std::span<uint8_t> room = a.reader.space();
        const ssize_t n = recv(a.relay, room.data(), room.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        a.reader.commit(static_cast<size_t>(n));
    }
}

// Another program took an agent's port before the agent listened on it: the
// network is made again on other ports.
struct PortTaken {
    std::string agent;
    int port;
};
void checkPort(const Agent& a) {
    if (a.logText().find(":" + std::to_string(a.port) + " failed too often") != std::string::npos)
        throw PortTaken{a.name, a.port};
}

// Answers what the agent asks of the driver: the depot's word that a
// transfer ended (12300) is taken note of, other requests are answered 32,
// and permission questions get the standard format, so that the agent's
// access rows decide.
void answerAgent(Agent& a, ObjVal* list, uint32_t type, uint32_t id) {
    if (type == kIpcRequest) {
        const bool notify = MessageRequestGetCommand(list) == kTransferEnded;
        if (notify) {
            const char* name = qor::ItemString(MessageGetValue(list), 0);
            a.notified.push_back(name != nullptr ? name : "");
        }
        (void)MessageRequest2Reply(list, notify ? 0 : 32, nullptr);
        (void)MessageReplySetVersion(list, 1);
        (void)sendList(a, list, kIpcReply, id);
    } else if (type == kIpcPermission) {
        ObjId* source = nullptr;
        MessageGetSource(list, &source, nullptr);
        UniquePtr<ObjVal> answer{_ObjValCreate()};
        UniquePtr<ObjId> objectClass{ObjIdCreate((std::string("3.2.") + kInstance).c_str())};
        ObjValGrowObjId(answer.get(), objectClass.get());
        UniquePtr<ObjVal> operations{_ObjValCreate()};
        ObjValGrowString(operations.get(), "test");
        ObjValGrowObjVal(answer.get(), operations.get());
        ObjValGrowUInt(answer.get(), 0x7fffffff);
        ObjValGrowObjId(answer.get(), source);
        (void)sendList(a, answer.get(), kIpcPermission, id);
    }
}

// Reads what the agent sends until its depot says the transfer of name ended.
void awaitTransfer(Agent& a, const std::string& name, const std::string& what) {
    const auto deadline = Clock::now() + 300s;
    while (std::find(a.notified.begin(), a.notified.end(), name) == a.notified.end()) {
        UniquePtr<ObjVal> list{_ObjValCreate()};
        uint32_t type = 0, rid = 0;
        if (!nextValue(a, deadline, list.get(), &type, &rid))
            fail(what, "the transfer of " + name + " did not end", a.log());
        answerAgent(a, list.get(), type, rid);
    }
}

// Waits for the relays of the agents named to connect, and registers each.
void acceptRelays(const std::vector<Agent*>& wanted, Clock::time_point deadline,
                  const std::string& what) {
    auto missing = [&] {
        for (Agent* a : wanted)
            if (a->relay < 0) return a;
        return static_cast<Agent*>(nullptr);
    };
    while (Agent* a = missing()) {
        for (Agent* w : wanted) checkPort(*w);
        for (Agent* w : wanted)
            if (!w->running())
                fail(what, w->name + " ended (status " + std::to_string(w->exitStatus) + ")",
                     w->log());
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || g_stop)
            fail(what, "the relay of " + a->name + " did not connect", a->log());
        pollfd p{g_listen, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
        const int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // "<agent id> <instance>\n"
        std::string hello;
        char c = 0;
        timeval t{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        while (hello.size() < 200 && recv(fd, &c, 1, 0) == 1 && c != '\n') hello += c;
        t = {0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        const std::string id = hello.substr(0, hello.find(' '));
        Agent* owner = nullptr;
        for (Agent& g : g_agents)
            if (g.id == id && g.relay < 0) owner = &g;
        if (owner == nullptr) {
            close(fd);
            continue;
        }
        owner->relay = fd;
        owner->reader = qor::FrameReader{};
        uint8_t greeting[qor::kTcpGreetingSize];
        qor::TcpPutGreeting(greeting);
        UniquePtr<ObjVal> reg{_ObjValCreate()};
        UniquePtr<ObjId> instance{ObjIdCreate(kInstance)};
        ObjValGrowObjId(reg.get(), instance.get());
        if (!qor::SendAll(fd, greeting, sizeof greeting) ||
            !sendList(*owner, reg.get(), kIpcRegister, 0))
            fail(what, "the relay of " + owner->name + " closed", owner->log());
        for (;;) {
            UniquePtr<ObjVal> list{_ObjValCreate()};
            uint32_t type = 0, rid = 0;
            if (!nextValue(*owner, deadline, list.get(), &type, &rid))
                fail(what, owner->name + " did not register its relay", owner->log());
            if (type == kIpcRegister) break;
            answerAgent(*owner, list.get(), type, rid);
        }
    }
}

struct Reply {
    uint32_t status = 0;
    UniquePtr<ObjVal> value;
};

// A request of the driver to an adapter of the agent, answered within limit.
Reply call(Agent& a, const char* adapter, uint32_t command, ObjVal* value, const std::string& what,
           std::chrono::seconds limit = 60s, const char* toAgent = nullptr) {
    ObjVal* v = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&v)};
    UniquePtr<ObjId> agent{ObjIdCreate(toAgent != nullptr ? toAgent : a.id.c_str())};
    UniquePtr<ObjId> dest{ObjIdCreate(adapter)};
    UniquePtr<ObjId> owner{ObjIdCreate(("2.1.1." + a.id + "." + kInstance).c_str())};
    (void)MessageRequestSetVersion(m.get(), 1);
    (void)MessageRequestSetCommand(m.get(), command);
    (void)MessageRequestSetOwner(m.get(), owner.get());
    (void)MessageSetDestination(m.get(), agent.get(), dest.get());
    (void)MessageSetSecurityLvl(m.get(), kSecurityLocal);
    (void)MessageSetGuarantyLvl(m.get(), 1);
    if (value != nullptr) (void)MessageSetValue(m.get(), value);
    const uint32_t id = a.nextId++;
    if (!sendList(a, m.get(), kIpcRequest, id))
        fail(what, "the relay of " + a.name + " closed", a.log());
    const auto deadline = Clock::now() + limit;
    for (;;) {
        UniquePtr<ObjVal> list{_ObjValCreate()};
        uint32_t type = 0, rid = 0;
        if (!nextValue(a, deadline, list.get(), &type, &rid))
            fail(what, "no answer from " + a.name + " to request " + std::to_string(command),
                 a.log());
        if (type == kIpcReply && rid == id) {
            Reply r;
            r.status = MessageReplyGetStatus(list.get());
            r.value.reset(_ObjValCreate());
            ObjValAppend(r.value.get(), MessageGetValue(list.get()));
            return r;
        }
        if (type == kIpcClose) fail(what, a.name + " closed its relay", a.log());
        answerAgent(a, list.get(), type, rid);
    }
}

UniquePtr<ObjVal> values(const std::string& items) {
    UniquePtr<ObjVal> v{_ObjValCreate()};
    const std::string list = "(" + items + ")";
    if (ObjValFromAscii(list.c_str(), list.size(), v.get()) != 0)
        fail("internal", "bad value " + list);
    return v;
}

// Polls cond every 100 ms until it holds; false at the deadline, when the
// agent ended or when a stop was asked for.
template <typename F>
bool until(Agent& a, std::chrono::seconds limit, F cond) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        checkPort(a);
        if (!a.running() || g_stop || Clock::now() > end) return false;
        usleep(100000);
    }
    return true;
}

// ---- The steps ------------------------------------------------------------------

constexpr const char* kCertified = "initial certification succeeded";

void authorityUp() {
    Agent& ca = agentNamed("authority");
    std::string out;
    if (runProgram({(g_opt.bin / "mkcaroot").string(), ca.id}, ca.dir, &out) != 0)
        fail("authority up", "mkcaroot: " + out);
    std::string serial = out.substr(0, out.find('\n'));
    startAgent(ca, "caserver");
    acceptRelays({&ca}, Clock::now() + 60s, "authority up");
    if (!until(ca, 120s, [&] { return ca.logText().find(kCertified) != std::string::npos; }))
        fail("authority up", "its own certificate manager was not certified", ca.log());
    step("authority up: " + ca.id + " on " + ca.address + ":" + std::to_string(ca.port) +
         ", root certificate " + serial + ", its own manager certified");
}

// The passwords, only in memory; wiped when the driver is done with them.
struct Secret {
    std::string text;
    ~Secret() { explicit_bzero(text.data(), text.size()); }
};

void passwordsIssued(std::map<std::string, Secret>& passwords) {
    Agent& ca = agentNamed("authority");
    const char* testFd = std::getenv("QOR_DEMO_PASSWORD_FD");
    std::string names;
    for (Agent& a : g_agents) {
        if (a.name == "authority") continue;
        UniquePtr<ObjVal> v = values("(objid) " + a.id);
        Reply r =
            call(ca, kCertificateAuthority, kInstallPassword, v.get(), "password for " + a.name);
        const char* p = ObjValDim(r.value.get()) == 1 ? qor::ItemString(r.value.get(), 0) : nullptr;
        if (r.status != 0 || p == nullptr || std::strlen(p) != 10) {
            // Not a password: what the authority says instead (a string of
            // another length is its explanation, never a password).
            fail("password for " + a.name,
                 "the authority answered " + std::to_string(r.status) +
                     (p != nullptr ? std::string(" \"") + p + "\"" : std::string(" no text")),
                 ca.log());
        }
        passwords[a.name].text = p;
        explicit_bzero(const_cast<char*>(p), std::strlen(p));
        // Only ever into a pipe (a test's), never into a file.
        struct stat st {};
        if (testFd != nullptr && fstat(std::atoi(testFd), &st) == 0 && S_ISFIFO(st.st_mode)) {
            std::string line = passwords[a.name].text + "\n";
            const ssize_t written = write(std::atoi(testFd), line.data(), line.size());
            (void)written;  // the test finds out when it is short
            explicit_bzero(line.data(), line.size());
        }
        names += (names.empty() ? "" : ", ") + a.name;
    }
    step("passwords issued by the authority (request 271) for " + names);
}

void hostsInstalled(std::map<std::string, Secret>& passwords) {
    std::vector<Agent*> started;
    for (Agent& a : g_agents) {
        if (a.name == "authority") continue;
        startAgent(a, passwords[a.name].text.c_str());
        explicit_bzero(passwords[a.name].text.data(), passwords[a.name].text.size());
        started.push_back(&a);
    }
    passwords.clear();
    acceptRelays(started, Clock::now() + 60s, "hosts installed");
    for (Agent* a : started)
        if (!until(*a, 120s, [&] { return a->logText().find(kCertified) != std::string::npos; }))
            fail("hosts installed", a->name + " was not certified", a->log());
    step("central server and hosts installed with their passwords (event 80) and certified");
}

bool pingedBy(Agent& central, const std::string& host) {
    UniquePtr<ObjVal> none{_ObjValCreate()};
    Reply r = call(central, kAgentManager, kPingTable, none.get(), "level-4 pings");
    return r.status == 0 &&
           text(r.value.get()).find("(objid) " + host + "(objid) 8.0") != std::string::npos;
}

// The key exchange traces "Lock: <peer>: <state> -> established" on both
// sides when an agreement ends.
bool agreedWith(const Agent& a, const std::string& peer) {
    const std::string log = a.logText();
    const std::string head = "Lock: " + peer + ": ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).ends_with("-> established")) return true;
    }
    return false;
}

void keysAgreed() {
    const std::string central = agentNamed("central").id;
    for (Agent& a : g_agents) {
        if (a.name != "host1" && a.name != "host2") continue;
        if (!until(a, 120s, [&] { return agreedWith(a, central); }))
            fail("keys agreed", a.name + " agreed no keys with the central server", a.log());
    }
    step("keys agreed between each host and the central server");
}

void pingsAnswered() {
    Agent& central = agentNamed("central");
    for (Agent& a : g_agents) {
        if (a.name != "host1" && a.name != "host2") continue;
        if (!until(a, 120s, [&] { return pingedBy(central, a.id); }))
            fail("level-4 pings", a.name + "'s pings did not reach the central server", a.log());
    }
    step("level-4 pings of both hosts answered by the central server");
}

// The login records Zefa reads: those given with --logins, else the host's
// own when readable, else the sample shipped with the demo.
fs::path loginRecords() {
    if (!g_opt.logins.empty()) return g_opt.logins;
    std::error_code ec;
    for (const char* own : {"/var/log/wtmp", "/var/run/utmp"}) {
        std::ifstream in(own, std::ios::binary);
        if (in && fs::file_size(own, ec) > 0 && !ec) return own;
    }
    return g_opt.run / "demo-logins.utmp";
}

// Zefa's chunk logs of a host: the files under its chunk folder.
std::vector<fs::path> chunkLogs(const Agent& a) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(a.dir / "zefa" / "chunks", ec))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

void zefaRun() {
    const fs::path records = loginRecords();
    std::string summary;
    for (Agent& a : g_agents) {
        if (a.name != "host1" && a.name != "host2") continue;
        const fs::path work = a.dir / "zefa";
        fs::create_directories(work / "raw");
        fs::copy_file(records, work / "raw" / (a.name + ".utmp"),
                      fs::copy_options::overwrite_existing);
        std::string out;
        const int status = runProgram({(g_opt.bin / "zefa").string(), "-logdir", "raw", "-chunkdir",
                                       "chunks", "-lcgroup", "demo", "-lcname", a.name},
                                      work, &out);
        writeText(work / "zefa.out", out);
        if (status != 0)
            fail("Zefa on " + a.name, "exit status " + std::to_string(status), work / "zefa.out");
        const auto logs = chunkLogs(a);
        if (logs.empty()) fail("Zefa on " + a.name, "no chunk log written", work / "zefa.out");
        summary +=
            (summary.empty() ? "" : ", ") + a.name + " " + std::to_string(logs.size()) + " files";
    }
    step("Zefa run on each host over " + records.string() + " into chunk logs (" + summary + ")");
}

// The depot name of a host's chunk-log file.
std::string depotName(const Agent& a, const fs::path& file) {
    return a.name + "/" + fs::relative(file, a.dir / "zefa" / "chunks").string();
}

struct Collected {
    size_t files = 0;
    uintmax_t bytes = 0;
};

Collected depotsFilled() {
    Agent& central = agentNamed("central");
    Collected c;
    for (Agent& a : g_agents) {
        if (a.name != "host1" && a.name != "host2") continue;
        for (const fs::path& file : chunkLogs(a)) {
            const std::string name = depotName(a, file);
            UniquePtr<ObjVal> put = values("(string) \"" + name + "\" (objid) " + kObjectType +
                                           " (string) \"" + file.string() + "\"");
            Reply r = call(a, kFileTransfer, kCopyFileToDepot, put.get(), "depot of " + a.name);
            if (r.status != 0)
                fail("depot of " + a.name, name + ": status " + std::to_string(r.status), a.log());
            // The central depot tells the driver (its client) when the copy has ended.
            UniquePtr<ObjVal> copy = values("(string) \"" + name + "\" (objid) " + kObjectType +
                                            " (objid) " + a.id + " (objid) " + central.id +
                                            " (objid) " + central.id + " (objid) " + kInstance);
            r = call(central, kFileTransfer, kCopyObject, copy.get(), "copy from " + a.name, 300s);
            if (r.status != 0)
                fail("copy from " + a.name, name + ": status " + std::to_string(r.status),
                     central.log());
            awaitTransfer(central, name, "copy from " + a.name);
            // Out of the central depot into collected/, for a look and the test.
            const fs::path target = g_opt.dir / "collected" / name;
            fs::create_directories(target.parent_path());
            UniquePtr<ObjVal> out = values("(string) \"" + name + "\" (objid) " + kObjectType +
                                           " (string) \"" + target.string() + "\"");
            r = call(central, kFileTransfer, kCopyFileFromDepot, out.get(), "collected files");
            if (r.status != 0)
                fail("collected files", name + ": status " + std::to_string(r.status),
                     central.log());
            ++c.files;
            c.bytes += fs::file_size(file);
        }
    }
    const size_t chunks = count(central.logText(), "FTA: message FTA_ACCEPTCHUNK received");
    step(
        "chunk logs put into each host's depot and copied by the central server in 30000-byte "
        "chunks (" +
        std::to_string(c.files) + " files, " + std::to_string(c.bytes) + " bytes, " +
        std::to_string(chunks) + " chunks)");
    return c;
}

void depotListed() {
    Agent& central = agentNamed("central");
    UniquePtr<ObjVal> v = values("(objid) " + central.id);
    Reply r = call(central, kFileTransfer, kListDepot, v.get(), "central depot");
    if (r.status != 0) fail("central depot", "status " + std::to_string(r.status), central.log());
    step("central depot listed:");
    // Each entry: [name, type, file, size, ...].
    for (uint32_t i = 0; i < ObjValDim(r.value.get()); ++i) {
        const ObjVal* entry = qor::ItemList(r.value.get(), i);
        const char* name = qor::ItemString(entry, 0, "?");
        const char* file = qor::ItemString(entry, 2, "?");
        const unsigned size = ObjValQueryType(entry, 3) == OV_UINT ? entry->items[3].v.u : 0;
        std::printf("             %-22s %8u bytes   %s\n", name, size, file);
    }
}

void summary(const Collected& c) {
    size_t certified = 0, agreed = 0;
    std::map<int, size_t> levels;
    for (Agent& a : g_agents) {
        const std::string log = a.logText();
        certified += count(log, kCertified);
        // Each agreement ends "-> established" on both sides.
        agreed += count(log, "-> established");
        for (const int level : {1, 2, 4, 8, 16})
            levels[level] +=
                count(log, "successfully validated (level " + std::to_string(level) + ")");
    }
    std::printf("\n  %-34s %s\n", "agents", "4 (authority, central server, host1, host2)");
    for (const Agent& a : g_agents)
        std::printf("  %-34s %s %s:%d pid %d\n", ("  " + a.name).c_str(), a.id.c_str(),
                    a.address.c_str(), a.port, static_cast<int>(a.pid));
    std::printf("  %-34s %zu\n", "certificates issued at installation", certified);
    std::string with;
    for (const Agent& a : g_agents)
        if (a.name != "central" && agreedWith(a, agentNamed("central").id))
            with += (with.empty() ? "" : ", ") + a.name;
    std::printf("  %-34s %zu (with the central server: %s)\n", "key agreements", agreed / 2,
                with.c_str());
    std::string carried;
    for (const auto& [level, n] : levels)
        if (n > 0)
            carried += (carried.empty() ? "level " : ", level ") + std::to_string(level) + ": " +
                       std::to_string(n);
    std::printf("  %-34s %s\n", "messages carried", carried.c_str());
    std::printf("  %-34s %zu files, %ju bytes\n", "collected by the central server", c.files,
                c.bytes);
    std::printf("  %-34s %.1f s\n\n", "wall time", elapsed());
    std::fflush(stdout);
}

// Every step from the run folders to the summary; PortTaken when another
// program took an agent's port first.
void bringUp() {
    std::vector<int> taken;
    for (Agent& a : g_agents) {
        a.port = freeBasePort(taken);
        if (a.port < 0) fail("ports", "no eight free ports in a row");
        taken.push_back(a.port);
    }
    fs::remove_all(g_opt.dir / "collected");
    fs::create_directories(g_opt.dir);
    // The relays connect from the agents' run folders, each a folder below:
    // relative names keep the socket's address short wherever the demo is.
    if (chdir(g_opt.dir.c_str()) != 0) fail("set-up", "cannot enter " + g_opt.dir.string());
    fs::remove("relay.sock");
    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, "relay.sock", sizeof "relay.sock");
    if (g_listen < 0 || bind(g_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        chmod("relay.sock", 0600) != 0 || listen(g_listen, 8) != 0)
        fail("set-up", "cannot listen on " + (g_opt.dir / "relay.sock").string());
    if (g_opt.netns) makeNamespaces();
    for (Agent& a : g_agents) makeRunFolder(a);
    step("run folders made under " + g_opt.dir.string() +
         (g_opt.netns ? " (one network namespace each)" : ""));

    authorityUp();
    std::map<std::string, Secret> passwords;
    passwordsIssued(passwords);
    hostsInstalled(passwords);
    keysAgreed();
    pingsAnswered();
    zefaRun();
    const Collected c = depotsFilled();
    depotListed();
    summary(c);
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--netns")
            g_opt.netns = true;
        else if (a == "--dir" && more)
            g_opt.dir = argv[++i];
        else if (a == "--bin" && more)
            g_opt.bin = argv[++i];
        else if (a == "--run" && more)
            g_opt.run = argv[++i];
        else if (a == "--script" && more)
            g_opt.script = argv[++i];
        else if (a == "--logins" && more)
            g_opt.logins = argv[++i];
        else
            return false;
    }
    return !g_opt.dir.empty() && !g_opt.bin.empty() && !g_opt.run.empty() && !g_opt.script.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: demo --dir <folder> --bin <programs> --run <ini folder> --script "
                     "<make-run-folder.sh> [--logins <file>] [--netns]\n");
        return 2;
    }
    qor::SetOutOfMemoryRule();
    g_start = Clock::now();
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    g_opt.dir = fs::absolute(g_opt.dir);

    g_agents.resize(4);
    const char* names[] = {"central", "authority", "host1", "host2"};
    const char* ids[] = {"4.1.1.1", "4.1.1.2", "4.1.1.3", "4.1.1.4"};
    for (int i = 0; i < 4; ++i) {
        Agent& a = g_agents[static_cast<size_t>(i)];
        a.name = names[i];
        a.id = ids[i];
        a.ini = a.name == "authority" ? "demo-authority.ini" : "demo-agent.ini";
        a.dir = g_opt.dir / a.name;
    }
    for (int attempt = 1;; ++attempt) {
        try {
            bringUp();
            break;
        } catch (const PortTaken& taken) {
            if (attempt == 3)
                fail("ports", "port " + std::to_string(taken.port) + " of " + taken.agent +
                                  " was taken by another program, three times");
            step("port " + std::to_string(taken.port) + " of " + taken.agent +
                 " was taken by another program: the network is made again on other ports");
            (void)stopAll(true);
            for (Agent& a : g_agents) a.exitStatus = -1;
        }
    }

    step("running: the hosts ping the central server; Ctrl-C stops every agent");
    while (!g_stop) {
        for (Agent& a : g_agents)
            if (!a.running())
                fail("running", a.name + " ended (status " + std::to_string(a.exitStatus) + ")",
                     a.log());
        usleep(200000);
    }
    step("stopping the agents");
    const std::vector<const Agent*> unclean = stopAll(false);
    for (const Agent* a : unclean) {
        std::printf("[%6.1f s] FAILED: stopping: %s ended with status %d\n", elapsed(),
                    a->name.c_str(), a->exitStatus);
        std::printf("---- the last lines of %s:\n%s----\n", a->log().c_str(),
                    tail(a->log(), 20).c_str());
    }
    if (!unclean.empty()) return 1;
    step("all agents stopped");
    return 0;
}
