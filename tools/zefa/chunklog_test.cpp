/*
 * Exercises the chunk log library end to end on real files in a scratch folder. The fixture starts
 * the library before the first test and shuts it down after the last, and makeChunkLog writes a
 * gzip member, a plain text member and then the header that ties them together. The tests open
 * that header or hand-written ones, fetch records by number and by index value, and compare them
 * in their text form. Others feed broken length frames to the low-level reader, kill a move
 * part-way in a forked child, and check the return codes of copy, move and delete.
 */
#include "tools/zefa/chunklog.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/values/objvalascii.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zcttool.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own folder with src and dst below it, so a test can leave files lying about
// without disturbing the next one.
class ChunklogReader : public ::testing::Test {
  protected:
    // Runs once for the whole suite, not per test; the tests rely on the library being ready and
    // do not start it themselves.
    static void SetUpTestSuite() { ASSERT_EQ(ChunklogLibInit(), 0); }
    static void TearDownTestSuite() { ChunklogLibExit(); }
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // Process id and test name together keep parallel runs of the same binary apart.
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("chunklog_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run with the same process id may have left, since the tests check
        // for files being absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "dst");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and can be read by the next one. Existing content is replaced.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // A chunk log "src/CL": member 1 with `count` login-like records (index
    // n from 0, data [[string "user<n>", int n]]) and member 2 of record lines.
    void makeChunkLog(uint32_t count);
    fs::path dir_;
};

// Flat list of key, value, key, value, the shape in which this code passes properties around.
const char* const kGz[] = {"compression", "gzipfile", "decompressionmode", "rb"};

// Builds the nested data part of one record. record(5) has the text form ((objval) ((string)
// "user5"(int) 5)): one outer item that is itself a list of two.
qor::UniquePtr<ObjVal> record(uint32_t n) {
    qor::UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjVal* inner = ObjValExpand(data.get());
    ObjValGrowString(inner, ("user" + std::to_string(n)).c_str());
    ObjValGrowInt(inner, static_cast<int32_t>(n));
    return data;
}

// Writes the members first and the header last, because the header is created from the list of
// entries that describes them. File names are the common base plus a digit: CL0 is the header, CL1
// and CL2 are the members.
void ChunklogReader::makeChunkLog(uint32_t count) {
    const std::string base = path("src/CL");
    qor::UniquePtr<ObjVal> gz{_ObjValCreate()};
    for (const char* s : kGz) ObjValGrowString(gz.get(), s);
    ZipStream* s = ZipStreamOpen("gzipfile", "wb", (base + "1").c_str());
    ASSERT_NE(s, nullptr);
    for (uint32_t n = 0; n < count; ++n) {
        qor::UniquePtr<ObjVal> index{_ObjValCreate()};
        ObjValGrowUInt(index.get(), n * 2);  // even index values: odd ones are gaps
        // Each record goes out as index and data. With count 3 the index values are 0, 2 and 4,
        // holding user0, user1 and user2.
        ASSERT_EQ(ObjValDumpUtf8Compressed(s, index.get(), record(n).get()), 0);
    }
    // Closing completes the gzip file, whose size on disk is later compared with what the reader
    // reports.
    ASSERT_EQ(ZipStreamClose(s), 0);
    // The second member is uncompressed text with one record line, whose index value 7 differs
    // from its record number 1.
    write("src/CL2", "((uint) 7) = (((objval) ((string) \"seven\")))\n");

    qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
    // The last component of each id matches the digit at the end of the file name: 1 and 2 for the
    // members, 0 for the header.
    qor::UniquePtr<ObjId> id1{ObjIdCreate("5.4.3.2.1.0.5.1")};
    qor::UniquePtr<ObjId> id2{ObjIdCreate("5.4.3.2.1.0.5.2")};
    qor::UniquePtr<ObjId> head{ObjIdCreate("5.4.3.2.1.0.5.0")};
    ASSERT_EQ(
        ZctLoglistAddEntry(logs.get(), "d", id1.get(), (base + "1").c_str(), count, 0, gz.get()),
        0);
    // No properties are passed for this member, which is why the reader must report it as not
    // compressed.
    ASSERT_EQ(ZctLoglistAddEntry(logs.get(), "d", id2.get(), (base + "2").c_str(), 1, 0, nullptr),
              0);
    qor::UniquePtr<ObjVal> props{_ObjValCreate()};
    // Again key and value in turn. Hide names the key Secret, so its value x must come back
    // masked, while PlatformType stays readable.
    for (const char* p : {"Hide", "Secret", "Secret", "x", "PlatformType", "Solaris", "TZ", "+0"})
        ObjValGrowString(props.get(), p);
    // The window runs from 100 s to 200 s and 5 microseconds, so the expected interval is 100 s
    // and 5 microseconds.
    const TimeVal from{100, 0}, to{200, 5};
    ASSERT_EQ(ZctHeaderFileCreate(logs.get(), (base + "0").c_str(), &from, &to, "hostA", "Solaris",
                                  nullptr, head.get(), props.get()),
              0);
}

// Text form of a list, so that a test can check types and values in one comparison.
std::string text(const ObjVal* list) {
    return ObjValToString(list);
}

TEST_F(ChunklogReader, OpensSummaryMembersAndProperties) {
    makeChunkLog(3);
    Chunklog log;
    ASSERT_EQ(ChunklogOpen(path("src/CL0").c_str(), &log), CHUNKLOG_OK);
    EXPECT_STREQ(ChunklogGetPlatformInstanceName(&log), "hostA");
    EXPECT_STREQ(ChunklogGetPlatformName(&log), "Solaris");
    EXPECT_EQ(ChunklogGetStartTime(&log)->seconds, 100u);
    EXPECT_EQ(ChunklogGetNumLogfiles(&log), 2u);
    EXPECT_EQ(ChunklogDim(&log), 2);
    TimeVal interval{};
    EXPECT_EQ(ChunklogGetInterval(&log, &interval), 0);
    EXPECT_EQ(interval.seconds, 100u);
    EXPECT_EQ(interval.microseconds, 5u);
    EXPECT_STREQ(ChunklogGetProperty(&log, "Secret"), "*****");
    EXPECT_STREQ(ChunklogGetProperty(&log, "PlatformType"), "Solaris");
    EXPECT_EQ(ChunklogGetProperty(&log, "absent"), nullptr);
    // Three records in member 1 plus one in member 2 make 4. Asking for the count of an unknown
    // member gives 0 rather than an error.
    EXPECT_EQ(ChunklogTotalRecordCount(&log), 4u);
    EXPECT_EQ(ChunklogRecordCount(&log, 1), 3u);
    EXPECT_EQ(ChunklogRecordCount(&log, 9), 0u);
    EXPECT_EQ(ChunklogSize(&log), fs::file_size(path("src/CL1")) + fs::file_size(path("src/CL2")));
    // Member paths come from the header path, never from the file.
    EXPECT_EQ(std::string(ChunklogGetFileNameByIndex(&log, 0)), path("src/CL1"));
    EXPECT_STREQ(ObjIdRawString(ChunklogGetFileTypeByIndex(&log, 1)), "5.4.3.2.1.0.5.2");
    // File lookups by index count from 0, so with two members index 2 is the first one out of
    // range and yields null.
    EXPECT_EQ(ChunklogGetFileNameByIndex(&log, 2), nullptr);
    EXPECT_STREQ(ObjIdRawString(ChunklogGetFileTypeByName(&log, path("src/CL2").c_str())),
                 "5.4.3.2.1.0.5.2");
    qor::UniquePtr<ObjId> id{ObjIdCreate("5.4.3.2.1.0.5.1")};
    EXPECT_EQ(std::string(ChunklogGetFileNameByType(&log, id.get())), path("src/CL1"));
    // Unlike the lookups by index, this takes the member number, which starts at 1.
    Sublog* m = ChunklogGetSublog(&log, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->compressed);
    EXPECT_STREQ(SublogGetProperty(m, "decompressionmode"), "rb");
    EXPECT_FALSE(ChunklogGetSublog(&log, 2)->compressed);
    EXPECT_EQ(ChunklogClose(&log), 0);
    // Closing must also drop the member list, not just report success.
    EXPECT_TRUE(log.members.empty());

    Chunklog info;
    ASSERT_EQ(ChunklogInfo(path("src/CL0").c_str(), &info), CHUNKLOG_OK);
    // ChunklogInfo still knows how many members there are, but builds no member objects for them.
    EXPECT_EQ(info.memberCount, 2u);
    EXPECT_TRUE(info.members.empty());
}

// Pairs header texts with the codes expected from both entry points. ChunklogInfo accepts a header
// whose summary is good even if a later line is broken; ChunklogOpen must refuse it.
TEST_F(ChunklogReader, HeaderShapes) {
    const std::string summary =
        "((uint) 0) = (((objval) ((string) \"h\"(string) \"p\"(time) 1.000000(time) "
        "2.000000(uint) 0)))\n";
    // One header text with the code expected from ChunklogOpen (open) and from ChunklogInfo
    // (info).
    struct Case {
        const char* name;
        std::string header;
        int open;
        int info;
    };
    // The first entry is the good baseline. The next four add one broken line to the same summary,
    // and the last two have no summary, where the two calls report different codes.
    const Case cases[] = {
        {"summary only", summary, CHUNKLOG_OK, CHUNKLOG_OK},
        {"two strings", summary + "((string) \"k\") = (((string) \"a\"(string) \"b\"))\n",
         CHUNKLOG_MALFORMED, CHUNKLOG_OK},
        {"non-string property of a member",
         summary + "((uint) 1) = (((objval) ((objid) 1.1(uint) 1(uint) 2(objval) ((string) "
                   "\"compression\"(uint) 3))))\n",
         CHUNKLOG_MALFORMED, CHUNKLOG_OK},
        {"member without bytes", summary + "((uint) 1) = (((objval) ((objid) 1.1(uint) 1)))\n",
         CHUNKLOG_MALFORMED, CHUNKLOG_OK},
        {"key of two items", summary + "((uint) 1(uint) 2) = (((string) \"a\"))\n",
         CHUNKLOG_MALFORMED, CHUNKLOG_OK},
        {"no summary", "((string) \"k\") = (((string) \"v\"))\n", CHUNKLOG_BADSUMMARY,
         CHUNKLOG_MALFORMED},
        {"empty file", "", CHUNKLOG_BADSUMMARY, CHUNKLOG_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("src/H0", c.header);
        // A new object per case, so nothing from a failed open can carry over into the next one.
        Chunklog log;
        EXPECT_EQ(ChunklogOpen(path("src/H0").c_str(), &log), c.open);
        if (c.open == CHUNKLOG_OK) {
            EXPECT_TRUE(log.members.empty());
            EXPECT_EQ(ObjValDim(log.properties.get()), 0u);
        }
        Chunklog info;
        EXPECT_EQ(ChunklogInfo(path("src/H0").c_str(), &info), c.info);
    }
    Chunklog log;
    // A missing file has its own code, distinct from a malformed one, and both calls agree on it.
    EXPECT_EQ(ChunklogOpen(path("src/none0").c_str(), &log), CHUNKLOG_CANNOTOPEN);
    EXPECT_EQ(ChunklogInfo(path("src/none0").c_str(), &log), CHUNKLOG_CANNOTOPEN);
    // A window whose end lies before its start has no length.
    write("src/H0",
          "((uint) 0) = (((objval) ((string) \"h\"(string) \"p\"(time) 9.000000(time) "
          "2.000000(uint) 0)))\n");
    ASSERT_EQ(ChunklogOpen(path("src/H0").c_str(), &log), CHUNKLOG_OK);
    // Preset to non-zero values, so the zero checked below proves that the call writes the result
    // even when it returns 1. Here the window runs from 9 s back to 2 s.
    TimeVal interval{1, 1};
    EXPECT_EQ(ChunklogGetInterval(&log, &interval), 1);
    EXPECT_EQ(interval.seconds, 0u);
}

// Checks two ways of addressing a record: by position, counted from 1, and by the index value
// stored with it. Requests deliberately go forwards, repeat and go backwards, as the reader must
// give the right record after each kind of step.
TEST_F(ChunklogReader, RecordsByNumberAndByIndex) {
    makeChunkLog(3);
    Chunklog log;
    ASSERT_EQ(ChunklogOpen(path("src/CL0").c_str(), &log), CHUNKLOG_OK);
    Sublog* m = ChunklogGetSublog(&log, 1);
    qor::UniquePtr<ObjVal> r{_ObjValCreate()};
    // Positions start at 1, so 0 is refused. Position 3 is then the record written with n = 2,
    // hence user2.
    EXPECT_NE(SublogGetRecord(m, 0, r.get()), 0);
    ASSERT_EQ(SublogGetRecord(m, 3, r.get()), 0);
    EXPECT_EQ(text(r.get()), "((string) \"user2\"(int) 2)");
    ASSERT_EQ(SublogGetRecord(m, 3, r.get()), 0);  // the same again
    EXPECT_EQ(text(r.get()), "((string) \"user2\"(int) 2)");
    ASSERT_EQ(SublogGetRecord(m, 1, r.get()), 0);  // starts over
    EXPECT_EQ(text(r.get()), "((string) \"user0\"(int) 0)");
    // Position 4 lies past the end of three records and gives 1. The request for position 2 right
    // after it shows that reaching the end does not spoil the member for later reads.
    EXPECT_EQ(SublogGetRecord(m, 4, r.get()), 1);
    ASSERT_EQ(SublogGetRecord(m, 2, r.get()), 0);
    EXPECT_EQ(text(r.get()), "((string) \"user1\"(int) 1)");

    // Index values 0, 2, 4: 3 is a gap; going back starts over.
    EXPECT_EQ(SublogGetWrappedRecord(m, 4, r.get()), 0);
    // Index value 4 belongs to n = 2, hence user2. The wrapped form keeps the outer objval around
    // the record, which SublogGetRecord strips.
    EXPECT_EQ(text(r.get()), "((objval) ((string) \"user2\"(int) 2))");
    EXPECT_EQ(SublogGetWrappedRecord(m, 2, r.get()), 0);
    EXPECT_EQ(text(r.get()), "((objval) ((string) \"user1\"(int) 1))");
    // A gap inside the range and a value beyond the last index are reported alike, with 1.
    EXPECT_EQ(SublogGetWrappedRecord(m, 3, r.get()), 1);
    EXPECT_EQ(SublogGetWrappedRecord(m, 9, r.get()), 1);
    EXPECT_EQ(SublogGetWrappedRecord(m, 0, r.get()), 0);

    // Through the chunk log, and a member of record lines.
    EXPECT_EQ(ChunklogGetRecord(&log, 1, 2, r.get()), 0);
    // Through the chunk log the codes tell the causes apart: 1 for an unknown member, 2 for a
    // record the member does not have.
    EXPECT_EQ(ChunklogGetRecord(&log, 8, 1, r.get()), 1);
    EXPECT_EQ(ChunklogGetRecord(&log, 1, 9, r.get()), 2);
    ASSERT_EQ(ChunklogGetRecord(&log, 2, 1, r.get()), 0);
    EXPECT_EQ(text(r.get()), "((string) \"seven\")");
    // Looked up by its index value 7, although it is the first and sole record of that member.
    EXPECT_EQ(SublogGetWrappedRecord(ChunklogGetSublog(&log, 2), 7, r.get()), 0);

    // The raw stream gives the member's bytes uncompressed.
    ZipStream* raw = SubLogOpenRaw(m);
    ASSERT_NE(raw, nullptr);
    uint8_t length[4];
    EXPECT_EQ(ZipStreamRead(raw, length, 4), 0);
    // A member starts with the 4-byte length of the first index text, highest byte first. The text
    // ((uint) 0) has 10 characters, so the last byte is 10.
    EXPECT_EQ(length[3], std::string("((uint) 0)").size());
    EXPECT_EQ(ZipStreamClose(raw), 0);
}

TEST_F(ChunklogReader, FieldsOfARecord) {
    qor::UniquePtr<ObjVal> r = record(5);
    // Points at the nested list of r and is not freed here; r stays alive until the test ends.
    ObjVal* inner = nullptr;
    ObjValQueryObjVal(r.get(), 0, &inner);
    qor::UniquePtr<ObjVal> out{_ObjValCreate()};
    // The record has two items, so 2 is the first position past the end; negative positions get
    // the same code.
    EXPECT_EQ(ChunklogRecordGetField(inner, 2, out.get()), CHUNKLOG_FIELD_RANGE);
    EXPECT_EQ(ChunklogRecordGetField(inner, -1, out.get()), CHUNKLOG_FIELD_RANGE);
    EXPECT_EQ(ChunklogRecordGetField(inner, 0, out.get()), CHUNKLOG_FIELD_EMPTY);
    EXPECT_EQ(ChunklogRecordGetField(inner, 1, out.get()), 0);
    EXPECT_EQ(text(out.get()), "((string) \"user5\"(int) 5)");
}

// Framed members with broken or hostile lengths, read through both methods.
TEST_F(ChunklogReader, FramedRecordErrors) {
    // Encodes a length as four bytes, highest first: be(10) gives 00 00 00 0A.
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const std::string idx = "((uint) 1)";
    const std::string data = "((objval) ((int) 1))";
    // A complete frame is length, index text, length, data text. Here that is 4 + 10 + 4 + 20 = 38
    // bytes.
    const std::string good = be(idx.size()) + idx + be(data.size()) + data;
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    // Faults in the index part and in the data part have separate codes. An empty file is a
    // regular end, but a file that stops after the index is an error. The 60 MiB length stays
    // under the cap, so that case must fail for lack of bytes and not because of the limit.
    const Case cases[] = {
        {"good", good, CHUNKLOG_RECORD_OK},
        {"empty", "", CHUNKLOG_RECORD_END},
        {"second length missing", be(idx.size()) + idx, CHUNKLOG_RECORD_NOLENGTH},
        {"index short", be(idx.size() + 4) + idx, CHUNKLOG_RECORD_SHORT},
        {"index over the cap", be(0xFFFFFFFFu) + idx, CHUNKLOG_RECORD_SHORT},
        {"index under the cap, data missing", be(60u << 20) + idx, CHUNKLOG_RECORD_SHORT},
        {"index not text", be(3) + "abc", CHUNKLOG_RECORD_BADTEXT},
        {"data short", be(idx.size()) + idx + be(500) + data, CHUNKLOG_RECORD_SHORT2},
        {"data over the cap", be(idx.size()) + idx + be(0x80000000u) + data,
         CHUNKLOG_RECORD_SHORT2},
        {"data not text", be(idx.size()) + idx + be(2) + "((", CHUNKLOG_RECORD_BADTEXT2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The code must not depend on how the bytes are stored, so each case runs once plain and
        // once through gzip.
        for (const char* method : {"none", "gzipfile"}) {
            SCOPED_TRACE(method);
            ZipStream* w = ZipStreamOpen(method, "wb", path("src/F1").c_str());
            ASSERT_NE(w, nullptr);
            if (!c.bytes.empty()) {
                ASSERT_EQ(ZipStreamWrite(w, c.bytes.data(), c.bytes.size()), 0);
            }
            // The writer has to be closed before the same file is opened for reading, or buffered
            // bytes could be missing.
            ASSERT_EQ(ZipStreamClose(w), 0);
            ZipStream* r = ZipStreamOpen(method, "rb", path("src/F1").c_str());
            ASSERT_NE(r, nullptr);
            qor::UniquePtr<ObjVal> index{_ObjValCreate()};
            qor::UniquePtr<ObjVal> value{_ObjValCreate()};
            EXPECT_EQ(ObjValUtf8ReadRecordCompressed(r, index.get(), value.get()), c.code);
            EXPECT_EQ(ZipStreamClose(r), 0);

            // As a member, a "none" member is also held to its own size.
            Sublog m;
            // The member is put together by hand, with just a path, the flag and the compression
            // method, so no header file is needed.
            m.path = path("src/F1");
            m.compressed = true;
            ObjValGrowString(m.properties.get(), "compression");
            ObjValGrowString(m.properties.get(), method);
            EXPECT_EQ(ReadRecord(&m, index.get(), value.get()), c.code);
        }
    }
}

// Copy hook that ends the process at the first call. SIGKILL cannot be caught, so no clean-up code
// gets to run, as in a real crash.
void killSelfAtFirstMember(const char*) {
    ::raise(SIGKILL);
}

// Lets the member copies pass and strikes at the destination that ends in .in_progress, a later
// stage of the move.
void killSelfAtPending(const char* destination) {
    if (std::string(destination).ends_with(".in_progress")) ::raise(SIGKILL);
}

TEST_F(ChunklogReader, CopyMoveAndDelete) {
    makeChunkLog(2);
    const std::string src = path("src/CL0");
    ASSERT_EQ(ChunklogCopy(src.c_str(), path("dst/K0").c_str()), 0);
    for (const char* f : {"K0", "K1", "K2"}) EXPECT_TRUE(fs::exists(dir_ / "dst" / f)) << f;
    Chunklog copy;
    ASSERT_EQ(ChunklogOpen(path("dst/K0").c_str(), &copy), 0);
    qor::UniquePtr<ObjVal> r{_ObjValCreate()};
    EXPECT_EQ(ChunklogGetRecord(&copy, 1, 2, r.get()), 0);
    ChunklogClose(&copy);
    // A chunk log is never copied onto itself.
    EXPECT_EQ(ChunklogCopy(src.c_str(), src.c_str()), CHUNKLOG_MOVE_CANNOTOPEN);
    // Refusing the self-copy must happen before the target is opened for writing, which would have
    // emptied the source.
    EXPECT_GT(fs::file_size(src), 0u);

    // A move killed part-way never leaves a final header behind.
    for (void (*hook)(const char*) : {killSelfAtFirstMember, killSelfAtPending}) {
        // The hook is set in the child alone, so the parent's later copies run normally. _exit
        // skips the child's normal exit handling and test teardown, which would remove the folder
        // the parent still uses.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qor::ChunklogSetCopyHook(hook);
            _exit(ChunklogMove(src.c_str(), path("dst/M0").c_str()));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Proves the hook really fired; a move that ran to its end would have left through _exit
        // instead.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(fs::exists(path("dst/M0")));
    }
    // Left over from the second killed run. The complete move below has to succeed despite it and
    // must leave no such file.
    EXPECT_TRUE(fs::exists(path("dst/M0.in_progress")));

    // Writes the source files afresh, so the complete move does not depend on what the killed runs
    // left in src.
    makeChunkLog(2);
    ASSERT_EQ(ChunklogMove(src.c_str(), path("dst/M0").c_str()), 0);
    for (const char* f : {"CL0", "CL1", "CL2"}) EXPECT_FALSE(fs::exists(dir_ / "src" / f)) << f;
    for (const char* f : {"M0", "M1", "M2"}) EXPECT_TRUE(fs::exists(dir_ / "dst" / f)) << f;
    EXPECT_FALSE(fs::exists(path("dst/M0.in_progress")));
    // The source header is gone after the move, so a second move has nothing to open.
    EXPECT_EQ(ChunklogMove(src.c_str(), path("dst/N0").c_str()), CHUNKLOG_MOVE_CANNOTOPEN);

    // Delete takes the record-store files of the same names along.
    write("dst/M1.idx", "x");
    write("dst/M1.val", "x");
    ASSERT_EQ(ChunklogDelete(path("dst/M0").c_str()), 0);
    for (const char* f : {"M0", "M1", "M2", "M1.idx", "M1.val"})
        EXPECT_FALSE(fs::exists(dir_ / "dst" / f)) << f;
    EXPECT_EQ(ChunklogDelete(path("dst/M0").c_str()), CHUNKLOG_MOVE_CANNOTOPEN);
}

// Tests the single-file copy under the chunk log functions: each failure names the side that
// caused it, source or destination.
TEST_F(ChunklogReader, CopyFileCodes) {
    // 10000 bytes, compared by size after the copy, so a cut-off copy would show.
    write("src/a", std::string(10000, 'a'));
    EXPECT_EQ(CopyFile(path("src/a").c_str(), path("dst/a").c_str()), CHUNKLOG_COPY_OK);
    EXPECT_EQ(fs::file_size(path("dst/a")), 10000u);
    EXPECT_EQ(CopyFile(path("src/none").c_str(), path("dst/b").c_str()), CHUNKLOG_COPY_NOSOURCE);
    EXPECT_EQ(CopyFile(path("src/a").c_str(), path("nodir/b").c_str()),
              CHUNKLOG_COPY_NODESTINATION);
    // A folder is no file to copy; the copy never replaces the destination
    // with a part.
    EXPECT_EQ(CopyFile(path("src").c_str(), path("dst/c").c_str()), CHUNKLOG_COPY_NOSOURCE);
    // A refused source must not leave even an empty destination behind.
    EXPECT_FALSE(fs::exists(path("dst/c")));
}

}  // namespace
