/*
 * Runs the record store against a driver that keeps its tables in memory, and checks both the
 * records that come back and the order of driver operations behind them. Selections take records
 * from the table map, while commits only add the printed record to a list of texts, so a commit
 * never alters the tables. The driver is a plain function and reaches its state through one global
 * pointer, which the fixture sets before a test and drops after the handles are freed. Opening a
 * handle through the fixture empties the call log, so expected sequences start after the create
 * and first select.
 */
#include "foundation/store/fire.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

namespace {

using qortest::Logged;
using qortest::StartLogCapture;

// ---- a driver that keeps its tables in memory and records every call ------

struct Call {
    int op;
    Fire* handle;
    Fire* flame;
};

// State behind the driver for one test. The records in rows belong to this struct's users: Row
// adds them and TearDown deletes them, since the struct has no destructor of its own for them.
struct Mock {
    std::vector<Call> calls;
    std::map<std::string, std::vector<ObjVal*>> rows;  // table name -> records
    std::vector<std::string> written;                  // op 7 records, print form
    // An operation listed here is still logged in calls before it fails, so tests can count forced
    // failures in the call sequence too.
    std::vector<int> failing;                          // ops that fail
    // Only its address matters: the driver returns it as the non-null value that means failure. It
    // is never filled or read.
    ObjVal marker{};
};

// Null outside a running test. The driver dereferences it without a check, so no handle may be
// used or freed before SetUp or after TearDown.
Mock* mock = nullptr;

// Tells whether item i of the key accepts item i of the row. Both items are lifted into one-item
// lists because the comparison works on whole lists; the two lists are temporary and deleted here.
bool itemMatches(const ObjVal* key, uint32_t i, const ObjVal* row) {
    const ObjValItem* k = ObjValQueryVal(key, i);
    // The wildcard test comes before the length test, so an empty nested list in the key also
    // matches where the row has no item i.
    if (k->type == OV_OBJVAL && ObjValDim(static_cast<ObjVal*>(k->v.p)) == 0) return true;
    if (i >= ObjValDim(row)) return false;
    ObjVal* a = _ObjValCreate();
    ObjVal* b = _ObjValCreate();
    ObjValGrowQuery(a, key, i);
    ObjValGrowQuery(b, row, i);
    const bool eq = ObjValCmp(a, b) == 0;
    _ObjValDelete(a);
    _ObjValDelete(b);
    return eq;
}

// Compares only as many items as the key has, so a key of the leading fields matches a longer row.
// A null or empty key matches every row. For key (1, ()) the row (1, 2, ("b")) matches and (2, 1,
// ()) does not.
bool rowMatches(const ObjVal* key, const ObjVal* row) {
    for (uint32_t i = 0; key && i < ObjValDim(key); ++i)
        if (!itemMatches(key, i, row)) return false;
    return true;
}

// Serves the operations the tests look at and reports success for the rest. A record is delivered
// by appending it to result; success with nothing appended means that no record was found.
ObjVal* mockDriver(Fire* handle, int op, Fire* flame, ObjVal* arg, ObjVal* result) {
    mock->calls.push_back({op, handle, flame});
    // Checked before the switch, so a forced failure has no other effect: a failing commit leaves
    // nothing in written.
    for (int f : mock->failing)
        if (f == op) return &mock->marker;
    switch (op) {
        case FIRE_OP_SELECT_NAME: {
            // Entries that are not tables have no rows. Success with an untouched result lets
            // groups, and the first select of a whole database, go through.
            if (FDDictionaryContainsAtoms(arg) != 1) return nullptr;
            auto& rows = mock->rows[DictionaryName(arg)];
            // An empty table is a success without a record, unlike select by key below, where
            // finding nothing is a failure. The handle's error bit therefore stays clear after a
            // select by name that finds nothing.
            if (!rows.empty()) ObjValAppend(result, rows.front());
            return nullptr;
        }
        case FIRE_OP_SELECT_KEY: {
            void* table = nullptr;
            // The last item of the key list is a pointer to the matched table. It has to be read
            // and then removed before matching, or it would be compared as one more key field
            // against the rows.
            ObjValQueryPointer(arg, ObjValDim(arg) - 1, &table);
            ObjValShrink(arg);
            for (ObjVal* row : mock->rows[DictionaryName(static_cast<ObjVal*>(table))])
                if (rowMatches(arg, row)) {
                    ObjValAppend(result, row);
                    return nullptr;
                }
            // No row matched: this is reported as a failure, which is what sets the error bit that
            // SelectByKeyAndNextWithAPattern expects.
            return &mock->marker;
        }
        case FIRE_OP_SELECT_NEXT: {
            auto& rows = mock->rows[DictionaryName(FDGetDictionary(flame))];
            // The current position is found by comparing whole records, so the rows of a table
            // must differ from one another for a walk to advance. A flame whose record was changed
            // is found nowhere; i then ends past the last row and nothing is delivered.
            size_t i = 0;
            while (i < rows.size() && ObjValCmp(rows[i], FireCollect(flame)) != 0) ++i;
            // Starts behind the current row. With the four t2 rows of
            // SelectByKeyAndNextWithAPattern and key (1, ()), the walk goes from index 0 past
            // index 1, whose id is 2, to index 2.
            for (++i; i < rows.size(); ++i)
                if (rowMatches(arg, rows[i])) {
                    ObjValAppend(result, rows[i]);
                    break;
                }
            return nullptr;
        }
        case FIRE_OP_COMMIT: {
            // Groups are committed without being written, so written lists table records only.
            if (FDDictionaryContainsAtoms(arg) != 1) return nullptr;
            char* text = StringFromObjVal(FireCollect(flame));
            mock->written.push_back(text);
            // The printed text belongs to the caller. push_back has already made a std::string of
            // it, so it can be released here.
            QOR_FREE(text);
            return nullptr;
        }
        default:
            return nullptr;
    }
}

// Two tables: t1 (key: objid; value: string) and t2 (key: objid, uint;
// value: a list).
const char* const kDb =
    "(relational (string) \"db\" (uint) 0 (string) \"MOCK\" (objval) ("
    " (objval) ((string) \"t1\" (uint) 1 (objval) ("
    "   (objval) (atom (string) \"id\" (objid) 0)"
    "   (objval) (atom (string) \"v\" (string) \"\")))"
    " (objval) ((string) \"t2\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"id\" (objid) 0)"
    "   (objval) (atom (string) \"n\" (uint) 0)"
    "   (objval) (atom (string) \"v\" (objval) ())))))";

using qortest::Parse;
using qortest::Print;

std::vector<int> opsOf() {
    std::vector<int> ops;
    for (const Call& c : mock->calls) ops.push_back(c.op);
    return ops;
}

// Owns what a test creates: handles in handles_, value lists in lists_. Anything made outside
// Open, Keep or List must be added to these or deleted by the test.
class FireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Capture and driver registration last for the whole process, hence the static flags.
        // Registering MOCK again for a second test would return 1 and log a message that tests
        // comparing the log would then see.
        static bool capturing = false;
        if (!capturing) StartLogCapture();
        capturing = true;
        FireInit();
        static bool registered = false;
        if (!registered) registered = FDRegisterDriverName("MOCK", mockDriver) == 0;
        mock = new Mock;
    }
    void TearDown() override {
        // Handles go first, because freeing flames calls the driver, which still needs mock. The
        // rows follow, and mock itself is deleted last.
        for (Fire* h : handles_) FireFree(h);
        for (ObjVal* d : lists_) _ObjValDelete(d);
        for (auto& [name, rows] : mock->rows)
            for (ObjVal* r : rows) _ObjValDelete(r);
        delete mock;
        mock = nullptr;
    }

    // Takes ownership of v until TearDown and hands it back, so it can wrap a call in place. Null
    // passes through unrecorded, which lets tests of failing creates use it.
    ObjVal* Keep(ObjVal* v) {
        if (v) lists_.push_back(v);
        return v;
    }
    ObjVal* List(const std::string& text) { return Keep(Parse(text)); }
    void Row(const std::string& table, const std::string& text) {
        mock->rows[table].push_back(Parse(text));
    }
    // Opens a handle on text and keeps both the handle and the description for TearDown. The
    // handle is recorded before the set, so it is freed even when the expectation fails.
    Fire* Open(const char* text = kDb) {
        ObjVal* d = Keep(DictionaryCreate(text));
        EXPECT_NE(d, nullptr);
        Fire* h = FireCreate();
        handles_.push_back(h);
        EXPECT_EQ(FireSetDictionary(h, d), 0);
        // Drops the create and select calls made by the set, so a test's expected sequence holds
        // only its own operations.
        mock->calls.clear();
        return h;
    }
    // Adds a record to the handle's data without a selection: no flame is made, so FireDim does
    // not count it until a commit or erase matches it to a table.
    void Append(Fire* h, const std::string& record) {
        ObjVal* r = Parse(record);
        ObjValGrowObjVal(FireCollect(h), r);
        _ObjValDelete(r);
    }

    std::vector<Fire*> handles_;
    std::vector<ObjVal*> lists_;
};

