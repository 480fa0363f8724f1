// The certificate authority end to end: an authority on a root made by
// mkcaroot (the authority's test build caagent, started with "caserver"), a
// central server and two hosts (pkepagent, the test agent with the real
// certificate manager), each in a network namespace of its own on one
// bridge and in a run folder made by scripts/make-run-folder.sh. The
// authority's "capasswords" adapter hands the passwords it issues to the test
// through a FIFO outside every run folder; each agent starts with its own,
// installs (event 80), agrees certificates with its peers, exchanges keys,
// pings the central server at level 4, and one host sends the other requests
// at level 4 and then signed at level 16. A password used once fails again
// and changes no table; no password is left in any file of the run folders
// or in any agent's command line.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agentprocess.h"
#include "tests/support/authoritykit.h"
#include "tests/support/gdagents.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qortest::authority;
using qortest::AgentProcess;

constexpr const char* kCa = "15.1.1.1";
constexpr const char* kCentral = "15.1.1.2";
constexpr const char* kHost1 = "15.2.1.1";
constexpr const char* kHost2 = "15.2.1.2";
constexpr int kPort = 7000;  // each namespace has its own ports

// One agent in its namespace and run folder; its log kept from start to
// start.
class NetAgent {
  public:
    NetAgent(fs::path program, fs::path dir, std::string id, std::string ns)
        : program_(std::move(program)), id_(std::move(id)), ns_(std::move(ns)), process_(dir) {}

    // Starts it, with a password (or "caserver") when given.
    void Start(const std::string& password = "") {
        AgentProcess::Launch launch;
        launch.args = {"ip", "netns", "exec", ns_, program_.string(), id_, "agent.log"};
        if (!password.empty()) launch.args.push_back(password);
        launch.appendOutput = true;
        process_.Spawn(launch, true);
    }
    // Waits until its logs hold text: kReady, kEnded when it ended first,
    // kTimedOut.
    AgentProcess::Ready WaitForLog(const std::string& text, std::chrono::milliseconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (Log().find(text) != std::string::npos) return AgentProcess::kReady;
            if (process_.Ended())
                return Log().find(text) != std::string::npos ? AgentProcess::kReady
                                                             : AgentProcess::kEnded;
            if (std::chrono::steady_clock::now() >= end) return AgentProcess::kTimedOut;
            std::this_thread::sleep_for(20ms);
        }
    }
    int Stop() { return process_.running() ? process_.Stop(SIGTERM, 30s) : -1; }
    int Wait(std::chrono::milliseconds limit) { return process_.Wait(limit); }
    // Its logs, oldest first: the log moves to a bin ("agent.log<n>") at each
    // start and after so many records.
    std::string Log() const {
        std::vector<std::pair<fs::file_time_type, fs::path>> bins;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 9 && name.rfind("agent.log", 0) == 0 &&
                std::isdigit(static_cast<unsigned char>(name[9])))
                bins.emplace_back(entry.last_write_time(), entry.path());
        }
        std::sort(bins.begin(), bins.end());
        std::string out;
        for (const auto& [time, path] : bins) out += qortest::ReadFile(path);
        return out + process_.Log();
    }
    const fs::path& dir() const { return process_.dir(); }
    const std::string& id() const { return id_; }
    pid_t pid() const { return process_.pid(); }

  private:
    fs::path program_;
    std::string id_;
    std::string ns_;
    AgentProcess process_;
};

// The files of a run folder whose names begin with one of the prefixes
// (the stores of a database's tables), by name.
std::map<std::string, std::string> Tables(const fs::path& dir,
                                          const std::vector<std::string>& prefixes) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        for (const std::string& p : prefixes)
            if (name.rfind(p, 0) == 0) out[name] = qortest::ReadFile(entry.path());
    }
    return out;
}

size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class AuthorityNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        const fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "authority.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        agents_.clear();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    std::string Logs() const {
        std::string out;
        for (const auto& a : agents_) out += "\n--- " + a->id() + ":\n" + a->Log();
        return out;
    }

    const Programs programs_{QOR_BIN_DIR, QOR_RUN_FOLDER_SCRIPT, QOR_RUN_INI};
    fs::path dir_;
    std::vector<std::unique_ptr<NetAgent>> agents_;
};

