// Local request/reply through the agent's main loop, next to ZeroMQ's
// in-process REQ/REP in the same run; and the agent manager's start-up with
// 30 configured instances.
//
//   BM_MainLoopRoundTrip  adapter A asks adapter B: DispatchRequest, the
//                         delivery queue, main-loop passes (hand-over, a
//                         select on the engine's socket, job polling) until
//                         A's reply callback has run
//   BM_ZmqInprocReqRep    a REQ socket sends a message of the same encoded
//                         size to a REP socket served by a second thread and
//                         waits for its answer
//   BM_StartUp30          the local database and the agent manager
//                         installed on stores of a run folder whose start-up
//                         table names 30 instances, each with one
//                         configuration row; then everything stopped again
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#ifdef QOR_BENCH_ZMQ
#include <zmq.h>
#endif

#include "agent/app/mainloop.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/engine/oveng.h"
#include "agent/kernel/services/agentmgr.h"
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

UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

// --- The adapters of the round trip -----------------------------------------

int Nothing(ObjVal*, ObjVal*) {
    return 0;
}
// Turns the request into its own reply, in the same object, and sends that. The message is deleted
// here only when DispatchReply refuses it; after a success this function must not touch it again.
int Answer(ObjVal* adapter, ObjVal* request) {
    MessageRequest2Reply(request, kReplyOk, nullptr);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
int AnswerDirect(ObjVal*, ObjVal* request) {
    MessageRequest2Reply(request, kReplyOk, nullptr);
    return 0;
}
// The reply's message id selects the callback that ReplyCallBackSet registered. The reply is
// deleted whatever the callback returns, so a callback must not keep the pointer.
int TakeReply(ObjVal* adapter, ObjVal* reply) {
    int result = 0;
    (void)ReplyCallBack(adapter, MessageGetId(reply), reply, &result);
    MessageDelete(reply);
    return 0;
}
constexpr AdapterService kBenchService =
    MakeAdapterService<Nothing, Nothing, Answer, AnswerDirect, TakeReply, Nothing>();

int Done(ObjVal*, Message*, void* arg) {
    *static_cast<bool*>(arg) = true;
    return 0;
}

// A socket for the engine to select on, as the agent always has one.
int g_pipe[2] = {-1, -1};
// Offers the read end. Nothing here writes to the pipe, and its write end stays open until the
// handler is deleted, so select is called without ever finding input.
int PipeInit(EngineHandler* block, void*) {
    return EngineSetSocket(block, g_pipe[0]);
}
int PipeEvent(EngineHandler*, int, void*) {
    return 0;
}

// The caller must dispatch or delete the result: the round trip dispatches it, while the ZeroMQ
// benchmark takes its encoded size and deletes it.
Message* NewRequest() {
    ObjVal* value = nullptr;
    Message* m = MessageRequestCreate(&value);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 7);
    MessageRequestSetOwner(m, Id("2.1.1.4.1.1.2.1.2.4.98").get());
    MessageSetDestination(m, Id("0").get(), Id("1.2.5.2").get());
    MessageSetSecurityLvl(m, kSecurityMac);
    MessageSetGuarantyLvl(m, kGuarantyNone);
    ObjValGrowString(value, "parameter");
    return m;
}

