// Comparison of record-store keys: opaque byte strings.
#pragma once

#include <cstddef>

// 1 when both keys have the same length and the same bytes, else 0.
int IODBKeyEqual(const void* a, size_t alen, const void* b, size_t blen);
