// An object copied from one file depot to another through the file-transfer
// adapter's chunk protocol (two adapters in one process, each message handed
// straight to the adapter of its destination: depot, streams, chunk
// messages and their copies, no network), in MB/s, in the same run as
//
//   BM_DesCbcChunks  DES-CBC over the same bytes in 30000-byte chunks, what
//                    the encryption layer adds to every chunk on the wire
//   BM_PlainTcpCopy  the same bytes through socat over loopback (skipped
//                    when socat is not on PATH)
//
// QOR_FTA_BENCH_MB sets the object's size (default 100). Two agents on
// loopback need the encryption layer: the adapter sends at security level 4.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/adapters/depot/depot.h"
#include "agent/adapters/depot/fta.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

// Counts a megabyte as 1,000,000 bytes. An unset variable, text that is no number, zero and
// negative values all give 100: "abc" becomes 0 and then 100,000,000 bytes, while "250" gives
// 250,000,000.
size_t objectBytes() {
    const char* v = std::getenv("QOR_FTA_BENCH_MB");
    const long mb = v != nullptr ? std::atol(v) : 0;
    return static_cast<size_t>(mb > 0 ? mb : 100) * 1000000;
}

// Built on the first call and then shared, so every benchmark here moves the same bytes and the
// generation is paid for once.
const std::string& object() {
    static const std::string bytes = [] {
        std::string s(objectBytes(), '\0');
        // The fixed seed gives the same bytes in every run. Each character keeps the low eight
        // bits of one generated number.
        std::mt19937 gen(7);
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return bytes;
}

// mkdtemp writes the final name over the X characters in place, so dir names the real folder
// afterwards. Failure gives an empty path.
fs::path scratch() {
    std::string dir = (fs::temp_directory_path() / "ftabench.XXXXXX").string();
    return mkdtemp(dir.data()) != nullptr ? fs::path(dir) : fs::path();
}

std::deque<Message*> g_queue;
// Shared by queue and BM_DepotTransfer, so the request made by hand there cannot get the same id
// as one made by an adapter.
uint32_t g_id = 0;

// Only requests get a new id; a reply leaves with the one it already carries. The queue owns the
// message until pump takes it out.
int queue(Message* m) {
    if (MessageGetType(m) == kMessageRequest) MessageSetId(m, ++g_id);
    g_queue.push_back(m);
    return 0;
}

struct Pair {
    UniquePtr<ObjVal> a, b;
};

void start(UniquePtr<ObjVal>& adapter, const char* agent) {
    (void)SetLocalRobot(agent);
    adapter.reset(_ObjValCreate());
    UniquePtr<ObjVal> params{_ObjValCreate()};
    ObjValGrowString(params.get(), agent);
    FileTransferInit(adapter.get(), params.get());
}

// Hands every queued message to the adapter of its destination agent.
void pump(Pair& p) {
    // Handling a message can queue more of them, so the loop ends only when both adapters have
    // nothing left to say. One call therefore carries a whole transfer.
    while (!g_queue.empty()) {
        Message* m = g_queue.front();
        g_queue.pop_front();
        ObjId* agent = nullptr;
        MessageGetDestination(m, &agent, nullptr);
        // A message without a destination agent gives an empty string, which matches neither
        // adapter, so it is deleted below.
        const std::string to = agent != nullptr ? ObjIdRawString(agent) : "";
        ObjVal* adapter = to == "4.1.1.1" ? p.a.get() : to == "4.1.1.2" ? p.b.get() : nullptr;
        if (adapter == nullptr) {
            MessageDelete(m);
            continue;
        }
        (void)SetLocalRobot(to.c_str());
        // Both adapters live in one process, so the local agent has just been switched to the
        // receiver; otherwise the handler would run under the identity of whichever agent acted
        // last.
        if (MessageGetType(m) == kMessageRequest)
            FileTransferRequest(adapter, m);
        else
            FileTransferReply(adapter, m);
    }
}

void BM_DepotTransfer(benchmark::State& state) {
    const fs::path dir = scratch();
    if (dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path home = fs::current_path();
    // The import file is named by a relative path, so the process moves into the scratch folder
    // first and keeps the old folder to return to.
    fs::current_path(dir);
    FireInit();
    FDQORIOInit();
    (void)DispatchSetup(kDispatchSlotRequest, queue);
    (void)DispatchSetup(kDispatchSlotReply, queue);
    DispatchInit();
    Pair p;
    start(p.a, "4.1.1.1");
    start(p.b, "4.1.1.2");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the depot reads it.
    std::ofstream("import", std::ios::binary) << object();
    UniquePtr<ObjId> type{ObjIdCreate("1.2.3")};
    UniquePtr<ObjId> holder{ObjIdCreate("4.1.1.2")};
    UniquePtr<ObjId> client{ObjIdCreate("1.2.3.18")};
    UniquePtr<ObjId> local{ObjIdCreate("4.1.1.1")};
    // After FileTransferInit the adapter's value at index 0 holds the pointer to its depot. The
    // pointer is only borrowed here and is not freed.
    ObjVal* depotB = static_cast<ObjVal*>(ObjValQueryVal(p.b.get(), 0)->v.p);
    ObjVal* depotA = static_cast<ObjVal*>(ObjValQueryVal(p.a.get(), 0)->v.p);
    if (DepotCopyFileTo(depotB, "o", type.get(), "import") != 0) state.SkipWithError("no import");
    for (auto _ : state) {
        // The copy left by the previous pass has to go, or the object would already be there. The
        // clock is stopped meanwhile, and on the first pass there is nothing to delete.
        state.PauseTiming();
        (void)DepotDeleteObject(depotA, "o", type.get());
        state.ResumeTiming();
        (void)SetLocalRobot("4.1.1.1");
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, kFtaCopyObject);
        // This request goes straight to the adapter and not through queue, so its id has to be set
        // here.
        MessageSetId(m, ++g_id);
        MessageSetSource(m, local.get(), client.get());
        MessageSetDestination(m, local.get(), GetModule("FileTransfer"));
        MessageSetSecurityLvl(m, kSecurityEncrypted);
        // The parameters go in this order: object name, object type, and the agent to copy from.
        ObjValGrowString(v, "o");
        ObjValGrowObjId(v, type.get());
        ObjValGrowObjId(v, holder.get());
        FileTransferRequest(p.a.get(), m);
        pump(p);
    }
    UniquePtr<ObjVal> entry{_ObjValCreate()};
    // Looks at the copy left by the last pass: it must have an entry in the receiving depot, with
    // the full size.
    if (DepotGetEntry(depotA, "o", type.get(), entry.get()) != 0 ||
        ObjValQueryVal(entry.get(), DEPOT_SIZE)->v.u != object().size())
        state.SkipWithError("the object did not arrive whole");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object().size()));
    (void)SetLocalRobot("4.1.1.1");
    // Each adapter is shut down under its own agent, while the dispatcher and the stores are still
    // up.
    FileTransferExit(p.a.get(), nullptr);
    (void)SetLocalRobot("4.1.1.2");
    FileTransferExit(p.b.get(), nullptr);
    DispatchExit();
    FDQORIOExit();
    FireExit();
    // Leaves the scratch folder before deleting it, so the process does not stay in a folder that
    // is gone.
    fs::current_path(home);
    fs::remove_all(dir);
}

