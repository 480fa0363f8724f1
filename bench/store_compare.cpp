// The record store against GNU gdbm and SQLite on one data set: 100k pairs of
// 32-byte keys and 200-byte values (QOR_BENCH_RECORDS=1000000 for a million).
// Inserts, random lookups, a full key enumeration, a compaction of a table
// with half its pairs erased, and the first open of a filled table in a new
// process (with the heap the store then holds for its chains, per record).
// Neither the store nor gdbm syncs to disk, so SQLite runs with
// synchronous=OFF; its inserts and lookups each run in one transaction.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gdbm.h>
#include <malloc.h>
#include <memory>
#include <random>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/store/iodbapi.h"

// Runs the same workload templates over three engines behind one small interface. Each template
// takes an engine type, fills a table from the shared DataSet and times one kind of operation; the
// read benchmarks share a table that filled() makes once per engine. FirstOpen instead starts this
// program again with --first-open, and the child sends its figures back through a pipe. Parent and
// child never exchange keys: both derive them from the same seed and the same record count. The
// tables live in a folder named after the process, which main removes at the end.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Unset, non-numeric, zero and negative values all give 100000. The child of runChild inherits the
// environment and so arrives at the same count.
const int kPairs = [] {
    const char* n = std::getenv("QOR_BENCH_RECORDS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}();
constexpr size_t kKeyBytes = 32;
constexpr size_t kValueBytes = 200;

struct DataSet {
    std::vector<std::string> keys, values;
    std::vector<int> lookupOrder;
    DataSet() {
        // The fixed seed makes the data identical in every process, which the first-open child
        // relies on to know the keys in its parent's table.
        std::mt19937_64 rng(20240601);
        auto bytes = [&](size_t n) {
            std::string s(n, '\0');
            // Each character is the low byte of one draw, so keys and values may contain zero
            // bytes and have to be passed with their lengths, not as C strings.
            for (auto& c : s) c = static_cast<char>(rng());
            return s;
        };
        for (int i = 0; i < kPairs; ++i) {
            keys.push_back(bytes(kKeyBytes));
            values.push_back(bytes(kValueBytes));
        }
        for (int i = 0; i < kPairs; ++i) lookupOrder.push_back(i);
        // Lookups follow a shuffled order, so they cannot profit from visiting the records in the
        // order they were inserted.
        std::shuffle(lookupOrder.begin(), lookupOrder.end(), rng);
    }
};

// Best of three runs; one at a million records, where a write run takes
// minutes. Lookups and enumerations are short: best of five, or three.
// (--benchmark_enable_random_interleaving spreads a busy spell over all.)
const int kRuns = kPairs >= 1000000 ? 1 : 3;
const int kReadRuns = kPairs >= 1000000 ? 3 : 5;

// Built on the first call. Code that is timed should have called this before, or the making of the
// data counts as engine time.
const DataSet& data() {
    static const DataSet d;
    return d;
}

// The process id keeps concurrent runs apart. A child would compute another folder, so runChild
// passes it the full table path.
fs::path workDir() {
    static const fs::path dir = [] {
        const char* t = std::getenv("TMPDIR");
        fs::path p =
            fs::path(t != nullptr ? t : "/tmp") / ("store_bench_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// The contract the templates rely on: create leaves the table open and empty, and close also
// deletes its files. begin, commit and sync do nothing unless an engine overrides them, so the
// templates call them without asking which engine they have.
class Engine {
  public:
    virtual ~Engine() = default;
    virtual bool create(const std::string& path) = 0;  // a new empty table, open
    virtual void close() = 0;
    virtual void begin() {}
    virtual void commit() {}
    virtual bool insert(const std::string& k, const std::string& v) = 0;
    virtual bool lookup(const std::string& k, std::string& out) = 0;
    virtual bool erase(const std::string& k) = 0;
    virtual long enumerate() = 0;  // number of keys seen, -1 on error
    virtual bool compact() = 0;
    virtual void sync() {}  // what another process reads is on file
};

class RecordStore : public Engine {
  public:
    static constexpr const char* kLabel = "store";
    bool create(const std::string& path) override {
        name_ = path;
        // A table left under this name is removed first, so that the create below starts from
        // nothing.
        QORIODelete(name_.c_str());
        if (QORIOCreate(name_.c_str(), 0, 0) != 0) return false;
        h_ = QORIOOpen(name_.c_str(), 1);
        return h_ != nullptr;
    }
    void close() override {
        QORIOClose(h_);
        h_ = nullptr;
        QORIODelete(name_.c_str());
    }
    bool insert(const std::string& k, const std::string& v) override {
        // The key length is the constant, not k.size(), so callers must pass keys of at least 32
        // bytes.
        return QORIOWrite(h_, k.data(), kKeyBytes, v.data(), static_cast<uint32_t>(v.size())) == 0;
    }
    bool lookup(const std::string& k, std::string& out) override {
        // Into a buffer, then into out: one copy, as gdbm's fetch makes.
        uint32_t len = 0;
        // A length above the 1024 bytes of buf_ counts as a failed lookup, since assign would
        // otherwise read past the buffer. The data set's values take 200.
        if (QORIORead(h_, k.data(), kKeyBytes, buf_, sizeof buf_, &len) != 0 || len > sizeof buf_)
            return false;
        out.assign(buf_, len);
        return true;
    }
    bool erase(const std::string& k) override { return QORIOErase(h_, k.data(), kKeyBytes) == 0; }
    long enumerate() override {
        char cur[QORIO_MAX_KEY], next[QORIO_MAX_KEY];
        uint32_t len = 0;
        long n = 0;
        int rc = QORIOFirst(h_, cur, sizeof cur, &len);
        while (rc == 0) {
            ++n;
            // len goes in as the length of cur and comes back as the length of next; the copy
            // below then makes next the starting point of the following step.
            rc = QORIONext(h_, cur, len, next, sizeof next, &len);
            std::copy(next, next + len, cur);
        }
        // Only the end-of-keys code makes the count valid; any other code that stops the loop is
        // reported as -1.
        return rc == QORIO_ERR_NO_MORE ? n : -1;
    }
    bool compact() override { return QORIOCompress(h_) == 0; }
    std::string path() const { return name_; }

  private:
    std::string name_;
    QORIO* h_ = nullptr;
    char buf_[1024];
};

class Gdbm : public Engine {
  public:
    static constexpr const char* kLabel = "gdbm";
    bool create(const std::string& path) override {
        path_ = path + ".gdbm";
        // GDBM_NEWDB replaces an existing file, so nothing has to be deleted beforehand. Block
        // size 0 leaves the choice to gdbm.
        db_ = gdbm_open(path_.c_str(), 0, GDBM_NEWDB, 0644, nullptr);
        return db_ != nullptr;
    }
    void close() override {
        gdbm_close(db_);
        db_ = nullptr;
        fs::remove(path_);
    }
    bool insert(const std::string& k, const std::string& v) override {
        // GDBM_INSERT refuses a key that is already there, so a duplicate makes insert return
        // false instead of overwriting the value.
        return gdbm_store(db_, datum_of(k), datum_of(v), GDBM_INSERT) == 0;
    }
    bool lookup(const std::string& k, std::string& out) override {
        datum r = gdbm_fetch(db_, datum_of(k));
        if (r.dptr == nullptr) return false;
        out.assign(r.dptr, static_cast<size_t>(r.dsize));
        // gdbm_fetch returns memory from malloc that belongs to the caller, so it is freed once
        // copied.
        std::free(r.dptr);
        return true;
    }
    bool erase(const std::string& k) override { return gdbm_delete(db_, datum_of(k)) == 0; }
    long enumerate() override {
        long n = 0;
        datum k = gdbm_firstkey(db_);
        while (k.dptr != nullptr) {
            ++n;
            // The next key is found from the current one, so k may be freed only after this call.
            // Each key returned is the caller's to free.
            datum next = gdbm_nextkey(db_, k);
            std::free(k.dptr);
            k = next;
        }
        return n;
    }
    bool compact() override { return gdbm_reorganize(db_) == 0; }
    void sync() override { gdbm_sync(db_); }
    std::string path() const { return path_; }

  private:
    static datum datum_of(const std::string& s) {
        // The datum points into s without copying, so s must outlive the gdbm call it is used in.
        // The cast drops const because datum has no const pointer.
        return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
    }
    std::string path_;
    GDBM_FILE db_ = nullptr;
};

class Sqlite : public Engine {
  public:
    static constexpr const char* kLabel = "sqlite";
    bool create(const std::string& path) override {
        path_ = path + ".sqlite";
        fs::remove(path_);
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) return false;
        // The order matters: the statements name table t and can be prepared only once it exists.
        // The chain stops at the first failure and create returns false.
        return exec("PRAGMA synchronous=OFF") &&
               exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB NOT NULL)") &&
               prepare("INSERT INTO t(k, v) VALUES(?, ?)", &insert_) &&
               prepare("SELECT v FROM t WHERE k = ?", &select_) &&
               prepare("DELETE FROM t WHERE k = ?", &delete_) && prepare("SELECT k FROM t", &scan_);
    }
    void close() override {
        // Statements go before the connection, because sqlite3_close refuses to close while any is
        // unfinalized. Finalizing a null statement does nothing, so a partly built engine is
        // handled too.
        for (sqlite3_stmt* s : {insert_, select_, delete_, scan_}) sqlite3_finalize(s);
        sqlite3_close(db_);
        db_ = nullptr;
        fs::remove(path_);
    }
    void begin() override { exec("BEGIN"); }
    void commit() override { exec("COMMIT"); }
    bool insert(const std::string& k, const std::string& v) override {
        // SQLITE_STATIC tells SQLite not to copy the bytes. That holds here because the statement
        // is stepped before k and v can go away.
        sqlite3_bind_blob(insert_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return step(insert_) == SQLITE_DONE;
    }
    bool lookup(const std::string& k, std::string& out) override {
        sqlite3_bind_blob(select_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        bool found = sqlite3_step(select_) == SQLITE_ROW;
        if (found) {
            const void* p = sqlite3_column_blob(select_, 0);
            // The blob pointer is valid only until the statement is reset, so the value is copied
            // out first.
            out.assign(static_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(select_, 0)));
        }
        sqlite3_reset(select_);
        return found;
    }
    bool erase(const std::string& k) override {
        sqlite3_bind_blob(delete_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        // A DELETE that matches no row also ends in SQLITE_DONE, so erasing an absent key returns
        // true here.
        return step(delete_) == SQLITE_DONE;
    }
    long enumerate() override {
        long n = 0;
        int rc;
        while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(scan_, 0));
            ++n;
        }
        sqlite3_reset(scan_);
        return rc == SQLITE_DONE ? n : -1;
    }
    // VACUUM fails inside an open transaction, so a caller must commit first, as Compact does.
    bool compact() override { return exec("VACUUM"); }

  private:
    bool exec(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool prepare(const char* sql, sqlite3_stmt** s) {
        return sqlite3_prepare_v2(db_, sql, -1, s, nullptr) == SQLITE_OK;
    }
    // Runs a statement that yields no rows and resets it, so that it can be bound and run again.
    // The code returned is that of the step.
    static int step(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc;
    }
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *select_ = nullptr, *delete_ = nullptr, *scan_ = nullptr;
};

// The purpose goes into the file name, for example gdbm_read.gdbm and gdbm_compact.gdbm, so a
// table being compacted does not replace the one kept for reading. On success the table stays
// open. A failed insert still commits, so no transaction is left hanging.
template <class E>
bool fill(E& e, benchmark::State& state, const char* purpose) {
    if (!e.create((workDir() / (std::string(E::kLabel) + "_" + purpose)).string())) {
        state.SkipWithError("cannot create the table");
        return false;
    }
    e.begin();
    for (int i = 0; i < kPairs; ++i)
        if (!e.insert(data().keys[i], data().values[i])) {
            state.SkipWithError("insert failed");
            e.commit();
            return false;
        }
    e.commit();
    return true;
}

template <class E>
void Insert(benchmark::State& state) {
    // Makes the data set before the timed loop starts.
    data();
    for (auto _ : state) {
        E e;
        if (!fill(e, state, "insert")) break;
        // Closing also deletes the files, which is no part of inserting, so the clock stands still
        // for it.
        state.PauseTiming();
        e.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}

// One filled table per engine for the read-only benchmarks.
template <class E>
E* filled(benchmark::State& state) {
    // Each engine type gets its own static table, filled before the caller's timed loop and left
    // open for later benchmarks. After a failed fill it is reset, so the next benchmark tries
    // again.
    static std::unique_ptr<E> e;
    if (!e) {
        e = std::make_unique<E>();
        if (!fill(*e, state, "read")) {
            e.reset();
            return nullptr;
        }
    }
    return e.get();
}

template <class E>
void Lookup(benchmark::State& state) {
    E* e = filled<E>(state);
    if (e == nullptr) return;
    std::string out;
    for (auto _ : state) {
        e->begin();
        for (int i : data().lookupOrder)
            if (!e->lookup(data().keys[i], out) || out.size() != kValueBytes) {
                state.SkipWithError("lookup failed");
                // This leaves just the inner loop, so the commit below still ends the transaction.
                break;
            }
        e->commit();
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}

template <class E>
void Enumerate(benchmark::State& state) {
    E* e = filled<E>(state);
    if (e == nullptr) return;
    for (auto _ : state)
        if (e->enumerate() != kPairs) state.SkipWithError("enumeration lost keys");
    state.SetItemsProcessed(state.iterations() * kPairs);
}

// Compaction of 100k written pairs of which every second one was erased.
template <class E>
void Compact(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        E e;
        if (!fill(e, state, "compact")) break;
        e.begin();
        // Erases the even indices: of 100000 pairs, the 50000 with odd indices remain.
        for (int i = 0; i < kPairs; i += 2) e.erase(data().keys[i]);
        e.commit();
        state.ResumeTiming();
        if (!e.compact()) state.SkipWithError("compaction failed");
        state.PauseTiming();
        std::string out;
        // Key 1 must have survived and key 0 must still be gone. This check runs with the clock
        // stopped.
        if (!e.lookup(data().keys[1], out) || e.lookup(data().keys[0], out))
            state.SkipWithError("compaction changed the table");
        e.close();
        state.ResumeTiming();
    }
    // Counts the surviving records: one iteration over 100000 pairs gives 50000 items.
    state.SetItemsProcessed(state.iterations() * kPairs / 2);
}

// First open in a new process (nothing of the table in its memory yet): the
// open and one lookup, timed in the child, which also reports the heap the
// open left allocated per record.
struct ChildReport {
    // Stays negative when the child gives no usable result; FirstOpen treats that as failure.
    double micros = -1;
    double heapPerRecord = 0;
};

ChildReport runChild(const char* engine, const std::string& path) {
    int fds[2];
    ChildReport r;
    if (::pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, so its printf reaches the
    // parent.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = "/proc/self/exe";
    // Four arguments including the program name, which is exactly what main tests for before it
    // takes the child's path.
    std::vector<char*> argv = {self.data(), const_cast<char*>("--first-open"),
                               const_cast<char*>(engine), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == 0) {
        char buf[128] = {};
        // One read is enough, since the child prints a single short line. The parent's write end
        // is closed by now, so a child that dies silently gives end of file instead of a hang, and
        // r keeps its defaults. The last byte of buf stays zero to end the string for sscanf.
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        if (n > 0) std::sscanf(buf, "%lf %lf", &r.micros, &r.heapPerRecord);
        int status;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return r;
}

// The child's side of runChild.
int firstOpenChild(const std::string& engine, const std::string& path) {
    // Fetching a key first builds the whole data set, so neither its heap nor its time falls into
    // the measurements below. Index 7 needs a data set of at least eight pairs.
    const std::string& key = data().keys[7];
    const size_t heapBefore = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    if (engine == "store") {
        QORIO* h = QORIOOpen(path.c_str(), 1);
        char buf[1024];
        uint32_t len = 0;
        found = h != nullptr && QORIORead(h, key.data(), kKeyBytes, buf, sizeof buf, &len) == 0;
        const double micros =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        // The chain hints grow as lookups learn their buckets: the heap after
        // every key was looked up once is what the process keeps at most.
        for (const std::string& k : data().keys)
            found = found && QORIORead(h, k.data(), kKeyBytes, buf, sizeof buf, &len) == 0;
        const double heap = static_cast<double>(mallinfo2().uordblks - heapBefore);
        // A failed open or lookup is sent as -1. Heap is shared out over the records: 800000 bytes
        // for 100000 pairs would print as 8.
        std::printf("%f %f\n", found ? micros : -1.0, heap / kPairs);
        return 0;
    }
    // The parent still has this table open for writing, so the reader skips gdbm's file lock,
    // which would otherwise make the open fail.
    GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0, nullptr);
    datum k{const_cast<char*>(key.data()), static_cast<int>(kKeyBytes)};
    datum v = db != nullptr ? gdbm_fetch(db, k) : datum{nullptr, 0};
    found = v.dptr != nullptr;
    // Freed before the heap is read, so the fetched value is not counted. Freeing null, after a
    // miss, does nothing.
    std::free(v.dptr);
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const double heap = static_cast<double>(mallinfo2().uordblks - heapBefore);
    std::printf("%f %f\n", found ? micros : -1.0, heap / kPairs);
    return 0;
}

template <class E>
void FirstOpen(benchmark::State& state) {
    E* e = filled<E>(state);
    if (e == nullptr) return;
    const std::string path = e->path();
    // The child reads the file and not this process's memory, so pending changes must be written
    // out first.
    e->sync();
    ChildReport r;
    for (auto _ : state) {
        r = runChild(E::kLabel, path);
        if (r.micros < 0) {
            state.SkipWithError("the child could not open the table");
            break;
        }
        // The library expects seconds: 250 microseconds become 0.00025. Starting the process is
        // left out, because the child takes the time itself.
        state.SetIterationTime(r.micros / 1e6);
    }
    state.counters["heap_per_record"] = r.heapPerRecord;
}

// Each repetition is one pass over the whole data set. The last line has no semicolon, so the
// place of use supplies it.
#define STORE_BENCH(fn, runs)                                                                      \
    BENCHMARK_TEMPLATE(fn, RecordStore)                                                            \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Iterations(1)                                                                            \
        ->Repetitions(runs);                                                                       \
    BENCHMARK_TEMPLATE(fn, Gdbm)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(runs); \
    BENCHMARK_TEMPLATE(fn, Sqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(runs)

// Registration runs during static initialization and reads kRuns and kReadRuns, which are computed
// at that time too, so their definitions must stay above these lines.
STORE_BENCH(Insert, kRuns);
STORE_BENCH(Lookup, kReadRuns);
STORE_BENCH(Enumerate, kReadRuns);
STORE_BENCH(Compact, kRuns);
// Registered without the macro because it needs manual time and an engine with path(), which
// Sqlite does not have.
BENCHMARK_TEMPLATE(FirstOpen, RecordStore)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns);
BENCHMARK_TEMPLATE(FirstOpen, Gdbm)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns);

}  // namespace

int main(int argc, char** argv) {
    // Tested before the library sees the arguments. The child returns from here, so it never
    // reaches the removal of a work folder.
    if (argc == 4 && std::string(argv[1]) == "--first-open")
        return firstOpenChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(workDir());
    return 0;
}
