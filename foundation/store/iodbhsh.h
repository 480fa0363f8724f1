// Hashing of record-store keys: the ELF/PJW hash over unsigned bytes, taken
// modulo a bucket count that is the same for every store.
#pragma once

#include <cstddef>
#include <cstdint>

// Buckets of every store's index file.
constexpr uint32_t QORIO_BUCKETS = 15121;

// ELF/PJW hash of len bytes; 32-bit arithmetic whatever the platform's long is.
uint32_t HashPJW(const void* key, size_t len);

// Bucket of a key: HashPJW(key) modulo IODBHashLength().
uint32_t IODBHashKey(const void* key, size_t len);

// Number of buckets (15121).
uint32_t IODBHashLength();
