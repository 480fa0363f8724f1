#include "agent/kernel/services/agentmgr.h"

#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/engine/oveng.h"
#include "agent/kernel/services/dbaseser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

using namespace qor;

namespace {

// The id lives as long as the returned pointer. In calls such as Id("1.5").get() the temporary is
// gone at the end of the statement, so the raw pointer must not be kept.
UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

// The const_cast is there because ObjIdRawString takes a non-const pointer. Null is caught first,
// since a std::string cannot be built from a null pointer.
std::string Text(const ObjId* id) {
    return id != nullptr ? ObjIdRawString(const_cast<ObjId*>(id)) : "<null>";
}

// A null value and an empty list print differently, "null" and "()", so an expected text tells a
// missing value from an empty one.
std::string Print(const ObjVal* v) {
    if (v == nullptr) return "null";
    if (ObjValDim(v) == 0) return "()";
    // The text form with a blank between items, as the tests write it.
    const std::string text = ObjValToString(v);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A blank goes before an opening parenthesis unless it follows a blank or another opening
        // one: "((int) 1(int) 2)" becomes "((int) 1 (int) 2)", while the leading "((" stays
        // together.
        if (text[i] == '(' && i > 0 && text[i - 1] != ' ' && text[i - 1] != '(') out += ' ';
        out += text[i];
    }
    return out;
}

// Everything the test adapters and the database saw, in order.
std::vector<std::string> g_events;

// A database in memory standing in for the local-database adapter: tables
// by "database/group", rows matched by key patterns in which () matches
// anything, 806 replacing rows of the same key.
struct Table {
    // How many leading items of a row form its key. The items after them are data and take no part
    // in matching.
    uint32_t keys;
    // Rows stay in the order they were added, and a replaced row keeps its place, so the printed
    // table can be compared as one text.
    std::vector<UniquePtr<ObjVal>> rows;
};
// A name absent from this map makes the database answer with a nonzero status, which a test uses
// to make a store operation fail.
std::map<std::string, Table> g_tables;

// Items are equal only with the same type and value, so (int) 1 does not match (uint) 1. Types
// without a case, lists among them, compare as unequal.
bool ItemEqual(const ObjVal* a, uint32_t i, const ObjVal* b, uint32_t j) {
    const ObjValItem& x = a->items[i];
    const ObjValItem& y = b->items[j];
    if (x.type != y.type) return false;
    switch (x.type) {
        case OV_OBJID:
            return ObjIdCmp(static_cast<ObjId*>(x.v.p), static_cast<ObjId*>(y.v.p)) == 0;
        case OV_INT:
        case OV_UINT:
            return x.v.u == y.v.u;
        case OV_STRING:
            return std::string(static_cast<char*>(x.v.p)) == static_cast<char*>(y.v.p);
        default:
            return false;
    }
}

bool Matches(const ObjVal* pattern, const ObjVal* row, uint32_t keys) {
    if (ObjValDim(pattern) != keys) return false;
    for (uint32_t i = 0; i < keys; ++i) {
        const ObjVal* any = ItemList(pattern, i);
        // An empty list is the wildcard. Where ItemList gives null, the item is compared by type
        // and value instead.
        if (any != nullptr && ObjValDim(any) == 0) continue;
        if (!ItemEqual(pattern, i, row, i)) return false;
    }
    return true;
}

