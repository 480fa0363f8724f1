// Select by key on a table of 10k records keyed by an identifier with a short
// text value: through the dictionary layer and its record-store driver (the
// way the local database answers one request: select, read the record, clear,
// which opens and closes the table files each time; and with the table kept
// open by another selection), against a direct record-store read of the same
// encoded key, and, in dict_sqlite_bench, against an SQLite prepared point
// query on a table with the key as its primary key.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/store/fdqorio.h"
#include "foundation/values/objvalxdr.h"

#ifdef QOR_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace fs = std::filesystem;

namespace {

// Fills one table in a scratch folder and replays the same list of lookups against it by several
// routes, so that differences come from the route and not the data. F() builds the fixture on
// first use: the dictionary layer creates the table, the record store fills it directly, and the
// keys are kept both as lists and as encoded bytes. The table is opened by a bare name, so the
// working directory must stay in the fixture's folder while benchmarks run. SelectThroughFire and
// DirectRead hold the store loops, and a flag picks the variant.
constexpr int kRecords = 10000;

// The fields must match what Fixture writes: id is the one entry of the key list, v the one entry
// of the value list.
const char* const kDescription =
    "(relational (string) \"benchdb\" (uint) 0 (string) \"QORIO\" (objval) ("
    " (objval) ((string) \"bench\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"id\" (objid) 0)"
    "   (objval) (atom (string) \"v\" (string) \"\")))))";

std::string IdText(int i) {
    return "4.1.1." + std::to_string(i);
}
std::string ValueText(int i) {
    return "value of record " + std::to_string(i);
}

// Sizes the buffer exactly before encoding. A lookup compares encoded bytes, so the stored key and
// the searched key must come from the same encoding.
std::vector<unsigned char> Encode(const ObjVal* list) {
    std::vector<unsigned char> out(ObjValEncodeSize(list));
    ObjValEncode(out.data(), out.size(), list);
    return out;
}

struct Fixture {
    fs::path dir;
    ObjVal* description = nullptr;
    // keys[i] and encoded[i] describe the same record, and order holds indexes valid for both.
    std::vector<ObjVal*> keys;                        // (objid) per record
    std::vector<std::vector<unsigned char>> encoded;  // their store keys
    std::vector<int> order;                           // lookup order

