// Agents talking to each other: the real agent program, two or three of
// them, each in a run folder whose route tables loftin loads, on 127.0.0.1
// or each in a network namespace of its own joined by veth pairs.
//
// The requests come from a test peer that takes part as agent 12.1.9: it
// connects to agent 12.1.1, names itself in the OPEN handshake and sends
// level-1 requests (guaranty NONE, with the delivery header) for the agent
// manager ("dispatch", 1.2.3.1) of another agent; the agents route and relay
// them, the far agent's permission path answers (status 20: level 1 proves
// nothing about a sender), and the reply travels back the same way.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/message/message.h"
#include "agent/kernel/route/route.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "foundation/values/octstr.h"
#include "tests/support/agentprocess.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcppeer.h"

namespace fs = std::filesystem;
using qortest::AgentProcess;
using qortest::FreePort;
using qortest::KillChild;
using qortest::Namespaces;
using qortest::ReadFile;
using qortest::RunQuiet;
using qortest::WaitChild;
using qortest::WriteFile;
using namespace std::chrono_literals;
using namespace qor;

namespace {

const std::string kBin = QOR_BIN_DIR;
const std::string kRunIni = QOR_RUN_INI;

// Big-endian words, for raw frames.
std::string Words(std::initializer_list<uint32_t> words) {
    std::string out;
    for (const uint32_t w : words) {
        uint8_t b[4];
        PutBE32(b, w);
        out.append(reinterpret_cast<const char*>(b), 4);
    }
    return out;
}

// Makes a socket in a namespace ("" = this one): the thread joins the
// namespace for the call and returns; the socket stays where it was made.
int SocketIn(const std::string& ns) {
    if (ns.empty()) return socket(AF_INET, SOCK_STREAM, 0);
    const int home = open("/proc/self/ns/net", O_RDONLY);
    const int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    int fd = -1;
    if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    }
    close(home);
    close(there);
    return fd;
}

// What an agent's route tables hold.
struct Routes {
    std::string listen;                                        // "P:..."
    std::vector<std::pair<std::string, std::string>> peers;    // name, "A:..."
    std::vector<std::pair<std::string, std::string>> aliases;  // alias, name
};

// The route tables' texts for loftin: the record stores of the "routedbase"
// description in the run folder's dicts.
std::map<std::string, std::string> RouteTables(const Routes& r) {
    std::string out, in, aliases;
    for (const auto& [name, address] : r.peers)
        out += "((string) \"" + name + "\") = (((string) \"0\" (string) \"" + address +
               "\" (objval) ()))\n";
    if (!r.listen.empty())
        in = "((string) \"listen\") = (((string) \"0\" (string) \"" + r.listen +
             "\" (objval) ()))\n";
    for (const auto& [alias, name] : r.aliases)
        aliases += "((string) \"" + alias + "\" (string) \"" + name + "\") = (())\n";
    return {{"outrec", out}, {"inrec", in}, {"routerec", aliases}, {"proprec", ""}};
}

// What an agent's configuration holds beyond its routes.
struct Settings {
    std::map<std::string, std::string> config;  // ConfigTable keys, text values
    bool tracing = true;
};

// One agent process in its run folder.
class AgentRun {
  public:
    AgentRun(fs::path base, std::string id, std::string ns = "")
        : dir_(std::move(base) / id), id_(std::move(id)), ns_(std::move(ns)) {}
    ~AgentRun() { Kill(); }

