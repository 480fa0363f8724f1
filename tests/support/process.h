// Test helpers for whole-program tests: a free loopback port, a program
// run to its end, and the end of a child process.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qortest {

// A TCP port that nothing is bound to right now, on every interface; -1 when
// none could be had. It lies below the range the kernel hands out for the
// local end of outgoing connections (ip_local_port_range): a port from that
// range could be taken by any connection of a test running beside before the
// program under test listens on it. Where the search starts depends on the
// process and on a count, so tests running at once try different ports.
inline int FreePort() {
    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        unsigned a = 0, b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 12000) low = a;
        std::fclose(f);
    }
    constexpr unsigned kFirst = 10000;
    const unsigned span = low - kFirst;
    static unsigned count = 0;
    const unsigned start = (static_cast<unsigned>(getpid()) * 7919u + (count++) * 613u) % span;
    for (unsigned i = 0; i < span; ++i) {
        const int port = static_cast<int>(kFirst + (start + i) % span);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return -1;
}

// Runs a command (in dir when given) with its output discarded; its exit
// status, or -1 when it could not run or did not exit.
inline int RunQuiet(const std::vector<std::string>& args, const std::filesystem::path& dir = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// kill -9 of a child, reaped.
inline void KillChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A child's exit status (1000 + signal when a signal ended it), waiting up
// to limit; -1 when it did not end in time (it is then killed).
inline int WaitChild(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    KillChild(pid);
    return -1;
}

}  // namespace qortest
