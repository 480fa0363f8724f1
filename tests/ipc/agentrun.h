// The fixture of the IPC and terminal tests: the real agent in a run folder
// made by scripts/make-run-folder.sh from the default ini with extra
// sections, the test child program beside it, and waits on files.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agentprocess.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ipctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBin = QOR_BIN_DIR;
const std::string kChild = QOR_IPC_CHILD;
const std::string kDefaultIni = QOR_RUN_INI;
const std::string kScript = QOR_RUN_FOLDER_SCRIPT;

inline bool Connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return ok;
}

// Occurrences of text in s.
inline size_t Count(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

class AgentRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "ipc.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        agent_.SetDir(dir_);
        port_ = qortest::FreePort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        agent_.Kill();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // A log file of a child in the run folder.
    std::string ChildLog(const std::string& name) const { return (dir_ / name).string(); }
    std::string Read(const std::string& name) const { return qortest::ReadFile(dir_ / name); }

    // An [external adapters] row: the child with its words (comma-separated).
    std::string Row(const std::string& key, const std::string& words) const {
        return key + "=" + kChild + (words.empty() ? "" : "," + words) + "\n";
    }

    // Makes the run folder from the default ini with its listener on this
    // test's port and extra appended, and starts the agent; when another
    // program took the port first, the run folder is made again for another.
    // internal and install go into those sections of the default ini.
    void Start(const std::string& extra, const std::string& internal = "",
               const std::string& install = "") {
        const int port = qortest::StartOnFreePort(
            [&](int port) { return TryStart(port, extra, internal, install); });
        ASSERT_GT(port, 0) << Log();
    }

    // One start on port, the agent listening on morePorts too (their
    // numbers in install); kReady, or why not.
    qortest::AgentProcess::Ready TryStart(int port, const std::string& extra,
                                          const std::string& internal, const std::string& install,
                                          std::vector<int> morePorts = {}) {
        port_ = port;
        MakeRunFolder(extra, internal, install);
        if (HasFatalFailure()) return qortest::AgentProcess::kEnded;
        qortest::AgentProcess::Launch launch;
        launch.args = {kBin + "/agent", "4.1.1.1", "agent.log"};
        agent_.Spawn(launch);
        morePorts.push_back(port_);
        return agent_.WaitReady(morePorts);
    }

    void MakeRunFolder(const std::string& extra, const std::string& internal,
                       const std::string& install) {
        std::string ini = qortest::ReadFile(kDefaultIni);
        const std::string server = "server=4.1.1.1,localhost,7000\n";
        ini.replace(ini.find(server), server.size(),
                    "server=4.1.1.1,localhost," + std::to_string(port_) + "\n");
        // Internal adapters go last (started after the others, stopped first).
        if (!internal.empty()) ini.insert(ini.find("\n[baselib]"), internal);
        if (!install.empty()) {
            const std::string head = "[install type]\n";
            ini.insert(ini.find(head) + head.size(), install);
        }
        ini += extra;
        const fs::path file = dir_ / "agent.ini";
        qortest::WriteFile(file, ini);
        ASSERT_EQ(qortest::RunQuiet(
                      {"/usr/bin/env", "QOR_BIN=" + kBin, kScript, file.string(), dir_.string()}),
                  0);
        qortest::WriteFile(dir_ / "tracing", "agent yes\n");
        fs::copy_file(kBin + "/appmsg.msg", dir_ / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
    }

    // an orderly stop with its children, on a loaded machine
    int Stop(int signo = SIGINT) { return agent_.Stop(signo, 40s); }

    std::string Log() const { return Read("agent.log"); }

    // Polls until done() holds (at most limit); done()'s last answer.
    static bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool LogHas(const std::string& name, const std::string& text, size_t times = 1) {
        return Until([&] { return Count(Read(name), text) >= times; });
    }

    fs::path dir_;
    int port_ = 0;
    qortest::AgentProcess agent_;
};

}  // namespace ipctest
