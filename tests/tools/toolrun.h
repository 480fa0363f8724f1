// Test helpers for running a tool of bin/ as a separate process in a scratch
// folder and looking at what it left behind.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace qortest {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string ToolPath(const std::string& name) {
    return std::string(QOR_BIN_DIR) + "/" + name;
}

// Environment changes for a run: a value sets, nullopt removes.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs bin/<tool> with args in cwd; stdin from stdinPath (default /dev/null).
inline RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                         const fs::path& cwd, const std::string& stdinPath = "/dev/null",
                         const EnvChanges& env = {}) {
    const char* base = std::getenv("QOR_TEST_TMP");
    fs::path capture = fs::path(base ? base : "/tmp");
    fs::create_directories(capture);
    std::string outPath = (capture / ("run_out_" + std::to_string(::getpid()))).string();
    std::string errPath = (capture / ("run_err_" + std::to_string(::getpid()))).string();
    std::string program = ToolPath(tool);
    std::vector<std::string> argv0{tool};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(120);
        int in = ::open(stdinPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(121);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(122);
    }
    RunResult r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
}

}  // namespace qortest
