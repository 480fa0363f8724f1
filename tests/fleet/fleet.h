// A fleet on 127.0.0.1: a certificate authority, one central server and N
// hosts, each agent in a run folder made by scripts/make-run-folder.sh from
// an ini written here. The authority (the authority's test build caagent,
// on a root made by mkcaroot) hands out an installation password for every
// other agent (tests/support/authoritykit.h); the central server and the
// hosts (the test build fleetagent, tests/fleet/fleetagent.h, with the real
// certificate manager) install with them. Every host's gdsource then streams
// numbered requests, sealed at level 4 and GUARANTEED, each carrying a
// record, to the central server's fleetsink, which stores the record before
// it answers; the certificate managers agree and the key-exchange adapters
// agree keys on the wire. Shared by the fleet test and the fleet benchmark;
// no test framework needed.
#pragma once

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/agentprocess.h"
#include "tests/support/authoritykit.h"
#include "tests/support/files.h"
#include "tests/support/gdagents.h"
#include "tests/support/process.h"

namespace fleet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qortest::AgentProcess;

// Where the programs are: fleetagent, the bin folder (tobrel, loftin,
// pluvet, mkcaroot, appmsg.msg), the run-folder script, the default ini
// whose database definitions every fleet agent takes, and the authority's
// test build caagent.
struct Programs {
    fs::path agent;
    fs::path bin;
    fs::path script;
    fs::path runIni;
    fs::path caAgent;

    qortest::authority::Programs Kit() const { return {bin, script, runIni}; }
};

// The adapters that secure the traffic, as [internal adapters] rows: the
// certificate manager, with the certificates installed through the
// authority, and the key exchange.
inline std::string SecurityRows() {
    return "Local Certificate Manager\nLocalKeyExchangeAdapter\n";
}

// Configuration keys of every agent: a silent peer is noticed soon and its
// session reset; an agreement that a kill cut short is given up soon and
// tried again.
inline std::map<std::string, std::string> Config() {
    return {{"Agent absent timeout", "2"}, {"Key exchange agreement guard (sec)", "10"}};
}

// How the requests go: how many each host sends, at most how many wait at a
// time, and the bytes of the record each carries.
struct Stream {
    uint32_t perHost = 75;
    uint32_t window = 8;
    uint32_t recordBytes = 64;
};

