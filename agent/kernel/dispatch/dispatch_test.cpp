/*
 * Exercises the dispatcher through one recording adapter and three slot functions that stand in
 * for guaranteed delivery, then the reply callback registry on its own. Installed instances write
 * each entry call to g_calls. Requests and replies handed to a slot wait in g_queue until Drain or
 * the test body takes them, while direct requests are delivered inside the call. The fixture's
 * SetUp puts the shared globals back to their defaults and TearDown frees what is still queued.
 * The two registry tests run without the fixture and therefore clear the registry themselves.
 */
#include "agent/kernel/dispatch/dispatch.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

using namespace qor;

namespace {

std::string Text(const ObjId* id) {
    return id != nullptr ? ObjIdRawString(const_cast<ObjId*>(id)) : "<null>";
}

std::string AsText(const ObjVal* list) {
    return ObjValToString(list);
}

// The id belongs to the returned pointer, so Id("1.5").get() is valid as an argument until the
// full statement ends, but must not be kept in a raw pointer beyond it.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

// What the test adapter's entry points saw, as "<slot> <instance>".
std::vector<std::string> g_calls;
// One text per TestInit call, "null" when no list was passed. DeleteAndReset clears g_calls but
// not this vector, which is why it looks at back() there.
std::vector<std::string> g_initParams;
// Flag of the permission format the test adapter builds: -1 none (three
// elements), -2 no format at all.
int g_formatFlag = -1;
// Whether Request answers at once.
bool g_answer = true;

// Resolves the object by its address, so a recorded id shows that the entry got the dispatcher's
// own copy; any other object would read "<null>". It also requires an instance to be in the table
// while its Init and Exit run.
std::string Instance(ObjVal* adapter) {
    return Text(DispatchGetAdapterId(adapter));
}

// Set by TestInit alone: Install clears it first and returns it afterwards. When a type's Init
// installs further instances, it ends up holding the object of the last TestInit call, not that of
// the outer instance.
ObjVal* g_lastInit = nullptr;

// Appends one element per run. An object that was not emptied before a second Init would therefore
// show "state" twice.
int TestInit(ObjVal* adapter, ObjVal* params) {
    g_lastInit = adapter;
    g_calls.push_back("init " + Instance(adapter));
    g_initParams.push_back(params != nullptr ? AsText(params) : "null");
    ObjValGrowString(adapter, "state");
    return 0;
}
// The suffix makes the comparison of g_calls fail as soon as Exit is passed anything but null.
int TestExit(ObjVal* adapter, ObjVal* params) {
    g_calls.push_back("exit " + Instance(adapter) + (params == nullptr ? "" : " params!"));
    return 0;
}
// Turns the delivered message itself into the reply, so one allocation travels the whole round
// trip and no second message has to be freed.
int TestRequest(ObjVal* adapter, ObjVal* request) {
    g_calls.push_back("request " + Instance(adapter));
    if (!g_answer) {
        MessageDelete(request);
        return 0;
    }
    UniquePtr<ObjVal> data{qortest::Parse("((string) \"done\")")};
    MessageRequest2Reply(request, kReplyOk, data.get());
    // On 0 the message has moved on and must not be touched; on any other result it still belongs
    // to this entry, and would leak without the delete.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
// Answers in place and neither sends nor deletes: the message stays the property of whoever made
// the direct request.
int TestRequestDirect(ObjVal* adapter, ObjVal* request) {
    g_calls.push_back("direct " + Instance(adapter));
    MessageRequest2Reply(request, kReplyOk, nullptr);
    return 0;
}
// Finds the callback by the id the reply carries, and leaves a "no callback" record when the
// registry has none. The reply is freed after the callback returns, so a callback has to copy what
// it wants to keep, as LocalRoundTrip does with its text.
int TestReply(ObjVal* adapter, ObjVal* reply) {
    g_calls.push_back("reply " + Instance(adapter));
    int result = 0;
    if (ReplyCallBack(adapter, MessageGetId(reply), reply, &result) != 0)
        g_calls.push_back("no callback");
    MessageDelete(reply);
    return 0;
}
// Lets each test choose the gate's input through g_formatFlag: -2 passes null, -1 a list of three
// elements, and 0 or more a list of four. In all cases DispatchPermission takes the request
// further, so it is not used again here; the format is freed by its own pointer.
int TestPermission(ObjVal* adapter, ObjVal* request) {
    g_calls.push_back("permission " + Instance(adapter));
    if (g_formatFlag == -2) {
        DispatchPermission(request, nullptr);
        return 0;
    }
    UniquePtr<ObjVal> format{
        qortest::Parse("((objid) 3.2.1.2.3.9 (objval) ((string) \"test\") "
                       "(uint) 2147483647)")};
    // With flag 21 the list has four elements and items[3] is 21, which SessionStub refuses; with
    // flag 5 the session passes and PermissionStub refuses.
    if (g_formatFlag >= 0) ObjValGrowUInt(format.get(), static_cast<uint32_t>(g_formatFlag));
    DispatchPermission(request, format.get());
    return 0;
}

// The six functions share one signature, so the compiler accepts them in any order; they have to
// be listed in slot order.
const AdapterService kTestService =
    MakeAdapterService<TestInit, TestExit, TestRequest, TestRequestDirect, TestReply,
                       TestPermission>();

// Guaranteed delivery stand-in: every slot queues, the test drains.
std::deque<Message*> g_queue;
// Returned by QueueRequest and QueueReply. 0 means the queue has taken the message; anything else
// leaves it with the caller, so it must not be queued as well, or it would be freed twice.
// QueueDirect ignores this value.
int g_slotResult = 0;
// Slot codes in call order, noted even when the slot then refuses the message.
std::vector<int> g_slotsUsed;

// Queuing instead of delivering keeps the rule that nothing arrives from inside DispatchRequest,
// which gives the requester time to set its callback.
int QueueRequest(Message* m) {
    g_slotsUsed.push_back(111);
    if (g_slotResult == 0) g_queue.push_back(m);
    return g_slotResult;
}
// Delivers at once, because a direct request has to hold its reply when the call returns. The
// result is that of the delivery: 0, or 1 for an unknown destination.
int QueueDirect(Message* m) {
    g_slotsUsed.push_back(222);
    return DispatchModuleRequestDirect(m);
}
int QueueReply(Message* m) {
    g_slotsUsed.push_back(333);
    if (g_slotResult == 0) g_queue.push_back(m);
    return g_slotResult;
}

// Hands over what is queued, as the main loop would.
void Drain() {
    // The queue is tested afresh on each round because a delivery may append to it: a request's
    // reply, queued by TestRequest, is handled by the same loop. The message is popped before
    // delivery, since the call takes it over and may free it.
    while (!g_queue.empty()) {
        Message* m = g_queue.front();
        g_queue.pop_front();
        if (MessageGetType(m) == kMessageRequest)
            DispatchModuleRequest(m);
        else
            DispatchModuleReply(m);
    }
}

// Permission stubs with the decision rule of the permission unit: the answer
// flag first, then the configured verdict.
int g_permitted = 0;
// The size is tested first so that items[3] is never read from a list of three elements. Only a
// fourth element equal to kReplySessionRefused refuses; a flag of 5 passes on to PermissionStub.
int SessionStub(ObjVal* format) {
    return ObjValDim(format) == 4 && ObjValQueryType(format, 3) == OV_UINT &&
                   format->items[3].v.u == kReplySessionRefused
               ? 0
               : 1;
}
// A non-zero flag outranks g_permitted: flag 5 with g_permitted 1 still gives 0. Flag 0, or no
// fourth element, leaves the decision to g_permitted.
int PermissionStub(ObjVal* format, Message*) {
    if (ObjValDim(format) == 4 && format->items[3].v.u != 0) return 0;
    return g_permitted;
}

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        GetModule("dispatch");  // module names in log records
        // Has to come before DispatchInit, which stores the local agent id as management value
        // 1.1.3.2.1.1.
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        // The result is ignored because registering a class that already exists, as it may after
        // an earlier test in the same process, gives 1 and changes nothing.
        for (const char* module : {"1.2.3.9", "1.2.3.17", "1.2.3.1"})
            (void)AdapterTypeRegister(Id(module).get(), &kTestService);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequest, QueueRequest), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequestDirect, QueueDirect), 0);
        ASSERT_EQ(DispatchSetup(kDispatchSlotReply, QueueReply), 0);
        DispatchSetupPermission(SessionStub, PermissionStub);
        DispatchInit();
        g_calls.clear();
        g_initParams.clear();
        g_slotsUsed.clear();
        g_formatFlag = -1;
        g_permitted = 0;
        g_answer = true;
        g_slotResult = 0;
    }
    // Messages left in g_queue were accepted by a slot and have no other owner, so tests may end
    // with some still queued; they are freed here. DispatchExit drops the instances without
    // calling Exit.
    void TearDown() override {
        for (Message* m : g_queue) MessageDelete(m);
        g_queue.clear();
        DispatchExit();
        ReplyCallBackClear();
        ResetLocalRobot(nullptr);
        QORLogExit();
    }

    // Installs an instance of the type module under instance.
    ObjVal* Install(const char* instance, const char* module, ObjVal* params = nullptr) {
        // The template is gone when Install returns; callers work with the dispatcher's copy,
        // whose address TestInit left behind.
        UniquePtr<ObjVal> object{_ObjValCreate()};
        EXPECT_EQ(ObjValAddClass(object.get(), module), 0);
        // Makes Install return null, not the object of an earlier call, if no TestInit runs.
        g_lastInit = nullptr;
        EXPECT_EQ(DispatchInstallAdapter(Id(instance).get(), object.get(), params), 0);
        return g_lastInit;  // a lookup would move the instance
    }

    // Reads by index because a lookup with DispatchGetAdapter would change the very order being
    // checked.
    std::string Table() {
        std::string order;
        for (size_t i = 0; i < DispatchAdapterCount(); ++i)
            order += (i ? " " : "") + Text(DispatchAdapterAt(i));
        return order;
    }

    // Writes "key=value " in list order, so a comparison also checks the ascending order of the
    // keys. Every entry ends in a space, including the last, and the expected texts must too.
    std::string Mib() {
        std::string out;
        for (MibEntry* e = DispatchGetMibList()->first; e != nullptr; e = e->next)
            out += Text(e->key) + "=" + AsText(e->value) + " ";
        return out;
    }

    // A request from the test adapter 1.2.3.9 of the local agent to dest.
    Message* Request(const char* dest, const char* owner, uint32_t command = 7) {
        // The caller owns the result until a slot or a delivery takes it. No source is set:
        // DispatchRequest fills it in, and a test that delivers directly sets one where it
        // matters.
        Message* m = MessageRequestCreate(nullptr);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageRequestSetOwner(m, Id(owner).get());
        MessageSetDestination(m, Id("0").get(), Id(dest).get());
        MessageSetSecurityLvl(m, kSecurityMac);
        MessageSetGuarantyLvl(m, kGuarantyNone);
        return m;
    }
};