int DbInit(ObjVal*, ObjVal*) {
    return 0;
}
// The id is written out because this service is registered for the database alone; the stop test
// looks for this text to see when the database goes down.
int DbExit(ObjVal*, ObjVal*) {
    g_events.push_back("exit 1.2.3.17");
    return 0;
}
// Answers in place: the request itself is turned into the reply, so the caller goes on using the
// same message. 806 stores rows, 802 selects and 805 erases; selecting or erasing with no match
// still gives status 0.
int DbRequestDirect(ObjVal*, ObjVal* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* value = MessageGetValue(request);
    UniquePtr<ObjVal> data{_ObjValCreate()};
    // The command number doubles as the failure status. A missing table or a command not handled
    // below leaves it unchanged, so a failed 806 answers 806 with no data.
    uint32_t status = command;
    // 806 carries a path list followed by a list of rows, while the other commands have database,
    // group and pattern directly in the value. Both forms end up as "database/group" in name.
    const ObjVal* path = command == 806 ? ItemList(value, 0) : value;
    const std::string name = std::string(ItemString(path, 0, "")) + "/" + ItemString(path, 1, "");
    // Logged before the table is looked up, so requests that fail are seen in g_events too.
    g_events.push_back("db " + std::to_string(command) + " " + Print(value));
    auto table = g_tables.find(name);
    if (table != g_tables.end()) {
        std::vector<UniquePtr<ObjVal>>& rows = table->second.rows;
        const uint32_t keys = table->second.keys;
        if (command == 806) {
            const ObjVal* stored = ItemList(value, 1);
            for (uint32_t i = 0; i < ObjValDim(stored); ++i) {
                UniquePtr<ObjVal> row{_ObjValCreate()};
                ObjValCpy(row.get(), ItemList(stored, i));
                UniquePtr<ObjVal> key{_ObjValCreate()};
                // The key is cut out as a list of its own because Matches refuses a pattern longer
                // than the key count.
                ObjValCpyPart(key.get(), row.get(), 0, keys);
                bool replaced = false;
                for (auto& r : rows)
                    if (Matches(key.get(), r.get(), keys)) {
                        // After the move row is empty. The flag keeps it from being pushed again,
                        // and the break ends the search at the first row with this key.
                        r = std::move(row);
                        replaced = true;
                        break;
                    }
                if (!replaced) rows.push_back(std::move(row));
            }
            status = 0;
        } else if (command == 802 || command == 805) {
            const ObjVal* pattern = ItemList(value, 2);
            // The index is not advanced in the loop header, because erasing moves the next row
            // into the current place: with row 1 of 0, 1, 2 erased, the old row 2 is looked at
            // next under index 1.
            for (size_t i = 0; i < rows.size();) {
                if (pattern != nullptr && Matches(pattern, rows[i].get(), keys)) {
                    if (command == 802) ObjValGrowObjVal(data.get(), rows[i].get());
                    if (command == 805) {
                        rows.erase(rows.begin() + static_cast<long>(i));
                        continue;
                    }
                }
                ++i;
            }
            status = 0;
        }
    }
    MessageRequest2Reply(request, status, data.get());
    MessageReplySetVersion(request, 1);
    return 0;
}
// The asynchronous form computes the answer the same way and then hands the message on. If
// DispatchReply refuses it, the message is still owned here and has to be deleted.
int DbRequest(ObjVal* adapter, ObjVal* request) {
    DbRequestDirect(adapter, request);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
// A reply arriving at the adapter is its own to free; nothing in these tests needs its content.
int DbReply(ObjVal*, ObjVal* reply) {
    MessageDelete(reply);
    return 0;
}
int DbPermission(ObjVal*, ObjVal* request) {
    DispatchPermission(request, nullptr);
    return 0;
}
// The order of the template arguments decides which role a function gets. The six functions share
// one signature, so the compiler would not notice two of them swapped.
constexpr AdapterService kDbService =
    MakeAdapterService<DbInit, DbExit, DbRequest, DbRequestDirect, DbReply, DbPermission>();

// A recording adapter for the types 1.2.3.9 and 1.2.3.18.
std::string Instance(ObjVal* adapter) {
    return Text(DispatchGetAdapterId(adapter));
}
// The parameters are part of the event, which lets tests check that a start from the table and a
// reset pass on the stored ones.
int RecInit(ObjVal* adapter, ObjVal* params) {
    g_events.push_back("init " + Instance(adapter) + " " + Print(params));
    return 0;
}
int RecExit(ObjVal* adapter, ObjVal*) {
    g_events.push_back("exit " + Instance(adapter));
    return 0;
}
// The command and value are printed before the message becomes a reply without a value. Status 0
// reports that the configuration was accepted.
int RecRequestDirect(ObjVal* adapter, ObjVal* request) {
    g_events.push_back("config " + Instance(adapter) + " " +
                       std::to_string(MessageRequestGetCommand(request)) + " " +
                       Print(MessageGetValue(request)));
    MessageRequest2Reply(request, 0, nullptr);
    return 0;
}
int RecRequest(ObjVal* adapter, ObjVal* request) {
    RecRequestDirect(adapter, request);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}
int RecReply(ObjVal*, ObjVal* reply) {
    MessageDelete(reply);
    return 0;
}
constexpr AdapterService kRecService =
    MakeAdapterService<RecInit, RecExit, RecRequest, RecRequestDirect, RecReply, DbPermission>();

// Slots of the test: asynchronous requests and replies wait in queues the
// test hands over itself; direct requests go through at once.
std::deque<Message*> g_requests;
std::deque<Message*> g_replies;
// Returning 0 takes the message over. It stays in the queue until a test pops it or TearDown
// deletes it, so code that pops one must pass it on or free it.
int QueueRequest(Message* m) {
    g_requests.push_back(m);
    return 0;
}
int QueueReply(Message* m) {
    g_replies.push_back(m);
    return 0;
}
// The module runs inside this call, so the sender has its answer as soon as the call returns.
int Direct(Message* m) {
    return DispatchModuleRequestDirect(m);
}

// A signal handler may write only a few kinds of object; volatile sig_atomic_t is the one the
// standard provides for a flag like this.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) {
    g_interrupted = 1;
}

// Moves the one clock's wall time on by whole seconds.
void addSeconds(uint32_t seconds) {
    TimeVal now = qor::ClockNow();
    now.seconds += seconds;
    qor::ClockSet(now);
}

// Reads the count by raising it and lowering it again, which leaves it as it was. With a count of
// 2, the first call gives 3 and 2 is returned.
int StaticTraceCount() {
    const int count = AdjustStaticTracing(1) - 1;
    AdjustStaticTracing(0);
    return count;
}

