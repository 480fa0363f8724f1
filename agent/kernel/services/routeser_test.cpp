/*
 * Drives the route adapter through its direct request entry, against a real local database, engine
 * and TCP sockets. The fixture installs the database once and the route adapter on each Start;
 * Stop removes only the latter, so a restart finds the tables as they were left. Ask sends one
 * command and returns status and value as text, which the tests compare with expected text put
 * through the same printer. Several tests also ask the routing layer directly, to see that the
 * tables and the running state agree.
 */
#include "agent/kernel/services/routeser.h"

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/engine/oveng.h"
#include "agent/kernel/services/dbaseser.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/storetext.h"
#include "tests/support/tcppeer.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

// The route tables' dictionary: connection rows keyed by name, aliases by
// both fields.
std::string Table(const char* group, const char* file, int keys, const char* atoms) {
    // The keys argument says how many fields make up a row's key: 1 for a connection's name, 2 for
    // an alias with its connection.
    return std::string(" (objval) ((string) \"") + group +
           "\" (uint) 0 (objval) ((objval) ((string) \"" + file + "\" (uint) " +
           std::to_string(keys) + " (objval) (" + atoms + "))))";
}
// The atoms stand in the order in which the adapter reads a row's items: name, row, address,
// properties.
const std::string kConnectionAtoms =
    "(objval) (atom (string) \"name\" (string) \"\") (objval) (atom (string) \"row\" (string) "
    "\"\") "
    "(objval) (atom (string) \"address\" (string) \"\") (objval) (atom (string) \"properties\" "
    "(objval) ())";
std::string Dicts(bool withAliases) {
    // The parentheses opened here are closed by the return line, so further tables have to be
    // added in between.
    std::string d = "((objid) 4.1.1.5) = (((objval) ((string) \"routedbase\" (uint) 0 (objval) (" +
                    Table("Properties", "proprec", 1,
                          "(objval) (atom (string) \"name\" (string) \"\") (objval) (atom "
                          "(string) \"value\" (objval) ())") +
                    Table("Outgoing", "outrec", 1, kConnectionAtoms.c_str()) +
                    Table("Incoming", "inrec", 1, kConnectionAtoms.c_str());
    // Without this table, requests for aliases fail in the database, which is what
    // TableFailuresAreLogged relies on.
    if (withAliases)
        d += Table("routetable", "routerec", 2,
                   "(objval) (atom (string) \"alias\" (string) \"\") (objval) (atom (string) "
                   "\"connection\" (string) \"\")");
    return d + "))))\n";
}

UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

// The user pointer is the pipe's read end, an int in the fixture, so it outlives the handler.
int NameSocket(EngineHandler* block, void* user) {
    return EngineSetSocket(block, *static_cast<int*>(user));
}

class RouteAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
        const char* root = std::getenv("QOR_TEST_TMP");
        // Process id and test name keep tests that run side by side out of each other's directory.
        dir_ = fs::path(root ? root : "/tmp") /
               ("routeser_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        home_ = fs::current_path();
        fs::current_path(dir_);
        // AgentIdsInLogTexts expects this id to be shown as "localhost".
        ASSERT_EQ(SetLocalRobot("12.1.1"), 0);
        (void)AdapterTypeRegister(Id("1.2.3.17").get(), &LocalDBaseService);
        (void)AdapterTypeRegister(Id("1.2.3.4").get(), &RouteService);
        ASSERT_EQ(DispatchSetup(kDispatchSlotRequestDirect, DispatchModuleRequestDirect), 0);
        ASSERT_EQ(OvEngineInit(), 0);
        ASSERT_EQ(pipe(pipe_), 0);
        Engine* engine = nullptr;
        OvEngineGetEngine(&engine);
        ASSERT_EQ(EngineCreateHandler(engine, &idle_, NameSocket, nullptr, nullptr, &pipe_[0]), 0);
        ASSERT_EQ(OvEngineStartEngine(), 0);
        TcpSetConnectSchedule(10, 100, 1000);
    }
    void TearDown() override {
        // Takes things down in reverse: first the route adapter, then the database adapter it
        // sends table requests to, then the dispatcher and the engine.
        Stop();
        if (started_) DispatchDeleteAdapter(Id("1.2.3.17").get());
        DispatchExit();
        OvEngineStopEngine();
        Engine* engine = nullptr;
        OvEngineGetEngine(&engine);
        // The handler goes after the engine has stopped and before its pipe is closed, so the
        // engine never waits on a closed descriptor.
        EngineDeleteHandler(engine, &idle_);
        OvEngineExit(0);
        close(pipe_[0]);
        close(pipe_[1]);
        TcpSetConnectSchedule(0, 0, 0);
        // Leaves the directory before it is removed.
        fs::current_path(home_);
        fs::remove_all(dir_);
        ResetLocalRobot(nullptr);
        EXPECT_EQ(FDQORIOExit(), 1);
        FireExit();
        QORLogExit();
    }

    // Installs the local database and the route adapter, as start-up does.
    void Start(bool withAliases = true) {
        // Runs for the first Start of a test only. A later Start finds the database installed, and
        // its withAliases argument then has no effect.
        if (!started_) {
            // A failed ASSERT leaves only Start; the calling test goes on with its next line.
            ASSERT_TRUE(qortest::LoadStoreText("dicts", Dicts(withAliases)));
            DispatchInit();
            UniquePtr<ObjVal> db{_ObjValCreate()};
            ASSERT_EQ(ObjValAddClass(db.get(), "1.2.3.17"), 0);
            ASSERT_EQ(DispatchInstallAdapter(Id("1.2.3.17").get(), db.get(), nullptr), 0);
        }
        // Comes before the install, because the adapter's Init already adds the connections found
        // in the tables.
        ASSERT_EQ(RouteServiceSetConnectTable(0), 0);
        UniquePtr<ObjVal> route{_ObjValCreate()};
        ASSERT_EQ(ObjValAddClass(route.get(), "1.2.3.4"), 0);
        ASSERT_EQ(DispatchInstallAdapter(Id("1.2.3.4").get(), route.get(), nullptr), 0);
        started_ = true;
    }
    // Leaves started_ set and the database installed, so Restart reads back the same tables.
    void Stop() {
        if (!started_) return;
        DispatchDeleteAdapter(Id("1.2.3.4").get());
    }
    void Restart() {
        Stop();
        Start();
    }

    // Runs a command; its status and reply value as text. Checks the reply
    // version where it is fixed.
    std::pair<uint32_t, std::string> Ask(uint32_t command, const std::string& value) {
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        // Differs from the 1 expected below, so the check shows that the service set the reply's
        // version and did not just keep the request's.
        MessageRequestSetVersion(m, 3);
        MessageRequestSetCommand(m, command);
        UniquePtr<ObjVal> parsed{qortest::Parse(value)};
        ObjValCpy(v, parsed.get());
        // The direct entry answers in the same message and leaves it with the caller, so status
        // and value are read from m and m is deleted here.
        RouteServiceRequestDirect(DispatchGetAdapter(Id("1.2.3.4").get()), m);
        if (command == 1300 || command == 1400 || command == 1700 ||
            MessageReplyGetStatus(m) == 32) {
            EXPECT_EQ(MessageReplyGetVersion(m), 1u);
        }
        // Copied out as text before the message that holds the value is deleted.
        std::pair<uint32_t, std::string> out{MessageReplyGetStatus(m),
                                             ObjValToString(MessageGetValue(m))};
        MessageDelete(m);
        return out;
    }
    // Parsing and printing the expected text makes spacing irrelevant in the comparisons.
    static std::string T(const std::string& text) {
        UniquePtr<ObjVal> v{qortest::Parse(text)};
        return ObjValToString(v.get());
    }
    void Pump(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) OvEngineHandleEvent(10);
    }

    fs::path dir_, home_;
    bool started_ = false;
    int pipe_[2] = {-1, -1};
    EngineHandler* idle_ = nullptr;
};

