// Test kit of the guaranteed-delivery tests: a fake clock shared by the
// layer and the timer list, slots that record what the layer hands out, a
// local database held in memory, and a peer agent that speaks the header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/message/message.h"
#include "agent/kernel/services/gdser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/valuetext.h"

namespace gdtest {

using namespace qor;

using qor::UniquePtr;

constexpr const char* kOwn = "4.1.1.2";
constexpr const char* kPeer = "4.1.1.9";
constexpr const char* kMine = "1.2.3.31";    // our requesting adapter
constexpr const char* kTheirs = "1.2.3.30";  // the peer's adapter
constexpr uint32_t kBase = 1000000000;       // seconds at test time 0

// Test time in milliseconds: the one clock's millisecond count, its wall
// time kBase seconds on.
inline uint64_t Ms() {
    return qor::ClockMillis();
}
inline void SetMs(uint64_t ms) {
    qor::ClockSetMillis(static_cast<uint32_t>(ms));
    qor::ClockSet(TimeVal{kBase + static_cast<uint32_t>(ms / 1000), 0});
}
inline void AddMs(uint64_t ms) {
    SetMs(Ms() + ms);
}
inline TimeVal GdClock() {
    return TimeVal{kBase + static_cast<uint32_t>(Ms() / 1000), 0};
}
inline uint32_t Second() {
    return GdClock().seconds;
}

inline UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}
inline std::string IdText(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<null>";
}
inline std::string Str(const TimeVal& t) {
    return std::to_string(t.seconds) + "." + std::to_string(t.microseconds);
}
inline std::string Str(const ObjVal* v) {
    const char* text = ObjValToString(v);
    return text != nullptr ? text : "<null>";
}

// What the layer handed to the network.
struct Sent {
    std::string peer;
    uint32_t level = 0;
    uint32_t kind = 0;
    UniquePtr<ObjVal> list;
    uint64_t at = 0;
    qor::GDHeader header;
    bool hasHeader = false;
    Message* Msg() const { return list.get(); }  // with the header as item 3
};

// Order of everything handed over: "send <id>", "request <id>", "reply <id>".
inline std::vector<std::string> g_order;
inline std::vector<Sent> g_sent;
inline int g_networkResult = 0;
inline std::vector<Message*> g_delivered;  // slot 111
inline std::vector<Message*> g_replies;    // slot 333
inline std::vector<std::string> g_resets;  // slot 555
struct Pending {
    std::string peer;
    uint32_t level;
    NotifyCallback callback;
    void* data;
};
inline std::vector<Pending> g_notifies;  // slot 666
inline int g_notifyResult = 0;

inline int Network(const char* peer, uint32_t level, ObjVal* list, uint32_t kind) {
    Sent s;
    s.peer = peer;
    s.level = level;
    s.kind = kind;
    s.list.reset(_ObjValCreate());
    ObjValCpy(s.list.get(), list);
    s.at = Ms();
    const uint32_t n = ObjValDim(list);
    s.hasHeader = n > 0 && qor::GDHeaderRead(qor::ItemList(list, n - 1), &s.header);
    g_order.push_back("send " + std::to_string(n > 3 ? MessageGetId(list) : 0));
    g_sent.push_back(std::move(s));
    return g_networkResult;
}
inline int Deliver(Message* m) {
    g_order.push_back("request " + std::to_string(MessageGetId(m)));
    g_delivered.push_back(m);
    return 0;
}
inline int Replied(Message* m) {
    g_order.push_back("reply " + std::to_string(MessageGetId(m)));
    g_replies.push_back(m);
    return 0;
}
inline int Reset(const char* peer) {
    g_resets.push_back(peer);
    return 0;
}
inline int Notify(const char* peer, uint32_t level, NotifyCallback cb, void* data) {
    g_notifies.push_back({peer, level, cb, data});
    return g_notifyResult;
}

