// The binary and text value forms next to plain memory and file copies of the
// same bytes: encode and decode of a message-shaped list (about 300 bytes) and
// of a certificate-sized list (about 60 KB) against memcpy of the encoded
// form; writing and reading a 100k-record text file against fwrite and fread
// of the same file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace {

void growId(ObjVal* l, const char* text) {
    ObjId* id = ObjIdCreate(text);
    ObjValGrowObjId(l, id);
    ObjIdDelete(id);
}

void growBytes(ObjVal* l, size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(k * 31 + seed);
    Octstr* o = OctstrSetData(nullptr, b.data(), static_cast<int32_t>(n));
    ObjValGrowOctstr(l, o);
    OctstrFree(o);
}

// A request: format version, the twelve-field header, a short value list.
ObjVal* Message() {
    ObjVal* msg = _ObjValCreate();
    ObjValGrowInt(msg, 1);
    ObjVal* header = ObjValExpand(msg);
    ObjValGrowInt(header, 1);
    ObjVal* type = ObjValExpand(header);
    ObjValGrowInt(type, 1);
    ObjValGrowInt(type, 801);
    growId(type, "2.1.1.4.13");
    ObjValGrowUInt(header, 123456);
    growId(header, "4.1.1.2");
    growId(header, "1.2.3.13");
    growId(header, "4.1.1.7");
    growId(header, "1.2.3.13");
    TimeVal now{1700000000, 0};
    ObjValGrowTime(header, &now);
    ObjValGrowUInt(header, 300);
    ObjValGrowTime(header, &now);
    ObjValGrowInt(header, 4);
    ObjValGrowInt(header, 2);
    ObjVal* values = ObjValExpand(msg);
    ObjValGrowString(values, "StartupTable");
    ObjValGrowUInt(values, 7);
    growBytes(values, 40, 1);
    return msg;
}

// A list of 28 certificates, each with names, validity, a key and a signature.
ObjVal* Certificates() {
    ObjVal* list = _ObjValCreate();
    for (unsigned i = 0; i < 28; ++i) {
        ObjVal* cert = ObjValExpand(list);
        ObjValGrowInt(cert, 3);
        growId(cert, ("4.1.1." + std::to_string(i)).c_str());
        ObjValGrowString(cert, "CN=agent, O=example");
        TimeVal from{1700000000, 0}, to{1800000000, 0};
        ObjValGrowTime(cert, &from);
        ObjValGrowTime(cert, &to);
        ObjVal* key = ObjValExpand(cert);
        growBytes(key, 512, i);
        growBytes(key, 512, i + 1);
        growBytes(cert, 1024, i + 2);
        ObjValGrowPointer(cert, nullptr);
    }
    return list;
}

std::vector<unsigned char> Encoded(const ObjVal* list) {
    std::vector<unsigned char> out(ObjValEncodeSize(list));
    ObjValEncode(out.data(), out.size(), list);
    return out;
}

void Report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void Encode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> buf(ObjValEncodeSize(list));
    for (auto _ : state) {
        size_t n = ObjValEncodeSize(list);  // callers size first, then write
        benchmark::DoNotOptimize(ObjValEncode(buf.data(), n, list));
        benchmark::ClobberMemory();
    }
    Report(state, buf.size());
    _ObjValDelete(list);
}

void Decode(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> bytes = Encoded(list);
    for (auto _ : state) {
        ObjVal* out = _ObjValCreate();
        benchmark::DoNotOptimize(ObjValDecode(bytes.data(), bytes.size(), out));
        _ObjValDelete(out);
    }
    Report(state, bytes.size());
    _ObjValDelete(list);
}

void Memcpy(benchmark::State& state, ObjVal* (*make)()) {
    ObjVal* list = make();
    std::vector<unsigned char> bytes = Encoded(list);
    std::vector<unsigned char> to(bytes.size());
    for (auto _ : state) {
        std::memcpy(to.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    Report(state, bytes.size());
    _ObjValDelete(list);
}

BENCHMARK_CAPTURE(Encode, message, Message);
BENCHMARK_CAPTURE(Decode, message, Message);
BENCHMARK_CAPTURE(Memcpy, message, Message);
BENCHMARK_CAPTURE(Encode, certificates, Certificates);
BENCHMARK_CAPTURE(Decode, certificates, Certificates);
BENCHMARK_CAPTURE(Memcpy, certificates, Certificates);

// ---- text form: a 100k-record file ----------------------------------------

constexpr int kRecords = 100000;

struct Records {
    std::vector<ObjVal*> keys, values;
    Records() {
        for (int i = 0; i < kRecords; ++i) {
            ObjVal* k = _ObjValCreate();
            growId(k, ("4.1.1.2." + std::to_string(i)).c_str());
            ObjVal* v = _ObjValCreate();
            ObjValGrowString(v, ("entry \"" + std::to_string(i) + "\"").c_str());
            ObjValGrowUInt(v, static_cast<uint32_t>(i));
            TimeVal t{1700000000u + static_cast<uint32_t>(i), 250000};
            ObjValGrowTime(v, &t);
            growBytes(v, 16, static_cast<unsigned>(i));
            ObjValGrowFloat(ObjValExpand(v), 0.5f);
            keys.push_back(k);
            values.push_back(v);
        }
    }
    ~Records() {
        for (ObjVal* l : keys) _ObjValDelete(l);
        for (ObjVal* l : values) _ObjValDelete(l);
    }
    // The whole file's text.
    std::string Text() const {
        FILE* f = std::tmpfile();
        Write(f);
        std::string out(static_cast<size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        size_t got = std::fread(out.data(), 1, out.size(), f);
        out.resize(got);
        std::fclose(f);
        return out;
    }
    void Write(FILE* f) const {
        for (int i = 0; i < kRecords; ++i) ObjValAsciDumpRecord(f, keys[i], &values[i], 1);
    }
};

const Records& TheRecords() {
    static Records r;
    return r;
}

void TextWrite(benchmark::State& state) {
    const Records& r = TheRecords();
    size_t size = r.Text().size();
    for (auto _ : state) {
        FILE* f = std::tmpfile();
        r.Write(f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}

void TextRead(benchmark::State& state) {
    std::string text = TheRecords().Text();
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    for (auto _ : state) {
        std::rewind(f);
        ObjVal* key;
        ObjVal** values;
        uint32_t n;
        int count = 0;
        while (ObjValAsciReadRecord(f, &key, &values, &n) == 0) {
            _ObjValDelete(key);
            for (uint32_t i = 0; i < n; ++i) _ObjValDelete(values[i]);
            QOR_FREE(values);
            ++count;
        }
        if (count != kRecords) state.SkipWithError("short read");
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}

// The same bytes through stdio alone.
void FileWrite(benchmark::State& state) {
    std::string text = TheRecords().Text();
    for (auto _ : state) {
        FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void FileRead(benchmark::State& state) {
    std::string text = TheRecords().Text();
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::string into(text.size(), '\0');
    for (auto _ : state) {
        std::rewind(f);
        benchmark::DoNotOptimize(std::fread(into.data(), 1, into.size(), f));
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(TextWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(TextRead)->Unit(benchmark::kMillisecond);
BENCHMARK(FileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(FileRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
