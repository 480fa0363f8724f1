// A full key exchange between two exchange adapters in one process (the real
// dispatcher and timer adapter, the certificate agreement answered at once,
// the encryption layer's session operations left out), wall and CPU time; and
// its Diffie-Hellman steps next to OpenSSL's BN_mod_exp_mont with the same
// 1024-bit modulus and exponent.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <openssl/bn.h>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "agent/kernel/services/timerser.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/qorcrypt.h"
#include "agent/security/keyexch/lock.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "tests/support/lockbus.h"

using namespace qor;

namespace {

constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
// Both key exchange adapters live in one dispatcher. A is installed under the module's own id, so
// B needs an instance id of its own.
constexpr const char* kInstanceB = "1.2.4.77";

namespace bus = qortest::lockbus;

// References to the bus's own variables, not copies: a side set here is the side the bus code
// sees.
std::deque<Message*>& g_queue = bus::queue;
std::string& g_side = bus::side;

UniquePtr<ObjId> id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}
using bus::IsModule;
std::string text(ObjId* i) {
    return i != nullptr ? ObjIdRawString(i) : "";
}

// Both ends of the exchange plus the timer they share. The constructor changes state of the whole
// process: the working folder, the dispatcher's slots and the local robot. After that deliver
// moves the queued messages between the adapters.
struct TwoAdapters {
    ObjVal *timer, *a, *b;