TEST_F(RouteAdapter, AddedConnectionsAreStoredAndRunning) {
    Start();
    EXPECT_EQ(Ask(1800, "()"), std::make_pair(0u, T("()")));
    const int port = qortest::FreePort();
    const std::string listen = "P:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Ask(1920,
                  "((int) 1 (string) \"12.1.5\" (string) \"0\" (string) \"A:10.0.0.7:6000\" "
                  "(objval) ((string) \"idletimeout\" (objval) ((int) 5000)))")
                  .first,
              0u);
    // Adding an Outgoing connection creates its record but does not open it.
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.5"), kRouteClosed);
    EXPECT_EQ(Ask(1920, "((int) 0 (string) \"listen\" (string) \"0\" (string) \"" + listen +
                            "\" (objval) ())")
                  .first,
              0u);
    EXPECT_EQ(RouteStateOf(kRouteIncoming, "listen"), kRouteAccepting);
    // It listens at once.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so this succeeds without an
    // accept having run first.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);

    // The Incoming row comes back as stored: the address keeps its prefix and the empty property
    // list gains no status.
    EXPECT_EQ(Ask(1931, "((int) 0)").second,
              T("((objval) ((string) \"listen\" (string) \"0\" (string) \"" + listen +
                "\" (objval) ()))"));
    // Outgoing rows show the live properties, status first.
    const std::string out =
        "(objval) ((string) \"12.1.5\" (string) \"0\" (string) \"A:10.0.0.7:6000\" (objval) "
        "((string) \"status\" (objval) ((string) \"Closed\") (string) \"idletimeout\" (objval) "
        "((int) 5000)))";
    EXPECT_EQ(Ask(1931, "((int) 1)").second, T("(" + out + ")"));
    // The same list as the fourth item of the row above, but not nested in a row.
    EXPECT_EQ(Ask(1934, "((int) 1 (string) \"12.1.5\")").second,
              T("((string) \"status\" (objval) ((string) \"Closed\") (string) \"idletimeout\" "
                "(objval) ((int) 5000))"));

    // Deleting takes it out of the table and the layer.
    EXPECT_EQ(Ask(1930, "((int) 1 (string) \"12.1.5\")").first, 0u);
    // Here -1 means that the layer has no such record.
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.5"), -1);
    EXPECT_EQ(Ask(1931, "((int) 1)").second, T("()"));
}

TEST_F(RouteAdapter, TablesRebuildTheLayerAtTheNextStart) {
    Start();
    const std::string listen = "P:DEST_ANY:" + std::to_string(qortest::FreePort());
    Ask(1920,
        "((int) 1 (string) \"12.1.2\" (string) \"0\" (string) \"A:127.0.0.1:1\" (objval) ())");
    Ask(1920,
        "((int) 1 (string) \"12.1.3\" (string) \"0\" (string) \"A:127.0.0.1:2\" (objval) ())");
    Ask(1920,
        "((int) 0 (string) \"listen\" (string) \"0\" (string) \"" + listen + "\" (objval) ())");
    Ask(1911, "((string) \"default\" (string) \"12.1.2\")");
    // This alias is added through the other add command and deleted again, so neither the listing
    // nor the restarted layer should show it.
    Ask(1910, "((string) \"12.1.9\" (string) \"12.1.3\")");
    Ask(1912, "((string) \"12.1.9\" (string) \"12.1.3\")");
    // Taken before the restart, with status and live properties, so the comparison below covers
    // the rebuilt layer as well as the tables.
    const auto show = Ask(1800, "()");
    const auto aliases = Ask(1913, "()");
    EXPECT_EQ(aliases.second, T("((objval) ((string) \"default\" (string) \"12.1.2\"))"));
    Restart();
    EXPECT_EQ(Ask(1800, "()"), show);
    EXPECT_EQ(Ask(1913, "()"), aliases);
    RouteConnection* via = nullptr;
    RouteConnection* direct = nullptr;
    // 12.1.77 has neither a connection nor an alias of its own, so it goes by "default" to 12.1.2.
    // Both lookups must therefore give the same connection object.
    EXPECT_EQ(RouteFindHandler("12.1.77", &via), 0);
    EXPECT_EQ(RouteFindHandler("12.1.2", &direct), 0);
    EXPECT_EQ(via, direct);
    EXPECT_EQ(RouteStateOf(kRouteIncoming, "listen"), kRouteAccepting);
}