    Fixture() {
        const char* t = std::getenv("TMPDIR");
        dir = fs::path(t ? t : "/tmp") / ("dict_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Has to come before the store is created and opened, since "bench" is looked up relative
        // to the working directory.
        fs::current_path(dir);
        FireInit();
        FDQORIOInit();
        description = DictionaryCreate(kDescription);
        Fire* h = FireCreate();
        FireSetDictionary(h, description);  // creates the store
        FireFree(h);
        QORIO* table = QORIOOpen("bench", 1);
        for (int i = 0; i < kRecords; ++i) {
            ObjVal* key = _ObjValCreate();
            ObjId* id = ObjIdCreate(IdText(i).c_str());
            ObjValGrowObjId(key, id);
            ObjIdDelete(id);
            ObjVal* value = _ObjValCreate();
            ObjValGrowString(value, ValueText(i).c_str());
            encoded.push_back(Encode(key));
            const auto v = Encode(value);
            QORIOWrite(table, encoded.back().data(), static_cast<uint32_t>(encoded.back().size()),
                       v.data(), static_cast<uint32_t>(v.size()));
            keys.push_back(key);
            _ObjValDelete(value);
        }
        // The table is flushed and closed before any lookup, so the benchmarks open a finished
        // table through their own handles.
        QORIOFlush(table);
        QORIOClose(table);
        // The fixed seed gives the same order in every run. Draws may repeat, so the 10000 lookups
        // touch roughly 6300 different records.
        std::mt19937 rng(7);
        for (int i = 0; i < kRecords; ++i) order.push_back(static_cast<int>(rng() % kRecords));
    }
    ~Fixture() {
        for (ObjVal* k : keys) _ObjValDelete(k);
        _ObjValDelete(description);
        FDQORIOExit();
        FireExit();
        // Leaves the folder before deleting it, as it is still the working directory.
        fs::current_path("/");
        fs::remove_all(dir);
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

void SelectThroughFire(benchmark::State& state, bool keepOpen) {
    Fixture& f = F();
    Fire* h = FireCreate();
    FireSetDictionary(h, f.description);
    // Another selection on the table keeps its files open between requests.
    Fire* pin = keepOpen ? FireCreate() : nullptr;
    if (pin) {
        FireSetDictionary(pin, f.description);
        // This selection is neither collected nor cleared, so it stands until pin is freed after
        // the loop.
        FireSelectName(pin, "bench");
    }
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        // The index wraps, so pass 10000 starts again at order[0]. The keys remain the fixture's
        // and are used again on later rounds.
        Fire* flame = FireSelectKey(h, f.keys[f.order[i++ % kRecords]]);
        misses += flame == nullptr;
        benchmark::DoNotOptimize(FireCollect(flame));
        // Ends the request inside the timed loop. Without a pin this lets go of the table, so the
        // next select has to open its files again.
        FireClear(h);
    }
    if (misses) state.SkipWithError("a key was not found");
    FireFree(h);
    if (pin) FireFree(pin);
}

void BM_FireSelectKey(benchmark::State& state) {
    SelectThroughFire(state, false);
}
void BM_FireSelectKeyTableOpen(benchmark::State& state) {
    SelectThroughFire(state, true);
}

void DirectRead(benchmark::State& state, bool decode) {
    Fixture& f = F();
    QORIO* table = QORIOOpen("bench", 1);
    // One buffer serves all reads, so no pass allocates for the raw value; length tells how much
    // of it belongs to the current record.
    std::vector<unsigned char> buf(FDQORIO_VALUE_BUFFER);
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        const auto& key = f.encoded[f.order[i++ % kRecords]];
        uint32_t length = 0;
        misses += QORIORead(table, key.data(), static_cast<uint32_t>(key.size()), buf.data(),
                            static_cast<uint32_t>(buf.size()), &length) != 0;
        if (decode) {
            ObjVal* record = _ObjValCreate();
            // Key bytes go in first and value bytes second, into one list, following the order of
            // id and v in the description.
            ObjValDecode(key.data(), key.size(), record);
            ObjValDecode(buf.data(), length, record);
            benchmark::DoNotOptimize(record);
            _ObjValDelete(record);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    if (misses) state.SkipWithError("a key was not found");
    QORIOClose(table);
}

void BM_StoreRead(benchmark::State& state) {
    DirectRead(state, false);
}
void BM_StoreReadDecode(benchmark::State& state) {
    DirectRead(state, true);
}

BENCHMARK(BM_FireSelectKey);
BENCHMARK(BM_FireSelectKeyTableOpen);
BENCHMARK(BM_StoreRead);
BENCHMARK(BM_StoreReadDecode);

#ifdef QOR_BENCH_SQLITE
void BM_SqlitePointQuery(benchmark::State& state) {
    Fixture& f = F();
    sqlite3* db = nullptr;
    sqlite3_open((f.dir / "bench.sqlite").c_str(), &db);
    // The benchmark function may be called several times while the iteration count is settled, so
    // an earlier table is dropped first. WITHOUT ROWID stores rows in the primary key's own tree,
    // so a lookup is one search.
    sqlite3_exec(db,
                 "PRAGMA synchronous=OFF; DROP TABLE IF EXISTS t;"
                 "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    // One transaction around all inserts avoids a commit per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRecords; ++i) {
        const std::string k = IdText(i), v = ValueText(i);
        // SQLITE_TRANSIENT makes SQLite copy the text, as k and v end with each pass.
        sqlite3_bind_text(insert, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);

    std::vector<std::string> texts;
    // Built ahead so that formatting the key is not timed.
    for (int i = 0; i < kRecords; ++i) texts.push_back(IdText(i));
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr);
    size_t i = 0, misses = 0;
    std::string value;
    for (auto _ : state) {
        const std::string& k = texts[f.order[i++ % kRecords]];
        // SQLITE_STATIC skips the copy, which holds because texts stays unchanged until the
        // statement is finalized.
        sqlite3_bind_text(select, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW)
            value.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        else
            ++misses;
        // The statement must be reset before the next bind. The column text is valid only until
        // then, so it was copied into value first.
        sqlite3_reset(select);
        benchmark::DoNotOptimize(value.data());
    }
    if (misses) state.SkipWithError("a key was not found");
    // Statements go before the connection, since sqlite3_close refuses to close while one is left.
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_SqlitePointQuery);
#endif

}  // namespace

BENCHMARK_MAIN();