    TwoAdapters() {
        std::string dir =
            (std::filesystem::temp_directory_path() / "keyexch_bench_XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) std::abort();
        (void)AdapterTypeRegister(GetModule("timer"), &TimerService);
        (void)AdapterTypeRegister(GetModule("LocalKeyExchangeAdapter"), &LockService);
        DispatchSetup(kDispatchSlotRequest, bus::Request);
        DispatchSetup(kDispatchSlotReply, bus::Reply);
        SetLocalRobot(kA);
        DispatchInit();
        install(GetModule("timer"), "timer");
        timer = DispatchGetAdapter(GetModule("timer"));
        // The side is set before an adapter is installed, so its start-up code already runs as the
        // agent it belongs to. For B the local robot is switched as well.
        g_side = kA;
        install(GetModule("LocalKeyExchangeAdapter"), "LocalKeyExchangeAdapter");
        a = DispatchGetAdapter(GetModule("LocalKeyExchangeAdapter"));
        SetLocalRobot(kB);
        g_side = kB;
        install(id(kInstanceB).get(), "LocalKeyExchangeAdapter");
        b = DispatchGetAdapter(id(kInstanceB).get());
        // The local robot stays A from here on; during the exchange it is g_side that tells the
        // two agents apart.
        SetLocalRobot(kA);
    }
    static void install(ObjId* instance, const char* module) {
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ObjValAddClass(object.get(), ObjIdRawString(GetModule(module)));
        DispatchInstallAdapter(instance, object.get(), nullptr);
    }
    // Any name other than kA gives B.
    ObjVal* side(const std::string& agent) const { return agent == kA ? a : b; }

    // Handles messages in the order they were queued until none are left. A handler may queue
    // further messages, so the front one is taken off before it is handled and the queue is tested
    // afresh on each turn.
    void deliver() {
        while (!g_queue.empty()) {
            Message* m = g_queue.front();
            g_queue.pop_front();
            ObjId *destAgent = nullptr, *destAdapter = nullptr, *srcAgent = nullptr;
            MessageGetDestination(m, &destAgent, &destAdapter);
            MessageGetSource(m, &srcAgent, nullptr);
            const bool request = MessageGetType(m) == kMessageRequest;
            if (IsModule(destAdapter, "timer")) {
                g_side = text(srcAgent);
                request ? TimerServRequest(timer, m) : TimerServReply(timer, m);
            } else if (IsModule(destAdapter, "Local Certificate Manager")) {
                // The agreement is taken as done at once.
                UniquePtr<ObjVal> params = bus::AnswerPkep(m, text(srcAgent));
                bus::Continue(params.get(), text(srcAgent));
            } else {
                g_side = text(destAgent);
                request ? LockRequest(side(g_side), m) : LockReply(side(g_side), m);
            }
        }
    }
};

// The session operations only count the outgoing keys each side sets.
int g_activated = 0;
// An exchange that works makes each side set its outgoing keys once, which is why FullExchange
// expects exactly 2. A lower count means that a side got no keys.
int countKeys(const char*, ObjVal* keys, int direction) {
    ObjValClear(keys);
    if (direction == 1) ++g_activated;
    return 0;
}
const LockCryptBinding kCounting{nullptr, nullptr, nullptr, countKeys, nullptr, nullptr};

void FullExchange(benchmark::State& state) {
    // The binding is in place before the adapters are built and before any exchange can reach the
    // session operations.
    LockSetCryptBinding(&kCounting);
    // Static because the library may call this function several times while it looks for an
    // iteration count; the adapters are built once, outside the timed loop.
    static TwoAdapters two;
    for (auto _ : state) {
        g_activated = 0;
        g_side = kA;
        // The iteration before left keys agreed on both sides. Each adapter is told as its own
        // agent, so g_side changes with it. These resets lie inside the timed loop and are part of
        // the figure.
        LockProcessAlert(two.a, kB, 4);  // both back to idle
        g_side = kB;
        LockProcessAlert(two.b, kA, 4);
        g_side = kA;
        LockInitialKeyExchange(two.a, kB);
        two.deliver();
        if (g_activated != 2) state.SkipWithError("no keys agreed");
    }
}

// The Diffie-Hellman steps of one side: a key part, then the shared key.
struct Dh {
    // The struct owns the generator, the group and both halves of the key part. The raw pointers
    // are freed in the destructor, so a copy of a Dh would free them twice.
    UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    UniquePtr<QORCryptDH> dh;
    uint8_t *x = nullptr, *y = nullptr;
    uint32_t xLen = 0, yLen = 0;
    Dh() {
        uint8_t *p = nullptr, *g = nullptr;
        uint32_t pLen = 0, gLen = 0;
        if (QORCryptDHGetConstants(&p, &pLen, &g, &gLen) != 0) std::abort();
        dh.reset(QORCryptDHNew(p, pLen, g, gLen));
        // The constants were allocated for this caller and are released once the group object has
        // been built from them.
        QOR_FREE(p);
        QOR_FREE(g);
        if (QORCryptDHGenKeyPart(dh.get(), gen.get(), 1024, &x, &xLen, &y, &yLen) != 0)
            std::abort();
    }
    ~Dh() {
        // The private half goes back through the key routine, which takes its length; the public
        // half is ordinary memory.
        QORCryptDeleteKey(x, xLen);
        QOR_FREE(y);
    }
};

void DhKeyPart(benchmark::State& state) {
    static TwoAdapters two;  // its working folder holds the generator's state
    // Must come after the adapters, whose constructor changes the working folder. The group and
    // generator are set up here, outside the timed loop.
    Dh d;
    for (auto _ : state) {
        uint8_t *x = nullptr, *y = nullptr;
        uint32_t xLen = 0, yLen = 0;
        if (QORCryptDHGenKeyPart(d.dh.get(), d.gen.get(), 1024, &x, &xLen, &y, &yLen) != 0)
            state.SkipWithError("no key part");
        // Both halves are released on each turn, so memory does not grow with the iteration count;
        // the release is part of the measured time.
        QORCryptDeleteKey(x, xLen);
        QOR_FREE(y);
    }
}

void DhSharedKey(benchmark::State& state) {
    static TwoAdapters two;
    Dh d;
    for (auto _ : state) {
        uint8_t* key = nullptr;
        uint32_t keyLen = 0;
        // The side's own public half stands in for the peer's. It is an element of the same group
        // and of the same size, so the exponentiation costs as much as with a real peer, and no
        // second key part is needed.
        if (QORCryptDHMakeKey(d.dh.get(), d.x, d.xLen, d.y, d.yLen, 64, &key, &keyLen) != 0)
            state.SkipWithError("no key");
        QORCryptDeleteKey(key, keyLen);
    }
}

// One modular exponentiation of the same sizes on OpenSSL's BN.
void DhStepBn(benchmark::State& state) {
    BN_CTX* ctx = BN_CTX_new();
    // p starts as null because BN_dec2bn allocates the number itself in that case; the others are
    // allocated first and filled afterwards.
    BIGNUM *p = nullptr, *g = BN_new(), *x = BN_new(), *y = BN_new();
    BN_dec2bn(&p, kGroupPrimeDecimal);
    BN_set_word(g, 3);
    // One exponent is drawn for the whole run. Its top bit may be zero, so it has at most 1024
    // bits.
    BN_rand(x, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    // The precomputation for the modulus, which must be odd, is done once here, so the loop
    // measures the exponentiation alone.
    BN_MONT_CTX_set(mont, p, ctx);
    for (auto _ : state) BN_mod_exp_mont(y, g, x, p, ctx, mont);
    BN_MONT_CTX_free(mont);
    BN_free(p);
    BN_free(g);
    BN_free(x);
    BN_free(y);
    BN_CTX_free(ctx);
}

}  // namespace

// Wall time decides how many iterations are run; the CPU time is still reported beside it.
BENCHMARK(FullExchange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DhKeyPart)->Unit(benchmark::kMillisecond);
BENCHMARK(DhSharedKey)->Unit(benchmark::kMillisecond);
BENCHMARK(DhStepBn)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
