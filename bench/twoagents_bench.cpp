// Requests per second between two agent processes on loopback (the test
// build gdagent: agent A's gdsource keeps a window of requests to agent B's
// gdsink, which answers each at once), in the same run:
//
//   BM_TwoAgents/1   guaranty NONE: no guaranty, nothing stored
//   BM_TwoAgents/4   GUARANTEED: each request stored in the message table
//                    before it goes and removed when its answer is in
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

void BM_TwoAgents(benchmark::State& state) {
    const auto level = static_cast<uint32_t>(state.range(0));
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
        if (!a.Make(portA, "12.2.2", portB,
                    InsertAdapterRow(10, "9.9.2",
                                     SourceParams("12.2.2", kTotal, kWindow, level, "0.0"))) ||
            !b.Make(portB, "12.2.1", portA, InsertAdapterRow(10, "9.9.1", "")) || !b.Start() ||
            !a.Start()) {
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
BENCHMARK(BM_TwoAgents)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