TEST_F(Dispatcher, LookupMovesAnInstanceOnePlaceForward) {
    Install("1.2.3.9", "1.2.3.9");
    Install("1.2.3.17", "1.2.3.17");
    Install("7.7", "1.2.3.9");
    ASSERT_EQ(Table(), "1.2.3.9 1.2.3.17 7.7");
    // 7.7 goes from index 2 to 1, with the next lookup to 0, and then stays there; the instance it
    // passes takes its old place.
    DispatchGetAdapter(Id("7.7").get());
    EXPECT_EQ(Table(), "1.2.3.9 7.7 1.2.3.17");
    DispatchGetAdapter(Id("7.7").get());
    EXPECT_EQ(Table(), "7.7 1.2.3.9 1.2.3.17");
    DispatchGetAdapter(Id("7.7").get());
    EXPECT_EQ(Table(), "7.7 1.2.3.9 1.2.3.17");

    qortest::capturedEvents.clear();
    EXPECT_EQ(DispatchGetAdapter(Id("1.2.3.99").get()), nullptr);
    EXPECT_EQ(qortest::Logged(kLogModuleDispatch),
              std::vector<std::string>{"20/4/16: Dispatcher: adapter 1.2.3.99 not found"});
    EXPECT_EQ(Table(), "7.7 1.2.3.9 1.2.3.17");
}

