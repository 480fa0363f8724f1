// Test helpers for the crypto code: hex text of byte strings, and a scratch
// working folder for tests that open the random generator (its state file
// lands in the working folder).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace qortest {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesFromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const Bytes& b) {
    return Hex(b.data(), b.size());
}

// Makes a fresh folder under QOR_TEST_TMP the working folder for its
// lifetime; the previous one comes back and the folder is removed after. The
// folder is nested one deeper, so that no "../run" or "../share" of another
// test is found from it.
class ScratchWorkDir {
  public:
    ScratchWorkDir() : previous_(std::filesystem::current_path()) {
        const char* root = std::getenv("QOR_TEST_TMP");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::path(root != nullptr ? root : "/tmp") /
               ("crypto_" + std::to_string(::getpid()) + "_" +
                (test != nullptr ? test->name() : "suite"));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "work");
        std::filesystem::current_path(dir_ / "work");
    }
    ~ScratchWorkDir() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScratchWorkDir(const ScratchWorkDir&) = delete;
    ScratchWorkDir& operator=(const ScratchWorkDir&) = delete;

  private:
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

}  // namespace qortest
