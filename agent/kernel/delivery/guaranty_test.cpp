#include "agent/kernel/delivery/guaranty.h"

#include <gtest/gtest.h>

#include "agent/kernel/delivery/version.h"
#include "foundation/values/objvalxdr.h"
#include "foundation/values/octstr.h"
#include "tests/support/gdkit.h"

using namespace qor;
using namespace gdtest;

namespace {

class Delivery : public Layer {};

TEST_F(Delivery, OneMessagePerStepTwoPerPass) {
    Ask(kGuarantyNone, kOwn);
    EXPECT_EQ(GuarantyQueued(), 1u);
    EXPECT_EQ(GuarantyDeliver(), 0);  // one handed over
    EXPECT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(GuarantyDeliver(), 0);  // nothing
    for (int i = 0; i < 3; ++i) Ask(kGuarantyNone, kOwn);
    EXPECT_EQ(GuarantyDeliver(), 1);
    EXPECT_EQ(g_delivered.size(), 3u);
    EXPECT_EQ(GuarantyDeliver(), 0);
    EXPECT_EQ(g_delivered.size(), 4u);
    // Nothing is delivered inside the call that queued it.
    EXPECT_EQ(Answer(g_delivered[0]), 0);
    EXPECT_TRUE(g_replies.empty());
    Pump();
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(MessageGetType(g_replies[0]), kMessageReply);
    g_delivered.erase(g_delivered.begin());
}

// Requests and replies of two requesters: passes take the buffers in turn,
// and inside a buffer the request and reply queues in turn.
TEST_F(Delivery, RoundRobinOverRequesters) {
    const char* A = "1.2.3.40";
    const char* B = "1.2.3.41";
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    for (int i = 0; i < 3; ++i) {
        a.push_back(Ask(kGuarantyMinimal, kPeer, 60, A));
        b.push_back(Ask(kGuarantyMinimal, kPeer, 60, B));
    }
    for (int i = 0; i < 3; ++i) GuarantyDeliver();
    // Fresh buffers: requests first, and A and B in turn.
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) {
        first.push_back("send " + std::to_string(a[i]));
        first.push_back("send " + std::to_string(b[i]));
    }
    EXPECT_EQ(g_order, first);
    g_order.clear();
    // Now three replies and three requests wait in each buffer; both served
    // their request queue last.
    for (const Sent& s : g_sent) Receive(PeerReply(s), s.header.seq, TimeVal{0, 0});
    for (int i = 0; i < 3; ++i) {
        a.push_back(Ask(kGuarantyMinimal, kPeer, 60, A));
        b.push_back(Ask(kGuarantyMinimal, kPeer, 60, B));
    }
    EXPECT_EQ(GuarantyQueued(), 12u);
    std::vector<int> results;
    for (int i = 0; i < 7; ++i) results.push_back(GuarantyDeliver());
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("reply " + std::to_string(a[i]));
        expected.push_back("reply " + std::to_string(b[i]));
        expected.push_back("send " + std::to_string(a[i + 3]));
        expected.push_back("send " + std::to_string(b[i + 3]));
    }
    EXPECT_EQ(g_order, expected);
}

// A Message with a byte string that brings it to size encoded bytes.
Message* OfSize(const char* toAgent, size_t size) {
    Message* m = NewRequest(kOwn, kMine, toAgent, kTheirs, kGuarantyNone, 1, 60);
    MessageSetId(m, 12345);
    TimeVal t{Second(), 0};
    MessageSetCreateTime(m, &t);
    Octstr* bytes = OctstrSetData(nullptr, "", 0);
    ObjValGrowOctstr(MessageGetValue(m), bytes);
    OctstrFree(bytes);
    const size_t base = ObjValEncodeSize(m);
    ObjValShrink(MessageGetValue(m));
    std::string fill(size - base, 'x');
    bytes = OctstrSetData(nullptr, fill.data(), static_cast<int32_t>(fill.size()));
    ObjValGrowOctstr(MessageGetValue(m), bytes);
    OctstrFree(bytes);
    EXPECT_EQ(ObjValEncodeSize(m), size);
    return m;
}

