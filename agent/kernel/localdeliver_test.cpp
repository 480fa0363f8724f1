#include "agent/kernel/localdeliver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/dispatch.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "tests/support/logcapture.h"

using namespace qor;

namespace {

// In a call such as Id("0").get() the temporary owner lives until the end of the full expression,
// so the raw pointer is good for that one call only.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

std::string Text(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<null>";
}

// What the test adapters saw: "<entry> <instance> <command or status>".
std::vector<std::string> g_seen;

std::string Instance(ObjVal* adapter) {
    return Text(DispatchGetAdapterId(adapter));
}

int TestInit(ObjVal*, ObjVal*) {
    return 0;
}
int TestExit(ObjVal*, ObjVal*) {
    return 0;
}
// Answers at once from inside the hand-over, so each delivered request puts one reply at the end
// of the queue. The reply is freed here only if the dispatcher did not take it.
int TestRequest(ObjVal* adapter, ObjVal* request) {
    g_seen.push_back("request " + Instance(adapter) + " " +
                     std::to_string(MessageRequestGetCommand(request)));
    MessageRequest2Reply(request, kReplyOk, nullptr);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
// Leaves the message alone after turning it into a reply: on the synchronous path it still belongs
// to the caller, who reads the status and deletes it.
int TestRequestDirect(ObjVal* adapter, ObjVal* request) {
    g_seen.push_back("direct " + Instance(adapter));
    MessageRequest2Reply(request, kReplyOk, nullptr);
    return 0;
}
int TestReply(ObjVal* adapter, ObjVal* reply) {
    g_seen.push_back("reply " + Instance(adapter) + " " +
                     std::to_string(MessageReplyGetStatus(reply)));
    MessageDelete(reply);
    return 0;
}
int TestPermission(ObjVal*, ObjVal* request) {
    DispatchPermission(request, nullptr);
    return 0;
}
constexpr AdapterService kTestService =
    MakeAdapterService<TestInit, TestExit, TestRequest, TestRequestDirect, TestReply,
                       TestPermission>();

class LocalDeliver : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        GetModule("dispatch");
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        (void)AdapterTypeRegister(Id("1.2.3.9").get(), &kTestService);
        // These three slots carry messages out of the dispatcher; the three set below carry them
        // back in. Without either half a request would not reach the second instance.
        DispatchSetup(kDispatchSlotRequest, GuarantyRequest);
        DispatchSetup(kDispatchSlotRequestDirect, GuarantyRequestDirect);
        DispatchSetup(kDispatchSlotReply, GuarantyReply);
        ASSERT_EQ(GuarantySetup(111, DispatchModuleRequest), 0);
        ASSERT_EQ(GuarantySetup(222, DispatchModuleRequestDirect), 0);
        ASSERT_EQ(GuarantySetup(333, DispatchModuleReply), 0);
        DispatchInit();
        for (const char* instance : {"1.2.5.1", "1.2.5.2"}) {
            UniquePtr<ObjVal> object{_ObjValCreate()};
            ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.9"), 0);
            ASSERT_EQ(DispatchInstallAdapter(Id(instance).get(), object.get(), nullptr), 0);
        }
        // The sending adapter of the tests; replies to its requests are recorded under 1.2.5.1.
        a_ = DispatchGetAdapter(Id("1.2.5.1").get());
        g_seen.clear();
        // Reading the captured log also empties it, so events logged during the set-up do not
        // count in a test.
        qortest::Logged(115);
    }
    void TearDown() override {
        // The queue is emptied and the slots are dropped first, while the dispatcher they point
        // into is still up.
        GuarantyLocalExit();
        DispatchExit();
        ReplyCallBackClear();
        ResetLocalRobot(nullptr);
        QORLogExit();
    }

    // A valid request of module owner 2.1.1.4.1.1.2.1.2.3.9 to dest.
    static Message* Request(const char* agent, const char* dest, uint32_t command) {
        Message* m = MessageRequestCreate(nullptr);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageRequestSetOwner(m, Id("2.1.1.4.1.1.2.1.2.3.9").get());
        MessageSetDestination(m, Id(agent).get(), Id(dest).get());
        MessageSetSecurityLvl(m, kSecurityMac);
        MessageSetGuarantyLvl(m, kGuarantyNone);
        return m;
    }

    ObjVal* a_ = nullptr;
};

