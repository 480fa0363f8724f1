// braxile next to GNU sort on generated syslog-like lines, sorted by the host
// field: braxile +3 -4 against
//   LC_ALL=C sort -s -t ' ' -k4,4 -S 1M --batch-size=18 --parallel=1 -T dir
// (the same key, memory budget and merge fan-in), and GNU sort with its
// default settings to show what the 1 MiB budget costs. Each runs as its own
// process; wall time per run, with the child's peak RSS as a counter. The
// outputs of braxile and the 1 MiB sort are compared once: for quote-free
// input they must be the same bytes.
//
// BRAXILE_BENCH_LINES sets the number of lines (default 10,000,000, about
// 900 MB); QOR_BENCH_TMP the folder for the data (default /tmp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace fs = std::filesystem;

namespace {

struct Data {
    fs::path dir;
    fs::path input;
    size_t lines = 0;
    Data() {
        const char* base = std::getenv("QOR_BENCH_TMP");
        dir = fs::path(base ? base : "/tmp") / ("braxile_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "tmp");
        input = dir / "in.log";
        const char* count = std::getenv("BRAXILE_BENCH_LINES");
        lines = count ? std::strtoul(count, nullptr, 10) : 10000000;
        static const char* const kPrograms[] = {"sshd",    "cron",          "kernel", "sudo",
                                                "systemd", "postfix/smtpd", "named",  "ntpd"};
        std::mt19937 gen(42);
        auto rng = [&gen] { return static_cast<unsigned>(gen()); };
        FILE* f = std::fopen(input.c_str(), "w");
        std::vector<char> buffer(1 << 20);
        std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
        for (size_t i = 0; i < lines; ++i) {
            unsigned t = static_cast<unsigned>(i / 200);
            std::fprintf(
                f, "Dec %2u %02u:%02u:%02u host%03u %s[%u]: session %08x opened for user u%u\n",
                1 + t / 86400 % 28, t / 3600 % 24, t / 60 % 60, t % 60, rng() % 300,
                kPrograms[rng() % 8], rng() % 65536, rng(), rng() % 5000);
        }
        std::fclose(f);
    }
    ~Data() { fs::remove_all(dir); }
};

Data& data() {
    static Data d;
    return d;
}

// Runs argv with env additions; returns the exit status and the child's peak RSS in KiB.
int run(std::vector<std::string> args, long* maxRssKiB) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LC_ALL", "C", 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    *maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> braxileArgs(const fs::path& out) {
    return {std::string(QOR_BIN_DIR) + "/braxile", "+3", "-4",         "-T",
            (data().dir / "tmp").string(),         "-o", out.string(), data().input.string()};
}
std::vector<std::string> sortArgs(const fs::path& out, bool budget) {
    std::vector<std::string> a{"sort", "-s", "-t", " ", "-k4,4"};
    if (budget) {
        a.insert(a.end(), {"-S", "1M", "--batch-size=18", "--parallel=1", "-T",
                           (data().dir / "tmp").string()});
    }
    a.insert(a.end(), {"-o", out.string(), data().input.string()});
    return a;
}

void measure(benchmark::State& state, const std::vector<std::string>& args) {
    long rss = 0;
    for (auto _ : state) {
        if (run(args, &rss) != 0) state.SkipWithError("the program failed");
    }
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fs::file_size(data().input)));
    state.counters["lines"] = static_cast<double>(data().lines);
}

void BM_Braxile(benchmark::State& state) {
    measure(state, braxileArgs(data().dir / "braxile.out"));
}

void BM_GnuSort_1MiB_Fanin18(benchmark::State& state) {
    measure(state, sortArgs(data().dir / "sort.out", true));
    // The same bytes, or the comparison means nothing.
    std::ifstream a(data().dir / "braxile.out", std::ios::binary);
    std::ifstream b(data().dir / "sort.out", std::ios::binary);
    if (a && std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>())) {
        state.counters["same_output"] = 1;
    } else {
        state.counters["same_output"] = 0;
    }
}

void BM_GnuSort_Default(benchmark::State& state) {
    measure(state, sortArgs(data().dir / "sortdefault.out", false));
}

BENCHMARK(BM_Braxile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GnuSort_1MiB_Fanin18)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GnuSort_Default)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
