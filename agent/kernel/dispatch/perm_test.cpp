/*
 * Runs the permission checks against store files in a scratch folder and compares both the answers
 * and the log events. A test normally calls Init, which loads the dictionary and rows as text and
 * runs PermissionInit, then sends requests through Check. SIGINT is caught and counted, so a stop
 * of the agent shows up as a number. Reading events with Logged also uses them up, so a later read
 * sees just what was logged since. The last test goes through the real dispatcher instead of
 * calling the checks directly.
 */
#include "agent/kernel/dispatch/perm.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/peerfold.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/services/dbaseser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

// Describes one database with one table group, whose single table agtacrec has the atoms target,
// agent and adapter, in the order in which the lookup builds its key.
const char* const kPermissionDb =
    "((objid) 4.1.1.2) = (((objval) ((string) \"PermissionDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"AgentAccess\" (uint) 0 (objval) ("
    "  (objval) ((string) \"agtacrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"target\" (objid) 0) (objval) (atom (string) \"agent\" (objid) 0)"
    "   (objval) (atom (string) \"adapter\" (objid) 0)))))))))\n";

// Route (1.2.3.4) may be reached by the timer of agent 4.1.1.9.
const char* const kRows = "((objid) 1.2.3.4 (objid) 4.1.1.9 (objid) 1.2.3.9) = (())\n";

// A plain int is enough: raise runs the handler in the calling thread before it returns.
int g_sigints = 0;
void CountSigint(int) {
    ++g_sigints;
}

// The stores and the signal handler are set up once for the suite; the scratch folder, local agent
// and permission state are renewed for each test.
class Permissions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
        GetModule("dispatch");
        // Without this handler the default action of SIGINT would end the test process at the
        // first start-up fault. The previous action is kept in old_ and put back after the suite.
        struct sigaction sa {};
        sa.sa_handler = CountSigint;
        sigaction(SIGINT, &sa, &old_);
    }
    static void TearDownTestSuite() {
        sigaction(SIGINT, &old_, nullptr);
        EXPECT_EQ(FDQORIOExit(), 1);
        FireExit();
        QORLogExit();
    }
    void SetUp() override {
        scratch_ = std::make_unique<qortest::Scratch>(qortest::kEnter);
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        g_sigints = 0;
    }
    void TearDown() override {
        // Closes the access tables before the scratch folder that holds their files is dropped.
        EXPECT_EQ(PermissionExit(), 0);
        ResetLocalRobot(nullptr);
        scratch_.reset();
    }

    // A run folder with the permission database and the given rows; the
    // events of PermissionInit.
    std::vector<std::string> Init(const char* dicts = kPermissionDb, const char* rows = kRows) {
        // EXPECT is used because ASSERT needs a function returning void. Null rows load no table
        // at all, whereas an empty text loads one without rows.
        EXPECT_TRUE(qortest::LoadStoreText("dicts", dicts));
        if (rows != nullptr) {
            EXPECT_TRUE(qortest::LoadStoreText("agtacrec", rows));
        }
        // Drops what loading logged, so the returned events are those of PermissionInit alone. Its
        // return value goes to result_.
        qortest::capturedEvents.clear();
        result_ = PermissionInit();
        return qortest::Logged(kLogModulePermissions);
    }

    // A request at a security level from adapter `from` of `agent` to `to`.
    static UniquePtr<Message> Request(uint32_t level, const char* agent, const char* from,
                                      const char* to) {
        UniquePtr<Message> m{MessageRequestCreate(nullptr)};
        UniquePtr<ObjId> a{ObjIdCreate(agent)}, f{ObjIdCreate(from)}, t{ObjIdCreate(to)};
        UniquePtr<ObjId> local{ObjIdCreate("4.1.1.2")}, owner{ObjIdCreate("1.5")};
        MessageRequestSetOwner(m.get(), owner.get());
        MessageSetSource(m.get(), a.get(), f.get());
        MessageSetDestination(m.get(), local.get(), t.get());
        MessageSetSecurityLvl(m.get(), level);
        return m;
    }
    static UniquePtr<ObjVal> Format(int flag = -1) {
        // Three elements carry no answer flag, so the default of -1 leaves the decision to the
        // level rules. A flag of 0 or more becomes the fourth element.
        UniquePtr<ObjVal> f{
            qortest::Parse("((objid) 3.2.1.2.3.4 (objval) ((string) \"test\") (uint) 2147483647)")};
        if (flag >= 0) ObjValGrowUInt(f.get(), static_cast<uint32_t>(flag));
        return f;
    }
    int Check(uint32_t level, const char* agent, const char* from, const char* to) {
        // Both temporaries live until the end of the full expression, so format and request
        // outlast the call.
        return PermissionCheck(Format().get(), Request(level, agent, from, to).get());
    }

    std::unique_ptr<qortest::Scratch> scratch_;
    int result_ = 0;
    static struct sigaction old_;
};
// The static member needs this definition outside the class, and the word struct is required
// because sigaction also names a function.
struct sigaction Permissions::old_ {};

