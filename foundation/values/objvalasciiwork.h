// Internal to the text form's files: its escape rule and a scratch buffer.
#pragma once

#include <cstddef>

#include "foundation/runtime/qormem.h"

namespace qor::ascii {

// Characters the print form writes behind a backslash.
inline bool needsEscape(unsigned char c) {
    return c < 32 || c >= 128 || c == '"' || c == '\\';
}

// A buffer kept by the library between calls; it only grows.
struct WorkBuffer {
    char* data = nullptr;
    size_t size = 0;
    ~WorkBuffer() { QOR_FREE(data); }
    char* reserve(size_t n) {
        if (n <= size) return data;
        size_t want = size == 0 ? 4096 : size;
        while (want < n) want *= 2;
        auto* grown = static_cast<char*>(QOR_REALLOC(data, want));
        if (grown == nullptr) return nullptr;
        data = grown;
        size = want;
        return data;
    }
};

}  // namespace qor::ascii
