// A fleet on 127.0.0.1: one central server and N hosts, each agent the test
// build fleetagent (tests/fleet/fleetagent.h) in a run folder made by
// scripts/make-run-folder.sh from an ini written here. Every host's gdsource
// streams numbered requests, sealed at level 4 and GUARANTEED, each carrying
// a record, to the central server's fleetsink, which stores the record
// before it answers. Keys are agreed on the wire by the key-exchange
// adapters; the certificate manager is the test build's stand-in (the
// security rows of the ini, SecurityRows). Shared by the fleet test and the
// fleet benchmark; no test framework needed.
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
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/gdagents.h"
#include "tests/support/process.h"

namespace fleet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the programs are: fleetagent, the bin folder (tobrel, loftin,
// pluvet, appmsg.msg), the run-folder script and the default ini whose
// database definitions every fleet agent takes.
struct Programs {
    fs::path agent;
    fs::path bin;
    fs::path script;
    fs::path runIni;
};

// The adapters that secure the traffic, as [internal adapters] rows: the
// certificate manager (in fleetagent the stand-in that takes every agreement
// as made) and the key exchange. Hosts with installed certificates add the
// installation here.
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
    Member(const Programs& programs, fs::path dir, std::string id, int port)
        : programs_(programs), dir_(std::move(dir)), id_(std::move(id)), port_(port) {}
    ~Member() { Kill(); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // The run folder from ini, with startupExtra added to the start-up
    // table; false with what failed in *why.
    bool Make(const std::string& ini, const std::string& startupExtra, std::string* why) {
        fs::create_directories(dir_);
        const fs::path file = dir_ / "fleet.ini";
        qortest::WriteFile(file, ini);
        if (qortest::RunQuiet({"/usr/bin/env", "QOR_BIN=" + programs_.bin.string(),
                               programs_.script.string(), file.string(), dir_.string()}) != 0) {
            *why = "make-run-folder.sh refused the ini of " + id_;
            return false;
        }
        // The test adapters are not among the names tobrel knows, nor are
        // keys with parentheses: they go into the tables after it.
        std::string config;
        for (const auto& [key, value] : Config())
            config += "((string) \"" + key + "\") = (((objval) ((string) \"" + value + "\")))\n";
        for (const auto& [table, extra] : {std::pair{"startup", startupExtra}, {"blrec", config}}) {
            const fs::path asc = dir_ / (std::string(table) + ".asc");
            qortest::WriteFile(asc, qortest::ReadFile(asc) + extra);
            if (qortest::RunQuiet({(programs_.bin / "loftin").string(), table, asc.string()},
                                  dir_) != 0) {
                *why = std::string("loftin refused table ") + table + " of " + id_;
                return false;
            }
        }
        fs::copy_file(programs_.bin / "appmsg.msg", dir_ / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
        return true;
    }

    // Starts it and waits until it listens; false when it did not in time.
    bool Start(std::chrono::milliseconds limit = 60s) {
        Launch();
        return Listens(limit);
    }
    // Starts it without waiting (Listens waits), so that many start at once.
    void Launch() {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string program = programs_.agent.string();
            execl(program.c_str(), program.c_str(), id_.c_str(), "agent.log",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        started_ = std::chrono::steady_clock::now();
        lives_ += 1;
    }
    // Whether it listens within limit.
    bool Listens(std::chrono::milliseconds limit = 60s) const {
        return gdagents::WaitFor([&] { return Listening(); }, limit);
    }
    // Stops it in order; its exit status (-1 when it would not stop).
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        const int status = qortest::WaitChild(pid_, 60s);
        pid_ = -1;
        return status;
    }
    // kill -9.
    void Kill() {
        qortest::KillChild(pid_);
        pid_ = -1;
    }
    // Resident memory in kB (0 when it does not run): all of it ("VmRSS"), or
    // a part ("RssAnon", "RssFile").
    long RssKb(const std::string& what = "VmRSS") const {
        if (pid_ <= 0) return 0;
        std::istringstream in(qortest::ReadFile("/proc/" + std::to_string(pid_) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(what + ":", 0) == 0) return std::atol(line.c_str() + what.size() + 1);
        return 0;
    }
    // CPU time used so far (user + system) in clock ticks.
    long CpuTicks() const {
        if (pid_ <= 0) return 0;
        const std::string stat = qortest::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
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

    std::string Log() const { return qortest::ReadFile(dir_ / "agent.log"); }
    // The last lines of its log, for a failure message.
    std::string Tail(size_t lines = 30) const {
        const std::string log = Log();
        size_t at = log.size();
        for (size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i)
            at = log.rfind('\n', at - 1);
        return id_ + ":\n" + (at == std::string::npos ? log : log.substr(at + 1));
    }
    const fs::path& dir() const { return dir_; }
    const std::string& id() const { return id_; }
    int port() const { return port_; }
    int lives() const { return lives_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

  private:
    bool Listening() const {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", port_);
        std::istringstream in(qortest::ReadFile("/proc/net/tcp"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string slot, local, remote, state;
            l >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
                return true;
        }
        return false;
    }

    const Programs& programs_;
    fs::path dir_;
    std::string id_;
    int port_ = 0;
    pid_t pid_ = -1;
    int lives_ = 0;
    std::chrono::steady_clock::time_point started_{};
};

// The ini of an agent: its own row and its peers' in [install type], the
// adapters, the configuration keys and the default agent's databases with
// the central server's record table after them.
inline std::string Ini(const Programs& programs, const Member& self, bool central,
                       const std::vector<const Member*>& peers, const std::string& centralId) {
    std::string ini = "[install type]\n";
    ini += std::string(central ? "server=" : "client=") + self.id() + ",localhost," +
           std::to_string(self.port()) + "\n";
    for (const Member* peer : peers)
        ini += std::string(central ? "clients=" : "servers=") + peer->id() + ",localhost," +
               std::to_string(peer->port()) + "\n";
    ini += "[internal adapters]\nroute\ntimer\nguaranty\n" + SecurityRows();
    ini += "[baselib]\nLocal Agent=" + self.id() + "\nVerdanth Agent=" + centralId + "\n";
    ini += "[local permissions]\nroute=timer\n";
    const std::string defaults = qortest::ReadFile(programs.runIni);
    const size_t from = defaults.find("[database definitions]");
    if (from == std::string::npos) return ini;
    std::string databases = defaults.substr(from);
    const size_t next = databases.find("\n[", 1);
    if (next != std::string::npos) databases.resize(next + 1);
    if (databases.back() != '\n') databases += "\n";
    ini += databases;
    ini +=
        "FleetDBase=database,relational\nRecordTable=table\nfleetrec=record\n"
        "agent=objid,key\nnumber=uint,key\nrecord=octstr\n";
    return ini;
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

}  // namespace fleet
