// Guaranteed delivery in one process: one agent's side of a steady stream of
// requests to another agent, 1000 waiting at any time. The other agent is
// played in place: each request handed to the network comes straight back as
// its reply with the header. Per iteration: one request queued, handed over
// with its header, one reply taken and handed to the requester.
//
//   BM_SteadyStream/<level>   1 NONE, 2 MINIMAL (kept in memory), 4 GUARANTEED
//                             (stored in and removed from the message table
//                             of the real local database, on disk)
//   BM_OutstandingMemory      heap bytes per waiting MINIMAL request
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/message/message.h"
#include "agent/kernel/services/dbaseser.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/iodbapi.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

using namespace qor;

namespace {

constexpr const char* kOwn = "4.1.1.2";
constexpr const char* kPeer = "4.1.1.9";
constexpr int kWindow = 1000;

const char* const kDicts =
    "((objid) 4.1.1.6) = (((objval) ((string) \"GuarantyDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"MessageTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"msgrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"number\" (time) "
    "0.0) (objval) (atom (string) \"count\" (uint) 0)"
    "   (objval) (atom (string) \"message\" (objval) ())))))))))\n";

std::deque<ObjVal*> g_wire;  // what went to the network, waiting to come back
int64_t g_answered = 0;
uint32_t g_level = kGuarantyNone;
ObjId* g_ownId = nullptr;
ObjId* g_peerId = nullptr;
ObjId* g_mine = nullptr;
ObjId* g_theirs = nullptr;
ObjId* g_owner = nullptr;

int network(const char*, uint32_t, ObjVal* list, uint32_t) {
    ObjVal* copy = _ObjValCreate();
    ObjValCpy(copy, list);
    g_wire.push_back(copy);
    return 0;
}

void ask() {
    ObjVal* value = nullptr;
    Message* m = MessageRequestCreate(&value);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 5);
    MessageRequestSetOwner(m, g_owner);
    MessageSetSource(m, g_ownId, g_mine);
    MessageSetDestination(m, g_peerId, g_theirs);
    MessageSetSecurityLvl(m, kSecurityPlain);
    MessageSetGuarantyLvl(m, g_level);
    const TimeVal ttl{60, 0};
    MessageSetTimeToLive(m, &ttl);
    ObjValGrowUInt(value, 42);
    if (GuarantyRequest(m) != 0) MessageDelete(m);
}

int replied(Message* m) {
    ++g_answered;
    MessageDelete(m);
    ask();
    return 0;
}

int dropRequest(Message* m) {
    MessageDelete(m);
    return 0;
}

// The other agent answers a request as it came off the wire.
void answer(ObjVal* wire) {
    const uint32_t n = ObjValDim(wire);
    ObjVal* header = nullptr;
    ObjValQueryObjVal(wire, n - 1, &header);
    UniquePtr<ObjVal> keep{_ObjValCreate()};
    ObjValCpy(keep.get(), header);
    ObjValShrink(wire);
    MessageRequest2Reply(wire, 0, nullptr);
    MessageReplySetVersion(wire, 1);
    ObjValGrowObjVal(wire, keep.get());
    (void)GuarantyRecv(kPeer, wire, kGDKindMessage);
    _ObjValDelete(wire);
}

// A scratch folder with the message table's description, and the local
// database installed in it.
class Database {
  public:
    Database() {
        home_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/gdbench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
        FireInit();
        FDQORIOInit();
        loadDicts();
        UniquePtr<ObjId> module{ObjIdCreate("1.2.3.17")};
        (void)AdapterTypeRegister(module.get(), &LocalDBaseService);
        UniquePtr<ObjVal> object{_ObjValCreate()};
        (void)ObjValAddClass(object.get(), "1.2.3.17");
        DispatchInit();
        (void)DispatchInstallAdapter(module.get(), object.get(), nullptr);
    }
    ~Database() {
        UniquePtr<ObjId> module{ObjIdCreate("1.2.3.17")};
        DispatchDeleteAdapter(module.get());
        DispatchExit();
        (void)FDQORIOExit();
        FireExit();
        std::filesystem::current_path(home_);
        std::filesystem::remove_all(dir_);
    }

