// A production run of the "osevents" chunk tool over generated login records
// (Solaris wtmpx form) and one audit file whose two renderings are made
// beforehand (the renderer only copies them out, as praudit would print
// them), next to gzip -6 on the very member text the run produces (both
// members uncompressed), in the same run. Throughput is given in bytes of
// member text per second, so the two rows compare directly. A third pair
// reads every record of the login member back through the chunk-log reader,
// next to "zcat member | wc -l". Besides wall-clock rates, each row gives its
// rate per processor second (cpu_MB/s), children included.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include "tools/common/zlibstrm.h"
#include "tools/zefa/chunklog.h"
#include "tools/zefa/sunaudit.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctconf.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"
#include "tools/zefa/zklcreate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLogins = 300000;
constexpr uint32_t kAudits = 180000;

// Holds everything the four benchmarks share. The constructor writes the inputs, registers the
// tool and makes one run, so the chunk files, the plain text and its size exist before any timing
// starts. Set-up failures abort, as no benchmark could give a meaningful rate without them.
struct Fixture {
    fs::path dir;
    std::string memberText;  // both members, uncompressed, for gzip
    uint64_t textBytes = 0;
    int runs = 0;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        // The process id in the folder name keeps two runs at the same time from writing into each
        // other's files.
        dir =
            fs::path(tmp != nullptr ? tmp : "/tmp") / ("zefa_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "audit");
        fs::create_directories(dir / "render");
        fs::create_directories(dir / "chunks");
        // The tool is registered under the name by which runOnce later creates it. The
        // short-circuit keeps this order and stops at the first call that fails; the destructor
        // shuts down in reverse.
        if (ZLibStreamInit() != 0 || ZctChunkToolInit() != 0 ||
            ZctChunkToolRegisterImpl("osevents", ZctOsEventsImplInit()) != 0)
            std::abort();
        qor::ZefaSetWaitOverride(0);
        static const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "root"};
        {
            // The inner blocks close each stream at their end, so the files are complete on disk
            // before the tool reads them.
            std::ofstream passwd(dir / "passwd");
            for (int i = 0; i < 6; ++i)
                passwd << kUsers[i] << ":x:" << 1000 + i << ":100::/home/x:/bin/sh\n";
        }
        {
            std::ofstream wtmpx(dir / "wtmpx", std::ios::binary);
            qor::LoginRecord r;
            // One record object is reused, and the loop sets each field it uses anew. Remainders
            // vary the fields without random numbers, so every run sees the same input: i = 5
            // gives user root, id ts5, line pts/5, pid 20065 and exit status 1.
            for (uint32_t i = 0; i < kLogins; ++i) {
                r.type = i % 3 == 0 ? qor::SUN_DEAD_PROCESS : qor::SUN_USER_PROCESS;
                r.user = kUsers[(i * 7) % 6];
                r.id = "ts" + std::to_string(i % 10);
                r.line = "pts/" + std::to_string(i % 40);
                r.pid = static_cast<int32_t>(20000 + i * 13 % 30000);
                r.host = "ws" + std::to_string(i % 97) + ".corp.example.com";
                // One more than the characters of the host name, which counts a terminating null.
                r.hostLength = static_cast<int>(r.host.size()) + 1;
                r.exitStatus = i % 5 == 0;
                // Time rises by one second per record, so the file is in time order. The largest
                // product in the next line, 299999 * 7919, is about 2.38 billion and still fits in
                // 32 bits.
                r.seconds = 1000000000 + i;
                r.microseconds = (i * 7919) % 1000000;
                uint8_t bytes[qor::SUN_FUTMPX_SIZE];
                qor::EncodeFutmpx(r, bytes);
                wtmpx.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
            }
        }
        // The name carries a start time, an end time and a host. The record times, from 1000000000
        // seconds (September 2001) on, lie inside that span. The renderings below are found by
        // this same name.
        const std::string audit = "20010101000000.20380101000000.benchhost";
        std::ofstream(dir / "audit" / audit) << "binary audit data stands here\n";
        {
            std::ofstream text(dir / "render" / (audit + ".txt"));
            std::ofstream raw(dir / "render" / (audit + ".raw"));
            // Each turn writes five lines to both files, token for token in the same order, so the
            // two renderings stay in step. A token added to one needs its partner in the other.
            for (uint32_t i = 0; i < kAudits; ++i) {
                const std::string s = std::to_string(1000000000 + i);
                const char* user = kUsers[i % 6];
                text << "header,163,2,open(2) - read,,Sun Sep 09 01:46:40 2001, + 123 msec\n"
                     << "path,/export/home/" << user << "/projects/report-" << i % 500 << ".txt\n"
                     << "attribute,100644," << user << ",staff,8388614,1234" << i % 97 << ",0\n"
                     << "subject," << user << ",root,other,root,other," << 4000 + i % 900 << ","
                     << 300 + i % 50 << ",0 0 ws" << i % 97 << ".corp.example.com\n"
                     << "return,success," << i % 7 << "\n";
                raw << "20,163,2," << 72 + i % 12 << ",0x0000," << s << ",123000000\n"
                    << "35,/export/home/" << user << "/projects/report-" << i % 500 << ".txt\n"
                    << "62,100644,1001,10,8388614,1234" << i % 97 << ",0\n"
                    << "36,1001,0,1,0,1," << 4000 + i % 900 << "," << 300 + i % 50 << ",0 0 10.0.0."
                    << i % 97 << "\n"
                    << "39,0," << i % 7 << "\n";
            }
        }
        {
            std::ofstream renderer(dir / "render.sh");
            // The script finds the rendering by the base name of the audit file: called with "-r"
            // and a path it prints the .raw file, called with the path alone the .txt file. The
            // contents of the audit file itself are not looked at.
            renderer << "#!/bin/sh\nif [ \"$1\" = -r ]; then exec cat \""
                     << (dir / "render").string() << "/$(basename \"$2\").raw\"; fi\nexec cat \""
                     << (dir / "render").string() << "/$(basename \"$1\").txt\"\n";
        }
        // The tool is given this script's path to run, so it needs the execute bit; the stream
        // that wrote it is already closed.
        fs::permissions(dir / "render.sh", fs::perms::owner_all);
        // One run to learn the member text.
        if (runOnce() != 0) std::abort();
        for (const char* m : {"B1", "B2"}) memberText += gunzip((dir / "chunks" / m).string());
        textBytes = memberText.size();
        // The gzip benchmark reads this file, whose size is textBytes, so both rows divide the
        // same number of bytes by their time.
        std::ofstream(dir / "plain", std::ios::binary) << memberText;
    }
    ~Fixture() {
        // The chunk tool goes before the stream layer that was set up ahead of it, and the folder
        // is removed last.
        ZctChunkToolExit();
        ZLibStreamExit();
        fs::remove_all(dir);
    }
    // Returns the uncompressed content. gzread gives 0 at the end and -1 on an error, and both end
    // the loop, so a file that cannot be opened yields an empty string and a damaged one yields
    // what was read before the damage.
    static std::string gunzip(const std::string& path) {
        gzFile f = gzopen(path.c_str(), "rb");
        std::string out;
        char buffer[1 << 16];
        int n;
        while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        gzclose(f);
        return out;
    }
    // Makes one complete run and returns 0 on success. Each run writes under the same base path,
    // chunks/B, so the readers find the members under fixed names.
    int runOnce() {
        qor::UniquePtr<ObjVal> props{_ObjValCreate()};
        // A flat list of names and values in turn; a setting must be added as a pair, or every
        // later name is taken for a value.
        const std::string settings[] = {"SunWtmpLog",
                                        (dir / "wtmpx").string(),
                                        "SunWtmpFormat",
                                        "solaris",
                                        "SunAuditLog",
                                        (dir / "audit").string() + "/",
                                        "SunAuditRenderer",
                                        (dir / "render.sh").string(),
                                        "SunPasswdFile",
                                        (dir / "passwd").string(),
                                        "TZ",
                                        "+0"};
        for (const std::string& s : settings) ObjValGrowString(props.get(), s.c_str());
        ZctChunkTool* tool = nullptr;
        if (ZctChunkToolCreate("osevents", props.get(), &tool) != 0) return 1;
        qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
        qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
        // The window spans the full range of 32-bit seconds, so it leaves out none of the
        // generated records.
        const TimeVal from{0, 0}, to{UINT32_MAX, 0};
        const std::string base = (dir / "chunks" / "B").string();
        const int rc = ZctChunkLogCreate(tool, props.get(), base.c_str(), logs.get(), chunks.get(),
                                         &from, &to);
        // The tool is deleted whether or not the run succeeded, while props, which the call also
        // takes, is still alive.
        ZctChunkToolDelete(tool, props.get());
        ++runs;
        return rc;
    }
};

