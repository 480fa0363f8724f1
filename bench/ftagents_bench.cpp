// A depot object copied between two agent processes on loopback (the test
// build gdagent: A's file-transfer client asks A's FileTransfer adapter to
// copy the object to B, level 4 with keys agreed on the wire, 30000-byte
// chunks in stop-and-wait), in MB/s, in the same run as
//
//   BM_DesCbcChunks  DES-CBC alone over the same bytes in 30000-byte chunks
//   BM_PlainTcpCopy  the same bytes through socat over loopback (skipped
//                    when socat is not on PATH)
//
// Timed from the copy request to the client's notification (the start-up of
// the agents and the import into A's depot left out). QOR_FTA_BENCH_MB sets
// the object's size (default 100).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/gdagents.h"

namespace {

using namespace gdagents;

constexpr size_t kChunk = 30000;

size_t objectBytes() {
    const char* v = std::getenv("QOR_FTA_BENCH_MB");
    const long mb = v != nullptr ? std::atol(v) : 0;
    return static_cast<size_t>(mb > 0 ? mb : 100) * 1000000;
}

const std::string& object() {
    static const std::string bytes = [] {
        std::string s(objectBytes(), '\0');
        std::mt19937 gen(7);
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return bytes;
}

// Appends a job for the agent's client and waits for the log line that
// starts with `awaited`.
bool runJob(const Agent& agent, const std::string& job, const std::string& awaited,
            std::chrono::milliseconds limit) {
    const fs::path jobs = agent.dir() / "ftjobs";
    WriteFile(jobs, ReadFile(jobs) + job + "\n");
    return WaitFor(
        [&] {
            const std::string log = ReadFile(agent.dir() / "ftclient.log");
            return log.find(awaited) != std::string::npos;
        },
        limit);
}

void BM_AgentsCopy(benchmark::State& state) {
    std::string dir = (fs::temp_directory_path() / "ftbench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path source = fs::path(dir) / "object";
    WriteFile(source, object());
    int round = 0;
    for (auto _ : state) {
        const fs::path run = fs::path(dir) / std::to_string(++round);
        const int portA = FreePort(), portB = FreePort();
        Agent a(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, run, "12.2.1");
        Agent b(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, run, "12.2.2");
        const std::string rows = InsertAdapterRow(7, "1.2.3.26", "") +
                                 InsertAdapterRow(8, "1.2.3.21", "") +
                                 InsertAdapterRow(9, "1.2.3.25", "(string) \"agent\"") +
                                 InsertAdapterRow(10, "9.9.4", "");
        if (!a.Make(portA, "12.2.2", portB, rows) || !b.Make(portB, "12.2.1", portA, rows) ||
            !b.Start() || !a.Start()) {
            state.SkipWithError("the agents did not start");
            break;
        }
        // Into A's depot; B's depot listed, which agrees the keys.
        const std::string type = " (objid) 1.2.3";
        if (!runJob(a, "12350 ((string) \"big\"" + type + " (string) \"" + source.string() + "\")",
                    "reply 1 0", 120s) ||
            !runJob(a, "12320 ((objid) 12.2.2)", "reply 2 0", 120s)) {
            state.SkipWithError("no import or no listing");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!runJob(a, "12380 ((string) \"big\"" + type + " (objid) 12.2.1 (objid) 12.2.2)",
                    "notify 12.2.1 big\n", 600s)) {
            state.SkipWithError("the copy did not end");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (fs::file_size(b.dir() / "fagent_1.2.3_big") != object().size())
            state.SkipWithError("short copy");
        a.Stop();
        b.Stop();
    }
    fs::remove_all(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object().size()));
}

void BM_DesCbcChunks(benchmark::State& state) {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    QORCryptDes* des = QORCryptDesInit(key);
    const std::string& bytes = object();
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += kChunk) {
            const size_t n = std::min(kChunk, bytes.size() - at);
            uint8_t* text = nullptr;
            uint32_t len = 0;
            benchmark::DoNotOptimize(
                QORCryptDesCbcEncrypt(des, reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                      static_cast<uint32_t>(n), &text, &len));
            QOR_FREE(text);
        }
    }
    QORCryptDesDelete(des);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PlainTcpCopy(benchmark::State& state) {
    if (std::system("command -v socat > /dev/null 2>&1") != 0) {
        state.SkipWithError("socat is not installed");
        return;
    }
    std::string dir = (fs::temp_directory_path() / "ftbench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    WriteFile(fs::path(dir) / "in", object());
    const std::string port = std::to_string(FreePort());
    // The sender retries until the listener is up, so no wait is timed.
    const std::string cmd =
        "cd " + dir + " && (socat -u TCP-LISTEN:" + port +
        ",bind=127.0.0.1,reuseaddr CREATE:out & socat -u FILE:in TCP:127.0.0.1:" + port +
        ",retry=500,interval=0.002; wait)";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("socat failed");
    std::error_code ec;
    if (fs::file_size(fs::path(dir) / "out", ec) != object().size())
        state.SkipWithError("short copy");
    fs::remove_all(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object().size()));
}

}  // namespace

BENCHMARK(BM_AgentsCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesCbcChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
