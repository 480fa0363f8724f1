// Logging cost per record: a bin log (2000 records per file, flushed per
// record, rotating through its ten bins) against plain fprintf + fflush of the
// same lines; traces with tracing on; and catalogue formatting against
// snprintf with the equivalent format.
#include "foundation/runtime/qorlog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qortrace.h"

namespace {

namespace fs = std::filesystem;

const char* const kText = "Routing: connection 4.1.1.2 to 4.1.1.7 closed";

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qorlog_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~TempDir() { fs::remove_all(path); }
};

void OpenCatalogue() {
    if (const char* built = std::getenv("defaultMSGDir")) {
        QORMsgFileOpen(built, QOR_PRODUCT, 1);
        return;
    }
    // The build puts appmsg.msg in bin/ beside bench-bin/.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    fs::path cat = fs::path(self).parent_path().parent_path() / "bin" / "appmsg.msg";
    QORMsgFileOpen(cat.c_str(), QOR_PRODUCT, 1);
}

// Opens the agent's kind of bin log in dir; null (and the benchmark skipped) on failure.
QORLog* OpenAgentBinLog(benchmark::State& state, const TempDir& dir, std::string& path) {
    path = (dir.path / "agent.log").string();
    QORLogInit();
    QORBinLogArgs args{path.c_str(), 2000};
    QORLog* log = nullptr;
    if (QORLogOpen(&log, "agent", 0, &args, OpenBinLog, WriteToBinLog, CloseBinLog) != 0) {
        state.SkipWithError("cannot open the bin log");
        return nullptr;
    }
    return log;
}

void BM_BinLogEvent(benchmark::State& state) {
    TempDir dir;
    std::string path;
    QORLog* log = OpenAgentBinLog(state, dir, path);
    if (log == nullptr) return;
    long event = 0;
    for (auto _ : state)
        QORLogEvent(25, __FILE__, QOR_VERSION_KERNEL, __LINE__, 4, 0, ++event, kText);
    state.SetItemsProcessed(state.iterations());
    QORLogClose(log, 0, nullptr);
    QORLogExit();
}
BENCHMARK(BM_BinLogEvent);

// The same record lines written by hand: time stamp, fprintf, fflush.
void BM_PlainFprintfFlush(benchmark::State& state) {
    TempDir dir;
    std::string path = (dir.path / "plain.log").string();
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    long event = 0;
    for (auto _ : state) {
        time_t now = std::time(nullptr);
        struct tm utc;
        char stamp[32];
        gmtime_r(&now, &utc);
        std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S utc", &utc);
        std::fprintf(f, "<%s> P%dM%dV%sL%dA%dS%dE%ld:%s\n", stamp, 261, 25, QOR_VERSION_KERNEL,
                     __LINE__, 4, 0, ++event, kText);
        std::fflush(f);
    }
    state.SetItemsProcessed(state.iterations());
    std::fclose(f);
}
BENCHMARK(BM_PlainFprintfFlush);

// Traces with tracing on, into a bin log.
void BM_TraceToBinLog(benchmark::State& state) {
    TempDir dir;
    std::string path;
    QORLog* log = OpenAgentBinLog(state, dir, path);
    if (log == nullptr) return;
    SetTracing(1);
    int i = 0;
    for (auto _ : state) QORTrace("Agent: argv[%d]: <%s>", ++i, "/var/opt/agent/agent.log");
    state.SetItemsProcessed(state.iterations());
    SetTracing(0);
    QORLogClose(log, 0, nullptr);
    QORLogExit();
}
BENCHMARK(BM_TraceToBinLog);

void BM_CatalogueFormat(benchmark::State& state) {
    OpenCatalogue();
    for (auto _ : state) {
        char* text = QORMsgFormat(ID_LOG_ROUTE_CONNCLOSED_LNG40, "4.1.1.2", "4.1.1.7");
        benchmark::DoNotOptimize(text);
        QOR_FREE(text);
    }
    state.SetItemsProcessed(state.iterations());
    QORMsgFileClose();
}
BENCHMARK(BM_CatalogueFormat);

void BM_SnprintfFormat(benchmark::State& state) {
    char buf[2048];
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "Routing: connection %s to %s closed", "4.1.1.2", "4.1.1.7");
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfFormat);

}  // namespace

BENCHMARK_MAIN();