// ---- descriptions ----------------------------------------------------------

// A chain of n dictionary levels: 2n nested lists.
std::string chainOf(int n) {
    std::string text;
    // Each level opens two lists, the description and its entry list. The "(objval) " tag
    // introduces the next level and is left out of the innermost, whose entry list stays empty.
    // For n = 2 the text is ((string) "d" (objval) ((objval) ((string) "d" (objval) ()))).
    for (int i = 0; i < n; ++i)
        text += "((string) \"d\" (objval) (" + std::string(i + 1 < n ? "(objval) " : "");
    for (int i = 0; i < n; ++i) text += "))";
    return text;
}

TEST_F(FireTest, ValidityOfDescriptionTexts) {
    const struct {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"unclassed top", "((string) \"d\" (objval) ())", true},
        {"database with tables", kDb, true},
        {"table of atoms",
         "(relational (string) \"t\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (string) "
         "\"\")))",
         true},
        {"dictionary of databases",
         std::string("((string) \"top\" (objval) ((objval) ") + kDb + "))", true},
        {"atoms mixed with tables",
         "(relational (string) \"m\" (uint) 0 (objval) ((objval) (atom (string) \"k\" (string) "
         "\"\") "
         "(objval) ((string) \"t\" (uint) 0 (objval) ())))",
         false},
        {"unregistered driver",
         "(relational (string) \"x\" (uint) 0 (string) \"NOSUCH\" (objval) ())", false},
        {"driver name not a string", "(relational (string) \"x\" (uint) 0 (int) 3 (objval) ())",
         false},
        {"key count above entries",
         "(relational (string) \"t\" (uint) 2 (objval) ((objval) (atom (string) \"k\" (string) "
         "\"\")))",
         false},
        {"key count not a uint", "(relational (string) \"t\" (int) 0 (objval) ())", false},
        {"name not a string", "(relational (int) 1 (uint) 0 (objval) ())", false},
        {"entry list with a class", "(relational (string) \"t\" (uint) 0 (objval) (atom))", false},
        {"entry that is no list", "(relational (string) \"t\" (uint) 0 (objval) ((string) \"e\"))",
         false},
        {"atom with one item in a dictionary",
         "((string) \"d\" (objval) ((objval) (atom (string) \"k\")))", false},
        {"atom without a name in a dictionary",
         "((string) \"d\" (objval) ((objval) (atom (int) 1 (string) \"\")))", false},
        {"atom with one item in a table",
         "(relational (string) \"t\" (uint) 0 (objval) ((objval) (atom (string) \"k\")))", false},
        {"dictionary without entry list", "((string) \"d\" (string) \"e\")", false},
        {"dictionary entry of another kind",
         "((string) \"d\" (objval) ((objval) (relational (string) \"t\" (int) 0 (objval) ())))",
         false},
        {"64 levels", chainOf(32), true},
        {"66 levels", chainOf(33), false},
    };
    for (const auto& c : cases) {
        ObjVal* d = DictionaryCreate(c.text.c_str());
        EXPECT_EQ(d != nullptr, c.valid) << c.what;
        if (d) _ObjValDelete(d);
    }
    // Only a text that cannot be read at all is logged.
    EXPECT_TRUE(Logged(70).empty());
    EXPECT_EQ(DictionaryCreate("(relational (string) \"x\""), nullptr);
    EXPECT_EQ(Logged(70),
              std::vector<std::string>{"11/4/16: Record store: dictionary description (relational "
                                       "(string) \"x\" invalid"});
    EXPECT_EQ(DictionaryCreate("(nosuchclass (string) \"x\" (objval) ())"), nullptr);
    EXPECT_EQ(DictionaryCreate(nullptr), nullptr);
    // A class of another layer is no description.
    ObjValClassCreate("firetestother");
    EXPECT_EQ(DictionaryCreate("(firetestother (string) \"x\" (objval) ())"), nullptr);
}

