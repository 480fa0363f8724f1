/*
 * Checks the local-database adapter by sending it request messages and comparing the replies, as
 * text, with expected values. The fixture gives each test its own folder with freshly loaded
 * tables, and Ask, Status and Rows turn value text into a request, start the adapter if needed,
 * and read the reply out of the same message. Fire and the table layer live as long as the suite,
 * while the adapter must end before the folder it works in. Rows come back in hash order, so lists
 * of rows are sorted on both sides before they are compared. The last test goes through the
 * dispatcher instead, with callbacks that record what they receive in namespace variables.
 */
#include "agent/kernel/services/dbaseser.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/files.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

// The agent's databases, three levels deep (database, group, table) as the
// configuration generator writes them, plus one description that is no
// valid database.
const char* const kDicts =
    "((objid) 4.1.1.1) = (((objval) (relational (string) \"ConfigDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"StartupTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"startup\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"adapter\" (objid) 0) (objval) (atom (string) \"seq\" (int) 0)"
    "   (objval) (atom (string) \"command\" (uint) 0)"
    "   (objval) (atom (string) \"data\" (objval) ())))))"
    " (objval) ((string) \"Other\" (uint) 0 (objval) ("
    "  (objval) ((string) \"other\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" (uint) 0)))))"
    " (objval) ((string) \"Third\" (uint) 0 (objval) ("
    "  (objval) ((string) \"third\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"k\" (uint) 0)))))))))\n"
    "((objid) 4.1.1.2) = (((objval) ((string) \"PermissionDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"AgentAccess\" (uint) 0 (objval) ("
    "  (objval) ((string) \"agtacrec\" (uint) 3 (objval) ("
    "   (objval) (atom (string) \"target\" (objid) 0) (objval) (atom (string) \"agent\" (objid) 0)"
    "   (objval) (atom (string) \"adapter\" (objid) 0)))))))))\n"
    "((objid) 4.1.1.3) = (((objval) ((string) \"Broken\" (uint) 5 (objval) ())))\n"
    "((objid) 4.1.1.4) = (((objval) ((string) \"PingDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"PingTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"pingrec\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0)"
    "   (objval) (atom (string) \"version\" (objid) 0)))))))))\n"
    "((objid) 4.1.1.5) = (((objval) ((string) \"routedbase\" (uint) 0 (objval) ("
    " (objval) ((string) \"routetable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"routerec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"alias\" (string) \"\")"
    "   (objval) (atom (string) \"connection\" (string) \"\")))))))))\n"
    "((objid) 4.1.1.6) = (((objval) ((string) \"GuarantyDBase\" (uint) 0 (objval) ("
    " (objval) ((string) \"MessageTable\" (uint) 0 (objval) ("
    "  (objval) ((string) \"msgrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"agent\" (objid) 0) (objval) (atom (string) \"number\" (time) 0.0)"
    "   (objval) (atom (string) \"count\" (uint) 0)"
    "   (objval) (atom (string) \"message\" (objval) ())))))))))\n";

const char* const kStartup =
    "((objid) 1.2.3.1 (int) 1) = (((uint) 0 (objval) ((objid) 1.2.3.9 (objid) 1.2.3.9 (objval) "
    "())))\n"
    "((objid) 1.2.3.1 (int) 2) = (((uint) 0 (objval) ((objid) 1.2.3.4 (objid) 1.2.3.4 (objval) "
    "())))\n"
    "((objid) 1.2.3.4 (int) 1) = (((uint) 1911 (objval) ((string) \"default\" (string) "
    "\"4.1.1.9\")))\n";

// The three fields of "agtacrec" are all key fields, so the value part is empty and a selected
// record consists of its key alone.
const char* const kAccess = "((objid) 1.2.3.4 (objid) 4.1.1.2 (objid) 1.2.3.9) = (())\n";

using qortest::Parse;
using qortest::Print;

