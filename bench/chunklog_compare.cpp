// Chunk-log member writing against gzip -6 on the same bytes: 1M login
// records (about 190 bytes of text each, index included) written as framed member records
// through the "gzipfile" stream, next to the gzip program compressing the very
// byte stream the member holds (written beforehand, uncompressed, through the
// "none" stream), and next to zlib writing those bytes in one go (the cost of
// the compression alone). Times are wall-clock; every run writes a file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/common/zipstrm.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/zcttool.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 1000000;
// Distinct login records cycled through; far more text than deflate's window.
constexpr uint32_t kDistinct = 4096;

struct Fixture {
    fs::path dir;
    std::vector<ObjVal*> data;  // one login record each
    std::string plain;          // the member's bytes before compression
    uint64_t textBytes = 0;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp != nullptr ? tmp : "/tmp") /
              ("chunklog_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        if (ZLibStreamInit() != 0) std::abort();
        static const char* const kTypes[] = {"USER_PROCESS", "DEAD_PROCESS", "LOGIN_PROCESS"};
        static const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "root"};
        for (uint32_t i = 0; i < kDistinct; ++i) {
            ObjVal* d = _ObjValCreate();
            ObjVal* r = ObjValExpand(d);
            const char* user = kUsers[(i * 7) % 6];
            ObjValGrowString(r, kTypes[i % 3]);
            ObjValGrowString(r, user);
            ObjValGrowString(r, std::to_string(1000 + (i * 7) % 6).c_str());
            ObjValGrowString(r, ("ts/" + std::to_string(i % 40)).c_str());
            ObjValGrowString(r, ("pts/" + std::to_string(i % 40)).c_str());
            ObjValGrowString(r, std::to_string(20000 + i * 13).c_str());
            ObjValGrowString(r, ("ws" + std::to_string(i % 97) + ".corp.example.com").c_str());
            ObjValGrowInt(r, static_cast<int32_t>(i % 5 == 0));
            const TimeVal t{1700000000u + i * 37u, (i * 7919u) % 1000000u};
            ObjValGrowTime(r, &t);
            data.push_back(d);
        }
        // The same stream, uncompressed, for gzip.
        const std::string raw = (dir / "plain").string();
        ZipStream* s = ZipStreamOpen("none", "wb", raw.c_str());
        if (s == nullptr || writeRecords(s) != 0 || ZipStreamClose(s) != 0) std::abort();
        textBytes = fs::file_size(raw) - 8ull * kRecords;
        std::FILE* f = std::fopen(raw.c_str(), "rb");
        plain.resize(fs::file_size(raw));
        if (std::fread(plain.data(), 1, plain.size(), f) != plain.size()) std::abort();
        std::fclose(f);
    }
    ~Fixture() {
        for (ObjVal* d : data) _ObjValDelete(d);
        ZLibStreamExit();
        fs::remove_all(dir);
    }

    int writeRecords(ZipStream* s) const {
        qor::UniquePtr<ObjVal> index{_ObjValCreate()};
        ObjValGrowUInt(index.get(), 0);
        for (uint32_t n = 0; n < kRecords; ++n) {
            ObjValUpdateUInt(index.get(), 0, n);
            if (ObjValDumpUtf8Compressed(s, index.get(), data[n % kDistinct]) != 0) return 1;
        }
        return 0;
    }
    std::string path(const char* name) const { return (dir / name).string(); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, const std::string& file) {
    const Fixture& f = fixture();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.plain.size()));
    state.counters["text_bytes_per_record"] =
        static_cast<double>(f.textBytes) / static_cast<double>(kRecords);
    state.counters["ratio"] =
        static_cast<double>(f.plain.size()) / static_cast<double>(fs::file_size(file));
}

// The member writer: format each record's text, frame it, deflate it.
void BM_ChunkLogMemberWrite(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string out = f.path("member");
    for (auto _ : state) {
        ZipStream* s = ZipStreamOpen("gzipfile", "wb", out.c_str());
        if (s == nullptr || f.writeRecords(s) != 0 || ZipStreamClose(s) != 0) {
            state.SkipWithError("member write failed");
            return;
        }
    }
    report(state, out);
}

// The gzip program at level 6 on the member's bytes.
void BM_Gzip6SameBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string out = f.path("plain.gz");
    const std::string command = "gzip -6 -c '" + f.path("plain") + "' > '" + out + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("gzip -6 failed (is gzip installed?)");
            return;
        }
    }
    report(state, out);
}

// zlib at its default level (6) on the member's bytes, in one write.
void BM_ZlibSameBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string out = f.path("zlib.gz");
    for (auto _ : state) {
        ZipStream* s = ZipStreamOpen("gzipfile", "wb", out.c_str());
        if (s == nullptr || ZipStreamWrite(s, f.plain.data(), f.plain.size()) != 0 ||
            ZipStreamClose(s) != 0) {
            state.SkipWithError("zlib write failed");
            return;
        }
    }
    report(state, out);
}

BENCHMARK(BM_ChunkLogMemberWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Gzip6SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZlibSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