    void Make(const Routes& routes, const Settings& settings = {}) {
        port_ = std::atoi(routes.listen.substr(routes.listen.rfind(':') + 1).c_str());
        fs::create_directories(dir_);
        std::map<std::string, std::string> tables = RouteTables(routes);
        // The databases of the default agent; its start-up rows and access
        // table are the tests' own: only the route and timer adapters run.
        ASSERT_EQ(RunQuiet({kBin + "/tobrel", kRunIni}, dir_), 0);
        tables["dicts"] = ReadFile(dir_ / "dicts.asc");
        tables["startup"] =
            "((objid) 1.2.3.1 (int) 1) = (((uint) 0 (objval) ((objid) 1.2.3.4 (objid) 1.2.3.4 "
            "(objval) ())))\n"
            "((objid) 1.2.3.1 (int) 2) = (((uint) 0 (objval) ((objid) 1.2.3.9 (objid) 1.2.3.9 "
            "(objval) ())))\n";
        tables["agtacrec"] = "((objid) 1.2.3.4 (objid) " + id_ + " (objid) 1.2.3.9) = (())\n";
        // The agent is its own central server: no pings of its own.
        tables["blrec"] = "((string) \"Local Agent\") = (((objval) ((objid) " + id_ +
                          ")))\n((string) \"Verdanth Agent\") = (((objval) ((objid) " + id_ +
                          ")))\n";
        for (const auto& [key, value] : settings.config)
            tables["blrec"] +=
                "((string) \"" + key + "\") = (((objval) ((string) \"" + value + "\")))\n";
        for (const auto& [table, text] : tables) {
            const fs::path asc = dir_ / (table + ".asc");
            WriteFile(asc, text);
            ASSERT_EQ(RunQuiet({kBin + "/loftin", table, asc.string()}, dir_), 0) << table;
        }
        tracing_ = settings.tracing;
        WriteFile(dir_ / "tracing", tracing_ ? "agent yes\n" : "agent no\n");
        fs::copy_file(kBin + "/appmsg.msg", dir_ / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
    }

    // Starts it and waits until it listens on its port and its engine runs:
    // kReady, or why not.
    AgentProcess::Ready Start() {
        AgentProcess::Launch launch;
        if (!ns_.empty()) launch.args = {"ip", "netns", "exec", ns_};
        launch.args.push_back(kBin + "/agent");
        launch.args.push_back(id_);
        launch.args.push_back("agent.log");
        process_.SetDir(dir_);
        process_.Spawn(launch);
        // Without traces, the last adapter's start is the last sign before
        // the engine starts.
        const std::string started =
            tracing_ ? "Main: start engine" : "Dispatcher: adapter dispatch started";
        return process_.WaitReady(port_, started);
    }

    // Stops it in order; its exit status.
    int Stop() {
        if (!process_.running()) return -1;
        return process_.Stop(SIGTERM);
    }
    void Kill() { process_.Kill(); }

    std::string Log() const { return ReadFile(dir_ / "agent.log"); }
    const std::string& id() const { return id_; }
    pid_t pid() const { return process_.pid(); }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
    std::string id_;
    std::string ns_;
    int port_ = 0;
    bool tracing_ = true;
    AgentProcess process_;
};

// The test peer: agent 12.1.9 speaking the agents' protocol.
class Peer {
  public:
    static constexpr const char* kName = "12.1.9";

    explicit Peer(const char* name = kName) : name_(name) {}
    void Close() { wire_.Close(); }

    // Connects to the agent at host:port and, with an agent to name, says
    // OPEN.
    bool Open(const std::string& host, int port, const char* agent, const std::string& ns = "") {
        if (!wire_.Connect(SocketIn(ns), host, port)) return false;
        if (agent == nullptr) return true;
        UniquePtr<ObjVal> open{_ObjValCreate()};
        wire_.SendList(open.get(), name_, agent, kRouteOpen);
        return true;
    }

    int fd() const { return wire_.fd(); }

    // A request's sequence number and acknowledgement at level NONE.
    struct Numbers {
        TimeVal seq;
        TimeVal ack;
    };

