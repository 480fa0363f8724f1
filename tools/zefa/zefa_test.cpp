/*
 * Checks the helpers, the script writers, the chunk list reader and the persistence record of the
 * zefa program against exact expected text. The writers run into a memory stream, and their result
 * code is put in front of what they wrote, so one comparison covers both. Mode, properties and
 * current time are program-wide state, which the script tests set before they render. The
 * persistence tests work on real table files in a folder of their own, and one of them kills a
 * saving child process to see which window end survives.
 */
#include "tools/zefa/zefa.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "tools/zefa/zctimpl.h"

namespace fs = std::filesystem;

namespace {

// The local buffer holds 130 bytes, so a size passed here must not exceed that; the largest used
// is 128.
std::string hashed(uint32_t seconds, size_t size) {
    const TimeVal t{seconds, 0};
    char buffer[130];
    return ZefaCreateHashedName(&t, buffer, size);
}

TEST(ZefaHelpers, BaseNamesAndDescriptions) {
    EXPECT_EQ(hashed(0, 8), "");
    EXPECT_EQ(hashed(35, 8), "Z");
    // The least significant digit comes first: 36 is 0 + 1 * 36, which gives "0" and then "1".
    EXPECT_EQ(hashed(36, 8), "01");
    EXPECT_EQ(hashed(1100000000, 8), "KFTW6I");
    EXPECT_EQ(hashed(UINT32_MAX, 8), "3Z141Z1");  // the largest time: 7 glyphs
    EXPECT_EQ(hashed(1100000000, 4), "KFT");      // held to size - 1
    EXPECT_EQ(hashed(1100000000, 128), "KFTW6I");

    char d[80];
    EXPECT_STREQ(ZefaCreateDescription("hostA", d, sizeof d), "chunklog from hostA");
    // "chunklog from " takes 14 characters, so a name of 64 gives 78, the longest result accepted
    // for this 80-byte buffer; a name of 65 already turns into "error".
    EXPECT_STREQ(ZefaCreateDescription(std::string(64, 'h').c_str(), d, sizeof d),
                 ("chunklog from " + std::string(64, 'h')).c_str());
    EXPECT_STREQ(ZefaCreateDescription(std::string(65, 'h').c_str(), d, sizeof d), "error");

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The pretty name shows local time, so the expected text holds only because TZ was set to UTC
    // just before.
    const TimeVal t{1100000000, 0};
    qor::Text pretty{CreatePrettyName(&t, "Demo LogCollection")};
    EXPECT_STREQ(pretty.get(), "Demo LogCollection:2004 11 09 11:33:20");

    EXPECT_STREQ(GetSystemPlatformPath("Solaris"), "Platforms/UNIX/Solaris 7");
    EXPECT_STREQ(GetSystemPlatformPath("NT 4"), "/Platforms/Microsoft/NT 4.0");
    EXPECT_EQ(GetSystemPlatformPath("Plan 9"), nullptr);
    qor::Text full{CreateFullPath("a/", "b")};
    EXPECT_STREQ(full.get(), "a/b");
    full.reset(CreateFullPath("", "b"));
    EXPECT_STREQ(full.get(), "b");
    full.reset(CreateFullPath("a", "b"));
    EXPECT_STREQ(full.get(), "a/b");

    // Bytes above 0x7F pass, so a UTF-8 name with an accented letter is accepted.
    EXPECT_TRUE(qor::IsScriptSafe("Demo LogCollection:2004 é"));
    for (const char* bad : {"a\"b", "a\\b", "a\nb", "a\rb", "a\x7f"})
        EXPECT_FALSE(qor::IsScriptSafe(bad)) << bad;
}

// Returns "<result code>:<text written>". The parameter is a plain function pointer, so a lambda
// passed here cannot capture anything.
std::string render(int (*write)(FILE*)) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    const int rc = write(f);
    // The stream must be closed before text and size are read, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to this function, which frees it.
    std::fclose(f);
    std::string out = std::to_string(rc) + ":" + std::string(text, size);
    std::free(text);
    return out;
}

// Builds a platform list by hand: each row is a list of system name and platform name, the same
// two items that appendPlatform adds in a real run.
qor::UniquePtr<ObjVal> platforms(std::initializer_list<std::pair<const char*, const char*>> rows) {
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    for (const auto& [system, type] : rows) {
        ObjVal* p = ObjValExpand(list.get());
        ObjValGrowString(p, system);
        ObjValGrowString(p, type);
    }
    return list;
}

