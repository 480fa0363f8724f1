// GUARANTEED requests sealed at level 4 into one central server from many
// host agents on loopback (the fleet of tests/fleet/fleet.h: each host's
// gdsource keeps a window of requests, each with a 64-byte record, and the
// central server stores every record with the local database before it
// answers; keys agreed by the key exchange at the start):
//
//   BM_Fleet/<hosts>   requests/s over all hosts, and the central server's
//                      CPU time (user + system) per 1000 requests
//   BM_RelpFleet/<clients>
//                      where librelp is installed: as many librelp clients,
//                      each a process, sending 64-byte syslog messages over
//                      TLS (a certificate made for the run) to one librelp
//                      server with a window of 8 each; messages/s and the
//                      server's CPU per 1000 messages, timed from the tenth
//                      to nine tenths of the messages taken
//
// Timed from the tenth of the requests answered to nine tenths (start-up, key
// agreement and the hosts that end first left out).
#include "tests/fleet/fleet.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#ifdef QOR_HAVE_RELP
extern "C" {  // the header declares C functions without saying so
#include <librelp.h>
}
#endif

#include <benchmark/benchmark.h>

namespace {

using namespace fleet;

constexpr uint32_t kPerHost = 1000;

void BM_Fleet(benchmark::State& state) {
    const auto hostCount = static_cast<uint32_t>(state.range(0));
    const Programs programs{QOR_FLEETAGENT, QOR_BIN_DIR, QOR_RUN_FOLDER_SCRIPT, QOR_RUN_INI,
                            QOR_CAAGENT};
    std::string dir = (fs::temp_directory_path() / "fleetbench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        const fs::path run = fs::path(dir) / std::to_string(hostCount);
        fs::create_directories(run);
        Network network(programs, run);
        std::string why;
        if (!network.Install(hostCount, AdapterRow(90, "9.9.1", ""), &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        Member& central = network.central();
        const auto& hosts = network.hosts();
        Stream stream;
        stream.perHost = kPerHost;
        const std::string source = gdagents::SourceParams(Network::kCentralId, stream.perHost,
                                                          stream.window, 4, "2.000000") +
                                   " (uint) 4 (uint) " + std::to_string(stream.recordBytes);
        bool made = true;
        for (const auto& h : hosts)
            made = made && h->AddStartup(AdapterRow(90, "9.9.2", source), &why);
        if (!made) {
            state.SkipWithError(why.c_str());
            break;
        }
        bool started = true;
        for (const auto& h : hosts) h->Launch();
        for (const auto& h : hosts) started = h->Listens() && started;
        if (!started) {
            state.SkipWithError("the agents did not start");
            break;
        }
        const uint64_t total = uint64_t{hostCount} * kPerHost;
        auto count = [&] {
            uint64_t n = 0;
            for (const auto& h : hosts) n += LineCount(h->dir() / "answered.log");
            return n;
        };
        if (!gdagents::WaitFor([&] { return count() >= total / 10; }, 300s)) {
            state.SkipWithError("no answers");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t first = count();
        const long cpu0 = central.CpuTicks();
        if (!gdagents::WaitFor([&] { return count() >= total * 9 / 10; }, 600s)) {
            state.SkipWithError("the answers stopped");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const long cpu1 = central.CpuTicks();
        const uint64_t last = count();
        const double done = static_cast<double>(last - first);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(last - first));
        state.counters["timed_requests"] = done;
        state.counters["central_cpu_ms_per_1000"] =
            static_cast<double>(cpu1 - cpu0) * tick * 1000.0 / done;
        for (const auto& h : hosts) h->Stop();
        central.Stop();
        network.authority().Stop();
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_Fleet)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

#ifdef QOR_HAVE_RELP

// Shared with the children: the server set up (1) or failed (-1), the
// clients connected, the start, and the messages the server took.
struct RelpShared {
    std::atomic<int> ready;
    std::atomic<uint32_t> connected;
    std::atomic<int> go;
    std::atomic<uint64_t> received;
};

RelpShared* g_relp = nullptr;

relpRetVal relpReceived(unsigned char*, unsigned char*, unsigned char*, size_t) {
    g_relp->received.fetch_add(1);
    return RELP_RET_OK;
}

bool relpOk(relpRetVal r) {
    return r == RELP_RET_OK;
}

constexpr const char* kRelpName = "relp.bench";

struct RelpTls {
    std::string cert, key, peer = kRelpName;
};

void relpQuiet(char*, ...) {}

void relpError(void*, char* object, char* text, relpRetVal code) {
    std::fprintf(stderr, "librelp: %s (%s, %d)\n", text, object, code);
}

void relpGenericError(char* object, char* text, relpRetVal code) {
    relpError(nullptr, object, text, code);
}

relpEngine_t* relpEngine() {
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
                    relpOk(relpEngineSetTLSLibByName(engine, "openssl"));
    if (!ok) (void)relpEngineDestruct(&engine);
    return engine;
}

[[noreturn]] void relpServe(std::string port, RelpTls tls) {
    relpEngine_t* engine = relpEngine();
    relpSrv_t* server = nullptr;
    bool ok = engine != nullptr && relpOk(relpEngineSetSyslogRcv(engine, relpReceived)) &&
              relpOk(relpEngineListnerConstruct(engine, &server)) &&
              relpOk(relpSrvSetLstnPort(server, reinterpret_cast<unsigned char*>(port.data()))) &&
              relpOk(relpSrvEnableTLS2(server)) &&
              relpOk(relpSrvSetAuthMode(server, const_cast<char*>("name"))) &&
              relpOk(relpSrvSetCACert(server, tls.cert.data())) &&
              relpOk(relpSrvSetOwnCert(server, tls.cert.data())) &&
              relpOk(relpSrvSetPrivKey(server, tls.key.data())) &&
              relpOk(relpSrvAddPermittedPeer(server, tls.peer.data()));
    ok = ok && relpOk(relpEngineListnerConstructFinalize(engine, server));
    g_relp->ready = ok ? 1 : -1;
    if (ok) (void)relpEngineRun(engine);
    _exit(ok ? 0 : 1);
}

// One client: connects, waits for the start, sends count messages, and
// waits for the server to have them all before it closes.
[[noreturn]] void relpSend(std::string port, RelpTls tls, uint32_t count, uint64_t total) {
    relpEngine_t* engine = relpEngine();
    relpClt_t* client = nullptr;
    bool ok =
        engine != nullptr && relpOk(relpEngineCltConstruct(engine, &client)) &&
        relpOk(relpCltSetWindowSize(client, 8)) && relpOk(relpCltEnableTLS(client)) &&
        relpOk(relpCltSetAuthMode(client, const_cast<char*>("name"))) &&
        relpOk(relpCltSetCACert(client, tls.cert.data())) &&
        relpOk(relpCltSetOwnCert(client, tls.cert.data())) &&
        relpOk(relpCltSetPrivKey(client, tls.key.data())) &&
        relpOk(relpCltAddPermittedPeer(client, tls.peer.data())) &&
        relpOk(relpCltConnect(client, AF_INET, reinterpret_cast<unsigned char*>(port.data()),
                              reinterpret_cast<unsigned char*>(const_cast<char*>("127.0.0.1"))));
    g_relp->connected.fetch_add(1);
    while (g_relp->go == 0) std::this_thread::sleep_for(1ms);
    std::string message(64, 'x');
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = relpOk(relpCltSendSyslog(client, reinterpret_cast<unsigned char*>(message.data()),
                                      message.size()));
    while (ok && g_relp->received < total) std::this_thread::sleep_for(1ms);
    if (client != nullptr) (void)relpEngineCltDestruct(engine, &client);
    if (engine != nullptr) (void)relpEngineDestruct(&engine);
    _exit(ok ? 0 : 1);
}

void BM_RelpFleet(benchmark::State& state) {
    const auto clients = static_cast<uint32_t>(state.range(0));
    std::string dir = (fs::temp_directory_path() / "relpfleet.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const RelpTls files{(fs::path(dir) / "cert.pem").string(),
                        (fs::path(dir) / "key.pem").string()};
    if (qortest::RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           files.key, "-out", files.cert, "-days", "1", "-subj",
                           std::string("/CN=") + kRelpName, "-addext",
                           std::string("subjectAltName=DNS:") + kRelpName}) != 0) {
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
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const uint64_t total = uint64_t{clients} * kPerHost;
    for (auto _ : state) {
        g_relp->ready = 0;
        g_relp->connected = 0;
        g_relp->go = 0;
        g_relp->received = 0;
        const std::string port = std::to_string(qortest::FreePort());
        const pid_t server = fork();
        if (server == 0) relpServe(port, files);
        std::vector<pid_t> senders;
        bool ok = server > 0 && gdagents::WaitFor([] { return g_relp->ready != 0; }, 10s) &&
                  g_relp->ready == 1;
        for (uint32_t i = 0; ok && i < clients; ++i) {
            const pid_t p = fork();
            if (p == 0) relpSend(port, files, kPerHost, total);
            senders.push_back(p);
        }
        ok = ok && gdagents::WaitFor([&] { return g_relp->connected >= clients; }, 60s);
        g_relp->go = 1;
        auto cpu = [&] {
            const std::string stat = qortest::ReadFile("/proc/" + std::to_string(server) + "/stat");
            const size_t close = stat.rfind(')');
            std::istringstream in(close == std::string::npos ? "" : stat.substr(close + 2));
            std::string field;
            long ticks = 0;
            for (int i = 3; in >> field && i <= 15; ++i)
                if (i >= 14) ticks += std::atol(field.c_str());
            return ticks;
        };
        ok = ok && gdagents::WaitFor([&] { return g_relp->received >= total / 10; }, 120s);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t first = g_relp->received;
        const long cpu0 = cpu();
        ok = ok && gdagents::WaitFor([&] { return g_relp->received >= total * 9 / 10; }, 300s);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t last = g_relp->received;
        const long cpu1 = cpu();
        for (pid_t p : senders) ok = qortest::WaitChild(p, 60s) == 0 && ok;
        qortest::KillChild(server);
        if (!ok) {
            state.SkipWithError("RELP did not deliver every message");
            break;
        }
        const double done = static_cast<double>(last - first);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(last - first));
        state.counters["timed_requests"] = done;
        state.counters["central_cpu_ms_per_1000"] =
            static_cast<double>(cpu1 - cpu0) * tick * 1000.0 / done;
    }
    g_relp->~RelpShared();
    munmap(page, sizeof(RelpShared));
    g_relp = nullptr;
    fs::remove_all(dir);
}

BENCHMARK(BM_RelpFleet)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
