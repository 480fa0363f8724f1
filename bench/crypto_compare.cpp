// The crypto interface next to OpenSSL in one run. MD5 and HMAC-MD5 are our
// own code against OpenSSL's (assembler) MD5; the DES-CBC text runs on
// OpenSSL's DES either way, so it should match EVP des-cbc.
#include <cstdint>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/security/md5.h"
#include "agent/security/qorcrypt.h"
#include "foundation/runtime/qormem.h"

namespace {

std::vector<uint8_t> payload(int64_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

const uint8_t kKey[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                          0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

void Md5Own(benchmark::State& state) {
    const auto data = payload(state.range(0));
    for (auto _ : state) {
        uint8_t* digest = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(
            QORCryptMD5Compute(data.data(), static_cast<uint32_t>(data.size()), &digest, &len));
        QORCryptDigestDelete(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Md5OpenSsl(benchmark::State& state) {
    const auto data = payload(state.range(0));
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    for (auto _ : state) {
        uint8_t digest[16];
        unsigned int len = 0;
        benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), digest, &len, md5, nullptr));
    }
    EVP_MD_free(md5);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void HmacMd5Own(benchmark::State& state) {
    const auto data = payload(state.range(0));
    for (auto _ : state) {
        uint8_t* mac = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(QORCryptHmacMD5Compute(
            data.data(), static_cast<uint32_t>(data.size()), kKey, sizeof kKey, &mac, &len));
        QORCryptDigestDelete(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One MAC context kept across messages, keyed anew for each (as each message
// may come under another session key).
void HmacMd5OpenSsl(benchmark::State& state) {
    const auto data = payload(state.range(0));
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    char digestName[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                           OSSL_PARAM_construct_end()};
    for (auto _ : state) {
        uint8_t mac[16];
        size_t len = 0;
        EVP_MAC_init(ctx, kKey, sizeof kKey, params);
        EVP_MAC_update(ctx, data.data(), data.size());
        benchmark::DoNotOptimize(EVP_MAC_final(ctx, mac, &len, sizeof mac));
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DesTextOwn(benchmark::State& state) {
    const auto data = payload(state.range(0));
    QORCryptDes* des = QORCryptDesInit(kKey);
    for (auto _ : state) {
        uint8_t* text = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(QORCryptDesCbcEncrypt(
            des, data.data(), static_cast<uint32_t>(data.size()), &text, &len));
        QOR_FREE(text);
    }
    QORCryptDesDelete(des);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DesCbcOpenSslEvp(benchmark::State& state) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    if (legacy == nullptr || cipher == nullptr) {
        state.SkipWithError("DES-CBC needs OpenSSL's legacy provider");
        return;
    }
    // Whole blocks, as the text's encrypted part is.
    const auto data = payload((state.range(0) + 8) / 8 * 8);
    std::vector<uint8_t> out(data.size() + 8);
    const uint8_t iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex2(ctx, cipher, kKey, iv, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Md5Own)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(Md5OpenSsl)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(HmacMd5Own)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(HmacMd5OpenSsl)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(DesTextOwn)->Arg(1024);
BENCHMARK(DesCbcOpenSslEvp)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
