/*
 * Checks the configuration readers against a real table in a scratch folder: defaults, agent ids,
 * record shapes, integers, caching and the database password. Tests store records in text form
 * through Put, then compare what the readers return. Since the library keeps what it has read in
 * process-wide state, the fixture resets it before and after each test. A record stored after its
 * reader has cached a value needs BaselibRefresh before it shows.
 */
#include "foundation/store/baselib.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/store/fdqorio.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// A null result becomes a visible text, so a failed comparison prints it instead of handing a null
// pointer to std::string.
std::string textOf(ObjId* id) {
    return id ? ObjIdRawString(id) : "<null>";
}
std::string strOf(const char* s) {
    return s ? s : "<null>";
}

// The configuration table lives in the working folder: each test gets a
// fresh one.
class Baselib : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Runs once for the suite, ahead of the first reader: FDQORIOInit registers the store
        // driver under the name QORIO.
        FireInit();
        FDQORIOInit();
    }
    void SetUp() override {
        // Both calls are needed: BaselibRefresh keeps a local id set as from the command line, so
        // without the reset the id of one test would reach the next.
        ResetLocalRobot(nullptr);
        BaselibRefresh();
    }
    void TearDown() override {
        ResetLocalRobot(nullptr);
        BaselibRefresh();
        QORIODeleteStatEx("blrec");
    }

    // Stores a record; value is the text form of its value list.
    void Put(const char* key, const std::string& value) {
        qor::UniquePtr<ObjVal> v{_ObjValCreate()};
        // ASSERT_EQ returns from Put only, so after a malformed text the calling test carries on
        // without its record.
        ASSERT_EQ(ObjValFromAscii(value.c_str(), value.size(), v.get()), 0) << value;
        EXPECT_EQ(BaselibSetData(key, v.get()), 0) << key;
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the scratch
    // folder outlasts the cleanup.
    qortest::Scratch scratch_{qortest::kEnter};
};

TEST_F(Baselib, EmptyTableGivesTheDefaults) {
    EXPECT_EQ(textOf(BaselibGetAgent(BASELIB_LOCAL_AGENT)), "1.2.3");
    for (int role = 1; role <= 3; ++role) EXPECT_EQ(textOf(BaselibGetAgent(role)), "12.1.1");
    EXPECT_EQ(BaselibGetAgent(4), nullptr);
    EXPECT_EQ(BaselibGetAgent(-1), nullptr);

    EXPECT_EQ(strOf(BaselibGetPath(25)), "../log");
    EXPECT_EQ(strOf(BaselibGetPath(0)), "./audmap.sh");
    EXPECT_EQ(strOf(BaselibGetPath(13)), "/var/adm/wtmpx");
    EXPECT_EQ(strOf(BaselibGetPath(14)), "/etc/security/failedlogin");
    // Paths 25 and 37 share this default, so only the index lookups below tell the two keys apart.
    EXPECT_EQ(strOf(BaselibGetPath(37)), "../log");
    EXPECT_EQ(BaselibGetPath(38), nullptr);
    EXPECT_EQ(BaselibGetPath(-1), nullptr);
    EXPECT_EQ(BaselibGetPathType("Agent Log Directory"), 25);
    EXPECT_EQ(BaselibGetPathType("vigilor install log on server"), 37);
    // Key lookup is case-sensitive: the lower-case spelling is unknown and gives
    // BASELIB_PATH_COUNT, 38.
    EXPECT_EQ(BaselibGetPathType("agent log directory"), 38);

    EXPECT_EQ(strOf(BaselibGetDBaseServerName(0)), "Ovinta1");
    EXPECT_EQ(strOf(BaselibGetDBaseUserName(1)), "agent");
    EXPECT_EQ(strOf(BaselibGetDBaseName(1)), "testweminstance");
    EXPECT_EQ(strOf(BaselibGetDBaseName(2)), "report");
    EXPECT_EQ(strOf(BaselibGetDBasePassword(0)), "");
    EXPECT_EQ(BaselibGetDBaseName(3), nullptr);

    // No built-in seed: 256 hex digits drawn once per load.
    const std::string seed = strOf(BaselibGetRandomSeed());
    EXPECT_EQ(seed.size(), 256u);
    EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(strOf(BaselibGetRandomSeed()), seed);
    BaselibRefresh();
    // With no record the refresh forces a new draw; 256 hexadecimal digits are 1024 random bits,
    // so a chance repeat can be ruled out.
    EXPECT_NE(strOf(BaselibGetRandomSeed()), seed);

    // Reading created the table, readable by the owner only.
    struct stat st {};
    ASSERT_EQ(::stat("blrec.idx", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Baselib, LocalAgentRecordAndCommandLine) {
    Put("Local Agent", "((objid) 4.1.1.7)");
    Put("Verdanth Agent", "((objid) 12.1.9)");
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "4.1.1.7");
    EXPECT_EQ(textOf(BaselibGetAgent(3)), "12.1.9");
    ObjId* owner = nullptr;
    ASSERT_EQ(CreateModuleOwnerId("timer", &owner), 0);
    EXPECT_EQ(textOf(owner), "2.1.1.4.1.1.7.1.2.3.9");
    ObjIdDelete(owner);

    // The command line wins, before or after the first read.
    ObjId* local = BaselibGetAgent(0);
    EXPECT_EQ(SetLocalRobot("4.1.1.2"), 0);
    EXPECT_EQ(BaselibGetAgent(0), local);
    EXPECT_EQ(textOf(local), "4.1.1.2");
    BaselibRefresh();
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "4.1.1.2");
    EXPECT_EQ(textOf(BaselibGetAgent(3)), "12.1.9");
    EXPECT_EQ(ResetLocalRobot("no id"), 1);
    EXPECT_EQ(textOf(BaselibGetAgent(0)), "4.1.1.7");
}

