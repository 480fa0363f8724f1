/*
 * Runs the generic chunk tool end to end against a small shell script that stands in for the
 * collect program. A test builds a property list with props(), calls run(), and then checks the
 * result code, the arguments the script recorded, the files left on disk and the chunk log
 * reopened through the Chunklog calls. The fixture makes a fresh folder the working folder,
 * because the properties file and args.txt are named relative to it. CompressLog and
 * ZctGenToolReconfigure are also called directly.
 */
#include "tools/zefa/gentool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/chunklog.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"

namespace fs = std::filesystem;

namespace {

// A collect program: fills every temporary file it is given (gzip for
// ".gz"), adds keys to the properties file (its last argument), records its
// arguments in args.txt and exits with $STUB_EXIT.
const char* const kCollect =
    "#!/bin/sh\n"
    "for a in \"$@\"; do props=\"$a\"; done\n"
    "printf '%s\\n' \"$@\" > args.txt\n"
    "for a in \"$@\"; do\n"
    "  [ \"$a\" = \"$props\" ] && break\n"
    "  case \"$a\" in\n"
    "    *.gz) seq 1 400 | gzip -c > \"$a\" ;;\n"
    "    *.tmp) seq 1 1000 > \"$a\" ;;\n"
    "  esac\n"
    "done\n"
    "printf '_Extra = 1\\nSystemName = fromprops\\nDateTimeFormat1 = %%Y\\n_Other = two\\n"
    "encoding2 = latin1\\n' >> \"$props\"\n"
    "exit ${STUB_EXIT:-0}\n";

class GenericTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(ZLibStreamInit(), 0);
        // RunQorJob pauses through ZefaWait between polls, so this override is in force for the
        // jobs of the whole suite; TearDownTestSuite sets it to -1 afterwards.
        qor::ZefaSetWaitOverride(5);
    }
    static void TearDownTestSuite() {
        ZLibStreamExit();
        qor::ZefaSetWaitOverride(-1);
    }
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // The process id and the test name keep parallel runs apart. The path is made absolute
        // because the working folder changes below, and a relative one would then point elsewhere.
        dir_ = fs::absolute(fs::path(root != nullptr ? root : "/tmp") /
                            ("gentool_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "chunks");
        fs::create_directories(dir_ / "tmp");
        cwd_ = fs::current_path();
        // The child inherits this folder, so its args.txt lands where read("args.txt") looks for
        // it.
        fs::current_path(dir_);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        std::ofstream("collect.sh") << kCollect;
        // The job is started without a shell, so the script needs its execute bit as well as its
        // "#!" line.
        fs::permissions("collect.sh", fs::perms::owner_all);
        qortest::StartLogCapture();
    }
    // The environment variables are process-wide: a STUB_EXIT left set would make the script fail
    // in later tests. The old working folder is restored before the test folder is deleted.
    void TearDown() override {
        QORLogExit();
        ::unsetenv("TMPDIR");
        ::unsetenv("STUB_EXIT");
        fs::current_path(cwd_);
        fs::remove_all(dir_);
    }
    // The list is flat, key then value, so items must come in pairs. "Program" is put in first and
    // names the stub by its absolute path.
    qor::UniquePtr<ObjVal> props(std::initializer_list<const char*> items) const {
        qor::UniquePtr<ObjVal> p{_ObjValCreate()};
        ObjValGrowString(p.get(), "Program");
        ObjValGrowString(p.get(), (dir_ / "collect.sh").c_str());
        for (const char* s : items) ObjValGrowString(p.get(), s);
        return p;
    }
    // Both lists are emptied first, so a test may call this several times and still count just the
    // entries of the last run.
    int run(ObjVal* p, const char* base = "chunks/G") {
        ObjValClear(logs_.get());
        ObjValClear(chunks_.get());
        const TimeVal from{0, 0}, to{1000, 0};
        return ZctChunklogCreate(nullptr, p, base, logs_.get(), chunks_.get(), &from, &to);
    }
    // A file that does not exist reads as an empty string, so a comparison with expected text
    // fails instead of crashing.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool empty(const fs::path& d) { return fs::is_empty(d); }
    fs::path dir_, cwd_;
    qor::UniquePtr<ObjVal> logs_{_ObjValCreate()};
    qor::UniquePtr<ObjVal> chunks_{_ObjValCreate()};
};

// An unreadable file gives the text "cannot open", which then shows up in the failed comparison. A
// read error ends the loop like the end of the file does, so damaged data shows as text that is
// too short. zlib passes a file without a gzip header through unchanged.
std::string gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return "cannot open";
    std::string out;
    char buffer[4096];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