TEST_F(Dispatcher, InstallKeepsACopyAndRecordsItsId) {
    EXPECT_EQ(Mib(), "1.1.3.2.1.1=((objid) 4.1.1.2) 1.1.3.2.2.1=((uint) 0) ");
    UniquePtr<ObjVal> params{qortest::Parse("((string) \"p\")")};
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.9"), 0);
    ASSERT_EQ(DispatchInstallAdapter(Id("1.2.3.9").get(), object.get(), params.get()), 0);
    ObjVal* installed = DispatchGetAdapter(Id("1.2.3.9").get());
    ASSERT_NE(installed, nullptr);
    EXPECT_NE(installed, object.get());
    EXPECT_STREQ(ObjValClassGetName(installed), "1.2.3.9");
    EXPECT_EQ(AsText(installed), "(1.2.3.9(string) \"state\")");  // Init's state
    // Init ran on the copy, so "state" must not show up in the template.
    EXPECT_EQ(ObjValDim(object.get()), 0u);                       // the template is untouched
    EXPECT_EQ(g_calls, std::vector<std::string>{"init 1.2.3.9"});
    EXPECT_EQ(g_initParams, std::vector<std::string>{"((string) \"p\")"});
    EXPECT_EQ(qortest::Logged(kLogModuleDispatch),
              std::vector<std::string>{"5/4/0: Dispatcher: adapter timer started"});

    // n is the number of entries after the install plus 1, so a delete and
    // a new install overwrite an earlier value.
    Install("1.2.3.17", "1.2.3.17");
    EXPECT_EQ(Mib(),
              "1.1.2.2.1.2=((objid) 1.2.3.9) 1.1.2.2.1.3=((objid) 1.2.3.17) "
              "1.1.3.2.1.1=((objid) 4.1.1.2) 1.1.3.2.2.1=((uint) 0) ");
    DispatchDeleteAdapter(Id("1.2.3.9").get());
    Install("5.5", "1.2.3.9");
    EXPECT_EQ(Mib(),
              "1.1.2.2.1.2=((objid) 1.2.3.9) 1.1.2.2.1.3=((objid) 5.5) "
              "1.1.3.2.1.1=((objid) 4.1.1.2) 1.1.3.2.2.1=((uint) 0) ");
    // Two values from DispatchInit plus numbers 2 and 3; the third install reused number 3 and
    // linked in nothing new.
    EXPECT_EQ(DispatchGetMibList()->count, 4u);
}