TEST_F(Delivery, SizeLimitForOtherAgentsOnly) {
    Message* fits = OfSize(kPeer, 32000);
    EXPECT_EQ(GuarantyRequest(fits), 0);
    UniquePtr<Message> over{OfSize(kPeer, 32004)};  // the form grows in words
    EXPECT_EQ(GuarantyRequest(over.get()), kDeliveryTooLarge);
    EXPECT_EQ(GuarantyQueued(), 1u);
    EXPECT_EQ(GuarantyRequest(OfSize(kOwn, 32004)), 0);
    // "0" is this agent: delivered here, with our id in its place.
    Message* local = OfSize("0", 40000);
    EXPECT_EQ(GuarantyRequest(local), 0);
    Pump();
    EXPECT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(g_delivered.size(), 2u);
    ObjId* dest = nullptr;
    MessageGetDestination(g_delivered[1], &dest, nullptr);
    EXPECT_EQ(IdText(dest), kOwn);
    // A reply above the limit to another agent is refused too.
    Receive(PeerRequest(500), TimeVal{Second(), 0}, TimeVal{Second(), 0});
    Pump();
    ASSERT_EQ(g_delivered.size(), 3u);
    Message* answer = g_delivered[2];
    MessageRequest2Reply(answer, 0, nullptr);
    std::string fill(32100, 'y');
    Octstr* bytes = OctstrSetData(nullptr, fill.data(), static_cast<int32_t>(fill.size()));
    ObjValGrowOctstr(MessageGetValue(answer), bytes);
    OctstrFree(bytes);
    MessageReplySetVersion(answer, 1);
    EXPECT_EQ(GuarantyReply(answer), kDeliveryTooLarge);
}

TEST_F(Delivery, DirectRequests) {
    // To another agent: answered in place with 10.
    UniquePtr<Message> remote{NewRequest(kOwn, kMine, kPeer, kTheirs, kGuarantyNone)};
    EXPECT_EQ(GuarantyRequestDirect(remote.get()), 1);
    EXPECT_EQ(MessageGetType(remote.get()), kMessageReply);
    EXPECT_EQ(MessageReplyGetStatus(remote.get()), kReplyIllegalDestination);
    EXPECT_EQ(MessageReplyGetVersion(remote.get()), 1u);
    // Locally: slot 222 at once, with an id.
    UniquePtr<Message> local{NewRequest(kOwn, kMine, "0", "1.2.3.9", kGuarantyNone)};
    EXPECT_EQ(GuarantyRequestDirect(local.get()), 0);
    EXPECT_EQ(MessageReplyGetStatus(local.get()), 0u);
    EXPECT_NE(MessageGetId(local.get()), 0u);
    EXPECT_EQ(GuarantyQueued(), 0u);
}

TEST_F(Delivery, RefusedMessagesStayTheCallers) {
    UniquePtr<Message> fresh{MessageRequestCreate(nullptr)};  // nothing set: invalid contents
    EXPECT_EQ(GuarantyRequest(fresh.get()), kDeliveryInvalid);
    UniquePtr<Message> broken{_ObjValCreate()};
    ObjValGrowUInt(broken.get(), 1);
    EXPECT_EQ(GuarantyRequest(broken.get()), kDeliveryCorrupted);
    EXPECT_EQ(GuarantyReply(broken.get()), kDeliveryCorrupted);
    EXPECT_EQ(Events(42), 1u);
    EXPECT_EQ(Events(45), 1u);
    EXPECT_EQ(Events(55), 1u);
    // A reply to no request in work.
    UniquePtr<Message> stray{NewRequest(kPeer, kTheirs, kOwn, kMine, kGuarantyNone)};
    MessageSetId(stray.get(), 99);
    MessageRequest2Reply(stray.get(), 0, nullptr);
    MessageReplySetVersion(stray.get(), 1);
    EXPECT_EQ(GuarantyReply(stray.get()), 1);
    EXPECT_EQ(GuarantyQueued(), 0u);
}

class Receiving : public Layer {};

