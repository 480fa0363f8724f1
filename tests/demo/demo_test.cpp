// The demo network as a user starts it: scripts/run-demo.sh with the built
// programs (QOR_BIN) in a scratch demo folder. The test reads the step lines,
// compares the files the central server collected with the hosts' chunk
// logs byte for byte, looks for the installation passwords (which the driver
// hands the test through QOR_DEMO_PASSWORD_FD) in every file of the run and
// in every process's command line and environment, and stops the network
// with SIGINT as Ctrl-C does. A step that fails ends the run with status 1
// and leaves nothing running.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBin = QOR_BIN_DIR;
const fs::path kScript = QOR_RUN_DEMO_SCRIPT;

// The script started with its output and the passwords read through pipes.
class DemoRun {
  public:
    DemoRun(const fs::path& dir, const fs::path& bin, std::vector<std::string> options = {}) {
        int out[2], secrets[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe(secrets), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(secrets[0]);
            setenv("QOR_BIN", bin.c_str(), 1);
            setenv("QOR_DEMO_DIR", (dir / "demo").c_str(), 1);
            setenv("QOR_DEMO_PASSWORD_FD", std::to_string(secrets[1]).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>(kScript.c_str())};
            for (std::string& o : options) argv.push_back(o.data());
            argv.push_back(nullptr);
            execv("/bin/bash", argv.data());
            _exit(127);
        }
        close(out[1]);
        close(secrets[1]);
        out_ = out[0];
        secrets_ = secrets[0];
        fcntl(secrets_, F_SETFL, O_NONBLOCK);
    }
    ~DemoRun() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            (void)qortest::WaitChild(pid_, 120s);
        }
        close(out_);
        close(secrets_);
    }

    // Reads the output until it holds text or the script ends; whether it does.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = 300s) {
        const auto end = Clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // The exit status after SIGINT (or after the script ended by itself).
    int Finish(bool interrupt) {
        if (interrupt) kill(pid_, SIGINT);
        while (Read(120000)) {
        }
        const int status = qortest::WaitChild(pid_, 120s);
        pid_ = -1;
        return status;
    }
    const std::string& Output() const { return output_; }
    pid_t Pid() const { return pid_; }
    std::vector<std::string> Passwords() {
        char buffer[256];
        ssize_t n;
        while ((n = read(secrets_, buffer, sizeof buffer)) > 0) secrets_text_.append(buffer, n);
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t nl; (nl = secrets_text_.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(secrets_text_.substr(at, nl - at));
        return out;
    }

  private:
    bool Read(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int secrets_ = -1;
    std::string output_;
    std::string secrets_text_;
};

// n login records (logins and logouts of a few users from many addresses)
// written through the C library.
void Logins(const fs::path& file, int n) {
    std::ofstream(file, std::ios::binary);  // updwtmpx makes no file
    std::mt19937 random(7);
    const char* const users[] = {"alice", "bob", "carol", "dave", "root", "backup"};
    int32_t at = 1765900000;
    for (int i = 0; i < n; ++i) {
        struct utmpx u {};
        const bool in = i % 2 == 0;
        u.ut_type = in ? USER_PROCESS : DEAD_PROCESS;
        const std::string line = "pts/" + std::to_string(random() % 40);
        const std::string host = "10." + std::to_string(random() % 250) + "." +
                                 std::to_string(random() % 250) + "." +
                                 std::to_string(random() % 250);
        std::strncpy(u.ut_user, in ? users[random() % 6] : "", sizeof u.ut_user - 1);
        std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line - 1);
        std::memcpy(u.ut_id, line.c_str() + line.size() - 4, 4);
        std::strncpy(u.ut_host, in ? host.c_str() : "", sizeof u.ut_host - 1);
        u.ut_pid = static_cast<pid_t>(1000 + random() % 30000);
        at += static_cast<int32_t>(random() % 600);
        u.ut_tv.tv_sec = at;
        u.ut_tv.tv_usec = static_cast<int32_t>(random() % 1000000);
        updwtmpx(file.c_str(), &u);
    }
}

// A password's text, lower-case text and its five bytes.
std::vector<std::string> Forms(const std::string& password) {
    std::string lower = password, bytes;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i + 1 < password.size(); i += 2)
        bytes += static_cast<char>(std::stoi(password.substr(i, 2), nullptr, 16));
    return {password, lower, bytes};
}

// Where any form of a password appears: files under dir, and the command
// lines and environments of every process.
std::vector<std::string> Leaks(const std::vector<std::string>& passwords, const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> places;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) places.push_back({e.path().string(), qortest::ReadFile(e.path())});
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* part : {"cmdline", "environ"})
            places.push_back({e.path() / part, qortest::ReadFile(e.path() / part)});
    }
    std::vector<std::string> found;
    for (const std::string& p : passwords)
        for (const std::string& form : Forms(p))
            for (const auto& [where, content] : places)
                if (content.find(form) != std::string::npos) found.push_back(where);
    return found;
}