// One agent of the fleet in its run folder.
class Member {
  public:
    Member(const Programs& programs, fs::path dir, std::string id, int port, fs::path program = {})
        : programs_(programs),
          program_(program.empty() ? programs.agent : std::move(program)),
          id_(std::move(id)),
          port_(port),
          process_(std::move(dir)) {}
    ~Member() { Kill(); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // The run folder from ini, with startupExtra added to the start-up
    // table; false with what failed in *why.
    bool Make(const std::string& ini, const std::string& startupExtra, std::string* why) {
        return qortest::authority::MakeRunFolder(
            programs_.Kit(), dir(), ini,
            {{"startup", startupExtra}, {"blrec", qortest::authority::ConfigRows(Config())}}, why);
    }
    // Adds start-up records (the agent stopped); false with what failed in
    // *why.
    bool AddStartup(const std::string& rows, std::string* why) {
        return qortest::authority::AddRecords(programs_.Kit(), dir(), "startup", rows, why);
    }

    // Starts it and waits until it listens; false when it did not in time.
    bool Start(std::chrono::milliseconds limit = 60s) {
        Launch();
        return Listens(limit);
    }
    // Starts it without waiting (Listens waits), so that many start at once;
    // with a password (or "caserver") it installs.
    void Launch(const std::string& password = "") {
        AgentProcess::Launch launch;
        launch.args = {program_.string(), id_, "agent.log"};
        if (!password.empty()) launch.args.push_back(password);
        launch.appendOutput = true;
        process_.Spawn(launch, true);
        started_ = std::chrono::steady_clock::now();
        lives_ += 1;
    }
    // Whether it listens within limit.
    bool Listens(std::chrono::milliseconds limit = 60s) {
        return Ready("", limit) == AgentProcess::kReady;
    }
    // Waits until it listens and its log holds text: kPortTaken when another
    // program took its port first.
    AgentProcess::Ready Ready(const std::string& text, std::chrono::milliseconds limit = 60s) {
        return process_.WaitReady(port_, text, limit);
    }
    // Stops it in order; its exit status (-1 when it would not stop).
    int Stop() {
        if (!process_.running()) return -1;
        return process_.Stop(SIGTERM, 60s);
    }
    // Sends a signal and leaves it running; Wait waits for its end (its exit
    // status, -1 when it did not end in time).
    void Signal(int signo) const { process_.Signal(signo); }
    int Wait(std::chrono::milliseconds limit = 60s) { return process_.Wait(limit); }
    // kill -9.
    void Kill() { process_.Kill(); }
    // Resident memory in kB (0 when it does not run): all of it ("VmRSS"), or
    // a part ("RssAnon", "RssFile").
    long RssKb(const std::string& what = "VmRSS") const {
        if (pid() <= 0) return 0;
        std::istringstream in(qortest::ReadFile("/proc/" + std::to_string(pid()) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(what + ":", 0) == 0) return std::atol(line.c_str() + what.size() + 1);
        return 0;
    }
    // CPU time used so far (user + system) in clock ticks.
    long CpuTicks() const {
        if (pid() <= 0) return 0;
        const std::string stat = qortest::ReadFile("/proc/" + std::to_string(pid()) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; in >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        return utime + stime;
    }

    std::string Log() const { return process_.Log(); }
    // The last lines of its log, for a failure message.
    std::string Tail(size_t lines = 30) const {
        const std::string log = Log();
        size_t at = log.size();
        for (size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i)
            at = log.rfind('\n', at - 1);
        return id_ + ":\n" + (at == std::string::npos ? log : log.substr(at + 1));
    }
    const fs::path& dir() const { return process_.dir(); }
    const std::string& id() const { return id_; }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    int lives() const { return lives_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

  private:
    const Programs& programs_;
    fs::path program_;
    std::string id_;
    int port_ = 0;
    AgentProcess process_;
    int lives_ = 0;
    std::chrono::steady_clock::time_point started_{};
};

// The ini of an agent: its own row and its peers' in [install type] (the
// authority among a host's servers), the adapters, the authority and the
// central server in [baselib], and the default agent's databases with the
// central server's record table after them.
inline std::string Ini(const Programs& programs, const Member& self, bool central,
                       const std::vector<const Member*>& peers, const std::string& centralId,
                       const Member& authority) {
    using qortest::authority::Node;
    std::vector<Node> servers, clients;
    for (const Member* peer : peers)
        (central ? clients : servers).push_back({peer->id(), "localhost", peer->port()});
    servers.push_back({authority.id(), "localhost", authority.port()});
    return qortest::authority::Ini(
        programs.Kit(), {self.id(), "localhost", self.port()}, central, servers, clients,
        "route\ntimer\nguaranty\n" + SecurityRows(), authority.id(), centralId,
        "FleetDBase=database,relational\nRecordTable=table\nfleetrec=record\n"
        "agent=objid,key\nnumber=uint,key\nrecord=octstr\n");
}

// The start-up row of an adapter of the test build (sequence, adapter id,
// start-up data), after tobrel's rows.
inline std::string AdapterRow(int sequence, const char* adapter, const std::string& params) {
    return gdagents::InsertAdapterRow(sequence, adapter, params);
}

// Lines of a file (a cheap progress count).
inline size_t LineCount(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    size_t n = 0;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) n += buffer[i] == '\n';
        if (!in) break;
    }
    return n;
}

// Executions logged by the central server's fleetsink: count by (agent, n).
using Key = std::pair<std::string, uint32_t>;
inline std::map<Key, int> Executions(const fs::path& log) {
    std::map<Key, int> out;
    std::ifstream in(log);
    std::string agent;
    for (uint32_t n = 0; in >> agent >> n;) out[{agent, n}] += 1;
    return out;
}

// What the central server's table holds: the record by (agent, n), read with
// pluvet from the stopped server's run folder; false when pluvet failed.
inline bool StoredRecords(const Programs& programs, const fs::path& dir,
                          std::map<Key, std::string>* out) {
    const fs::path text = dir / "fleetrec.txt";
    if (qortest::RunQuiet({(programs.bin / "pluvet").string(), "fleetrec", text.string()}, dir) !=
        0)
        return false;
    std::istringstream in(qortest::ReadFile(text));
    std::string line, record;
    // A record may run over several lines (a trailing backslash).
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\\') {
            record += line.substr(0, line.size() - 1);
            continue;
        }
        record += line;
        // ((objid) <agent>(uint) <n>) = (((octstr) <hex>:<hex>...))
        const size_t agentAt = record.find("(objid) ");
        const size_t numberAt = record.find("(uint) ");
        const size_t recordAt = record.find("(octstr) ");
        if (agentAt != std::string::npos && numberAt != std::string::npos &&
            recordAt != std::string::npos && agentAt < numberAt && numberAt < recordAt) {
            const size_t from = agentAt + 8;
            const std::string agent =
                record.substr(from, record.find_first_not_of("0123456789.", from) - from);
            const uint32_t n =
                static_cast<uint32_t>(std::strtoul(&record[numberAt + 7], nullptr, 10));
            std::string bytes;
            for (size_t i = recordAt + 9;
                 i + 1 < record.size() && std::isxdigit(static_cast<unsigned char>(record[i]));
                 i += 3)
                bytes += static_cast<char>(std::stoi(record.substr(i, 2), nullptr, 16));
            (*out)[{agent, n}] = bytes;
        }
        record.clear();
    }
    return true;
}