class AgentMgr : public ::testing::Test {
  protected:
    void SetUp() override {
        // Created first and released last in TearDown, so the scratch area outlasts whatever the
        // calls in between set up.
        scratch_ = std::make_unique<qortest::Scratch>(qortest::kEnter);
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        central_ = "12.1.1";
        g_events.clear();
        g_tables.clear();
        // The numbers are key lengths. Two keys let one adapter have several startup rows under
        // different sequence numbers, three make the whole access row its key, and one allows a
        // single ping row for an agent.
        g_tables["ConfigDBase/StartupTable"] = Table{2, {}};
        g_tables["PermissionDBase/AgentAccess"] = Table{3, {}};
        g_tables["PingDBase/PingTable"] = Table{1, {}};
        g_interrupted = 0;
        // The handler must be in place before a test sends command 103, since the default action
        // for SIGINT would end the test program. The previous handler is kept for TearDown.
        previous_ = signal(SIGINT, OnInterrupt);
        // A fixed start time gives fixed text in the answers, such as "(time) 1000000.000000".
        qor::ClockSet(TimeVal{1000000, 0});

        DispatchSetup(kDispatchSlotRequest, QueueRequest);
        DispatchSetup(kDispatchSlotRequestDirect, Direct);
        DispatchSetup(kDispatchSlotReply, QueueReply);
        DispatchSetupPermission(nullptr, nullptr);
        DispatchInit();
        // Registers which service runs which adapter type, ahead of Start. Types left out, such as
        // 1.7.7, are refused when a start names them.
        ASSERT_EQ(AgentMgrSetAdapter(GetModule("dispatch"), &AgentMgrService), 0);
        // The virtual call works here because SetUp runs after construction, so a derived fixture
        // supplies its own database service.
        ASSERT_EQ(AgentMgrSetAdapter(GetModule("localdatabase"), DatabaseService()), 0);
        ASSERT_EQ(AgentMgrSetAdapter(GetModule("timer"), &kRecService), 0);
        ASSERT_EQ(AgentMgrSetAdapter(GetModule("ipc"), &kRecService), 0);
        EXPECT_EQ(AgentMgrSetAdapter(GetModule("timer"), &kRecService), 1) << "known already";
    }
    void TearDown() override {
        // Stopping comes first, while dispatcher and queues still work, because the adapters' exit
        // functions run now. For the test that stops the agent itself this is a second call, with
        // no adapters left.
        AgentMgrStopAgent();
        // The queues hold raw pointers, so clearing them alone would leak the messages. A message
        // a test has popped is no longer freed here.
        for (Message* m : g_requests) MessageDelete(m);
        for (Message* m : g_replies) MessageDelete(m);
        g_requests.clear();
        g_replies.clear();
        DispatchExit();
        ReplyCallBackClear();
        // Takes back the install callback one test sets; otherwise the tests after it would run
        // the callback instead of sending their first ping.
        AgentMgrSetup(1, nullptr);
        qor::ClockReset();
        OvEngineSetup(1, nullptr);
        signal(SIGINT, previous_);
        BaselibRefresh();
        ResetLocalRobot(nullptr);
        FDQORIOExit();
        FireExit();
        QORLogExit();
        ObjValClassTableDelete();
        scratch_.reset();
    }

    // SetUp asks for the database service through this function, so a derived fixture can run the
    // same tests against another database.
    virtual const AdapterService* DatabaseService() { return &kDbService; }

    // Settings of the configuration table, before the agent manager starts.
    void Configure(const char* key, const char* valueText) {
        UniquePtr<ObjVal> value{qortest::Parse(valueText)};
        ASSERT_EQ(BaselibSetData(key, value.get()), 0);
        BaselibRefresh();
    }

    void Row(const char* table, const char* text) {
        // Goes straight into the table without an event and without a key check, so it leaves
        // g_events alone, and two rows of the same key would both stay.
        g_tables[table].rows.emplace_back(qortest::Parse(text));
    }

    // The subscript creates a missing table with a key count of 0. Calling this after a test has
    // erased the table would therefore bring it back.
    std::string Rows(const char* table) {
        std::string out;
        for (auto& r : g_tables[table].rows) out += Print(r.get()) + "\n";
        return out;
    }

    // Installs the local database and the agent manager as the program does.
    void Start(const char* params = "()") {
        // The database has to come first, because the agent manager reads its startup rows while
        // it is being installed.
        for (const char* name : {"localdatabase", "dispatch"}) {
            UniquePtr<ObjVal> object{_ObjValCreate()};
            ASSERT_EQ(ObjValAddClass(object.get(), ObjIdRawString(GetModule(name))), 0);
            UniquePtr<ObjVal> p{qortest::Parse(params)};
            // Only the agent manager gets the parameters. A failed ASSERT leaves this helper but
            // not the test, which would go on with manager_ still null.
            ASSERT_EQ(DispatchInstallAdapter(GetModule(name), object.get(),
                                             std::string(name) == "dispatch" ? p.get() : nullptr),
                      0);
        }
        manager_ = DispatchGetAdapter(GetModule("dispatch"));
    }