    // Sends a level-1 request for command of the agent manager of `to`, as
    // from `origin` (the peer's own name when null). Without numbers its
    // sequence number is (now, id), the only one outstanding, so also the
    // acknowledgement.
    void Request(const char* to, uint32_t id, uint32_t command, const char* argument,
                 const char* origin = nullptr, const Numbers* numbers = nullptr) {
        if (origin == nullptr) origin = name_;
        ObjVal* value = nullptr;
        UniquePtr<Message> m{MessageRequestCreate(&value)};
        UniquePtr<ObjId> self{ObjIdCreate(origin)};
        UniquePtr<ObjId> dest{ObjIdCreate(to)};
        UniquePtr<ObjId> manager{ObjIdCreate("1.2.3.1")};
        UniquePtr<ObjId> owner{ObjIdCreate((std::string("2.1.1.") + origin + ".1.2.3.1").c_str())};
        UniquePtr<ObjId> arg{ObjIdCreate(argument)};
        MessageRequestSetVersion(m.get(), 1);
        MessageRequestSetCommand(m.get(), command);
        MessageRequestSetOwner(m.get(), owner.get());
        MessageSetId(m.get(), id);
        MessageSetSource(m.get(), self.get(), manager.get());
        MessageSetDestination(m.get(), dest.get(), manager.get());
        TimeVal now{};
        TimeValGetTime(&now);
        TimeVal ttl{60, 0};
        MessageSetCreateTime(m.get(), &now);
        MessageSetTimeToLive(m.get(), &ttl);
        MessageSetSendTime(m.get(), &now);
        MessageSetSecurityLvl(m.get(), kSecurityPlain);
        MessageSetGuarantyLvl(m.get(), kGuarantyNone);
        ObjValGrowObjId(value, arg.get());
        GDHeader gd;
        gd.seq = numbers != nullptr ? numbers->seq : TimeVal{now.seconds, id};
        gd.ack[0] = numbers != nullptr ? numbers->ack : gd.seq;
        gd.ack[1] = gd.ack[2] = TimeVal{now.seconds, 0};
        ObjValGrowObjVal(m.get(), UniquePtr<ObjVal>{GDFillHeader(gd)}.get());
        // Sealed at level 1: [[1, 1, 0], [O]], O the message with kind 1.
        ObjValGrowUInt(m.get(), 1);
        std::vector<uint8_t> bytes(ObjValEncodeSize(m.get()));
        ObjValEncode(bytes.data(), bytes.size(), m.get());
        UniquePtr<ObjVal> sealed{_ObjValCreate()};
        ObjVal* header = ObjValExpand(sealed.get());
        ObjValGrowUInt(header, 1);
        ObjValGrowUInt(header, 1);
        ObjValGrowUInt(header, 0);
        ObjVal* payload = ObjValExpand(sealed.get());
        UniquePtr<Octstr> o{
            OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()))};
        ObjValGrowOctstr(payload, o.get());
        wire_.SendList(sealed.get(), origin, to, kRouteData);
    }

    // The next reply that reaches the peer: "status: value text", or "" when
    // none came in time.
    std::string Reply(std::chrono::milliseconds limit = 5s) {
        UniquePtr<Message> m{NextReply(limit)};
        return m != nullptr ? std::to_string(MessageReplyGetStatus(m.get())) + ": " +
                                  ObjValToString(MessageGetValue(m.get()))
                            : "";
    }

    // The next reply that reaches the peer, or null when none came in time
    // (one short wait at least).
    Message* NextReply(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            UniquePtr<ObjVal> list{wire_.NextList()};
            if (list == nullptr) continue;
            const char* origin = nullptr;
            const char* destination = nullptr;
            uint32_t command = 0;
            if (RouteCheckTrailer(list.get(), &origin, &destination, &command) != 0 ||
                command != kRouteData || std::string(destination) != name_)
                continue;
            for (int i = 0; i < 3; ++i) ObjValShrink(list.get());
            ObjVal* payload = nullptr;
            Octstr* o = nullptr;
            if (ObjValDim(list.get()) != 2 || ObjValQueryType(list.get(), 1) != OV_OBJVAL) continue;
            ObjValQueryObjVal(list.get(), 1, &payload);
            if (ObjValDim(payload) != 1 || ObjValQueryType(payload, 0) != OV_OCTSTR) continue;
            ObjValQueryOctstr(payload, 0, &o);
            UniquePtr<Message> m{_ObjValCreate()};
            if (ObjValDecode(OctstrGetData(o), static_cast<size_t>(OctstrGetLen(o)), m.get()) ==
                nullptr)
                continue;
            ObjValShrink(m.get());  // the kind
            if (MessageGetType(m.get()) != kMessageReply) continue;
            return m.release();
        } while (std::chrono::steady_clock::now() < end);
        return nullptr;
    }

    // True once the agent has closed the connection (within the limit).
    bool Closed(std::chrono::milliseconds limit = 5s) const { return wire_.Closed(limit); }

    // A data list [INT 1] with a trailer.
    void Data(const char* origin, const char* destination) const {
        UniquePtr<ObjVal> list{_ObjValCreate()};
        ObjValGrowInt(list.get(), 1);
        wire_.SendList(list.get(), origin, destination, kRouteData);
    }

    // Raw bytes, for malformed frames.
    void Send(const std::string& bytes) const { wire_.Send(bytes); }

  private:
    const char* name_;
    qortest::WirePeer wire_;
};