// The local database in memory: rows of MessageTable by (agent, number).
inline std::map<std::string, UniquePtr<ObjVal>> g_rows;
inline uint32_t g_dbStatus = 0;  // status of every database request when nonzero
inline int g_dbCalls = 0;
inline std::string RowKey(ObjId* agent, const TimeVal* t) {
    return IdText(agent) + "/" + Str(*t);
}
inline int LocalDirect(Message* m) {
    ObjId* adapter = nullptr;
    MessageGetDestination(m, nullptr, &adapter);
    ObjVal* v = MessageGetValue(m);
    UniquePtr<ObjVal> data{_ObjValCreate()};
    uint32_t status = 0;
    const uint32_t command = MessageRequestGetCommand(m);
    if (IdText(adapter) == "1.2.3.9") {  // the timer adapter
        ObjValGrowUInt(data.get(), 7);
    } else if (g_dbStatus != 0) {
        ++g_dbCalls;
        status = g_dbStatus;
    } else if (command == 806) {
        ++g_dbCalls;
        ObjVal* rows = qor::ItemList(v, 1);
        for (uint32_t i = 0; i < ObjValDim(rows); ++i) {
            ObjVal* row = qor::ItemList(rows, i);
            ObjId* agent = nullptr;
            TimeVal* t = nullptr;
            ObjValQueryObjId(row, 0, &agent);
            ObjValQueryTime(row, 1, &t);
            UniquePtr<ObjVal> copy{_ObjValCreate()};
            ObjValCpy(copy.get(), row);
            g_rows[RowKey(agent, t)] = std::move(copy);
        }
    } else if (command == 805) {
        ++g_dbCalls;
        ObjVal* key = qor::ItemList(v, 2);
        ObjId* agent = nullptr;
        TimeVal* t = nullptr;
        ObjValQueryObjId(key, 0, &agent);
        ObjValQueryTime(key, 1, &t);
        status = g_rows.erase(RowKey(agent, t)) != 0 ? 0 : 805;
    } else if (command == 802) {
        ++g_dbCalls;
        for (auto& [k, row] : g_rows) ObjValGrowObjVal(data.get(), row.get());
    } else {
        status = 32;
    }
    MessageRequest2Reply(m, status, data.get());
    MessageReplySetVersion(m, 1);
    return 0;
}

// Events of guaranteed delivery (module 115) with that number logged so far,
// and whether one of them names text.
inline size_t Events(long event, const std::string& text = "") {
    size_t n = 0;
    for (const auto& e : qortest::capturedEvents)
        n += e.module == 115 && e.event == event && e.text.find(text) != std::string::npos;
    return n;
}

// Hand-over passes until nothing is queued.
inline void Pump() {
    for (int guard = 0; qor::GuarantyQueued() > 0 && guard < 100000; ++guard) GuarantyDeliver();
}

// Moves the clock on, firing every timer at its time and handing over what
// that queued, as the main loop would.
inline void Advance(uint64_t ms) {
    Pump();
    for (;;) {
        const uint32_t due = TimerRemaining();
        if (due > ms) {
            AddMs(ms);
            return;
        }
        AddMs(due);
        ms -= due;
        TimerCheck();
        Pump();
    }
}

// A request from `from` (agent, adapter) to `to` (agent, adapter).
inline Message* NewRequest(const char* fromAgent, const char* fromAdapter, const char* toAgent,
                           const char* toAdapter, uint32_t level, uint32_t security = 1,
                           uint32_t ttlSeconds = 0) {
    Message* m = MessageRequestCreate(nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 5);
    MessageRequestSetOwner(m, Id("1.5").get());
    MessageSetSource(m, Id(fromAgent).get(), Id(fromAdapter).get());
    MessageSetDestination(m, Id(toAgent).get(), Id(toAdapter).get());
    MessageSetSecurityLvl(m, security);
    MessageSetGuarantyLvl(m, level);
    const TimeVal ttl{ttlSeconds, 0};
    MessageSetTimeToLive(m, &ttl);
    return m;
}

// One of our adapters asks the peer (or another of our adapters); the id.
inline uint32_t Ask(uint32_t level, const char* toAgent = kPeer, uint32_t ttlSeconds = 0,
                    const char* fromAdapter = kMine, uint32_t security = 1) {
    Message* m = NewRequest(kOwn, fromAdapter, toAgent, kTheirs, level, security, ttlSeconds);
    EXPECT_EQ(GuarantyRequest(m), 0);
    return MessageGetId(m);
}