// An entry written without a class ends up "dictionary" under a dictionary and "relational" under
// a relational description, while a class that is written out, such as atom, stays as it is.
TEST_F(FireTest, UnclassedDescriptionsTakeTheCheckingClass) {
    ObjVal* top = Keep(
        DictionaryCreate("((string) \"top\" (objval) ((objval) ((string) \"sub\" (objval) ())))"));
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(ObjValClassGetName(top), "dictionary");
    EXPECT_STREQ(ObjValClassGetName(DictionaryQueryEntry(top, 0)), "dictionary");

    ObjVal* db = Keep(DictionaryCreate(kDb));
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(ObjValClassGetName(DictionaryQueryEntry(db, 0)), "relational");
    EXPECT_STREQ(ObjValClassGetName(DictionaryQueryEntry(DictionaryQueryEntry(db, 1), 2)), "atom");
}

TEST_F(FireTest, AddEntryChecksAgainAndCapsNesting) {
    ObjVal* db = Keep(DictionaryCreate("(relational (string) \"db\" (uint) 0 (objval) ())"));
    ASSERT_NE(db, nullptr);
    ObjVal* table =
        List("((string) \"t\" (uint) 1 (objval) ((objval) (atom (string) \"k\" (uint) 0)))");
    EXPECT_EQ(DictionaryAddEntry(db, table), 0);
    EXPECT_EQ(DictionaryDim(db), 1u);
    EXPECT_STREQ(ObjValClassGetName(DictionaryQueryEntry(db, 0)), "relational");
    // An atom beside a table: invalid, and it stays appended.
    ObjVal* atom = List("(atom (string) \"k\" (uint) 0)");
    EXPECT_EQ(DictionaryAddEntry(db, atom), 1);
    EXPECT_EQ(DictionaryDim(db), 2u);

    ObjVal* dict = Keep(DictionaryCreate("((string) \"d\" (objval) ())"));
    // The receiving description adds two levels, its own list and its entry list: 62 + 2 = 64 just
    // fits FIRE_MAX_NESTING, while 64 + 2 = 66 below does not and leaves the entry count at 1.
    ObjVal* deep = List(chainOf(31));  // 62 levels, 64 once added
    EXPECT_EQ(DictionaryAddEntry(dict, deep), 0);
    ObjVal* deeper = List(chainOf(32));  // 64 levels, 66 once added: refused
    EXPECT_EQ(DictionaryAddEntry(dict, deeper), 1);
    EXPECT_EQ(DictionaryDim(dict), 1u);
    EXPECT_EQ(DictionaryAddEntry(nullptr, deep), 1);
}

