// The local-database adapter's hot requests and the permission check, each
// beside an SQLite statement doing the same work on the same rows (built
// with SQLite when it is found):
//
//   806 of one row that replaces a stored one   vs INSERT OR REPLACE
//   806 of a new guaranteed-delivery row (a     vs INSERT, then DELETE by key
//     1 KB request) and 805 of its key
//   802 of a key pattern matching 10 of 1000    vs SELECT by the leading key column
//   PermissionCheck of a remote request         vs a point query on the three
//     with its access row among 1000               key columns
//
// The adapter's figures include building the request Message and reading the
// reply, as a caller of DispatchRequestDirect does. Neither side syncs to
// disk (the record store hands writes to the kernel; SQLite runs with
// synchronous=OFF and its journal in memory).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/dispatch/perm.h"
#include "agent/kernel/services/dbaseser.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

#ifdef QOR_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace fs = std::filesystem;
using qor::UniquePtr;

namespace {

// 100 agents with 10 sequence numbers each give the 1000 rows of benchrec. A pattern that fixes
// the agent therefore matches kSeqs rows, and the select benchmarks check for that number.
constexpr int kAgents = 100;
constexpr int kSeqs = 10;
constexpr int kAccessRows = 1000;

// The rows written below follow this description: agent and seq form the key, and text is the
// stored value. The database and table names recur in the requests, and the record name is also
// the name of the store that Fixture creates.
const char* const kBenchDb =
    "(relational (string) \"BenchDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"BenchTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"benchrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"seq\" (int) 0)"
    "   (objval) (atom (string) \"text\" (string) \"\")))))))";
// All three fields belong to the key here, so an access row is written with an empty value and its
// presence alone is what counts.
const char* const kPermissionDb =
    "(relational (string) \"PermissionDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"AgentAccess\" (uint) 0 (objval) ("
    "  (objval) ((string) \"agtacrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"target\" (objid) 0) (objval) (atom (string) \"agent\" (objid) 0)"
    "   (objval) (atom (string) \"adapter\" (objid) 0)))))))";

// The stored requests of guaranteed delivery, as the agent's configuration
// describes them.
const char* const kGuarantyDb =
    "(relational (string) \"GuarantyDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"MessageTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"msgrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"number\" (time) 0.0)"
    "   (objval) (atom (string) \"count\" (uint) 0)"
    "   (objval) (atom (string) \"message\" (objval) ())))))))";

// Used for the stored rows, the requests and the SQLite tables alike, so that all of them name the
// same agents; 7 gives 4.1.2.7.
std::string AgentText(int a) {
    return "4.1.2." + std::to_string(a);
}
// The text depends on the two key parts alone, so storing a row again writes what was there
// before; (7, 3) gives "row 7/3 of the benchmark".
std::string RowText(int a, int s) {
    return "row " + std::to_string(a) + "/" + std::to_string(s) + " of the benchmark";
}

// The caller owns the result and releases it with _ObjValDelete or through a UniquePtr.
ObjVal* Parse(const std::string& text) {
    ObjVal* v = _ObjValCreate();
    ObjValFromAscii(text.c_str(), text.size(), v);
    return v;
}

// Writes one record (key items, then the rest) the way the driver stores it.
void Put(QORIO* store, const ObjVal* key, const ObjVal* value) {
    // The store takes plain bytes, so key and value are encoded into buffers of exactly the size
    // asked for beforehand. The key's items must have the types and order of the record's
    // description, or a lookup would encode to other bytes.
    std::vector<unsigned char> k(ObjValEncodeSize(key)), v(ObjValEncodeSize(value));
    ObjValEncode(k.data(), k.size(), key);
    ObjValEncode(v.data(), v.size(), value);
    QORIOWrite(store, k.data(), static_cast<uint32_t>(k.size()), v.data(),
               static_cast<uint32_t>(v.size()));
}

// Builds the databases in a scratch folder and starts the adapter and the permission check on
// them. The stores are filled and closed before DBaseInit runs, and the destructor undoes the
// steps in reverse order.
struct Fixture {
    fs::path dir, home;
    ObjVal* adapter = nullptr;