// Holds the state of one test: its folder and, once something has asked for it, its adapter. A
// test can change the table files first and start the adapter afterwards.
class LocalDb : public ::testing::Test {
  protected:
    // These layers are shared by the whole process, so they are started once here and ended in the
    // reverse order in TearDownTestSuite.
    static void SetUpTestSuite() {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
    }
    // The count is looked at once, after the last test, so a table left open by an earlier test
    // shows up here and not in the test that left it.
    static void TearDownTestSuite() {
        EXPECT_EQ(FDQORIOExit(), 1);  // every table released
        FireExit();
        QORLogExit();
    }
    // The folder comes first because the tables are loaded into it. The adapter is not started
    // here: Init reads "dicts", and a test may want to remove that table beforehand. Events
    // captured while loading are dropped so that tests see only their own. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        scratch_ = std::make_unique<qortest::Scratch>(qortest::kEnter);
        ASSERT_TRUE(qortest::LoadStoreText("dicts", kDicts));
        ASSERT_TRUE(qortest::LoadStoreText("startup", kStartup));
        ASSERT_TRUE(qortest::LoadStoreText("agtacrec", kAccess));
        qortest::capturedEvents.clear();
    }
    // The adapter is null if the test never used the fixture's own one, as in the dispatcher test.
    // DBaseExit has to leave the object with no elements, and it runs before the folder goes
    // because the open handle works on files there.
    void TearDown() override {
        if (adapter_) {
            DBaseExit(adapter_.get(), nullptr);
            EXPECT_EQ(ObjValDim(adapter_.get()), 0u);
        }
        scratch_.reset();
    }

    // Meant to run at most once in a test: a second call would replace the first object without
    // DBaseExit having been called for it.
    ObjVal* Start() {
        adapter_.reset(_ObjValCreate());
        EXPECT_EQ(DBaseInit(adapter_.get(), nullptr), 0);
        return adapter_.get();
    }

    // Sends a request with value text; the status and the reply value's text.
    std::pair<uint32_t, std::string> Ask(uint32_t command, const std::string& value) {
        // Starting on first use lets most tests go straight to their requests. Tests that look at
        // the log call Start themselves, to control when the events of Init appear.
        if (!adapter_) Start();
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        // The request carries version 3 so that the version 1 expected in the reply cannot be a
        // copy of it.
        MessageRequestSetVersion(m, 3);
        MessageRequestSetCommand(m, command);
        UniquePtr<ObjVal> parsed{Parse(value)};
        // v points at the value inside the message, so copying into it fills in the request; the
        // parsed value stays with its own pointer.
        ObjValCpy(v, parsed.get());
        DBaseRequestDirect(adapter_.get(), m);
        EXPECT_EQ(MessageGetType(m), kMessageReply);
        EXPECT_EQ(MessageReplyGetVersion(m), 1u);
        // The status and text are copied out before MessageDelete, since the reply value goes with
        // the message.
        std::pair<uint32_t, std::string> out{MessageReplyGetStatus(m),
                                             ObjValToString(MessageGetValue(m))};
        MessageDelete(m);
        return out;
    }
    uint32_t Status(uint32_t command, const std::string& value) {
        return Ask(command, value).first;
    }
    // The records a select-all returns, each as text, sorted (store order is
    // the hash order).
    std::vector<std::string> Rows(const std::string& path) {
        // Suits only paths that are expected to succeed: any status but 0 is reported as a test
        // failure. For requests that should fail, the tests use Status or Ask.
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetCommand(m, kDbSelectAll);
        UniquePtr<ObjVal> parsed{Parse(path)};
        ObjValCpy(v, parsed.get());
        if (!adapter_) Start();
        DBaseRequestDirect(adapter_.get(), m);
        std::vector<std::string> rows;
        ObjVal* value = MessageGetValue(m);
        EXPECT_EQ(MessageReplyGetStatus(m), 0u) << path;
        // The reply value is a list with one nested list per record; a reply without records has
        // dimension 0 and gives no rows.
        for (uint32_t i = 0; i < ObjValDim(value); ++i) {
            ObjVal* row = nullptr;
            ObjValQueryObjVal(value, i, &row);
            rows.push_back(ObjValToString(row));
        }
        MessageDelete(m);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Held by pointer so that TearDown can end the folder at a chosen moment, after DBaseExit.
    // Tests name files such as "extra.idx" relative to it.
    std::unique_ptr<qortest::Scratch> scratch_;
    // Null until Start has run.
    UniquePtr<ObjVal> adapter_;
};

using Lines = std::vector<std::string>;

// The diagnostic text of a value written in the text form.
std::string T(const std::string& text) {
    // Parsing and printing again gives the printer's own spelling, so expected values can be
    // written with free spacing and still compare equal to reply text.
    UniquePtr<ObjVal> v{Parse(text)};
    return ObjValToString(v.get());
}
// Rows as Rows() gives them.
Lines N(std::initializer_list<std::string> texts) {
    // Sorting happens after printing because Rows also sorts printed text; sorting the source text
    // could give another order.
    Lines out;
    for (const std::string& t : texts) out.push_back(T(t));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(LocalDb, RequestsOfTheWrongShapeAreRefusedBeforeAnySelection) {
    // One refused request: the command, its value as text, and the status that the reply must
    // carry.
    struct Case {
        uint32_t command;
        const char* value;
        uint32_t status;
    };
    // Commands 800 and 807 lie just outside the valid range and carry a well-formed path, so only
    // the command can cause their 32. Status 31 also covers nested lists that are too short: a
    // path of one name, a description with only a name, an empty record, an empty list of records.
    // Status 33 likewise reaches inside, as for the (uint) 7 that stands where a record belongs.
    const Case cases[] = {
        {807, "((string) \"ConfigDBase\" (string) \"StartupTable\")", 32},
        {800, "((string) \"ConfigDBase\" (string) \"StartupTable\")", 32},
        {802, "((string) \"ConfigDBase\")", 31},
        {803, "()", 31},
        {802, "((string) \"ConfigDBase\" (uint) 5 (string) \"StartupTable\")", 33},
        {805, "((string) \"ConfigDBase\" (string) \"StartupTable\" (uint) 1)", 33},
        {801, "((objval) ((string) \"ConfigDBase\" (string) \"Other\"))", 31},
        {801, "((objval) ((string) \"ConfigDBase\" (string) \"Other\") (string) \"x\")", 33},
        {801, "((objval) ((string) \"ConfigDBase\" (string) \"Other\") (objval) ((string) \"t\"))",
         31},
        {801, "((objval) ((string) \"ConfigDBase\") (objval) ((string) \"t\" (uint) 0))", 31},
        {804, "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") (objval) ())", 31},
        {806, "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") (objval) ())", 31},
        {806, "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") (objval) ((uint) 7))",
         33},
        {806, "((objval) ((string) \"ConfigDBase\" (int) 1) (objval) ((objval) ((objid) 1.2.3.1)))",
         33},
    };
    // Started explicitly, then cleared, because Init logs an event for each database; with a start
    // inside the first Ask those events would mix with the one expected there.
    Start();
    qortest::capturedEvents.clear();
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.command, c.value), std::make_pair(c.status, std::string("<empty>")))
            << c.command << " " << c.value;
        // A refusal must log exactly one event. The loop does not clear the capture between cases,
        // so it relies on Logged to drop the events it has handed out.
        EXPECT_EQ(qortest::Logged(kLogModuleLocalDatabase),
                  std::vector<std::string>{"12/4/4: Local database: request " +
                                           std::to_string(c.command) + " failed with status " +
                                           std::to_string(c.status)});
    }
    // The refused erase and store requests must have changed nothing: the three loaded rows are
    // still there, and the adapter still answers.
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objval) () "
                   "(objval) ()))")
                  .size(),
              3u);
}