TEST_F(RouteAdapter, ValueShapes) {
    Start();
    struct Case {
        uint32_t command;
        const char* value;
        uint32_t status;
        const char* reply;
    };
    // The cases share one adapter, so their order counts: 1936 comes after the junk sent with 1935
    // and shows that the defaults are untouched. The two 1920 cases each miss by one thing, four
    // items for five (31) and a uint for an int (33).
    const Case cases[] = {
        {1931, "((int) 7)", 0, "()"},
        {1300, "()", 31, "()"},
        {1300, "((int) 5)", 33, "()"},
        {1300, "((string) \"12.1.99\")", 1, "()"},  // no such route
        {1700, "((string) \"a\" (string) \"b\")", 31, "()"},
        {1933, "((int) 1 (string) \"a\" (string) \"b\")", 0, "()"},
        {1500, "()", 32, "()"},
        {1920, "((int) 1 (string) \"x\" (string) \"0\" (string) \"A:1.2.3.4:5\")", 31, "()"},
        {1920, "((uint) 1 (string) \"x\" (string) \"0\" (string) \"A:1.2.3.4:5\" (objval) ())", 33,
         "()"},
        {1935, "((int) 3 (string) \"junk\")", 0, "()"},
        {1936, "()", 0,
         "((string) \"idletimeout\" (objval) ((int) 3600000) (string) \"openingtimeout\" "
         "(objval) ((int) 30000) (string) \"ipcheck\" (objval) ((int) 1))"},
    };
    for (const Case& c : cases) {
        // Names the command and value in a failure message, as the cases share one expectation.
        SCOPED_TRACE(std::to_string(c.command) + " " + c.value);
        EXPECT_EQ(Ask(c.command, c.value), std::make_pair(c.status, T(c.reply)));
    }
    // Neither refused 1920 may have added its connection to the layer.
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "x"), -1);
    EXPECT_EQ(Ask(1800, "()").second, T("()"));  // 1933 and the refusals changed nothing
}

TEST_F(RouteAdapter, AgentIdsInLogTexts) {
    Start();
    Ask(1920,
        "((int) 1 (string) \"12.1.5\" (string) \"0\" (string) \"A:10.0.0.7:6000\" (objval) ())");
    struct Case {
        const char* id;
        const char* shown;
    };
    // 12.1.6 has the right form but is in no row, so it tests a miss in the name list; the last
    // two are refused by their length alone.
    const Case cases[] = {
        {"12.1.5", "12.1.5 on 10.0.0.7:6000"},
        {"12.1.1", "12.1.1 on localhost"},
        {"12.1.6", nullptr},
        {"1.2.3.4", nullptr},
        {"12.1", nullptr},
    };
    for (const Case& c : cases) {
        UniquePtr<ObjId> id{ObjIdCreate(c.id)};
        // The translator's text belongs to the caller; the wrapper frees it.
        qor::Text text{AgentIdTranslator(id.get())};
        if (c.shown == nullptr) {
            EXPECT_EQ(text, nullptr) << c.id;
        } else {
            EXPECT_STREQ(text.get(), c.shown);
        }
    }
}

// A table that cannot be written is logged; the command still answers 0 and
// the running layer changes.
TEST_F(RouteAdapter, TableFailuresAreLogged) {
    Start(false);
    // Start already tried to read the missing table and may have logged that. With those events
    // cleared, the count of one below belongs to the command alone.
    qortest::capturedEvents.clear();
    EXPECT_EQ(Ask(1911, "((string) \"default\" (string) \"12.1.2\")").first, 0u);
    const std::vector<std::string> events = qortest::Logged(kLogModuleRoute);
    ASSERT_EQ(events.size(), 1u);
    // The leading 200 is kRouteSerCreateFailed, the event for a row that could not be stored.
    EXPECT_TRUE(events[0].starts_with("200/6/8:")) << events[0];
    // The alias is taken although its row was never stored, which shows that the running layer did
    // change.
    EXPECT_EQ(RouteAddAlias("default", "x"), kRouteExists);
}

}  // namespace
