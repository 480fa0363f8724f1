/*
 * Checks the pieces of a chunk log by comparing whole results: value lists in print form, and the
 * header file byte for byte. Tests that need files run in a scratch directory, where member files
 * of known size become a log list, the list becomes a header, and the header is read back into a
 * chunk list. Time-zone tests change TZ for the whole process, so they do it through a guard
 * object whose lifetime must cover every call that depends on the zone. Expected lists are mostly
 * written as text and put through the same printer as the actual ones.
 */
#include "tools/zefa/zctimpl.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/valuetext.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a directory named after the process id and the test, such as
// zctimpl_4711_HeaderReadCodes, so that runs side by side under one root do not see each other's
// files.
class ChunkLogPieces : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("zctimpl_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left a directory of this name; its old files
        // would upset the checks that a header does not exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Writes exactly the given number of bytes, which the log list later records as the member's
    // size. The stream is a temporary, so it is closed, and the size is final, before the function
    // returns.
    void file(const std::string& name, size_t bytes) const {
        std::ofstream(path(name), std::ios::binary) << std::string(bytes, 'm');
    }
    // The log list of the golden header: two members, the first compressed.
    qor::UniquePtr<ObjVal> goldenLogList() const;
    // Binary mode keeps line ends as they were written, since the result is compared byte for
    // byte. A file that cannot be opened reads as an empty text.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

// Appends the items in order without pairing them, so an odd count gives a list that ends in a key
// without its value; GetAndSet and GoldenHeaderFile both use that.
qor::UniquePtr<ObjVal> strings(std::initializer_list<const char*> items) {
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    for (const char* s : items) ObjValGrowString(list.get(), s);
    return list;
}

// Where the result is used as oid(...).get() inside a call, the id lives only until the end of
// that statement.
qor::UniquePtr<ObjId> oid(const char* text) {
    return qor::UniquePtr<ObjId>{ObjIdCreate(text)};
}

// The files must exist before the members are added, because sizes are taken at that moment: 345
// and 20 turn up again as the byte counts in the golden header. Failures are reported with EXPECT,
// since gtest's ASSERT macros cannot be used in a function that returns a value.
qor::UniquePtr<ObjVal> ChunkLogPieces::goldenLogList() const {
    file("X1", 345);
    file("X2", 20);
    qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
    auto gz = strings({"compression", "gzipfile", "decompressionmode", "rb"});
    EXPECT_EQ(ZctLoglistAddEntry(logs.get(), "depot", oid("5.4.3.2.1.0.5.1").get(),
                                 path("X1").c_str(), 12, 0, gz.get()),
              0);
    EXPECT_EQ(ZctLoglistAddEntry(logs.get(), "depot", oid("5.4.3.2.1.0.5.2").get(),
                                 path("X2").c_str(), 0, 0, nullptr),
              0);
    return logs;
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
  public:
    // The old value is copied into a string before TZ changes, because setenv may invalidate the
    // pointer getenv gave. A null zone runs the test with TZ unset. The tzset call makes the C
    // library take up the new zone at once.
    explicit ScopedTZ(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        if (zone != nullptr)
            ::setenv("TZ", zone, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ~ScopedTZ() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // No value means TZ was unset, in which case the destructor removes the variable instead of
    // setting it.
    std::optional<std::string> old_;
};

// The print form of a value given in its text form.
std::string canon(const std::string& text) {
    // Parsing and printing again brings the text to the printer's own spacing, so expected texts
    // can be broken over source lines freely.
    qor::UniquePtr<ObjVal> v{qortest::Parse(text)};
    return qortest::Print(v.get());
}

// Keys sit at positions 0, 2, 4, 6 and 8. "1" is both a value (position 1) and a key (position 6),
// "2" is only a value, and "last" is a key with nothing after it.
TEST(ZctProperties, GetAndSet) {
    auto props = strings({"a", "1", "b", "2", "a", "3", "1", "x", "last"});
    EXPECT_STREQ(ZctGetProperty(props.get(), "a"), "1");
    EXPECT_STREQ(ZctGetProperty(props.get(), "b"), "2");
    EXPECT_EQ(ZctGetProperty(props.get(), "2"), nullptr);  // values are no keys
    EXPECT_EQ(ZctGetProperty(props.get(), "last"), nullptr);
    EXPECT_EQ(ZctGetProperty(props.get(), "none"), nullptr);

    // Only the first "a" changes; the later pair "a", "3" stays. Giving "last" its value brings
    // the list to ten items, so "c" then lands at position 10, an even one, and counts as a key.
    EXPECT_EQ(ZctSetProperty(props.get(), "a", "new"), 0);
    EXPECT_EQ(ZctSetProperty(props.get(), "last", "v"), 0);  // gets its value
    EXPECT_EQ(ZctSetProperty(props.get(), "c", "4"), 0);
    EXPECT_EQ(
        qortest::Print(props.get()),
        qortest::Print(
            strings({"a", "new", "b", "2", "a", "3", "1", "x", "last", "v", "c", "4"}).get()));
}

TEST(ZctEntries, FillAndReadBack) {
    qor::UniquePtr<ObjVal> entry{_ObjValCreate()};
    // An item already in the list shows that filling clears it first; otherwise "stale" would come
    // before the system name.
    ObjValGrowString(entry.get(), "stale");
    // Five microseconds print as 100.000005, which shows that the fraction is padded to six
    // digits.
    const TimeVal from{100, 5}, to{200, 0};
    auto id = oid("5.4.3.2.1.0.5.1");
    ASSERT_EQ(ZctFillEntry("/var/adm/wtmpx", "chunks/X1", "hostA", id.get(), &from, &to, 12,
                           "Solaris", entry.get()),
              0);
    EXPECT_EQ(qortest::Print(entry.get()),
              canon("((string) \"hostA\"(objid) 5.4.3.2.1.0.5.1(string) "
                    "\"/var/adm/wtmpx\"(time) 100.000005(time) "
                    "200.000000(string) \"Solaris\"(string) "
                    "\"chunks/X1\"(uint) 12)"));
    // These pointers are borrowed from the entry, so they are checked before the entry is shrunk
    // below.
    const char *source, *member, *system, *platform;
    ObjId* rid;
    TimeVal *rfrom, *rto;
    uint32_t records;
    ASSERT_EQ(ZctReadEntry(entry.get(), &source, &member, &system, &rid, &rfrom, &rto, &records,
                           &platform),
              0);
    EXPECT_STREQ(source, "/var/adm/wtmpx");
    EXPECT_STREQ(member, "chunks/X1");
    EXPECT_STREQ(system, "hostA");
    EXPECT_EQ(ObjIdCmp(rid, id.get()), 0);
    EXPECT_EQ(rfrom->microseconds, 5u);
    EXPECT_EQ(rto->seconds, 200u);
    EXPECT_EQ(records, 12u);
    EXPECT_STREQ(platform, "Solaris");
    // The entry now lacks one of its eight items and must be refused, even though the caller asks
    // for none of the fields.
    ObjValShrink(entry.get());
    EXPECT_EQ(ZctReadEntry(entry.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
              1);
}

// Adds three times but expects two members: the call with drop set deletes its file and appends
// nothing.
TEST_F(ChunkLogPieces, LogListTakesSizesAndDrops) {
    file("m1", 345);
    file("m2", 20);
    qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
    auto gz = strings({"compression", "gzipfile", "decompressionmode", "rb"});
    auto empty = strings({});
    auto id = oid("5.4.3.2.1.0.5.1");
    ASSERT_EQ(
        ZctLoglistAddEntry(logs.get(), "depot", id.get(), path("m1").c_str(), 12, 0, gz.get()), 0);
    ASSERT_EQ(
        ZctLoglistAddEntry(logs.get(), "depot", id.get(), path("m2").c_str(), 0, 0, empty.get()),
        0);
    // m2 is already listed from the call before. Dropping it removes the file but not that earlier
    // item.
    ASSERT_EQ(ZctLoglistAddEntry(logs.get(), "depot", id.get(), path("m2").c_str(), 0, 1, gz.get()),
              0);
    EXPECT_FALSE(fs::exists(path("m2")));
    // Stops the test here on a wrong count, since the queries below would otherwise leave null
    // pointers to be used.
    ASSERT_EQ(ObjValDim(logs.get()), 2u);
    ObjVal* first = nullptr;
    ObjVal* second = nullptr;
    ObjValQueryObjVal(logs.get(), 0, &first);
    ObjValQueryObjVal(logs.get(), 1, &second);
    uint32_t bytes = 0;
    // Items count from 0: depot name, object id, path, records, bytes. Index 4 is therefore the
    // size and index 5, when there, the compression list, which gives the dimensions 6 and 5
    // below.
    ObjValQueryUInt(first, 4, &bytes);
    EXPECT_EQ(bytes, 345u);
    EXPECT_EQ(ObjValDim(first), 6u);
    EXPECT_EQ(ObjValDim(second), 5u);  // no compression list when it is empty
}

// Compared as raw text, so spacing and line order count. Hide is "a,b": the values of "a" and "b"
// are masked, while "ab" and the key "a,b" keep theirs, because whole elements are matched and not
// substrings. Repeated category pairs are all written. The last key given has no value and gets
// one before the time-zone pairs follow, which keeps those in step. The offset is 5 * 3600 =
// 18000.
const char kGoldenHeader[] =
    "((uint) 0) = (((objval) ((string) \"hostA\"(string) \"Solaris\"(time) 100.000000(time) "
    "200.000000(uint) 2)))\n"
    "((uint) 1) = (((objval) ((objid) 5.4.3.2.1.0.5.1(uint) 12(uint) 345(objval) ((string) "
    "\"compression\"(string) \"gzipfile\"(string) \"decompressionmode\"(string) \"rb\"))))\n"
    "((uint) 2) = (((objval) ((objid) 5.4.3.2.1.0.5.2(uint) 0(uint) 20)))\n"
    "((string) \"Hide\") = (((string) \"a,b\"))\n"
    "((string) \"a\") = (((string) \"*****\"))\n"
    "((string) \"ab\") = (((string) \"3\"))\n"
    "((string) \"b\") = (((string) \"*****\"))\n"
    "((string) \"a,b\") = (((string) \"4\"))\n"
    "((string) \"TZ\") = (((string) \"+5\"))\n"
    "((string) \"category\") = (((string) \"ovinta.audit.chunktool.lib\"))\n"
    "((string) \"categoryversion\") = (((string) \"0.1.45.3\"))\n"
    "((string) \"category\") = (((string) \"ovinta.audit.chunktool.lib\"))\n"
    "((string) \"categoryversion\") = (((string) \"0.1.45.3\"))\n"
    "((string) \"ozk7\") = (((string) \"1\"))\n"
    "((string) \"odd key without value\") = (((string) \"\"))\n"
    "((string) \"timezone\") = (((string) \"UTC\"))\n"
    "((string) \"timezone_dst\") = (((string) \"UTC\"))\n"
    "((string) \"daylight_saving\") = (((string) \"0\"))\n"
    "((string) \"timezone_offset\") = (((string) \"18000\"))\n"
    "((string) \"dst_switch\") = (((string) \"-1\"))\n";

TEST_F(ChunkLogPieces, GoldenHeaderFile) {
    // The process zone differs from the "TZ" property on purpose: the header must show UTC and
    // 18000, not the -3600 of Amsterdam.
    ScopedTZ zone("Europe/Amsterdam");
    auto logs = goldenLogList();
    // clang-format off
    auto props = strings({"Hide", "a,b", "a", "1", "ab", "3", "b", "2", "a,b", "4", "TZ", "+5",
                          "category", "ovinta.audit.chunktool.lib", "categoryversion", "0.1.45.3",
                          "category", "ovinta.audit.chunktool.lib", "categoryversion", "0.1.45.3",
                          "ozk7", "1", "odd key without value"});
    // clang-format on
    qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
    const TimeVal from{100, 0}, to{200, 0};
    // Ends in 0 where the first member's id ends in 1. The reader derives the header id by that
    // rule, so another id here would break the comparison after reading back.
    auto headerId = oid("5.4.3.2.1.0.5.0");
    ASSERT_EQ(ZctHeaderFileCreate(logs.get(), path("X0").c_str(), &from, &to, "hostA", "Solaris",
                                  chunks.get(), headerId.get(), props.get()),
              0);
    EXPECT_EQ(read("X0"), kGoldenHeader);
    EXPECT_FALSE(fs::exists(path("X0.tmp")));
    // The time-zone keys went into the caller's list too.
    EXPECT_STREQ(ZctGetProperty(props.get(), "timezone_offset"), "18000");

    // Unlike the header's first line, the summary here has a sixth item, the header object id,
    // which is not stored in the file.
    const char kChunkList[] =
        "((objval) ((string) \"hostA\"(string) \"Solaris\"(time) 100.000000(time) "
        "200.000000(uint) 2(objid) 5.4.3.2.1.0.5.0)"
        "(objval) ((objid) 5.4.3.2.1.0.5.1(uint) 12(uint) 345(objval) ((string) "
        "\"compression\"(string) \"gzipfile\"(string) \"decompressionmode\"(string) \"rb\"))"
        "(objval) ((objid) 5.4.3.2.1.0.5.2(uint) 0(uint) 20))";
    EXPECT_EQ(qortest::Print(chunks.get()), canon(kChunkList));

    // Read back, the same chunk list.
    qor::UniquePtr<ObjVal> back{_ObjValCreate()};
    ASSERT_EQ(ZctHeaderFileRead(path("X0").c_str(), back.get()), 0);
    EXPECT_EQ(qortest::Print(back.get()), qortest::Print(chunks.get()));
}

TEST_F(ChunkLogPieces, HeaderFailuresLeaveNoHeader) {
    auto logs = goldenLogList();
    auto props = strings({"TZ", "+1"});
    const TimeVal t{0, 0};
    // The parent directories are never made, so the header fails at opening, code 1. The second
    // call gets past that and fails while writing, code 2.
    EXPECT_EQ(ZctHeaderFileCreate(logs.get(), path("no/dir/X0").c_str(), &t, &t, "h", "p", nullptr,
                                  nullptr, props.get()),
              1);
    // A log-list item that is not a member stops the header before it is in place.
    ObjValGrowString(logs.get(), "not a member");
    EXPECT_EQ(ZctHeaderFileCreate(logs.get(), path("X0").c_str(), &t, &t, "h", "p", nullptr,
                                  nullptr, props.get()),
              2);
    EXPECT_FALSE(fs::exists(path("X0")));
    // Writing goes to the temporary name first, so a failed header must leave neither name behind.
    EXPECT_FALSE(fs::exists(path("X0.tmp")));
    EXPECT_TRUE(fs::exists(path("X1")));
}

// Each text gets one step further through the reader than the one before: no summary, an empty
// one, a member count of 0, a count of 2 with one member line, a member whose first item is no
// object id, and at last a readable header. The summaries hold just a name and a count, and the
// last case shows that this short form is accepted.
TEST_F(ChunkLogPieces, HeaderReadCodes) {
    struct Case {
        const char* text;
        int rc;
    };
    const Case cases[] = {
        {"garbage\n", 3},
        {"((uint) 0) = (((objval) ()))\n", 4},
        {"((uint) 0) = (((objval) ((string) \"h\"(uint) 0)))\n", 5},
        {"((uint) 0) = (((objval) ((string) \"h\"(uint) 2)))\n"
         "((uint) 1) = (((objval) ((objid) 1.2.3(uint) 1(uint) 1)))\n",
         6},
        {"((uint) 0) = (((objval) ((string) \"h\"(uint) 1)))\n"
         "((uint) 1) = (((objval) ((uint) 1(uint) 1)))\n",
         7},
        {"((uint) 0) = (((objval) ((string) \"h\"(uint) 1)))\n"
         "((uint) 1) = (((objval) ((objid) 1.2.3(uint) 1(uint) 1)))\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case overwrites the same file; the temporary stream is closed at the end of the
        // statement, before the header is read.
        std::ofstream(path("H0")) << c.text;
        qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
        EXPECT_EQ(ZctHeaderFileRead(path("H0").c_str(), chunks.get()), c.rc);
        // Success gives the summary plus one member, two items. With any other code the list must
        // still be empty.
        EXPECT_EQ(ObjValDim(chunks.get()), c.rc == 0 ? 2u : 0u);
    }
    qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
    EXPECT_EQ(ZctHeaderFileRead(path("missing").c_str(), chunks.get()), 2);
    EXPECT_EQ(ZctHeaderFileRead(nullptr, chunks.get()), 1);
}

// Both descriptors go into one list, which shows that the call appends: three items each, first
// with the default platform instance, then with the given one.
TEST(ZctDepot, DescriptorTakesThePlatformInstance) {
    const TimeVal t{300, 0};
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    auto none = strings({});
    ASSERT_EQ(ZctFillDepotEntry(none.get(), &t, "hostA", list.get()), 0);
    auto given = strings({"LogPlatformInstance", "1.2.4.7"});
    ASSERT_EQ(ZctFillDepotEntry(given.get(), &t, "hostA", list.get()), 0);
    EXPECT_EQ(qortest::Print(list.get()),
              canon("((string) \"hostA\"(time) 300.000000(objid) "
                    "1.2.4.20(string) \"hostA\"(time) 300.000000(objid) "
                    "1.2.4.7)"));
    auto bad = strings({"LogPlatformInstance", "not an id"});
    EXPECT_EQ(ZctFillDepotEntry(bad.get(), &t, "hostA", list.get()), 1);
    // Still 2 * 3 items: the refused call must not leave a host name or time behind.
    EXPECT_EQ(ObjValDim(list.get()), 6u);
}

// 2024-03-31 01:00:00 UTC: Central European summer time begins.
constexpr long kMarchSwitch = 1711846800;

TEST(ZctTimeZone, FindDstSwitch) {
    ScopedTZ zone("Europe/Amsterdam");
    struct Case {
        long a, b, want;
    };
    // The flag at kMarchSwitch itself is already summer time, so a range that starts there holds
    // no change, while one that starts two seconds earlier and ends there does. Reversed and empty
    // ranges give -1.
    const Case cases[] = {
        {kMarchSwitch - 86400 * 30, kMarchSwitch + 86400 * 30, kMarchSwitch},
        {kMarchSwitch - 1, kMarchSwitch, -1},  // b = a + 1
        {kMarchSwitch - 2, kMarchSwitch, kMarchSwitch},
        {kMarchSwitch - 1, kMarchSwitch + 1, kMarchSwitch},
        {kMarchSwitch, kMarchSwitch + 86400 * 30, -1},  // summer time throughout
        {kMarchSwitch - 86400 * 60, kMarchSwitch - 1, -1},
        {kMarchSwitch + 10, kMarchSwitch - 10, -1},
        {kMarchSwitch, kMarchSwitch, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ZctFindDstSwitch(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ZctTimeZone, ProcessZoneWithSwitch) {
    ScopedTZ zone("Europe/Amsterdam");
    // One of the five keys is present, yet the properties still count as needed. Its value is then
    // replaced and not kept, so the list grows from 2 items to 2 + 4 * 2 = 10.
    auto props = strings({"timezone", "kept?"});
    EXPECT_TRUE(ZctTimeZonePropertiesNeeded(props.get()));
    const TimeVal from{static_cast<uint32_t>(kMarchSwitch - 3600), 0};
    const TimeVal to{static_cast<uint32_t>(kMarchSwitch + 3600), 0};
    ASSERT_EQ(ZctAddTimeZoneProperties(props.get(), &from, &to), 0);
    EXPECT_FALSE(ZctTimeZonePropertiesNeeded(props.get()));
    EXPECT_STREQ(ZctGetProperty(props.get(), "timezone"), "CET");
    EXPECT_STREQ(ZctGetProperty(props.get(), "timezone_dst"), "CEST");
    // Seconds count west of UTC, so a zone one hour east is -3600. It is the standard-time offset,
    // though the range ends in summer time.
    EXPECT_STREQ(ZctGetProperty(props.get(), "timezone_offset"), "-3600");
    EXPECT_STREQ(ZctGetProperty(props.get(), "dst_switch"), std::to_string(kMarchSwitch).c_str());
    EXPECT_EQ(ObjValDim(props.get()), 10u);  // timezone replaced, four appended
}

TEST(ZctTimeZone, OffsetPropertyLeavesTheProcessZoneAlone) {
    // The cast gives both items the type const char*; a bare nullptr would keep the loop's list
    // type from being deduced.
    for (const char* processZone : {"Europe/Amsterdam", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(processZone ? processZone : "TZ unset");
        ScopedTZ zone(processZone);
        // A moment in summer time shows a zone left behind: in Amsterdam it is 03:00 with the
        // daylight flag 1, but under UTC+5 it would be 20:00 with flag 0.
        const time_t summer = kMarchSwitch + 86400;
        struct tm before {};
        ::localtime_r(&summer, &before);

        auto props = strings({"TZ", "+5"});
        // The range spans the Amsterdam switch, yet dst_switch must be "-1", since the zone of the
        // property has no daylight saving.
        const TimeVal t{static_cast<uint32_t>(kMarchSwitch - 3600), 0};
        const TimeVal u{static_cast<uint32_t>(kMarchSwitch + 3600), 0};
        ASSERT_EQ(ZctAddTimeZoneProperties(props.get(), &t, &u), 0);
        EXPECT_EQ(qortest::Print(props.get()),
                  qortest::Print(strings({"TZ", "+5", "timezone", "UTC", "timezone_dst", "UTC",
                                          "daylight_saving", "0", "timezone_offset", "18000",
                                          "dst_switch", "-1"})
                                     .get()));

        // TZ is as it was (still unset when it was unset), and so is local time.
        const char* now = std::getenv("TZ");
        if (processZone == nullptr)
            EXPECT_EQ(now, nullptr);
        else
            EXPECT_STREQ(now, processZone);
        // The TZ text alone does not prove the zone is back: localtime_r may go on using the rules
        // tzset loaded last, so the computed local time is compared too.
        struct tm after {};
        ::localtime_r(&summer, &after);
        EXPECT_EQ(after.tm_hour, before.tm_hour);
        EXPECT_EQ(after.tm_isdst, before.tm_isdst);
    }
}

// Asks for the zone that is already in force; TZ must keep its text afterwards. The offset is
// positive because "+5" means five hours west, 5 * 3600 = 18000.
TEST(ZctTimeZone, SpecificZoneEqualToTheCurrentOne) {
    ScopedTZ zone("UTC+5");
    qor::UniquePtr<ZctTimeZone> z{ZctSpecificTimeZoneCreate("UTC+5")};
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->offset, 18000);
    EXPECT_EQ(z->daylight, 0);
    EXPECT_STREQ(std::getenv("TZ"), "UTC+5");
}

}  // namespace
