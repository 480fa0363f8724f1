/*
 * Key equality by length, then bytes; empty keys never reach memcmp.
 */
#include "foundation/store/iodbkey.h"

#include <cstring>

int IODBKeyEqual(const void* a, size_t alen, const void* b, size_t blen) {
    if (alen != blen) return 0;
    return alen == 0 || std::memcmp(a, b, alen) == 0 ? 1 : 0;
}
