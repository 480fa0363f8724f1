// The value core against plain standard containers of the same shape:
// a message-shaped list (12 header items, a 1 KB byte string) built, deep-copied
// and deleted; identifiers parsed and compared; and a guarded 64-byte block
// allocated and freed beside glibc malloc and mimalloc (loaded at run time
// with its symbols kept local, so it replaces no one's malloc).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"

namespace {

// Byte k is k * 7 modulo 256, so k = 37 gives 259, stored as 3. As 7 is odd, the pattern passes
// through all 256 values before it repeats, four times in the 1024 bytes. Both message benchmarks
// take their bytes from here and so copy equal content.
std::vector<uint8_t> Payload() {
    std::vector<uint8_t> p(1024);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 7);
    return p;
}

// Format version, the twelve header fields, and the value list.
ObjVal* BuildMessage(ObjId* owner, ObjId* agent, ObjId* adapter, const Octstr* payload,
                     uint32_t id) {
    // The caller gets the whole tree and releases it with one _ObjValDelete on msg; the nested
    // lists are never deleted on their own.
    ObjVal* msg = _ObjValCreate();
    ObjValGrowInt(msg, 1);
    ObjVal* header = ObjValExpand(msg);
    ObjValGrowInt(header, 1);  // request
    // Each nested list is filled to its end before its parent grows again, so no pointer from
    // ObjValExpand is used after a later grow of the list it came from.
    ObjVal* type = ObjValExpand(header);
    ObjValGrowInt(type, 1);
    ObjValGrowInt(type, 801);
    ObjValGrowObjId(type, owner);
    ObjValGrowUInt(header, id);
    ObjValGrowObjId(header, agent);
    ObjValGrowObjId(header, adapter);
    ObjValGrowObjId(header, agent);
    ObjValGrowObjId(header, adapter);
    TimeVal now{1700000000, 0};
    ObjValGrowTime(header, &now);
    ObjValGrowUInt(header, 300);
    ObjValGrowTime(header, &now);
    ObjValGrowInt(header, 4);
    ObjValGrowInt(header, 2);
    ObjVal* values = ObjValExpand(msg);
    ObjValGrowOctstr(values, payload);
    return msg;
}

// The three ids and the payload are made once, handed to every round and freed after the loop.
// This counts on the Grow calls leaving ownership here, and it keeps parsing the ids out of the
// measured time.
void BM_ObjValMessage(benchmark::State& state) {
    ObjId* owner = ObjIdCreate("2.1.1.4.13");
    ObjId* agent = ObjIdCreate("4.1.1.2");
    ObjId* adapter = ObjIdCreate("1.2.3.13");
    const std::vector<uint8_t> bytes = Payload();
    Octstr* payload = OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()));
    uint32_t id = 0;
    for (auto _ : state) {
        ObjVal* msg = BuildMessage(owner, agent, adapter, payload, ++id);
        ObjVal* copy = _ObjValCreate();
        ObjValCpy(copy, msg);
        benchmark::DoNotOptimize(copy->items);
        // The original goes before the copy, so the second delete works only when the copy shares
        // no storage with it.
        _ObjValDelete(msg);
        _ObjValDelete(copy);
    }
    OctstrFree(payload);
    ObjIdDelete(owner);
    ObjIdDelete(agent);
    ObjIdDelete(adapter);
}
BENCHMARK(BM_ObjValMessage);

// The same shape as a standard recursive variant.
struct Value;
using ValueList = std::vector<Value>;
struct Time {
    uint32_t seconds, microseconds;
};
// The recursion compiles because std::vector may be named with an incomplete element type. int32_t
// and uint32_t are separate alternatives, so the builder spells out the type of each number to
// pick the right one.
struct Value {
    std::variant<int32_t, uint32_t, float, std::vector<int32_t>, ValueList, std::string,
                 std::vector<uint8_t>, Time, void*>
        v;
};

// Mirrors BuildMessage item by item; a change to one must be made in the other, or the two rows no
// longer measure the same shape.
ValueList BuildVariantMessage(const std::vector<int32_t>& owner, const std::vector<int32_t>& agent,
                              const std::vector<int32_t>& adapter,
                              const std::vector<uint8_t>& payload, uint32_t id) {
    ValueList msg;
    msg.push_back({int32_t{1}});
    ValueList header;
    header.push_back({int32_t{1}});
    ValueList type;
    type.push_back({int32_t{1}});
    type.push_back({int32_t{801}});
    type.push_back({owner});
    // The finished inner list is moved in; without std::move the header would receive a second
    // copy of it, and the row would pay for work that is not part of building.
    header.push_back({std::move(type)});
    header.push_back({id});
    header.push_back({agent});
    header.push_back({adapter});
    header.push_back({agent});
    header.push_back({adapter});
    header.push_back({Time{1700000000, 0}});
    header.push_back({uint32_t{300}});
    header.push_back({Time{1700000000, 0}});
    header.push_back({int32_t{4}});
    header.push_back({int32_t{2}});
    msg.push_back({std::move(header)});
    ValueList values;
    values.push_back({payload});
    msg.push_back({std::move(values)});
    return msg;
}

