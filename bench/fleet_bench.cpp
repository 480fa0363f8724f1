// GUARANTEED requests sealed at level 4 into one central server from many
// host agents on loopback (the fleet of tests/fleet/fleet.h: each host's
// gdsource keeps a window of requests, each with a 64-byte record, and the
// central server stores every record with the local database before it
// answers; keys agreed by the key exchange at the start):
//
//   BM_Fleet/<hosts>   requests/s over all hosts, and the central server's
//                      CPU time (user + system) per 1000 requests
//
// Timed from the tenth of the requests answered to nine tenths (start-up, key
// agreement and the hosts that end first left out).
#include "tests/fleet/fleet.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

using namespace fleet;

constexpr uint32_t kPerHost = 1000;

void BM_Fleet(benchmark::State& state) {
    const auto hostCount = static_cast<uint32_t>(state.range(0));
    const Programs programs{QOR_FLEETAGENT, QOR_BIN_DIR, QOR_RUN_FOLDER_SCRIPT, QOR_RUN_INI};
    std::string dir = (fs::temp_directory_path() / "fleetbench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        const fs::path run = fs::path(dir) / std::to_string(hostCount);
        const std::string centralId = "14.1.1.1";
        Member central(programs, run / centralId, centralId, qortest::FreePort());
        std::vector<std::unique_ptr<Member>> hosts;
        std::vector<const Member*> peers;
        for (uint32_t i = 1; i <= hostCount; ++i) {
            const std::string id = "14.2.1." + std::to_string(i);
            hosts.push_back(std::make_unique<Member>(programs, run / id, id, qortest::FreePort()));
            peers.push_back(hosts.back().get());
        }
        Stream stream;
        stream.perHost = kPerHost;
        const std::string source =
            gdagents::SourceParams(centralId, stream.perHost, stream.window, 4, "2.000000") +
            " (uint) 4 (uint) " + std::to_string(stream.recordBytes);
        std::string why;
        bool made = central.Make(Ini(programs, central, true, peers, centralId),
                                 AdapterRow(90, "9.9.1", ""), &why);
        for (const auto& h : hosts)
            made = made && h->Make(Ini(programs, *h, false, {&central}, centralId),
                                   AdapterRow(90, "9.9.2", source), &why);
        if (!made) {
            state.SkipWithError(why.c_str());
            break;
        }
        bool started = central.Start();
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
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_Fleet)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