// Processor seconds of this process and of its ended children: the machine
// is shared, so the wall clock alone says little.
double cpuSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u {};
        ::getrusage(who, &u);
        // User and system time are added as seconds and microseconds apart, so no carry is needed:
        // 1.7 s and 0.6 s give 1 + 1300000 / 1e6 = 2.3 s.
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Takes the bytes and processor seconds of all iterations together. A megabyte is 10^6 bytes here,
// so 300 MB in 2.5 processor seconds shows as 120.
void setRates(benchmark::State& state, uint64_t bytes, double cpu) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_MB/s"] = static_cast<double>(bytes) / 1e6 / cpu;
}

// Built at the first call and shared from then on. Each benchmark calls it before reading the
// processor time, so the costly set-up is counted in no row.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ProductionRun(benchmark::State& state) {
    Fixture& f = fixture();
    const double cpu = cpuSeconds();
    for (auto _ : state)
        if (f.runOnce() != 0) state.SkipWithError("the chunk tool failed");
    setRates(state, state.iterations() * f.textBytes, cpuSeconds() - cpu);
    state.counters["member_MB"] = static_cast<double>(f.textBytes) / 1e6;
}

void BM_Gzip6SameText(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string cmd =
        "gzip -6 -c '" + (f.dir / "plain").string() + "' > '" + (f.dir / "plain.gz").string() + "'";
    const double cpu = cpuSeconds();
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
    setRates(state, state.iterations() * f.textBytes, cpuSeconds() - cpu);
}