    // Answers a request made to the agent manager, as from agent/adapter.
    Message* Ask(uint32_t command, const char* value, const char* agent = "4.1.1.2",
                 const char* adapter = "1.2.3.9") {
        // The message returned is this same one, by then a reply, and the caller has to delete it.
        Message* m = MessageRequestCreate(nullptr);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, command);
        MessageRequestSetOwner(m, Id("1.5").get());
        MessageSetSource(m, Id(agent).get(), Id(adapter).get());
        MessageSetDestination(m, Id("4.1.1.2").get(), GetModule("dispatch"));
        MessageSetSecurityLvl(m, kSecurityMac);
        MessageSetGuarantyLvl(m, kGuarantyNone);
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        MessageSetValue(m, v.get());
        // Calls the manager's function directly instead of going through the dispatcher, so the
        // request slots play no part here.
        AgentMgrRequestDirect(DispatchGetAdapter(GetModule("dispatch")), m);
        return m;
    }
    // Status and value of the answer.
    std::string Answer(uint32_t command, const char* value, const char* agent = "4.1.1.2",
                       const char* adapter = "1.2.3.9") {
        Message* m = Ask(command, value, agent, adapter);
        EXPECT_EQ(MessageGetType(m), kMessageReply);
        EXPECT_EQ(MessageReplyGetVersion(m), 1u);
        // The result reads like "0 ()" for success without data or "31 ()" for a refused form, so
        // one comparison covers both status and value.
        std::string out =
            std::to_string(MessageReplyGetStatus(m)) + " " + Print(MessageGetValue(m));
        MessageDelete(m);
        return out;
    }

    // Hands every queued reply to its destination; the ping requests the
    // manager sent are answered with status first.
    void AnswerPings(uint32_t status) {
        // Runs until the queue is empty, so a ping sent while a reply is being handled would be
        // answered as well. With nothing queued it does nothing.
        while (!g_requests.empty()) {
            Message* m = g_requests.front();
            // Taken off the queue before it is handed on, so TearDown cannot free a message that
            // now belongs to the receiver.
            g_requests.pop_front();
            EXPECT_EQ(MessageRequestGetCommand(m), 105u);
            MessageRequest2Reply(m, status, nullptr);
            DispatchModuleReply(m);
        }
    }

    // Picks the events that begin with prefix and keeps their order; rfind with position 0 can
    // match only at the start of the text.
    std::vector<std::string> Events(const char* prefix) {
        std::vector<std::string> out;
        for (const std::string& e : g_events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    std::unique_ptr<qortest::Scratch> scratch_;
    std::string central_;
    // Borrowed from the dispatcher and null until Start has run, so tests that pass it on must
    // call Start first.
    ObjVal* manager_ = nullptr;
    void (*previous_)(int) = SIG_DFL;
};

// Needs no fixture, as the ordering works on a plain list. The run starts at 1 and goes on with
// the next number; without a 1 the smallest is taken, so 5, 4, 7 becomes 4, 5, 7.
TEST(AgentMgrOrder, RowsFollowTheExpectedSequenceNumber) {
    struct Case {
        std::vector<int> in;
        std::vector<int> out;
    };
    const Case cases[] = {
        {{3, 1, 2, 0}, {1, 2, 3, 0}},  // the 0 after the expected run stays behind it
        {{1, 0}, {1, 0}},
        {{2, 3, 1}, {1, 2, 3}},
        {{5, 4, 7}, {4, 5, 7}},  // no 1: the smallest each time
        {{}, {}},
        {{9}, {9}},
    };
    for (const Case& c : cases) {
        UniquePtr<ObjVal> rows{_ObjValCreate()};
        for (int seq : c.in) {
            ObjVal* row = ObjValExpand(rows.get());
            // The id only fills the first place, so that the sequence number is item 1 as in a
            // startup row.
            ObjValGrowObjId(row, Id("1.2.3.1").get());
            ObjValGrowInt(row, seq);
        }
        AgentMgrOrderBySequence(rows.get());
        std::vector<int> out;
        for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i)
            out.push_back(static_cast<ObjVal*>(rows->items[i].v.p)->items[1].v.i);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(AgentMgr, StartsTheTableInSequenceEachWithItsConfigurationAndIpcLast) {
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 3 (uint) 0 (objval) ((objid) 1.2.5.3 (objid) 1.2.3.9 (objval) "
        "((string) \"three\")))");
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 1 (uint) 0 (objval) ((objid) 1.2.5.1 (objid) 1.2.3.18 (objval) "
        "()))");
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 2 (uint) 0 (objval) ((objid) 1.2.5.2 (objid) 1.2.3.9 (objval) "
        "()))");
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 4 (uint) 0 (objval) ((objid) 1.2.5.4 (objid) 1.7.7 (objval) "
        "()))");  // an unknown type: not started, the rest goes on
    // Stored ahead of the row with sequence 1, so command 71 arriving before 72 shows that
    // configuration rows are sorted too.
    Row("ConfigDBase/StartupTable", "((objid) 1.2.5.2 (int) 2 (uint) 72 (objval) ((int) 2))");
    Row("ConfigDBase/StartupTable", "((objid) 1.2.5.2 (int) 1 (uint) 71 (objval) ((int) 1))");
    Row("ConfigDBase/StartupTable", "((objid) 1.2.5.3 (int) 1 (uint) 73 (objval) ())");
    Row("ConfigDBase/StartupTable", "((objid) 1.2.5.1 (int) 1 (uint) 70 (objval) ())");
    Start();
    const std::vector<std::string> expected = {
        "init 1.2.5.2 ()",
        "config 1.2.5.2 71 ((int) 1)",
        "config 1.2.5.2 72 ((int) 2)",
        "init 1.2.5.3 ((string) \"three\")",
        "config 1.2.5.3 73 ()",
    };
    // Init and config events are gathered in one list, because two separate Events calls would
    // lose their order relative to each other.
    std::vector<std::string> ordered;
    for (const std::string& e : g_events)
        if (e.rfind("init", 0) == 0 || e.rfind("config", 0) == 0) ordered.push_back(e);
    EXPECT_EQ(ordered, expected);

    // The ipc instance starts with the engine, after all others.
    g_events.clear();
    EXPECT_EQ(AgentMgrStartFunction(0), 0);
    // A fatal check, since reading g_events[1] below would run past the end of a shorter list.
    ASSERT_GE(g_events.size(), 2u);
    EXPECT_EQ(g_events[1],
              "db 802 ((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
              "((objid) 1.2.5.1 (objval) ()))")
        << "its configuration is read after Init";
    EXPECT_EQ(Events("init"), std::vector<std::string>{"init 1.2.5.1 ()"});
    EXPECT_EQ(Events("config"), std::vector<std::string>{"config 1.2.5.1 70 ()"});
}

TEST_F(AgentMgr, StopsEverythingInReverseStartOrderDatabaseAndItselfLast) {
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 1 (uint) 0 (objval) ((objid) 1.2.5.1 (objid) 1.2.3.9 (objval) "
        "()))");
    Row("ConfigDBase/StartupTable",
        "((objid) 1.2.3.1 (int) 2 (uint) 0 (objval) ((objid) 1.2.5.2 (objid) 1.2.3.9 (objval) "
        "()))");
    Start();
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.3 (objid) 1.2.3.9 (objval) ())"), "0 ()");
    g_events.clear();
    AgentMgrStopAgent();
    // The extra parentheses keep the commas in the braces from being read as further macro
    // arguments.
    EXPECT_EQ(Events("exit"), (std::vector<std::string>{"exit 1.2.5.3", "exit 1.2.5.2",
                                                        "exit 1.2.5.1", "exit 1.2.3.17"}));
    EXPECT_EQ(DispatchAdapterCount(), 0u) << "the agent manager went last";
}

TEST_F(AgentMgr, StartStopAndPersistence) {
    Start();
    const char* start130 = "((objid) 1.2.5.130 (objid) 1.2.3.9 (objval) ((int) 5))";
    EXPECT_EQ(Answer(104, start130), "0 ()");
    EXPECT_EQ(Answer(104, start130), "1 ()") << "active already";
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.130)"), "0 ()");
    EXPECT_EQ(Answer(104, start130), "0 ()");
    EXPECT_EQ(Rows("ConfigDBase/StartupTable"),
              "((objid) 1.2.3.1 (int) 130 (uint) 0 (objval) ((objid) 1.2.5.130 (objid) 1.2.3.9 "
              "(objval) ((int) 5)))\n")
        << "one row, whatever was started twice";
    EXPECT_EQ(Answer(102, "((objid) 1.2.5.130)"), "0 ()");
    // The reset request names only the instance, so the value 5 seen here must come from what the
    // manager kept from the start.
    EXPECT_EQ(Events("init").back(), "init 1.2.5.130 ((int) 5)") << "reset with its parameters";

    EXPECT_EQ(Answer(101, "((objid) 1.2.5.130)"), "0 ()");
    EXPECT_EQ(Rows("ConfigDBase/StartupTable"), "");
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.130)"), "1 ()") << "not active";
    EXPECT_EQ(Answer(102, "((objid) 1.2.5.130)"), "1 ()");

    // An instance ending in 7 (a configured one) keeps its rows.
    EXPECT_EQ(Answer(104, "((objid) 1.2.5.7 (objid) 1.2.3.9 (objval) ())"), "0 ()");
    qortest::capturedEvents.clear();
    // Tracing is on for this one stop, with the captured events cleared just before, so the text
    // searched for below belongs to it.
    SetTracing(1);
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.7)"), "0 ()");
    SetTracing(0);
    EXPECT_EQ(Rows("ConfigDBase/StartupTable"),
              "((objid) 1.2.3.1 (int) 7 (uint) 0 (objval) ((objid) 1.2.5.7 (objid) 1.2.3.9 "
              "(objval) ()))\n");
    bool traced = false;
    for (const auto& e : qortest::capturedEvents)
        traced |= e.text ==
                  "AgentMgr: Unexpected Vigilor ObjectId (1.2.5.7) to remove from startup "
                  "database.";
    EXPECT_TRUE(traced);

    // 108 replaces the row of a removable instance.
    EXPECT_EQ(Answer(108, "((objid) 1.2.5.131 (objid) 1.2.3.9 (objval) ((int) 1))"), "0 ()");
    EXPECT_EQ(Answer(108, "((objid) 1.2.5.131 (objid) 1.2.3.9 (objval) ((int) 2))"), "0 ()");
    EXPECT_NE(Rows("ConfigDBase/StartupTable")
                  .find("(int) 131 (uint) 0 (objval) ((objid) "
                        "1.2.5.131 (objid) 1.2.3.9 (objval) ((int) "
                        "2)))"),
              std::string::npos);
    EXPECT_EQ(Answer(108, "((objid) 1.2.5.131 (objid) 1.2.3.9)"), "31 ()");
    EXPECT_EQ(Answer(108, "((string) \"x\" (objid) 1.2.3.9 (objval) ())"), "33 ()");

    // The agent manager neither stops nor resets itself.
    EXPECT_EQ(Answer(101, "((objid) 1.2.3.1)"), "1 ()");
    EXPECT_EQ(Answer(102, "((objid) 1.2.3.1)"), "1 ()");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.9 (objid) 1.7.7 (objval) ())"), "1 ()") << "unknown type";
}

