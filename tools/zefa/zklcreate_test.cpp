/*
 * Runs the login, audit, demo and production paths on real files and reads the results back as
 * text. The fixture gives each test a fresh folder with a small password file and a shell script
 * in place of praudit, and points context_ at them. Tests write sources with write or writeLogins,
 * call a dump or one of the two entry points, and compare the member through records or the chunk
 * log reader. The zlib streams must be initialised before a member is opened, which happens once
 * for the suite.
 */
#include "tools/zefa/zklcreate.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/objvalascii.h"
#include "tools/common/zlibstrm.h"
#include "tools/zefa/chunklog.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"

namespace fs = std::filesystem;

namespace {

// context_ borrows its user list from users_, so a test that replaces the list has to set
// context_.users again.
class OsEvents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(ZLibStreamInit(), 0);
        qor::ZefaSetWaitOverride(0);
    }
    static void TearDownTestSuite() {
        ZLibStreamExit();
        qor::ZefaSetWaitOverride(-1);
    }
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // The process id and the test name keep the folders of parallel runs apart.
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("zklcreate_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run with the same process id may have left, since one test counts
        // the files in chunks.
        fs::remove_all(dir_);
        for (const char* d : {"raw", "audit", "chunks", "bin"}) fs::create_directories(dir_ / d);
        // alice appears twice on purpose: the later uid, 1002, is the one the records must show.
        write("passwd",
              "root:x:0:0::/root:/bin/sh\nalice:x:1001:100::/home/alice:/bin/sh\n"
              "alice:x:1002:100::/home/alice:/bin/sh\n");
        // One fixture file serves both renderings. With -r the file is the second argument and the
        // lines marked "r:" are printed; otherwise it is the first and the "t:" lines are. sed -n
        // with the p flag prints just the lines where the mark was found and strips it.
        write("bin/praudit",
              "#!/bin/sh\n"
              "if [ \"$1\" = -r ]; then exec sed -n 's/^r://p' \"$2\"; fi\n"
              "exec sed -n 's/^t://p' \"$1\"\n");
        // The script is started by its path, so it needs the execute permission that ofstream does
        // not give.
        fs::permissions(path("bin/praudit"), fs::perms::owner_all);
        context_.settings.renderer = path("bin/praudit");
        context_.settings.passwdFile = path("passwd");
        context_.settings.auditControl = path("audit_control");
        // Has to come after passwdFile is set, because CreateUserList reads the file at once.
        users_.reset(CreateUserList(context_.settings));
        context_.users = users_.get();
        context_.hostName = "testhost";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The properties of a production run over this folder's fixtures.
    qor::UniquePtr<ObjVal> properties(std::initializer_list<const char*> extra = {}) const {
        qor::UniquePtr<ObjVal> p{_ObjValCreate()};
        // Keys and values alternate. The audit path ends in a slash, so the whole of it is the
        // folder and the file-name prefix is empty.
        const std::string settings[] = {"SunWtmpLog",
                                        path("raw/wtmpx"),
                                        "SunAuditLog",
                                        path("audit") + "/",
                                        "SunAuditRenderer",
                                        context_.settings.renderer,
                                        "SunPasswdFile",
                                        path("passwd"),
                                        "TZ",
                                        "+0"};
        for (const std::string& s : settings) ObjValGrowString(p.get(), s.c_str());
        for (const char* s : extra) ObjValGrowString(p.get(), s);
        return p;
    }
    fs::path dir_;
    ZklContext context_;
    qor::UniquePtr<ZklUserList> users_;
};

// Every record of a member as "index = data" text lines.
std::vector<std::string> records(const std::string& member) {
    std::vector<std::string> out;
    ZipStream* s = ZipStreamOpen("gzipfile", "rb", member.c_str());
    // Problems come back as lines of the result, here and after the loop, so a comparison fails
    // with the reason in its message and no extra status is needed.
    if (s == nullptr) return {"cannot open " + member};
    qor::UniquePtr<ObjVal> index{_ObjValCreate()};
    qor::UniquePtr<ObjVal> data{_ObjValCreate()};
    int rc;
    while ((rc = ObjValUtf8ReadRecordCompressed(s, index.get(), data.get())) == 0) {
        // One text buffer behind ObjValToString: one call at a time.
        std::string line = ObjValToString(index.get());
        out.push_back(line + " = " + ObjValToString(data.get()));
    }
    // The loop stops on a nonzero code, and CHUNKLOG_RECORD_END is the one that means a clean end.
    // Another code adds a line, so a damaged member cannot pass for a shorter one.
    if (rc != CHUNKLOG_RECORD_END) out.push_back("error " + std::to_string(rc));
    (void)ZipStreamClose(s);
    return out;
}