void BM_ReadLoginMember(benchmark::State& state) {
    Fixture& f = fixture();
    if (ChunklogLibInit() != 0) state.SkipWithError("no gzipfile");
    uint64_t bytes = 0;
    const double cpu = cpuSeconds();
    for (auto _ : state) {
        Chunklog log;
        if (ChunklogOpen((f.dir / "chunks" / "B0").c_str(), &log) != 0) {
            state.SkipWithError("cannot open");
            break;
        }
        Sublog* m = ChunklogGetSublog(&log, 1);
        // One list is reused for every record, so the loop does not pay for creating and deleting
        // a list each time. Record numbers start at 1 and include m->records.
        qor::UniquePtr<ObjVal> record{_ObjValCreate()};
        for (uint32_t n = 1; n <= m->records; ++n)
            if (SublogGetRecord(m, n, record.get()) != 0) state.SkipWithError("read failed");
        bytes += m->consumed;
    }
    setRates(state, bytes, cpuSeconds() - cpu);
}

void BM_ZcatWcSameMember(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string cmd = "zcat '" + (f.dir / "chunks" / "B1").string() + "' | wc -l > /dev/null";
    // Only the login member is read here, so its own uncompressed size is used instead of
    // textBytes. It is measured before the processor time is taken and stays out of the rate.
    const uint64_t bytes = Fixture::gunzip((f.dir / "chunks" / "B1").string()).size();
    const double cpu = cpuSeconds();
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zcat failed");
    setRates(state, state.iterations() * bytes, cpuSeconds() - cpu);
}

}  // namespace

// Real time is used because much of the work happens in child processes, which the library's
// default processor time would not count. The fixed three iterations keep the long runs from being
// repeated to settle a count.
BENCHMARK(BM_ProductionRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Gzip6SameText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadLoginMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZcatWcSameMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