TEST_F(AgentMgr, RemoteStartGrantsAccessOnlyToWhatItStarts) {
    Start();
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.140 (objid) 1.2.3.9 (objval) ())", "4.1.1.9", "1.2.3.1"),
              "0 ()");
    EXPECT_EQ(Rows("PermissionDBase/AgentAccess"),
              "((objid) 1.2.5.140 (objid) 4.1.1.9 (objid) 1.2.3.1)\n");
    // Active already, unknown type, the local database: no row, status 1.
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.140 (objid) 1.2.3.9 (objval) ())", "4.1.1.8", "1.2.3.1"),
              "1 ()");
    EXPECT_EQ(Answer(100, "((objid) 1.2.3.17 (objid) 1.2.3.17 (objval) ())", "4.1.1.8", "1.2.3.1"),
              "1 ()");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.141 (objid) 1.9.9 (objval) ())", "4.1.1.8", "1.2.3.1"),
              "1 ()");
    EXPECT_EQ(Rows("PermissionDBase/AgentAccess"),
              "((objid) 1.2.5.140 (objid) 4.1.1.9 (objid) 1.2.3.1)\n");

    // A configured row stays when the stop erases those of a started instance.
    Row("PermissionDBase/AgentAccess", "((objid) 1.2.3.4 (objid) 4.1.1.9 (objid) 1.2.3.1)");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.4 (objid) 1.2.3.9 (objval) ())"), "0 ()");
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.140)"), "0 ()");
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.4)"), "0 ()");
    EXPECT_EQ(Rows("PermissionDBase/AgentAccess"),
              "((objid) 1.2.3.4 (objid) 4.1.1.9 (objid) 1.2.3.1)\n");

    // An access row that cannot be stored refuses the start.
    g_tables.erase("PermissionDBase/AgentAccess");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.142 (objid) 1.2.3.9 (objval) ())", "4.1.1.9", "1.2.3.1"),
              "100 ()");
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.142)"), "1 ()") << "nothing was started";
}

