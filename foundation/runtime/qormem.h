// Guarded heap allocator: every block carries its size and a guard pattern
// on both sides; a damaged guard stops the process with SIGSEGV.
#pragma once

#include <cstddef>

// Tag passed by every caller that names a trusted file and line.
constexpr int QOR_ALLOC_TAG = 0xA110C;

void* qor_malloc(size_t size, int tag, const char* file, int line);
void* qor_calloc(size_t count, size_t size, int tag, const char* file, int line);
void* qor_realloc(void* ptr, size_t size, int tag, const char* file, int line);
void qor_free(void* ptr, int tag, const char* file, int line);
char* qor_strdup(const char* text);

// 1 when the file can be opened for reading, else 0.
extern "C" int exists(const char* path);

#define QOR_MALLOC(n) qor_malloc((n), QOR_ALLOC_TAG, __FILE__, __LINE__)
#define QOR_CALLOC(c, n) qor_calloc((c), (n), QOR_ALLOC_TAG, __FILE__, __LINE__)
#define QOR_REALLOC(p, n) qor_realloc((p), (n), QOR_ALLOC_TAG, __FILE__, __LINE__)
#define QOR_FREE(p) qor_free((p), QOR_ALLOC_TAG, __FILE__, __LINE__)

// Allocates one zeroed record of type T from the guarded heap. Records must be
// trivial: they are never constructed or destroyed.
#define QOR_NEW(T) static_cast<T*>(qor_calloc(1, sizeof(T), QOR_ALLOC_TAG, __FILE__, __LINE__))

// Bytes the allocator adds around each block.
constexpr size_t QOR_MEM_OVERHEAD = 28;
