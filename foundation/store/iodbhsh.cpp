#include "foundation/store/iodbhsh.h"

uint32_t HashPJW(const void* key, size_t len) {
    // Bytes are unsigned and h wraps at 32 bits: stored index files depend on both.
    const auto* p = static_cast<const unsigned char*>(key);
    // The classic step is h = (h << 4) + c, then the top nibble g is folded
    // into bits 4-7 and cleared. Clearing it can wait to the end: the next
    // shift drops those bits anyway, so the loop keeps them (4 dependent
    // operations a byte instead of 6).
    uint32_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        h = (h << 4) + p[i];
        h ^= (h >> 24) & 0xF0u;
    }
    return h & 0x0FFFFFFFu;
}

uint32_t IODBHashKey(const void* key, size_t len) {
    return HashPJW(key, len) % QORIO_BUCKETS;
}

uint32_t IODBHashLength() {
    return QORIO_BUCKETS;
}
