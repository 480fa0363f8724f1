// The Integer arithmetic at 1024 bits, the prime search and the random
// generator, each next to OpenSSL (BN, RAND) and GMP in the same run.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/security/crypto/bbs.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/modular.h"
#include "agent/security/crypto/montgomery.h"
#include "agent/security/crypto/prime.h"

namespace {

// The 1024-bit prime of RFC 2409, group 2.
const char* kPrime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// Operands below the prime, the same for every library: three bases and
// three full-length exponents, as hexadecimal.
struct Operands {
    std::string p = kPrime;
    std::vector<std::string> values;
    // Entries 0 to 2 serve as bases and 3 to 5 as exponents. The fixed seed gives the same six
    // numbers on every run, so results from different runs and libraries rest on equal work.
    Operands() {
        std::mt19937_64 rng(42);
        for (int i = 0; i < 6; ++i) {
            // 256 hex digits starting with 7 (binary 0111) make a number of exactly 1023 bits. The
            // prime starts with F, so each value is below it and needs no reduction first.
            std::string hex = "7";  // below the prime's top digit
            for (int d = 1; d < 256; ++d) hex += "0123456789abcdef"[rng() % 16];
            values.push_back(hex);
        }
    }
};
const Operands& operands() {
    static Operands o;
    return o;
}

// --- this library -------------------------------------------------------

struct Ours {
    // Must stay the first member: members are initialised in declaration order, so the work stack
    // exists before atoI creates p and the constructor fills v.
    qor::WorkStack stack{100000};
    Integer p = atoI(operands().p.c_str(), 16);
    std::vector<Integer> v;
    uint16_t table[qor::kMontTableWords];
    Ours() {
        for (const std::string& s : operands().values) v.push_back(atoI(s.c_str(), 16));
        // A nonzero result means the table could not be built, and the run stops rather than time
        // a table that isn't usable.
        if (qor::MontTableCompute(p, table) != 0) std::abort();
    }
};

void BM_Ours_Powmod(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        // The frame covers one iteration only, while the operands in o are created before it and
        // outlive it. The same pattern is used in the other loops of this library.
        qor::StackFrame frame;
        benchmark::DoNotOptimize(Ipowmod(o.v[0], o.v[3], o.p));
    }
}
BENCHMARK(BM_Ours_Powmod);

// The table is computed once in the constructor of Ours, so the loop times the exponentiation
// without that setup. The OpenSSL counterpart is BM_OpenSSL_BN_mod_exp_mont, which also reuses a
// prepared context.
void BM_Ours_PowmodMontgomeryTable(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        qor::StackFrame frame;
        benchmark::DoNotOptimize(Ipowmod_nMont(o.v[0], o.v[3], o.table));
    }
}
BENCHMARK(BM_Ours_PowmodMontgomeryTable);

void BM_Ours_Powmod3(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        qor::StackFrame frame;
        benchmark::DoNotOptimize(
            Ipowmod3_nMont(o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5], o.table));
    }
}
BENCHMARK(BM_Ours_Powmod3);

void BM_Ours_Mulmod(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        qor::StackFrame frame;
        benchmark::DoNotOptimize(Imulmod(o.v[0], o.v[1], o.p));
    }
}
BENCHMARK(BM_Ours_Mulmod);

// The plain product without reduction. Two 1023-bit factors that start with the hex digit 7 give a
// product of 2046 bits, so the difference from Mulmod shows what the reduction costs.
void BM_Ours_Mul(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        qor::StackFrame frame;
        benchmark::DoNotOptimize(Imul(o.v[0], o.v[1]));
    }
}
BENCHMARK(BM_Ours_Mul);

// An inverse exists for this operand because the modulus is prime and the value lies between zero
// and it.
void BM_Ours_Invmod(benchmark::State& state) {
    Ours o;
    for (auto _ : state) {
        qor::StackFrame frame;
        benchmark::DoNotOptimize(Iinvmod(o.v[0], o.p));
    }
}
BENCHMARK(BM_Ours_Invmod);

