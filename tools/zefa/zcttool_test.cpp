/*
 * Checks the member files of a chunk log from both sides: the bytes that the record writer puts
 * into a stream, and what a reader gets back from them. The fixture gives each test a directory of
 * its own and keeps the stream library running while the test works there. One test drives the
 * whole path with a small chunk tool that writes two members and a header, then finds the members
 * again through the header alone. The others cover refused writes, the naming of members, and the
 * agreement of ValueText with the text form of a real list.
 */
#include "tools/zefa/zcttool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/valuetext.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/zctimpl.h"

namespace fs = std::filesystem;

namespace {

// The result owns the list. Used as a temporary with get(), it lives until the end of the full
// expression, long enough for the call it is passed to.
qor::UniquePtr<ObjVal> parsed(const std::string& text) {
    return qor::UniquePtr<ObjVal>{qortest::Parse(text)};
}

// Reads one framed member record: 0, 1 at the end of the member, 2 when the
// record is cut short or does not parse.
int readMemberRecord(ZipStream* s, ObjVal* index, ObjVal* data) {
    for (ObjVal* list : {index, data}) {
        uint8_t word[4];
        // Only a failed read of the first length word counts as the end of the member. Once the
        // index is in, a missing data length means a record cut short.
        if (ZipStreamRead(s, word, 4) != 0) return list == index ? 1 : 2;
        std::string text(qor::GetBE32(word), '\0');
        if (ZipStreamRead(s, text.data(), text.size()) != 0) return 2;
        // Callers pass the same two lists for record after record, so the previous contents go
        // first.
        ObjValClear(list);
        if (ObjValFromAscii(text.data(), text.size(), list) != 0) return 2;
    }
    return 0;
}

class Members : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // Process id and test name together keep tests that run side by side out of each other's
        // files.
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("zcttool_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left a directory behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_EQ(ZLibStreamInit(), 0);
    }
    void TearDown() override {
        ZLibStreamExit();
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(Members, FramingRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> records = {
        {"((uint) 0)", "((objval) ((string) \"USER_PROCESS\"(string) \"alice\"(int) -1))"},
        {"((uint) 1)", "((objval) ((string) \"quote \\\" and backslash \\\\\"(time) 5.000001))"},
        {"((uint) 2)", "()"},
    };
    ZipStream* out = ZipStreamOpen("gzipfile", "wb", path("B1").c_str());
    ASSERT_NE(out, nullptr);
    // If no record was written on this thread before, the first one takes the measuring path and
    // grows the buffer to 4096 bytes, and the other two then fit into it at once.
    for (const auto& [index, data] : records)
        ASSERT_EQ(ObjValDumpUtf8Compressed(out, parsed(index).get(), parsed(data).get()), 0);
    // Closing completes the gzip data, so it has to come before anything reads the file.
    ASSERT_EQ(ZipStreamClose(out), 0);

    // The exact bytes, as gzip unpacks them.
    std::string expected;
    for (const auto& [index, data] : records)
        for (const std::string& text : {index, data}) {
            uint8_t word[4];
            qor::PutBE32(word, static_cast<uint32_t>(text.size()));
            expected.append(reinterpret_cast<const char*>(word), 4);
            expected += text;
        }
    std::string unpacked;
    // The gzip program serves as a second decoder, so a mistake shared by the stream layer's
    // writer and reader would still show.
    FILE* p = ::popen(("gzip -dc " + path("B1")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) unpacked.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(unpacked, expected);
    // Four length bytes and the ten of "((uint) 0)" make 14. The count is passed explicitly
    // because the literal starts with NULs.
    EXPECT_EQ(unpacked.substr(0, 14), std::string("\0\0\0\x0a((uint) 0)", 14));

    // And record by record through the stream layer.
    ZipStream* in = ZipStreamOpen("gzipfile", "rb", path("B1").c_str());
    ASSERT_NE(in, nullptr);
    qor::UniquePtr<ObjVal> index{_ObjValCreate()}, data{_ObjValCreate()};
    for (const auto& [i, d] : records) {
        ASSERT_EQ(readMemberRecord(in, index.get(), data.get()), 0);
        EXPECT_EQ(ObjValCmp(index.get(), parsed(i).get()), 0) << i;
        EXPECT_EQ(ObjValCmp(data.get(), parsed(d).get()), 0) << d;
    }
    // After the last record the reader must report a clean end, 1, and not a damaged record, 2.
    EXPECT_EQ(readMemberRecord(in, index.get(), data.get()), 1);
    EXPECT_EQ(ZipStreamClose(in), 0);
}

TEST_F(Members, WriteFailureIsReported) {
    // A stream on a read-only file takes no writes.
    std::FILE* f = std::fopen(path("ro").c_str(), "w");
    std::fclose(f);
    ZipStream* s = ZipStreamOpen("none", "rb", path("ro").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ObjValDumpUtf8Compressed(s, parsed("((uint) 0)").get(), parsed("()").get()), 2);
    // Missing lists are refused before the stream is touched, hence 1 and not 2.
    EXPECT_EQ(ObjValDumpUtf8Compressed(s, nullptr, nullptr), 1);
    EXPECT_EQ(ZipStreamClose(s), 0);
}

TEST(MemberNames, Glyphs) {
    struct Case {
        const char* id;
        char glyph;
    };
    const Case cases[] = {
        {"5.4.3.2.1.0.5.0", '0'},          {"5.4.3.2.1.0.5.1", '1'},
        {"5.4.3.2.1.0.5.2", '2'},          {"5.4.3.2.1.0.0.10", 'A'},
        {"5.4.3.2.1.0.0.35", 'Z'},         {"5.4.3.2.1.0.0.36", '-'},
        {"5.4.3.2.1.0.0.2147483647", '-'}, {"", '-'},
    };
    for (const Case& c : cases) {
        qor::UniquePtr<ObjId> id{ObjIdCreate(c.id)};
        ASSERT_NE(id, nullptr) << c.id;
        EXPECT_EQ(ZctMemberGlyph(id.get()), c.glyph) << c.id;
    }
    qor::UniquePtr<ObjId> negative{ObjIdCreate("1.2")};
    // Field 1 is the last component of 1.2, the one that picks the glyph.
    ASSERT_EQ(ObjIdSetField(negative.get(), 1, -1), 0);
    EXPECT_EQ(ZctMemberGlyph(negative.get()), '-');  // compared unsigned

    qor::UniquePtr<ObjId> id{ObjIdCreate("5.4.3.2.1.0.0.12")};
    char name[16];
    EXPECT_STREQ(ZctReturnRealName("chunks/01AB", id.get(), name, sizeof name), "chunks/01ABC");
    // The base path has 11 characters and needs 13 bytes with glyph and NUL, so 12 is one too few.
    char tight[12] = "untouched";
    EXPECT_EQ(ZctReturnRealName("chunks/01AB", id.get(), tight, sizeof tight), nullptr);
    EXPECT_STREQ(tight, "untouched");
}

// A chunk tool that collects two logs of a few records each.
int collect(ObjVal*, ObjVal* properties, const char* base, ObjVal* logList, ObjVal* chunkList,
            const TimeVal* from, const TimeVal* to) {
    // Set by the tool so that the test can see it afterwards in the caller's own property list.
    ZctSetProperty(properties, "ozk7", "1");
    auto compression = parsed(
        "((string) \"compression\"(string) \"gzipfile\"(string) \"decompressionmode\""
        "(string) \"rb\")");
    for (int member = 1; member <= 2; ++member) {
        qor::UniquePtr<ObjId> id{ObjIdCreate(("5.4.3.2.1.0.0." + std::to_string(member)).c_str())};
        char file[1024];
        ZctReturnRealName(base, id.get(), file, sizeof file);
        ZipStream* s = ZipStreamOpen("gzipfile", "wb", file);
        if (s == nullptr) return 1;
        // A short member and a long one, so that the reading loop is tried over many records too.
        const uint32_t records = member == 1 ? 3 : 1000;
        for (uint32_t n = 0; n < records; ++n) {
            qor::UniquePtr<ObjVal> index{_ObjValCreate()}, data{_ObjValCreate()};
            // The index holds just the running number, which lets the reader check that no record
            // is lost or out of order.
            ObjValGrowUInt(index.get(), n);
            ObjVal* inner = ObjValExpand(data.get());
            ObjValGrowString(inner, ("log " + std::to_string(member)).c_str());
            ObjValGrowUInt(inner, n);
            if (ObjValDumpUtf8Compressed(s, index.get(), data.get()) != 0) return 1;
        }
        // The file must be complete before its log entry is made, as the test later compares the
        // recorded byte count with the file's size.
        if (ZipStreamClose(s) != 0) return 1;
        ZctLoglistAddEntry(logList, "depot", id.get(), file, records, 0, compression.get());
    }
    qor::UniquePtr<ObjId> headerId{ObjIdCreate("5.4.3.2.1.0.0.0")};
    // The header's id ends in 0, so its glyph agrees with the "0" appended to the base path.
    return ZctHeaderFileCreate(logList, (std::string(base) + "0").c_str(), from, to, "hostA",
                               "Solaris", chunkList, headerId.get(), properties);
}

// Only the entry for creating a chunk log is filled in.
const ZctChunkToolImpl kCollector = {nullptr, nullptr, collect, nullptr, nullptr};

TEST_F(Members, ChunkLogReadBackMemberByMember) {
    ASSERT_EQ(ZctChunkToolInit(), 0);
    ASSERT_EQ(ZctChunkToolRegisterImpl("collector", &kCollector), 0);
    qor::UniquePtr<ObjVal> props{_ObjValCreate()};
    // A TZ of -1 hour must come out as a timezone_offset of -3600 seconds, checked at the end.
    ObjValGrowString(props.get(), "TZ");
    ObjValGrowString(props.get(), "-1");
    ZctChunkTool* tool = nullptr;
    ASSERT_EQ(ZctChunkToolCreate("collector", props.get(), &tool), 0);
    qor::UniquePtr<ObjVal> logs{_ObjValCreate()}, chunks{_ObjValCreate()};
    const TimeVal from{1000, 0}, to{2000, 0};
    const std::string base = path("ZX5");
    ASSERT_EQ(
        ZctChunkLogCreate(tool, props.get(), base.c_str(), logs.get(), chunks.get(), &from, &to),
        0);
    // The tool and the library are gone before the reading starts, so what follows rests on the
    // files.
    EXPECT_EQ(ZctChunkToolDelete(tool, props.get()), 0);
    ZctChunkToolExit();

    // What a reader of the chunk log finds: the header, then each member.
    qor::UniquePtr<ObjVal> found{_ObjValCreate()};
    ASSERT_EQ(ZctHeaderFileRead((base + "0").c_str(), found.get()), 0);
    // Item 0, which the loop passes over, and one item for each of the two members.
    ASSERT_EQ(ObjValDim(found.get()), 3u);
    EXPECT_EQ(ObjValCmp(found.get(), chunks.get()), 0);
    for (uint32_t m = 1; m < 3; ++m) {
        ObjVal* member = nullptr;
        ObjValQueryObjVal(found.get(), m, &member);
        ObjId* id = nullptr;
        uint32_t records = 0, bytes = 0;
        ObjValQueryObjId(member, 0, &id);
        ObjValQueryUInt(member, 1, &records);
        ObjValQueryUInt(member, 2, &bytes);
        char file[1024];
        ASSERT_NE(ZctReturnRealName(base.c_str(), id, file, sizeof file), nullptr);
        EXPECT_EQ(fs::file_size(file), bytes);
        ZipStream* in = ZipStreamOpen("gzipfile", "rb", file);
        ASSERT_NE(in, nullptr);
        qor::UniquePtr<ObjVal> index{_ObjValCreate()}, data{_ObjValCreate()};
        uint32_t n = 0;
        for (int rc; (rc = readMemberRecord(in, index.get(), data.get())) != 1; ++n) {
            // A return of 2 does not end the loop by itself; this assertion stops the test there.
            ASSERT_EQ(rc, 0);
            // A start value that no record number reaches, so a failed query cannot pass for a
            // match.
            uint32_t i = ~0u;
            ObjValQueryUInt(index.get(), 0, &i);
            EXPECT_EQ(i, n);
        }
        EXPECT_EQ(n, records);
        EXPECT_EQ(ZipStreamClose(in), 0);
    }
    EXPECT_STREQ(ZctGetProperty(props.get(), "ozk7"), "1");
    EXPECT_STREQ(ZctGetProperty(props.get(), "timezone_offset"), "-3600");
    // This one comes from ZctChunkLogCreate, as collect never sets it.
    EXPECT_STREQ(ZctGetProperty(props.get(), "category"), "ovinta.audit.chunktool.lib");
}

// The direct text writer gives exactly the bytes of the text form of the
// list it describes, escapes and edge values included.
TEST(ValueText, SameBytesAsTheTextForm) {
    const std::string strings[] = {"",          "plain",        "quote\"back\\slash",
                                   "tab\tnl\n", "\x01\x1f\x7f", "caf\xc3\xa9 \xff"};
    // The lowest int is written as a difference because 2147483648 does not fit an int, so its
    // negation would have a wider type.
    const int32_t ints[] = {0, -1, 2147483647, -2147483647 - 1};
    const uint32_t uints[] = {0, 7, 4294967295u};
    const TimeVal times[] = {{0, 0}, {1, 5}, {4294967295u, 999999}, {12, 100000}};
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    qor::ValueText text;
    text.open();
    // From here the list and the text are built in step: each ObjValExpand has its openList, but
    // only the text needs a close.
    ObjVal* inner = ObjValExpand(list.get());
    text.openList();
    for (const std::string& s : strings) {
        ObjValGrowString(inner, s.c_str());
        text.addString(s);
    }
    for (const int32_t i : ints) {
        ObjValGrowInt(inner, i);
        text.addInt(i);
    }
    ObjVal* nested = ObjValExpand(inner);
    text.openList();
    for (const uint32_t u : uints) {
        ObjValGrowUInt(nested, u);
        text.addUInt(u);
    }
    // An empty nested list, which must read "(objval) ()".
    ObjValExpand(nested);
    text.openList().close();
    text.close();
    for (const TimeVal& t : times) {
        ObjValGrowTime(inner, &t);
        text.addTime(t);
    }
    // One close for the inner list and one for the outer.
    text.close().close();
    EXPECT_EQ(text.text(), std::string(ObjValToString(list.get())));
    // A text is cut at a NUL, as a C string would be.
    text.clear();
    // The explicit length keeps the bytes after the NUL in the string; without it the literal
    // would end at ab.
    text.addString(std::string("ab\0cd", 5));
    EXPECT_EQ(text.text(), "(string) \"ab\"");
}

}  // namespace
