#include "foundation/store/fdqorio.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/valuetext.h"

namespace fs = std::filesystem;

namespace {

using qortest::Logged;
using qortest::StartLogCapture;

// Database "db": group "grp" with the tables "pat" (key: objid, uint; value:
// string) and "big" (key: string; value: octstr), and table "plain" (key:
// string; value: list) beside the group.
const char* const kDb =
    "(relational (string) \"db\" (uint) 0 (string) \"QORIO\" (objval) ("
    " (objval) ((string) \"grp\" (uint) 0 (objval) ("
    "   (objval) ((string) \"pat\" (uint) 2 (objval) ("
    "     (objval) (atom (string) \"id\" (objid) 0)"
    "     (objval) (atom (string) \"n\" (uint) 0)"
    "     (objval) (atom (string) \"v\" (string) \"\")))"
    "   (objval) ((string) \"big\" (uint) 1 (objval) ("
    "     (objval) (atom (string) \"k\" (string) \"\")"
    "     (objval) (atom (string) \"v\" (octstr) :)))))"
    " (objval) ((string) \"plain\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"k\" (string) \"\")"
    "   (objval) (atom (string) \"v\" (objval) ())))))";

using qortest::Parse;
using qortest::Print;

class Driver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        StartLogCapture();
        FireInit();
        FDQORIOInit();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(FDQORIOExit(), 1);
        FireExit();
        QORLogExit();
    }
    // Tables land in dir_/work, the working folder; dir_ shows what lands beside it.
    void SetUp() override {
        fs::create_directories(dir_ / "work");
        home_ = fs::current_path();
        fs::current_path(dir_ / "work");
    }
    void TearDown() override {
        handles_.clear();
        lists_.clear();
        EXPECT_EQ(GetHandle("pat"), nullptr);
        fs::current_path(home_);
        for (const char* n : {"pat", "big", "plain", "keep", "fresh"}) QORIODeleteStatEx(n);
    }

    ObjVal* List(const std::string& text) {
        lists_.emplace_back(Parse(text));
        return lists_.back().get();
    }
    Fire* Open(const char* text = kDb) {
        qor::UniquePtr<ObjVal> d{DictionaryCreate(text)};
        EXPECT_NE(d, nullptr);
        Fire* h = handles_.emplace_back(FireCreate()).get();
        EXPECT_EQ(FireSetDictionary(h, d.get()), 0);
        return h;
    }
    void Append(Fire* h, const std::string& record) {
        ObjValGrowObjVal(FireCollect(h), qor::UniquePtr<ObjVal>{Parse(record)}.get());
    }
    // Writes records into the group through the driver; the failures.
    int Write(Fire* h, const std::vector<std::string>& records) {
        Fire* grp = FireSelectName(h, "grp");
        EXPECT_NE(grp, nullptr);
        for (const auto& r : records) Append(grp, r);
        const int failures = FireCommit(grp);
        FireClear(h);
        return failures;
    }
    // The records a key selects, with every next one.
    std::vector<std::string> SelectAll(Fire* h, const std::string& key) {
        std::vector<std::string> out;
        Fire* grp = FireSelectName(h, "grp");
        for (Fire* f = grp ? FireSelectKey(grp, List(key)) : nullptr; f; f = FireSelectNext(grp, f))
            out.push_back(Print(FireCollect(f)));
        FireClear(h);
        return out;
    }

    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path(), home_;
    std::vector<qor::UniquePtr<Fire>> handles_;
    std::vector<qor::UniquePtr<ObjVal>> lists_;
};