TEST_F(Permissions, TheSecurityLevelDecides) {
    ASSERT_EQ(Init(), std::vector<std::string>{});
    EXPECT_EQ(result_, 0);
    struct Case {
        uint32_t level;
        const char* agent;
        const char* from;
        const char* to;
        int permitted;
        // For a refused case, null leaves the text unchecked, but exactly one record is still
        // expected.
        const char* logged;  // event/audience/severity: text, or null
    };
    const Case cases[] = {
        {1, "4.1.1.9", "1.2.3.9", "1.2.3.26", 1, nullptr},
        {1, "4.1.1.9", "1.2.3.9", "1.2.3.27", 1, nullptr},
        {1, "4.1.1.9", "1.2.3.9", "1.2.3.9", 0,
         "21/5/4: Permissions: unprotected request from timer of agent 4.1.1.9 (owner 1.5, rights "
         "2147483647 on 3.2.1.2.3.4) to timer"},
        {4, "4.1.1.2", "1.2.3.25", "1.2.3.4", 1, nullptr},
        {2, "4.1.1.9", "1.2.3.9", "1.2.3.4", 1, nullptr},
        {16, "4.1.1.9", "1.2.3.9", "1.2.3.4", 1, nullptr},
        {4, "4.1.1.9", "1.2.3.22", "1.2.3.4", 0,
         "14/5/4: Permissions: untrusted adapter guaranty of agent 4.1.1.9 (owner 1.5) asked test "
         "with rights 2147483647 on 3.2.1.2.3.4 of route"},
        {4, "4.1.1.8", "1.2.3.9", "1.2.3.4", 0, nullptr},
        {4, "4.1.1.9", "1.2.3.9", "1.2.3.17", 0, nullptr},
        {8, "4.1.1.9", "1.2.3.9", "1.2.3.21", 1, nullptr},
        {8, "4.1.1.9", "1.2.3.21", "1.2.3.26", 0,
         "22/5/4: Permissions: request from LocalKeyExchangeAdapter of agent 4.1.1.9 (owner 1.5) "
         "to Local Certificate Manager classified illegally"},
        {3, "4.1.1.2", "1.2.3.9", "1.2.3.4", 0,
         "23/5/4: Permissions: security level 3 not supported for timer of agent 4.1.1.2 (owner "
         "1.5) to route"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.level, c.agent, c.from, c.to), c.permitted)
            << c.level << " " << c.agent << " " << c.from << " " << c.to;
        const std::vector<std::string> logged = qortest::Logged(kLogModulePermissions);
        if (c.permitted) {
            EXPECT_EQ(logged, std::vector<std::string>{}) << c.level << " " << c.to;
        } else {
            // ASSERT protects logged[0] below. One record is right for level 4 too: the table has
            // a row, so the integrity check adds nothing.
            ASSERT_EQ(logged.size(), 1u) << c.level << " " << c.to;
            if (c.logged != nullptr) {
                EXPECT_EQ(logged[0], c.logged);
            }
        }
    }
    UniquePtr<ObjId> route{ObjIdCreate("1.2.3.4")}, agent{ObjIdCreate("4.1.1.9")},
        timer{ObjIdCreate("1.2.3.9")};
    EXPECT_EQ(PermissionInAgentAccess(route.get(), agent.get(), timer.get()), 1);
    // The route is the destination in the row, not the source adapter, so this key is not found.
    EXPECT_EQ(PermissionInAgentAccess(route.get(), agent.get(), route.get()), 0);
    EXPECT_EQ(g_sigints, 0);
}

