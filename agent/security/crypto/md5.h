// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) of our own, so that message
// authentication does not depend on a crypto provider that may disable MD5;
// and the word arrays and big-endian bytes that the packed Integer forms use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor {

constexpr size_t kMd5Size = 16;
constexpr size_t kMd5BlockSize = 64;

// Incremental MD5. Words are read and written little-endian byte by byte, so
// the digest is the same on any host.
class Md5 {
  public:
    Md5() { reset(); }
    ~Md5();
    Md5(const Md5&) = default;
    Md5& operator=(const Md5&) = default;

    void reset();
    void update(std::span<const uint8_t> data);
    // Writes the digest; the object must be reset before it is used again.
    void final(std::span<uint8_t, kMd5Size> digest);

  private:
    uint32_t state_[4];
    uint64_t length_;  // bytes hashed so far
    uint8_t buffer_[kMd5BlockSize];
    size_t used_;  // bytes waiting in buffer_
};

void Md5Digest(std::span<const uint8_t> data, std::span<uint8_t, kMd5Size> digest);

// HMAC-MD5 with 64-byte blocks; a key longer than a block is hashed first.
// An empty key is a key like any other.
void HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data,
             std::span<uint8_t, kMd5Size> mac);

}  // namespace qor

// Writes the count words as big-endian pairs: 2 * count bytes.
void words_to_bytes(uint8_t* buf, const uint16_t* words, size_t count);
// Reads len bytes as big-endian pairs; for an odd len the first byte becomes a
// word of its own. Returns the number of words written, (len + 1) / 2.
size_t bytes_to_words(uint16_t* words, const uint8_t* bytes, size_t len);