void BM_VariantMessage(benchmark::State& state) {
    const std::vector<int32_t> owner{2, 1, 1, 4, 13}, agent{4, 1, 1, 2}, adapter{1, 2, 3, 13};
    const std::vector<uint8_t> payload = Payload();
    uint32_t id = 0;
    for (auto _ : state) {
        auto* msg = new ValueList(BuildVariantMessage(owner, agent, adapter, payload, ++id));
        // Copying the outer vector copies every nested list, id and byte string with it, which is
        // the counterpart of ObjValCpy.
        auto* copy = new ValueList(*msg);
        benchmark::DoNotOptimize(copy->data());
        delete msg;
        delete copy;
    }
}
BENCHMARK(BM_VariantMessage);

std::vector<std::string> IdTexts() {
    std::vector<std::string> texts;
    char buf[64];
    for (int k = 0; k < 1000; ++k) {
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", 1 + k % 4, 1 + k % 3, k % 7, k * 37 % 1000);
        texts.emplace_back(buf);
        snprintf(buf, sizeof buf, "2.1.1.%d.%d", k % 50, k);
        texts.emplace_back(buf);
    }
    return texts;
}

void BM_ObjIdParseCompare(benchmark::State& state) {
    const std::vector<std::string> texts = IdTexts();
    for (auto _ : state) {
        ObjId* prev = ObjIdCreate(texts[0].c_str());
        int sum = 0;
        for (size_t k = 1; k < texts.size(); ++k) {
            ObjId* id = ObjIdCreate(texts[k].c_str());
            sum += ObjIdCmp(prev, id);
            // The previous id is freed only after the comparison, so two ids are alive at a time
            // and the last one is left for the delete after the loop.
            ObjIdDelete(prev);
            prev = id;
        }
        ObjIdDelete(prev);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ObjIdParseCompare);

// Reads the decimal parts between dots into out, replacing what it held. Dots are merely skipped,
// so "1..2" gives {1, 2} and an empty text gives an empty list and true. Any other character, or a
// part above 2147483647, returns false with the parts read so far still in out.
bool ParseIds(const std::string& text, std::vector<uint32_t>& out) {
    out.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (*p == '.') {
            ++p;
            continue;
        }
        uint32_t v = 0;
        auto [next, ec] = std::from_chars(p, end, v);
        if (ec != std::errc() || v > 2147483647u) return false;
        out.push_back(v);
        p = next;
    }
    return true;
}

void BM_FromCharsParseCompare(benchmark::State& state) {
    const std::vector<std::string> texts = IdTexts();
    for (auto _ : state) {
        auto* prev = new std::vector<uint32_t>;
        ParseIds(texts[0], *prev);
        int sum = 0;
        for (size_t k = 1; k < texts.size(); ++k) {
            auto* id = new std::vector<uint32_t>;
            ParseIds(texts[k], *id);
            // Yields -1, 0 or 1: less gives -1, otherwise the inequality counts as 1 or 0. For
            // example {2,1,1,5,5} against {3,1,6,222} gives -1 at the first part.
            sum += std::lexicographical_compare(prev->begin(), prev->end(), id->begin(), id->end())
                       ? -1
                       : (*prev != *id);
            delete prev;
            prev = id;
        }
        delete prev;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_FromCharsParseCompare);

// ---- allocation: one 64-byte block allocated and freed ---------------------

constexpr size_t kBlock = 64;

void BM_GuardedAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = QOR_MALLOC(kBlock);
        benchmark::DoNotOptimize(p);
        QOR_FREE(p);
    }
}
BENCHMARK(BM_GuardedAllocFree);

void BM_GlibcMallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(kBlock);
        // Lets the pointer escape; otherwise the compiler may drop a malloc and free pair whose
        // block is never used.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_GlibcMallocFree);

void BM_MimallocFree(benchmark::State& state) {
    // Static, so the library is loaded once even when the benchmark function is called several
    // times to settle its iteration count.
    static void* lib = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    using Malloc = void* (*)(size_t);
    using Free = void (*)(void*);
    // A library that did not load leaves both pointers null, so the one check below covers a
    // missing library and a missing symbol alike.
    auto mi_malloc = lib ? reinterpret_cast<Malloc>(::dlsym(lib, "mi_malloc")) : nullptr;
    auto mi_free = lib ? reinterpret_cast<Free>(::dlsym(lib, "mi_free")) : nullptr;
    if (mi_malloc == nullptr || mi_free == nullptr) {
        state.SkipWithError("libmimalloc.so.2 not installed (package libmimalloc-dev)");
        return;
    }
    for (auto _ : state) {
        void* p = mi_malloc(kBlock);
        benchmark::DoNotOptimize(p);
        mi_free(p);
    }
}
BENCHMARK(BM_MimallocFree);

}  // namespace

BENCHMARK_MAIN();