TEST_F(LocalDb, SelectionsFollowThePathThroughThreeLevels) {
    const std::string rowOf1 =
        "((objid) 1.2.3.1 (int) 1 (uint) 0 (objval) ((objid) 1.2.3.9 (objid) 1.2.3.9 (objval) ()))";
    const std::string rowOf2 =
        "((objid) 1.2.3.1 (int) 2 (uint) 0 (objval) ((objid) 1.2.3.4 (objid) 1.2.3.4 (objval) ()))";
    // The empty list in second place matches any number, so the pattern finds the rows with
    // numbers 1 and 2 and leaves out the one under 1.2.3.4.
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 "
                   "(objval) ()))"),
              N({rowOf1, rowOf2}));
    // A full key reads the one record directly.
    EXPECT_EQ(Ask(kDbSelectOne,
                  "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 "
                  "(int) 2))"),
              std::make_pair(0u, T(rowOf2)));

    // An unknown or unmatched last element is no error: nothing is there.
    for (const char* path :
         {"((string) \"ConfigDBase\" (string) \"NoSuchGroup\")",
          "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 7.7 (objval) ()))",
          "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((string) \"x\"))",
          "((string) \"ConfigDBase\" (string) \"Other\" (objval) ((objval) ()))"})
        EXPECT_EQ(Ask(kDbSelectAll, path), std::make_pair(0u, std::string("<empty>"))) << path;
    // A group as the last element gives one empty record for it and for
    // each group after it: paths end with a key pattern.
    EXPECT_EQ(Ask(kDbSelectAll, "((string) \"ConfigDBase\" (string) \"Other\")"),
              std::make_pair(0u, T("((objval) () (objval) ())")));

    // An unknown name before the last element fails the request.
    EXPECT_EQ(Status(kDbSelectAll, "((string) \"NoSuchDb\" (string) \"StartupTable\")"), 802u);
    // The same unknown database under other commands: the status is the command's own number, so a
    // caller can tell from it which request failed.
    EXPECT_EQ(Status(kDbErase, "((string) \"NoSuchDb\" (string) \"StartupTable\")"), 805u);
    EXPECT_EQ(Status(kDbSelectOne, "((string) \"NoSuchDb\" (string) \"StartupTable\")"), 803u);
    // Select-all answers this very pattern with status 0 and an empty list. Select-one has to
    // reply with a record, so finding none is a failure here.
    EXPECT_EQ(Status(kDbSelectOne,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 7.7 (objval) ()))"),
              803u);
    // A pattern whose length and type do not suit the key is not refused as malformed; it just
    // matches nothing, which for select-one again gives 803.
    EXPECT_EQ(Status(kDbSelectOne,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((string) \"no such key shape\"))"),
              803u);
}

// One handle serves every request. If a selection outlived its request, the next path would be
// walked from inside the previous table and its database name would not be found. Repeating a
// path, switching to another database and coming back would each show that.
TEST_F(LocalDb, ConsecutiveRequestsStartFromTheTop) {
    const char* one =
        "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.4 (int) 1))";
    const auto first = Ask(kDbSelectOne, one);
    ASSERT_EQ(first.first, 0u);
    EXPECT_EQ(Ask(kDbSelectOne, one), first);
    EXPECT_EQ(Rows("((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) ((objval) () "
                   "(objval) () (objval) ()))"),
              N({"((objid) 1.2.3.4 (objid) 4.1.1.2 (objid) 1.2.3.9)"}));
    EXPECT_EQ(Ask(kDbSelectOne, one), first);
}

TEST_F(LocalDb, SelectNextGivesTheRecordAfterTheGivenOneInStoreOrder) {
    const char* all =
        "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objval) () (objval) ()))";
    // Hash order cannot be known beforehand, so the test first asks for all the rows and takes
    // their order as the reference. It is copied here because it must outlive the reply message.
    UniquePtr<ObjVal> order{Parse("()")};
    {
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetCommand(m, kDbSelectAll);
        UniquePtr<ObjVal> path{Parse(all)};
        ObjValCpy(v, path.get());
        // The message is sent by hand because Rows would sort the records and lose the order
        // wanted here. The adapter started at this point also serves the Ask calls further down.
        DBaseRequestDirect(Start(), m);
        ObjValCpy(order.get(), MessageGetValue(m));
        MessageDelete(m);
    }
    ASSERT_EQ(ObjValDim(order.get()), 3u);
    auto row = [&](uint32_t i) {
        ObjVal* r = nullptr;
        ObjValQueryObjVal(order.get(), i, &r);
        return std::string(ObjValToString(r));
    };
    // With three rows, i = 0 must lead to row 1 and i = 1 to row 2, while i = 2 has no successor
    // and fails with 804.
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string request = "((objval) " + std::string(all) + " (objval) " + row(i) + ")";
        if (i + 1 < 3)
            EXPECT_EQ(Ask(kDbSelectNext, request), std::make_pair(0u, row(i + 1)));
        else
            EXPECT_EQ(Status(kDbSelectNext, request), 804u);  // the last has no next
    }
    // The given record has the right number and types of fields but is not in the table, so there
    // is no position to go on from. That fails just like asking beyond the last record.
    EXPECT_EQ(Status(kDbSelectNext, "((objval) " + std::string(all) +
                                        " (objval) ((objid) 9.9 (int) 9 (uint) 0 (objval) ()))"),
              804u);
}

