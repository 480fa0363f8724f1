// OpenSSL's DSA-1024 (160-bit q) over a 20-byte digest, as "openssl speed
// dsa1024": what the signature benchmarks set their own signatures next to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

namespace qorbench {

// A DSA-1024 key (160-bit q) with its sign and verify contexts, the digest,
// and one signature of it.
struct Dsa1024 {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* signCtx = nullptr;
    EVP_PKEY_CTX* verifyCtx = nullptr;
    uint8_t digest[20] = {1, 2, 3};
    uint8_t sig[128];
    size_t sigLen = sizeof sig;

    Dsa1024() {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        EVP_PKEY_paramgen_init(pctx);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
        EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &key);
        signCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        verifyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EVP_PKEY_sign_init(signCtx);
        EVP_PKEY_verify_init(verifyCtx);
        EVP_PKEY_sign(signCtx, sig, &sigLen, digest, sizeof digest);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(pctx);
    }
    ~Dsa1024() {
        EVP_PKEY_CTX_free(signCtx);
        EVP_PKEY_CTX_free(verifyCtx);
        EVP_PKEY_free(key);
    }
    Dsa1024(const Dsa1024&) = delete;
    Dsa1024& operator=(const Dsa1024&) = delete;
};

// One signature and its verification.
inline void Dsa1024SignAndVerifyOpenSsl(benchmark::State& state) {
    Dsa1024 d;
    for (auto _ : state) {
        uint8_t sig[128];
        size_t len = sizeof sig;
        EVP_PKEY_sign(d.signCtx, sig, &len, d.digest, sizeof d.digest);
        if (EVP_PKEY_verify(d.verifyCtx, sig, len, d.digest, sizeof d.digest) != 1)
            state.SkipWithError("DSA signature does not verify");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace qorbench
