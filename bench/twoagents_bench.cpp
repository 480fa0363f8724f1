// Requests per second between two agent processes on loopback (the test
// build gdagent: agent A's gdsource keeps a window of requests to agent B's
// gdsink, which answers each at once), in the same run:
//
//   BM_TwoAgents/1   guaranty NONE: no guaranty, nothing stored
//   BM_TwoAgents/4   GUARANTEED: each request stored in the message table
//                    before it goes and removed when its answer is in
//   BM_SealedAgents/<guaranty>/<security>/<bytes>
//                    the same with the requests sealed at security level 1
//                    or 4 (keys from a key file, gdkeys) and a value of 1 KB
//                    or 30 KB
//
// Timed from the tenth of the requests answered to the last (the start-up
// of the agents left out).
#include <chrono>
#include <cstdlib>
#include <string>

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

BENCHMARK(BM_SealedAgents)
    ->ArgsProduct({{1, 4}, {1, 4}, {1024, 30000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoAgents)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