TEST_F(LocalDb, EraseRemovesOnlyTheMatchingRecords) {
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (objval) ()))"),
              0u);
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objval) () "
                   "(objval) ()))"),
              N({"((objid) 1.2.3.4 (int) 1 (uint) 1911 (objval) ((string) \"default\" "
                 "(string) \"4.1.1.9\"))"}));
    // Nothing to erase is no error.
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (objval) ()))"),
              0u);
}

TEST_F(LocalDb, StoreReplacesRecordsOfTheSameKeyAndAddsNewOnes) {
    const char* all =
        "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 (objval) "
        "()))";
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") (objval) ("
                     "(objval) ((objid) 1.2.3.1 (int) 2 (uint) 0 (objval) ((string) \"new\"))"
                     "(objval) ((objid) 1.2.3.1 (int) 3 (uint) 0 (objval) ())))"),
              0u);
    const Lines stored = Rows(all);
    EXPECT_EQ(stored,
              N({"((objid) 1.2.3.1 (int) 1 (uint) 0 (objval) ((objid) 1.2.3.9 (objid) 1.2.3.9 "
                 "(objval) ()))",
                 "((objid) 1.2.3.1 (int) 2 (uint) 0 (objval) ((string) \"new\"))",
                 "((objid) 1.2.3.1 (int) 3 (uint) 0 (objval) ())"}));

    // Nothing of a request is written unless every record can be: one too
    // large (32000 encoded bytes), one matching no table of the group, one
    // whose key is a pattern, or one key twice.
    const std::string big(31928, 'x');
    const std::string bigRecord =
        "(objval) ((objid) 1.2.3.1 (int) 9 (uint) 0 (objval) ((string) \"" + big + "\"))";
    {
        // substr(9) cuts off the leading "(objval) ", leaving the record itself. The size is
        // checked first, so that the refusal below is known to come from a record one byte over
        // the limit of 31999.
        UniquePtr<ObjVal> r{Parse(bigRecord.substr(9))};
        ASSERT_EQ(ObjValEncodeSize(r.get()), 32000u);
    }
    // A valid record that comes first in each refused request. Its key is that of loaded row 1 but
    // its number is 5, so writing it before the second record was checked would visibly change
    // that row. The last of the four cases repeats this key with the number 6.
    const std::string fresh = "(objval) ((objid) 1.2.3.1 (int) 1 (uint) 5 (objval) ())";
    for (const std::string& other :
         {bigRecord, std::string("(objval) ((objid) 1.2.3.1 (int) 8)"),
          std::string("(objval) ((objval) () (int) 8 (uint) 0 (objval) ())"),
          std::string("(objval) ((objid) 1.2.3.1 (int) 1 (uint) 6 (objval) ())")}) {
        EXPECT_EQ(
            Status(kDbStore,
                   "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") (objval) (" +
                       fresh + " " + other + "))"),
            806u)
            << other.substr(0, 80);
        // Compared after every case, so a partial write is pinned on the request that caused it.
        EXPECT_EQ(Rows(all), stored);
    }
    // Records go under a group: a path that selects a record or a table
    // stores nothing and loses nothing.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (int) 1)) (objval) (" +
                         fresh + "))"),
              806u);
    EXPECT_EQ(
        Status(kDbStore, "((objval) ((string) \"NoSuchDb\" (string) \"StartupTable\") (objval) (" +
                             fresh + "))"),
        806u);
    // Neither of the two wrong paths may have replaced or removed row 1, whose key the record
    // carries.
    EXPECT_EQ(Rows(all), stored);
}