TEST_F(AgentMgr, ManagementStoreCanBeWalkedAndFormsAreChecked) {
    Start();
    std::vector<std::string> keys;
    std::string key = "0";
    // Command 10 returns the key after the one given, so feeding back its answers walks the store
    // until status 1. The limit of 50 keeps the test from hanging if a key should ever repeat.
    for (int guard = 0; guard < 50; ++guard) {
        const std::string answer = Answer(10, ("((objid) " + key + ")").c_str());
        if (answer == "1 ()") break;
        ASSERT_EQ(answer.substr(0, 11), "0 ((objid) ");
        // The prefix "0 ((objid) " is 11 characters long and one closing parenthesis follows the
        // key. From the 23 characters of "0 ((objid) 1.1.2.2.1.2)" this takes the 11 after the
        // prefix.
        key = answer.substr(11, answer.size() - 12);
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"1.1.2.2.1.2", "1.1.2.2.1.3", "1.1.3.2.1.1",
                                              "1.1.3.2.2.1"}));
    EXPECT_EQ(Answer(10, "((objid) 1.1.3.2.2.1)"), "1 ()") << "nothing after the largest key";
    EXPECT_EQ(Answer(20, "((objid) 1.1.3.2.1.1)"), "0 ((objid) 4.1.1.2)");
    // Command 20 wants the exact key; the beginning of an existing one is not found.
    EXPECT_EQ(Answer(20, "((objid) 1.1.3.2.1)"), "1 ()");
    // Command 30 returns the next key together with its value. The comparison stops at 40
    // characters, just before the number, which the test does not fix.
    EXPECT_EQ(Answer(30, "((objid) 1.1.3.2.1.1)").substr(0, 40),
              "0 ((objid) 1.1.3.2.2.1 (objval) ((uint) ");
    // Status 31 answers a value with too few items, 33 an item of the wrong type and 32 a command
    // the manager does not know.
    EXPECT_EQ(Answer(10, "()"), "31 ()");
    EXPECT_EQ(Answer(20, "((string) \"x\")"), "33 ()");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.1 (objid) 1.2.3.9)"), "31 ()");
    EXPECT_EQ(Answer(100, "((objid) 1.2.5.1 (string) \"t\" (objval) ())"), "33 ()");
    EXPECT_EQ(Answer(101, "()"), "31 ()");
    EXPECT_EQ(Answer(102, "((int) 1)"), "33 ()");
    EXPECT_EQ(Answer(107, "()"), "31 ()");
    EXPECT_EQ(Answer(200, "()"), "32 ()");
}

// The value sent with 103 is arbitrary, and the request is answered with status 0 all the same.
TEST_F(AgentMgr, StopAgentIsAnsweredBeforeTheSignal) {
    Start();
    Message* m = Ask(103, "((string) \"anything\")", "4.1.1.9", "1.2.3.1");
    EXPECT_EQ(MessageReplyGetStatus(m), 0u);
    EXPECT_EQ(g_interrupted, 1);
    MessageDelete(m);

    // Asynchronously the reply is handed over before the signal.
    g_interrupted = 0;
    m = MessageRequestCreate(nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, 103);
    MessageRequestSetOwner(m, Id("1.5").get());
    MessageSetSource(m, Id("4.1.1.9").get(), Id("1.2.3.1").get());
    MessageSetDestination(m, Id("4.1.1.2").get(), GetModule("dispatch"));
    AgentMgrRequest(manager_, m);
    // The reply is still in the queue and is left there for TearDown to delete, unlike the
    // directly answered message above.
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(MessageReplyGetStatus(g_replies.front()), 0u);
    EXPECT_EQ(g_interrupted, 1);
}

TEST_F(AgentMgr, InstallCallbackRunsInsteadOfTheFirstPing) {
    // Static because a lambda passed as a plain function pointer cannot capture a local variable.
    // It also outlives the test, so it is cleared in case the test is repeated in one run.
    static std::string seen;
    seen.clear();
    AgentMgrSetup(1, [](ObjVal*, ObjVal* params) {
        seen = Print(params);
        return 0;
    });
    Start("((string) \"secret\")");
    EXPECT_EQ(seen, "((string) \"secret\")");
    EXPECT_TRUE(g_requests.empty()) << "no ping while installing";
}

TEST_F(AgentMgr, OrdinaryAgentPingsAndTracesWhileTheServerIsUnreachable) {
    // The setting is text and in seconds; "10" becomes the 10000 milliseconds expected of the
    // timer below.
    Configure("Ping frequency (sec)", "((string) \"10\")");
    qor::ClockSetMillis(0);
    Start();
    ASSERT_EQ(g_requests.size(), 1u);
    Message* ping = g_requests.front();
    EXPECT_EQ(MessageRequestGetCommand(ping), 105u);
    EXPECT_EQ(MessageGetSecurityLvl(ping), 4u);
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetDestination(ping, &agent, &adapter);
    EXPECT_EQ(Text(agent), "12.1.1");
    EXPECT_EQ(Text(adapter), "1.2.3.1");
    EXPECT_EQ(Print(MessageGetValue(ping)), "((objid) 8.0)");
    EXPECT_EQ(Text(MessageRequestGetOwner(ping)), "2.1.1.4.1.1.2.1.2.3.1");
    EXPECT_EQ(TimerRemaining(), 10000u) << "the ping timer";

    const int before = StaticTraceCount();
    qortest::Logged(kLogModuleAgentMgr);
    // Each round fails the waiting ping, moves the clock to the end of the 10 second period and
    // lets the timer send another. After three rounds one unanswered ping is left in the queue.
    for (int i = 0; i < 3; ++i) {
        AnswerPings(kReplyTimedOut);
        qor::ClockSetMillis(qor::ClockMillis() + 10000);
        TimerCheck();  // the next ping
    }
    EXPECT_EQ(StaticTraceCount(), before + 1) << "three failures raise the count once";
    const std::vector<std::string> logged = qortest::Logged(kLogModuleAgentMgr);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].substr(0, 7), "55/7/4:");
    AnswerPings(kReplyIllegalDestination);
    AnswerPings(kReplyOk);
    EXPECT_EQ(StaticTraceCount(), before + 1) << "lowered, and raised for an hour";
    AnswerPings(kReplyOk);
    EXPECT_EQ(StaticTraceCount(), before + 1);
}