void BM_Ours_BlumPrime512(benchmark::State& state) {
    qor::WorkStack stack(100000);
    // The generator lives outside the loop, so each iteration searches from another seed and the
    // result is an average over searches of different length. The fixed start value 7 repeats the
    // same sequence of seeds on each run.
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        qor::StackFrame frame;
        Integer seed = qor::IntegerAlloc(32);
        // Fills 32 words of 16 bits, 512 bits in all. The digits start at index 2; the two words
        // before them stay as IntegerAlloc left them.
        for (int i = 0; i < 32; ++i) seed[2 + i] = static_cast<uint16_t>(rng());
        benchmark::DoNotOptimize(blum_prime(512, seed));
    }
}
BENCHMARK(BM_Ours_BlumPrime512)->Unit(benchmark::kMillisecond);

// The generator works in a scratch folder of its own.
class Scratch {
  public:
    Scratch() : previous_(std::filesystem::current_path()) {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal. dir_ takes its own copy of the path before the array goes out of
        // scope.
        char path[] = "/tmp/integer_bench_XXXXXX";
        dir_ = ::mkdtemp(path);
        // Changes the working directory of the whole process, so a relative name such as BBSstate
        // now refers to this folder.
        std::filesystem::current_path(dir_);
    }
    ~Scratch() {
        // Returns to the previous folder first, so the process is no longer inside the folder when
        // it is deleted.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }

  private:
    std::filesystem::path previous_, dir_;
};

// A 128-byte draw (an ElGamal nonce) with the state file's read and write.
void BM_Ours_BBSDraw128(benchmark::State& state) {
    // Declared before the engine, so it is destroyed after it: the engine closes while its folder
    // still exists.
    Scratch scratch;
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    std::vector<uint8_t> out(128);
    for (auto _ : state) BBSSysCompute(engine.get(), out.size(), out.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
// Wall-clock time is used because the file access includes waiting that CPU time would leave out.
BENCHMARK(BM_Ours_BBSDraw128)->UseRealTime();

// Opening an engine over an existing state, as every signature does.
void BM_Ours_BBSOpen(benchmark::State& state) {
    Scratch scratch;
    // An untimed first open and close, so that the loop starts with the state already present and
    // doesn't measure the prime search.
    BBSSysExit(BBSSysInit());
    for (auto _ : state) BBSSysExit(BBSSysInit());
}
BENCHMARK(BM_Ours_BBSOpen)->UseRealTime();

// The first engine without a state file: two 512-bit Blum primes.
void BM_Ours_BBSColdStart(benchmark::State& state) {
    Scratch scratch;
    for (auto _ : state) {
        // Removing the state forces the full start in each iteration. On the first pass there is
        // no such file yet, which remove reports by returning false and not as an error.
        std::filesystem::remove("BBSstate");
        BBSSysExit(BBSSysInit());
    }
}
BENCHMARK(BM_Ours_BBSColdStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- OpenSSL ------------------------------------------------------------

struct Ssl {
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    // BN_hex2bn allocates a new number only when the pointer it receives is null, so p starts as
    // null; the same holds for b, which is declared anew for each operand.
    BIGNUM* p = nullptr;
    std::vector<BIGNUM*> v;
    Ssl() {
        BN_hex2bn(&p, operands().p.c_str());
        for (const std::string& s : operands().values) {
            BIGNUM* b = nullptr;
            BN_hex2bn(&b, s.c_str());
            v.push_back(b);
        }
        // Must follow the conversion of p, since the context is derived from the modulus.
        BN_MONT_CTX_set(mont, p, ctx);
    }
    ~Ssl() {
        for (BIGNUM* b : v) BN_free(b);
        BN_free(p);
        BN_MONT_CTX_free(mont);
        BN_CTX_free(ctx);
    }
};

void BM_OpenSSL_BN_mod_exp(benchmark::State& state) {
    Ssl s;
    BIGNUM* r = BN_new();
    // Same base, exponent and modulus as BM_Ours_Powmod and BM_GMP_mpz_powm. No prepared context
    // is passed, so any setup for the modulus falls into the timed call.
    for (auto _ : state) BN_mod_exp(r, s.v[0], s.v[3], s.p, s.ctx);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_mod_exp);

void BM_OpenSSL_BN_mod_exp_mont(benchmark::State& state) {
    Ssl s;
    BIGNUM* r = BN_new();
    for (auto _ : state) BN_mod_exp_mont(r, s.v[0], s.v[3], s.p, s.ctx, s.mont);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_mod_exp_mont);

// Three bases: two simultaneously, one alone, and their product.
void BM_OpenSSL_BN_mod_exp2_mont_and_one(benchmark::State& state) {
    Ssl s;
    BIGNUM *r = BN_new(), *t = BN_new();
    for (auto _ : state) {
        // Computes v0^v3 * v1^v4 into r and v2^v5 into t, then multiplies them modulo p. The
        // result may overwrite r because BN_mod_mul allows its output to be one of the inputs.
        BN_mod_exp2_mont(r, s.v[0], s.v[3], s.v[1], s.v[4], s.p, s.ctx, s.mont);
        BN_mod_exp_mont(t, s.v[2], s.v[5], s.p, s.ctx, s.mont);
        BN_mod_mul(r, r, t, s.p, s.ctx);
    }
    BN_free(r);
    BN_free(t);
}
BENCHMARK(BM_OpenSSL_BN_mod_exp2_mont_and_one);

void BM_OpenSSL_BN_mod_mul(benchmark::State& state) {
    Ssl s;
    BIGNUM* r = BN_new();
    for (auto _ : state) BN_mod_mul(r, s.v[0], s.v[1], s.p, s.ctx);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_mod_mul);

void BM_OpenSSL_BN_mul(benchmark::State& state) {
    Ssl s;
    BIGNUM* r = BN_new();
    for (auto _ : state) BN_mul(r, s.v[0], s.v[1], s.ctx);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_mul);

void BM_OpenSSL_BN_mod_inverse(benchmark::State& state) {
    Ssl s;
    BIGNUM* r = BN_new();
    for (auto _ : state) BN_mod_inverse(r, s.v[0], s.p, s.ctx);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_mod_inverse);

void BM_OpenSSL_BN_generate_prime512(benchmark::State& state) {
    BIGNUM* r = BN_new();
    // The zero asks for an ordinary prime rather than a safe one, and no remainder is required. A
    // Blum prime must also be 3 modulo 4, so the search in BM_Ours_BlumPrime512 has fewer numbers
    // to accept.
    for (auto _ : state) BN_generate_prime_ex(r, 512, 0, nullptr, nullptr, nullptr);
    BN_free(r);
}
BENCHMARK(BM_OpenSSL_BN_generate_prime512)->Unit(benchmark::kMillisecond);

// Draws the same 128 bytes as BM_Ours_BBSDraw128, but without a state file, so that difference is
// part of the comparison.
void BM_OpenSSL_RAND_bytes128(benchmark::State& state) {
    std::vector<uint8_t> out(128);
    for (auto _ : state) RAND_bytes(out.data(), static_cast<int>(out.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_OpenSSL_RAND_bytes128);

// --- GMP ----------------------------------------------------------------

struct Gmp {
    // Each mpz_t needs its own init before use and its own clear at the end; the constructor and
    // destructor cover p, r and all six operands.
    mpz_t p, r, v[6];
    Gmp() {
        mpz_init_set_str(p, operands().p.c_str(), 16);
        mpz_init(r);
        for (int i = 0; i < 6; ++i) mpz_init_set_str(v[i], operands().values[i].c_str(), 16);
    }
    ~Gmp() {
        mpz_clear(p);
        mpz_clear(r);
        // The reference is required, since mpz_t is an array type and can't be copied in a loop
        // variable.
        for (mpz_t& x : v) mpz_clear(x);
    }
};

void BM_GMP_mpz_powm(benchmark::State& state) {
    Gmp g;
    for (auto _ : state) mpz_powm(g.r, g.v[0], g.v[3], g.p);
}
BENCHMARK(BM_GMP_mpz_powm);

void BM_GMP_mpz_mul_mod(benchmark::State& state) {
    Gmp g;
    for (auto _ : state) {
        // r first takes the full product and is then reduced in place, which GMP allows. It keeps
        // the larger storage after the first pass, so later iterations don't have to grow it
        // again.
        mpz_mul(g.r, g.v[0], g.v[1]);
        mpz_mod(g.r, g.r, g.p);
    }
}
BENCHMARK(BM_GMP_mpz_mul_mod);

void BM_GMP_mpz_mul(benchmark::State& state) {
    Gmp g;
    for (auto _ : state) mpz_mul(g.r, g.v[0], g.v[1]);
}
BENCHMARK(BM_GMP_mpz_mul);

}  // namespace

BENCHMARK_MAIN();