// Stores and erases of whole keys go to the table without selecting: the
// files end as the selecting way leaves them, that is erases through
// selections (the layer's debug mode takes that way) and stores as update,
// then write when the key is absent, of the key and value parts copied out.
TEST_F(LocalDb, StoresAndErasesByKeyLeaveTheFilesOfTheSelectingWay) {
    // Kept without its own parentheses, so that it can stand alone as a store path or be followed
    // by a key pattern.
    const std::string group = "(string) \"GuarantyDBase\" (string) \"MessageTable\"";
    // Builds a four-field "msgrec" row: agent and time form the key, count and the message list
    // the value. The text length depends on seq alone and varies between 0 and 49 characters; seq
    // 8, for example, gives 56 % 50 = 6.
    auto row = [](int agent, int seq, int count) {
        return "((objid) 12.2." + std::to_string(agent) + " (time) " + std::to_string(seq) +
               ".5 (uint) " + std::to_string(count) + " (objval) ((uint) 1 (string) \"" +
               std::string(static_cast<size_t>(seq * 7 % 50), 'm') + "\" (objval) ()))";
    };
    auto key = [](int agent, int seq) {
        return "((objid) 12.2." + std::to_string(agent) + " (time) " + std::to_string(seq) + ".5)";
    };
    // One step of the script that is run twice, once in each way.
    struct Op {
        bool store;
        std::string text;  // a row to store, or the key or pattern to erase
    };
    std::vector<Op> ops;
    // Agent is i % 3, so agent 0 gets 14 rows and agents 1 and 2 get 13 each.
    for (int i = 0; i < 40; ++i) ops.push_back({true, row(i % 3, i, 0)});
    for (int i = 0; i < 40; i += 4) ops.push_back({true, row(i % 3, i, 1)});  // replaced
    // The multiples of 3 are exactly the rows of agent 0, so this empties that agent by whole
    // keys. The pattern for agent 2 further down removes its 13 rows, and only the 13 of agent 1
    // remain.
    for (int i = 0; i < 40; i += 3) ops.push_back({false, key(i % 3, i)});
    ops.push_back({false, key(1, 999)});                     // absent
    ops.push_back({false, key(0, 0)});                       // erased already
    ops.push_back({false, "((objid) 12.2.2 (objval) ())"});  // a pattern
    // Stores 0, 2, 4, 6, 8 and 10. Rows 4 and 10 belong to agent 1 and are replaced; 0 and 6 of
    // agent 0 and 2 and 8 of agent 2 are added anew, so 13 + 4 = 17 rows remain.
    for (int i = 0; i < 12; i += 2) ops.push_back({true, row(i % 3, i, 2)});

    auto erase = [&](const std::string& k) {
        return Status(kDbErase, "(" + group + " (objval) " + k + ")");
    };
    // The short ways.
    for (const Op& op : ops)
        ASSERT_EQ(op.store ? Status(kDbStore, "((objval) (" + group + ") (objval) ((objval) " +
                                                  op.text + "))")
                           : erase(op.text),
                  0u)
            << op.text;
    // The contents are taken now because the same file names are used again in the second folder.
    const std::string fastIdx = qortest::ReadFile("msgrec.idx");
    const std::string fastVal = qortest::ReadFile("msgrec.val");
    const Lines rows = Rows("(" + group + " (objval) ((objval) () (objval) ()))");
    EXPECT_EQ(rows.size(), 17u);  // agent 1: 13, and four stored again after the erases

    // The selecting ways, in a folder of their own.
    qortest::Scratch other{qortest::kEnter};
    // Replays the script in the same order, because what ends up where in the files depends on the
    // order of writes and erases.
    for (const Op& op : ops) {
        if (!op.store) {
            // Debug mode is switched on for this one erase and off again at once, so that the
            // other requests run as usual.
            FireDebug(1);
            EXPECT_EQ(erase(op.text), 0u) << op.text;
            FireDebug(0);
            continue;
        }
        UniquePtr<ObjVal> record{Parse(op.text)};
        UniquePtr<ObjVal> k{_ObjValCreate()}, v{_ObjValCreate()};
        // Copies two elements from position 0 as the key and two from position 2 as the value, the
        // split that the (uint) 2 in the table's description asks for.
        ObjValAppendPart(k.get(), record.get(), 0, 2);
        ObjValAppendPart(v.get(), record.get(), 2, 2);
        std::vector<unsigned char> kb(ObjValEncodeSize(k.get())), vb(ObjValEncodeSize(v.get()));
        ASSERT_NE(ObjValEncode(kb.data(), kb.size(), k.get()), nullptr);
        ASSERT_NE(ObjValEncode(vb.data(), vb.size(), v.get()), nullptr);
        QORIO* t = DBOpen("msgrec");
        ASSERT_NE(t, nullptr);
        const auto kn = static_cast<uint32_t>(kb.size()), vn = static_cast<uint32_t>(vb.size());
        // The update replaces the value of a key that exists. Only "not found" leads to a write;
        // any other result is kept in rc and fails the check below.
        int rc = QORIOUpdate(t, kb.data(), kn, vb.data(), vn);
        if (rc == QORIO_ERR_NOT_FOUND) rc = QORIOWrite(t, kb.data(), kn, vb.data(), vn);
        EXPECT_EQ(rc, 0);
        // The test reads the files while the process still runs, so each change is pushed out here
        // and not left to the close.
        EXPECT_EQ(QORIOFlush(t), 0);
        DBClose(t);
    }
    EXPECT_EQ(Rows("(" + group + " (objval) ((objval) () (objval) ()))"), rows);
    // Equal rows only show equal contents. Equal bytes in both files show that the layout is the
    // same too, whichever way the changes were made.
    EXPECT_EQ(qortest::ReadFile("msgrec.idx"), fastIdx);
    EXPECT_EQ(qortest::ReadFile("msgrec.val"), fastVal);
}

