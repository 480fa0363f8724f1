// Ferno on generated account files: N accounts (every tenth sharing a uid
// with another, a fifth of them in a second group) and N / 10 groups, run in
// process through the file account source. N from 25k to 100k shows the time
// growing linearly. Beside it, a gawk script that writes the [Persons]
// section alone from the same passwd file.
#include "tools/ferno/ferno.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace fs = std::filesystem;

namespace {

struct Accounts {
    fs::path dir;
    explicit Accounts(int n) {
        const char* base = std::getenv("QOR_BENCH_TMP");
        dir = fs::path(base ? base : "/tmp") /
              ("ferno_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n));
        fs::create_directories(dir);
        FILE* pw = std::fopen((dir / "passwd").c_str(), "w");
        for (int i = 0; i < n; ++i) {
            int uid = i % 10 == 9 ? 10000 + i - 1 : 10000 + i;
            std::fprintf(pw,
                         "user%d:x:%d:%d:User Number%d,Room %d,555-%d,555-%d:/home/u%d:/bin/sh\n",
                         i, uid, 1000 + i % (n / 10), i, i % 100, i, i, i);
        }
        std::fclose(pw);
        FILE* gr = std::fopen((dir / "group").c_str(), "w");
        for (int g = 0; g < n / 10; ++g) {
            std::fprintf(gr, "group%d:x:%d:", g, 1000 + g);
            // Two secondary members per group.
            std::fprintf(gr, "user%d,user%d\n", (g * 7) % n, (g * 13 + 1) % n);
        }
        std::fclose(gr);
    }
    ~Accounts() { fs::remove_all(dir); }
};

void BM_Ferno(benchmark::State& state) {
    Accounts accounts(static_cast<int>(state.range(0)));
    std::string out = (accounts.dir / "group.cfg").string();
    for (auto _ : state) {
        qor::ferno::FileAccountSource source((accounts.dir / "passwd").string(),
                                             (accounts.dir / "group").string(), "host1");
        std::vector<std::string> args{"ferno", "-out", out};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        FILE* sink = std::fopen("/dev/null", "w");
        int rc = qor::ferno::Run(3, argv.data(), source, sink, sink);
        std::fclose(sink);
        if (rc != 0) state.SkipWithError("ferno failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

// [Persons] only, from the passwd file.
const char kAwk[] =
    "BEGIN { FS = \":\"; print \"[Persons]\" }\n"
    "!seen[$3]++ {\n"
    "  full = $5; n = split(full, f, \",\"); if (n >= 4) full = f[1]; gsub(/&/, $1, full)\n"
    "  first = full; i = index(full, \" \"); if (i > 1) first = substr(full, 1, i - 1)\n"
    "  printf \"\\\"%s\\\" \\\"%s\\\" \\\"0\\\"\\n{\\n  match logonname \\\"%s\\\"\\n"
    "  match originator \\\"%s\\\"\\n  match src_platformname \\\"HOST1\\\"\\n}\\n\", "
    "first, full, $1, $3\n"
    "}\n";

void BM_GawkPersons(benchmark::State& state) {
    Accounts accounts(static_cast<int>(state.range(0)));
    std::string script = (accounts.dir / "persons.awk").string();
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kAwk, f);
    std::fclose(f);
    std::string cmd = "gawk -f '" + script + "' '" + (accounts.dir / "passwd").string() + "' > '" +
                      (accounts.dir / "persons").string() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gawk failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Ferno)
    ->RangeMultiplier(2)
    ->Range(25000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_GawkPersons)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
