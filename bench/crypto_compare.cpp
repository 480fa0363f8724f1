// The crypto interface next to OpenSSL in one run. MD5 and HMAC-MD5 are our
// own code against OpenSSL's (assembler) MD5; the DES-CBC text runs on
// OpenSSL's DES either way, so it should match EVP des-cbc. ElGamal signing
// and verifying stand next to OpenSSL's DSA-1024 and next to the same ElGamal
// computed with OpenSSL's BN.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/elgamal.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/init.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/md5.h"
#include "agent/security/crypto/qorcrypt.h"
#include "bench/dsacompare.h"
#include "foundation/runtime/qormem.h"

namespace {

// Times digest, MAC, cipher and signature calls over repeatable input, pairing the in-house
// routines with OpenSSL doing comparable work. Contexts, keys and fetched algorithms are made
// before a loop starts, so the loop holds only the repeated work. The signature benchmarks share
// keys through elGamal() and dsa(), which build their object on the first call and keep it for the
// process, while BnElGamal is made anew in each benchmark that uses it. Building the ElGamal state
// also changes the process's working directory for whatever runs later.
std::vector<uint8_t> payload(int64_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    // The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 269 - 256 = 13. As 131 is odd, all
    // 256 byte values occur before the pattern repeats.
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
        // The digest comes back through a pointer and is deleted inside the loop, so handing over
        // and releasing the result is part of the measured cost.
        QORCryptDigestDelete(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Md5OpenSsl(benchmark::State& state) {
    const auto data = payload(state.range(0));
    // Fetched once, so that the loop does not pay for an algorithm lookup on each digest.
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
    // OSSL_PARAM keeps only the pointer, so digestName must outlive params. The length 0 tells
    // OpenSSL to take strlen of the name.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                           OSSL_PARAM_construct_end()};
    for (auto _ : state) {
        uint8_t mac[16];
        size_t len = 0;
        // Passing the key again restarts the context, so a pass carries nothing over from the
        // message before it.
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
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // it has to be loaded by hand next to the legacy provider.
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
        // Padding is switched off after the init call, which sets up the context. The data is
        // whole blocks already, so the update call encrypts everything and no final call is
        // needed.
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

// The signing key, made once; the random state file lives in a scratch folder.
struct ElGamalSetup {
    QORCryptGen* gen = nullptr;
    QORCryptPKCS* signer = nullptr;
    QORCryptPKCS* verifier = nullptr;
    // Declared before signature and filled before the constructor body runs, which signs these 300
    // bytes.
    std::vector<uint8_t> data = payload(300);
    std::vector<uint8_t> signature;

    ElGamalSetup() {
        std::string dir = (std::filesystem::temp_directory_path() / "crypto_bench_XXXXXX").string();
        // mkdtemp replaces the X's inside dir itself, so chdir sees the real folder name. This
        // comes before the generator is made, so that files named relative to the working
        // directory land in the scratch folder.
        if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) std::abort();
        gen = QORCryptBBSGenerator();
        signer = QORCryptPKCSCreate(QORCRYPT_ELGAMAL_SIGNER, 1);
        verifier = QORCryptPKCSCreate(QORCRYPT_ELGAMAL_SIGNER, 0);
        PackedKey *priv = nullptr, *pub = nullptr;
        // Only the signer gets the private key and the verifier gets the public one, so a
        // verification that succeeds shows that the two halves match.
        if (QORCryptPKCSKeyPairGen(signer, gen, 1024, &priv, &pub) != 0 ||
            QORCryptPKCSImportKey(signer, priv) != 0 || QORCryptPKCSImportKey(verifier, pub) != 0)
            std::abort();
        PackedKeyDestroy(priv);
        PackedKeyDestroy(pub);
        uint8_t* sig = nullptr;
        uint32_t len = 0;
        if (QORCryptPKCSSign(signer, data.data(), 300, &sig, &len) != 0) std::abort();
        // Copied into the vector because sig is released on the next line, while ElGamalVerifyOwn
        // needs the signature for the rest of the process.
        signature.assign(sig, sig + len);
        QORCryptSignatureDel(sig);
    }
};

// The first caller pays for key generation. Callers fetch the reference ahead of their timed loop,
// so that cost stays out of the results.
ElGamalSetup& elGamal() {
    static ElGamalSetup setup;
    return setup;
}

// A whole signature: the nonce from a fresh generator engine (a state file
// read and written), then the arithmetic.
void ElGamalSignOwn(benchmark::State& state) {
    ElGamalSetup& s = elGamal();
    for (auto _ : state) {
        uint8_t* sig = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(QORCryptPKCSSign(s.signer, s.data.data(), 300, &sig, &len));
        QORCryptSignatureDel(sig);
    }
}

// The arithmetic of a signature alone, with a fixed nonce.
void ElGamalSignArithmetic(benchmark::State& state) {
    ElGamalSetup& s = elGamal();
    PackedKey* priv = QORCryptPKCSExportKey(s.signer);
    qor::WorkStack stack(100000);
    Integer x = UnpackInteger(priv->bytes, priv->length);
    // k is P - 4: odd, since P is odd, and almost as large as P, so g^k costs a full-length
    // exponentiation.
    Integer k = Isub(atoI(qor::kGroupPrimeDecimal, 10), Iushort(4));
    for (auto _ : state) {
        // The frame is opened anew in each pass, while x and k are made outside it and stay usable
        // through the whole loop.
        qor::StackFrame frame;
        benchmark::DoNotOptimize(qor::ElGamalSignWithNonce(x, k, s.data));
    }
    PackedKeyDestroy(priv);
}

// Verifies the one signature made in ElGamalSetup over and over. Only a result of 1 counts as
// valid; anything else marks the run as failed.
void ElGamalVerifyOwn(benchmark::State& state) {
    ElGamalSetup& s = elGamal();
    for (auto _ : state) {
        const int ok = QORCryptPKCSVerify(s.verifier, s.data.data(), 300, s.signature.data(),
                                          static_cast<uint32_t>(s.signature.size()));
        if (ok != 1) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
}

// The same ElGamal on OpenSSL's BN: r = g^k; s = k^-1 (h - x r) mod (P - 1);
// verify y^r r^s = g^h with one two-base and one single exponentiation.
struct BnElGamal {
    BN_CTX* ctx = BN_CTX_new();
    // p starts null because BN_dec2bn allocates the number itself. pm1 holds P - 1, the modulus
    // for exponents, since g^(P-1) = 1 mod P.
    BIGNUM *p = nullptr, *pm1 = BN_new(), *g = BN_new(), *x = BN_new(), *y = BN_new();
    BIGNUM *h = BN_new(), *r = BN_new(), *s = BN_new();
    // Montgomery arithmetic needs an odd modulus, so this context serves the powers mod P, while
    // the steps mod P - 1, which is even, use the plain BN_mod functions.
    BN_MONT_CTX* mont = BN_MONT_CTX_new();

    BnElGamal() {
        BN_dec2bn(&p, qor::kGroupPrimeDecimal);
        BN_copy(pm1, p);
        BN_sub_word(pm1, 1);
        BN_set_word(g, 11);
        BN_MONT_CTX_set(mont, p, ctx);
        BN_rand_range(x, pm1);
        BN_mod_exp_mont(y, g, x, p, ctx, mont);
        // A random number below P - 1 takes the place of a message hash, so no hashing is timed
        // here.
        BN_rand_range(h, pm1);
        // Fills r and s, so that verify() has a signature to check even if the benchmark never
        // calls sign().
        sign();
    }
    void sign() {
        BIGNUM* k = BN_CTX_get(ctx);
        BIGNUM* t = BN_CTX_get(ctx);
        BN_CTX_start(ctx);
        do {
            BN_rand_range(k, pm1);
            // P - 1 is even, so an even k has no inverse. Setting the low bit avoids those draws
            // and keeps k below P - 1; the loop draws again if k shares another factor with it.
            BN_set_bit(k, 0);
        } while (BN_mod_inverse(t, k, pm1, ctx) == nullptr);
        BN_mod_exp_mont(r, g, k, p, ctx, mont);
        BIGNUM* xr = BN_new();
        BN_mod_mul(xr, x, r, pm1, ctx);
        BN_mod_sub(xr, h, xr, pm1, ctx);
        // With toy numbers P = 23, g = 11, x = 3, k = 5, h = 7: r = 11^5 mod 23 = 5, h - x r = -8
        // = 14 mod 22, the inverse of 5 is 9, and s = 9 * 14 mod 22 = 16.
        BN_mod_mul(s, t, xr, pm1, ctx);
        BN_free(xr);
        BN_CTX_end(ctx);
    }
    bool verify() {
        BIGNUM* lhs = BN_new();
        BIGNUM* rhs = BN_new();
        // Both sides agree because x r + k s = h mod (P - 1). In the toy case y = 11^3 mod 23 =
        // 20, so 20^5 * 5^16 = 10 * 3 = 7 mod 23, and 11^7 is 7 as well.
        BN_mod_exp2_mont(lhs, y, r, r, s, p, ctx, mont);
        BN_mod_exp_mont(rhs, g, h, p, ctx, mont);
        const bool ok = BN_cmp(lhs, rhs) == 0;
        BN_free(lhs);
        BN_free(rhs);
        return ok;
    }
};

void ElGamalSignBn(benchmark::State& state) {
    BnElGamal e;
    for (auto _ : state) e.sign();
}

void ElGamalVerifyBn(benchmark::State& state) {
    BnElGamal e;
    for (auto _ : state)
        if (!e.verify()) state.SkipWithError("BN signature does not verify");
}

using Dsa = qorbench::Dsa1024;

Dsa& dsa() {
    static Dsa d;
    return d;
}

void Dsa1024SignOpenSsl(benchmark::State& state) {
    Dsa& d = dsa();
    for (auto _ : state) {
        uint8_t sig[128];
        // Reset in each pass because EVP_PKEY_sign reads len as the room in sig and overwrites it
        // with the length of the signature.
        size_t len = sizeof sig;
        benchmark::DoNotOptimize(EVP_PKEY_sign(d.signCtx, sig, &len, d.digest, sizeof d.digest));
    }
}

void Dsa1024VerifyOpenSsl(benchmark::State& state) {
    Dsa& d = dsa();
    for (auto _ : state)
        if (EVP_PKEY_verify(d.verifyCtx, d.sig, d.sigLen, d.digest, sizeof d.digest) != 1)
            state.SkipWithError("DSA signature does not verify");
}

// Arguments are message bytes. MD5 pads into 64-byte blocks, so 64 bytes take 2 block steps, 1024
// take 17 and 8192 take 129.
BENCHMARK(Md5Own)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(Md5OpenSsl)->Arg(64)->Arg(1024)->Arg(8192);
// HMAC adds a key block to the inner hash and a two-block outer hash: 64 bytes cost 3 + 2 = 5
// block steps and 8192 cost 130 + 2 = 132, so the overhead shows mainly on short messages.
BENCHMARK(HmacMd5Own)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(HmacMd5OpenSsl)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(DesTextOwn)->Arg(1024);
BENCHMARK(DesCbcOpenSslEvp)->Arg(1024);
// Benchmarks run in the order of registration, which puts the signing results side by side,
// followed by the verifying ones.
BENCHMARK(ElGamalSignOwn)->Unit(benchmark::kMillisecond);
BENCHMARK(ElGamalSignArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(ElGamalSignBn)->Unit(benchmark::kMillisecond);
BENCHMARK(Dsa1024SignOpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(ElGamalVerifyOwn)->Unit(benchmark::kMillisecond);
BENCHMARK(ElGamalVerifyBn)->Unit(benchmark::kMillisecond);
BENCHMARK(Dsa1024VerifyOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