TEST_F(Dispatcher, DeleteAndReset) {
    Install("1.2.3.9", "1.2.3.9");
    Install("1.2.3.17", "1.2.3.17");
    Install("1.2.3.1", "1.2.3.1");
    g_calls.clear();
    qortest::capturedEvents.clear();

    // Delete swaps the entry with the last one; Exit gets no parameters.
    DispatchDeleteAdapter(Id("1.2.3.9").get());
    EXPECT_EQ(Table(), "1.2.3.1 1.2.3.17");
    EXPECT_EQ(g_calls, std::vector<std::string>{"exit 1.2.3.9"});

    // Reset: Exit, the object emptied but still of its class, Init again.
    UniquePtr<ObjVal> params{qortest::Parse("((int) 2)")};
    ObjVal* object = DispatchGetAdapter(Id("1.2.3.17").get());
    // The object now holds "state" and 99. Had the reset not emptied it, the text below would show
    // both of them before the second "state".
    ObjValGrowInt(object, 99);
    DispatchResetAdapter(Id("1.2.3.17").get(), params.get());
    // The address must survive a reset, because it is what identifies the instance in later calls.
    EXPECT_EQ(DispatchGetAdapter(Id("1.2.3.17").get()), object);
    EXPECT_EQ(AsText(object), "(1.2.3.17(string) \"state\")");
    EXPECT_STREQ(ObjValClassGetName(object), "1.2.3.17");
    EXPECT_EQ(g_initParams.back(), "((int) 2)");

    // Unknown ids are only logged.
    DispatchDeleteAdapter(Id("9.9").get());
    DispatchResetAdapter(Id("9.9").get(), nullptr);

    // Deleting the instance through its own id (the table's copy) is safe.
    DispatchDeleteAdapter(DispatchAdapterAt(0));
    DispatchDeleteAdapter(DispatchAdapterAt(0));
    EXPECT_EQ(DispatchAdapterCount(), 0u);
    EXPECT_EQ(qortest::Logged(kLogModuleDispatch),
              (std::vector<std::string>{"10/4/0: Dispatcher: adapter timer stopped",
                                        "15/4/0: Dispatcher: adapter localdatabase reset",
                                        "20/4/16: Dispatcher: adapter 9.9 not found",
                                        "20/4/16: Dispatcher: adapter 9.9 not found",
                                        "10/4/0: Dispatcher: adapter localdatabase stopped",
                                        "10/4/0: Dispatcher: adapter dispatch stopped"}));
}