// Holds just what the tests vary. writeLogins fills in the id, line, pid, exit status and
// microseconds with the same values for each record.
struct Login {
    int type;  // Solaris numbering
    const char* user;
    const char* host;
    uint32_t seconds;
};

// Writes logins through the C library (types in its own numbering) or in the
// Solaris on-disk form.
void writeLogins(const std::string& file, const std::vector<Login>& logins, bool solaris) {
    // Leaves an empty file behind. Both branches below append, and updwtmpx does not create a
    // missing file.
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    for (const Login& l : logins) {
        if (solaris) {
            qor::LoginRecord r;
            r.type = l.type;
            r.user = l.user;
            r.id = "ts/1";
            r.line = "pts/1";
            r.pid = 77;
            r.host = l.host;
            // The length counts the terminating zero, as DumpUtmpLog expects: "ws1" gives 4 and an
            // empty host gives 0.
            r.hostLength = *l.host != '\0' ? static_cast<int>(std::strlen(l.host)) + 1 : 0;
            r.exitStatus = 3;
            r.seconds = l.seconds;
            // More than a full second on purpose: the dump must reduce it to 5 and leave the
            // seconds alone, so second 200 reads back as 200.000005.
            r.microseconds = 1000005;
            uint8_t bytes[qor::SUN_FUTMPX_SIZE];
            qor::EncodeFutmpx(r, bytes);
            std::ofstream(file, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
            continue;
        }
        struct utmpx u {};
        // The C library may number the two clock-change types differently from Solaris, so they
        // are mapped by name. Other values, such as the 10 used below, pass through as they are.
        u.ut_type = static_cast<short>(l.type == qor::SUN_NEW_TIME   ? NEW_TIME
                                       : l.type == qor::SUN_OLD_TIME ? OLD_TIME
                                                                     : l.type);
        // u starts zeroed and strncpy pads with zeros, so short names leave no stray bytes in the
        // fixed-size fields.
        std::strncpy(u.ut_user, l.user, sizeof u.ut_user);
        std::memcpy(u.ut_id, "ts/1", 4);
        std::strncpy(u.ut_line, "pts/1", sizeof u.ut_line);
        u.ut_pid = 77;
        std::strncpy(u.ut_host, l.host, sizeof u.ut_host);
        u.ut_exit.e_exit = 3;
        u.ut_tv.tv_sec = static_cast<int32_t>(l.seconds);
        u.ut_tv.tv_usec = 1000005;
        ::updwtmpx(file.c_str(), &u);
    }
}

TEST_F(OsEvents, LoginRecordsOfAWindow) {
    // With the window [200, 400) the record of 100 is skipped, those of 200, 300 and 399 are
    // written, and the one of 400 ends the reading before 250 is reached.
    const std::vector<Login> logins = {
        {qor::SUN_USER_PROCESS, "alice", "ws1", 100},
        {qor::SUN_USER_PROCESS, "", "", 200},
        {qor::SUN_NEW_TIME, "root", "ws2", 300},
        {qor::SUN_OLD_TIME, "bob", "ws3", 399},
        {10, "alice", "ws4", 400},
        {qor::SUN_USER_PROCESS, "root", "", 250},
    };
    // The first record has no user, so both name and uid are "Unavailable". bob is named in the
    // source but has no account, so his name stays and just the uid is missing.
    const char* expected[] = {
        "((uint) 0) = ((objval) ((string) \"USER_PROCESS\"(string) \"Unavailable\"(string) "
        "\"Unavailable\"(string) \"ts/1\"(string) \"pts/1\"(string) \"77\"(string) \"\"(int) "
        "3(time) 200.000005))",
        "((uint) 1) = ((objval) ((string) \"NEW_TIME\"(string) \"root\"(string) \"0\"(string) "
        "\"ts/1\"(string) \"pts/1\"(string) \"77\"(string) \"ws2\"(int) 3(time) 300.000005))",
        "((uint) 2) = ((objval) ((string) \"OLD_TIME\"(string) \"bob\"(string) "
        "\"Unavailable\"(string) \"ts/1\"(string) \"pts/1\"(string) \"77\"(string) \"ws3\"(int) "
        "3(time) 399.000005))",
    };
    // Both on-disk forms must give the same text, down to the type names, so one list of expected
    // records serves both rounds.
    for (const bool solaris : {false, true}) {
        SCOPED_TRACE(solaris ? "Solaris form" : "C library");
        context_.settings.solarisWtmpx = solaris;
        writeLogins(path("raw/wtmpx"), logins, solaris);
        const TimeVal from{200, 0}, to{400, 0};
        qor::UniquePtr<ObjVal> entry{_ObjValCreate()};
        qor::UniquePtr<ObjVal> compression{_ObjValCreate()};
        // Starts at a wrong value, so a dump that left it alone would be noticed.
        uint32_t count = 9;
        ASSERT_EQ(DumpUtmpLog(context_, path("raw/wtmpx").c_str(), path("chunks/m1").c_str(), &from,
                              &to, entry.get(), &count, nullptr, compression.get(), 0),
                  ZKL_DUMP_OK);
        // The record at 400 ends the window and the reading: 250 after it is not read.
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(records(path("chunks/m1")),
                  std::vector<std::string>(std::begin(expected), std::end(expected)));
        EXPECT_EQ(std::string(ObjValToString(compression.get())),
                  "((string) \"compression\"(string) \"gzipfile\"(string) "
                  "\"decompressionmode\"(string) \"rb\")");
        const char* system = nullptr;
        TimeVal* first = nullptr;
        TimeVal* last = nullptr;
        ASSERT_EQ(ZctReadEntry(entry.get(), nullptr, nullptr, &system, nullptr, &first, &last,
                               nullptr, nullptr),
                  0);
        // Not a demo run, so the system name is the context's host name and does not come from the
        // file name.
        EXPECT_STREQ(system, "testhost");
        // First and last are the times of records written, not the limits of the window: 200 and
        // 399, not 200 and 400.
        EXPECT_EQ(first->seconds, 200u);
        EXPECT_EQ(last->seconds, 399u);

        // A type outside 0..9 is written as its number.
        const TimeVal late{400, 0}, end{500, 0};
        ASSERT_EQ(DumpUtmpLog(context_, path("raw/wtmpx").c_str(), path("chunks/m1").c_str(), &late,
                              &end, nullptr, &count, nullptr, nullptr, 0),
                  ZKL_DUMP_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_NE(records(path("chunks/m1"))[0].find("((string) \"10\"(string) \"alice\"(string) "
                                                     "\"1002\""),
                  std::string::npos);
    }
    // No file: no records. A file that cannot be read: the member fails.
    const TimeVal from{0, 0}, to{UINT32_MAX, 0};
    uint32_t count = 9;
    EXPECT_EQ(DumpUtmpLog(context_, path("raw/none").c_str(), path("chunks/m1").c_str(), &from, &to,
                          nullptr, &count, nullptr, nullptr, 0),
              ZKL_DUMP_OK);
    EXPECT_EQ(count, 0u);
    // A directory stands in for a source that exists but cannot be read as a file. Unlike a
    // missing file, it must fail the dump.
    EXPECT_EQ(DumpUtmpLog(context_, path("raw").c_str(), path("chunks/m1").c_str(), &from, &to,
                          nullptr, &count, nullptr, nullptr, 0),
              ZKL_DUMP_UNREADABLE);
}

// An audit file for the fake renderer: "t:" lines are the text rendering,
// "r:" lines the raw one.
const char* const kTrail =
    "t:header,120,2,open(2),,Mon Oct 13 11:23:45 2003, + 123 msec\n"
    "r:20,120,2,76,0x0000,1000,123000000\n"
    "t:path,/etc/passwd\n"
    "r:35,/etc/passwd\n"
    "t:attribute,100644,root,sys,8388614,1234,0\n"
    "r:62,100644,0,3,8388614,1234,0\n"
    "t:subject,alice,root,other,root,other,4242,17,0 0 ws1\n"
    "r:36,1002,0,1,0,1,4242,17,0 0 10.0.0.1\n"
    "t:argument,1,0x3,fd\n"
    "r:45,1,0x3,fd\n"
    "t:text,hello\n"
    "r:40,hello\n"
    "t:strange,token\n"
    "r:99,token\n"
    "t:return,success,0\n"
    "r:39,0,0\n"
    "t:header,80,2,close(2),,Mon Oct 13 11:23:46 2003, + 0 msec\n"
    "r:20,80,2,112,0x0000,1001,4294967295\n"
    "t:return,failure: Bad file number,-1\n"
    "r:39,9,-1\n"
    "t:header,80,2,exit(2),,Mon Oct 13 11:23:47 2003, + 0 msec\n"
    "r:20,80,2,1,0x0000,1002,0\n"
    "t:subject,root,root,root,root,root,1,1,0 0 console\n"
    "r:36,0,0,0,0,0,1,1,0 0 0.0.0.0\n";

TEST_F(OsEvents, AuditRecordsThroughTheRenderer) {
    // The two times in the name span the first hour of 1970, seconds 0 to 3600, which covers the
    // records at 1000, 1001 and 1002. The host of the records, hostB, is the part after the second
    // dot.
    write("audit/19700101000000.19700101010000.hostB", kTrail);
    const TimeVal from{0, 0}, to{UINT32_MAX, 0};
    qor::UniquePtr<ObjVal> entry{_ObjValCreate()};
    uint32_t count = 0;
    ASSERT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, entry.get(), &count, nullptr),
              ZKL_DUMP_OK);
    EXPECT_EQ(count, 2u);  // the last record has no return token
    // The raw header gives the time: 1000 with 123000000 nanoseconds reads as 1000.123000, and the
    // impossible fraction 4294967295 must come out as .000000. The second record has no subject
    // token, so its user is "Unavailable" and its three numbers stay at -1. The attribute and
    // unknown tokens leave no trace in the output.
    EXPECT_EQ(
        records(path("chunks/m2")),
        (std::vector<std::string>{
            "((uint) 0) = ((objval) ((string) \"alice\"(string) \"open(2) - write\"(time) "
            "1000.123000(int) 1002(int) 4242(int) 17(string) \"0 0 ws1\"(string) "
            "\"success\"(string) \"/etc/passwd\"(objval) ((objval) ((string) \"hello\")(objval) "
            "((string) \"0x3\"))(string) \"hostB\"))",
            "((uint) 1) = ((objval) ((string) \"Unavailable\"(string) \"close(2)\"(time) "
            "1001.000000(int) -1(int) -1(int) -1(string) \"\"(string) \"failure: Bad file "
            "number\"(string) \"\"(objval) ((objval) ()(objval) ())(string) \"hostB\"))",
        }));
    // Nothing of the renderings is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "chunks"), fs::directory_iterator()), 1);

    // The window holds its start second, not its end second.
    const TimeVal a{1000, 0}, b{1001, 0};
    // The records at 1000 and 1001 sit exactly on the two limits, so a count of 1 shows that one
    // limit is included and the other is not.
    ASSERT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &a, &b, 0,
                           0, nullptr, &count, nullptr),
              ZKL_DUMP_OK);
    EXPECT_EQ(count, 1u);

    // Renderings out of step, and a renderer that fails, fail the member.
    write("audit/19700101000000.19700101010000.hostB", std::string(kTrail) + "t:text,extra\n");
    EXPECT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, nullptr, &count, nullptr),
              ZKL_DUMP_UNREADABLE);
    // The command false starts but exits with an error, whereas the path tried after it does not
    // exist. Both have to be reported as an unreadable source.
    context_.settings.renderer = "false";
    EXPECT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, nullptr, &count, nullptr),
              ZKL_DUMP_UNREADABLE);
    context_.settings.renderer = path("bin/none");
    EXPECT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, nullptr, &count, nullptr),
              ZKL_DUMP_UNREADABLE);
    // No audit directory: no records.
    EXPECT_EQ(DumpAuditLog(context_, path("none/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, nullptr, &count, nullptr),
              ZKL_DUMP_OK);
    // A missing directory counts as no data, which the production entry point accepts for its
    // built-in folder but not for a configured one.
    EXPECT_EQ(count, 0u);
}

// A header with the host address (token 21) takes its time from the two
// fields after the address, not from the address.
TEST_F(OsEvents, ExtendedHeaderTime) {
    // In the plain header, token 20, the seconds are field 5, counting from 0. Token 21 has the
    // address there, so the seconds move to field 6 and the nanoseconds to field 7: 1057313400 and
    // 562000000 give 1057313400.562000.
    write("audit/19700101000000.19700101010000.hostB",
          "t:header,107,2,close(2),,192.168.0.3,Fri Jul 04 10:10:00 2003, + 562 msec\n"
          "r:21,107,2,112,0x0000,192.168.0.3,1057313400,562000000\n"
          "t:return,success,0\n"
          "r:39,0,0\n");
    const TimeVal from{0, 0}, to{UINT32_MAX, 0};
    uint32_t count = 0;
    ASSERT_EQ(DumpAuditLog(context_, path("audit/").c_str(), path("chunks/m2").c_str(), &from, &to,
                           0, 0, nullptr, &count, nullptr),
              ZKL_DUMP_OK);
    ASSERT_EQ(count, 1u);
    const std::vector<std::string> got = records(path("chunks/m2"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("(time) 1057313400.562000"), std::string::npos) << got[0];
}

TEST_F(OsEvents, FieldReaders) {
    // Counted from 0, field 2 is empty, field 4 is too large for 32 bits and field 5 has digits
    // followed by letters. There is no field 9, and asking for it gives an empty string.
    const std::string line = "subject,alice,,x,9999999999,42abc";
    EXPECT_EQ(createString(line, 0), "subject");
    EXPECT_EQ(createString(line, 2), "");
    EXPECT_EQ(createString(line, 9), "");
    EXPECT_EQ(stringToInt(line, 4), 0u);  // overflow
    // Reading stops at the first character that is not a digit, so "42abc" gives 42 and the
    // "alice" of field 1 gives 0.
    EXPECT_EQ(stringToInt(line, 5), 42u);
    EXPECT_EQ(stringToInt(line, 1), 0u);
    // The largest 32-bit value still fits and must not be taken for an overflow.
    EXPECT_EQ(stringToInt("4294967295", 0), 4294967295u);
}

TEST_F(OsEvents, AuditFileNames) {
    TimeVal t{};
    ASSERT_EQ(convertTime("20030101000000", &t), 0);
    // Midnight of 1 January 2003 in UTC. A conversion in local time would miss it wherever the
    // test machine is not on UTC.
    EXPECT_EQ(t.seconds, 1041379200u);
    EXPECT_EQ(convertTime("2003010100000x", &t), 1);
    // In the form of the file names the window runs from 20030101000140 to 20030101000320, as 100
    // seconds are 1:40 and 200 seconds are 3:20.
    const TimeVal from{1041379200 + 100, 0}, to{1041379200 + 200, 0};
    struct Case {
        const char* name;
        bool accepted;
    };
    // The cases sit on both sides of each limit. A file ending in the start second may still hold
    // a record of the window and is accepted, one ending a second earlier is not, and one starting
    // in the end second is too late.
    const Case cases[] = {
        {"short.name", true},
        {"20030101000000-20030101000300.host", true},   // not the shape: read
        {"20030101000130.20030101000150.host", true},   // meets the start
        {"20030101000000.20030101000140.host", true},   // ends at the start second
        {"20030101000140.20030101000500.host", true},   // starts at the start second
        {"20030101000000.20030101000500.host", true},   // covers
        {"20030101000150.20030101000319.host", true},   // inside
        {"20030101000000.20030101000139.host", false},  // ends before
        {"20030101000320.20030101000500.host", false},  // starts at the end second
        {"20030101000320.not_terminated.host", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileInInterval((std::string("/var/audit/") + c.name).c_str(), &from, &to),
                  c.accepted)
            << c.name;

    // Seven names in all with the directory made below. Two contain "not_terminated" and one is a
    // directory, which leaves four for the empty prefix.
    for (const char* n : {"b.trail", "a.trail", "a.trail.bak", "a.utmp",
                          "20030101000000.not_terminated.h", "a.trail.not_terminated"})
        write(std::string("audit/") + n, "");
    // Its name fits the prefix "a.trail", so just the check for regular files keeps it out of the
    // list.
    fs::create_directories(dir_ / "audit" / "a.trail.dir");
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    ASSERT_EQ(BuildTrailList(path("audit/").c_str(), "a.trail", list.get()), 0);
    EXPECT_EQ(std::string(ObjValToString(list.get())), "((string) \"" + path("audit/a.trail") +
                                                           "\"(string) \"" +
                                                           path("audit/a.trail.bak") + "\")");
    // The same list is passed again without clearing it. Had the two earlier names stayed, the
    // count would be 6 and not 4.
    ASSERT_EQ(BuildTrailList(path("audit/").c_str(), "", list.get()), 0);
    EXPECT_EQ(ObjValDim(list.get()), 4u);
    EXPECT_EQ(BuildTrailList(path("none/").c_str(), "", list.get()), 1);

    std::string name;
    // The folder has a dot of its own, which must not count: the name is split from its
    // directories before the dots are looked for.
    EXPECT_TRUE(getEvpliName("/var/a.b/20030101000000.20030102000000.hostC", &name));
    EXPECT_EQ(name, "hostC");
    EXPECT_FALSE(getEvpliName("/var/a.b.c/plain", &name));
    EXPECT_EQ(IsALogFile("a.utmp"), 1);
    EXPECT_EQ(IsALogFile("a.trail"), 2);
    EXPECT_EQ(IsALogFile("a.b.utmp"), 0);
    EXPECT_EQ(IsALogFile("utmp"), 0);
}

TEST_F(OsEvents, DemoConversion) {
    // b is written before a, so the order of the entries has to come from the sorting. The
    // nameless ".utmp" must be skipped without failing the run, and "c.log" is not a log file at
    // all.
    writeLogins(path("raw/b.utmp"), {{qor::SUN_USER_PROCESS, "root", "h", 5}}, false);
    writeLogins(path("raw/a.utmp"), {{qor::SUN_USER_PROCESS, "alice", "h", 6}}, false);
    writeLogins(path("raw/.utmp"), {{qor::SUN_USER_PROCESS, "alice", "h", 6}}, false);
    write("raw/a.trail", kTrail);
    write("raw/c.log", "not a log");
    qor::UniquePtr<ObjVal> props{_ObjValCreate()};
    for (const std::string& s : {std::string("SunAuditRenderer"), path("bin/praudit"),
                                 std::string("SunPasswdFile"), path("passwd")})
        ObjValGrowString(props.get(), s.c_str());
    qor::UniquePtr<ObjVal> entries{_ObjValCreate()};
    ASSERT_EQ(ZctProcessDirectories(entries.get(), path("raw").c_str(), path("chunks").c_str(),
                                    props.get()),
              0);
    ASSERT_EQ(ObjValDim(entries.get()), 3u);
    // The system names come from the file names, a and b, not from the host that runs the test.
    // Within a, the login records come before the audit trail.
    const char* expected[][2] = {
        {"a", "5.4.3.2.1.0.5.1"}, {"a", "5.4.3.2.1.0.5.2"}, {"b", "5.4.3.2.1.0.5.1"}};
    for (uint32_t i = 0; i < 3; ++i) {
        ObjVal* e = nullptr;
        ObjValQueryObjVal(entries.get(), i, &e);
        const char* system = nullptr;
        const char* member = nullptr;
        ObjId* id = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ZctReadEntry(e, nullptr, &member, &system, &id, nullptr, nullptr, &n, nullptr),
                  0);
        EXPECT_STREQ(system, expected[i][0]);
        EXPECT_STREQ(ObjIdRawString(id), expected[i][1]);
        // The count in the entry must match what the member really holds, which is read back from
        // the file.
        EXPECT_EQ(records(member).size(), n);
        EXPECT_EQ(fs::path(member).parent_path(), dir_ / "chunks");
    }

    // No account in the password file: 3. No such directory: 1.
    write("passwd", "");
    // The raw files have to be there still: a directory without log files returns 0 before the
    // password file is looked at.
    EXPECT_EQ(ZctProcessDirectories(entries.get(), path("raw").c_str(), path("chunks").c_str(),
                                    props.get()),
              3);
    // The password file is still empty here, so the 1 also shows that the directory is opened
    // first.
    EXPECT_EQ(ZctProcessDirectories(entries.get(), path("none").c_str(), path("chunks").c_str(),
                                    props.get()),
              1);
}

TEST_F(OsEvents, ProductionChunkLog) {
    writeLogins(
        path("raw/wtmpx"),
        {{qor::SUN_USER_PROCESS, "alice", "h", 150}, {qor::SUN_USER_PROCESS, "x", "h", 250}},
        false);
    // Old fixed names of the renderings, planted as links to a victim file.
    write("victim", "keep");
    // A write through either name would follow the link and change the victim file, which must
    // still read "keep" after the run.
    fs::create_symlink(path("victim"), path("chunks/auditlogTmp"));
    fs::create_symlink(path("victim"), path("chunks/auditlogTmpRaw"));
    write("audit/19700101000000.19700101010000.hostB", kTrail);
    // Stands in for the audit command and writes its arguments to the marker file, one to a line.
    // The marker then shows that it was called, and with "-n" alone.
    write("audit_new", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + path("marker") + "\n");
    fs::permissions(path("audit_new"), fs::perms::owner_all);

    auto props = properties({"SunAuditCommand", path("audit_new").c_str()});
    qor::UniquePtr<ObjVal> logs{_ObjValCreate()};
    qor::UniquePtr<ObjVal> chunks{_ObjValCreate()};
    // Both logins, at 150 and 250, fall inside. Of the audit records the one at 1000 does, while
    // the one at 1001 sits on the excluded end.
    const TimeVal from{100, 0}, to{1001, 0};
    ASSERT_EQ(ZklChunklogCreate(nullptr, props.get(), path("chunks/B").c_str(), logs.get(),
                                chunks.get(), &from, &to),
              ZKL_OK);
    EXPECT_EQ(read("victim"), "keep");
    EXPECT_EQ(read("marker"), "-n\n");
    EXPECT_STREQ(ZctGetProperty(props.get(), "ozk7"), "1");

    Chunklog log;
    // "B0" is the header, from which the reader finds the members. The numbers 1 and 2 below are
    // the login and audit members.
    ASSERT_EQ(ChunklogOpen(path("chunks/B0").c_str(), &log), 0);
    EXPECT_EQ(ChunklogRecordCount(&log, 1), 2u);
    EXPECT_EQ(ChunklogRecordCount(&log, 2), 1u);  // only the record of second 1000
    // The properties set no PlatformType, so the header falls back to the built-in name.
    EXPECT_STREQ(ChunklogGetPlatformName(&log), "Solaris");
    ChunklogClose(&log);
    // Members, then the header with the count of the items before it plus 1.
    ASSERT_EQ(ObjValDim(logs.get()), 3u);
    ObjVal* header = nullptr;
    ObjValQueryObjVal(logs.get(), 2, &header);
    uint32_t n = 0;
    // Item 3 of a log entry is its record count. For the header it is the two members before it
    // plus 1.
    ObjValQueryUInt(header, 3, &n);
    EXPECT_EQ(n, 3u);

    // An audit directory without files: an empty audit member, still listed.
    fs::remove(path("audit/19700101000000.19700101010000.hostB"));
    // The header's count is taken from the length of this list, so entries of the first run would
    // be counted in the second.
    ObjValClear(logs.get());
    ASSERT_EQ(ZklChunklogCreate(nullptr, props.get(), path("chunks/C").c_str(), logs.get(),
                                chunks.get(), &from, &to),
              ZKL_OK);
    ASSERT_EQ(ChunklogOpen(path("chunks/C0").c_str(), &log), 0);
    EXPECT_EQ(ChunklogGetNumLogfiles(&log), 2u);
    // The configured folder still exists and is merely empty, so the run succeeds. Had the folder
    // itself been missing, the result would be ZKL_MEMBER_FAILED.
    EXPECT_EQ(ChunklogRecordCount(&log, 2), 0u);
    ChunklogClose(&log);

    // A source that cannot be read fails the whole chunk log and leaves nothing.
    write("audit/19700101000000.19700101010000.hostB", kTrail);
    auto failing = properties();
    // Breaks the audit member alone. The login member has been written by then, which is what
    // makes its removal worth testing.
    ZctSetProperty(failing.get(), "SunAuditRenderer", "false");
    ASSERT_EQ(ZklChunklogCreate(nullptr, failing.get(), path("chunks/D").c_str(), logs.get(),
                                chunks.get(), &from, &to),
              ZKL_MEMBER_FAILED);
    // "D1" was complete when the audit dump failed and must be gone all the same. "D0" is not
    // reached, as the header is made after both members.
    for (const char* f : {"D0", "D1", "D2"}) EXPECT_FALSE(fs::exists(dir_ / "chunks" / f)) << f;
}

}  // namespace