TEST_F(AuthorityNetwork, HostsInstallThroughTheAuthorityAgreeAndCarrySignedRequests) {
    if (const std::string why = qortest::Namespaces::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    qortest::Namespaces net;
    const std::string hub = net.Add("hub");
    net.Bridge(hub);
    const std::string tag = "q" + std::to_string(getpid() % 100000);
    const Node ca{kCa, "10.231.9.1", kPort}, central{kCentral, "10.231.9.2", kPort},
        host1{kHost1, "10.231.9.3", kPort}, host2{kHost2, "10.231.9.4", kPort};
    std::map<std::string, std::string> spaces;
    for (const auto& [node, letter] :
         {std::pair{&ca, "c"}, {&central, "s"}, {&host1, "h"}, {&host2, "i"}}) {
        spaces[node->id] = net.Add(letter);
        net.Join(spaces[node->id], node->host, hub, tag + letter);
    }
    ASSERT_TRUE(net.Ok()) << net.Failed();

    // The run folders. The authority knows everyone; the central server has
    // the others as clients; each host has the central server and the
    // authority as servers and the other host as a client.
    PasswordPipe passwords(dir_ / "passwords.fifo");
    ASSERT_TRUE(passwords.ok());
    const std::map<std::string, std::string> quick = {{"Ping frequency (sec)", "2"}};
    struct Folder {
        const Node* node;
        bool server;
        std::vector<Node> servers, clients;
        std::string adapters;
        std::map<std::string, std::string> extras;
        fs::path program;
    };
    std::map<std::string, std::string> caExtras =
        CaExtras(kCa, passwords.path(), {kCentral, kHost1, kHost2});
    const std::string sink = AdapterRow(90, "9.9.1", "");
    const Folder folders[] = {
        {&ca, true, {}, {central, host1, host2}, CaAdapters(), caExtras, QOR_CAAGENT},
        {&central, true, {}, {ca, host1, host2}, AgentAdapters(), {}, QOR_PKEPAGENT},
        {&host1,
         false,
         {central, ca},
         {host2},
         AgentAdapters(),
         {{"startup", sink}, {"blrec", ConfigRows(quick)}},
         QOR_PKEPAGENT},
        {&host2,
         false,
         {central, ca},
         {host1},
         AgentAdapters(),
         {{"startup", sink}, {"blrec", ConfigRows(quick)}},
         QOR_PKEPAGENT},
    };
    for (const Folder& f : folders) {
        const fs::path dir = dir_ / f.node->id;
        std::string why;
        ASSERT_TRUE(MakeRunFolder(
            programs_, dir,
            Ini(programs_, *f.node, f.server, f.servers, f.clients, f.adapters, kCa, kCentral),
            f.extras, &why))
            << why;
        qortest::WriteFile(dir / "tracing", "agent yes\n");
        agents_.push_back(
            std::make_unique<NetAgent>(f.program, dir, f.node->id, spaces[f.node->id]));
    }
    NetAgent& authority = *agents_[0];
    NetAgent& server = *agents_[1];
    NetAgent& a = *agents_[2];
    NetAgent& b = *agents_[3];
    ASSERT_EQ(MakeRoot(programs_, authority.dir(), kCa), 0);

    // The authority installs its own agent, then hands out the passwords.
    authority.Start("caserver");
    ASSERT_EQ(authority.WaitForLog(kInstalled), AgentProcess::kReady) << Logs();
    ASSERT_TRUE(passwords.Collect(3, 60s)) << Logs();
    std::vector<std::string> issued;
    for (const char* id : {kCentral, kHost1, kHost2}) {
        ASSERT_TRUE(IsPassword(passwords.Of(id))) << id << ": " << passwords.Of(id);
        issued.push_back(passwords.Of(id));
    }

    // Each installs with its own password.
    server.Start(passwords.Of(kCentral));
    ASSERT_EQ(server.WaitForLog(kInstalled), AgentProcess::kReady) << Logs();
    a.Start(passwords.Of(kHost1));
    b.Start(passwords.Of(kHost2));
    ASSERT_EQ(a.WaitForLog(kInstalled), AgentProcess::kReady) << Logs();
    ASSERT_EQ(b.WaitForLog(kInstalled), AgentProcess::kReady) << Logs();
    // The agents wiped their passwords from their command lines.
    EXPECT_EQ(PasswordTraces({}, {server.pid(), a.pid(), b.pid()}, issued), "");

    // The hosts' pings reach the central server at level 4: keys were
    // exchanged after the managers agreed on certificates.
    for (const NetAgent* host : {&a, &b}) {
        ASSERT_EQ(server.WaitForLog("AgentMgr: Received ping from agent " + host->id() + "."),
                  AgentProcess::kReady)
            << Logs();
        EXPECT_NE(host->Log().find("Lock: " + std::string(kCentral) + ": "), std::string::npos);
        EXPECT_NE(host->Log().find("LCM: Signing a message for " + std::string(kCentral)),
                  std::string::npos);
    }

    // Host to host: host 1 starts again (installed: no password) with a
    // source of six GUARANTEED requests to host 2, one at a time, the first
    // three at level 4, the rest signed at level 16.
    ASSERT_EQ(a.Stop(), 15) << a.Log();
    std::string why;
    ASSERT_TRUE(AddRecords(
        programs_, a.dir(), "startup",
        AdapterRow(91, "9.9.2",
                   gdagents::SourceParams(kHost2, 6, 1, 2, "0.0") + " (uint) 4 (uint) 0 (uint) 4"),
        &why))
        << why;
    a.Start();
    ASSERT_TRUE(gdagents::WaitFor(
        [&] { return gdagents::Counts(a.dir() / "answered.log").size() >= 6; }, 120s))
        << Logs();
    std::map<uint32_t, uint32_t> statuses;
    (void)gdagents::Counts(a.dir() / "answered.log", nullptr, &statuses);
    for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(statuses[n], 0u) << n;
    EXPECT_EQ(gdagents::Counts(b.dir() / "exec.log").size(), 6u);
    const std::string logB = b.Log();
    for (uint32_t n = 1; n <= 6; ++n)
        EXPECT_EQ(Count(logB, "gdsink: " + std::to_string(n) + " at security level " +
                                  (n < 4 ? "4" : "16")),
                  1u)
            << n;
    EXPECT_NE(a.Log().find("LCM: Signing a message for " + std::string(kHost2)), std::string::npos);

    // Nothing of a password in the command lines of the running agents.
    EXPECT_EQ(PasswordTraces({}, {authority.pid(), server.pid(), a.pid(), b.pid()}, issued), "");

    // A password used once fails again (the installation stops the agent,
    // SIGINT), and no table of the host or the authority changes.
    ASSERT_EQ(b.Stop(), 15) << b.Log();
    const std::vector<std::string> lcmTables = {"lcmcertrec", "cacertrec", "signkeyrec",
                                                "blacklistrec"};
    const auto hostBefore = Tables(b.dir(), lcmTables);
    const auto caBefore = Tables(authority.dir(), {"cakeypairrec"});
    ASSERT_FALSE(hostBefore.empty());
    ASSERT_FALSE(caBefore.empty());
    b.Start(passwords.Of(kHost2));
    EXPECT_EQ(b.Wait(60s), SIGINT) << b.Log();
    EXPECT_NE(b.Log().find("Certificate manager: initial certification answered with status 1 "),
              std::string::npos)
        << b.Log();
    EXPECT_NE(authority.Log().find("Certificate authority: initial certification of " +
                                   std::string(kHost2) + " failed, no password"),
              std::string::npos);
    EXPECT_EQ(Tables(b.dir(), lcmTables), hostBefore);
    EXPECT_EQ(Tables(authority.dir(), {"cakeypairrec"}), caBefore);

    EXPECT_EQ(a.Stop(), 15) << a.Log();
    EXPECT_EQ(server.Stop(), 15) << server.Log();
    EXPECT_EQ(authority.Stop(), 15) << authority.Log();
    std::vector<fs::path> runFolders;
    for (const auto& agent : agents_) runFolders.push_back(agent->dir());
    EXPECT_EQ(PasswordTraces(runFolders, {}, issued), "");
    // The search finds each form where one stands.
    const fs::path control = dir_ / "control";
    fs::create_directories(control);
    for (const std::string& form : PasswordForms(issued[0])) {
        qortest::WriteFile(control / "file", "...." + form + "....");
        EXPECT_NE(PasswordTraces({control}, {}, issued), "");
    }
    fs::remove_all(control);
}

}  // namespace