void BM_MainLoopRoundTrip(benchmark::State& state) {
    SetLocalRobot("4.1.1.2");
    (void)TimerInit();
    (void)OvEngineInit();
    // The two layers are joined both ways: the dispatcher's slots lead into the delivery layer,
    // and that layer's slots lead back to the DispatchModule functions.
    DispatchSetup(kDispatchSlotRequest, GuarantyRequest);
    DispatchSetup(kDispatchSlotRequestDirect, GuarantyRequestDirect);
    DispatchSetup(kDispatchSlotReply, GuarantyReply);
    (void)GuarantySetup(111, DispatchModuleRequest);
    (void)GuarantySetup(222, DispatchModuleRequestDirect);
    (void)GuarantySetup(333, DispatchModuleReply);
    DispatchInit();
    (void)AdapterTypeRegister(Id("1.2.4.98").get(), &kBenchService);
    for (const char* instance : {"1.2.5.1", "1.2.5.2"}) {
        UniquePtr<ObjVal> object{_ObjValCreate()};
        ObjValAddClass(object.get(), "1.2.4.98");
        DispatchInstallAdapter(Id(instance).get(), object.get(), nullptr);
    }
    ObjVal* requester = DispatchGetAdapter(Id("1.2.5.1").get());
    // Must precede the handler's creation, as PipeInit hands g_pipe[0] to the engine.
    if (pipe(g_pipe) != 0) state.SkipWithError("no pipe");
    Engine* engine = nullptr;
    EngineHandler* block = nullptr;
    (void)OvEngineGetEngine(&engine);
    (void)EngineCreateHandler(engine, &block, PipeInit, PipeEvent, nullptr, nullptr);
    (void)OvEngineStartEngine();

    uint64_t passes = 0;
    for (auto _ : state) {
        bool done = false;
        Message* request = NewRequest();
        if (DispatchRequest(requester, request) != 0) {
            state.SkipWithError("request refused");
            break;
        }
        (void)ReplyCallBackSet(MessageGetId(request), Done, &done);
        // Done was registered before the first pass, and delivery needs passes, so the reply
        // cannot overtake its callback. Only Done ends this loop.
        while (!done) {
            (void)MainLoopPass(false);
            ++passes;
        }
    }
    // The count starts at 0 in each call of the benchmark function, as the iterations do: 3000
    // passes over 1000 trips would show as 3.
    state.counters["passes/trip"] =
        benchmark::Counter(static_cast<double>(passes) / static_cast<double>(state.iterations()));

    (void)EngineDeleteHandler(engine, &block);
    (void)OvEngineExit(0);
    qor::GuarantyLayerExit();
    DispatchExit();
    ReplyCallBackClear();
    close(g_pipe[0]);
    close(g_pipe[1]);
}
BENCHMARK(BM_MainLoopRoundTrip);

#ifdef QOR_BENCH_ZMQ
void BM_ZmqInprocReqRep(benchmark::State& state) {
    // The same number of bytes as the request's binary form.
    Message* request = NewRequest();
    const size_t size = ObjValEncodeSize(request);
    MessageDelete(request);
    std::string payload(size, 'x');

    void* context = zmq_ctx_new();
    // Created and bound on this thread, then used only by the server thread until the join. ZeroMQ
    // sockets are not thread-safe; starting and joining the thread keep the two uses apart.
    void* rep = zmq_socket(context, ZMQ_REP);
    zmq_bind(rep, "inproc://bench");
    std::atomic<bool> stop{false};
    std::thread server([&] {
        char buffer[4096];
        while (true) {
            const int n = zmq_recv(rep, buffer, sizeof buffer, 0);
            if (n < 0 || stop.load()) break;
            zmq_send(rep, buffer, static_cast<size_t>(n), 0);
        }
    });
    void* req = zmq_socket(context, ZMQ_REQ);
    zmq_connect(req, "inproc://bench");
    char answer[4096];
    for (auto _ : state) {
        zmq_send(req, payload.data(), payload.size(), 0);
        benchmark::DoNotOptimize(zmq_recv(req, answer, sizeof answer, 0));
    }
    // The flag must be set before the empty message, which wakes the server from its blocking
    // receive. The server then sees the flag and leaves without answering; in the other order it
    // could echo the message and block again, and the join would hang.
    stop.store(true);
    zmq_send(req, "", 0, 0);
    server.join();
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(context);
}
// Half of each exchange runs on the server thread, which the default CPU clock of the benchmark's
// own thread does not count.
BENCHMARK(BM_ZmqInprocReqRep)->UseRealTime();
#endif

// --- Start-up with 30 instances ----------------------------------------------

void Load(const std::string& name, const std::string& text) {
    QORIODelete(name.c_str());
    QORIOCreate(name.c_str(), 0, 0);
    QORIO* store = QORIOOpen(name.c_str(), 1);
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    for (;;) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t count = 0;
        // A nonzero result of any kind ends the loading; the records read before it are already in
        // the store.
        if (ObjValAsciReadRecord(in, &key, &values, &count) != 0) break;
        // Sizes are asked for first so that each buffer fits exactly. All values of a record are
        // encoded as one array and stored as a single entry under the key.
        std::string k(ObjValEncodeSize(key), '\0');
        std::string v(ObjValSizeArray(count, values), '\0');
        ObjValEncode(reinterpret_cast<unsigned char*>(k.data()), k.size(), key);
        ObjValEncodeArray(reinterpret_cast<unsigned char*>(v.data()), v.size(), count, values);
        QORIOWrite(store, reinterpret_cast<unsigned char*>(k.data()),
                   static_cast<uint32_t>(k.size()), reinterpret_cast<unsigned char*>(v.data()),
                   static_cast<uint32_t>(v.size()));
        _ObjValDelete(key);
        for (uint32_t i = 0; i < count; ++i) _ObjValDelete(values[i]);
        QOR_FREE(values);
    }
    fclose(in);
    QORIOClose(store);
}

