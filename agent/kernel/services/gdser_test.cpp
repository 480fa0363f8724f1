#include "agent/kernel/services/gdser.h"

#include <gtest/gtest.h>

#include "agent/kernel/delivery/gdstore.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/services/dbaseser.h"
#include "tests/support/gdkit.h"
#include "tests/support/storetext.h"

using namespace qor;
using namespace gdtest;

namespace {

class Adapter : public Layer {
  protected:
    // The adapter's answer to command with value text: status and value text.
    std::pair<uint32_t, std::string> Command(uint32_t command, const std::string& value) {
        Message* m = NewRequest(kOwn, kMine, kOwn, "1.2.3.22", kGuarantyNone);
        MessageRequestSetCommand(m, command);
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        MessageSetValue(m, v.get());
        UniquePtr<Message> held{m};
        serviceRequestDirect(object_.get(), m);
        EXPECT_EQ(MessageGetType(m), kMessageReply);
        EXPECT_EQ(MessageReplyGetVersion(m), 1u);
        return {MessageReplyGetStatus(m), Str(MessageGetValue(m))};
    }
    uint32_t StoredCount() {
        EXPECT_EQ(g_rows.size(), 1u);
        uint32_t count = 99;
        if (!g_rows.empty()) ObjValQueryUInt(g_rows.begin()->second.get(), 2, &count);
        return count;
    }
    UniquePtr<ObjVal> object_{_ObjValCreate()};
};

TEST_F(Adapter, Commands) {
    const struct {
        uint32_t command;
        const char* value;
        uint32_t status;
        const char* reply;
    } rows[] = {
        {3333, "((time) 2.500000)", 0, "<empty>"},
        {3333, "()", 31, "<empty>"},
        {3333, "((time) 1.0 (time) 1.0)", 31, "<empty>"},
        {3333, "((uint) 2)", 33, "<empty>"},
        {3355, "((time) 9.0)", 0, "<empty>"},
        {3355, "((string) \"9\")", 33, "<empty>"},
        {3366, "((objid) 4.1.1.77)", 0, "((time) 0.000000)"},
        {3366, "()", 31, "<empty>"},
        {3366, "((string) \"4.1.1.77\")", 33, "<empty>"},
        {3344, "((uint) 1)", 31, "<empty>"},
        {3344, "()", 0, "<empty>"},
        {3300, "()", 32, "<empty>"},
    };
    for (const auto& r : rows) {
        const auto [status, reply] = Command(r.command, r.value);
        EXPECT_EQ(status, r.status) << r.command << " " << r.value;
        EXPECT_EQ(reply, r.reply) << r.command << " " << r.value;
    }
    EXPECT_EQ(Str(GDGlobalTtl()), "2.500000");
    EXPECT_EQ(Str(GDGlobalAbsent()), "9.0");
    g_dbStatus = 802;
    EXPECT_EQ(Command(3344, "()").first, kReplyDatabaseError);
    // A peer with a sample.
    g_dbStatus = 0;
    Ask(kGuarantyMinimal);
    Pump();
    AddMs(4000);
    Receive(PeerReply(g_sent[0]), g_sent[0].header.seq, TimeVal{0, 0});
    EXPECT_EQ(Command(3366, "((objid) 4.1.1.9)").second, "((time) 5.000000)");
}

TEST_F(Adapter, TraceBufferSize) {
    size_t threshold = 100;
    EXPECT_EQ(TraceBufferSize("list", 7, 99, &threshold), 0);
    EXPECT_EQ(TraceBufferSize("list", 7, 100, &threshold), 1);
    EXPECT_EQ(threshold, 200u);
    EXPECT_EQ(TraceBufferSize("list", 7, 150, &threshold), 0);
    EXPECT_EQ(TraceBufferSize("list", 7, 400, &threshold), 1);
    EXPECT_EQ(threshold, 400u);
}

// Settings: decimal seconds as text, or a TIME; 0 and unreadable text give
// the defaults.
TEST_F(Adapter, ConfiguredTimeouts) {
    const struct {
        const char* value;
        const char* ttl;
    } rows[] = {
        {"((string) \"2.5\")", "2.500000"},
        {"((time) 3.0)", "3.0"},
        {"((string) \"0\")", "60.0"},
        {"((string) \"2s\")", "60.0"},
        {"((uint) 5)", "60.0"},
        {"((string) \"0.05\")", "0.50000"},
    };
    for (const auto& r : rows) {
        UniquePtr<ObjVal> v{qortest::Parse(r.value)};
        ASSERT_EQ(BaselibSetData("Retransmission timeout", v.get()), 0);
        GDProtInit();
        EXPECT_EQ(Str(GDGlobalTtl()), r.ttl) << r.value;
    }
    UniquePtr<ObjVal> v{qortest::Parse("((string) \"7\")")};
    ASSERT_EQ(BaselibSetData("Agent absent timeout", v.get()), 0);
    GDProtInit();
    EXPECT_EQ(Str(GDGlobalAbsent()), "7.0");
}

// A GUARANTEED request is in the table before GuarantyRequest returns; one
// that cannot be stored is refused, not reported sent.
TEST_F(Adapter, StoredBeforeAccepted) {
    const uint32_t id = Ask(kGuarantyGuaranteed);
    ASSERT_EQ(g_rows.size(), 1u);
    EXPECT_EQ(StoredCount(), 0u);
    g_dbStatus = 806;
    UniquePtr<Message> m{NewRequest(kOwn, kMine, kPeer, kTheirs, kGuarantyGuaranteed)};
    EXPECT_EQ(GuarantyRequest(m.get()), 1);
    EXPECT_EQ(GuarantyQueued(), 1u);
    EXPECT_EQ(GDOutstanding(kPeer, kGuarantyGuaranteed), 1u);
    g_dbStatus = 0;
    Pump();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(MessageGetId(g_sent[0].Msg()), id);
    // Stored again with each try's count.
    Advance(60000);
    EXPECT_EQ(StoredCount(), 1u);
    // The reply's arrival alone keeps the row: it goes when the requester
    // has the reply.
    Receive(PeerReply(g_sent[1]), g_sent[1].header.seq, TimeVal{0, 0});
    EXPECT_EQ(g_rows.size(), 1u);
    Pump();
    EXPECT_TRUE(g_rows.empty());
    EXPECT_EQ(g_replies.size(), 1u);
}

// After a restart the stored request goes again with its number and id;
// the table is read at every start and on 3344.
TEST_F(Adapter, ReloadedAfterARestart) {
    ASSERT_EQ(DispatchSetup(kDispatchSlotRequestDirect, GuarantyRequestDirect), 0);
    const uint32_t id = Ask(kGuarantyGuaranteed, kPeer, 10);
    Pump();
    const GDHeader before = g_sent[0].header;
    // The agent ends without warning; the table stays.
    GuarantyLayerExit();
    g_sent.clear();
    WireSlots();
    AddMs(1000);
    EXPECT_EQ(serviceInit(object_.get(), nullptr), 0);
    EXPECT_EQ(Str(object_.get()), "((uint) 7)");  // the reload timer's id
    Pump();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(MessageGetId(g_sent[0].Msg()), id);
    EXPECT_EQ(Str(g_sent[0].header.seq), Str(before.seq));
    EXPECT_EQ(GDOutstanding(kPeer, kGuarantyGuaranteed), 1u);
    EXPECT_GE(GDLastId(), id);
    EXPECT_NE(Ask(kGuarantyNone), id);
    // Five tries after a reload, then out of memory; 3344 sends it again.
    Advance(3600000);
    EXPECT_EQ(g_sent.size(), 6u);
    EXPECT_EQ(GDRetransQueued(), 0u);
    EXPECT_EQ(Command(3344, "()").first, 0u);
    Pump();
    EXPECT_EQ(g_sent.size(), 7u);
    EXPECT_EQ(g_sent.back().header.count, 4u);
    // While it waits, 3344 leaves it alone; a second start finds its number
    // outstanding already (event 10).
    EXPECT_EQ(Command(3344, "()").first, 0u);
    Pump();
    EXPECT_EQ(g_sent.size(), 7u);
    UniquePtr<ObjVal> second{_ObjValCreate()};
    EXPECT_EQ(serviceInit(second.get(), nullptr), 0);
    EXPECT_EQ(Events(10), 1u);
    // Without the timer adapter the timer is reported missing.
    DispatchExit();
    UniquePtr<ObjVal> third{_ObjValCreate()};
    EXPECT_EQ(serviceInit(third.get(), nullptr), 0);
    EXPECT_EQ(Events(25), 1u);
}

// The table itself, through the local-database adapter.
const char* const kDicts =
    "((objid) 4.1.1.6) = (((objval) ((string) \"GuarantyDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"MessageTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"msgrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"number\" (time) 0.0)"
    "   (objval) (atom (string) \"count\" (uint) 0)"
    "   (objval) (atom (string) \"message\" (objval) ())))))))))\n";

TEST_F(Adapter, MessageTableInTheLocalDatabase) {
    ASSERT_TRUE(qortest::LoadStoreText("dicts", kDicts));
    UniquePtr<ObjId> module{ObjIdCreate("1.2.3.17")};
    (void)AdapterTypeRegister(module.get(), &LocalDBaseService);
    UniquePtr<ObjVal> db{_ObjValCreate()};
    ASSERT_EQ(ObjValAddClass(db.get(), "1.2.3.17"), 0);
    DispatchInit();
    ASSERT_EQ(DispatchInstallAdapter(module.get(), db.get(), nullptr), 0);
    ASSERT_EQ(GuarantySetup(kGuarantySlotRequestDirect, DispatchModuleRequestDirect), 0);

    const uint32_t first = Ask(kGuarantyGuaranteed);
    const uint32_t second = Ask(kGuarantyGuaranteed);
    Pump();
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    ASSERT_EQ(GDSerGetMsg(rows.get()), 0);
    ASSERT_EQ(ObjValDim(rows.get()), 2u);
    Receive(PeerReply(g_sent[0]), g_sent[0].header.seq, TimeVal{0, 0});
    Pump();
    ObjValClear(rows.get());
    ASSERT_EQ(GDSerGetMsg(rows.get()), 0);
    ASSERT_EQ(ObjValDim(rows.get()), 1u);
    ObjVal* row = ItemList(rows.get(), 0);
    ObjVal* stored = ItemList(row, 3);
    EXPECT_EQ(MessageGetId(stored), second);
    EXPECT_NE(first, second);
    // Removing a row that is not there is no failure of the table.
    const TimeVal nowhere{1, 1};
    EXPECT_EQ(DGSerRemoveMsg(Id(kPeer).get(), &nowhere), 0);
    EXPECT_EQ(Events(35), 0u);
    DispatchDeleteAdapter(module.get());
    DispatchExit();
}

}  // namespace
