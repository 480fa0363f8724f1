// Test helper: a full disk on demand. OnSmallTmpfs runs body in a child
// process with a private small tmpfs mounted on where and entered as its
// working folder; body adds what went wrong to its report. The test is
// skipped, with the reason, where no tmpfs can be mounted (it needs root and
// mount namespaces).
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qortest {

inline void OnSmallTmpfs(const std::filesystem::path& where,
                         const std::function<void(std::string&)>& body,
                         const char* size = "size=256k") {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        int code = 0;
        if (::unshare(CLONE_NEWNS) != 0)
            report = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), code = 77;
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", where.c_str(), "tmpfs", 0, size) != 0)
            report = std::string("mount tmpfs: ") + std::strerror(errno), code = 77;
        else if (::chdir(where.c_str()) != 0)
            report = "chdir", code = 1;
        if (code == 0) {
            body(report);
            code = report.empty() ? 0 : 1;
        }
        if (!report.empty() && ::write(fds[1], report.data(), report.size()) < 0) code = 2;
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string report;
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no small tmpfs can be mounted here (needs root and mount namespaces): "
                     << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace qortest