TEST_F(AgentMgr, CentralServerKeepsThePingTable) {
    // Naming the local agent's own id makes it the central server. It then records the pings of
    // others instead of sending any.
    Configure("Verdanth Agent", "((objid) 4.1.1.2)");
    Row("PingDBase/PingTable", "((objid) 4.1.1.5 (objid) 8.0)");
    Start();
    EXPECT_TRUE(g_requests.empty()) << "the central server pings nobody";
    EXPECT_EQ(TimerRemaining(), 0xFFFFFFFFu) << "and has no ping timer";
    // An entry holds agent, version, time of the last ping and a flag for being present. The
    // stored row has no time, so the entry loaded at the start carries the start time.
    EXPECT_EQ(Answer(106, "()"),
              "0 ((objval) ((objid) 4.1.1.5 (objid) 8.0 (time) 1000000.000000 (int) 1))");

    addSeconds(10);
    // A ping without a value is recorded as version 1.0, while one with a value of the wrong type
    // is refused and leaves no row.
    EXPECT_EQ(Answer(105, "()", "4.1.1.6", "1.2.3.1"), "0 ()");
    EXPECT_EQ(Answer(105, "((objid) 8.0)", "4.1.1.7", "1.2.3.1"), "0 ()");
    EXPECT_EQ(Answer(105, "((objid) 9.0)", "4.1.1.7", "1.2.3.1"), "0 ()");
    EXPECT_EQ(Answer(105, "((string) \"x\")", "4.1.1.8", "1.2.3.1"), "33 ()");
    EXPECT_EQ(Rows("PingDBase/PingTable"),
              "((objid) 4.1.1.5 (objid) 8.0)\n((objid) 4.1.1.6 (objid) 1.0)\n"
              "((objid) 4.1.1.7 (objid) 8.0)\n")
        << "a second ping keeps the first version and writes no row";
    EXPECT_EQ(Answer(109, "((objid) 4.1.1.7)"), "0 ((objid) 8.0)");
    // The server's own id is answered with 8.0 although no ping came from it; an agent nobody has
    // heard of gives 0.0 with status 0.
    EXPECT_EQ(Answer(109, "((objid) 4.1.1.2)"), "0 ((objid) 8.0)");
    EXPECT_EQ(Answer(109, "((objid) 4.1.1.99)"), "0 ((objid) 0.0)");
    EXPECT_EQ(Answer(109, "()"), "31 ()");

    // 301 s later everyone with a version is absent; "1.0" never is.
    addSeconds(301);
    EXPECT_EQ(Answer(106, "()"),
              "0 ((objval) ((objid) 4.1.1.5 (objid) 8.0 (time) 1000000.000000 (int) 0) "
              "(objval) ((objid) 4.1.1.6 (objid) 1.0 (time) 1000010.000000 (int) 1) "
              "(objval) ((objid) 4.1.1.7 (objid) 8.0 (time) 1000010.000000 (int) 0))");
    EXPECT_EQ(Answer(105, "((objid) 8.0)", "4.1.1.5", "1.2.3.1"), "0 ()");
    EXPECT_NE(Answer(106, "()").find("(objid) 4.1.1.5 (objid) 8.0 (time) 1000311.000000 (int) 1"),
              std::string::npos)
        << "alive again after its next ping";

    // Removes the agent from the stored table and from the list in memory. The stored rows keep
    // their order, while in memory 5, 6, 7 becomes 7, 6.
    EXPECT_EQ(Answer(107, "((objid) 4.1.1.5)"), "0 ()");
    EXPECT_EQ(Rows("PingDBase/PingTable"),
              "((objid) 4.1.1.6 (objid) 1.0)\n((objid) 4.1.1.7 (objid) 8.0)\n");
    EXPECT_EQ(Answer(106, "()"),
              "0 ((objval) ((objid) 4.1.1.7 (objid) 8.0 (time) 1000010.000000 (int) 0) "
              "(objval) ((objid) 4.1.1.6 (objid) 1.0 (time) 1000010.000000 (int) 1))")
        << "the last entry took the place of the removed one";
}

// The same requests against the local-database adapter on stores loaded
// from the texts of a run folder: the paths and rows fit its tables.
class AgentMgrOnStores : public AgentMgr {
  protected:
    const AdapterService* DatabaseService() override { return &LocalDBaseService; }

    // 802 through the database adapter, as text.
    std::string Select(const char* path) {
        // Create hands out a pointer to the message's own value, which is filled in place. The
        // request is sent in the name of manager_, so Start must have run.
        ObjVal* value = nullptr;
        Message* m = MessageRequestCreate(&value);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, 802);
        MessageRequestSetOwner(m, Id("2.1.1.4.1.1.2.1.2.3.1").get());
        MessageSetDestination(m, Id("4.1.1.2").get(), GetModule("localdatabase"));
        UniquePtr<ObjVal> p{qortest::Parse(path)};
        ObjValCpy(value, p.get());
        DispatchRequestDirect(manager_, m);
        std::string out =
            std::to_string(MessageReplyGetStatus(m)) + " " + Print(MessageGetValue(m));
        MessageDelete(m);
        return out;
    }
};