TEST_F(LocalDeliver, RequestAndReplyAreHandedOverByLaterPassesTwoAtATime) {
    Message* first = Request("0", "1.2.5.2", 7);
    ASSERT_EQ(DispatchRequest(a_, first), kDeliveryAccepted);
    // The pointer may still be read after the hand-over because the queue keeps the message until
    // the first GuarantyDeliver call below.
    const uint32_t id = MessageGetId(first);
    EXPECT_NE(id, 0u);
    ObjId* agent = nullptr;
    MessageGetDestination(first, &agent, nullptr);
    EXPECT_EQ(Text(agent), "4.1.1.2") << "agent 0 is this agent";
    EXPECT_NE(MessageGetCreateTime(first)->seconds, 0u);
    ASSERT_EQ(DispatchRequest(a_, Request("4.1.1.2", "1.2.5.2", 8)), kDeliveryAccepted);
    ASSERT_EQ(DispatchRequest(a_, Request("4.1.1.2", "1.2.5.2", 9)), kDeliveryAccepted);
    EXPECT_TRUE(g_seen.empty()) << "nothing is delivered inside the call";

    EXPECT_EQ(GuarantyDeliver(), 1);  // two handed over, two replies queued
    EXPECT_EQ(g_seen, (std::vector<std::string>{"request 1.2.5.2 7", "request 1.2.5.2 8"}));
    // Requests 7 and 8 have left the queue and their replies have joined behind request 9, which
    // makes three.
    EXPECT_EQ(GuarantyQueued(), 3u);
    // This pass takes request 9 and the reply to 7, and the reply to 9 is appended. The following
    // pass takes the last two replies and still gives 1, so only the fourth call finds nothing and
    // gives 0.
    EXPECT_EQ(GuarantyDeliver(), 1);
    EXPECT_EQ(GuarantyDeliver(), 1);
    EXPECT_EQ(GuarantyDeliver(), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"request 1.2.5.2 7", "request 1.2.5.2 8",
                                                "request 1.2.5.2 9", "reply 1.2.5.1 0",
                                                "reply 1.2.5.1 0", "reply 1.2.5.1 0"}));
    EXPECT_EQ(GuarantyDeliver(), 0);
}

TEST_F(LocalDeliver, RequestForAnotherAgentComesBackAsIllegalDestination) {
    Message* request = Request("4.1.1.9", "1.2.3.1", 105);
    ASSERT_EQ(DispatchRequest(a_, request), kDeliveryAccepted);
    // The result is 0 because the pass handed over a single message, the reply made from the
    // request; the record below shows that it arrived.
    EXPECT_EQ(GuarantyDeliver(), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"reply 1.2.5.1 10"}));

    Message* direct = Request("4.1.1.9", "1.2.5.2", 1);
    // The result 1 comes together with a finished reply in the same message, so the caller can
    // read the status and has to delete it.
    EXPECT_EQ(DispatchRequestDirect(a_, direct), 1);
    EXPECT_EQ(MessageGetType(direct), kMessageReply);
    EXPECT_EQ(MessageReplyGetStatus(direct), kReplyIllegalDestination);
    EXPECT_EQ(MessageReplyGetVersion(direct), 1u);
    MessageDelete(direct);

    // The same call with agent 0 resolves to this agent and reaches the second instance without a
    // GuarantyDeliver pass.
    direct = Request("0", "1.2.5.2", 1);
    EXPECT_EQ(DispatchRequestDirect(a_, direct), 0);
    EXPECT_EQ(g_seen.back(), "direct 1.2.5.2");
    EXPECT_EQ(MessageReplyGetStatus(direct), kReplyOk);
    MessageDelete(direct);
}

TEST_F(LocalDeliver, BadMessagesAreRefusedAndStayTheCallers) {
    Message* noOwner = Request("0", "1.2.5.2", 7);
    // Owner 0 leaves the structure intact but makes the contents invalid, which separates this
    // case from the corrupted one below.
    MessageRequestSetOwner(noOwner, Id("0").get());
    EXPECT_EQ(DispatchRequest(a_, noOwner), kDeliveryInvalid);
    Message* corrupt = Request("0", "1.2.5.2", 7);
    ObjValGrowUInt(corrupt, 5);  // a fourth element
    EXPECT_EQ(DispatchRequest(a_, corrupt), kDeliveryCorrupted);
    Message* badReply = Request("0", "1.2.5.2", 7);
    MessageRequest2Reply(badReply, 0, nullptr);
    // Version 0 makes the reply invalid, so it is refused by the reply check, with an event number
    // different from that of a request.
    MessageReplySetVersion(badReply, 0);
    EXPECT_EQ(DispatchReply(a_, badReply), kDeliveryInvalid);
    EXPECT_EQ(GuarantyQueued(), 0u);
    const std::vector<std::string> logged = qortest::Logged(115);
    ASSERT_EQ(logged.size(), 3u);
    // The captured text begins with the event number: 42 for the invalid request, 45 for the
    // corrupted one and 50 for the invalid reply, in the order of the calls above.
    EXPECT_EQ(logged[0].substr(0, 7), "42/6/8:");
    EXPECT_EQ(logged[1].substr(0, 7), "45/6/8:");
    EXPECT_EQ(logged[2].substr(0, 7), "50/6/8:");
    // Refused messages were not queued, so the test still owns all three and frees them.
    MessageDelete(noOwner);
    MessageDelete(corrupt);
    MessageDelete(badReply);

    EXPECT_EQ(GuarantySetup(444, nullptr), 1);
    // The earlier read emptied the log, so the one entry counted here comes from the unknown slot
    // code 444.
    EXPECT_EQ(qortest::Logged(115).size(), 1u);
}

TEST_F(LocalDeliver, ExitFreesWhatIsStillQueued) {
    ASSERT_EQ(DispatchRequest(a_, Request("0", "1.2.5.2", 7)), kDeliveryAccepted);
    ASSERT_EQ(DispatchRequest(a_, Request("0", "1.2.5.9", 7)), kDeliveryAccepted);
    EXPECT_EQ(GuarantyQueued(), 2u);
    GuarantyLocalExit();  // the sanitizer build sees a leak otherwise
    EXPECT_EQ(GuarantyQueued(), 0u);
    // An empty queue gives 0 at once, so the cleared slots are not consulted.
    EXPECT_EQ(GuarantyDeliver(), 0);
}

}  // namespace