// Gives the same bytes as the script's "seq 1 n", one number to a line.
std::string seq(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

TEST_F(GenericTool, CollectsMembersHeaderAndProperties) {
    // The second name ends in ".gz", so its temporary file does too and is moved instead of
    // compressed. "_Extra" and "SystemName" are also written by the script, to show which side
    // wins.
    auto p = props({"Logfile1", "/var/log/a.log", "Logfile2", "/var/log/b.log.gz", "_Extra", "mine",
                    "SystemName", "  hostS", "Hide", "Program"});
    ASSERT_EQ(run(p.get()), GENTOOL_OK);
    // The command line: the temporary files, then 20.props.
    const std::string args = read("args.txt");
    EXPECT_NE(args.find("/temp20_0.tmp\n"), std::string::npos) << args;
    EXPECT_NE(args.find("/temp20_1.gz\n20.props\n"), std::string::npos) << args;
    // Position 0 means that the first argument starts with TMPDIR: without "ChunkDir" the private
    // folder is made there.
    EXPECT_EQ(args.find(dir_ / "tmp"), 0u) << args;
    // Temporary files and the private folder are gone.
    EXPECT_TRUE(empty(dir_ / "tmp"));

    Chunklog log;
    ASSERT_EQ(ChunklogOpen("chunks/G0", &log), 0);
    // The leading blanks are gone, and the script's "SystemName = fromprops" has no effect, as
    // that key is not among those taken over.
    EXPECT_STREQ(ChunklogGetPlatformInstanceName(&log), "hostS");
    EXPECT_STREQ(ChunklogGetPlatformName(&log), "NT_4.00_SP_3");
    ASSERT_EQ(ChunklogGetNumLogfiles(&log), 2u);
    EXPECT_STREQ(ObjIdRawString(ChunklogGetFileTypeByIndex(&log, 0)), "5.4.3.2.1.0.0.1");
    EXPECT_STREQ(ObjIdRawString(ChunklogGetFileTypeByIndex(&log, 1)), "5.4.3.2.1.0.0.2");
    // Block counts: 1-1000 is 3893 bytes (4 blocks); the moved gzip file by its size.
    EXPECT_EQ(ChunklogRecordCount(&log, 1), 4u);
    // Rounds up to whole blocks of the compressed file, not of the 400 lines inside it.
    EXPECT_EQ(ChunklogRecordCount(&log, 2), (fs::file_size("chunks/G2") + 1023) / 1024);
    EXPECT_EQ(gunzip("chunks/G1"), seq(1000));
    EXPECT_EQ(gunzip("chunks/G2"), seq(400));
    // The script wrote "_Extra = 1", but the caller's value stays; "_Other", which the caller did
    // not set, is taken over.
    EXPECT_STREQ(ChunklogGetProperty(&log, "_Extra"), "mine");
    EXPECT_STREQ(ChunklogGetProperty(&log, "_Other"), "two");
    // The script's printf reduces "%%Y" to "%Y" before it reaches the properties file.
    EXPECT_STREQ(ChunklogGetProperty(&log, "DateTimeFormat1"), "%Y");
    EXPECT_STREQ(ChunklogGetProperty(&log, "encoding2"), "latin1");
    EXPECT_STREQ(ChunklogGetProperty(&log, "ozk7"), "1");
    EXPECT_STREQ(ChunklogGetProperty(&log, "Program"), "*****");
    // The log list ends with the header, counted as the members plus one.
    ASSERT_EQ(ObjValDim(logs_.get()), 3u);
    ObjVal* header = nullptr;
    ObjValQueryObjVal(logs_.get(), 2, &header);
    uint32_t n = 0;
    ObjValQueryUInt(header, 3, &n);
    EXPECT_EQ(n, 3u);
}

TEST_F(GenericTool, ConfigurationErrors) {
    qor::UniquePtr<ObjVal> none{_ObjValCreate()};
    EXPECT_EQ(run(none.get()), GENTOOL_NOPROGRAM);
    const auto logged = qortest::Logged(GENTOOL_LOG_MODULE);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].substr(0, 7), "10/4/8:");

    // Numbering starts at 1 and stops at the first gap, so "Logfile2" alone counts as no log file.
    auto gap = props({"Logfile2", "b.log"});
    EXPECT_EQ(run(gap.get()), GENTOOL_NOLOGFILE);
    // The script writes args.txt as soon as it runs, so its absence shows that the program was not
    // started.
    EXPECT_FALSE(fs::exists("args.txt"));
    // The stems "/etc" and "a/b" contain a slash and "x y" a blank, all outside the permitted
    // characters; ".." is refused as well.
    for (const char* instance : {"1.2.4./etc", "1.2.4.a/b", "..", "1.2.4.x y"}) {
        auto bad = props({"Logfile1", "a.log", "LogPlatformInstance", instance});
        EXPECT_EQ(run(bad.get()), GENTOOL_NOLOGFILE) << instance;
    }
    EXPECT_FALSE(fs::exists("args.txt"));
}