TEST_F(FireTest, KindsNamesAndDepth) {
    ObjVal* db = Keep(DictionaryCreate(kDb));
    // Entries are pointers into db and go with it, so they are not passed to Keep.
    ObjVal* t1 = DictionaryQueryEntry(db, 0);
    ObjVal* atom = DictionaryQueryEntry(t1, 0);
    EXPECT_EQ(FDDictionaryContainsAtoms(db), 0);
    EXPECT_EQ(FDDictionaryContainsAtoms(t1), 1);
    EXPECT_EQ(DictionaryDim(db), 2u);
    EXPECT_EQ(DictionaryDim(atom), 0u);
    EXPECT_STREQ(DictionaryName(t1), "t1");
    EXPECT_EQ(DictionaryQueryEntry(db, 2), nullptr);
    EXPECT_EQ(DictionaryGetDepth(atom), 0);
    EXPECT_EQ(DictionaryGetDepth(t1), 1);
    EXPECT_EQ(DictionaryGetDepth(db), 2);
    ObjVal* empty = Keep(DictionaryCreate("((string) \"e\" (objval) ())"));
    // An empty entry list still counts as one level; only an atom has depth 0.
    EXPECT_EQ(DictionaryGetDepth(empty), 1);

    Fire* h = Open();
    EXPECT_EQ(FireGetType(h), 4);
    EXPECT_EQ(FireQueryDictionary(h, 0), 2);
    EXPECT_EQ(FDFireComposite(h), 0);
    EXPECT_STREQ(FireGetName(h), "db");

    // Mixed entries can only come from an add that was refused.
    ObjVal* mixed = Keep(DictionaryCreate("(relational (string) \"m\" (uint) 0 (objval) ())"));
    DictionaryAddEntry(mixed, t1);
    // This add returns 1 but leaves the atom in the list beside the table, which is what makes the
    // entries mixed.
    DictionaryAddEntry(mixed, atom);
    EXPECT_EQ(FDDictionaryContainsAtoms(mixed), -1);
}

TEST_F(FireTest, MatchKeyWithWildcardsAndMatchDataWithout) {
    ObjVal* db = Keep(DictionaryCreate(kDb));
    const struct {
        const char* key;
        const char* table;  // null: no table
    } keys[] = {
        {"((objid) 1.2)", "t1"},
        {"((objval) ())", "t1"},
        {"((objid) 1 (uint) 3)", "t2"},
        {"((objval) () (uint) 3)", "t2"},
        {"((objval) () (objval) ())", "t2"},
        {"((string) \"x\")", nullptr},
        {"((objid) 1 (int) 3)", nullptr},
        {"((objval) ((int) 1))", nullptr},
        {"()", nullptr},
    };
    // The number of items picks the table by its key count, 1 for t1 and 2 for t2, and then the
    // types must agree. (1, int 3) fails because the second key field of t2 is a uint, and a
    // nested list with content is no wildcard.
    for (const auto& k : keys) {
        auto* t =
            reinterpret_cast<ObjVal*>(ObjValCallMethod(db, FIRE_METHOD_MATCH_KEY, List(k.key)));
        EXPECT_EQ(t ? std::string(DictionaryName(t)) : "<none>", k.table ? k.table : "<none>")
            << k.key;
    }
    const struct {
        const char* record;
        const char* table;
    } records[] = {
        {"((objid) 1 (string) \"a\")", "t1"},
        {"((objid) 1 (uint) 2 (objval) ())", "t2"},
        {"((objval) () (string) \"a\")", nullptr},
        {"((objid) 1)", nullptr},
        {"((objid) 1 (string) \"a\" (int) 0)", nullptr},
    };
    // A record must have all fields of the table, no more and no fewer, with matching types. An
    // empty list stands for itself here: it fits the list field of t2 but not the objid field of
    // t1.
    for (const auto& r : records) {
        auto* t =
            reinterpret_cast<ObjVal*>(ObjValCallMethod(db, FIRE_METHOD_MATCH_DATA, List(r.record)));
        EXPECT_EQ(t ? std::string(DictionaryName(t)) : "<none>", r.table ? r.table : "<none>")
            << r.record;
    }
    ObjVal* t2 = DictionaryQueryEntry(db, 1);
    auto* key = reinterpret_cast<ObjVal*>(ObjValCallMethod(
        t2, FIRE_METHOD_MAKE_KEY_FROM_DATA, List("((objid) 7 (uint) 8 (objval) ((int) 9))")));
    // The key count of t2 is 2, so the key takes the first two items and leaves the list out.
    // Unlike the matched tables above, this is a new list that the caller must delete, hence Keep.
    EXPECT_EQ(Print(Keep(key)), "(<ID>7, 8)");
    // A record shorter than the key count gives a key of the items it has, here one, and not null.
    key = reinterpret_cast<ObjVal*>(
        ObjValCallMethod(t2, FIRE_METHOD_MAKE_KEY_FROM_DATA, List("((objid) 7)")));
    EXPECT_EQ(Print(Keep(key)), "(<ID>7)");
    // Methods a class lacks answer only their own object.
    EXPECT_EQ(ObjValCallMethod(db, FIRE_METHOD_CHECK_FIRE, nullptr), 0);
    EXPECT_EQ(ObjValCallMethod(db, FIRE_METHOD_CHECK_FIRE, db), reinterpret_cast<intptr_t>(db));
}

