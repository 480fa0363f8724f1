// Word arrays and big-endian bytes, as the packed Integer forms use them.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the count words as big-endian pairs: 2 * count bytes.
void words_to_bytes(uint8_t* buf, const uint16_t* words, size_t count);
// Reads len bytes as big-endian pairs; for an odd len the first byte becomes a
// word of its own. Returns the number of words written, (len + 1) / 2.
size_t bytes_to_words(uint16_t* words, const uint8_t* bytes, size_t len);