TEST_F(Dispatcher, RequestGetsItsSourceAndIsCounted) {
    ObjVal* timer = Install("1.2.3.9", "1.2.3.9");
    Message* m = Request("1.2.3.17", "2.1.1.4.1.1.2.1.2.3.9");
    ASSERT_EQ(DispatchRequest(timer, m), 0);
    ObjId *agent, *adapter;
    // The queue owns m since the accepted request, but nothing has drained it yet, so it can still
    // be read.
    MessageGetSource(m, &agent, &adapter);
    EXPECT_EQ(Text(agent) + " " + Text(adapter), "4.1.1.2 1.2.3.9");

    // Refused by the layer below: the message is still the caller's.
    g_slotResult = kDeliveryInvalid;
    UniquePtr<Message> refused{Request("1.2.3.17", "2.1.1.4.1.1.2.1.2.3.9")};
    EXPECT_EQ(DispatchRequest(timer, refused.get()), kDeliveryInvalid);
    // Direct requests count too, replies do not.
    g_slotResult = 0;
    UniquePtr<Message> direct{Request("1.2.3.9", "1.5")};
    EXPECT_EQ(DispatchRequestDirect(timer, direct.get()), 0);
    EXPECT_EQ(MessageReplyGetStatus(direct.get()), kReplyOk);
    // The counter goes up whether or not the slot accepts: one accepted, one refused and one
    // direct request make 3. Its key is the last in the store, so the rest of the text from there
    // is this one entry.
    EXPECT_EQ(Mib().substr(Mib().find("1.1.3.2.2.1")), "1.1.3.2.2.1=((uint) 3) ");

    // An object that is not installed leaves the source adapter unset.
    UniquePtr<ObjVal> stranger{_ObjValCreate()};
    UniquePtr<Message> lost{Request("1.2.3.17", "1.5")};
    g_slotResult = kDeliveryInvalid;
    EXPECT_EQ(DispatchRequest(stranger.get(), lost.get()), kDeliveryInvalid);
    MessageGetSource(lost.get(), &agent, &adapter);
    // The agent part is filled in even for an unknown object; the adapter part keeps its untouched
    // value, which reads "0".
    EXPECT_EQ(Text(agent) + " " + Text(adapter), "4.1.1.2 0");
    EXPECT_EQ(g_slotsUsed, (std::vector<int>{111, 111, 222, 111}));

    // Without a slot nothing is sent.
    DispatchSetup(kDispatchSlotRequest, nullptr);
    EXPECT_EQ(DispatchRequest(timer, lost.get()), 1);
    EXPECT_EQ(DispatchSetup(444, QueueRequest), 1);
}

// One local request and its reply, the way every adapter talks: the reply
// comes back through the requester's Reply entry to its callback.
TEST_F(Dispatcher, LocalRoundTrip) {
    ObjVal* timer = Install("1.2.3.9", "1.2.3.9");
    Install("1.2.3.17", "1.2.3.17");
    g_calls.clear();
    Message* m = Request("1.2.3.17", "2.1.1.4.1.1.2.1.2.3.9");
    MessageSetId(m, 77);
    ASSERT_EQ(DispatchRequest(timer, m), 0);
    // Static because the callback must convert to a plain function pointer and so cannot capture a
    // local.
    static std::string answer;
    ASSERT_EQ(ReplyCallBackSet(
                  77,
                  [](ObjVal* adapter, Message* reply, void* arg) {
                      answer = Instance(adapter) + " " + AsText(MessageGetValue(reply)) + " " +
                               static_cast<const char*>(arg);
                      return 5;
                  },
                  const_cast<char*>("arg")),
              0);
    Drain();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"request 1.2.3.17", "reply 1.2.3.9"}));
    EXPECT_EQ(answer, "1.2.3.9 ((string) \"done\") arg");
}