// ---- selections ------------------------------------------------------------

TEST_F(FireTest, UnknownDriverFailsTheSetWithoutADriverCall) {
    // A "dictionary" description is accepted with an unregistered driver name, where
    // ValidityOfDescriptionTexts shows a relational one rejected. The missing driver therefore
    // comes to light only when the handle is set.
    ObjVal* d = Keep(DictionaryCreate("((string) \"x\" (string) \"NOSUCH\" (objval) ())"));
    ASSERT_NE(d, nullptr);
    Fire* h = FireCreate();
    handles_.push_back(h);
    // Called for its side effect: it empties the captured messages, so the comparison below sees
    // only what the set logs.
    Logged(70);
    EXPECT_NE(FireSetDictionary(h, d), 0);
    EXPECT_TRUE(mock->calls.empty());
    EXPECT_EQ(Logged(70),
              std::vector<std::string>{"10/4/16: Record store: driver NOSUCH not found"});

    // A known driver: create, then select the whole description.
    Fire* g = FireCreate();
    handles_.push_back(g);
    ObjVal* db = Keep(DictionaryCreate(kDb));
    EXPECT_EQ(FireSetDictionary(g, db), 0);
    EXPECT_EQ(opsOf(), (std::vector<int>{FIRE_OP_CREATE, FIRE_OP_SELECT_NAME}));
    EXPECT_NE(FireGetDictionary(g), db);  // the handle's own copy
}

TEST_F(FireTest, SelectByNameOnAnEmptyTableLeavesNothing) {
    Fire* h = Open();
    Append(h, "((objid) 9 (string) \"appended\")");
    EXPECT_EQ(FireSelectName(h, "t1"), nullptr);
    EXPECT_EQ(FireSelectName(h, "nosuch"), nullptr);
    EXPECT_EQ(FireDim(h), 0);
    EXPECT_EQ(ObjValDim(FireCollect(h)), 1u);
    EXPECT_EQ(FireGetError(h), 0);
    // Two selections but one call: t1 reaches the driver and finds no row, while "nosuch" is not
    // an entry of the description and is turned away before the driver.
    EXPECT_EQ(opsOf(), std::vector<int>{FIRE_OP_SELECT_NAME});
}