// The table descriptions give key counts of 2, 3 and 1, the same as the in-memory tables. They and
// the startup rows are loaded before Start, since the manager reads them while it is installed.
TEST_F(AgentMgrOnStores, StartUpTableAccessAndPingRowsGoThroughTheDatabaseAdapter) {
    ASSERT_TRUE(qortest::LoadStoreText(
        "dicts",
        "((objid) 4.1.1.1) = (((objval) (relational (string) \"ConfigDBase\" (uint) 0 (objval) "
        "((objval) ((string) \"StartupTable\" (uint) 0 (objval) ((objval) ((string) "
        "\"startup\" (uint) 2 (objval) ((objval) (atom (string) \"adapter\" (objid) 0) (objval) "
        "(atom (string) \"seq\" (int) 0) (objval) (atom (string) \"command\" (uint) 0) (objval) "
        "(atom (string) \"data\" (objval) ())))))))))\n"
        "((objid) 4.1.1.2) = (((objval) (relational (string) \"PermissionDBase\" (uint) 0 "
        "(objval) ((objval) ((string) \"AgentAccess\" (uint) 0 (objval) ((objval) ((string) "
        "\"agtacrec\" (uint) 3 (objval) ((objval) (atom (string) \"target\" (objid) 0) (objval) "
        "(atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"adapter\" (objid) "
        "0)))))))))\n"
        "((objid) 4.1.1.3) = (((objval) (relational (string) \"PingDBase\" (uint) 0 (objval) "
        "((objval) ((string) \"PingTable\" (uint) 0 (objval) ((objval) ((string) \"pingrec\" "
        "(uint) 1 (objval) ((objval) (atom (string) \"agent\" (objid) 0) (objval) (atom "
        "(string) \"version\" (objid) 0)))))))))\n"));
    ASSERT_TRUE(qortest::LoadStoreText(
        "startup",
        "((objid) 1.2.3.1 (int) 2) = (((uint) 0 (objval) ((objid) 1.2.5.2 (objid) 1.2.3.9 "
        "(objval) ())))\n"
        "((objid) 1.2.3.1 (int) 1) = (((uint) 0 (objval) ((objid) 1.2.5.1 (objid) 1.2.3.9 "
        "(objval) ())))\n"
        "((objid) 1.2.5.1 (int) 1) = (((uint) 77 (objval) ((string) \"x\")))\n"));
    Configure("Verdanth Agent", "((objid) 4.1.1.2)");
    Start();
    // The real database adapter does not write to g_events, so these come from the recorder. The
    // second instance starts only after the first has had its configuration.
    std::vector<std::string> started;
    for (const std::string& e : g_events)
        if (e.rfind("init", 0) == 0 || e.rfind("config", 0) == 0) started.push_back(e);
    EXPECT_EQ(started,
              (std::vector<std::string>{"init 1.2.5.1 ()", "config 1.2.5.1 77 ((string) \"x\")",
                                        "init 1.2.5.2 ()"}));

    // Sent as a remote agent, so this one command has to leave both a startup row and an access
    // row, which the two selects check.
    EXPECT_EQ(
        Answer(104, "((objid) 1.2.5.130 (objid) 1.2.3.9 (objval) ((int) 5))", "4.1.1.9", "1.2.3.1"),
        "0 ()");
    EXPECT_EQ(
        Select("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 "
               "(int) 130))"),
        "0 ((objval) ((objid) 1.2.3.1 (int) 130 (uint) 0 (objval) ((objid) 1.2.5.130 "
        "(objid) 1.2.3.9 (objval) ((int) 5))))");
    // One empty list for each of the table's three keys, which selects the whole table.
    EXPECT_EQ(Select("((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) ((objval) () "
                     "(objval) () (objval) ()))"),
              "0 ((objval) ((objid) 1.2.5.130 (objid) 4.1.1.9 (objid) 1.2.3.1))");
    EXPECT_EQ(Answer(101, "((objid) 1.2.5.130)"), "0 ()");
    // The wildcard in place of the sequence number fetches the manager's remaining startup rows,
    // so one answer shows both that 130 is gone and that 1 and 2 are still there.
    const std::string startup = Select(
        "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 "
        "(objval) ()))");
    EXPECT_EQ(startup.find("(int) 130"), std::string::npos) << startup;
    EXPECT_NE(startup.find("(int) 1 (uint) 0"), std::string::npos) << "the configured rows stay";
    EXPECT_NE(startup.find("(int) 2 (uint) 0"), std::string::npos);
    EXPECT_EQ(Select("((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) ((objval) () "
                     "(objval) () (objval) ()))"),
              "0 ()");

    // The ping row is checked after being written and again after removal, so both paths reach the
    // real store.
    EXPECT_EQ(Answer(105, "((objid) 8.0)", "4.1.1.7", "1.2.3.1"), "0 ()");
    EXPECT_EQ(Select("((string) \"PingDBase\" (string) \"PingTable\" (objval) ((objval) ()))"),
              "0 ((objval) ((objid) 4.1.1.7 (objid) 8.0))");
    EXPECT_EQ(Answer(107, "((objid) 4.1.1.7)"), "0 ()");
    EXPECT_EQ(Select("((string) \"PingDBase\" (string) \"PingTable\" (objval) ((objval) ()))"),
              "0 ()");
}

}  // namespace
