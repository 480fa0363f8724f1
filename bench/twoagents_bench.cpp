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
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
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
        const long sender0 = benchkit::CpuTicks(a.pid());
        const long receiver0 = benchkit::CpuTicks(b.pid());
        if (!WaitFor([&] { return count() >= kTotal; }, 120s)) {
            state.SkipWithError("not all answered");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const long sender1 = benchkit::CpuTicks(a.pid());
        const long receiver1 = benchkit::CpuTicks(b.pid());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + (kTotal - first));
        state.counters["sender_cpu_ms_per_1000"] =
            benchkit::CpuMsPer1000(sender1 - sender0, kTotal - first);
        state.counters["receiver_cpu_ms_per_1000"] =
            benchkit::CpuMsPer1000(receiver1 - receiver0, kTotal - first);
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

void BM_Relp(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const auto bytes = static_cast<size_t>(state.range(1));
    benchkit::RelpRun relp;
    std::string why;
    if (!relp.Setup(tls, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string message(bytes, 'x');
    for (auto _ : state) {
        const std::string port = std::to_string(FreePort());
        const pid_t server = relp.StartServer(port);
        relpEngine_t* engine = server > 0 ? benchkit::RelpEngine(tls) : nullptr;
        relpClt_t* client =
            benchkit::RelpConnect(engine, port, static_cast<int>(kWindow), relp.tls());
        bool ok = client != nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const long sender0 = benchkit::CpuTicks(getpid());
        const long receiver0 = benchkit::CpuTicks(server);
        for (uint32_t i = 0; ok && i < kTotal; ++i) ok = benchkit::RelpSend(client, message);
        // The last acknowledgements follow the last messages at once.
        while (ok && relp.shared().received < kTotal &&
               std::chrono::steady_clock::now() - t0 < 120s)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto t1 = std::chrono::steady_clock::now();
        const long sender1 = benchkit::CpuTicks(getpid());
        const long receiver1 = benchkit::CpuTicks(server);
        ok = ok && relp.shared().received == kTotal;
        if (client != nullptr) (void)relpEngineCltDestruct(engine, &client);
        if (engine != nullptr) (void)relpEngineDestruct(&engine);
        if (server > 0) KillChild(server);
        if (!ok) {
            state.SkipWithError("RELP did not deliver every message");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.SetItemsProcessed(state.items_processed() + kTotal);
        state.counters["sender_cpu_ms_per_1000"] =
            benchkit::CpuMsPer1000(sender1 - sender0, kTotal);
        state.counters["receiver_cpu_ms_per_1000"] =
            benchkit::CpuMsPer1000(receiver1 - receiver0, kTotal);
    }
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
