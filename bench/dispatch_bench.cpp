// Local request/reply round trips through the dispatcher, next to a plain
// function call doing the same exchange.
//
//   BM_PlainCall         the requester calls the server function directly and
//                        gets the answer back through a completion callback
//   BM_MessageDirectCall a Message built, answered in place by a direct call
//                        of the adapter's entry point, deleted: the Message's
//                        own cost without the dispatcher
//   BM_DispatchRoundTrip DispatchRequest, a queue standing in for guaranteed
//                        delivery (ids, hand-over from the queue),
//                        DispatchModuleRequest, the adapter's Request turning
//                        the message into its reply, DispatchReply,
//                        DispatchModuleReply, the requester's Reply and its
//                        reply callback
//   BM_DispatchDirect    DispatchRequestDirect answered in place
#include "agent/kernel/dispatch/dispatch.h"

#include <cstdint>
#include <deque>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/store/baselib.h"

namespace {

// --- Plain function call -----------------------------------------------------

struct PlainRequest {
    uint32_t command;
    std::string parameter;
};
struct PlainReply {
    uint32_t status;
    std::string result;
};
using Completion = void (*)(const PlainReply&, void*);

// Kept out of line so that the benchmark pays for a real call. Status 0 is the value the
// completion callback counts as success.
__attribute__((noinline)) void PlainServe(const PlainRequest& request, Completion done, void* arg) {
    PlainReply reply{0, request.command == 7 ? "done" : ""};
    done(reply, arg);
}

void BM_PlainCall(benchmark::State& state) {
    uint64_t completed = 0;
    // Reading the pointer through volatile on every pass stops the compiler from resolving the
    // call at build time and folding the server and its callback into the loop.
    void (*volatile serve)(const PlainRequest&, Completion, void*) = PlainServe;
    for (auto _ : state) {
        PlainRequest request{7, "parameter"};
        serve(
            request,
            [](const PlainReply& reply, void* arg) {
                if (reply.status == 0) ++*static_cast<uint64_t*>(arg);
            },
            &completed);
    }
    // Keeps the counter observable, so the work that feeds it cannot be dropped as dead code.
    benchmark::DoNotOptimize(completed);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainCall);

// --- The message path --------------------------------------------------------

qor::UniquePtr<ObjId> g_requesterId, g_serverId, g_owner, g_local;
// Null until SetUp has run, which makes it the mark for setup already done as well as the sender
// of the dispatched requests.
ObjVal* g_requester = nullptr;
// Holds bare pointers: a queued message belongs to the queue until HandOver pops it and passes it
// on.
std::deque<Message*> g_queue;
uint32_t g_nextId = 0;
// Runs on across benchmark runs and is never reset, so a reader has to compare it with an earlier
// value.
uint64_t g_completed = 0;

int ServerInit(ObjVal*, ObjVal*) {
    return 0;
}
int ServerExit(ObjVal*, ObjVal*) {
    return 0;
}
// Turns the request into its reply in place, so the same Message object that arrived travels back
// to the requester.
int ServerRequest(ObjVal* adapter, ObjVal* request) {
    ObjVal* data = _ObjValCreate();
    ObjValGrowString(data, "done");
    MessageRequest2Reply(request, qor::kReplyOk, data);
    _ObjValDelete(data);
    // On success the message already sits in g_queue, and deleting it would leave a dangling
    // pointer there. On failure nobody else takes it, so it is deleted here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
// Neither dispatches nor deletes the message: the caller still owns it, reads the status from it
// and deletes it afterwards.
int ServerRequestDirect(ObjVal*, ObjVal* request) {
    ObjVal* data = _ObjValCreate();
    ObjValGrowString(data, "done");
    MessageRequest2Reply(request, qor::kReplyOk, data);
    _ObjValDelete(data);
    return 0;
}
// The message id leads to the callback registered for that request. The delete comes last because
// Completed still reads the reply's status, and it ends the life of the message that NewRequest
// built.
int RequesterReply(ObjVal* adapter, ObjVal* reply) {
    int result = 0;
    (void)ReplyCallBack(adapter, MessageGetId(reply), reply, &result);
    MessageDelete(reply);
    return 0;
}
int Permission(ObjVal*, ObjVal* request) {
    DispatchPermission(request, nullptr);
    return 0;
}
// Counts only replies with status kReplyOk, so a reply with another status shows up as missing in
// BM_DispatchRoundTrip's final check.
int Completed(ObjVal*, Message* reply, void*) {
    if (MessageReplyGetStatus(reply) == qor::kReplyOk) ++g_completed;
    return 0;
}

// Guaranteed delivery stand-in: ids on hand-over, one queue, delivered from
// the main loop.
int QueueRequest(Message* m) {
    // The id is set during the DispatchRequest call, so the sender can read it from the message as
    // soon as that call returns. The first id is 1.
    MessageSetId(m, ++g_nextId);
    g_queue.push_back(m);
    return 0;
}
// Uses no queue and sets no id, because the answer is in the message when the call returns.
int DeliverDirect(Message* m) {
    return DispatchModuleRequestDirect(m);
}
int QueueReply(Message* m) {
    g_queue.push_back(m);
    return 0;
}
// Runs until the queue is empty instead of taking a fixed count, because serving a request queues
// its reply. One round trip takes two turns: the request is popped and ServerRequest queues the
// reply, then the reply is popped and reaches RequesterReply.
void HandOver() {
    while (!g_queue.empty()) {
        Message* m = g_queue.front();
        g_queue.pop_front();
        if (MessageGetType(m) == qor::kMessageRequest)
            DispatchModuleRequest(m);
        else
            DispatchModuleReply(m);
    }
}

// Every message benchmark calls this, and the library may run each of them several times with
// different iteration counts, but the registrations and installs must happen once per process.
void SetUp() {
    if (g_requester != nullptr) return;
    SetLocalRobot("4.1.1.2");
    g_requesterId.reset(ObjIdCreate("1.2.3.9"));
    g_serverId.reset(ObjIdCreate("1.2.3.17"));
    g_owner.reset(ObjIdCreate("2.1.1.4.1.1.2.1.2.3.9"));
    g_local.reset(ObjIdCreate("0"));
    // One table serves both the requester's and the server's type. It is registered by address, so
    // it is static to stay valid after SetUp returns.
    static const AdapterService kService =
        qor::MakeAdapterService<ServerInit, ServerExit, ServerRequest, ServerRequestDirect,
                                RequesterReply, Permission>();
    (void)qor::AdapterTypeRegister(g_requesterId.get(), &kService);
    (void)qor::AdapterTypeRegister(g_serverId.get(), &kService);
    DispatchSetup(qor::kDispatchSlotRequest, QueueRequest);
    DispatchSetup(qor::kDispatchSlotRequestDirect, DeliverDirect);
    DispatchSetup(qor::kDispatchSlotReply, QueueReply);
    DispatchInit();
    // A few more instances, so the lookups walk a table as in an agent.
    for (const char* id : {"1.2.3.1", "1.2.3.4", "1.2.3.5", "1.2.3.22", "1.2.3.3"}) {
        qor::UniquePtr<ObjVal> object{_ObjValCreate()};
        ObjValAddClass(object.get(), "1.2.3.9");
        qor::UniquePtr<ObjId> instance{ObjIdCreate(id)};
        DispatchInstallAdapter(instance.get(), object.get(), nullptr);
    }
    // For these two the instance id is also the class id, unlike the filler instances above, which
    // all carry the requester's class.
    for (ObjId* id : {g_requesterId.get(), g_serverId.get()}) {
        qor::UniquePtr<ObjVal> object{_ObjValCreate()};
        ObjValAddClass(object.get(), ObjIdRawString(id));
        DispatchInstallAdapter(id, object.get(), nullptr);
    }
    g_requester = DispatchGetAdapter(g_requesterId.get());
}

// The caller owns the returned message. The value object comes back through the out parameter and
// is filled after the header fields; command 7 and the text match those of BM_PlainCall.
Message* NewRequest() {
    ObjVal* value = nullptr;
    Message* m = MessageRequestCreate(&value);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 7);
    MessageRequestSetOwner(m, g_owner.get());
    MessageSetDestination(m, g_local.get(), g_serverId.get());
    MessageSetSecurityLvl(m, qor::kSecurityMac);
    MessageSetGuarantyLvl(m, qor::kGuarantyNone);
    ObjValGrowString(value, "parameter");
    return m;
}

void BM_MessageDirectCall(benchmark::State& state) {
    SetUp();
    ObjVal* server = DispatchGetAdapter(g_serverId.get());
    uint64_t completed = 0;
    for (auto _ : state) {
        // Building and deleting the message stay inside the timed loop, since that cost is what
        // this benchmark measures.
        Message* m = NewRequest();
        ServerRequestDirect(server, m);
        if (MessageReplyGetStatus(m) == qor::kReplyOk) ++completed;
        MessageDelete(m);
    }
    benchmark::DoNotOptimize(completed);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MessageDirectCall);

void BM_DispatchRoundTrip(benchmark::State& state) {
    SetUp();
    // Earlier runs have already raised the counter. If it stands at 100 and this run makes 1000
    // passes, it must end at 1100 for the check below to hold.
    const uint64_t before = g_completed;
    for (auto _ : state) {
        Message* m = NewRequest();
        // A refused request was not queued, so it is still owned here. The skipped pass leaves the
        // completed count short, which the check after the loop reports.
        if (DispatchRequest(g_requester, m) != 0) {
            MessageDelete(m);
            continue;
        }
        // Must stand between the two calls: the id exists only once QueueRequest has run, and the
        // reply arrives inside HandOver, which looks for the callback.
        ReplyCallBackSet(MessageGetId(m), Completed, nullptr);
        HandOver();
    }
    if (g_completed - before != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a reply went missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DispatchRoundTrip);

void BM_DispatchDirect(benchmark::State& state) {
    SetUp();
    uint64_t completed = 0;
    for (auto _ : state) {
        Message* m = NewRequest();
        DispatchRequestDirect(g_requester, m);
        // The message is still owned here, since neither DeliverDirect nor ServerRequestDirect
        // deletes it, so the status can be read before the delete.
        if (MessageReplyGetStatus(m) == qor::kReplyOk) ++completed;
        MessageDelete(m);
    }
    if (completed != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a request went unanswered");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DispatchDirect);

}  // namespace

BENCHMARK_MAIN();
