// Test kit: agents installed through a real certificate authority. The
// authority runs in the authority's test build (program caagent,
// tests/certificates/capasswords.h) on a root made by mkcaroot; its
// "capasswords" adapter asks it for the installation password of each agent
// and hands them to the test through a FIFO outside every run folder; each
// agent then starts with its password on the command line (which the agent
// wipes at once) and installs (event 80). No test framework needed.
//
//     authority::Programs programs{bin, script, runIni};
//     authority::PasswordPipe pipe(scratch / "passwords.fifo");
//     // the authority's run folder: Ini(...) with CaAdapters(), then
//     // MakeRunFolder(..., CaExtras(pipe.path(), {ids}), ...) and MakeRoot(...)
//     // start "caagent <id> agent.log caserver"; pipe.Collect(n, ...)
//     // start "<agent> <id> agent.log <password>"; WaitForLog(kInstalled)
#pragma once

#include <cctype>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace qortest::authority {

namespace fs = std::filesystem;

// Where the programs are: the bin folder (tobrel, loftin, mkcaroot, pluvet,
// appmsg.msg), the run-folder script and the default ini whose database
// definitions every agent takes.
struct Programs {
    fs::path bin;
    fs::path script;
    fs::path runIni;
};

// An agent of the network: its id and where the others reach it.
struct Node {
    std::string id;
    std::string host;
    int port = 0;
};

// What the log of an agent says once its installation succeeded (event 80).
constexpr const char* kInstalled = "Certificate manager: initial certification succeeded";
// The adapter of the authority's test build that hands out passwords.
constexpr const char* kPasswordsAdapter = "9.9.5";

// The [internal adapters] rows of an agent with certificates: the
// certificate manager (after the timer adapter, whose timers it arms) and
// the key exchange; the authority's agent adds the authority.
inline std::string AgentAdapters() {
    return "route\ntimer\nguaranty\nLocal Certificate Manager\nLocalKeyExchangeAdapter\n";
}
inline std::string CaAdapters() {
    return AgentAdapters() + "Certificate Authority\n";
}

// The ini of an agent: itself ("server=" when server, else "client="), its
// peers as servers and clients, the adapters, the authority and central
// server it knows, and the default agent's database definitions with extra
// ones after them. Client agents may reach the central server's agent
// manager (their pings).
inline std::string Ini(const Programs& programs, const Node& self, bool server,
                       const std::vector<Node>& servers, const std::vector<Node>& clients,
                       const std::string& adapters, const std::string& caId,
                       const std::string& centralId, const std::string& extraDefinitions = "") {
    auto row = [](const char* key, const std::vector<Node>& nodes) {
        std::string out;
        for (const Node& n : nodes)
            out +=
                std::string(key) + "=" + n.id + "," + n.host + "," + std::to_string(n.port) + "\n";
        return out;
    };
    std::string ini = "[install type]\n" + row(server ? "server" : "client", {self}) +
                      row("servers", servers) + row("clients", clients);
    ini += "[internal adapters]\n" + adapters;
    ini += "[baselib]\nLocal Agent=" + self.id + "\nVerdanth Agent=" + centralId +
           "\nCertificate Authority Agent=" + caId + "\nAudit Controller Agent=" + centralId + "\n";
    ini += "[local permissions]\nroute=timer\n[client permissions]\ndispatch\n";
    const std::string defaults = ReadFile(programs.runIni);
    const size_t from = defaults.find("[database definitions]");
    if (from == std::string::npos) return ini;
    std::string databases = defaults.substr(from);
    const size_t next = databases.find("\n[", 1);
    if (next != std::string::npos) databases.resize(next + 1);
    if (databases.back() != '\n') databases += "\n";
    return ini + databases + extraDefinitions;
}

// The start-up record that inserts an adapter (sequence, adapter id,
// start-up data), for rows after tobrel's.
inline std::string AdapterRow(int sequence, const std::string& adapter, const std::string& params) {
    return "((objid) 1.2.3.1 (int) " + std::to_string(sequence) +
           ") = (((uint) 0 (objval) ((objid) " + adapter + " (objid) " + adapter + " (objval) (" +
           params + "))))\n";
}

// Configuration records ("blrec") of text keys, for keys tobrel does not
// take (parentheses).
inline std::string ConfigRows(const std::map<std::string, std::string>& config) {
    std::string out;
    for (const auto& [key, value] : config)
        out += "((string) \"" + key + "\") = (((objval) ((string) \"" + value + "\")))\n";
    return out;
}

// Appends records to the text of a table of the run folder dir (by store
// name: "startup", "blrec", "agtacrec") and loads it again with loftin;
// false with what failed in *why.
inline bool AddRecords(const Programs& programs, const fs::path& dir, const std::string& table,
                       const std::string& records, std::string* why) {
    if (records.empty()) return true;
    const fs::path asc = dir / (table + ".asc");
    WriteFile(asc, ReadFile(asc) + records);
    if (RunQuiet({(programs.bin / "loftin").string(), table, asc.string()}, dir) == 0) return true;
    *why = "loftin refused table " + table + " of " + dir.string();
    return false;
}