  private:
    // The description record, stored as loftin stores it.
    static void loadDicts() {
        QORIODelete("dicts");
        if (QORIOCreate("dicts", 0, 0) != 0) return;
        QORIO* store = QORIOOpen("dicts", 1);
        FILE* in = fmemopen(const_cast<char*>(kDicts), strlen(kDicts), "r");
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t count = 0;
        if (store != nullptr && in != nullptr &&
            ObjValAsciReadRecord(in, &key, &values, &count) == 0) {
            std::vector<unsigned char> k(ObjValEncodeSize(key));
            std::vector<unsigned char> v(ObjValSizeArray(count, values));
            if (ObjValEncode(k.data(), k.size(), key) != nullptr &&
                ObjValEncodeArray(v.data(), v.size(), count, values) != nullptr)
                (void)QORIOWrite(store, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                 static_cast<uint32_t>(v.size()));
            _ObjValDelete(key);
            for (uint32_t i = 0; i < count; ++i) _ObjValDelete(values[i]);
            QOR_FREE(values);
        }
        if (in != nullptr) fclose(in);
        if (store != nullptr) QORIOCloseQuiet(store);
    }
    std::filesystem::path home_;
    std::string dir_;
};

void setUp(uint32_t level) {
    GetModule("guaranty");
    (void)SetLocalRobot(kOwn);
    g_ownId = ObjIdCreate(kOwn);
    g_peerId = ObjIdCreate(kPeer);
    g_mine = ObjIdCreate("1.2.3.31");
    g_theirs = ObjIdCreate("1.2.3.30");
    g_owner = ObjIdCreate("1.5");
    g_level = level;
    (void)GuarantySetup(111, dropRequest);
    (void)GuarantySetup(222, DispatchModuleRequestDirect);
    (void)GuarantySetup(333, replied);
    (void)GuarantySetup(444, network);
    GDProtInit();
}

void tearDown() {
    GuarantyLayerExit();
    for (ObjVal* w : g_wire) _ObjValDelete(w);
    g_wire.clear();
    for (ObjId* id : {g_ownId, g_peerId, g_mine, g_theirs, g_owner}) ObjIdDelete(id);
}

void BM_SteadyStream(benchmark::State& state) {
    const auto level = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<Database> db;
    if (level == kGuarantyGuaranteed) db = std::make_unique<Database>();
    setUp(level);
    for (int i = 0; i < kWindow; ++i) ask();
    while (GuarantyQueued() > 0) GuarantyDeliver();
    g_answered = 0;
    for (auto _ : state) {
        // One answer comes back; its reply is handed to the requester, who
        // asks again, and that request goes out.
        ObjVal* wire = g_wire.front();
        g_wire.pop_front();
        answer(wire);
        while (GuarantyQueued() > 0) GuarantyDeliver();
    }
    state.counters["outstanding"] = static_cast<double>(GDRetransQueued());
    state.SetItemsProcessed(g_answered);
    tearDown();
}
BENCHMARK(BM_SteadyStream)->Arg(kGuarantyNone)->Arg(kGuarantyMinimal)->Arg(kGuarantyGuaranteed);

void BM_OutstandingMemory(benchmark::State& state) {
    setUp(kGuarantyMinimal);
    double perRequest = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kWindow; ++i) ask();
        while (GuarantyQueued() > 0) GuarantyDeliver();
        for (ObjVal* w : g_wire) _ObjValDelete(w);  // the network's copies are not ours
        g_wire.clear();
        const size_t after = mallinfo2().uordblks;
        perRequest = static_cast<double>(after - before) / kWindow;
        state.PauseTiming();
        GuarantyLayerExit();
        (void)GuarantySetup(111, dropRequest);
        (void)GuarantySetup(333, replied);
        (void)GuarantySetup(444, network);
        state.ResumeTiming();
    }
    state.counters["bytes/request"] = perRequest;
    tearDown();
}
BENCHMARK(BM_OutstandingMemory)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
