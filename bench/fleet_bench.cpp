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

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"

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
        state.counters["central_cpu_ms_per_1000"] = benchkit::CpuMsPer1000(cpu1 - cpu0, done);
        for (const auto& h : hosts) h->Stop();
        central.Stop();
        network.authority().Stop();
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_Fleet)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

#ifdef QOR_HAVE_RELP

// One client: connects, waits for the start, sends count messages, and
// waits for the server to have them all before it closes.
[[noreturn]] void relpSend(const std::string& port, const benchkit::RelpTls* tls, uint32_t count,
                           uint64_t total) {
    benchkit::RelpShared& shared = *benchkit::g_relp;
    relpEngine_t* engine = benchkit::RelpEngine(true);
    relpClt_t* client = benchkit::RelpConnect(engine, port, 8, tls);
    bool ok = client != nullptr;
    shared.connected.fetch_add(1);
    while (shared.go == 0) std::this_thread::sleep_for(1ms);
    const std::string message(64, 'x');
    for (uint32_t i = 0; ok && i < count; ++i) ok = benchkit::RelpSend(client, message);
    while (ok && shared.received < total) std::this_thread::sleep_for(1ms);
    if (client != nullptr) (void)relpEngineCltDestruct(engine, &client);
    if (engine != nullptr) (void)relpEngineDestruct(&engine);
    _exit(ok ? 0 : 1);
}

void BM_RelpFleet(benchmark::State& state) {
    const auto clients = static_cast<uint32_t>(state.range(0));
    benchkit::RelpRun relp;
    std::string why;
    if (!relp.Setup(true, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    benchkit::RelpShared& shared = relp.shared();
    const uint64_t total = uint64_t{clients} * kPerHost;
    for (auto _ : state) {
        const std::string port = std::to_string(qortest::FreePort());
        const pid_t server = relp.StartServer(port);
        std::vector<pid_t> senders;
        bool ok = server > 0;
        for (uint32_t i = 0; ok && i < clients; ++i) {
            const pid_t p = fork();
            if (p == 0) relpSend(port, relp.tls(), kPerHost, total);
            senders.push_back(p);
        }
        ok = ok && gdagents::WaitFor([&] { return shared.connected >= clients; }, 60s);
        shared.go = 1;
        ok = ok && gdagents::WaitFor([&] { return shared.received >= total / 10; }, 120s);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t first = shared.received;
        const long cpu0 = benchkit::CpuTicks(server);
        ok = ok && gdagents::WaitFor([&] { return shared.received >= total * 9 / 10; }, 300s);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t last = shared.received;
        const long cpu1 = benchkit::CpuTicks(server);
        for (pid_t p : senders) ok = qortest::WaitChild(p, 60s) == 0 && ok;
        if (server > 0) qortest::KillChild(server);
        if (!ok) {
            state.SkipWithError("RELP did not deliver every message");
            break;
        }
        const double done = static_cast<double>(last - first);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(last - first));
        state.counters["timed_requests"] = done;
        state.counters["central_cpu_ms_per_1000"] = benchkit::CpuMsPer1000(cpu1 - cpu0, done);
    }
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