TEST_F(FireTest, FlamesKeepTheirRecordsBeforeAppendedOnes) {
    Row("t1", "((objid) 1 (string) \"one\")");
    Row("t2", "((objid) 2 (uint) 2 (objval) ())");
    Fire* h = Open();
    Append(h, "((objid) 8 (string) \"app1\")");
    Append(h, "((objid) 9 (string) \"app2\")");
    // A selected record is inserted at the index of its flame, ahead of the appended ones: f0
    // takes item 0 and f1 item 1, which moves app1 to 2 and app2 to 3.
    Fire* f0 = FireSelectName(h, "t1");
    Fire* f1 = FireSelectName(h, "t2");
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(Print(FireCollect(h)),
              "((<ID>1, \"one\"), (<ID>2, 2, ()), (<ID>8, \"app1\"), (<ID>9, \"app2\"))");
    EXPECT_EQ(FireDim(h), 2);
    EXPECT_EQ(FireQuery(h, 1), f1);
    EXPECT_STREQ(FireGetName(f1), "t2");
    // A change through the flame is a change of the parent's item.
    ObjValUpdateString(FireCollect(f0), 1, "changed");
    EXPECT_EQ(Print(FireCollect(f0)), "(<ID>1, \"changed\")");
    ObjVal* item0 = nullptr;
    ObjValQueryObjVal(FireCollect(h), 0, &item0);
    // Pointer equality is intended: the flame's data is the very list nested in the parent's data,
    // not an equal copy.
    EXPECT_EQ(item0, FireCollect(f0));

    // Swapping moves the flames and their items together. If only one of the two moved, index i of
    // the flames would no longer name item i of the data.
    FireSwap(h, 0, 1);
    EXPECT_EQ(FireQuery(h, 0), f1);
    EXPECT_EQ(Print(FireCollect(f0)), "(<ID>1, \"changed\")");
    EXPECT_EQ(Print(FireCollect(f1)), "(<ID>2, 2, ())");
    EXPECT_EQ(Print(FireCollect(h)),
              "((<ID>2, 2, ()), (<ID>1, \"changed\"), (<ID>8, \"app1\"), (<ID>9, \"app2\"))");

    // The item removed is the one at the flame's index, 1, and not the last item of the data, so
    // the appended records survive.
    FireShrink(h);  // removes f0, now the last flame
    EXPECT_EQ(FireDim(h), 1);
    EXPECT_EQ(Print(FireCollect(h)), "((<ID>2, 2, ()), (<ID>8, \"app1\"), (<ID>9, \"app2\"))");
    EXPECT_EQ(Print(FireCollect(f1)), "(<ID>2, 2, ())");

    // The flame array grows past its first four slots.
    for (int i = 0; i < 9; ++i) ASSERT_NE(FireSelectName(h, "t1"), nullptr);
    EXPECT_EQ(FireDim(h), 10);
    // Ten flames, one left from before and nine new, plus the two appended records.
    EXPECT_EQ(ObjValDim(FireCollect(h)), 12u);
    // Still "one": the earlier change was made in the handle's data and never committed, so the
    // driver's row kept its value.
    EXPECT_EQ(Print(FireCollect(FireQuery(h, 9))), "(<ID>1, \"one\")");

    FireClear(h);
    EXPECT_EQ(FireDim(h), 0);
    EXPECT_EQ(ObjValDim(FireCollect(h)), 0u);
}

TEST_F(FireTest, SelectByKeyAndNextWithAPattern) {
    Row("t2", "((objid) 1 (uint) 1 (objval) ((string) \"a\"))");
    Row("t2", "((objid) 2 (uint) 1 (objval) ())");
    Row("t2", "((objid) 1 (uint) 2 (objval) ((string) \"b\"))");
    Row("t2", "((objid) 1 (uint) 3 (objval) ())");
    Fire* h = Open();
    ObjVal* key = List("((objid) 1 (objval) ())");
    Fire* f = FireSelectKey(h, key);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Print(key), "(<ID>1, ())");  // the table item is gone again
    std::vector<std::string> seen{Print(FireCollect(f))};
    for (Fire* n = FireSelectNext(h, f); n; n = FireSelectNext(h, n))
        seen.push_back(Print(FireCollect(n)));
    EXPECT_EQ(seen, (std::vector<std::string>{"(<ID>1, 1, (\"a\"))", "(<ID>1, 2, (\"b\"))",
                                              "(<ID>1, 3, ())"}));
    EXPECT_EQ(FireDim(h), 3);
    EXPECT_EQ(ObjValDim(FireCollect(h)), 3u);
    EXPECT_EQ(Print(FDGetKey(FireQuery(h, 2))), "(<ID>1, ())");
    // Compares addresses: flames reached by select next use the key of the flame they started from
    // and do not hold copies.
    EXPECT_EQ(FDGetKey(FireQuery(h, 0)), FDGetKey(FireQuery(h, 2)));  // shared

    // No match: the driver fails, error bit 1; select next keeps it, select
    // by name clears it.
    EXPECT_EQ(FireSelectKey(h, List("((objid) 5 (uint) 5)")), nullptr);
    EXPECT_EQ(FireGetError(h), FIRE_ERROR_DRIVER);
    EXPECT_EQ(FireDim(h), 3);
    // The walk is at its end, which the driver reports as success without a record. The null
    // result adds no error, and the bit seen next is left over from the failed select by key.
    EXPECT_EQ(FireSelectNext(h, FireQuery(h, 2)), nullptr);
    EXPECT_EQ(FireGetError(h), FIRE_ERROR_DRIVER);
    // t1 has no rows in this test, so null is expected here as well; what counts is that the error
    // bit is cleared.
    EXPECT_EQ(FireSelectName(h, "t1"), nullptr);
    EXPECT_EQ(FireGetError(h), 0);
    // A key no table accepts reaches no driver.
    mock->calls.clear();
    EXPECT_EQ(FireSelectKey(h, List("((string) \"x\")")), nullptr);
    EXPECT_TRUE(mock->calls.empty());
}