// A request received twice before its answer runs once; received again after
// it, the kept reply goes out again and the adapter is not asked again.
TEST_F(Receiving, RepeatsAreAnsweredFromTheKeptReply) {
    const TimeVal s0{Second(), 0};
    Receive(PeerRequest(10), s0, s0);
    Receive(PeerRequest(10), s0, s0, 1);
    Pump();
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(Events(20), 1u);  // already received
    Message* request = g_delivered[0];
    g_delivered.clear();
    EXPECT_EQ(Answer(request), 0);
    Pump();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].peer, kPeer);
    EXPECT_EQ(Str(g_sent[0].header.seq), Str(s0));
    EXPECT_EQ(g_sent[0].header.count, 0u);  // of the copy first received
    EXPECT_EQ(MessageGetType(g_sent[0].Msg()), kMessageReply);
    Receive(PeerRequest(10), s0, s0, 2);
    Pump();
    EXPECT_TRUE(g_delivered.empty());
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(MessageGetType(g_sent[1].Msg()), kMessageReply);
    EXPECT_EQ(GDReceiveQueued(kPeer, kGuarantyMinimal), 1u);
    // Once the peer acknowledges past it, it goes with the next change.
    const TimeVal s1{Second(), 1};
    Receive(PeerRequest(11), s1, s1);
    Receive(PeerRequest(12), TimeVal{Second(), 2}, TimeVal{Second(), 2});
    EXPECT_EQ(GDReceiveQueued(kPeer, kGuarantyMinimal), 2u);  // 11 and 12 in work
    // Below the acknowledgement: handled, dropped.
    Receive(PeerRequest(10), s0, TimeVal{Second(), 2});
    EXPECT_EQ(Events(15), 1u);
    Pump();
    EXPECT_EQ(g_delivered.size(), 2u);
}

// Kept replies of agents that never acknowledge (invented names, one each)
// stay within one byte budget for all receive queues: the oldest go first,
// and a repeat of one that went is executed again. Requests in work that
// fill the budget alone turn new ones away.
TEST_F(Receiving, KeptRepliesStayWithinTheBudget) {
    const auto from = [](int i) {
        const std::string agent = "12.7." + std::to_string(i);
        Message* m = NewRequest(agent.c_str(), kTheirs, kOwn, kMine, kGuarantyNone, 1, 60);
        MessageSetId(m, static_cast<uint32_t>(100 + i));
        const TimeVal t{Second(), 0};
        MessageSetCreateTime(m, &t);
        MessageSetSendTime(m, &t);
        return std::make_pair(agent, m);
    };
    const auto ask = [&](int i) {
        auto [agent, m] = from(i);
        const TimeVal seq{Second(), 0};
        Receive(m, seq, seq, 0, 1, agent.c_str());
    };
    constexpr size_t kBudget = 16 * 1024;
    GDSetReceiveBudget(kBudget);
    constexpr int kAgents = 400;
    size_t most = 0;
    for (int i = 0; i < kAgents; ++i) {
        ask(i);
        Pump();
        for (Message* m : g_delivered) EXPECT_EQ(Answer(m), 0);
        g_delivered.clear();
        Pump();
        most = std::max(most, GDReceiveBytes());
    }
    EXPECT_LE(most, kBudget);
    EXPECT_GT(GDBudgetDrops(), 0u);
    EXPECT_EQ(g_sent.size(), static_cast<size_t>(kAgents));  // every one answered
    // The newest reply is still kept: its repeat is answered from it.
    ask(kAgents - 1);
    Pump();
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(g_sent.size(), static_cast<size_t>(kAgents) + 1);
    // The oldest went: its repeat runs again.
    ask(0);
    Pump();
    EXPECT_EQ(g_delivered.size(), 1u);
    for (Message* m : g_delivered) EXPECT_EQ(Answer(m), 0);
    g_delivered.clear();
    Pump();

    // Nothing answered: requests in work fill the budget, later ones are
    // dropped (their senders try again).
    for (int i = kAgents; i < 2 * kAgents; ++i) ask(i);
    EXPECT_LE(GDReceiveBytes(), kBudget);
    Pump();
    EXPECT_LT(g_delivered.size(), static_cast<size_t>(kAgents));
    EXPECT_GT(g_delivered.size(), 0u);
    GDSetReceiveBudget(0);
}

