// Test helpers for the crypto code: hex text of byte strings, and a scratch
// working folder for tests that open the random generator (its state file
// lands in the working folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/scratch.h"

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

// A scratch folder whose subfolder "work" is the working folder for its
// lifetime, so that no "../run" or "../share" of another test is found from
// it.
class ScratchWorkDir {
  public:
    ScratchWorkDir() : previous_(std::filesystem::current_path()) {
        std::filesystem::create_directories(scratch_.path() / "work");
        std::filesystem::current_path(scratch_.path() / "work");
    }
    ~ScratchWorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScratchWorkDir(const ScratchWorkDir&) = delete;
    ScratchWorkDir& operator=(const ScratchWorkDir&) = delete;

  private:
    Scratch scratch_;
    std::filesystem::path previous_;
};

}  // namespace qortest