TEST(ZefaScripts, PlatformPaths) {
    // Static, so that the captureless lambda below can reach it; the same lambda later renders
    // other contents.
    static qor::UniquePtr<ObjVal> list;
    list = platforms({{"h1", "Solaris"}, {"h2", "Plan 9"}});
    qor::ZefaSetMode(0);
    // A property left from an earlier test, such as OSVersion, would override the platform names
    // of the rows.
    ObjValClear(qor::ZefaProperties());
    auto write = [](FILE* f) { return GeneratePlatformLsi(list.get(), "L", "lpi", "S", "spi", f); };
    std::string out = render(write);
    EXPECT_NE(out.find("\"Platforms/UNIX/Solaris 7\",\"h1\")\n"), std::string::npos) << out;
    // "Plan 9" has no known platform path, so its row falls back to the generic one instead of
    // failing.
    EXPECT_NE(out.find("\"/Platforms/Generic\",\"h2\")\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("spi"), std::string::npos);  // names of production only

    // OSVersion wins for every entry; production takes spiname and lpiname.
    ZctSetProperty(qor::ZefaProperties(), "OSVersion", "NT 4");
    qor::ZefaSetMode(ZEFA_PRODUCTION);
    out = render(write);
    EXPECT_EQ(out.find("Solaris"), std::string::npos) << out;
    EXPECT_NE(out.find("# Creating object spi\nSYSPLATFORMINSTANCECREATE(\"/SysPlatformInstances/"
                       "S\",\"spi\",\"SysPlatform created by Tolv and Zefa\",\"/Agents/Main "
                       "Server\",\"/Platforms/Microsoft/NT 4.0\",\"spi\")\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("# Creating object lpi\nAUDITPLATFORMINSTANCECREATE(\"/LogPlatformInstances/"
                       "L\",\"lpi\",\"Log platform created by Tolv and Zefa\",\"/Schedules/"
                       "Never\",0,\"/SysPlatformInstances/S/spi\")\n"),
              std::string::npos)
        << out;
    // Mode and properties outlive the test, so both are put back here.
    qor::ZefaDropProperties();
    qor::ZefaSetMode(0);

    // A refused name writes nothing at all.
    list = platforms({{"h\"1", "Solaris"}});
    // The expected text is the code 1 and nothing after the colon: the names are checked before
    // the first line is written.
    EXPECT_EQ(render(write), "1:");
    list.reset();
}

// Writes one entry, compares the dump byte by byte, then feeds that dump and some damaged records
// to the reader.
TEST(ZefaScripts, ChunklogInfRoundTrip) {
    static qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
    ObjVal* e = ObjValExpand(chunks.get());
    for (const char* s : {"/LogPlatformInstances/G/h", "h:2004", "chunklog from h", "KFTW6I0"})
        ObjValGrowString(e, s);
    // The second number is in microseconds and is printed with six digits, so {1, 2} becomes
    // 1.000002.
    const TimeVal a{1, 2}, b{3, 4};
    ObjValGrowTime(e, &a);
    ObjValGrowTime(e, &b);
    ObjValGrowString(e, "chunks");
    // substr(2) cuts off the "0:" that render puts in front, leaving the bare file text for the
    // reader.
    const std::string inf =
        render([](FILE* f) { return GenerateChunklogInf(chunks.get(), f); }).substr(2);
    EXPECT_EQ(inf,
              "#dump of chunklog information generated by ZEFA\n((int) 0) = (((string) "
              "\"/LogPlatformInstances/G/h\"(string) \"h:2004\"(string) \"chunklog from "
              "h\"(string) \"KFTW6I0\"(time) 1.000002(time) 3.000004(string) \"chunks\"))\n");

    auto restore = [](const std::string& text, ObjVal* out) {
        FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        const int rc = RestoreChunklist(f, out);
        std::fclose(f);
        return rc;
    };
    qor::UniquePtr<ObjVal> back{_ObjValCreate()};
    // Two dumps in a row give two entries although both records carry index 0: the reader appends,
    // and it passes over the "#" line even in the middle of the file.
    ASSERT_EQ(restore(inf + inf, back.get()), 0);
    EXPECT_EQ(ObjValDim(back.get()), 2u);
    // Six items, with the closing chunkdir left out; the reader wants all seven.
    const std::string six =
        "((int) 0) = (((string) \"a\"(string) \"b\"(string) \"c\"(string) \"d\"(time) "
        "1.000000(time) 2.000000))\n";
    EXPECT_EQ(restore(six, back.get()), 1);
    // Seven items, but the first is an int where a string belongs, so the count alone does not
    // make an entry.
    EXPECT_EQ(restore("((int) 0) = (((int) 1(string) \"b\"(string) \"c\"(string) \"d\"(time) "
                      "1.000000(time) 2.000000(string) \"e\"))\n",
                      back.get()),
              1);
    EXPECT_EQ(restore("((int) 0) = (\n", back.get()), 1);

    // wemdb.lsi lists every entry under its log platform path.
    qor::ZefaSetTimeNow(TimeVal{0, 0});
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The listed path joins the first two items of the entry: "/LogPlatformInstances/G/h" and
    // "h:2004". The collection name is "N" plus the time set above, second 0.
    EXPECT_EQ(render([](FILE* f) { return GenerateWemdbLsi(chunks.get(), "N", "G", f); }),
              "0:# Creating  Group G\nAUDITWEMDBGROUPCREATE(\"/WemDbs\",\"G\",\"Group created by "
              "Tolv and Zefa\");\n# Creating object N:1970 01 01 00:00:00\nAUDITWEMDBCREATE(\"/"
              "WemDbs/G\",\"N:1970 01 01 00:00:00\",\"Created by Tolv and "
              "Zefa\",\"/LogPlatformInstances/G/h/h:2004\");\n");
    EXPECT_EQ(render([](FILE* f) { return GenerateWemdbLsi(chunks.get(), "N\"", "G", f); }), "1:");
    chunks.reset();
}

// Gives each test an empty folder and makes it the working folder, because the table files are
// created relative to that.
class Persistence : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // Made absolute because the working folder changes below, while dir_ is still used
        // afterwards.
        dir_ = fs::absolute(fs::path(root != nullptr ? root : "/tmp") /
                            ("zefa_jx_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        cwd_ = fs::current_path();
        fs::current_path(dir_);
        FireInit();
        FDQORIOInit();
    }
    void TearDown() override {
        // The libraries are shut down in reverse order of their start, and before the folder
        // holding their tables is left and deleted.
        FDQORIOExit();
        FireExit();
        fs::current_path(cwd_);
        fs::remove_all(dir_);
    }
    // Reads the saved time into a new record, so the answer comes from the table and not from a
    // caller's copy. UINT32_MAX stands for a failed read; a key not seen before gives 0.
    static uint32_t last(const char* key) {
        qor::UniquePtr<ObjVal> r{_ObjValCreate()};
        if (JxRecover(r.get(), key, "1.2.4.20") != 0) return UINT32_MAX;
        return JxGetLastLoggedTime(r.get())->seconds;
    }
    fs::path dir_, cwd_;
};

TEST_F(Persistence, RecordsPerKey) {
    EXPECT_EQ(JxDescription("1.2.4.20"),
              "(relational (string) \"Persistence\" (uint) 0 (string) \"QORIO\" (objval) "
              "((objval) ((string) \"jx1.2.4.20\" (uint) 1 (objval) ((objval) (atom (string) "
              "\"logplatforminstance\" (string) \"\") (objval) (atom (string) \"logfrequency\" "
              "(time) 0.000000) (objval) (atom (string) \"lastloggedtime\" (time) 0.000000)))))");
    qor::UniquePtr<ObjVal> r{_ObjValCreate()};
    ASSERT_EQ(JxRecover(r.get(), "SPI", "1.2.4.20"), 0);
    EXPECT_EQ(JxGetLastLoggedTime(r.get())->seconds, 0u);
    EXPECT_TRUE(fs::exists("jx1.2.4.20.idx"));
    const TimeVal t{1234, 0};
    ASSERT_EQ(JxSetLastLoggedTime(r.get(), &t, "SPI", "1.2.4.20"), 0);
    EXPECT_EQ(last("SPI"), 1234u);
    // Asking for an unknown key adds a record with time 0 and must leave the one under "SPI" as it
    // was, which the next line checks.
    EXPECT_EQ(last("hostB"), 0u);
    EXPECT_EQ(last("SPI"), 1234u);
    // The instance becomes part of a file name, so path parts and an empty text are refused with
    // 1.
    for (const char* bad : {"../x", "..", "a/b", ""})
        EXPECT_EQ(JxRecover(r.get(), "SPI", bad), 1) << bad;
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.idx"));
}

// A process killed while it saves the record leaves the old or the new end.
TEST_F(Persistence, KillLeavesOneOfTheEnds) {
    // Creates the record with time 0 in the parent, before the first fork.
    uint32_t previous = last("SPI");
    ASSERT_EQ(previous, 0u);
    for (int round = 0; round < 6; ++round) {
        // The pipe tells the parent that the child has finished at least one save, so the kill
        // cannot come before there is something to compare.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            qor::UniquePtr<ObjVal> r{_ObjValCreate()};
            // _exit ends the child without running the exit handlers or flushing the stream
            // buffers it inherited from the parent.
            if (JxRecover(r.get(), "SPI", "1.2.4.20") != 0) _exit(1);
            // Counts upward from the saved end and does not stop by itself; only a failed read or
            // save makes the child exit on its own.
            for (uint32_t s = JxGetLastLoggedTime(r.get())->seconds + 1;; ++s) {
                const TimeVal t{s, 0};
                if (JxSetLastLoggedTime(r.get(), &t, "SPI", "1.2.4.20") != 0) _exit(2);
                if (ready[1] >= 0 && ::write(ready[1], "x", 1) == 1) {
                    ::close(ready[1]);
                    ready[1] = -1;
                }
            }
        }
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own write end, so a child that dies before its first save
        // gives end of file here and not a hang.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // one save is done
        ::close(ready[0]);
        ::usleep(1000 + round * 3000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An ordinary exit would mean that the child's read or a save had failed, not that the
        // kill hit it.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The last end saved, or the one before it: never nothing, never back.
        const uint32_t end = last("SPI");
        EXPECT_NE(end, UINT32_MAX);
        // The child starts at previous + 1 and had completed one save, so even the older of the
        // two possible ends lies above previous.
        EXPECT_GT(end, previous);
        previous = end;
    }
}

}  // namespace