// The fleet's agents, installed through the authority: the authority's
// agent, the central server and the hosts, each on a port of its own. The
// authority and the central server are left running, the hosts installed
// and stopped, so that what they send is added to their start-up tables
// before they start.
class Network {
  public:
    static constexpr const char* kAuthorityId = "14.1.1.9";
    static constexpr const char* kCentralId = "14.1.1.1";

    Network(const Programs& programs, fs::path dir) : programs_(programs), dir_(std::move(dir)) {}

    // Makes the run folders (centralExtra added to the central server's
    // start-up table), starts the authority on a root from mkcaroot, takes
    // the passwords it hands out and installs every agent with its own. When
    // another program takes a port first, it starts over on other ports (up
    // to tries times). false with what failed in *why.
    bool Install(uint32_t hostCount, const std::string& centralExtra, std::string* why,
                 int tries = 5) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            const AgentProcess::Ready r = InstallOnce(hostCount, centralExtra, why);
            if (r == AgentProcess::kReady) return true;
            if (r != AgentProcess::kPortTaken) return false;
        }
        *why = "ports taken by others " + std::to_string(tries) + " times";
        return false;
    }

    Member& authority() { return *authority_; }
    Member& central() { return *central_; }
    const std::vector<std::unique_ptr<Member>>& hosts() const { return hosts_; }

  private:
    AgentProcess::Ready InstallOnce(uint32_t hostCount, const std::string& centralExtra,
                                    std::string* why) {
        hosts_.clear();
        central_.reset();
        authority_.reset();
        // What an earlier try left.
        std::vector<fs::path> old;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_, ec)) old.push_back(entry.path());
        for (const fs::path& p : old) fs::remove_all(p, ec);
        std::set<int> ports;
        auto port = [&] {
            int p = 0;
            do p = qortest::FreePort();
            while (p > 0 && !ports.insert(p).second);
            return p;
        };
        authority_ = std::make_unique<Member>(programs_, dir_ / kAuthorityId, kAuthorityId, port(),
                                              programs_.caAgent);
        central_ = std::make_unique<Member>(programs_, dir_ / kCentralId, kCentralId, port());
        std::vector<const Member*> hosts;
        std::vector<std::string> ids = {kCentralId};
        for (uint32_t i = 1; i <= hostCount; ++i) {
            const std::string id = "14.2.1." + std::to_string(i);
            hosts_.push_back(std::make_unique<Member>(programs_, dir_ / id, id, port()));
            hosts.push_back(hosts_.back().get());
            ids.push_back(id);
        }
        std::vector<qortest::authority::Node> everyone;
        for (const std::string& id : ids) everyone.push_back({id, "localhost", 0});
        everyone[0].port = central_->port();
        for (size_t i = 0; i < hosts.size(); ++i) everyone[i + 1].port = hosts[i]->port();
        // The FIFO lies outside every run folder.
        qortest::authority::PasswordPipe passwords(dir_ / "passwords.fifo");
        if (!passwords.ok()) {
            *why = "no FIFO for the passwords";
            return AgentProcess::kEnded;
        }
        const auto kit = programs_.Kit();
        if (!qortest::authority::MakeRunFolder(
                kit, authority_->dir(),
                qortest::authority::Ini(kit, {kAuthorityId, "localhost", authority_->port()}, true,
                                        {}, everyone,
                                        "route\ntimer\nguaranty\nLocal Certificate "
                                        "Manager\nCertificate Authority\n",
                                        kAuthorityId, kCentralId),
                qortest::authority::CaExtras(kAuthorityId, passwords.path(), ids), why) ||
            !central_->Make(Ini(programs_, *central_, true, hosts, kCentralId, *authority_),
                            centralExtra, why))
            return AgentProcess::kEnded;
        for (const auto& h : hosts_)
            if (!h->Make(Ini(programs_, *h, false, {central_.get()}, kCentralId, *authority_), "",
                         why))
                return AgentProcess::kEnded;
        if (qortest::authority::MakeRoot(kit, authority_->dir(), kAuthorityId) != 0) {
            *why = "mkcaroot failed";
            return AgentProcess::kEnded;
        }
        authority_->Launch("caserver");
        AgentProcess::Ready r = authority_->Ready(qortest::authority::kInstalled);
        if (r != AgentProcess::kReady) return Failed(*authority_, r, why);
        if (!passwords.Collect(ids.size(), 60s)) {
            *why = "the authority handed out no passwords\n" + authority_->Tail();
            return AgentProcess::kEnded;
        }
        central_->Launch(passwords.Of(kCentralId));
        r = central_->Ready(qortest::authority::kInstalled);
        if (r != AgentProcess::kReady) return Failed(*central_, r, why);
        for (const auto& h : hosts_) h->Launch(passwords.Of(h->id()));
        AgentProcess::Ready worst = AgentProcess::kReady;
        for (const auto& h : hosts_) {
            r = h->Ready(qortest::authority::kInstalled, 120s);
            if (r != AgentProcess::kReady && worst != AgentProcess::kPortTaken)
                worst = Failed(*h, r, why);
        }
        if (worst != AgentProcess::kReady) return worst;
        // All at once: each may take a while to notice.
        for (const auto& h : hosts_) h->Signal(SIGTERM);
        for (const auto& h : hosts_)
            if (h->Wait() != SIGTERM) {
                *why = "a host did not stop in order\n" + h->Tail();
                return AgentProcess::kEnded;
            }
        return AgentProcess::kReady;
    }

    static AgentProcess::Ready Failed(const Member& m, AgentProcess::Ready r, std::string* why) {
        *why = m.id() +
               (r == AgentProcess::kPortTaken ? " found its port taken\n" : " did not install\n") +
               m.Tail();
        return r;
    }

    const Programs& programs_;
    fs::path dir_;
    std::unique_ptr<Member> authority_;
    std::unique_ptr<Member> central_;
    std::vector<std::unique_ptr<Member>> hosts_;
};

}  // namespace fleet