// Refusals of one kind for one agent are folded (its flood of requests must
// not rewrite the log): ten a second, then one record for the rest; another
// agent's refusals are logged as before.
TEST_F(Permissions, RepeatedRefusalsOfOneAgentAreFolded) {
    ASSERT_EQ(Init(), std::vector<std::string>{});
    // A fixed clock keeps all 26 refusals below within the same second; on a running clock the
    // counts could vary.
    ClockSetMillis(7000);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(Check(1, "4.1.1.7", "1.2.3.9", "1.2.3.9"), 0);
    EXPECT_EQ(Check(1, "4.1.1.6", "1.2.3.9", "1.2.3.9"), 0);
    std::vector<std::string> logged = qortest::Logged(kLogModulePermissions);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& e) {
                                return e.starts_with("21/5/4:") &&
                                       e.find("agent 4.1.1.7 ") != std::string::npos;
                            }),
              kFoldPerSecond);
    EXPECT_EQ(logged.size(), static_cast<size_t>(kFoldPerSecond) + 1);
    // Of 25 refusals, ten were logged, which leaves 15 held.
    EXPECT_EQ(PeerEventsHeld(), 15u);
    ClockAdvance(1000);
    EXPECT_EQ(Check(1, "4.1.1.7", "1.2.3.9", "1.2.3.9"), 0);
    EXPECT_EQ(qortest::Logged(kLogModulePermissions).size(), 1u);  // a new second
    EXPECT_EQ(PeerEventsHeld(), 0u);
    // Fold and clock are shared by the whole process, so both are put back for the tests that
    // follow.
    PeerEventFlush();
    ClockReset();
}

TEST_F(Permissions, TheFormatsAnswerFlagComesFirst) {
    Init();
    // From the local agent at level 4, so the level rules would permit it: each refusal below must
    // come from the flag.
    auto request = Request(4, "4.1.1.2", "1.2.3.9", "1.2.3.4");
    EXPECT_EQ(SessionCheck(Format().get()), 1);
    EXPECT_EQ(SessionCheck(Format(0).get()), 1);
    EXPECT_EQ(SessionCheck(Format(21).get()), 0);
    EXPECT_EQ(PermissionCheck(Format(0).get(), request.get()), 1);
    EXPECT_EQ(PermissionCheck(Format(7).get(), request.get()), 0);
    EXPECT_EQ(PermissionCheck(Format(21).get(), request.get()), 0);
    // The fourth element is the string "0", not a number. It counts as 0xFFFFFFFF and refuses,
    // although its text reads as zero.
    UniquePtr<ObjVal> text{
        qortest::Parse("((objid) 3.2.1.2.3.4 (objval) () (uint) 1 (string) \"0\")")};
    EXPECT_EQ(PermissionCheck(text.get(), request.get()), 0);
    // Refusals by the flag leave no record, unlike those by the level rules.
    EXPECT_EQ(qortest::Logged(kLogModulePermissions), std::vector<std::string>{});
}

TEST_F(Permissions, StartUpStopsTheAgentWithoutAUsableAccessTable) {
    struct Case {
        const char* dicts;
        const char* rows;
        int result;
        std::vector<std::string> logged;
    };
    const std::string fatal = "20/4/16: Permissions: fatal error";
    // The cases fail one step later each time: no record under the key, another database name,
    // another table group, then an access table without rows, first loaded empty and then not
    // loaded at all. Just the first makes PermissionInit return -1.
    const Case cases[] = {
        {"((objid) 4.1.1.1) = (((objval) ((string) \"Other\" (uint) 0 (objval) ())))\n",
         nullptr,
         -1,
         {"9/6/32: Permissions: no dictionary database"}},
        {"((objid) 4.1.1.2) = (((objval) ((string) \"Elsewhere\" (uint) 0 (objval) ())))\n",
         nullptr,
         0,
         {"11/4/16: Permissions: no access database", fatal}},
        {"((objid) 4.1.1.2) = (((objval) ((string) \"PermissionDBase\" (uint) 0 (objval) ("
         "(objval) ((string) \"Other\" (uint) 0 (objval) ())))))\n",
         nullptr,
         0,
         {"12/4/16: Permissions: no access table AgentAccess", fatal}},
        {kPermissionDb, "", 0, {"13/4/16: Permissions: access table AgentAccess is empty", fatal}},
        {kPermissionDb,
         nullptr,
         0,
         {"13/4/16: Permissions: access table AgentAccess is empty", fatal}},
    };
    for (const Case& c : cases) {
        // Removes the table files of the previous case, so null rows really start without a table.
        // Removing a file that does not exist is no error.
        fs::remove("agtacrec.idx");
        fs::remove("agtacrec.val");
        g_sigints = 0;
        EXPECT_EQ(Init(c.dicts, c.rows), c.logged) << c.dicts;
        EXPECT_EQ(result_, c.result);
        EXPECT_EQ(g_sigints, 1);
        // Without a usable table nothing from another agent is permitted.
        EXPECT_EQ(Check(4, "4.1.1.9", "1.2.3.9", "1.2.3.4"), 0);
        // The refused check ran the integrity test again, but at run time that logs without
        // raising a second SIGINT.
        EXPECT_EQ(g_sigints, 1);
        qortest::capturedEvents.clear();
    }
    // A fresh run folder gets an empty access table.
    EXPECT_TRUE(fs::exists("agtacrec.idx"));
}