TEST_F(FireTest, SharedKeyOutlivesTheFlamesThatDrop) {
    Row("t1", "((objid) 1.1 (string) \"a\")");
    Row("t1", "((objid) 1.2 (string) \"b\")");
    Row("t1", "((objid) 1.3 (string) \"c\")");
    Fire* h = Open();
    Fire* f0 = FireSelectKey(h, List("((objval) ())"));
    ASSERT_NE(f0, nullptr);
    Fire* f1 = FireSelectNext(h, f0);
    Fire* f2 = FireSelectNext(h, f1);
    ASSERT_NE(f2, nullptr);
    // One reference for each of f0, f1 and f2. Dropping a flame must lower the count without
    // deleting the key while others still use it.
    EXPECT_EQ(f0->key->refs, 3);
    FireShrink(h);
    EXPECT_EQ(f0->key->refs, 2);
    EXPECT_EQ(Print(FDGetKey(f1)), "(())");
    // Selecting on from the remaining flame still uses the shared key.
    Fire* again = FireSelectNext(h, f1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Print(FireCollect(again)), "(<ID>1.3, \"c\")");
    // Removes the newest flame and then f1, so f0 is left as the only user and the count is 1.
    FireShrink(h);
    FireShrink(h);
    EXPECT_EQ(Print(FDGetKey(f0)), "(())");
    EXPECT_EQ(f0->key->refs, 1);
    FireShrink(h);
    EXPECT_EQ(FireDim(h), 0);
}

TEST_F(FireTest, SelectNextOverEntriesOfADatabase) {
    const char* groups =
        "(relational (string) \"g\" (uint) 0 (string) \"MOCK\" (objval) ("
        " (objval) ((string) \"a\" (uint) 0 (objval) ())"
        " (objval) ((string) \"b\" (uint) 0 (objval) ())))";
    Fire* h = Open(groups);
    Fire* a = FireSelectName(h, "a");
    ASSERT_NE(a, nullptr);  // a group: selected with an empty record
    EXPECT_EQ(ObjValDim(FireCollect(a)), 0u);
    // A group has no rows to step through, so the next selection is the entry that follows "a" in
    // the description. After the last entry it is null and the handle keeps its two flames.
    Fire* b = FireSelectNext(h, a);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(FireGetName(b), "b");
    EXPECT_EQ(FireSelectNext(h, b), nullptr);
    EXPECT_EQ(FireDim(h), 2);
    EXPECT_EQ(ObjValDim(FireCollect(h)), 2u);
}

// ---- commit and erase ------------------------------------------------------

TEST_F(FireTest, GroupCommitUpdatesSelectedAndWritesAppended) {
    Row("t1", "((objid) 1 (string) \"old\")");
    Fire* h = Open();
    Fire* f = FireSelectKey(h, List("((objid) 1)"));
    ASSERT_NE(f, nullptr);
    ObjValUpdateString(FireCollect(f), 1, "new");
    Append(h, "((objid) 2 (uint) 5 (objval) ())");
    // Leaves the select by key out of the log, so the indices into calls below count from the
    // start of the commit.
    mock->calls.clear();
    EXPECT_EQ(FireCommit(h), 0);
    // The appended record is first matched to t2 and made a flame through the new-element
    // operation. Only then are the flames committed in index order, the selected one before the
    // new one.
    EXPECT_EQ(opsOf(), (std::vector<int>{FIRE_OP_NEW_ELEMENT, FIRE_OP_COMMIT, FIRE_OP_COMMIT}));
    EXPECT_EQ(mock->calls[1].flame, f);
    EXPECT_EQ(mock->written, (std::vector<std::string>{"(<ID>1, \"new\")", "(<ID>2, 5, ())"}));
    EXPECT_EQ(FireDim(h), 2);
    EXPECT_STREQ(FireGetName(FireQuery(h, 1)), "t2");
    EXPECT_EQ(mock->calls[0].flame, FireQuery(h, 1));
}

TEST_F(FireTest, UnmatchedAppendedRecordsCountOneFailureEach) {
    Fire* h = Open();
    Append(h, "((string) \"bad\")");
    EXPECT_EQ(FireCommit(h), 1);
    // The record that fits no table is removed from the data, so it cannot be counted again by a
    // later commit.
    EXPECT_EQ(ObjValDim(FireCollect(h)), 0u);

    // The record shifted into a removed one's place is examined as well.
    Append(h, "((string) \"bad1\")");
    Append(h, "((string) \"bad2\")");
    Append(h, "((objid) 3 (string) \"good\")");
    mock->calls.clear();
    // Removing bad1 moves bad2 to index 0, so the same index has to be looked at again. Skipping
    // ahead would miss bad2 and count 1 where 2 is expected.
    EXPECT_EQ(FireErase(h), 2);
    EXPECT_EQ(opsOf(), (std::vector<int>{FIRE_OP_NEW_ELEMENT, FIRE_OP_ERASE}));
    // Erasing concerns the driver's store; the record stays in the handle's data as the item of
    // its new flame.
    EXPECT_EQ(Print(FireCollect(h)), "((<ID>3, \"good\"))");

    // Driver failures count and set the error bit, and nothing stops early.
    Append(h, "((objid) 4 (string) \"good\")");
    mock->failing = {FIRE_OP_COMMIT};
    // Record 3 is a flame since the erase, and record 4 becomes one now because the new-element
    // operation is not made to fail. Both commits then fail, which gives 2.
    EXPECT_EQ(FireCommit(h), 2);
    EXPECT_EQ(FireGetError(h), FIRE_ERROR_DRIVER);
}

