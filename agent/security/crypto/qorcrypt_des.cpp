// DES-CBC through OpenSSL's low-level DES API. OpenSSL 3 marks it deprecated,
// but unlike EVP_des_cbc it works without the legacy provider, and it sets a
// key schedule without refusing weak keys or bad parity, which peers may use.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/des.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

struct QORCryptDes {
    DES_cblock chain;  // IV of the next text: zero, then the last cipher block
    DES_key_schedule schedule;
};

namespace {

constexpr uint32_t kBlock = 8;

}  // namespace

QORCryptDes* QORCryptDesInit(const uint8_t* key) {
    if (key == nullptr) return nullptr;
    QORCryptDes* des = QOR_NEW(QORCryptDes);
    if (des == nullptr) return nullptr;
    DES_cblock block;
    std::memcpy(block, key, kBlock);
    DES_set_key_unchecked(&block, &des->schedule);
    OPENSSL_cleanse(block, sizeof block);
    return des;
}

void QORCryptDesDelete(QORCryptDes* des) {
    if (des == nullptr) return;
    OPENSSL_cleanse(des, sizeof *des);
    QOR_FREE(des);
}

int QORCryptDesCbcEncrypt(QORCryptDes* des, const uint8_t* data, uint32_t n, uint8_t** text,
                          uint32_t* textLen) {
    if (des == nullptr || text == nullptr || textLen == nullptr || (data == nullptr && n > 0))
        return -1;
    *text = nullptr;
    *textLen = 0;
    const uint32_t pad = (kBlock - (n + 1) % kBlock) % kBlock;
    const uint64_t total = uint64_t{n} + pad + 1 + kBlock;
    if (total > INT32_MAX) return -1;
    auto* out = static_cast<uint8_t*>(QOR_MALLOC(total));
    if (out == nullptr) return -1;
    std::memcpy(out, des->chain, kBlock);
    uint8_t* body = out + kBlock;
    body[0] = static_cast<uint8_t>(pad);
    if (n > 0) std::memcpy(body + 1, data, n);
    std::memset(body + 1 + n, 0, pad);
    // In place; DES_ncbc_encrypt leaves the last cipher block in the chain.
    DES_ncbc_encrypt(body, body, static_cast<long>(total - kBlock), &des->schedule, &des->chain,
                     DES_ENCRYPT);
    *text = out;
    *textLen = static_cast<uint32_t>(total);
    return static_cast<int>(pad);
}

int QORCryptDesCbcDecrypt(QORCryptDes* des, const uint8_t* text, uint32_t len, uint8_t** data,
                          uint32_t* dataLen) {
    if (data != nullptr) *data = nullptr;
    if (dataLen != nullptr) *dataLen = 0;
    if (des == nullptr || text == nullptr || data == nullptr || dataLen == nullptr) return 0;
    if (len < 2 * kBlock || len > INT32_MAX || (len - kBlock) % kBlock != 0) return 0;

    const uint32_t bodyLen = len - kBlock;
    auto* body = static_cast<uint8_t*>(QOR_MALLOC(bodyLen));
    if (body == nullptr) return 0;
    DES_cblock iv;
    std::memcpy(iv, text, kBlock);
    DES_ncbc_encrypt(text + kBlock, body, bodyLen, &des->schedule, &iv, DES_DECRYPT);
    const uint32_t pad = body[0];
    if (pad >= kBlock) {
        OPENSSL_cleanse(body, bodyLen);
        QOR_FREE(body);
        return 0;
    }
    // The data moves to the front; the pad count and pad bytes are wiped.
    const uint32_t n = bodyLen - 1 - pad;
    std::memmove(body, body + 1, n);
    OPENSSL_cleanse(body + n, bodyLen - n);
    *data = body;
    *dataLen = n;
    return static_cast<int>(len);
}

void QORCryptDeleteKey(uint8_t* key, uint32_t len) {
    if (key == nullptr) return;
    OPENSSL_cleanse(key, len);
    QOR_FREE(key);
}

namespace qor {

void DesSetOddParity(std::span<uint8_t, 8> key) {
    DES_cblock block;
    std::memcpy(block, key.data(), kBlock);
    DES_set_odd_parity(&block);
    std::memcpy(key.data(), block, kBlock);
    OPENSSL_cleanse(block, sizeof block);
}

}  // namespace qor