    Fixture() {
        const char* t = std::getenv("TMPDIR");
        // The process id keeps two benchmarks running at the same time out of each other's folder.
        dir = fs::path(t ? t : "/tmp") / ("localdb_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Remembered so that the destructor can go back; the stores are opened by relative names,
        // which is why the working folder changes at all.
        home = fs::current_path();
        fs::current_path(dir);
        // The record store has to be started before the first store is created below.
        FireInit();
        FDQORIOInit();
        SetLocalRobot("4.1.1.2");

        QORIOCreate("dicts", 0, 0);
        QORIO* dicts = QORIOOpen("dicts", 1);
        const char* descriptions[] = {kBenchDb, kPermissionDb, kGuarantyDb};
        for (int i = 0; i < 3; ++i) {
            UniquePtr<ObjVal> key{Parse("((objid) 4.1.1." + std::to_string(i + 1) + ")")};
            UniquePtr<ObjVal> value{Parse(std::string("((objval) ") + descriptions[i] + ")")};
            Put(dicts, key.get(), value.get());
        }
        QORIOClose(dicts);

        QORIOCreate("benchrec", 0, 0);
        QORIO* rows = QORIOOpen("benchrec", 1);
        for (int a = 0; a < kAgents; ++a)
            for (int s = 0; s < kSeqs; ++s) {
                UniquePtr<ObjVal> key{
                    Parse("((objid) " + AgentText(a) + " (int) " + std::to_string(s) + ")")};
                UniquePtr<ObjVal> value{Parse("((string) \"" + RowText(a, s) + "\")")};
                Put(rows, key.get(), value.get());
            }
        QORIOClose(rows);

        QORIOCreate("agtacrec", 0, 0);
        QORIO* access = QORIOOpen("agtacrec", 1);
        UniquePtr<ObjVal> empty{_ObjValCreate()};
        for (int i = 0; i < kAccessRows; ++i) {
            // The order is target, agent, adapter, as in the description. Target and adapter are
            // the same in all rows, so the agent alone tells them apart, and the permission
            // benchmark builds its requests from the same ids.
            UniquePtr<ObjVal> key{
                Parse("((objid) 1.2.3.4 (objid) " + AgentText(i) + " (objid) 1.2.3.9)")};
            Put(access, key.get(), empty.get());
        }
        QORIOClose(access);

        adapter = _ObjValCreate();
        DBaseInit(adapter, nullptr);
        PermissionInit();
    }
    ~Fixture() {
        PermissionExit();
        DBaseExit(adapter, nullptr);
        _ObjValDelete(adapter);
        FDQORIOExit();
        FireExit();
        // The process leaves the scratch folder before the folder is removed.
        fs::current_path(home);
        fs::remove_all(dir);
    }
};

// Built on the first call. The benchmarks call it ahead of their loops so that filling the stores
// is not timed.
Fixture& Shared() {
    static Fixture f;
    return f;
}

// A request of the local database with the given value; the reply status.
uint32_t Ask(uint32_t command, const ObjVal* value, ObjVal* out = nullptr) {
    ObjVal* v = nullptr;
    Message* m = MessageRequestCreate(&v);
    MessageRequestSetCommand(m, command);
    // The prepared value is copied into the new message, so one parsed request can be sent many
    // times.
    ObjValCpy(v, value);
    // Calls the adapter directly, without the dispatcher. The answer comes back in the same
    // message, so the status and value are read from m and must be taken before it is deleted.
    DBaseRequestDirect(Shared().adapter, m);
    const uint32_t status = MessageReplyGetStatus(m);
    if (out != nullptr) ObjValCpy(out, MessageGetValue(m));
    MessageDelete(m);
    return status;
}

void BM_LocalDbStoreOneRow(benchmark::State& state) {
    // The requests are parsed before the loop, so text parsing is not in the figure. They all use
    // sequence 3, which Fixture has stored for each agent, so every store replaces a row and the
    // table keeps its 1000 rows.
    Shared();
    std::vector<ObjVal*> requests;
    for (int a = 0; a < kAgents; ++a)
        requests.push_back(
            Parse("((objval) ((string) \"BenchDBase\" (string) \"BenchTable\") "
                  "(objval) ((objval) ((objid) " +
                  AgentText(a) + " (int) 3 (string) \"" + RowText(a, 3) + "\"))))"));
    size_t i = 0;
    for (auto _ : state)
        if (Ask(qor::kDbStore, requests[i++ % requests.size()]) != 0)
            state.SkipWithError("806 failed");
    for (ObjVal* r : requests) _ObjValDelete(r);
}
BENCHMARK(BM_LocalDbStoreOneRow);

// A request message of about 1 KB as guaranteed delivery stores it.
std::string MessageText(int n) {
    // The number appears twice, so the messages of different rows differ, and the 1000 letters
    // make up most of the size. The SQLite benchmark encodes the same text, so both sides store
    // the same content.
    return "((uint) 1 (objval) ((uint) 1 (objval) ((uint) 1 (uint) 7 (objid) 2.1.1.12.2.1.1.2.3.9) "
           "(uint) " +
           std::to_string(n) +
           " (objid) 12.2.1 (objid) 9.9.2 (objid) 12.2.2 (objid) 9.9.1 (time) 1.5 (time) 600.0 "
           "(time) 0.0 (uint) 4 (uint) 4) (objval) ((uint) " +
           std::to_string(n) + " (string) \"" + std::string(1000, 'v') + "\"))";
}

// The store's part of one GUARANTEED request: its row written when it goes,
// erased by its key when its answer is in.
void BM_LocalDbGuarantyRow(benchmark::State& state) {
    Shared();
    constexpr int kRows = 64;
    std::vector<ObjVal*> stores, erases;
    for (int i = 0; i < kRows; ++i) {
        // The same key text goes into the store request and the erase request, so the second finds
        // exactly the row of the first. For i = 5 it is (objid) 12.2.2 (time) 1005.0.
        const std::string key = "(objid) 12.2.2 (time) " + std::to_string(1000 + i) + ".0";
        stores.push_back(
            Parse("((objval) ((string) \"GuarantyDBase\" (string) \"MessageTable\") (objval) "
                  "((objval) (" +
                  key + " (uint) 0 (objval) " + MessageText(i) + "))))"));
        erases.push_back(
            Parse("((string) \"GuarantyDBase\" (string) \"MessageTable\" (objval) (" + key + "))"));
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t at = i++ % kRows;
        // One iteration is a store and an erase together, and it leaves the table as it found it,
        // so the table does not grow with the iteration count. If the store fails the erase is not
        // tried.
        if (Ask(qor::kDbStore, stores[at]) != 0 || Ask(qor::kDbErase, erases[at]) != 0)
            state.SkipWithError("806 or 805 failed");
    }
    for (ObjVal* r : stores) _ObjValDelete(r);
    for (ObjVal* r : erases) _ObjValDelete(r);
}
BENCHMARK(BM_LocalDbGuarantyRow);

void BM_LocalDbSelectPattern(benchmark::State& state) {
    Shared();
    std::vector<ObjVal*> paths;
    // The empty value in the place of seq matches any sequence number, so the path for agent 7
    // finds its rows 0 to 9.
    for (int a = 0; a < kAgents; ++a)
        paths.push_back(
            Parse("((string) \"BenchDBase\" (string) \"BenchTable\" (objval) ((objid) " +
                  AgentText(a) + " (objval) ()))"));
    UniquePtr<ObjVal> out{_ObjValCreate()};
    size_t i = 0;
    for (auto _ : state) {
        // out is used again on each turn, so the test for 10 rows also relies on Ask replacing the
        // result of the turn before. Copying the reply into it is part of the measured time.
        if (Ask(qor::kDbSelectAll, paths[i++ % paths.size()], out.get()) != 0 ||
            ObjValDim(out.get()) != kSeqs)
            state.SkipWithError("802 failed");
    }
    for (ObjVal* p : paths) _ObjValDelete(p);
}
BENCHMARK(BM_LocalDbSelectPattern);

void BM_PermissionCheckRemoteRow(benchmark::State& state) {
    Shared();
    // The check is given this format together with the message and must answer 1 for it.
    UniquePtr<ObjVal> format{
        Parse("((objid) 3.2.1.2.3.4 (objval) ((string) \"test\") (uint) 2147483647)")};
    std::vector<Message*> requests;
    // Every seventh agent from 0 to 994, which makes 143 requests spread over the whole table.
    for (int i = 0; i < kAccessRows; i += 7) {
        Message* m = MessageRequestCreate(nullptr);
        UniquePtr<ObjId> agent{ObjIdCreate(AgentText(i).c_str())}, from{ObjIdCreate("1.2.3.9")},
            to{ObjIdCreate("1.2.3.4")}, owner{ObjIdCreate("1.5")};
        MessageRequestSetOwner(m, owner.get());
        MessageSetSource(m, agent.get(), from.get());
        MessageSetDestination(m, agent.get(), to.get());
        MessageSetSecurityLvl(m, 4);
        requests.push_back(m);
    }
    size_t i = 0;
    for (auto _ : state)
        if (PermissionCheck(format.get(), requests[i++ % requests.size()]) != 1)
            state.SkipWithError("refused");
    for (Message* m : requests) MessageDelete(m);
}
BENCHMARK(BM_PermissionCheckRemoteRow);

#ifdef QOR_BENCH_SQLITE

// The same rows in SQLite, made with the same text functions. The messages table starts empty
// because its benchmark deletes each row it inserts.
struct Sqlite {
    sqlite3* db = nullptr;
    Sqlite() {
        // Asking for Shared here finishes the fixture first, so its folder exists before the
        // database file is created in it.
        const std::string path = (Shared().dir / "peer.sqlite").string();
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"
                     "CREATE TABLE rows (agent TEXT, seq INTEGER, text TEXT, "
                     "PRIMARY KEY (agent, seq));"
                     "CREATE TABLE access (target TEXT, agent TEXT, adapter TEXT, "
                     "PRIMARY KEY (target, agent, adapter));"
                     "CREATE TABLE messages (agent TEXT, number REAL, count INTEGER, "
                     "message BLOB, PRIMARY KEY (agent, number));"
                     "BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?, ?, ?)", -1, &row, nullptr);
        for (int a = 0; a < kAgents; ++a)
            for (int s = 0; s < kSeqs; ++s) {
                const std::string agent = AgentText(a), text = RowText(a, s);
                // The strings live for one turn of the loop, so SQLite is told to make its own
                // copy.
                sqlite3_bind_text(row, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(row, 2, s);
                sqlite3_bind_text(row, 3, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(row);
                // A statement has to be reset before it can be bound and run again.
                sqlite3_reset(row);
            }
        sqlite3_finalize(row);
        sqlite3_stmt* acc = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO access VALUES ('1.2.3.4', ?, '1.2.3.9')", -1, &acc,
                           nullptr);
        for (int i = 0; i < kAccessRows; ++i) {
            const std::string agent = AgentText(i);
            sqlite3_bind_text(acc, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(acc);
            sqlite3_reset(acc);
        }
        sqlite3_finalize(acc);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    // sqlite3_close refuses while prepared statements remain, so the benchmarks finalize theirs
    // before they return.
    ~Sqlite() { sqlite3_close(db); }
};

// The fixture is complete before this object is, so at exit this one is destroyed first and the
// database is closed before its folder is removed.
Sqlite& Peer() {
    static Sqlite s;
    return s;
}

void BM_SqliteInsertOrReplaceOneRow(benchmark::State& state) {
    sqlite3_stmt* st = nullptr;
    // Prepared once outside the loop, so parsing the SQL is not timed. With seq fixed at 3 the key
    // already exists for each agent, so a row is replaced and the table keeps its size. Outside a
    // transaction each step commits on its own.
    sqlite3_prepare_v2(Peer().db, "INSERT OR REPLACE INTO rows VALUES (?, 3, ?)", -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        const int a = i++ % kAgents;
        const std::string agent = AgentText(a), text = RowText(a, 3);
        sqlite3_bind_text(st, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}
BENCHMARK(BM_SqliteInsertOrReplaceOneRow);

// A request's row inserted, then deleted by its key; the message as the
// binary form the record store keeps of it.
void BM_SqliteInsertDeleteGuarantyRow(benchmark::State& state) {
    sqlite3_stmt* add = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(Peer().db, "INSERT INTO messages VALUES ('12.2.2', ?, 0, ?)", -1, &add,
                       nullptr);
    sqlite3_prepare_v2(Peer().db, "DELETE FROM messages WHERE agent = '12.2.2' AND number = ?", -1,
                       &del, nullptr);
    constexpr int kRows = 64;
    std::vector<std::vector<unsigned char>> messages;
    for (int i = 0; i < kRows; ++i) {
        UniquePtr<ObjVal> m{Parse("(" + MessageText(i) + ")")};
        // Encoded before the loop, so the figure holds the binding and writing of the bytes but
        // not their making.
        messages.emplace_back(ObjValEncodeSize(m.get()));
        ObjValEncode(messages.back().data(), messages.back().size(), m.get());
    }
    int i = 0;
    for (auto _ : state) {
        const int at = i++ % kRows;
        // The same numbers as in the adapter's benchmark, 1000 to 1063. Whole numbers of this size
        // are exact in a double, so the comparison in the DELETE finds the row just inserted.
        const double number = 1000.0 + at;
        sqlite3_bind_double(add, 1, number);
        // No copy is made: messages stays unchanged and outlives the statement.
        sqlite3_bind_blob(add, 2, messages[at].data(), static_cast<int>(messages[at].size()),
                          SQLITE_STATIC);
        if (sqlite3_step(add) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(add);
        sqlite3_bind_double(del, 1, number);
        // The row must be gone before its number comes round again 64 turns later, or the insert
        // would break the primary key.
        if (sqlite3_step(del) != SQLITE_DONE) state.SkipWithError("delete failed");
        sqlite3_reset(del);
    }
    sqlite3_finalize(add);
    sqlite3_finalize(del);
}
BENCHMARK(BM_SqliteInsertDeleteGuarantyRow);

void BM_SqliteSelectByAgent(benchmark::State& state) {
    sqlite3_stmt* st = nullptr;
    // agent is the leading column of the primary key, so its index finds the rows without a scan
    // of the table.
    sqlite3_prepare_v2(Peer().db, "SELECT agent, seq, text FROM rows WHERE agent = ?", -1, &st,
                       nullptr);
    int i = 0;
    for (auto _ : state) {
        const std::string agent = AgentText(i++ % kAgents);
        sqlite3_bind_text(st, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
        int n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Reads the text of each row and keeps the compiler from dropping the call, so that
            // fetching the column is measured too.
            benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
            ++n;
        }
        // The loop above also ends on an error, and the count of 10 tells that apart from a
        // complete result.
        if (n != kSeqs) state.SkipWithError("select failed");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}
BENCHMARK(BM_SqliteSelectByAgent);

void BM_SqlitePointQueryAccessRow(benchmark::State& state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Peer().db,
                       "SELECT 1 FROM access WHERE target = ? AND agent = ? AND adapter = ?", -1,
                       &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        const std::string agent = AgentText(i % kAccessRows);
        // Steps by 7 like the permission benchmark but wraps round at 1000: after 994 comes 1001,
        // which is row 1. As 7 and 1000 share no factor, a long run reaches all the rows.
        i += 7;
        sqlite3_bind_text(st, 1, "1.2.3.4", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, agent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, "1.2.3.9", -1, SQLITE_STATIC);
        // The ids are those of a stored row, so the first step must give one; the statement is
        // reset without being stepped to its end.
        if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("no row");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}
BENCHMARK(BM_SqlitePointQueryAccessRow);

#endif

}  // namespace

BENCHMARK_MAIN();