TEST_F(Dispatcher, PermissionGate) {
    Install("1.2.3.9", "1.2.3.9");
    ObjVal* localdb = Install("1.2.3.17", "1.2.3.17");
    const struct {
        const char* what;
        const char* sourceAgent;
        const char* owner;
        int formatFlag;
        int permitted;
        // Slot names alone; the loop adds the instance, as every row asks 1.2.3.17.
        std::vector<std::string> calls;
        uint32_t status;  // of the reply the requester gets back; 99 none
        uint32_t level = kSecurityMac;
    } rows[] = {
        {"own module", "4.1.1.2", "2.1.1.4.1.1.2.1.2.3.9", -1, 0, {"request"}, 0},
        {"any module id, local", "4.1.1.2", "2.7", -1, 0, {"request"}, 0},
        {"peer's module, no access row", "4.1.1.3", "2.1.1.4.1.1.3.1.2.3.9", -1, 0, {"request"}, 0},
        {"peer claims our module", "4.1.1.3", "2.1.1.4.1.1.2.1.2.3.9", -1, 0, {"permission"}, 20},
        {"peer names a shorter agent", "4.1.1.3", "2.1.1.4.1.1.1.2.3.9", -1, 0, {"permission"}, 20},
        {"peer, module id of three", "4.1.1.3", "2.1.1.4.1.1.3.1.2.3", -1, 0, {"permission"}, 20},
        {"peer, no 2.1.1 prefix", "4.1.1.3", "2.1.2.4.1.1.3.1.2.3.9", -1, 0, {"permission"}, 20},
        {"user, no format", "4.1.1.2", "1.5", -2, 1, {"permission"}, 32},
        {"user, session refused", "4.1.1.2", "1.5", 21, 1, {"permission"}, 21},
        {"user, flag 5", "4.1.1.2", "1.5", 5, 1, {"permission"}, 20},
        {"user, flag 0, rules allow", "4.1.1.2", "1.5", 0, 1, {"permission", "request"}, 0},
        {"user, rules allow", "4.1.1.2", "1.5", -1, 1, {"permission", "request"}, 0},
        {"user, rules refuse", "4.1.1.2", "1.5", 0, 0, {"permission"}, 20},
        // Unauthenticated, another agent's module owner proves nothing.
        {"peer's module, level 1",
         "4.1.1.3",
         "2.1.1.4.1.1.3.1.2.3.9",
         0,
         0,
         {"permission"},
         20,
         kSecurityPlain},
        {"own module, level 1",
         "4.1.1.2",
         "2.1.1.4.1.1.2.1.2.3.9",
         -1,
         0,
         {"request"},
         0,
         kSecurityPlain},
    };
    for (const auto& row : rows) {
        g_calls.clear();
        g_formatFlag = row.formatFlag;
        g_permitted = row.permitted;
        Message* m = Request("1.2.3.17", row.owner);
        MessageSetSource(m, Id(row.sourceAgent).get(), Id("1.2.3.9").get());
        MessageSetSecurityLvl(m, row.level);
        DispatchModuleRequest(m);
        std::vector<std::string> expected;
        for (const std::string& c : row.calls) expected.push_back(c + " 1.2.3.17");
        EXPECT_EQ(g_calls, expected) << row.what;
        // Stops the test here on an empty queue, since calling front() on one is undefined.
        ASSERT_EQ(g_queue.size(), 1u) << row.what;
        Message* reply = g_queue.front();
        // Takes the reply out of the queue without freeing it; from here the loop body owns it and
        // deletes it at the end.
        g_queue.clear();
        EXPECT_EQ(MessageGetType(reply), kMessageReply) << row.what;
        EXPECT_EQ(MessageReplyGetStatus(reply), row.status) << row.what;
        // A refusal is the request turned round: the source is the adapter asked.
        ObjId *agent, *adapter;
        MessageGetSource(reply, &agent, &adapter);
        EXPECT_EQ(Text(adapter), "1.2.3.17") << row.what;
        MessageGetDestination(reply, &agent, &adapter);
        EXPECT_EQ(Text(agent) + " " + Text(adapter), std::string(row.sourceAgent) + " 1.2.3.9")
            << row.what;
        MessageDelete(reply);
    }
    (void)localdb;

    // Without permission functions nothing is permitted.
    DispatchSetupPermission(nullptr, nullptr);
    // Flag 0 would let the rules decide, and with no functions set the session passes, so the
    // refusal comes from the default for permissions.
    g_formatFlag = 0;
    DispatchModuleRequest(Request("1.2.3.17", "1.5"));
    ASSERT_EQ(g_queue.size(), 1u);
    EXPECT_EQ(MessageReplyGetStatus(g_queue.front()), kReplyNotPermitted);
}