TEST_F(Driver, DescriptionCreatesMissingStoresAndKeepsExistingOnes) {
    const char* keepOnly =
        "(relational (string) \"db\" (uint) 0 (string) \"QORIO\" (objval) ("
        " (objval) ((string) \"keep\" (uint) 1 (objval) ("
        "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" (int) "
        "0)))))";
    Fire* h = Open(keepOnly);
    Append(h, "((string) \"a\" (int) 1)");
    EXPECT_EQ(FireCommit(h), 0);
    FireClear(h);

    const char* both =
        "(relational (string) \"db\" (uint) 0 (string) \"QORIO\" (objval) ("
        " (objval) ((string) \"keep\" (uint) 1 (objval) ("
        "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" (int) 0)))"
        " (objval) ((string) \"fresh\" (uint) 1 (objval) ("
        "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" (int) "
        "0)))))";
    Fire* g = Open(both);
    EXPECT_EQ(fs::file_size("fresh.idx"), 60484u);
    EXPECT_EQ(fs::file_size("fresh.val"), 0u);
    // Only the owner may read the record files.
    for (const char* f : {"keep.idx", "keep.val", "fresh.idx", "fresh.val"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    Fire* f = FireSelectKey(g, List("((string) \"a\")"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Print(FireCollect(f)), "(\"a\", 1)");
}

TEST_F(Driver, PatternSelectsInTheStoresEnumerationOrder) {
    Fire* h = Open();
    // Written in this order; the store enumerates them by the hash of their
    // encoded keys.
    ASSERT_EQ(Write(h, {"((objid) 1.2.3.4 (uint) 40000 (string) \"a\")",
                        "((objid) 1.2.3.4 (uint) 3 (string) \"b\")",
                        "((objid) 1.2.3.4 (uint) 1000000 (string) \"c\")",
                        "((objid) 1.2.3.4 (uint) 17 (string) \"d\")",
                        "((objid) 1.2.3.4 (uint) 256 (string) \"e\")",
                        "((objid) 1.2.3.5 (uint) 3 (string) \"f\")",
                        "((objid) 1.2.3.5 (uint) 17 (string) \"g\")",
                        "((objid) 1.2.3.40 (uint) 3 (string) \"h\")"}),
              0);
    EXPECT_EQ(
        SelectAll(h, "((objid) 1.2.3.4 (objval) ())"),
        (std::vector<std::string>{"(<ID>1.2.3.4, 40000, \"a\")", "(<ID>1.2.3.4, 1000000, \"c\")",
                                  "(<ID>1.2.3.4, 256, \"e\")", "(<ID>1.2.3.4, 17, \"d\")",
                                  "(<ID>1.2.3.4, 3, \"b\")"}));
    EXPECT_EQ(SelectAll(h, "((objval) () (uint) 3)"),
              (std::vector<std::string>{"(<ID>1.2.3.5, 3, \"f\")", "(<ID>1.2.3.40, 3, \"h\")",
                                        "(<ID>1.2.3.4, 3, \"b\")"}));
    // A full key is read directly; select next finds no other record for it.
    EXPECT_EQ(SelectAll(h, "((objid) 1.2.3.5 (uint) 17)"),
              std::vector<std::string>{"(<ID>1.2.3.5, 17, \"g\")"});
    // Select by name starts at the first record of the enumeration.
    Fire* grp = FireSelectName(h, "grp");
    Fire* first = FireSelectName(grp, "pat");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Print(FireCollect(first)), "(<ID>1.2.3.4, 40000, \"a\")");
    int count = 1;
    for (Fire* f = FireSelectNext(grp, first); f; f = FireSelectNext(grp, f)) ++count;
    EXPECT_EQ(count, 8);
    EXPECT_EQ(FireGetError(grp), 0);
}

TEST_F(Driver, MissesAndEmptyTables) {
    Fire* h = Open();
    Fire* grp = FireSelectName(h, "grp");
    ASSERT_NE(grp, nullptr);
    // An empty table: no record, no error.
    FireDebug(1);
    Logged(69);
    EXPECT_EQ(FireSelectName(grp, "pat"), nullptr);
    EXPECT_EQ(FireGetError(grp), 0);
    EXPECT_EQ(Logged(69), std::vector<std::string>{
                              "11/2/8: Record-store driver: select by name, wildcard error 1007"});
    FireDebug(0);
    EXPECT_EQ(FireSelectKey(grp, List("((objval) () (objval) ())")), nullptr);
    EXPECT_EQ(FireGetError(grp), FIRE_ERROR_DRIVER);
    FireClear(h);

    ASSERT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"x\")"}), 0);
    grp = FireSelectName(h, "grp");
    // An absent full key fails with error bit 1 (logged in debug mode only).
    EXPECT_EQ(FireSelectKey(grp, List("((objid) 1 (uint) 2)")), nullptr);
    EXPECT_EQ(FireGetError(grp), FIRE_ERROR_DRIVER);
    EXPECT_TRUE(Logged(69).empty());
    FireDebug(1);
    EXPECT_EQ(FireSelectKey(grp, List("((objid) 1 (uint) 2)")), nullptr);
    FireDebug(0);
    EXPECT_EQ(Logged(69), std::vector<std::string>{
                              "13/2/8: Record-store driver: select by key, wildcard error 1005"});
    EXPECT_EQ(FireDim(grp), 0);
    EXPECT_NE(FireSelectKey(grp, List("((objid) 1 (uint) 1)")), nullptr);
    EXPECT_EQ(FireGetError(grp), 0);
    FireClear(h);

    // A damaged record is no record: refused, whatever the select.
    ObjVal* key = List("((objid) 9 (uint) 9)");
    std::vector<unsigned char> bytes(ObjValEncodeSize(key));
    ObjValEncode(bytes.data(), bytes.size(), key);
    QORIO* table = DBOpen("pat");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(QORIOWrite(table, bytes.data(), static_cast<uint32_t>(bytes.size()), "\0\0\0\4", 4),
              0);
    DBClose(table);
    grp = FireSelectName(h, "grp");
    EXPECT_EQ(FireSelectKey(grp, key), nullptr);
    EXPECT_EQ(FireGetError(grp), FIRE_ERROR_DRIVER);
    EXPECT_EQ(ObjValDim(FireCollect(grp)), 0u);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (objval) ())"),
              std::vector<std::string>{"(<ID>1, 1, \"x\")"});
}