// The peer answered its only request (s, 2) and acknowledges (s + 1, 2); its
// next request in the same second, (s, 3), comes with (s, 3) and is new.
TEST_F(Receiving, AcknowledgementMayStepBack) {
    const uint32_t s = Second();
    for (uint32_t c = 0; c < 3; ++c) Receive(PeerRequest(20 + c), {s, c}, {s, 0});
    Pump();
    for (Message* m : g_delivered) Answer(m);
    g_delivered.clear();
    Pump();
    Receive(StrayReply(), {s, 0}, {s + 1, 2});  // other traffic acknowledges all
    EXPECT_EQ(GDReceiveQueued(kPeer, kGuarantyMinimal), 3u);
    Receive(PeerRequest(23), {s, 3}, {s, 3});
    EXPECT_EQ(GDReceiveQueued(kPeer, kGuarantyMinimal), 1u);  // the three replies went
    Pump();
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(MessageGetId(g_delivered[0]), 23u);
}

TEST_F(Receiving, CreateTimeOfARequestFollowsOurClock) {
    Message* m = PeerRequest(40);
    const TimeVal created{Second() + 100, 900000};  // the peer's clock runs ahead
    const TimeVal sent{Second() + 200, 100000};
    MessageSetCreateTime(m, &created);
    MessageSetSendTime(m, &sent);
    Receive(m, TimeVal{Second(), 0}, TimeVal{Second(), 0});
    Pump();
    ASSERT_EQ(g_delivered.size(), 1u);
    const TimeVal* now = MessageGetCreateTime(g_delivered[0]);
    EXPECT_EQ(Str(*now), std::to_string(Second() - 100) + ".800000");
}

// The header's message version 2 and unknown kinds get a version-error
// message back at level 2; nothing is delivered.
TEST_F(Receiving, VersionErrors) {
    UniquePtr<Message> m{PeerRequest(50)};
    UniquePtr<ObjVal> v2{Wire(m.get(), TimeVal{Second(), 0}, 0, TimeVal{Second(), 0}, 2)};
    EXPECT_EQ(GuarantyRecv(kPeer, v2.get(), kGDKindMessage), 0);
    UniquePtr<ObjVal> v1{Wire(m.get(), TimeVal{Second(), 0}, 0, TimeVal{Second(), 0})};
    EXPECT_EQ(GuarantyRecv(kPeer, v1.get(), 7), 0);
    Pump();
    EXPECT_TRUE(g_delivered.empty());
    ASSERT_EQ(g_sent.size(), 2u);
    for (const Sent& s : g_sent) {
        EXPECT_EQ(s.kind, kGDKindVersionError);
        EXPECT_EQ(s.level, kSecurityMac);
        EXPECT_EQ(s.peer, kPeer);
        EXPECT_EQ(Str(s.list.get()), "((objval) ((uint) 1(uint) 1))");
    }
    // Without a header at all: dropped silently.
    EXPECT_EQ(GuarantyRecv(kPeer, m.get(), kGDKindMessage), 0);
    EXPECT_EQ(g_sent.size(), 2u);
    // A version-error message records the peer's versions, but only when it
    // came authenticated.
    UniquePtr<ObjVal> error{qortest::Parse("((objval) ((uint) 1 (uint) 3))")};
    uint32_t first = 0;
    uint32_t second = 0;
    EXPECT_EQ(GuarantyRecv(kPeer, error.get(), kGDKindVersionError), 0);
    EXPECT_EQ(GuarantyGetAgentVersion(kPeer, &first, &second), 1);
    EXPECT_EQ(GuarantyRecvSealed(kPeer, error.get(), kGDKindVersionError, 2), 0);
    EXPECT_EQ(GuarantyGetAgentVersion(kPeer, &first, &second), 0);
    EXPECT_EQ(second, 3u);
    // Our requests then carry the peer's second version.
    Ask(kGuarantyNone);
    Pump();
    EXPECT_EQ(g_sent.back().header.messageVersion, 3u);
}