void BM_StartUp30(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path home = fs::current_path();
    std::string dir = (fs::temp_directory_path() / "agentloop_bench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    // The stores are opened by bare names such as "dicts", so the process must be in the scratch
    // folder before the first of them is created.
    fs::current_path(dir);
    FireInit();
    FDQORIOInit();
    SetLocalRobot("4.1.1.2");
    Load("dicts",
         "((objid) 4.1.1.1) = (((objval) (relational (string) \"ConfigDBase\" (uint) 0 (objval) "
         "((objval) ((string) \"StartupTable\" (uint) 0 (objval) ((objval) ((string) \"startup\" "
         "(uint) 2 (objval) ((objval) (atom (string) \"adapter\" (objid) 0) (objval) (atom "
         "(string) \"seq\" (int) 0) (objval) (atom (string) \"command\" (uint) 0) (objval) (atom "
         "(string) \"data\" (objval) ())))))))))\n");
    std::string startup;
    for (int i = 1; i <= 30; ++i) {
        const std::string n = std::to_string(i);
        startup += "((objid) 1.2.3.1 (int) " + n + ") = (((uint) 0 (objval) ((objid) 1.2.5." + n +
                   " (objid) 1.2.4.98 (objval) ())))\n";
        startup += "((objid) 1.2.5." + n + " (int) 1) = (((uint) 7 (objval) ((int) " + n + ")))\n";
    }
    Load("startup", startup);
    DispatchSetup(kDispatchSlotRequest, GuarantyRequest);
    DispatchSetup(kDispatchSlotRequestDirect, GuarantyRequestDirect);
    DispatchSetup(kDispatchSlotReply, GuarantyReply);
    (void)GuarantySetup(222, DispatchModuleRequestDirect);

    for (auto _ : state) {
        AgentMgrSetAdapter(GetModule("dispatch"), &AgentMgrService);
        AgentMgrSetAdapter(GetModule("localdatabase"), &LocalDBaseService);
        AgentMgrSetAdapter(Id("1.2.4.98").get(), &kBenchService);
        DispatchInit();
        // The local database goes in first, so it is in place when the manager, registered under
        // "dispatch", starts the instances of the table.
        for (const char* name : {"localdatabase", "dispatch"}) {
            UniquePtr<ObjVal> object{_ObjValCreate()};
            ObjValAddClass(object.get(), ObjIdRawString(GetModule(name)));
            DispatchInstallAdapter(GetModule(name), object.get(), nullptr);
        }
        state.PauseTiming();
        // The 30 instances of the table plus the two adapters installed by the loop above.
        if (DispatchAdapterCount() != 32) state.SkipWithError("not all instances started");
        // Instances stop before the delivery layer and the dispatcher beneath them go. The slots
        // are then set again, because the next iteration begins at the adapter registration and
        // does not set them itself.
        AgentMgrStopAgent();
        qor::GuarantyLayerExit();
        DispatchExit();
        ReplyCallBackClear();
        (void)DispatchSetup(kDispatchSlotRequest, GuarantyRequest);
        (void)DispatchSetup(kDispatchSlotRequestDirect, GuarantyRequestDirect);
        (void)DispatchSetup(kDispatchSlotReply, GuarantyReply);
        (void)GuarantySetup(222, DispatchModuleRequestDirect);
        state.ResumeTiming();
    }
    // Each iteration ends with the slots set up anew, so both layers are taken down once more
    // before the stores close.
    qor::GuarantyLayerExit();
    DispatchExit();
    FDQORIOExit();
    FireExit();
    // Leaves the folder before deleting it, so that a further call of this function finds a valid
    // current folder to save as home.
    fs::current_path(home);
    fs::remove_all(dir);
}
BENCHMARK(BM_StartUp30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