// Each record has a shape its reader either takes or refuses as a whole. Of two ids the first wins
// (6.6, not 7.7), but an id followed by a text gives the default. A path needs exactly one text,
// and a database entry four: three texts, or an integer in third place, bring back the defaults
// even for fields that were readable.
TEST_F(Baselib, RecordShapesDecide) {
    const struct {
        const char* key;
        const char* value;
    } records[] = {
        {"Local Agent", "((string) \"4.1.1.7\" (objid) 4.1.1.7)"},
        {"Audit Controller Agent", "((objid) 5.5 (string) \"x\")"},
        {"Certificate Authority Agent", "((objid) 6.6 (objid) 7.7)"},
        {"Agent Log Directory", "((string) \"/a\" (string) \"/b\")"},
        {"Agent Bin Directory", "((string) \"/opt/bin\")"},
        {"Agent Run Directory", "((int) 5)"},
        {"Enterprise Database Server Data", "((string) \"srv\" (string) \"usr\" (string) \"db\")"},
        {"Wem Database Server Data",
         "((string) \"srv\" (string) \"usr\" (string) \"pw\" (string) \"wem\")"},
        {"Report Database Server Data",
         "((string) \"srv\" (string) \"usr\" (int) 1 (string) \"rep\")"},
        {"Random Seed", "((string) \"00ff\")"},
    };
    for (const auto& r : records) Put(r.key, r.value);

    EXPECT_EQ(textOf(BaselibGetAgent(0)), "1.2.3");   // item 0 is no id
    EXPECT_EQ(textOf(BaselibGetAgent(1)), "12.1.1");  // the last item is no id
    EXPECT_EQ(textOf(BaselibGetAgent(2)), "6.6");
    EXPECT_EQ(strOf(BaselibGetPath(25)), "../log");
    EXPECT_EQ(strOf(BaselibGetPath(23)), "/opt/bin");
    EXPECT_EQ(strOf(BaselibGetPath(24)), "../run");
    EXPECT_EQ(strOf(BaselibGetDBaseServerName(0)), "Ovinta1");
    EXPECT_EQ(strOf(BaselibGetDBaseName(0)), "ovinta");
    EXPECT_EQ(strOf(BaselibGetDBaseServerName(1)), "srv");
    EXPECT_EQ(strOf(BaselibGetDBasePassword(1)), "pw");
    EXPECT_EQ(strOf(BaselibGetDBaseName(1)), "wem");
    EXPECT_EQ(strOf(BaselibGetDBaseName(2)), "report");
    EXPECT_EQ(strOf(BaselibGetRandomSeed()), "00ff");
}

