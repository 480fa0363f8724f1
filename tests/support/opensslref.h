// Test helper: OpenSSL's HMAC-MD5, what the own HMAC-MD5 and the messages
// it signs are checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cryptotest.h"

namespace qortest {

// A pointer that is never null, so an empty span is present, not absent.
inline const uint8_t* Present(const Bytes& v) {
    static const uint8_t empty = 0;
    return v.empty() ? &empty : v.data();
}

// The HMAC-MD5 of data under key, in hex.
inline std::string OpenSslHmacMd5(const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t out[16];
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, Present(key), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, Present(data), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &len, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return Hex(out, len);
}

}  // namespace qortest