TEST_F(Driver, CommitUpdatesSelectedAndRefusesExistingOrMisshapenRecords) {
    Fire* h = Open();
    ASSERT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"one\")"}), 0);
    // Appending a record whose key exists fails: a write refuses existing keys.
    EXPECT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"again\")",
                        "((objid) 1 (uint) 2 (string) \"two\")"}),
              1);

    Fire* grp = FireSelectName(h, "grp");
    Fire* f = FireSelectKey(grp, List("((objid) 1 (uint) 1)"));
    ASSERT_NE(f, nullptr);
    ObjValUpdateString(FireCollect(f), 2, "changed");
    EXPECT_EQ(FireCommit(h), 0);
    FireClear(h);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (objval) ())").size(), 2u);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)"),
              std::vector<std::string>{"(<ID>1, 1, \"changed\")"});

    // A selected record cut short is not written with a short key.
    grp = FireSelectName(h, "grp");
    f = FireSelectKey(grp, List("((objid) 1 (uint) 1)"));
    ASSERT_NE(f, nullptr);
    ObjValShrink(FireCollect(f));
    EXPECT_EQ(FireCommit(h), 1);
    EXPECT_EQ(FireGetError(grp), FIRE_ERROR_DRIVER);
    FireClear(h);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)"),
              std::vector<std::string>{"(<ID>1, 1, \"changed\")"});
}