class Agents : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "agents.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        agents_.clear();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // Runs make(ports) with count ports from FreePort; make makes and starts
    // the agents with Agent(), their tables naming each other's ports. When
    // one agent's port turns out taken by another program, all of them go and
    // make runs again on new ports. The ports; a failure when they did not
    // come up.
    std::vector<int> Group(size_t count, const std::function<void(const std::vector<int>&)>& make) {
        std::vector<int> ports;
        const int first = qortest::StartOnFreePort([&](int port) {
            agents_.clear();
            for (const auto& run : fs::directory_iterator(dir_)) fs::remove_all(run.path());
            ports = {port};
            while (ports.size() < count) ports.push_back(FreePort());
            started_ = AgentProcess::kReady;
            make(ports);
            return started_;
        });
        if (first < 0) {
            std::string logs;
            for (const auto& agent : agents_) logs += agent->id() + ":\n" + agent->Log();
            ADD_FAILURE() << "the agents did not start (" << started_ << ")\n" << logs;
        }
        return ports;
    }
    // Makes and starts an agent of make's group, unless one before it failed.
    AgentRun& Agent(const std::string& id, const Routes& routes, const std::string& ns = "",
                    const Settings& settings = {}) {
        agents_.push_back(std::make_unique<AgentRun>(dir_, id, ns));
        AgentRun& agent = *agents_.back();
        if (started_ != AgentProcess::kReady) return agent;
        agent.Make(routes, settings);
        started_ = HasFatalFailure() ? AgentProcess::kEnded : agent.Start();
        return agent;
    }
    static std::string At(int port, const std::string& host = "127.0.0.1") {
        return "A:" + host + ":" + std::to_string(port);
    }
    static std::string Listen(int port) { return "P:DEST_ANY:" + std::to_string(port); }
    // The agent manager's answer to a level-1 request of another agent: it
    // proves nothing about its sender, so the permission path refuses it.
    static std::string Refused() { return "20: <empty>"; }

    fs::path dir_;
    std::vector<std::unique_ptr<AgentRun>> agents_;
    AgentProcess::Ready started_ = AgentProcess::kReady;
};