// The short ways reach the table by its name each time: after another
// process deleted and created it anew (as loftin does), they work on the new
// files, and see rows another process added.
TEST_F(LocalDb, ShortWaysFollowTheTableItsNameLeadsTo) {
    const std::string group = "(string) \"GuarantyDBase\" (string) \"MessageTable\"";
    const std::string all = "(" + group + " (objval) ((objval) () (objval) ()))";
    // Only the number varies, so a row is recognised by its key alone.
    auto row = [](int seq) {
        return "((objid) 12.2.2 (time) " + std::to_string(seq) + ".0 (uint) 0 (objval) ())";
    };
    auto store = [&](int seq) {
        return Status(kDbStore, "((objval) (" + group + ") (objval) ((objval) " + row(seq) + "))");
    };
    auto erase = [&](int seq) {
        return Status(kDbErase, "(" + group + " (objval) ((objid) 12.2.2 (time) " +
                                    std::to_string(seq) + ".0))");
    };
    // Runs body in a forked process and requires that it gives true. The child leaves with _exit,
    // so it does not run the exit handlers or flush the output buffers it inherited from the test.
    // An ASSERT in here only ends the lambda; the test itself goes on.
    auto inChild = [](const std::function<bool()>& body) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(body() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal counts as failed too, since WIFEXITED is then false.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    ASSERT_EQ(store(1), 0u);
    ASSERT_EQ(store(2), 0u);
    // Rows 1 and 2 disappear with the old files. What this process may still hold open refers to
    // files that the name no longer leads to.
    inChild([] { return QORIODelete("msgrec") == 0 && QORIOCreate("msgrec", 0, 0) == 0; });
    // Erasing an absent key gives 0, so this only shows that the new, empty table is accepted. The
    // proof is the row list after the next store: row 3 must be in it, and rows 1 and 2 must not.
    EXPECT_EQ(erase(1), 0u);
    ASSERT_EQ(store(3), 0u);
    EXPECT_EQ(Rows(all), N({row(3)}));
    // A row another process adds to the same files is found by its key.
    inChild([&] {
        // The child writes to the table directly instead of asking the adapter, so this process
        // learns of the row only through the files. The record is split and encoded as in the
        // previous test: two key fields, two value fields.
        UniquePtr<ObjVal> record{Parse(row(4))};
        UniquePtr<ObjVal> k{_ObjValCreate()}, v{_ObjValCreate()};
        ObjValAppendPart(k.get(), record.get(), 0, 2);
        ObjValAppendPart(v.get(), record.get(), 2, 2);
        std::vector<unsigned char> kb(ObjValEncodeSize(k.get())), vb(ObjValEncodeSize(v.get()));
        ObjValEncode(kb.data(), kb.size(), k.get());
        ObjValEncode(vb.data(), vb.size(), v.get());
        // The pointer belongs to the lambda and so releases the table when body returns, before
        // the _exit that would skip it.
        UniquePtr<QORIO> t{QORIOOpen("msgrec", 1)};
        return t && QORIOWrite(t.get(), kb.data(), static_cast<uint32_t>(kb.size()), vb.data(),
                               static_cast<uint32_t>(vb.size())) == 0;
    });
    EXPECT_EQ(Rows(all), N({row(3), row(4)}));
    // The status would be 0 even if the key were not found. The empty list at the end is what
    // shows that the row written by the other process was really erased.
    EXPECT_EQ(erase(4), 0u);
    EXPECT_EQ(erase(3), 0u);
    EXPECT_EQ(Rows(all), Lines{});
}

// The limit counts the record's own form, its class name included.
TEST_F(LocalDb, StoreTakesRecordsOfUpTo31999EncodedBytes) {
    // One record at the limit: its class name (if any), the length of its text, the encoded size
    // that should result, and the expected status.
    struct Case {
        const char* cls;
        size_t text;
        size_t encoded;
        uint32_t status;
    };
    // Encoded sizes grow in steps of four bytes, so 31996 is the largest that fits and 32000 the
    // first that does not. Without a class the rest of the record takes 72 bytes (31924 + 72 =
    // 31996); with the class "atom" it takes 84, so the text must be 12 characters shorter.
    for (const Case& c : {Case{"", 31924, 31996, 0u}, Case{"", 31928, 32000, kDbStore},
                          Case{"atom ", 31912, 31996, 0u}, Case{"atom ", 31916, 32000, kDbStore}}) {
        // The text length also serves as the second key field. The four records therefore have
        // different keys, and an accepted one cannot replace another.
        const std::string record = std::string("(") + c.cls + "(objid) 1.2.3.7 (int) " +
                                   std::to_string(c.text) + " (uint) 0 (objval) ((string) \"" +
                                   std::string(c.text, 'x') + "\"))";
        UniquePtr<ObjVal> r{Parse(record)};
        // Confirms the size before sending, so a change in the encoding shows up here and not as a
        // puzzling status.
        ASSERT_EQ(ObjValEncodeSize(r.get()), c.encoded) << c.cls << c.text;
        EXPECT_EQ(Status(kDbStore,
                         "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") "
                         "(objval) ((objval) " +
                             record + "))"),
                  c.status)
            << c.cls << c.text;
    }
    // One accepted record without a class and one with it; the two of 32000 bytes must have left
    // nothing behind.
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) "
                   "1.2.3.7 (objval) ()))")
                  .size(),
              2u);
}

TEST_F(LocalDb, AddedEntriesServeThisRunAndUnsafeOnesAreRefused) {
    // A table with a (uint) key and a string value. Its field types are the reverse of those of
    // "other", the table already in that group, so a record can fit only one of the two.
    const char* table =
        "(objval) ((string) \"extra\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (uint) 0) "
        "(objval) (atom (string) \"v\" (string) \"\")))";
    EXPECT_EQ(Status(kDbAddEntry, "((objval) ((string) \"ConfigDBase\" (string) \"Other\") " +
                                      std::string(table) + ")"),
              0u);
    // The path names only the group. The record (4, "four") fits "extra" and not "other", whose
    // key is a string, so its shape decides which table receives it.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"ConfigDBase\" (string) \"Other\") (objval) ((objval) "
                     "((uint) 4 (string) \"four\")))"),
              0u);
    EXPECT_TRUE(fs::exists("extra.idx"));
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"Other\" (objval) ((uint) 4))"),
              N({"((uint) 4 (string) \"four\")"}));

    // Names that would reach outside the working folder, entries nested
    // deeper than a database, and invalid descriptions are refused; the
    // dictionary stays as it was.
    const std::string refused[] = {
        "(objval) ((string) \"../up\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (uint) "
        "0)))",
        "(objval) ((string) \".hidden\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (uint) "
        "0)))",
        "(objval) ((string) \"\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (uint) 0)))",
        "(objval) ((string) \"a\" (uint) 0 (objval) ((objval) ((string) \"b\" (uint) 0 (objval) "
        "((objval) ((string) \"c\" (uint) 0 (objval) ((objval) ((string) \"d\" (uint) 1 (objval) "
        "((objval) (atom (string) \"k\" (uint) 0)))))))))",
        "(objval) ((string) \"mixed\" (uint) 0 (objval) ((objval) (atom (string) \"k\" (uint) 0) "
        "(objval) ((string) \"t\" (uint) 0 (objval) ())))",
        "(objval) ((string) \"fieldless\" (uint) 3 (objval) ())",
    };
    // The first three have names that cannot serve as file names. "a" already stands at table
    // level, so the dictionaries nested in it go too deep. "mixed" puts a field and a table side
    // by side, and "fieldless" claims three key fields but has none.
    for (const std::string& entry : refused)
        EXPECT_EQ(Status(kDbAddEntry,
                         "((objval) ((string) \"ConfigDBase\" (string) \"Other\") " + entry + ")"),
                  801u)
            << entry;
    // The description is the valid one from above, so only the unknown database in the path can
    // cause the failure.
    EXPECT_EQ(Status(kDbAddEntry, "((objval) ((string) \"NoSuchDb\" (string) \"Other\") " +
                                      std::string(table) + ")"),
              801u);
    // A refusal must come before any file is created for the entry, and the entry added earlier
    // must go on working.
    EXPECT_FALSE(fs::exists("../up.idx"));
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"Other\" (objval) ((uint) 4))"),
              N({"((uint) 4 (string) \"four\")"}));
}