// Every case must be dropped before anything of it is taken: no adapter
// called, no queue, acknowledgement or version touched.
TEST_F(Receiving, IngressChecks) {
    // A pending level-4 request of ours, for the reply case.
    const uint32_t pending = Ask(kGuarantyMinimal, kPeer, 60, kMine, kSecurityEncrypted);
    Pump();
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& out = g_sent[0];
    auto ptr = [](Message* m) {
        ObjValGrowPointer(MessageGetValue(m), reinterpret_cast<void*>(uintptr_t{1}));
        return m;
    };
    auto set = [](Message* m, const char* srcAgent, const char* dstAgent, uint32_t security,
                  uint32_t guaranty) {
        if (srcAgent) MessageSetSource(m, Id(srcAgent).get(), nullptr);
        if (dstAgent) MessageSetDestination(m, Id(dstAgent).get(), nullptr);
        if (security) MessageSetSecurityLvl(m, security);
        if (guaranty) MessageSetGuarantyLvl(m, guaranty);
        return m;
    };
    const struct {
        const char* what;
        Message* m;
        const char* origin;
        uint32_t sealed;
    } rows[] = {
        {"level 4 declared in a level-1 seal", set(PeerRequest(60), nullptr, nullptr, 4, 0), kPeer,
         1},
        {"source agent is us", set(PeerRequest(61), kOwn, nullptr, 0, 0), kPeer, 1},
        {"for another agent", set(PeerRequest(62), nullptr, "4.1.1.7", 0, 0), kPeer, 1},
        {"origin is us", set(PeerRequest(63), kOwn, nullptr, 0, 0), kOwn, 1},
        {"source is not the origin", PeerRequest(64), "4.1.1.7", 1},
        {"a pointer", ptr(PeerRequest(65)), kPeer, 1},
        {"guaranty level 3", set(PeerRequest(66), nullptr, nullptr, 0, 3), kPeer, 1},
        {"a level-1 reply to a level-4 request", set(PeerReply(out), nullptr, nullptr, 1, 0), kPeer,
         1},
        {"a reply from another agent", set(PeerReply(out), "4.1.1.7", nullptr, 4, 0), "4.1.1.7", 4},
    };
    for (const auto& r : rows) {
        const TimeVal seq =
            MessageGetType(r.m) == kMessageReply ? out.header.seq : TimeVal{Second(), 5};
        Receive(r.m, seq, TimeVal{Second() + 1000, 0}, 0, r.sealed, r.origin);
        Pump();
        EXPECT_TRUE(g_delivered.empty()) << r.what;
        EXPECT_TRUE(g_replies.empty()) << r.what;
        EXPECT_EQ(GDReceiveQueues(), 0u) << r.what;
        EXPECT_EQ(GDRetransQueued(), 1u) << r.what;  // still waiting
    }
    uint32_t first = 0;
    EXPECT_EQ(GuarantyGetAgentVersion(kPeer, &first, nullptr), 1);
    // The real reply, sealed as the request was, is taken.
    Message* real = PeerReply(out);
    MessageSetSecurityLvl(real, kSecurityEncrypted);
    Receive(real, out.header.seq, TimeVal{0, 0}, 0, kSecurityEncrypted);
    Pump();
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(MessageGetId(g_replies[0]), pending);
    EXPECT_EQ(GuarantyGetAgentVersion(kPeer, &first, nullptr), 0);  // authenticated: recorded
}

TEST_F(Receiving, NullPointersPass) {
    Message* m = PeerRequest(70);
    ObjValGrowPointer(MessageGetValue(m), nullptr);
    Receive(m, TimeVal{Second(), 0}, TimeVal{Second(), 0});
    Pump();
    EXPECT_EQ(g_delivered.size(), 1u);
}