// The wire list of a Message with a header.
inline ObjVal* Wire(const Message* m, TimeVal seq, uint32_t count, TimeVal ack,
                    uint32_t messageVersion = 1) {
    qor::GDHeader h;
    h.seq = seq;
    h.count = count;
    for (TimeVal& a : h.ack) a = ack;
    h.messageVersion = messageVersion;
    ObjVal* list = _ObjValCreate();
    ObjValCpy(list, m);
    UniquePtr<ObjVal> header{qor::GDFillHeader(h)};
    ObjValGrowObjVal(list, header.get());
    return list;
}

// The peer sends m (freed here) with that header, sealed at level sealed.
inline int Receive(Message* m, TimeVal seq, TimeVal ack, uint32_t count = 0, uint32_t sealed = 1,
                   const char* origin = kPeer) {
    UniquePtr<Message> held{m};
    UniquePtr<ObjVal> list{Wire(m, seq, count, ack)};
    return qor::GuarantyRecvSealed(origin, list.get(), qor::kGDKindMessage, sealed);
}

// A request of the peer to our adapter kMine.
inline Message* PeerRequest(uint32_t id, uint32_t level = kGuarantyMinimal, uint32_t security = 1) {
    Message* m = NewRequest(kPeer, kTheirs, kOwn, kMine, level, security, 60);
    MessageSetId(m, id);
    const TimeVal t{Second(), 0};
    MessageSetCreateTime(m, &t);
    MessageSetSendTime(m, &t);
    return m;
}

// The peer's reply to our request as it went out (g_sent[i]).
inline Message* PeerReply(const Sent& s, uint32_t status = 0) {
    Message* m = _ObjValCreate();
    ObjValCpyPart(m, s.list.get(), 0, 3);
    MessageRequest2Reply(m, status, nullptr);
    MessageReplySetVersion(m, 1);
    return m;
}

// A reply from agent to a request we never sent: dropped, but its header's
// acknowledgements count.
inline Message* StrayReply(const char* agent = kPeer) {
    Message* m = NewRequest(kOwn, kMine, agent, kTheirs, kGuarantyMinimal);
    MessageSetId(m, 999999);
    MessageRequest2Reply(m, 0, nullptr);
    MessageReplySetVersion(m, 1);
    return m;
}

// Answers a request an adapter of ours was handed.
inline int Answer(Message* m, uint32_t status = 0) {
    MessageRequest2Reply(m, status, nullptr);
    MessageReplySetVersion(m, 1);
    return GuarantyReply(m);
}

class Layer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
    }
    static void TearDownTestSuite() {
        FDQORIOExit();
        FireExit();
        QORLogExit();
    }
    void SetUp() override {
        scratch_ = std::make_unique<qortest::Scratch>(qortest::kEnter);
        GetModule("guaranty");
        ASSERT_EQ(SetLocalRobot(kOwn), 0);
        SetMs(0);
        WireSlots();
        GDProtInit();
        SetMs(5000);  // numbers are made after the layer's first second
        qortest::capturedEvents.clear();
    }
    void TearDown() override {
        qor::GuarantyLayerExit();
        for (Message* m : g_delivered) MessageDelete(m);
        for (Message* m : g_replies) MessageDelete(m);
        for (auto& p : g_notifies) p.callback(p.peer.c_str(), 0, p.data, qor::kNotifyFlush);
        g_delivered.clear();
        g_replies.clear();
        g_notifies.clear();
        g_sent.clear();
        g_order.clear();
        g_resets.clear();
        g_rows.clear();
        g_networkResult = 0;
        g_notifyResult = 0;
        g_dbStatus = 0;
        g_dbCalls = 0;
        EXPECT_EQ(TimerRemaining(), 4294967295u);  // no timer left behind
        qor::ClockReset();
        BaselibRefresh();
        ResetLocalRobot(nullptr);
        scratch_.reset();
    }
    static void WireSlots() {
        ASSERT_EQ(GuarantySetup(111, Deliver), 0);
        ASSERT_EQ(GuarantySetup(222, LocalDirect), 0);
        ASSERT_EQ(GuarantySetup(333, Replied), 0);
        ASSERT_EQ(GuarantySetup(444, Network), 0);
        ASSERT_EQ(GuarantySetup(555, Reset), 0);
        ASSERT_EQ(GuarantySetup(666, Notify), 0);
    }

    std::unique_ptr<qortest::Scratch> scratch_;
};

}  // namespace gdtest