// The peer reaches agent B through agent A; B answers through its default
// route. A connects to B on demand; B takes A's connection over (one
// connection between them).
TEST_F(Agents, TwoAgentsRelayARequestAndItsReply) {
    const std::vector<int> ports = Group(3, [&](const std::vector<int>& p) {
        const int a = p[0], b = p[1], peer = p[2];
        Agent("12.1.1", {Listen(a), {{"12.1.2", At(b)}, {Peer::kName, At(peer)}}, {}});
        Agent("12.1.2", {Listen(b), {{"12.1.1", At(a)}}, {{"default", "12.1.1"}}});
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0];
    AgentRun& agentA = *agents_[0];
    AgentRun& agentB = *agents_[1];
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1"));
    p.Request("12.1.2", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(), Refused()) << agentA.Log() << agentB.Log();
    // Again over the connections that are up now.
    p.Request("12.1.2", 2, 109, "12.1.2");
    EXPECT_EQ(p.Reply(), Refused());
    // B answered over A's connection: it never connected by itself.
    EXPECT_EQ(agentB.Log().find("TCPIP Conn: Connect " + std::to_string(a)), std::string::npos);
    // Malformed frames cost their senders the connection, nobody else
    // anything; a peer stalled mid-frame holds up nobody.
    Peer stalled;
    ASSERT_TRUE(stalled.Open("127.0.0.1", a, nullptr));
    stalled.Send(Words({5, 1, 0, 2, 64}) + std::string(6, 'x'));
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    };
    const Case cases[] = {
        {"class flag 1", Words({5, 1, 1, 2, 8}), true},
        {"marker 4", Words({4, 1, 0, 2, 8}), true},
        {"huge length", Words({5, 1, 0, 2, 0x7fffffff}), true},
        {"length 0", Words({5, 1, 0, 2, 0}), true},
        {"body not a list", Words({5, 1, 0, 2, 8, 5, 9}), true},
        {"list without a trailer", Words({5, 1, 0, 2, 20, 5, 1, 0, 2, 7}), true},
        {"short body, then gone", Words({5, 1, 0, 2, 64, 5, 1}), false},
    };
    uint32_t id = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer bad;
        ASSERT_TRUE(bad.Open("127.0.0.1", a, nullptr));
        bad.Send(c.bytes);
        if (c.closes) {
            EXPECT_TRUE(bad.Closed());
        }
        bad.Close();
        p.Request("12.1.2", id++, 109, "12.1.77");
        EXPECT_EQ(p.Reply(), Refused()) << agentA.Log();
    }
    EXPECT_EQ(agentA.Stop(), 15);
    EXPECT_EQ(agentB.Stop(), 15);
}

// The harness: when another program holds B's port before B listens, both
// agents go and come up again on new ports (each one's tables name the
// other's), and the relay works.
TEST_F(Agents, APortTakenFirstMovesTheWholeGroup) {
    int holder = -1, makes = 0;
    std::vector<int> first;
    const std::vector<int> ports = Group(3, [&](const std::vector<int>& p) {
        if (++makes == 1) {
            first = p;
            holder = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(p[1]));
            at.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        Agent("12.1.1", {Listen(p[0]), {{"12.1.2", At(p[1])}, {Peer::kName, At(p[2])}}, {}});
        Agent("12.1.2", {Listen(p[1]), {{"12.1.1", At(p[0])}}, {{"default", "12.1.1"}}});
    });
    close(holder);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(makes, 2);
    EXPECT_NE(ports[1], first[1]);
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", ports[0], "12.1.1"));
    p.Request("12.1.2", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(), Refused()) << agents_[0]->Log() << agents_[1]->Log();
    EXPECT_EQ(agents_[0]->Stop(), 15);
    EXPECT_EQ(agents_[1]->Stop(), 15);
}