TEST_F(Driver, ReplaceThroughAGroupAndEraseAll) {
    Fire* h = Open();
    ASSERT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"one\")"}), 0);
    // Erase the stored records of the same keys, then write them all.
    Fire* grp = FireSelectName(h, "grp");
    Append(grp, "((objid) 1 (uint) 1 (string) \"new one\")");
    Append(grp, "((objid) 1 (uint) 2 (string) \"two\")");
    EXPECT_EQ(FireErase(grp), 1);  // the second record was not stored
    EXPECT_EQ(FireCommit(grp), 0);
    FireClear(h);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)"),
              std::vector<std::string>{"(<ID>1, 1, \"new one\")"});

    grp = FireSelectName(h, "grp");
    for (Fire* f = FireSelectKey(grp, List("((objval) () (objval) ())")); f;
         f = FireSelectNext(grp, f)) {
    }
    EXPECT_EQ(FireDim(grp), 2);
    EXPECT_EQ(FireErase(grp), 0);
    FireClear(h);
    EXPECT_TRUE(SelectAll(h, "((objval) () (objval) ())").empty());
}

TEST_F(Driver, LongKeysAndValuesReadBackWhole) {
    Fire* h = Open();
    const std::string longKey(2000, 'k');
    std::string hex;
    for (int i = 0; i < 40000; ++i) {
        static const char digits[] = "0123456789abcdef";
        if (i) hex += ':';
        hex += digits[(i / 16) % 16];
        hex += digits[i % 16];
    }
    const std::string record = "((string) \"" + longKey + "\" (octstr) " + hex + ")";
    ObjVal* expected = List(record);
    ASSERT_GT(ObjValEncodeSize(expected), 40000u);
    ASSERT_EQ(Write(h, {record, "((string) \"short\" (octstr) 01)"}), 0);

    Fire* grp = FireSelectName(h, "grp");
    ObjVal* key = List("((string) \"" + longKey + "\")");
    Fire* f = FireSelectKey(grp, key);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ObjValCmp(FireCollect(f), expected), 0);
    FireClear(h);

    // Scans read the long key through grown buffers as well.
    grp = FireSelectName(h, "grp");
    int found = 0;
    for (Fire* s = FireSelectName(grp, "big"); s; s = FireSelectNext(grp, s))
        found += ObjValCmp(FireCollect(s), expected) == 0;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(FireDim(grp), 2);
}

TEST_F(Driver, FlamesShareOneOpenTable) {
    Fire* h = Open();
    ASSERT_EQ(
        Write(h, {"((objid) 1 (uint) 1 (string) \"a\")", "((objid) 1 (uint) 2 (string) \"b\")"}),
        0);
    Fire* grp = FireSelectName(h, "grp");
    Fire* f0 = FireSelectName(grp, "pat");
    Fire* f1 = FireSelectNext(grp, f0);
    ASSERT_NE(f1, nullptr);
    QORIO* table = GetHandle("pat");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(static_cast<FDQORIOData*>(FDGetDriverData(f0))->table, table);
    EXPECT_EQ(static_cast<FDQORIOData*>(FDGetDriverData(f1))->table, table);
    Fire* other = Open();
    Fire* g = FireSelectName(other, "grp");
    Fire* f2 = FireSelectName(g, "pat");
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(static_cast<FDQORIOData*>(FDGetDriverData(f2))->table, table);
    FireClear(h);
    EXPECT_EQ(GetHandle("pat"), table);
    FireClear(other);
    EXPECT_EQ(GetHandle("pat"), nullptr);
    // Nothing open: exit reports 1 (then the driver is set up again).
    EXPECT_EQ(FDQORIOExit(), 1);
    FDQORIOInit();
    // Releasing a table nobody opened is logged and changes nothing.
    Logged(69);
    DBClose(reinterpret_cast<QORIO*>(&table));
    EXPECT_EQ(GetHandle("pat"), nullptr);
    EXPECT_EQ(Logged(69),
              std::vector<std::string>{"10/2/16: Record-store driver: database handle not found"});
}