void BM_DesCbcChunks(benchmark::State& state) {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    // The key is set up once, outside the loop, so only the encryption of the chunks is timed.
    QORCryptDes* des = QORCryptDesInit(key);
    const std::string& bytes = object();
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += kFtaChunkSize) {
            // The last chunk may be shorter. With 30000-byte chunks, 100,000,000 bytes make 3333
            // full chunks and a last one of 10,000 bytes.
            const size_t n = std::min<size_t>(kFtaChunkSize, bytes.size() - at);
            uint8_t* text = nullptr;
            uint32_t len = 0;
            benchmark::DoNotOptimize(
                QORCryptDesCbcEncrypt(des, reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                      static_cast<uint32_t>(n), &text, &len));
            // The encrypt call hands back a new buffer for each chunk, so it is freed here each
            // time; without this, every pass would leak about the object's size.
            QOR_FREE(text);
        }
    }
    QORCryptDesDelete(des);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PlainTcpCopy(benchmark::State& state) {
    if (std::system("command -v socat > /dev/null 2>&1") != 0) {
        state.SkipWithError("socat is not installed");
        return;
    }
    const fs::path dir = scratch();
    std::ofstream(dir / "in", std::ios::binary) << object();
    // Derives a port from 20000 to 39999 from the process id, so that runs side by side seldom
    // meet: process 45000 gets 20000 + 5000 = 25000.
    const std::string port = std::to_string(20000 + getpid() % 20000);
    // The sender retries until the listener is up, so no wait is timed.
    const std::string cmd =
        "cd " + dir.string() + " && (socat -u TCP-LISTEN:" + port +
        ",bind=127.0.0.1,reuseaddr CREATE:out & socat -u FILE:in TCP:127.0.0.1:" + port +
        ",retry=500,interval=0.002; wait)";
    // The wait at the end of the command holds the shell until the listener in the background has
    // finished, so the time covers the receiving side too.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("socat failed");
    if (fs::file_size(dir / "out") != object().size()) state.SkipWithError("short copy");
    fs::remove_all(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object().size()));
}

}  // namespace

BENCHMARK(BM_DepotTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DesCbcChunks)->Unit(benchmark::kMillisecond);
// The copying happens in child processes, whose work this process's own CPU time would not show,
// so the rate is taken from elapsed time.
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
