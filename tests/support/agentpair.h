// The fixture of the tests that run two test-build agents, A (12.2.1) and B
// (12.2.2), on loopback, each naming the other's port in its route tables
// (tests/support/gdagents.h).
//
//     class TwoAgents : public gdagents::AgentPair {
//       protected:
//         TwoAgents() : AgentPair(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, "gd") {}
//     };
//     ASSERT_TRUE(MakeAndStart([&] { ASSERT_TRUE(a_->Make(portA_, kB, portB_, ...)); ... }));
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/gdagents.h"

namespace gdagents {

inline constexpr const char* kA = "12.2.1";
inline constexpr const char* kB = "12.2.2";

class AgentPair : public ::testing::Test {
  protected:
    // program: the agent program; bin: the folder with tobrel and loftin;
    // runIni: the default agent's ini; folder: the scratch folder's prefix.
    AgentPair(fs::path program, fs::path bin, fs::path runIni, std::string folder)
        : program_(std::move(program)),
          bin_(std::move(bin)),
          runIni_(std::move(runIni)),
          folder_(std::move(folder)) {}

    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / (folder_ + ".XXXXXX")).string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        portA_ = FreePort();
        portB_ = FreePort();
        NewAgents();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // Makes both run folders with make(), which reads portA_ and portB_, and
    // starts B (unless startB is false), then A. When either port turns out
    // taken by another program before its agent listens, both agents go, and
    // their folders are made again for new ports and started again.
    ::testing::AssertionResult MakeAndStart(const std::function<void()>& make, bool startB = true) {
        const int port = qortest::StartOnFreePort([&](int port) {
            a_.reset();
            b_.reset();
            fs::remove_all(dir_ / kA);
            fs::remove_all(dir_ / kB);
            NewAgents();
            portA_ = port;
            portB_ = FreePort();
            if (portB_ < 0) return AgentProcess::kEnded;
            make();
            if (HasFatalFailure()) return AgentProcess::kEnded;
            if (startB && !b_->Start()) return b_->LastStart();
            if (!a_->Start()) return a_->LastStart();
            return AgentProcess::kReady;
        });
        if (port > 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the agents did not start\n" << Logs();
    }

    std::string Logs() const { return "A:\n" + a_->Log() + "\nB:\n" + b_->Log(); }

    fs::path dir_;
    int portA_ = 0;
    int portB_ = 0;
    std::unique_ptr<Agent> a_;
    std::unique_ptr<Agent> b_;

  private:
    void NewAgents() {
        a_ = std::make_unique<Agent>(program_, bin_, runIni_, dir_, kA);
        b_ = std::make_unique<Agent>(program_, bin_, runIni_, dir_, kB);
    }

    fs::path program_;
    fs::path bin_;
    fs::path runIni_;
    std::string folder_;
};

}  // namespace gdagents
