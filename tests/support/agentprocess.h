// Test helper: one agent program in its run folder, as the whole-program
// tests and the benchmarks run it. No test framework needed.
//
//     qortest::AgentProcess agent(dir);
//     agent.Spawn({{bin + "/agent", "4.1.1.1", "agent.log"}});
//     if (agent.WaitReady(port, "Main: start engine") != qortest::AgentProcess::kReady) ...
//     int status = agent.Stop(SIGTERM);   // 15: it stopped in order on SIGTERM
//
// A port from FreePort may be taken by a test running beside before the agent
// listens on it; StartOnFreePort makes the run folder again for another port
// and starts again when the agent says so.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace qortest {

// Who listens on port: nobody, the process pid, or only others (read from
// /proc, so that no probe connection disturbs the program under test; the
// tables of pid's network namespace).
enum class Listener { kNone, kOwn, kOther };
inline Listener ListenerOf(int port, pid_t pid) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::vector<std::string> inodes;
    const std::string net = pid > 0 ? "/proc/" + std::to_string(pid) + "/net/" : "/proc/net/";
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream in(ReadFile(net + table));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            l >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.ends_with(suffix))
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return Listener::kNone;
    if (pid <= 0) return Listener::kOther;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (ec) continue;
        for (const std::string& inode : inodes)
            if (target == inode) return Listener::kOwn;
    }
    return Listener::kOther;
}

// Whether a socket listens on port. With pid, only a socket that process
// holds counts: another program may hold the port first.
inline bool Listening(int port, pid_t pid = 0) {
    const Listener l = ListenerOf(port, pid);
    return pid > 0 ? l == Listener::kOwn : l != Listener::kNone;
}

class AgentProcess {
  public:
    // How to start the program in the run folder.
    struct Launch {
        std::vector<std::string> args;  // the program (looked up on PATH) and its words
        rlim_t softFiles = 0;           // > 0: the soft open-file limit to start with
        const std::vector<std::string>* env = nullptr;  // replaces the environment when given
        bool appendOutput = false;                      // stdout.txt grows from start to start
        bool separateErrors = false;  // standard error to stderr.txt, not stdout.txt
    };
    enum Ready { kReady, kPortTaken, kEnded, kTimedOut };

    explicit AgentProcess(std::filesystem::path dir = {}) : dir_(std::move(dir)) {}
    ~AgentProcess() { Kill(); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    void SetDir(std::filesystem::path dir) { dir_ = std::move(dir); }

    // Starts the program in the run folder; the log of an earlier start goes
    // first unless keepLog.
    pid_t Spawn(const Launch& launch, bool keepLog = false) {
        Kill();
        if (!keepLog) std::filesystem::remove(dir_ / "agent.log");
        std::vector<char*> argv;
        for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (launch.env != nullptr)
            for (const std::string& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string out = (dir_ / "stdout.txt").string();
        const std::string err = (dir_ / "stderr.txt").string();
        status_ = -1;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            const int mode = O_WRONLY | O_CREAT | (launch.appendOutput ? O_APPEND : O_TRUNC);
            const int o = open(out.c_str(), mode, 0600);
            dup2(o, 1);
            dup2(launch.separateErrors ? open(err.c_str(), mode, 0600) : o, 2);
            // Nothing of the test's own (a socket holding a port) goes along.
            close_range(3, ~0U, 0);
            if (launch.softFiles > 0) {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = launch.softFiles;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (launch.env != nullptr)
                execve(argv[0], argv.data(), envp.data());
            else
                execvp(argv[0], argv.data());
            _exit(127);
        }
        // Back only once the child runs the program: until then it still
        // holds the test's sockets, which a readiness check would count as
        // the program's own listener.
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ec && std::chrono::steady_clock::now() < end) {
            const auto now = std::filesystem::read_symlink(exe, ec);
            if (ec || now != self) break;  // ran the program, or ended
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pid_;
    }

    // Waits until the program itself listens on port and, when ready is
    // given, the log holds it. kPortTaken when the log says the listener of
    // port gave up or another program listens there, kEnded when the program
    // ended first (its status kept).
    Ready WaitReady(int port, const std::string& ready = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return WaitReady(std::vector<int>{port}, ready, limit);
    }
    // The same for a program with several listeners: ready when it listens
    // on every port, kPortTaken when any of them is taken.
    Ready WaitReady(const std::vector<int>& ports, const std::string& ready = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const auto anyTaken = [&] {
            for (const int port : ports)
                if (PortTaken(port)) return true;
            return false;
        };
        for (;;) {
            if (anyTaken()) return kPortTaken;
            if (Ended()) return anyTaken() ? kPortTaken : kEnded;
            bool all = true;
            for (const int port : ports) {
                const Listener l = ListenerOf(port, pid_);
                if (l == Listener::kOther) return kPortTaken;
                all = all && l == Listener::kOwn;
            }
            if (all && (ready.empty() || Log().find(ready) != std::string::npos)) return kReady;
            if (std::chrono::steady_clock::now() >= end) return kTimedOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Waits until the log holds text: kReady, kEnded when the program ended
    // first, kTimedOut.
    Ready WaitForLog(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (Log().find(text) != std::string::npos) return kReady;
            if (Ended()) return Log().find(text) != std::string::npos ? kReady : kEnded;
            if (std::chrono::steady_clock::now() >= end) return kTimedOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Whether the program has ended (reaped, its status kept).
    bool Ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    // Sends signo and waits for the end: the exit status (1000 + signal when
    // a signal ended it), -1 when it did not end in time (it is then killed).
    int Stop(int signo = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return status_;
        kill(pid_, signo);
        status_ = WaitChild(pid_, limit);
        pid_ = -1;
        return status_;
    }
    // Sends a signal and leaves it running.
    void Signal(int signo) const {
        if (pid_ > 0) kill(pid_, signo);
    }
    // Its end, waited for (as Stop without a signal).
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return status_;
        status_ = WaitChild(pid_, limit);
        pid_ = -1;
        return status_;
    }
    // kill -9, reaped.
    void Kill() {
        if (pid_ > 0) {
            KillChild(pid_);
            status_ = 1000 + SIGKILL;
        }
        pid_ = -1;
    }

    // Whether the log says the listener on port gave up (it could not bind:
    // the port is taken).
    bool PortTaken(int port) const {
        return Log().find(":" + std::to_string(port) + " failed too often") != std::string::npos;
    }

    std::string Log() const { return ReadFile(dir_ / "agent.log"); }
    std::string Out() const { return ReadFile(dir_ / "stdout.txt"); }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // The exit status of the last end, -1 while none.
    int status() const { return status_; }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Starts what start(port) starts on a port from FreePort: start makes the run
// folder (or folders) for that port and starts the program (or programs), and
// says whether they came up. Programs whose ports are written into each
// other's tables take their further ports from FreePort inside start, and
// start answers kPortTaken when any of them found its port taken: all of them
// are then made again and started on new ports. When a port turns out taken
// by someone else before the program listens, start is called again with
// another. The port they run on, or -1 when none came up in tries.
inline int StartOnFreePort(const std::function<AgentProcess::Ready(int port)>& start,
                           int tries = 5) {
    for (int i = 0; i < tries; ++i) {
        const int port = FreePort();
        if (port < 0) return -1;
        const AgentProcess::Ready r = start(port);
        if (r == AgentProcess::kReady) return port;
        if (r != AgentProcess::kPortTaken) return -1;
    }
    return -1;
}

}  // namespace qortest