TEST_F(Driver, RefusedTableNamesCreateNoFile) {
    // Names of the store's own leftovers too: a table "ConfigTable.old" would
    // be moved into the place of ConfigTable once that is found missing.
    for (const char* name :
         {"", "../escape", "sub/table", ".hidden", "/tmp/abs", "ConfigTable.old", "t.tmp"}) {
        const std::string text =
            std::string(
                "(relational (string) \"db\" (uint) 0 (string) \"QORIO\" (objval) ("
                " (objval) ((string) \"") +
            name +
            "\" (uint) 1 (objval) ("
            "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" "
            "(int) 0)))))";
        Logged(69);
        Fire* h = Open(text.c_str());
        EXPECT_EQ(FireSelectName(h, name), nullptr) << name;
        EXPECT_EQ(FireSelectKey(h, List("((string) \"a\")")), nullptr) << name;
        Append(h, "((string) \"a\" (int) 1)");
        EXPECT_EQ(FireCommit(h), 1) << name;
        FireClear(h);
        errno = 0;
        EXPECT_EQ(DBOpen(name), nullptr);
        EXPECT_EQ(errno, EINVAL);
        // Stores made, the select by name, the select by key, the commit.
        const std::string refused = std::string("15/2/8: Record-store driver: open failed with ") +
                                    std::to_string(EINVAL) + " for ";
        EXPECT_EQ(Logged(69), (std::vector<std::string>{refused + name, refused + name,
                                                        refused + name, refused + "unknown"}));
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "work"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("/tmp/abs.idx"));
}

// A table whose create or delete was cut short: half a store is made anew
// when the table is opened, an index cut short is refused with the store's
// corruption code until the description creates it again.
TEST_F(Driver, CutShortTablesAreCreatedAnewOrRefused) {
    ASSERT_EQ(QORIOCreate("keep", 0, 0), 0);
    fs::remove("keep.idx");
    QORIO* table = DBOpen("keep");
    ASSERT_NE(table, nullptr);
    DBClose(table);
    EXPECT_EQ(fs::file_size("keep.idx"), 60484u);

    fs::resize_file("keep.idx", 10);
    errno = 0;
    EXPECT_EQ(DBOpen("keep"), nullptr);
    EXPECT_EQ(errno, QORIO_ERR_READ);
    const char* keep =
        "(relational (string) \"db\" (uint) 0 (string) \"QORIO\" (objval) ("
        " (objval) ((string) \"keep\" (uint) 1 (objval) ("
        "   (objval) (atom (string) \"k\" (string) \"\") (objval) (atom (string) \"v\" (int) "
        "0)))))";
    Logged(69);
    Fire* h = Open(keep);  // creates the table over the short index
    EXPECT_EQ(Logged(69), std::vector<std::string>{});
    Append(h, "((string) \"a\" (int) 1)");
    EXPECT_EQ(FireCommit(h), 0);
    FireClear(h);
}

// A table no one holds stays open for the next request, but only while its
// name still leads to its files: deleted and created anew by another process
// (as loftin does), it is opened anew and shows nothing of the old records.
TEST_F(Driver, KeptTableIsOpenedAnewWhenItsFilesAreReplaced) {
    Fire* h = Open();
    ASSERT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"a\")"}), 0);
    EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)").size(), 1u);
    EXPECT_EQ(GetHandle("pat"), nullptr) << "kept tables are not open for callers";
    for (int round = 0; round < 2; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(QORIODelete("pat") == 0 && QORIOCreate("pat", 0, 0) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)"), std::vector<std::string>{});
        ASSERT_EQ(Write(h, {"((objid) 1 (uint) 1 (string) \"a\")"}), 0);
        EXPECT_EQ(SelectAll(h, "((objid) 1 (uint) 1)").size(), 1u);
    }
}

TEST_F(Driver, PatternsAndKeyMatching) {
    EXPECT_EQ(WildCardsInKey(List("()")), 1);
    EXPECT_EQ(WildCardsInKey(List("((int) 1 (objval) ())")), 1);
    EXPECT_EQ(WildCardsInKey(List("((int) 1 (objval) ((int) 2))")), 0);
    EXPECT_EQ(WildCardsInKey(List("((int) 1)")), 0);
}

}  // namespace