// Zero counts only as the exact text "0": "00" and "abc" both parse to 0 and give the default 30.
// Leading blanks and trailing letters are tolerated, so " 12" gives 12 and "42abc" gives 42. The
// largest int, 2147483647, is still accepted, while 99999999999 gives 30 and is not clamped.
TEST_F(Baselib, GetIntKeepsTheZeroRule) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {
        {"((string) \"0\")", 0},
        {"((string) \"abc\")", 30},
        {"((string) \"00\")", 30},
        {"((string) \"42\")", 42},
        {"((string) \"-7\")", -7},
        {"((string) \"42abc\")", 42},
        {"((string) \" 12\")", 12},
        {"((string) \"99999999999\")", 30},
        {"((string) \"-99999999999\")", 30},
        {"((string) \"2147483647\")", 2147483647},
        {"((int) 5)", 30},
        {"((string) \"5\" (string) \"6\")", 30},
        {"()", 30},
    };
    for (const auto& c : cases) {
        // Replaces the same record on each pass; unlike a path, the integer is seen without a
        // refresh.
        Put("Ping frequency (sec)", c.value);
        EXPECT_EQ(BaselibGetInt("Ping frequency (sec)", 30), c.expected) << c.value;
    }
    EXPECT_EQ(BaselibGetInt("No such key", 30), 30);

    // As the first reader after a refresh it loads the table itself.
    Put("Retransmission timeout", "((string) \"7\")");
    BaselibRefresh();
    EXPECT_EQ(BaselibGetInt("Retransmission timeout", 30), 7);
}

TEST_F(Baselib, RefreshReadsChangesAndDataRoundTrips) {
    EXPECT_EQ(strOf(BaselibGetPath(27)), "../config");
    Put("Agent Configuration Directory", "((string) \"/etc/agent\")");
    EXPECT_EQ(strOf(BaselibGetPath(27)), "../config");  // cached until refreshed
    BaselibRefresh();
    EXPECT_EQ(strOf(BaselibGetPath(27)), "/etc/agent");
    Put("Agent Configuration Directory", "((string) \"/etc/other\")");
    BaselibRefresh();
    EXPECT_EQ(strOf(BaselibGetPath(27)), "/etc/other");

    ObjVal* v = _ObjValCreate();
    // The planted 99 shows that the list is cleared first: without that the dimension would be 2
    // after the read.
    ObjValGrowInt(v, 99);
    EXPECT_EQ(BaselibGetData("Agent Configuration Directory", v), 0);
    EXPECT_EQ(ObjValDim(v), 1u);
    EXPECT_EQ(ObjValQueryType(v, 0), OV_STRING);
    EXPECT_EQ(BaselibGetData("No such key", v), 1);
    EXPECT_EQ(ObjValDim(v), 1u);
    _ObjValDelete(v);
}

TEST_F(Baselib, PasswordGoesIntoAFourTextRecordOnly) {
    // The table is empty here, and the built-in default entry is no record to write into, so the
    // call fails.
    EXPECT_EQ(BaselibSetDBasePassword(0, "secret"), 1);
    Put("Enterprise Database Server Data",
        "((string) \"srv\" (string) \"usr\" (string) \"\" (string) \"db\")");
    EXPECT_EQ(BaselibSetDBasePassword(0, "secret"), 0);
    EXPECT_EQ(strOf(BaselibGetDBasePassword(0)), "secret");
    BaselibRefresh();
    // Reading again after the refresh proves that the password reached the table and not just the
    // cached entry; the name beside it is unchanged.
    EXPECT_EQ(strOf(BaselibGetDBasePassword(0)), "secret");
    EXPECT_EQ(strOf(BaselibGetDBaseName(0)), "db");
    BaselibRefresh();
    EXPECT_EQ(BaselibSetDBasePassword(0, "other"), 0);  // before anything was read
    EXPECT_EQ(strOf(BaselibGetDBasePassword(0)), "other");
    EXPECT_EQ(BaselibSetDBasePassword(3, "secret"), 1);
}

}  // namespace