// Each message must be freed exactly once: the sanitizer build reports a leak
// or a second free.
TEST_F(Dispatcher, UnknownDestinations) {
    Install("1.2.3.9", "1.2.3.9");
    qortest::capturedEvents.clear();

    // Request: answered with 10 through the reply slot.
    DispatchModuleRequest(Request("1.2.3.99", "2.1.1.4.1.1.2.1.2.3.9"));
    ASSERT_EQ(g_queue.size(), 1u);
    EXPECT_EQ(MessageReplyGetStatus(g_queue.front()), kReplyIllegalDestination);
    MessageDelete(g_queue.front());
    g_queue.clear();
    // ... and deleted here when the reply slot does not take it.
    g_slotResult = 1;
    // Two ways for the reply to find no taker: here the slot returns 1, and further down no slot
    // is set at all. In both the dispatcher has to free the message.
    DispatchModuleRequest(Request("1.2.3.99", "2.1.1.4.1.1.2.1.2.3.9"));
    DispatchSetup(kDispatchSlotReply, nullptr);
    DispatchModuleRequest(Request("1.2.3.99", "1.5"));
    EXPECT_TRUE(g_queue.empty());

    // Direct request: answered in place; the caller keeps it.
    UniquePtr<Message> direct{Request("1.2.3.99", "1.5")};
    EXPECT_EQ(DispatchModuleRequestDirect(direct.get()), 1);
    EXPECT_EQ(MessageGetType(direct.get()), kMessageReply);
    EXPECT_EQ(MessageReplyGetStatus(direct.get()), kReplyIllegalDestination);

    // Reply: deleted without a call.
    Message* reply = Request("1.2.3.99", "1.5");
    MessageRequest2Reply(reply, 0, nullptr);
    // Set after MessageRequest2Reply, because that call swaps source and destination and would
    // overwrite an earlier choice.
    MessageSetDestination(reply, nullptr, Id("1.2.3.99").get());
    g_calls.clear();
    EXPECT_EQ(DispatchModuleReply(reply), 1);
    EXPECT_TRUE(g_calls.empty());
    // One record per failed lookup: three requests, one direct request and one reply.
    EXPECT_EQ(qortest::Logged(kLogModuleDispatch).size(), 5u);

    // A reply for an instance deleted while its request was out.
    Message* late = Request("1.2.3.9", "1.5");
    MessageRequest2Reply(late, 0, nullptr);
    MessageSetDestination(late, nullptr, Id("1.2.3.9").get());
    DispatchDeleteAdapter(Id("1.2.3.9").get());
    EXPECT_EQ(DispatchModuleReply(late), 1);
}

// The agent manager installs the start-up table's adapters from its Init.
ObjVal* g_later = nullptr;
// Installs five instances while the install of its own instance is still running. The table grows
// under that outer call, so it must not rely on positions or addresses inside the table that the
// growth may change.
int StarterInit(ObjVal*, ObjVal*) {
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ObjValAddClass(object.get(), "1.2.3.9");
    for (const char* id : {"8.1", "8.2", "8.3", "8.4", "8.5"})
        EXPECT_EQ(DispatchInstallAdapter(Id(id).get(), object.get(), nullptr), 0);
    g_later = DispatchGetAdapter(Id("8.5").get());
    return 0;
}

TEST_F(Dispatcher, InitCanInstallFurtherInstances) {
    const AdapterService starter =
        MakeAdapterService<StarterInit, TestExit, TestRequest, TestRequestDirect, TestReply,
                           TestPermission>();
    (void)AdapterTypeRegister(Id("6.6.6.6").get(), &starter);
    Install("6.6.6.6", "6.6.6.6");
    // Looked up rather than taken from Install, whose return value would be the object of 8.5, the
    // last one TestInit saw.
    ObjVal* manager = DispatchGetAdapter(Id("6.6.6.6").get());
    // The starter itself plus its five instances.
    EXPECT_EQ(DispatchAdapterCount(), 6u);
    EXPECT_EQ(Text(DispatchGetAdapterId(manager)), "6.6.6.6");
    EXPECT_EQ(Text(DispatchGetAdapterId(g_later)), "8.5");
    EXPECT_EQ(AdapterTypeRegister(Id("6.6.6.6").get(), &starter), 1);
}