// A reply is ours only from the agent the request went to, for the number
// it went with; late and stray replies change nothing.
TEST_F(Receiving, RepliesBindToTheirRequest) {
    const uint32_t id = Ask(kGuarantyMinimal, kPeer, 2);
    Pump();
    const Sent& out = g_sent[0];
    Receive(PeerReply(out), TimeVal{out.header.seq.seconds, 9}, TimeVal{0, 0});  // another number
    Pump();
    EXPECT_TRUE(g_replies.empty());
    EXPECT_EQ(GDRetransQueued(), 1u);
    // The request times out and waits to go again; the reply comes first.
    AddMs(2000);
    TimerCheck();
    EXPECT_EQ(GuarantyQueued(), 1u);
    Receive(PeerReply(out), out.header.seq, TimeVal{0, 0});
    EXPECT_EQ(GuarantyQueued(), 1u);  // the waiting copy is gone, the reply queued
    Pump();
    EXPECT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(MessageGetId(g_replies[0]), id);
    Receive(PeerReply(out), out.header.seq, TimeVal{0, 0});  // late copy
    Pump();
    EXPECT_EQ(g_replies.size(), 1u);
    Advance(600000);
    EXPECT_EQ(g_replies.size(), 1u);  // and no timeout afterwards
}

// An unauthenticated acknowledgement far ahead of what the peer sent is not
// taken: the peer's next requests are not dropped as handled.
TEST_F(Receiving, ForgedAcknowledgementIsIgnored) {
    const uint32_t s = Second();
    Receive(PeerRequest(80), {s, 0}, {s, 0});
    Pump();
    Answer(g_delivered[0]);
    g_delivered.clear();
    Pump();
    Receive(PeerRequest(81), {s, 1}, {s + 3600, 0});  // forged in a level-1 list
    Receive(PeerRequest(80), {s, 0}, {s, 0}, 1);      // the kept reply is still there
    Receive(PeerRequest(82), {s, 2}, {s, 0});
    Pump();
    ASSERT_EQ(g_delivered.size(), 2u);
    EXPECT_EQ(MessageGetId(g_delivered[0]), 81u);
    EXPECT_EQ(MessageGetId(g_delivered[1]), 82u);
    EXPECT_EQ(g_sent.size(), 2u);  // the reply, and the reply again
    // What a real peer acknowledges is taken: the kept reply goes with the
    // change after the one that passed it, and a repeat is then handled.
    Receive(PeerRequest(83), {s, 3}, {s, 1});
    Receive(PeerRequest(84), {s, 4}, {s, 2});
    Receive(PeerRequest(80), {s, 0}, {s, 2}, 1);
    Pump();
    EXPECT_EQ(g_delivered.size(), 4u);
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(Events(15), 1u);
}

// Kept replies and receive queues are bounded; past a bound the oldest kept
// reply goes, or a message is dropped.
TEST_F(Receiving, KeptRepliesAreBounded) {
    const uint32_t s = Second();
    const uint32_t n = kGDKeptRepliesMax + 5;
    for (uint32_t c = 0; c < n; ++c) {
        Receive(PeerRequest(1000 + c), {s, c}, {s, 0});
        Pump();
        Answer(g_delivered.back());
        g_delivered.pop_back();
        Pump();
    }
    EXPECT_EQ(GDReceiveQueued(kPeer, kGuarantyMinimal), kGDKeptRepliesMax);
    // The newest is kept, the oldest executed again when repeated.
    const size_t sent = g_sent.size();
    Receive(PeerRequest(1000 + n - 1), {s, n - 1}, {s, 0}, 1);
    Receive(PeerRequest(1000), {s, 0}, {s, 0}, 1);
    Pump();
    EXPECT_EQ(g_sent.size(), sent + 1);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(MessageGetId(g_delivered[0]), 1000u);
}