TEST_F(GenericTool, FailingCollectProgram) {
    ::setenv("STUB_EXIT", "2", 1);
    auto p = props({"Logfile1", "a.log", "ChunkDir", (dir_ / "chunks").c_str()});
    // The script exits with 2, which RunQorJob reports as RUNJOB_EXITCODE (3), and the tool adds
    // 5.
    EXPECT_EQ(run(p.get()), 8);
    bool traced = false, logged = false;
    for (const qortest::LoggedEvent& e : qortest::capturedEvents) {
        traced |=
            e.text.find("RunQorJob: Program finished with return code 2") != std::string::npos;
        logged |= e.module == GENTOOL_LOG_MODULE && e.event == 10;
    }
    EXPECT_TRUE(traced);
    EXPECT_TRUE(logged);
    // With ChunkDir the temporary files live there, and are removed.
    EXPECT_NE(read("args.txt").find((dir_ / "chunks/temp20_0.tmp").string()), std::string::npos);
    // The script fills its temporary file before it exits with 2, so an empty folder proves that
    // the file was removed and that no member or header stayed behind.
    EXPECT_TRUE(empty(dir_ / "chunks"));

    ::setenv("STUB_EXIT", "0", 1);
    auto missing = props({"Logfile1", "a.log", "Program", "x"});
    ZctSetProperty(missing.get(), "Program", (dir_ / "none.sh").c_str());
    // RUNJOB_NOSTART (1) plus 5.
    EXPECT_EQ(run(missing.get()), 6);  // the job did not start
}

TEST_F(GenericTool, PropertiesFileHandling) {
    // A collected file the program did not write is left out; "_" keys of the
    // caller win; a value with a line break is never primed.
    std::ofstream("20.props") << "_Extra = old\n";
    auto p = props({"Logfile1", "a.log", "Logfile2", "", "PropertiesControl", "yes", "SystemName",
                    "bad\nInjected = 1", "PlatformType", "Qex"});
    ASSERT_EQ(run(p.get()), GENTOOL_OK);
    const std::string file = read("20.props");
    // Written as it is, the line break in "SystemName" would have made "Injected = 1" a property
    // line of its own.
    EXPECT_EQ(file.find("Injected"), std::string::npos) << file;
    EXPECT_NE(file.find("PlatformType = Qex"), std::string::npos) << file;
    Chunklog log;
    ASSERT_EQ(ChunklogOpen("chunks/G0", &log), 0);
    // The empty "Logfile2" brings no member, so "a.log" is the one that counts.
    EXPECT_EQ(ChunklogGetNumLogfiles(&log), 1u);
    // The file held "_Extra = old" before the run and the script appended "_Extra = 1" below it;
    // the earlier line wins.
    EXPECT_STREQ(ChunklogGetProperty(&log, "_Extra"), "old");
    EXPECT_STREQ(ChunklogGetProperty(&log, "_Other"), "two");
    EXPECT_STREQ(ChunklogGetPlatformName(&log), "Qex");
}

TEST_F(GenericTool, CompressLogCodes) {
    qor::UniquePtr<ObjVal> compression{_ObjValCreate()};
    // Starts at a value that the first call cannot produce, so the 3 below must have been stored
    // by CompressLog.
    uint32_t blocks = 9;
    std::ofstream("src.tmp") << std::string(2049, 'x');
    ASSERT_EQ(CompressLog("src.tmp", "chunks/M1", 0, 0, &blocks, compression.get()), 0);
    // 2049 bytes are two full blocks of 1024 and one byte more, and the partial block counts.
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(gunzip("chunks/M1"), std::string(2049, 'x'));
    EXPECT_EQ(CompressLog("none.tmp", "chunks/M2", 0, 0, &blocks, nullptr), COMPRESSLOG_NOSOURCE);
    EXPECT_EQ(CompressLog("src.tmp", "nodir/M3", 0, 0, &blocks, nullptr), COMPRESSLOG_NOMEMBER);
    // A folder can be opened for reading but not read, which reaches the read error instead of the
    // missing-source result. The member was already created by then, so it has to be removed
    // again.
    EXPECT_EQ(CompressLog("chunks", "chunks/M4", 0, 0, &blocks, nullptr), COMPRESSLOG_READ);
    EXPECT_FALSE(fs::exists("chunks/M4"));

    // A gzip file that cannot be renamed (another file system) is copied as it is.
    struct stat here {
    }, shm{};
    // A rename fails just across file systems, so the device numbers must differ for the copy to
    // be exercised. The checks above have already run when the test is skipped here.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &here) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system";
    const std::string other = "/dev/shm/gentool_" + std::to_string(::getpid()) + ".gz";
    std::ofstream(other) << "not really gzip";
    ASSERT_EQ(CompressLog(other.c_str(), "chunks/M5", 0, 0, &blocks, compression.get()), 0);
    // The text is not valid gzip, so finding it unchanged shows that a ".gz" source is neither
    // checked nor compressed again. Its 15 bytes make one block.
    EXPECT_EQ(read("chunks/M5"), "not really gzip");
    EXPECT_EQ(blocks, 1u);
    fs::remove(other);
}

TEST_F(GenericTool, Reconfigure) {
    auto p = props({"Option1", "-x", "ConfigureScript", (dir_ / "collect.sh").c_str()});
    EXPECT_EQ(ZctGenToolReconfigure(nullptr, p.get()), 0);
    EXPECT_EQ(read("args.txt"), "-x\n1.2.4.20.props\n");
    qor::UniquePtr<ObjVal> none{_ObjValCreate()};
    // Without "ConfigureScript" there is nothing to run, and that counts as success.
    EXPECT_EQ(ZctGenToolReconfigure(nullptr, none.get()), 0);
}

}  // namespace