// Three agents: A reaches C through B by an alias; C answers through its
// default route; B restarts and the path comes back.
TEST_F(Agents, ThreeAgentsWithARelayAndARestart) {
    const std::vector<int> ports = Group(4, [&](const std::vector<int>& p) {
        const int a = p[0], b = p[1], c = p[2], peer = p[3];
        Agent("12.1.1",
              {Listen(a), {{"12.1.2", At(b)}, {Peer::kName, At(peer)}}, {{"12.1.3", "12.1.2"}}});
        Agent("12.1.2",
              {Listen(b), {{"12.1.1", At(a)}, {"12.1.3", At(c)}}, {{"default", "12.1.1"}}});
        Agent("12.1.3", {Listen(c), {{"12.1.2", At(b)}}, {{"default", "12.1.2"}}});
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0];
    AgentRun& agentA = *agents_[0];
    AgentRun& agentB = *agents_[1];
    AgentRun& agentC = *agents_[2];
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1"));
    p.Request("12.1.3", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(), Refused()) << agentA.Log() << agentB.Log() << agentC.Log();

    EXPECT_EQ(agentB.Stop(), 15);
    ASSERT_EQ(agentB.Start(), AgentProcess::kReady) << agentB.Log();
    p.Request("12.1.3", 2, 109, "12.1.77");
    EXPECT_EQ(p.Reply(10s), Refused()) << agentA.Log() << agentB.Log();
}

// Each agent in a network namespace of its own, joined by a veth pair; the
// link is cut and comes back.
TEST_F(Agents, SeparateHostsAndACutLink) {
    if (const std::string why = Namespaces::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Namespaces net;
    const std::string nsA = net.Add("a");
    const std::string nsB = net.Add("b");
    const std::string linkName = "q" + std::to_string(getpid() % 100000);
    net.Link(nsA, "10.231.7.1", nsB, "10.231.7.2", linkName);
    ASSERT_TRUE(net.Ok()) << net.Failed();
    const int a = 7001, b = 7002, peer = 7009;  // each namespace has its own ports
    Group(1, [&](const std::vector<int>&) {
        Agent("12.1.1", {Listen(a), {{"12.1.2", At(b, "10.231.7.2")}, {Peer::kName, At(peer)}}, {}},
              nsA);
        Agent("12.1.2", {Listen(b), {{"12.1.1", At(a, "10.231.7.1")}}, {{"default", "12.1.1"}}},
              nsB);
    });
    ASSERT_FALSE(HasFailure());
    AgentRun& agentA = *agents_[0];
    AgentRun& agentB = *agents_[1];
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1", nsA));
    p.Request("12.1.2", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(), Refused()) << agentA.Log() << agentB.Log();

    // Cut: the request waits in TCP; back up, it goes through.
    net.SetLink(nsA, linkName + "a", false);
    p.Request("12.1.2", 2, 109, "12.1.77");
    EXPECT_EQ(p.Reply(1s), "");
    net.SetLink(nsA, linkName + "a", true);
    EXPECT_EQ(p.Reply(10s), Refused()) << agentA.Log() << agentB.Log();
    EXPECT_EQ(agentA.Stop(), 15);
    EXPECT_EQ(agentB.Stop(), 15);
}

// Resident memory of a process in bytes, from /proc.
size_t Rss(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A count from the environment (for longer runs by hand), else the default.
int Count(const char* name, int byDefault) {
    const char* text = std::getenv(name);
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : byDefault;
}

size_t Records(const std::string& log) {
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Waits until the log stops growing for a moment; its text then.
std::string Settled(const AgentRun& agent) {
    std::string log = agent.Log();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(300ms);
        std::string again = agent.Log();
        if (again.size() == log.size()) break;
        log = std::move(again);
    }
    return log;
}

// A peer that floods agent A with requests from invented agents over its own
// connection: A keeps nothing for them (it could not answer them: its routes
// reach them only through B), and B, A's default route, is served at once.
// A list for a destination that is no agent name goes nowhere.
TEST_F(Agents, InventedOriginsAreDroppedAndTheDefaultRouteStaysServed) {
    Settings quiet;
    quiet.tracing = false;
    quiet.config["Receive queue budget"] = std::to_string(4 << 20);
    const std::vector<int> ports = Group(4, [&](const std::vector<int>& p) {
        const int a = p[0], b = p[1], peer = p[2], probe = p[3];
        Agent("12.1.1",
              {Listen(a), {{"12.1.2", At(b)}, {Peer::kName, At(peer)}}, {{"default", "12.1.2"}}},
              "", quiet);
        Agent("12.1.2",
              {Listen(b), {{"12.1.1", At(a)}, {"12.1.8", At(probe)}}, {{"default", "12.1.1"}}});
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0], b = ports[1];
    AgentRun& agentA = *agents_[0];
    AgentRun& agentB = *agents_[1];
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1"));
    p.Request("12.1.1", 1, 109, "12.1.77");
    ASSERT_EQ(p.Reply(), Refused()) << agentA.Log();
    [[maybe_unused]] const size_t before = Rss(agentA.pid());

    const int requests = Count("QOR_FLOOD_REQUESTS", 30000);
    for (int i = 0; i < requests; ++i)
        p.Request("12.1.1", static_cast<uint32_t>(100 + i), 109, "12.1.77",
                  ("12.1." + std::to_string(1000 + i % 1000)).c_str());
    p.Data(Peer::kName, "12.1>2");
    // Through the flood once a request behind it is answered.
    p.Request("12.1.1", 2, 109, "12.1.77");
    EXPECT_EQ(p.Reply(60s), Refused()) << agentA.Log();
    [[maybe_unused]] const size_t after = Rss(agentA.pid());
#if !defined(__SANITIZE_ADDRESS__)
    // The budget and 32 MB: far less than the flood would keep.
    EXPECT_LT(after, before + (4u << 20) + (32u << 20)) << before << " -> " << after;
#endif

    Peer q("12.1.8");
    ASSERT_TRUE(q.Open("127.0.0.1", b, "12.1.2"));
    q.Request("12.1.1", 3, 109, "12.1.77");
    EXPECT_EQ(q.Reply(10s), Refused()) << agentA.Log() << agentB.Log();
    EXPECT_EQ(agentB.Log().find("12.1>2"), std::string::npos);
    const std::string log = Settled(agentA);
    EXPECT_LT(Records(log), 2000u);
    EXPECT_EQ(agentA.Stop(), 15);
    EXPECT_EQ(agentB.Stop(), 15);
    EXPECT_NE(agentA.Log().find("event 110 from 127.0.0.1 repeated"), std::string::npos);
}

// Connections that send a frame other than an OPEN first, one after the
// other from one host: each is closed after its frame, and what they make
// the agent log is folded; the log's first record stays where it is.
TEST_F(Agents, APreOpenFloodLeavesTheLogAlone) {
    Settings quiet;
    quiet.tracing = false;
    const std::vector<int> ports = Group(2, [&](const std::vector<int>& p) {
        Agent("12.1.1", {Listen(p[0]), {{Peer::kName, At(p[1])}}, {}}, "", quiet);
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0];
    AgentRun& agentA = *agents_[0];
    const std::string start = agentA.Log();
    const std::string first = start.substr(0, start.find('\n'));

    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjValGrowInt(data.get(), 1);
    ObjValGrowString(data.get(), Peer::kName);
    ObjValGrowString(data.get(), "12.1.1");
    ObjValGrowUInt(data.get(), kRouteData);
    const size_t n = ObjValEncodeSize(data.get());
    std::string bytes = Words({1, 5, 1, 0, 2, static_cast<uint32_t>(n)}) + std::string(n, '\0');
    ObjValEncode(reinterpret_cast<uint8_t*>(bytes.data()) + 24, n, data.get());
    const int connections = Count("QOR_FLOOD_CONNECTIONS", 3000);
    for (int i = 0; i < connections; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(a));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
        (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        close(fd);
    }
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1"));
    p.Request("12.1.1", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(30s), Refused());
    const std::string log = Settled(agentA);
    EXPECT_EQ(log.substr(0, log.find('\n')), first);
    EXPECT_LT(Records(log) - Records(start), 2000u);
    EXPECT_FALSE(fs::exists(agentA.dir() / "agent.log0"));
    EXPECT_EQ(agentA.Stop(), 15);
    // The rest stand folded in one record.
    EXPECT_NE(agentA.Log().find("event 180 from 127.0.0.1 repeated"), std::string::npos);
}

// Bursts of simultaneous connects: nearly every one is accepted and greeted,
// though at most 64 of them may then wait for their OPEN.
TEST_F(Agents, BurstsOfConnectsAreAccepted) {
    const int burst = Count("QOR_BURST_CONNECTS", 2000);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t need = static_cast<rlim_t>(burst) + 100;
    if (files.rlim_cur < need) {
        files.rlim_cur = std::min(files.rlim_max, need);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < need) GTEST_SKIP() << "needs " << need << " open files";
    Settings quiet;
    quiet.tracing = false;
    const std::vector<int> ports = Group(2, [&](const std::vector<int>& p) {
        Agent("12.1.1", {Listen(p[0]), {{Peer::kName, At(p[1])}}, {}}, "", quiet);
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0];
    AgentRun& agentA = *agents_[0];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int never = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<pollfd> fds;
        for (int i = 0; i < burst; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        // Greeted within 5 s, or not at all (reset first, or nothing).
        int open = burst;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (open > 0 && std::chrono::steady_clock::now() < end) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (pollfd& p : fds) {
                if (p.fd < 0 || p.revents == 0) continue;
                uint32_t greeting = 0;
                const ssize_t got = recv(p.fd, &greeting, sizeof greeting, MSG_WAITALL);
                if (got != static_cast<ssize_t>(sizeof greeting)) ++never;
                close(p.fd);
                p.fd = -1;
                --open;
            }
        }
        never += open;
        for (const pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
    }
    EXPECT_LT(never, 3 * burst / 20) << "of " << 3 * burst;
    Peer p;
    ASSERT_TRUE(p.Open("127.0.0.1", a, "12.1.1"));
    p.Request("12.1.1", 1, 109, "12.1.77");
    EXPECT_EQ(p.Reply(30s), Refused());
    EXPECT_EQ(agentA.Stop(), 15);
}

// Six peers, each on its own connection, keep requests outstanding at once and
// acknowledge, as agents do, up to the lowest number still waiting for its
// reply: every request is answered, however the agent's queues interleave them.
TEST_F(Agents, PeersWithManyRequestsOutstandingAreAllAnswered) {
    constexpr int kPeers = 6;
    constexpr size_t kWindow = 32;
    const auto perPeer = static_cast<uint32_t>(Count("QOR_WINDOW_REQUESTS", 300));
    std::vector<std::string> names;
    for (int k = 0; k < kPeers; ++k) names.push_back("12.1.9." + std::to_string(k + 1));
    Settings quiet;
    quiet.tracing = false;
    const std::vector<int> ports = Group(1 + kPeers, [&](const std::vector<int>& p) {
        Routes routes{Listen(p[0]), {}, {}};
        for (int k = 0; k < kPeers; ++k) routes.peers.emplace_back(names[k], At(p[1 + k]));
        Agent("12.1.1", routes, "", quiet);
    });
    ASSERT_FALSE(HasFailure());
    const int a = ports[0];
    AgentRun& agent = *agents_[0];
    struct Run {
        std::unique_ptr<Peer> peer;
        uint32_t sent = 0;
        std::set<uint32_t> waiting;
        uint32_t answered = 0;
    };
    std::vector<Run> runs(kPeers);
    for (int k = 0; k < kPeers; ++k) {
        runs[k].peer = std::make_unique<Peer>(names[k].c_str());
        ASSERT_TRUE(runs[k].peer->Open("127.0.0.1", a, "12.1.1"));
    }
    TimeVal now{};
    TimeValGetTime(&now);
    uint32_t answered = 0;
    auto progress = std::chrono::steady_clock::now();
    while (answered < kPeers * perPeer && std::chrono::steady_clock::now() - progress < 30s) {
        for (Run& run : runs) {
            while (run.sent < perPeer && run.waiting.size() < kWindow) {
                const uint32_t id = ++run.sent;
                run.waiting.insert(id);
                const Peer::Numbers numbers{{now.seconds, id}, {now.seconds, *run.waiting.begin()}};
                run.peer->Request("12.1.1", id, 109, "12.1.77", nullptr, &numbers);
            }
        }
        std::vector<pollfd> ready;
        for (const Run& run : runs) ready.push_back(pollfd{run.peer->fd(), POLLIN, 0});
        if (poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (size_t k = 0; k < runs.size(); ++k) {
            Run& run = runs[k];
            if (ready[k].revents == 0) continue;
            for (UniquePtr<Message> m{run.peer->NextReply(0ms)}; m != nullptr;
                 m.reset(run.peer->NextReply(0ms))) {
                EXPECT_EQ(MessageReplyGetStatus(m.get()), 20u);
                EXPECT_EQ(run.waiting.erase(MessageGetId(m.get())), 1u) << MessageGetId(m.get());
                ++run.answered;
                ++answered;
                progress = std::chrono::steady_clock::now();
            }
        }
    }
    for (const Run& run : runs)
        EXPECT_EQ(run.answered, perPeer) << run.waiting.size() << " waiting";
    EXPECT_EQ(agent.Stop(), 15);
}

}  // namespace