// Processes working in dir or below (the agents and their relays).
struct Process {
    pid_t pid;
    fs::path cwd;
    std::string cmdline;
};
std::vector<Process> ProcessesIn(const fs::path& dir) {
    std::vector<Process> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
        if (!ec && cwd.string().rfind(dir.string(), 0) == 0)
            found.push_back({static_cast<pid_t>(std::stol(e.path().filename().string())), cwd,
                             qortest::ReadFile(e.path() / "cmdline")});
    }
    return found;
}
std::vector<std::string> Running(const fs::path& dir) {
    std::vector<std::string> found;
    for (const Process& p : ProcessesIn(dir))
        found.push_back(std::to_string(p.pid) + " " + p.cmdline);
    return found;
}

// Runs the demo network (with option) and checks it from the first step to
// its stop; agents is how the step lines show the agents' addresses.
void RunsEveryStep(const std::vector<std::string>& options, const std::string& agents) {
    qortest::Scratch dir;
    const fs::path demo = dir.path() / "demo";
    DemoRun run(dir.path(), kBin, options);
    // The driver's namespaces are named after its process (the script's).
    const std::string namespaces = "dovdemo" + std::to_string(run.Pid() % 100000);
    ASSERT_TRUE(run.WaitFor("Ctrl-C stops every agent")) << run.Output();
    const std::string out = run.Output();
    // Every step, in order.
    size_t at = 0;
    const char* const steps[] = {
        "] run folders made under ",
        "] authority up: 4.1.1.2 on ",
        "] passwords issued by the authority (request 271) for central, host1, host2",
        "] central server and hosts installed with their passwords (event 80) and certified",
        "] keys agreed between each host and the central server",
        "] level-4 pings of both hosts answered by the central server",
        "] Zefa run on each host over ",
        "] chunk logs put into each host's depot and copied by the central server in "
        "30000-byte chunks (",
        "] central depot listed:",
        "certificates issued at installation 4",
        "key agreements",
        "messages carried",
        "collected by the central server",
        "] running: ",
    };
    for (const char* line : steps) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    EXPECT_NE(out.find("authority up: 4.1.1.2 on " + agents), std::string::npos) << out;

    // The collected files, and the central depot's own, as the hosts wrote them.
    size_t files = 0, pieces = 0;
    for (const char* host : {"host1", "host2"}) {
        const fs::path chunks = demo / host / "zefa" / "chunks";
        for (const auto& e : fs::recursive_directory_iterator(chunks)) {
            if (!e.is_regular_file()) continue;
            const std::string name =
                std::string(host) + "/" + fs::relative(e.path(), chunks).string();
            const std::string original = qortest::ReadFile(e.path());
            EXPECT_FALSE(original.empty()) << name;
            pieces += (original.size() + 29999) / 30000;
            EXPECT_EQ(qortest::ReadFile(demo / "collected" / name), original) << name;
            // The listing's line: name, size, the depot's file.
            const size_t entry = out.find(" " + name + " ");
            ASSERT_NE(entry, std::string::npos) << name << "\n" << out;
            const std::string line = out.substr(entry, out.find('\n', entry) - entry);
            EXPECT_NE(line.find(" " + std::to_string(original.size()) + " bytes   "),
                      std::string::npos)
                << line;
            const std::string file = line.substr(line.rfind(' ') + 1);
            EXPECT_EQ(qortest::ReadFile(demo / "central" / file), original) << name << " " << file;
            ++files;
        }
    }
    EXPECT_GE(files, 2u);
    // Each file crossed in chunks of at most 30000 bytes.
    const size_t said = out.find(" bytes, ", out.find("] chunk logs put into"));
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_EQ(std::stoul(out.substr(said + 8)), pieces) << out;
    if (!options.empty() && options[0] == "--logins") {
        EXPECT_GT(pieces, files);
    }
    EXPECT_NE(out.find("collected by the central server    " + std::to_string(files) + " files"),
              std::string::npos)
        << out;

    // No password anywhere: files, command lines, environments, the output.
    const std::vector<std::string> passwords = run.Passwords();
    ASSERT_EQ(passwords.size(), 3u);
    for (const std::string& p : passwords) {
        EXPECT_EQ(p.size(), 10u);
        EXPECT_EQ(out.find(p), std::string::npos);
    }
    EXPECT_EQ(Leaks(passwords, dir.path()), std::vector<std::string>{});

    // Ctrl-C stops every agent, the hosts first.
    EXPECT_EQ(run.Finish(true), 0) << run.Output();
    const std::string end = run.Output();
    at = 0;
    for (const char* line : {"stopped host2", "stopped host1", "stopped central",
                             "stopped authority", "all agents stopped"}) {
        const size_t found = end.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << end;
        at = found;
    }
    EXPECT_EQ(Running(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(Leaks(passwords, dir.path()), std::vector<std::string>{});
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/run/netns", ec))
        EXPECT_NE(e.path().filename().string().rfind(namespaces, 0), 0u) << e.path();
}

TEST(DemoNetwork, RunsEveryStep) {
    // Login records enough for chunk logs of several chunks each.
    qortest::Scratch records;
    const fs::path logins = records.path() / "wtmp";
    Logins(logins, 6000);
    RunsEveryStep({"--logins", logins.string()}, "127.0.0.1:");
}

// As root, each agent in a network namespace of its own, over the host's own
// login records or the sample of the demo.
TEST(DemoNetwork, RunsEveryStepInNamespaces) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string probe = "qordemoprobe" + std::to_string(getpid());
    if (qortest::RunQuiet({"ip", "netns", "add", probe}) != 0)
        GTEST_SKIP() << "ip netns add fails here";
    qortest::RunQuiet({"ip", "netns", "del", probe});
    RunsEveryStep({"--netns"}, "10.77.");
}

// Zefa that fails: the step says so with the end of its output, the run ends
// with status 1 and every agent is stopped.
TEST(DemoNetwork, AFailedStepStopsAll) {
    qortest::Scratch dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const auto& e : fs::directory_iterator(kBin))
        if (e.path().filename() != "zefa") fs::create_symlink(e.path(), bin / e.path().filename());
    qortest::WriteFile(bin / "zefa", "#!/bin/sh\necho 'zefa: no raw logs here'\nexit 3\n");
    fs::permissions(bin / "zefa", fs::perms::owner_all);
    DemoRun run(dir.path(), bin);
    EXPECT_EQ(run.Finish(false), 1) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("] level-4 pings of both hosts answered"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILED: Zefa on host1: exit status 3"), std::string::npos) << out;
    EXPECT_NE(out.find("zefa: no raw logs here"), std::string::npos) << out;
    EXPECT_EQ(out.find("] running: "), std::string::npos) << out;
    EXPECT_EQ(Running(dir.path()), std::vector<std::string>{});
}

// Another program takes the central server's port after the driver chose
// it and before the central server listens: the run says so, makes the
// network again on other ports and comes up whole.
TEST(DemoNetwork, APortTakenByAnotherProgramMakesTheNetworkAgain) {
    qortest::Scratch dir;
    DemoRun run(dir.path(), kBin);
    ASSERT_TRUE(run.WaitFor("] run folders made under ")) << run.Output();
    // The port the central server listens on for agents.
    const std::string startup = qortest::ReadFile(dir.path() / "demo" / "central" / "startup.asc");
    const std::string mark = "\"P:DEST_ANY:";
    const size_t found = startup.find(mark);
    ASSERT_NE(found, std::string::npos) << startup;
    const int port = std::atoi(startup.c_str() + found + mark.size());
    ASSERT_GT(port, 0) << startup;
    struct Socket {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() { close(fd); }
    } taker;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(taker.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << port;
    ASSERT_EQ(listen(taker.fd, 8), 0);
    ASSERT_TRUE(run.WaitFor("Ctrl-C stops every agent")) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("] port " + std::to_string(port) +
                       " of central was taken by another program: the network is made again on "
                       "other ports"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    EXPECT_EQ(run.Finish(true), 0) << run.Output();
    EXPECT_EQ(Running(dir.path()), std::vector<std::string>{});
}

// An agent that does not end when the network is stopped (here one held
// stopped): it is killed after its grace time, the run says which one and
// with what status, and ends with status 1.
TEST(DemoNetwork, AnAgentThatWillNotStopIsReported) {
    qortest::Scratch dir;
    DemoRun run(dir.path(), kBin);
    ASSERT_TRUE(run.WaitFor("Ctrl-C stops every agent")) << run.Output();
    pid_t host2 = -1;
    const fs::path folder = dir.path() / "demo" / "host2";
    for (const Process& p : ProcessesIn(folder))
        if (p.cwd == folder && p.cmdline.find("agent") != std::string::npos) host2 = p.pid;
    ASSERT_GT(host2, 0) << "no agent runs in " << folder;
    ASSERT_EQ(kill(host2, SIGSTOP), 0);
    EXPECT_EQ(run.Finish(true), 1) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("killed host2 "), std::string::npos) << out;
    EXPECT_NE(out.find("stopped authority"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILED: stopping: host2 ended with status 137"), std::string::npos) << out;
    EXPECT_EQ(out.find("all agents stopped"), std::string::npos) << out;
    EXPECT_EQ(Running(dir.path()), std::vector<std::string>{});
}

}  // namespace
