/*
 * Converts between 16-bit words and big-endian bytes: the bytes 01 02 03 read as 0x0001 and
 * 0x0203, which write back as 00 01 02 03.
 */
#include "agent/security/md5.h"

#include "foundation/runtime/qorcoding.h"

void words_to_bytes(uint8_t* buf, const uint16_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) qor::PutBE16(buf + 2 * i, words[i]);
}

size_t bytes_to_words(uint16_t* words, const uint8_t* bytes, size_t len) {
    size_t n = 0;
    size_t odd = len % 2;
    if (odd != 0) words[n++] = bytes[0];
    for (size_t i = odd; i < len; i += 2) words[n++] = qor::GetBE16(bytes + i);
    return n;
}