int g_order = 0;
// Writes a running number through arg, so a variable shows both whether its callback ran and as
// which one. The 40 lets a test see that the result is passed back.
int Record(ObjVal*, Message*, void* arg) {
    *static_cast<int*>(arg) = ++g_order;
    return 40;
}

TEST(ReplyCallBacks, Registry) {
    int a = 0, b = 0, c = 0;
    int result = -1;
    EXPECT_EQ(ReplyCallBack(nullptr, 1, nullptr, &result), 1);
    // The result is set to 0 even when no entry is found; it was -1 before the call.
    EXPECT_EQ(result, 0);

    // One entry per id: the second set replaces the function and argument.
    ASSERT_EQ(ReplyCallBackSet(1, Record, &a), 0);
    ASSERT_EQ(ReplyCallBackSet(1, Record, &b), 0);
    EXPECT_EQ(ReplyCallBack(nullptr, 1, nullptr, &result), 0);
    EXPECT_EQ(result, 40);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // An entry serves one reply: the call before this one used it up.
    EXPECT_EQ(ReplyCallBack(nullptr, 1, nullptr, &result), 1);

    // Cancel on the argument removes every entry sharing it, and only those.
    ASSERT_EQ(ReplyCallBackSet(2, Record, &a), 0);
    ASSERT_EQ(ReplyCallBackSet(3, Record, &b), 0);
    ASSERT_EQ(ReplyCallBackSet(4, Record, &a), 0);
    ASSERT_EQ(ReplyCallBackSet(5, Record, &c), 0);
    EXPECT_EQ(ReplyCallBackCancelOnArg(&a), 0);
    EXPECT_EQ(ReplyCallBackCancelOnArg(&a), 1);
    // Null gives 0 although nothing is removed, unlike an unknown argument, which gives 1.
    EXPECT_EQ(ReplyCallBackCancelOnArg(nullptr), 0);
    EXPECT_EQ(ReplyCallBack(nullptr, 2, nullptr, nullptr), 1);
    EXPECT_EQ(ReplyCallBack(nullptr, 4, nullptr, nullptr), 1);
    EXPECT_EQ(ReplyCallBackCancelOnId(3), 0);
    EXPECT_EQ(ReplyCallBackCancelOnId(3), 1);
    EXPECT_EQ(ReplyCallBack(nullptr, 5, nullptr, nullptr), 0);
    // Only the second run of Record in this test, after the one for b: the replaced and the
    // cancelled entries never ran.
    EXPECT_EQ(c, 2);
    ReplyCallBackClear();
}

TEST(ReplyCallBacks, CallbackMayRegisterWhileRunning) {
    // A callback that sends the next request and waits for its reply, under
    // the same id and a new one.
    static int calls = 0;
    // Runs as the callback of id 10 and sets a new entry under that same id. The old entry must be
    // out of the registry before the call, or removing it afterwards would take the new one with
    // it.
    ReplyCallBackFn chain = [](ObjVal*, Message*, void*) -> int {
        ++calls;
        EXPECT_EQ(ReplyCallBackSet(
                      10, [](ObjVal*, Message*, void*) { return ++calls; }, nullptr),
                  0);
        EXPECT_EQ(ReplyCallBackSet(
                      11, [](ObjVal*, Message*, void*) { return ++calls; }, nullptr),
                  0);
        EXPECT_EQ(ReplyCallBackCancelOnId(12), 0);
        return 0;
    };
    ASSERT_EQ(ReplyCallBackSet(10, chain, nullptr), 0);
    ASSERT_EQ(ReplyCallBackSet(12, chain, nullptr), 0);
    int result = 0;
    // The chain runs first and makes calls 1. The second reply for id 10 then meets the new entry
    // and gives 2, id 11 gives 3, and id 12 is gone because the chain cancelled it.
    EXPECT_EQ(ReplyCallBack(nullptr, 10, nullptr, &result), 0);
    EXPECT_EQ(ReplyCallBack(nullptr, 10, nullptr, &result), 0);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(ReplyCallBack(nullptr, 11, nullptr, &result), 0);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(ReplyCallBack(nullptr, 12, nullptr, &result), 1);
    ReplyCallBackClear();
}

}  // namespace
