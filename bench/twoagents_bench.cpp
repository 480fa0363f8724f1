// Requests per second between two agent processes on loopback (the test
// build gdagent: agent A's gdsource keeps a window of requests to agent B's
// gdsink, which answers each at once), in the same run:
//
//   BM_TwoAgents/1   guaranty NONE: no guaranty, nothing stored
//   BM_TwoAgents/4   GUARANTEED: each request stored in the message table
//                    before it goes and removed when its answer is in
//   BM_SealedAgents/<guaranty>/<security>/<bytes>
//                    the same with the requests sealed at security level 1,
//                    2 or 4 (keys from a key file, gdkeys) and a value of 1 KB
//                    or 30 KB
//   BM_Relp/<tls>/<bytes>
//                    where librelp is installed: syslog messages of 1 KB or
//                    30 KB from a librelp client (this process) to a librelp
//                    server (a child process), the client keeping a window
//                    of 64 unacknowledged; plain (0) or over TLS (1, OpenSSL,
//                    both sides showing a self-signed certificate made for
//                    the run and checking the other's name)
//
// The agents are timed from the tenth of the requests answered to the last
// (the start-up of the agents left out); RELP from the first message sent,
// once connected, to the last received.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#ifdef QOR_HAVE_RELP
extern "C" {  // the header declares C functions without saying so
#include <librelp.h>
}
#endif

#include <benchmark/benchmark.h>

#include "tests/support/gdagents.h"