TEST_F(FireTest, CommitRecursesIntoGroups) {
    const char* nested =
        "(relational (string) \"top\" (uint) 0 (string) \"MOCK\" (objval) ("
        " (objval) ((string) \"grp\" (uint) 0 (objval) ("
        "   (objval) ((string) \"t1\" (uint) 1 (objval) ("
        "     (objval) (atom (string) \"id\" (objid) 0)"
        "     (objval) (atom (string) \"v\" (string) \"\")))))))";
    Fire* h = Open(nested);
    Fire* grp = FireSelectName(h, "grp");
    ASSERT_NE(grp, nullptr);
    // The record goes into the group's data, which is item 0 of the data of h, so a commit on h
    // has to descend into the group to find it.
    Append(grp, "((objid) 1 (string) \"x\")");
    Append(grp, "((int) 1)");
    mock->calls.clear();
    // The one failure is (int) 1, which fits no table of the group; the count from the nested
    // level is passed up to the top call.
    EXPECT_EQ(FireCommit(h), 1);
    EXPECT_EQ(mock->written, std::vector<std::string>{"(<ID>1, \"x\")"});
    // The group flame itself is committed too (nothing to do for a group).
    EXPECT_EQ(opsOf(), (std::vector<int>{FIRE_OP_NEW_ELEMENT, FIRE_OP_COMMIT, FIRE_OP_COMMIT}));
    // Three list levels around the fields: the data of h, the record of the group, and the t1
    // record in it. The record that did not fit is gone.
    EXPECT_EQ(Print(FireCollect(h)), "(((<ID>1, \"x\")))");
}

TEST_F(FireTest, SqlSelectAddsAQueryEntryUntilTheFlameGoes) {
    Fire* h = Open();
    Fire* f = FireSelectSQL(h, "select", List("((int) 1)"));
    ASSERT_NE(f, nullptr);
    // The query is added to the handle's description as a third entry beside t1 and t2, and the
    // flame's key is the statement text followed by the query's items.
    EXPECT_EQ(DictionaryDim(FireGetDictionary(h)), 3u);
    EXPECT_EQ(Print(FDGetKey(f)), "(\"select\", 1)");
    EXPECT_EQ(mock->calls.back().op, FIRE_OP_SQL);
    EXPECT_EQ(ObjValDim(FireCollect(f)), 0u);
    FireShrink(h);
    // The added entry must go together with its flame, or the description would keep an entry for
    // a finished query.
    EXPECT_EQ(DictionaryDim(FireGetDictionary(h)), 2u);
    EXPECT_EQ(mock->calls.back().op, FIRE_OP_FREE_FLAME);
}

TEST_F(FireTest, DebugModeReachesEveryDriver) {
    // The low 16 bits of 0x10000 are 0, so drivers are told that debug is off, shown by a null
    // flame, although the mode itself is not 0. Mode 1 turns it on, and the flame passed then
    // equals the handle.
    EXPECT_EQ(FireDebug(0x10000), 0x10000);
    ASSERT_FALSE(mock->calls.empty());
    EXPECT_EQ(mock->calls.back().op, FIRE_OP_DEBUG);
    EXPECT_EQ(mock->calls.back().flame, nullptr);
    EXPECT_EQ(FireDebug(1), 1);
    EXPECT_EQ(mock->calls.back().flame, mock->calls.back().handle);
    EXPECT_EQ(FireGetDebug(), 1);
    // The flag belongs to the layer and not to a handle, so it is reset for the tests that follow.
    FireDebug(0);
}

TEST_F(FireTest, DuplicateDriverNameKeepsTheFirst) {
    // Empties the captured messages first; SetUp has already registered MOCK, so the call below is
    // the second registration and logs the one message expected.
    Logged(70);
    EXPECT_EQ(FDRegisterDriverName("MOCK", mockDriver), 1);
    EXPECT_EQ(Logged(70),
              std::vector<std::string>{"12/4/16: Record store: driver MOCK already exists"});
    EXPECT_EQ(FDRegisterDriverName(nullptr, mockDriver), 1);
}

}  // namespace
