// Seal plus unseal of one message between two encryption layers, in MB/s of
// message value, next to OpenSSL on the same bytes:
//
//   BM_SealUnseal/<level>/<bytes>   level 2 (HMAC-MD5) or 4 (HMAC-MD5 and
//                                   DES-CBC), a value of 1 KB or 30 KB
//   BM_OpenSsl/<level>/<bytes>      HMAC-MD5 on the sender and the receiver
//                                   side, and at level 4 EVP DES-CBC (legacy
//                                   provider) encrypt and decrypt as well
//
// The goal: the layer at 0.7 of OpenSSL or better. The process keeps freed
// memory as the agent does (qor::SetHeapRule); QOR_BENCH_DEFAULT_HEAP=1 runs
// with glibc's default, which gives the 30 KB buffers back after each message.
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/crypt/crypt.h"
#include "foundation/runtime/qoroom.h"
#include "foundation/values/objvalxdr.h"

namespace {

constexpr const char* kA = "12.1.1";
constexpr const char* kB = "12.1.2";

ObjVal* keyList(int pairs) {
    ObjVal* keys = _ObjValCreate();
    ObjVal* mac = ObjValExpand(keys);
    ObjVal* des = ObjValExpand(keys);
    for (int i = 0; i < pairs; ++i) {
        const std::vector<uint8_t> m(16, static_cast<uint8_t>(i + 1));
        const std::vector<uint8_t> d(8, static_cast<uint8_t>(i + 0x41));
        qor::UniquePtr<Octstr> mo{OctstrSetData(nullptr, m.data(), 16)};
        qor::UniquePtr<Octstr> dout{OctstrSetData(nullptr, d.data(), 8)};
        ObjValGrowOctstr(mac, mo.get());
        ObjValGrowOctstr(des, dout.get());
    }
    return keys;
}

// A message list with one OCTSTR value of n bytes.
ObjVal* message(size_t n) {
    ObjVal* m = _ObjValCreate();
    const std::vector<uint8_t> bytes(n, 0x5a);
    qor::UniquePtr<Octstr> o{OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(n))};
    ObjValGrowOctstr(m, o.get());
    return m;
}

void BM_SealUnseal(benchmark::State& state) {
    const auto level = static_cast<uint32_t>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1));
    EncryptionLayer a, b;
    a.bootstrap = [](ObjVal*, const char*) { return 0; };
    b.bootstrap = a.bootstrap;
    int delivered = 0;
    a.network = [&](const char*, ObjVal* sealed) { return b.Unseal(kA, sealed) == 0 ? 0 : 1; };
    b.receive = [&](const char*, ObjVal*, uint32_t, uint32_t) {
        ++delivered;
        return 0;
    };
    qor::UniquePtr<ObjVal> m{message(bytes)};
    (void)a.Seal(kB, 2, m.get(), 1);
    (void)b.Seal(kA, 2, m.get(), 1);
    for (int d : {qor::kCryptIncoming, qor::kCryptOutgoing}) {
        (void)a.SessionInit(kB, d, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
        (void)b.SessionInit(kA, d, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
    }
    qor::UniquePtr<ObjVal> out{keyList(1)}, in{keyList(1)};
    (void)b.SessionSetKeys(kA, in.get(), qor::kCryptIncoming);
    (void)a.SessionSetKeys(kB, out.get(), qor::kCryptOutgoing);
    for (auto _ : state)
        if (a.Seal(kB, level, m.get(), 1) != 0) {
            state.SkipWithError("seal failed");
            break;
        }
    if (delivered != static_cast<int>(state.iterations())) state.SkipWithError("lost messages");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_OpenSsl(benchmark::State& state) {
    const auto level = static_cast<uint32_t>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1));
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    if (legacy == nullptr || cipher == nullptr) {
        state.SkipWithError("DES-CBC needs OpenSSL's legacy provider");
        return;
    }
    const std::vector<uint8_t> data((bytes + 16 + 8) / 8 * 8, 0x5a);
    std::vector<uint8_t> text(data.size() + 8), back(data.size() + 8);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t iv[8] = {};
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        HMAC(EVP_md5(), key, 16, data.data(), bytes, mac, &macLength);
        if (level == 4) {
            int n = 0;
            EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, text.data(), &n, data.data(), static_cast<int>(data.size()));
            EVP_DecryptInit_ex2(ctx, cipher, key, iv, nullptr);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, back.data(), &n, text.data(), static_cast<int>(data.size()));
        }
        HMAC(EVP_md5(), key, 16, data.data(), bytes, mac, &macLength);
        benchmark::DoNotOptimize(back.data());
        benchmark::DoNotOptimize(mac);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_SealUnseal)->ArgsProduct({{2, 4}, {1024, 30000}});
BENCHMARK(BM_OpenSsl)->ArgsProduct({{2, 4}, {1024, 30000}});

int main(int argc, char** argv) {
    if (std::getenv("QOR_BENCH_DEFAULT_HEAP") == nullptr) qor::SetHeapRule();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