namespace {

using namespace gdagents;

constexpr uint32_t kTotal = 5000;
constexpr uint32_t kWindow = 64;

// Key files for both agents (mode 0600): four pairs each way, each serving
// 10001 messages.
void writeKeys(Agent& a, Agent& b) {
    std::string forA, forB;
    for (int i = 0; i < 8; ++i) {
        const std::string pair = std::string(32, static_cast<char>('a' + i % 6)) + " " +
                                 std::string(16, static_cast<char>('1' + i)) + "\n";
        const bool ab = i < 4;
        forA += b.id() + " 10000" + (ab ? " out " : " in ") + pair;
        forB += a.id() + " 10000" + (ab ? " in " : " out ") + pair;
    }
    for (auto [agent, text] : {std::pair{&a, forA}, std::pair{&b, forB}}) {
        WriteFile(agent->dir() / "keys", text);
        fs::permissions(agent->dir() / "keys", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
}

void run(benchmark::State& state, uint32_t level, uint32_t security, uint32_t bytes) {
    fs::path base = fs::temp_directory_path() / "gdbench.XXXXXX";
    std::string dir = base.string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    for (auto _ : state) {
        const fs::path run = fs::path(dir) / std::to_string(level);
        const int portA = FreePort(), portB = FreePort();
        Agent a(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, run, "12.2.1");
        Agent b(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, run, "12.2.2");
        const std::string params = SourceParams("12.2.2", kTotal, kWindow, level, "0.0") +
                                   " (uint) " + std::to_string(security) + " (uint) " +
                                   std::to_string(bytes);
        const std::string keys = InsertAdapterRow(9, "9.9.3", "");
        if (!a.Make(portA, "12.2.2", portB, keys + InsertAdapterRow(10, "9.9.2", params)) ||
            !b.Make(portB, "12.2.1", portA, keys + InsertAdapterRow(10, "9.9.1", ""))) {
            state.SkipWithError("the agents did not start");
            break;
        }
        writeKeys(a, b);
        if (!b.Start() || !a.Start()) {
            state.SkipWithError("the agents did not start");
            break;
        }
        const fs::path answered = a.dir() / "answered.log";
        auto count = [&] {
            uint32_t lines = 0;
            (void)Counts(answered, &lines);
            return lines;
        };
        if (!WaitFor([&] { return count() >= kTotal / 10; }, 60s)) {
            state.SkipWithError("no answers");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t first = count();
        if (!WaitFor([&] { return count() >= kTotal; }, 120s)) {
            state.SkipWithError("not all answered");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + (kTotal - first));
        a.Stop();
        b.Stop();
    }
    fs::remove_all(dir);
}

void BM_TwoAgents(benchmark::State& state) {
    run(state, static_cast<uint32_t>(state.range(0)), 1, 0);
}

void BM_SealedAgents(benchmark::State& state) {
    run(state, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
        static_cast<uint32_t>(state.range(2)));
}

#ifdef QOR_HAVE_RELP

// Shared with the server child: set up (1) or failed (-1), and the
// messages its callback took.
struct RelpShared {
    std::atomic<int> ready;
    std::atomic<uint32_t> received;
};

RelpShared* g_relp = nullptr;

relpRetVal relpReceived(unsigned char*, unsigned char*, unsigned char*, size_t) {
    g_relp->received.fetch_add(1);
    return RELP_RET_OK;
}

bool relpOk(relpRetVal r) {
    return r == RELP_RET_OK;
}

// TLS settings of one side: the certificate is its own authority, and the
// peer must show the name in it.
constexpr const char* kRelpName = "relp.bench";

struct RelpTls {
    std::string cert, key, peer = kRelpName;
};

// The engine calls its debug printer whether or not one was set.
void relpQuiet(char*, ...) {}

void relpError(void*, char* object, char* text, relpRetVal code) {
    std::fprintf(stderr, "librelp: %s (%s, %d)\n", text, object, code);
}

void relpGenericError(char* object, char* text, relpRetVal code) {
    relpError(nullptr, object, text, code);
}

relpEngine_t* relpEngine(bool tls) {
    relpEngine_t* engine = nullptr;
    if (!relpOk(relpEngineConstruct(&engine))) return nullptr;
    const bool ok = relpOk(relpEngineSetDbgprint(engine, relpQuiet)) &&
                    relpOk(relpEngineSetOnErr(engine, relpError)) &&
                    relpOk(relpEngineSetOnGenericErr(engine, relpGenericError)) &&
                    relpOk(relpEngineSetOnAuthErr(engine, relpError)) &&
                    relpOk(relpEngineSetEnableCmd(
                        engine, reinterpret_cast<unsigned char*>(const_cast<char*>("syslog")),
                        eRelpCmdState_Required)) &&
                    relpOk(relpEngineSetDnsLookupMode(engine, 0)) &&
                    (!tls || relpOk(relpEngineSetTLSLibByName(engine, "openssl")));
    if (!ok) (void)relpEngineDestruct(&engine);
    return engine;
}

// The server child: listens on port, counts each message, and runs until
// it is killed.
[[noreturn]] void relpServe(std::string port, RelpTls* tls) {
    relpEngine_t* engine = relpEngine(tls != nullptr);
    relpSrv_t* server = nullptr;
    bool ok = engine != nullptr && relpOk(relpEngineSetSyslogRcv(engine, relpReceived)) &&
              relpOk(relpEngineListnerConstruct(engine, &server)) &&
              relpOk(relpSrvSetLstnPort(server, reinterpret_cast<unsigned char*>(port.data())));
    if (ok && tls != nullptr)
        ok = relpOk(relpSrvEnableTLS2(server)) &&
             relpOk(relpSrvSetAuthMode(server, const_cast<char*>("name"))) &&
             relpOk(relpSrvSetCACert(server, tls->cert.data())) &&
             relpOk(relpSrvSetOwnCert(server, tls->cert.data())) &&
             relpOk(relpSrvSetPrivKey(server, tls->key.data())) &&
             relpOk(relpSrvAddPermittedPeer(server, tls->peer.data()));
    ok = ok && relpOk(relpEngineListnerConstructFinalize(engine, server));
    g_relp->ready = ok ? 1 : -1;
    if (ok) (void)relpEngineRun(engine);
    _exit(ok ? 0 : 1);
}

void BM_Relp(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const auto bytes = static_cast<size_t>(state.range(1));
    std::string dir = (fs::temp_directory_path() / "relpbench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    RelpTls files{(fs::path(dir) / "cert.pem").string(), (fs::path(dir) / "key.pem").string()};
    if (tls &&
        RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", files.key,
                  "-out", files.cert, "-days", "1", "-subj", std::string("/CN=") + kRelpName,
                  "-addext", std::string("subjectAltName=DNS:") + kRelpName}) != 0) {
        fs::remove_all(dir);
        state.SkipWithError("openssl could not make a certificate");
        return;
    }
    void* page = mmap(nullptr, sizeof(RelpShared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        fs::remove_all(dir);
        state.SkipWithError("no shared page");
        return;
    }
    g_relp = new (page) RelpShared{};
    signal(SIGPIPE, SIG_IGN);
    const std::string message(bytes, 'x');
    for (auto _ : state) {
        g_relp->ready = 0;
        g_relp->received = 0;
        std::string port = std::to_string(FreePort());
        const pid_t server = fork();
        if (server == 0) relpServe(port, tls ? &files : nullptr);
        relpEngine_t* engine = nullptr;
        relpClt_t* client = nullptr;
        bool ok = server > 0 && WaitFor([] { return g_relp->ready != 0; }, 10s) &&
                  g_relp->ready == 1 && (engine = relpEngine(tls)) != nullptr &&
                  relpOk(relpEngineCltConstruct(engine, &client)) &&
                  relpOk(relpCltSetWindowSize(client, static_cast<int>(kWindow)));
        if (ok && tls)
            ok = relpOk(relpCltEnableTLS(client)) &&
                 relpOk(relpCltSetAuthMode(client, const_cast<char*>("name"))) &&
                 relpOk(relpCltSetCACert(client, files.cert.data())) &&
                 relpOk(relpCltSetOwnCert(client, files.cert.data())) &&
                 relpOk(relpCltSetPrivKey(client, files.key.data())) &&
                 relpOk(relpCltAddPermittedPeer(client, files.peer.data()));
        ok = ok && relpOk(relpCltConnect(
                       client, AF_INET, reinterpret_cast<unsigned char*>(port.data()),
                       reinterpret_cast<unsigned char*>(const_cast<char*>("127.0.0.1"))));
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; ok && i < kTotal; ++i)
            ok = relpOk(relpCltSendSyslog(
                client, reinterpret_cast<unsigned char*>(const_cast<char*>(message.data())),
                message.size()));
        // The last acknowledgements follow the last messages at once.
        while (ok && g_relp->received < kTotal && std::chrono::steady_clock::now() - t0 < 120s)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto t1 = std::chrono::steady_clock::now();
        ok = ok && g_relp->received == kTotal;
        if (client != nullptr) (void)relpEngineCltDestruct(engine, &client);
        if (engine != nullptr) (void)relpEngineDestruct(&engine);
        KillChild(server);
        if (!ok) {
            state.SkipWithError("RELP did not deliver every message");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + kTotal);
    }
    g_relp->~RelpShared();
    munmap(page, sizeof(RelpShared));
    g_relp = nullptr;
    fs::remove_all(dir);
}

#endif

BENCHMARK(BM_SealedAgents)
    ->ArgsProduct({{1, 4}, {1, 2, 4}, {1024, 30000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoAgents)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#ifdef QOR_HAVE_RELP
BENCHMARK(BM_Relp)
    ->ArgsProduct({{0, 1}, {1024, 30000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