TEST_F(Receiving, ReceiveQueuesAreBounded) {
    auto from = [](uint32_t i) { return "4.1.2." + std::to_string(i); };
    for (uint32_t i = 0; i <= kGDReceiveQueuesMax; ++i) {
        const std::string agent = from(i);
        Message* m = PeerRequest(1);
        MessageSetSource(m, Id(agent.c_str()).get(), nullptr);
        Receive(m, {Second(), 0}, {Second(), 0}, 0, 1, agent.c_str());
    }
    EXPECT_EQ(GDReceiveQueues(), kGDReceiveQueuesMax);
    Pump();
    EXPECT_EQ(g_delivered.size(), kGDReceiveQueuesMax);  // the last one was dropped
    // A queue that holds nothing may be forgotten for a new agent: the first
    // agent's kept reply goes once its acknowledgements pass it (they come
    // with anything it sends, here stray replies).
    Answer(g_delivered[0]);
    g_delivered.erase(g_delivered.begin());
    Pump();
    const std::string first = from(0);
    for (const TimeVal ack : {TimeVal{Second(), 1}, TimeVal{Second() + 1, 0}})
        Receive(StrayReply(first.c_str()), {Second(), 0}, ack, 0, 1, first.c_str());
    EXPECT_EQ(GDReceiveQueued(first.c_str(), kGuarantyMinimal), 0u);
    Message* late = PeerRequest(3);
    const std::string newcomer = from(kGDReceiveQueuesMax + 1);
    MessageSetSource(late, Id(newcomer.c_str()).get(), nullptr);
    Receive(late, {Second(), 0}, {Second(), 0}, 0, 1, newcomer.c_str());
    Pump();
    EXPECT_EQ(g_delivered.size(), kGDReceiveQueuesMax);
    EXPECT_EQ(GDReceiveQueued(newcomer.c_str(), kGuarantyMinimal), 1u);
}

class NetworkSide : public Layer {};

// A message the network refused waits for its notification; a request goes
// again when the network is ready, and its timer starts over.
TEST_F(NetworkSide, RefusedMessagesWaitForTheNetwork) {
    g_networkResult = 1;
    const uint32_t id = Ask(kGuarantyMinimal, kPeer, 10, kMine, kSecurityMac);
    Pump();
    ASSERT_EQ(g_notifies.size(), 1u);
    EXPECT_EQ(g_notifies[0].peer, kPeer);
    EXPECT_EQ(g_notifies[0].level, kSecurityMac);
    GuarantyResendMessage(Id(kPeer).get(), id);  // once more at once
    Pump();
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_notifies.size(), 1u);  // one notification per request at a time
    g_networkResult = 0;
    Advance(5000);
    Pending p = g_notifies[0];
    g_notifies.clear();
    p.callback(kPeer, kSecurityMac, p.data, 0);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[2].header.count, 1u);
    Advance(9999);
    EXPECT_EQ(g_sent.size(), 3u);  // the timer restarted with the send
    Advance(1);
    EXPECT_EQ(g_sent.size(), 4u);
    // A notification with a failure leaves the request to its timer.
    g_networkResult = 1;
    Advance(20000);
    ASSERT_EQ(g_notifies.size(), 1u);
    p = g_notifies[0];
    g_notifies.clear();
    const size_t sent = g_sent.size();
    p.callback(kPeer, kSecurityMac, p.data, 30);
    EXPECT_EQ(g_sent.size(), sent);
    EXPECT_EQ(Events(100), 1u);
}

// Cancelling a waiting request answers its requester with 4.
TEST_F(NetworkSide, DeleteAndResend) {
    const uint32_t id = Ask(kGuarantyGuaranteed);
    Pump();
    EXPECT_EQ(GuarantyDeleteMessage(Id(kPeer).get(), id + 1), 1);
    EXPECT_EQ(GuarantyDeleteMessage(Id("4.1.1.7").get(), id), 1);
    EXPECT_EQ(GuarantyDeleteMessage(Id(kPeer).get(), id), 0);
    EXPECT_EQ(Events(120), 1u);
    Pump();
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(MessageReplyGetStatus(g_replies[0]), kReplyCancelled);
    EXPECT_TRUE(g_rows.empty());
    EXPECT_EQ(GDOutstanding(kPeer, kGuarantyGuaranteed), 0u);
    EXPECT_EQ(GuarantyResendMessage(Id(kPeer).get(), id), 1);
}

}  // namespace
