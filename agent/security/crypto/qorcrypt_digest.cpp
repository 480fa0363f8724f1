// MD5 and HMAC-MD5 digests of the crypto interface.
#include <cstring>
#include <openssl/crypto.h>

#include "agent/security/crypto/md5.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

namespace {

// A new 16-byte digest buffer for the out pointers, or null.
uint8_t* newDigest(uint8_t** digest, uint32_t* len) {
    // Null out pointers and a failed allocation both come back as null, so deliver needs only one
    // test.
    if (digest == nullptr || len == nullptr) return nullptr;
    *digest = nullptr;
    *len = 0;
    // Zeroed memory matters to QORCryptHmacMD5Compute, which may hand the buffer on unwritten.
    return static_cast<uint8_t*>(QOR_CALLOC(1, qor::kMd5Size));
}

// The buffer must be tested before the out pointers are written, because a null buffer can mean
// that those pointers are null themselves. On success the caller owns the digest.
int deliver(uint8_t* buffer, uint8_t** digest, uint32_t* len) {
    if (buffer == nullptr) return -1;
    *digest = buffer;
    *len = qor::kMd5Size;
    return 0;
}

}  // namespace

int QORCryptMD5Compute(const uint8_t* data, uint32_t n, uint8_t** digest, uint32_t* len) {
    // A null pointer with length 0 is accepted and hashes the empty message.
    if (data == nullptr && n > 0) return -1;
    uint8_t* out = newDigest(digest, len);
    if (out != nullptr) qor::Md5Digest({data, n}, std::span<uint8_t, qor::kMd5Size>{out, 16});
    return deliver(out, digest, len);
}

int QORCryptHmacMD5Compute(const uint8_t* text, uint32_t n, const uint8_t* key, uint32_t keyLen,
                           uint8_t** mac, uint32_t* len) {
    uint8_t* out = newDigest(mac, len);
    // Absent text or key: the digest stays zero.
    if (out != nullptr && text != nullptr && key != nullptr)
        qor::HmacMd5({key, keyLen}, {text, n}, std::span<uint8_t, qor::kMd5Size>{out, 16});
    return deliver(out, mac, len);
}

// Returns 1 for equal and 0 otherwise, the reverse of memcmp. CRYPTO_memcmp takes the same time
// wherever the bytes differ; only a length mismatch returns early.
int QORCryptDigestCmp(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen) {
    if (a == nullptr || b == nullptr || aLen != bLen) return 0;
    return CRYPTO_memcmp(a, b, aLen) == 0 ? 1 : 0;
}

void QORCryptDigestDelete(uint8_t* digest) {
    if (digest != nullptr) QOR_FREE(digest);
}