// The run folder dir from ini by scripts/make-run-folder.sh, then the extra
// records of each table (AddRecords) and appmsg.msg; false with what failed
// in *why.
inline bool MakeRunFolder(const Programs& programs, const fs::path& dir, const std::string& ini,
                          const std::map<std::string, std::string>& extras, std::string* why) {
    fs::create_directories(dir);
    const fs::path file = dir / "agent.ini";
    WriteFile(file, ini);
    if (RunQuiet({"/usr/bin/env", "QOR_BIN=" + programs.bin.string(), programs.script.string(),
                  file.string(), dir.string()}) != 0) {
        *why = "make-run-folder.sh refused " + file.string();
        return false;
    }
    for (const auto& [table, extra] : extras)
        if (!AddRecords(programs, dir, table, extra, why)) return false;
    fs::copy_file(programs.bin / "appmsg.msg", dir / "appmsg.msg",
                  fs::copy_options::overwrite_existing);
    return true;
}

// The extra records of the authority's run folder: the "capasswords"
// adapter, which asks for the passwords of agents at its start and writes
// them to fifo, and its access to the authority.
inline std::map<std::string, std::string> CaExtras(const std::string& caId, const fs::path& fifo,
                                                   const std::vector<std::string>& agents,
                                                   int sequence = 90) {
    std::string params = "(string) \"" + fifo.string() + "\"";
    for (const std::string& a : agents) params += " (objid) " + a;
    return {{"startup", AdapterRow(sequence, kPasswordsAdapter, params)},
            {"agtacrec",
             "((objid) 1.2.3.27 (objid) " + caId + " (objid) " + kPasswordsAdapter + ") = (())\n"}};
}

// mkcaroot's exit status for the authority caId, run in its run folder.
inline int MakeRoot(const Programs& programs, const fs::path& dir, const std::string& caId) {
    return RunQuiet({(programs.bin / "mkcaroot").string(), caId}, dir);
}

// A FIFO that the authority's "capasswords" writes passwords to, held open
// for reading from its making to its end, then removed.
class PasswordPipe {
  public:
    explicit PasswordPipe(fs::path path) : path_(std::move(path)) {
        fs::remove(path_);
        if (mkfifo(path_.c_str(), 0600) == 0)
            fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PasswordPipe() {
        if (fd_ >= 0) close(fd_);
        fs::remove(path_);
        Wipe(buffer_);
        for (auto& [agent, password] : passwords_) Wipe(password);
    }
    PasswordPipe(const PasswordPipe&) = delete;
    PasswordPipe& operator=(const PasswordPipe&) = delete;

    bool ok() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }

    // Reads lines "agent PASSWORD" (or "agent - status" for a refusal) until
    // count agents have answered or limit passes; whether they all did.
    bool Collect(size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (passwords_.size() < count && std::chrono::steady_clock::now() < end) {
            char chunk[256];
            const ssize_t got = fd_ >= 0 ? read(fd_, chunk, sizeof chunk) : -1;
            if (got > 0) {
                buffer_.append(chunk, static_cast<size_t>(got));
                explicit_bzero(chunk, sizeof chunk);
                for (size_t nl = buffer_.find('\n'); nl != std::string::npos;
                     nl = buffer_.find('\n')) {
                    const std::string line = buffer_.substr(0, nl);
                    buffer_.erase(0, nl + 1);
                    const size_t space = line.find(' ');
                    if (space != std::string::npos)
                        passwords_[line.substr(0, space)] = line.substr(space + 1);
                }
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return passwords_.size() >= count;
    }
    // The password handed out for agent ("" when none came; "- status" when
    // the authority refused).
    std::string Of(const std::string& agent) const {
        const auto at = passwords_.find(agent);
        return at != passwords_.end() ? at->second : "";
    }

  private:
    static void Wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

    fs::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::map<std::string, std::string> passwords_;
};

// Whether text is a password as the authority prints it: ten upper-case hex
// digits.
inline bool IsPassword(const std::string& text) {
    if (text.size() != 10) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The forms a password could be found in: its text in upper and lower case
// and its 5 bytes.
inline std::vector<std::string> PasswordForms(const std::string& password) {
    std::string lower = password, bytes;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i + 1 < password.size(); i += 2)
        bytes += static_cast<char>(std::stoi(password.substr(i, 2), nullptr, 16));
    return {password, lower, bytes};
}

// Where any of the passwords stands: every regular file under the folders
// and the command lines of the processes; "" when nowhere.
inline std::string PasswordTraces(const std::vector<fs::path>& folders,
                                  const std::vector<pid_t>& pids,
                                  const std::vector<std::string>& passwords) {
    std::vector<std::pair<std::string, std::string>> forms;  // (form, which)
    for (const std::string& p : passwords) {
        const std::vector<std::string> f = PasswordForms(p);
        forms.insert(forms.end(),
                     {{f[0], "upper-case text"}, {f[1], "lower-case text"}, {f[2], "its 5 bytes"}});
    }
    std::string found;
    auto scan = [&](const std::string& where, const std::string& content) {
        for (const auto& [form, which] : forms)
            if (content.find(form) != std::string::npos)
                found += where + " holds a password as " + which + "\n";
    };
    for (const fs::path& folder : folders) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec)) scan(it->path().string(), ReadFile(it->path()));
    }
    for (const pid_t pid : pids)
        if (pid > 0)
            scan("/proc/" + std::to_string(pid) + "/cmdline",
                 ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
    return found;
}

}  // namespace qortest::authority
