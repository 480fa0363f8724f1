#include "foundation/store/iodbhsh.h"

uint32_t HashPJW(const void* key, size_t len) {
    // Bytes are unsigned and h wraps at 32 bits: stored index files depend on both.
    const auto* p = static_cast<const unsigned char*>(key);
    uint32_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        h = (h << 4) + p[i];
        // Without a branch: when the top nibble is clear both steps change nothing.
        const uint32_t g = h & 0xF0000000u;
        h = (h ^ (g >> 24)) & 0x0FFFFFFFu;
    }
    return h;
}

uint32_t IODBHashKey(const void* key, size_t len) {
    return HashPJW(key, len) % QORIO_BUCKETS;
}

uint32_t IODBHashLength() {
    return QORIO_BUCKETS;
}