TEST_F(LocalDb, InitLogsEveryDescriptionAndSkipsInvalidOnes) {
    Start();
    std::vector<std::string> logged = qortest::Logged(kLogModuleLocalDatabase);
    // Descriptions are read in the hash order of "dicts", so the events are sorted before they are
    // compared. Sorting as text puts "10/" before "11/" and capitals before small letters, which
    // is why routedbase comes last.
    std::sort(logged.begin(), logged.end());
    // "Broken" asks for five key fields and has none. It gets two events, one calling it incorrect
    // and one calling it opened like the others, so an "opened" event alone does not prove that a
    // database can be used.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "10/4/32: Local database: dictionary Broken incorrect",
                          "11/4/0: Local database: database Broken opened",
                          "11/4/0: Local database: database ConfigDBase opened",
                          "11/4/0: Local database: database GuarantyDBase opened",
                          "11/4/0: Local database: database PermissionDBase opened",
                          "11/4/0: Local database: database PingDBase opened",
                          "11/4/0: Local database: database routedbase opened",
                      }));
    // Stores of every table exist from Init on.
    for (const char* store : {"startup", "other", "third", "pingrec", "routerec", "msgrec"})
        EXPECT_TRUE(fs::exists(std::string(store) + ".idx")) << store;
    // The invalid database never entered the dictionary, so the path fails at its first name,
    // while the valid ones beside it still answer.
    EXPECT_EQ(Status(kDbSelectAll, "((string) \"Broken\" (string) \"x\")"), 802u);
    EXPECT_EQ(Rows("((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) ((objid) "
                   "1.2.3.4 (objval) () (objval) ()))"),
              N({"((objid) 1.2.3.4 (objid) 4.1.1.2 (objid) 1.2.3.9)"}));
}

TEST_F(LocalDb, InitWithoutDictsGivesAnEmptyDictionary) {
    // Both files have to go before Start, since Init is what reads the table.
    fs::remove("dicts.idx");
    fs::remove("dicts.val");
    Start();
    EXPECT_EQ(qortest::Logged(kLogModuleLocalDatabase), std::vector<std::string>{});
    // Init creates the missing table empty and logs nothing. With no description the dictionary
    // has no entries, so even a path that is otherwise valid fails at its first name.
    EXPECT_TRUE(fs::exists("dicts.idx"));
    EXPECT_EQ(Status(kDbSelectAll, "((string) \"ConfigDBase\" (string) \"StartupTable\")"), 802u);
}

// The requests other adapters make, in their own shapes.
TEST_F(LocalDb, AnswersThePathsOfTheAgentsAdapters) {
    // Agent manager: start-up rows of "dispatch", a persistent row, access rows.
    EXPECT_EQ(Rows("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.1 "
                   "(objval) ()))")
                  .size(),
              2u);
    // The row goes through its whole life by full key: stored, found, erased, and then reported
    // absent with 803.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"ConfigDBase\" (string) \"StartupTable\") "
                     "(objval) ((objval) ((objid) 1.2.3.1 (int) 130 (uint) 0 (objval) "
                     "((objid) 1.2.5.130 (objid) 1.2.3.9 (objval) ()))))"),
              0u);
    EXPECT_EQ(Status(kDbSelectOne,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (int) 130))"),
              0u);
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (int) 130))"),
              0u);
    EXPECT_EQ(Status(kDbSelectOne,
                     "((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) "
                     "((objid) 1.2.3.1 (int) 130))"),
              803u);
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"PermissionDBase\" (string) \"AgentAccess\") "
                     "(objval) ((objval) ((objid) 1.2.5.130 (objid) 4.1.1.9 (objid) "
                     "1.2.3.1)))"),
              0u);
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) "
                     "((objid) 1.2.5.130 (objval) () (objval) ()))"),
              0u);
    EXPECT_EQ(Rows("((string) \"PermissionDBase\" (string) \"AgentAccess\" (objval) ((objval) () "
                   "(objval) () (objval) ()))"),
              N({"((objid) 1.2.3.4 (objid) 4.1.1.2 (objid) 1.2.3.9)"}));

    // Ping table of the central server.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"PingDBase\" (string) \"PingTable\") (objval) "
                     "((objval) ((objid) 4.1.1.7 (objid) 8.0)))"),
              0u);
    // This table has a single key field, so its match-anything pattern has one element and not
    // two.
    EXPECT_EQ(Rows("((string) \"PingDBase\" (string) \"PingTable\" (objval) ((objval) ()))"),
              N({"((objid) 4.1.1.7 (objid) 8.0)"}));
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"PingDBase\" (string) \"PingTable\" (objval) ((objid) "
                     "4.1.1.7))"),
              0u);

    // Route aliases, keyed by both fields.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"routedbase\" (string) \"routetable\") "
                     "(objval) ((objval) ((string) \"default\" (string) \"4.1.1.9\")))"),
              0u);
    EXPECT_EQ(
        Rows("((string) \"routedbase\" (string) \"routetable\" (objval) ((objval) () (objval) "
             "()))"),
        N({"((string) \"default\" (string) \"4.1.1.9\")"}));
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"routedbase\" (string) \"routetable\" (objval) "
                     "((string) \"default\" (string) \"4.1.1.9\"))"),
              0u);

    // Guaranteed delivery's stored requests.
    EXPECT_EQ(Status(kDbStore,
                     "((objval) ((string) \"GuarantyDBase\" (string) \"MessageTable\") "
                     "(objval) ((objval) ((objid) 4.1.1.9 (time) 12.500000 (uint) 0 (objval) "
                     "((uint) 1))))"),
              0u);
    EXPECT_EQ(Rows("((string) \"GuarantyDBase\" (string) \"MessageTable\" (objval) ((objval) () "
                   "(objval) ()))"),
              N({"((objid) 4.1.1.9 (time) 12.500000 (uint) 0 (objval) ((uint) 1))"}));
    EXPECT_EQ(Status(kDbErase,
                     "((string) \"GuarantyDBase\" (string) \"MessageTable\" (objval) "
                     "((objid) 4.1.1.9 (time) 12.500000))"),
              0u);
    EXPECT_EQ(Rows("((string) \"GuarantyDBase\" (string) \"MessageTable\" (objval) ((objval) () "
                   "(objval) ()))"),
              Lines{});
}

