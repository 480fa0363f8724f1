// Two test-build agents (program gdagent, tests/delivery/gdagent.h) on
// 127.0.0.1, each in a run folder made with loftin: agent A runs the
// "gdsource" adapter sending to agent B's "gdsink". Shared by the delivery
// tests and the delivery benchmark; no test framework needed.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/agentprocess.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace gdagents {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qortest::AgentProcess;
using qortest::FreePort;
using qortest::KillChild;
using qortest::ReadFile;
using qortest::RunQuiet;
using qortest::WaitChild;
using qortest::WriteFile;

// Polls until done() or the deadline; done()'s last answer.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(5ms);
    }
}

// Numbers of a log of the test adapters, one a line ("n" or "n status"),
// with how often each came.
inline std::map<uint32_t, int> Counts(const fs::path& log, uint32_t* lines = nullptr,
                                      std::map<uint32_t, uint32_t>* statuses = nullptr) {
    std::map<uint32_t, int> out;
    std::istringstream in(ReadFile(log));
    std::string line;
    uint32_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        uint32_t number = 0, status = 0;
        if (!(l >> number)) continue;
        out[number] += 1;
        n += 1;
        if (statuses != nullptr && (l >> status)) (*statuses)[number] = status;
    }
    if (lines != nullptr) *lines = n;
    return out;
}

// The start-up record that inserts an adapter (sequence, adapter id, start-up data).
inline std::string InsertAdapterRow(int sequence, const char* adapter, const std::string& params) {
    return "((objid) 1.2.3.1 (int) " + std::to_string(sequence) +
           ") = (((uint) 0 (objval) ((objid) " + adapter + " (objid) " + adapter + " (objval) (" +
           params + "))))\n";
}

// One gdagent process in its run folder.
class Agent {
  public:
    // program: gdagent; bin: the folder with tobrel, loftin and appmsg.msg;
    // runIni: the default agent's ini, for its databases.
    Agent(fs::path program, fs::path bin, fs::path runIni, fs::path base, std::string id)
        : program_(std::move(program)),
          bin_(std::move(bin)),
          runIni_(std::move(runIni)),
          dir_(std::move(base) / id),
          id_(std::move(id)) {}
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The run folder: listening on port, the peer reached at peerPort,
    // the extra start-up records and configuration keys given. false when
    // loftin refused a table.
    bool Make(int port, const std::string& peer, int peerPort, const std::string& startupExtra,
              const std::map<std::string, std::string>& config = {}) {
        port_ = port;
        fs::create_directories(dir_);
        // The databases of the default agent; the start-up rows and access
        // table are the tests' own.
        if (RunQuiet({(bin_ / "tobrel").string(), runIni_.string()}, dir_) != 0) return false;
        std::map<std::string, std::string> tables;
        tables["dicts"] = ReadFile(dir_ / "dicts.asc");
        tables["startup"] = InsertAdapterRow(1, "1.2.3.4", "") +
                            InsertAdapterRow(2, "1.2.3.9", "") +
                            InsertAdapterRow(3, "1.2.3.22", "") + startupExtra;
        tables["agtacrec"] = "((objid) 1.2.3.4 (objid) " + id_ + " (objid) 1.2.3.9) = (())\n";
        tables["outrec"] =
            "((string) \"" + peer +
            "\") = (((string) \"0\" (string) \"A:127.0.0.1:" + std::to_string(peerPort) +
            "\" (objval) ()))\n";
        tables["inrec"] = "((string) \"listen\") = (((string) \"0\" (string) \"P:DEST_ANY:" +
                          std::to_string(port) + "\" (objval) ()))\n";
        tables["routerec"] = "";
        tables["proprec"] = "";
        std::string& bl = tables["blrec"];
        bl = "((string) \"Local Agent\") = (((objval) ((objid) " + id_ +
             ")))\n((string) \"Verdanth Agent\") = (((objval) ((objid) " + id_ + ")))\n";
        for (const auto& [key, value] : config)
            bl += "((string) \"" + key + "\") = (((objval) ((string) \"" + value + "\")))\n";
        for (const auto& [table, text] : tables) {
            const fs::path asc = dir_ / (table + ".asc");
            WriteFile(asc, text);
            if (RunQuiet({(bin_ / "loftin").string(), table, asc.string()}, dir_) != 0)
                return false;
        }
        fs::copy_file(bin_ / "appmsg.msg", dir_ / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
        return true;
    }

    // Starts it and waits until it takes connections (its main loop runs);
    // false when it did not get there in time (LastStart() says why).
    bool Start() {
        process_.SetDir(dir_);
        AgentProcess::Launch launch;
        launch.args = {program_.string(), id_, "agent.log"};
        launch.appendOutput = true;
        process_.Spawn(launch);
        last_ = process_.WaitReady(port_, "", 20s);
        return last_ == AgentProcess::kReady;
    }
    AgentProcess::Ready LastStart() const { return last_; }
    // Stops it in order; its exit status (-1 when it would not stop).
    int Stop() {
        if (!process_.running()) return -1;
        return process_.Stop(SIGTERM);
    }
    // kill -9.
    void Kill() { process_.Kill(); }

    std::string Log() const { return process_.Log(); }
    const fs::path& dir() const { return dir_; }
    const std::string& id() const { return id_; }
    pid_t pid() const { return process_.pid(); }

  private:
    fs::path program_;
    fs::path bin_;
    fs::path runIni_;
    fs::path dir_;
    std::string id_;
    int port_ = 0;
    AgentProcess process_{dir_};
    AgentProcess::Ready last_ = AgentProcess::kTimedOut;
};

// gdsource's start-up data: to peer, total requests, window, guaranty level,
// time to live as the text form of a TIME ("0.250000" is a quarter second;
// "0.0": the default).
inline std::string SourceParams(const std::string& peer, uint32_t total, uint32_t window,
                                uint32_t level, const std::string& ttl) {
    return "(objid) " + peer + " (uint) " + std::to_string(total) + " (uint) " +
           std::to_string(window) + " (uint) " + std::to_string(level) + " (time) " + ttl;
}

}  // namespace gdagents