TEST_F(Permissions, RowsCountFromTheNextCheckAndAnEmptiedTableOnlyRefuses) {
    Init();
    // The local database adapter stores and erases rows meanwhile.
    UniquePtr<ObjVal> db{_ObjValCreate()};
    ASSERT_EQ(DBaseInit(db.get(), nullptr), 0);
    // Sends one command straight to the database adapter and returns the reply status, 0 for
    // success. The parsed text is copied into the value that belongs to the request.
    auto ask = [&](uint32_t command, const char* value) {
        ObjVal* v = nullptr;
        UniquePtr<Message> m{MessageRequestCreate(&v)};
        MessageRequestSetCommand(m.get(), command);
        UniquePtr<ObjVal> parsed{qortest::Parse(value)};
        ObjValCpy(v, parsed.get());
        DBaseRequestDirect(db.get(), m.get());
        return MessageReplyGetStatus(m.get());
    };
    // The same request is refused here and permitted after the store below, with no new
    // PermissionInit in between.
    EXPECT_EQ(Check(4, "4.1.1.7", "1.2.3.1", "1.2.3.9"), 0);
    EXPECT_EQ(Check(4, "4.1.1.9", "1.2.3.9", "1.2.3.4"), 1);
    ASSERT_EQ(ask(kDbStore,
                  "((objval) ((string) \"PermissionDBase\" (string) \"AgentAccess\") "
                  "(objval) ((objval) ((objid) 1.2.3.9 (objid) 4.1.1.7 (objid) "
                  "1.2.3.1)))"),
              0u);
    EXPECT_EQ(Check(4, "4.1.1.7", "1.2.3.1", "1.2.3.9"), 1);
    EXPECT_EQ(Check(4, "4.1.1.7", "1.2.3.4", "1.2.3.9"), 0);
    EXPECT_EQ(Check(4, "4.1.1.9", "1.2.3.9", "1.2.3.4"), 1);

    // Three empty patterns select every row, both the loaded and the stored one, and leave the
    // table empty.
    ASSERT_EQ(ask(kDbErase,
                  "((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) "
                  "((objval) () (objval) () (objval) ()))"),
              0u);
    qortest::capturedEvents.clear();
    EXPECT_EQ(Check(4, "4.1.1.9", "1.2.3.9", "1.2.3.4"), 0);
    const std::vector<std::string> logged = qortest::Logged(kLogModulePermissions);
    // The integrity fault comes first, as the table is checked before the refusal is logged.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "13/4/16: Permissions: access table AgentAccess is empty");
    EXPECT_EQ(logged[1].substr(0, 7), "14/5/4:");
    EXPECT_EQ(g_sigints, 0);
    EXPECT_EQ(Check(4, "4.1.1.2", "1.2.3.9", "1.2.3.4"), 1);  // local requests go on
    DBaseExit(db.get(), nullptr);
}

// The gate of the dispatcher with this unit's answers.
std::vector<uint32_t> g_replies;
// Stands in the reply slot and so owns the message: it must delete it after noting the status.
int KeepStatus(Message* m) {
    g_replies.push_back(MessageReplyGetStatus(m));
    MessageDelete(m);
    return 0;
}

TEST_F(Permissions, TheDispatcherGateAsksThisUnit) {
    Init();
    UniquePtr<ObjId> route{ObjIdCreate("1.2.3.4")};
    (void)AdapterTypeRegister(route.get(), &LocalDBaseService);  // any adapter type will do
    // Directs replies to KeepStatus, which makes the outcome of each request readable from
    // g_replies.
    ASSERT_EQ(DispatchSetup(kDispatchSlotReply, KeepStatus), 0);
    DispatchSetupPermission(SessionCheck, PermissionCheck);
    DispatchInit();
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.4"), 0);
    ASSERT_EQ(DispatchInstallAdapter(route.get(), object.get(), nullptr), 0);

    auto send = [&](const char* agent, const char* from) {
        UniquePtr<Message> m = Request(4, agent, from, "1.2.3.4");
        MessageRequestSetCommand(m.get(), kDbSelectOne);
        UniquePtr<ObjVal> path{qortest::Parse("((string) \"x\" (string) \"y\")")};
        MessageSetValue(m.get(), path.get());
        // Release passes ownership to the dispatcher; the request must not be touched afterwards.
        DispatchModuleRequest(m.release());
    };
    send("4.1.1.9", "1.2.3.9");  // permitted: the adapter answers (no such database)
    send("4.1.1.9", "1.2.3.22");
    EXPECT_EQ(g_replies, (std::vector<uint32_t>{803, 20}));
    DispatchDeleteAdapter(route.get());
    DispatchExit();
}

}  // namespace