// Through the dispatcher: a direct request from another adapter, and the
// permission path of a request whose owner is no module.
int g_permitted = 0;
// Formats passed to Permission, in call order, so that the test can check both their content and
// how many calls there were.
std::vector<std::string> g_formats;
// Answers 1 for any value it is asked about, so the session check never decides the outcome and
// only Permission does.
int SessionAll(ObjVal*) {
    return 1;
}
// Notes the format as text, because the value belongs to the caller, and answers with what the
// test has put in g_permitted.
int Permission(ObjVal* format, Message*) {
    g_formats.push_back(ObjValToString(format));
    return g_permitted;
}
// Replies that KeepReply has taken over. The test must delete each one itself and then clear the
// list.
std::vector<Message*> g_replies;
// Takes the place of the dispatcher's reply handling. It keeps the message instead of passing it
// on, so the test can look at it after the dispatch call has returned.
int KeepReply(Message* m) {
    g_replies.push_back(m);
    return 0;
}

// The adapter type is registered before an adapter of it is installed, and the callbacks are in
// place before DispatchInit. The adapter belongs to the dispatcher here, so the fixture's own
// pointer stays null and this test has to take the adapter down itself.
TEST_F(LocalDb, ServesThroughTheDispatcher) {
    GetModule("dispatch");
    ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
    UniquePtr<ObjId> module{ObjIdCreate("1.2.3.17")};
    (void)AdapterTypeRegister(module.get(), &LocalDBaseService);
    ASSERT_EQ(DispatchSetup(kDispatchSlotRequestDirect, DispatchModuleRequestDirect), 0);
    ASSERT_EQ(DispatchSetup(kDispatchSlotReply, KeepReply), 0);
    DispatchSetupPermission(SessionAll, Permission);
    DispatchInit();
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.17"), 0);
    ASSERT_EQ(DispatchInstallAdapter(module.get(), object.get(), nullptr), 0);

    // Builds the same select-one request each time; only the owner differs, so a difference in
    // treatment can come only from that.
    auto request = [&](const char* owner) {
        ObjVal* v = nullptr;
        Message* m = MessageRequestCreate(&v);
        MessageRequestSetVersion(m, 1);
        MessageRequestSetCommand(m, kDbSelectOne);
        UniquePtr<ObjId> o{ObjIdCreate(owner)};
        MessageRequestSetOwner(m, o.get());
        UniquePtr<ObjId> agent{ObjIdCreate("4.1.1.2")};
        MessageSetSource(m, agent.get(), agent.get());
        MessageSetDestination(m, agent.get(), module.get());
        MessageSetSecurityLvl(m, kSecurityMac);
        UniquePtr<ObjVal> path{
            Parse("((string) \"ConfigDBase\" (string) \"StartupTable\" (objval) ((objid) 1.2.3.4 "
                  "(int) 1))")};
        ObjValCpy(v, path.get());
        return m;
    };
    Message* direct = request("2.1.1.4.1.1.2.1.2.3.1");
    EXPECT_EQ(DispatchRequestDirect(nullptr, direct), 0);
    EXPECT_EQ(MessageReplyGetStatus(direct), 0u);
    EXPECT_EQ(ObjValToString(MessageGetValue(direct)),
              T("((objid) 1.2.3.4 (int) 1 (uint) 1911 (objval) ((string) \"default\" "
                "(string) \"4.1.1.9\"))"));
    MessageDelete(direct);

    // The owner 1.5 names no module, so the answer of Permission counts: 0 ends the request with
    // status 20, and 1 lets it through to the adapter, which finds the row and gives 0.
    for (int permitted : {0, 1}) {
        g_permitted = permitted;
        DispatchModuleRequest(request("1.5"));
        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_EQ(MessageReplyGetStatus(g_replies[0]), permitted ? 0u : 20u);
        MessageDelete(g_replies[0]);
        // The pointers are no longer valid after the delete, and the next pass again expects
        // exactly one reply.
        g_replies.clear();
    }
    // Two equal entries, one for each pass of the loop: the format does not depend on the answer
    // given, and the direct request before the loop did not ask for permission at all. The id in
    // it ends in the adapter type 1.2.3.17.
    EXPECT_EQ(g_formats, std::vector<std::string>(
                             2, T("((objid) 3.2.1.2.3.17 (objval) ((string) \"test\") (uint) "
                                  "2147483647)")));
    // The adapter goes before the dispatcher that runs it, and both go before TearDown removes the
    // folder with the tables. The agent's id is process-wide, so it is reset as well.
    DispatchDeleteAdapter(module.get());
    DispatchExit();
    ResetLocalRobot(nullptr);
}

}  // namespace
