// The zefa program (its test build), run in scratch folders with a fixed
// clock (ZEFA_TEST_NOW) and short waits (ZEFA_TEST_WAIT_MS), in UTC.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "tools/zefa/chunklog.h"

namespace fs = std::filesystem;

namespace {

// Starts a command-line program as a child process in a folder made for one test, then checks its
// exit code, its standard output and the files it left. The fixture fills the folder, zefa() and
// production() build the argument list, and run() forks, execs and hands back a Result. What a run
// delivered is read by readBack(), which parses chunklog.inf and opens the listed logs with the
// chunk-log library inside the test process, so tests that look into chunk logs call
// ChunklogLibInit first. Production tests repeat runs with rising clock values, because each
// window starts where the last good run ended.
const fs::path kFixtures = ZEFA_FIXTURES;

// A code of -1 means that the pipe could not be made or that a signal ended the child; 127 comes
// from a failed chdir or exec. Standard error is not captured, so out holds standard output alone.
struct Result {
    int code = -1;
    std::string out;
};

// Runs program with args in cwd; env entries "KEY=VALUE" are added, "KEY="
// with nothing after it removes KEY.
Result run(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}) {
    // The pipe must exist before the fork so that both processes share it. Each side then closes
    // the end it does not use.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // Changing folder before the exec lets callers pass relative names such as "raw". The
        // child leaves through _exit, so it neither flushes stdio buffers copied from the test
        // process nor runs its exit handlers.
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        ::setenv("TZ", "UTC", 1);
        ::setenv("ZEFA_TEST_WAIT_MS", "2", 1);
        // These come after TZ and the wait setting, so an entry can override either of them. Each
        // entry needs an '='. For "zefaMSGDir=" eq is 10 and the size 11, so the variable is
        // removed; "PATH=/nonexistent" has text after the '=' and is set.
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq + 1 == e.size())
                ::unsetenv(e.substr(0, eq).c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // execvp wants pointers to non-const char and a null pointer as the last element. The
        // strings belong to program and args, which outlive the call. A name without a slash, such
        // as "zcat", is looked up in PATH as changed above.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    Result r;
    char buffer[4096];
    ssize_t n;
    // The pipe is drained before waitpid, since a child with more output than the pipe holds would
    // block in write while the parent waited for its exit. The loop ends only when all write ends
    // are closed, which is why the parent gave up its own copy first.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        r.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Reads to end of file instead of asking for the size, which also works for /proc files that
// report a size of zero. A file that cannot be opened gives an empty string, so tests check
// absence with fs::exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// whole text is in the file before the next program starts.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Appends login records (type, user, host, seconds, microseconds) through the C library.
void logins(const fs::path& file,
            std::initializer_list<std::tuple<short, const char*, uint32_t, uint32_t>> records) {
    std::ofstream(file, std::ios::binary | std::ios::app);  // updwtmpx makes no file
    for (const auto& [type, user, seconds, micro] : records) {
        // The record starts zeroed, so fields not set here and the rest of short strings are zero
        // bytes. The fixed id, line, host and pid come back in the record that the demo test
        // expects: "ts/1", "pts/1", "4242" and "ws1".
        struct utmpx u {};
        u.ut_type = type;
        std::strncpy(u.ut_user, user, sizeof u.ut_user);
        // ut_id is a four-byte field without room for a terminator, so exactly four characters are
        // copied.
        std::memcpy(u.ut_id, "ts/1", 4);
        std::strncpy(u.ut_line, "pts/1", sizeof u.ut_line);
        std::strncpy(u.ut_host, "ws1", sizeof u.ut_host);
        u.ut_pid = 4242;
        u.ut_tv.tv_sec = static_cast<int32_t>(seconds);
        u.ut_tv.tv_usec = static_cast<int32_t>(micro);
        ::updwtmpx(file.c_str(), &u);
    }
}

// An audit record for the fake renderer: header at seconds, subject, return.
std::string auditRecord(uint32_t seconds, const char* user) {
    const std::string s = std::to_string(seconds);
    // Each token is given twice, as a "t:" line and an "r:" line. The seconds stand only in the
    // header's "r:" line and the user only in the subject's "t:" line: for 1020 and "alice" these
    // are "r:20,80,2,112,0x0000,1020,0" and "t:subject,alice,root,...". The text ends with a
    // newline, so records can be joined with +.
    return "t:header,80,2,close(2),,date, + 0 msec\nr:20,80,2,112,0x0000," + s + ",0\nt:subject," +
           user + ",root,root,root,root,7,7,0 0 ws1\nr:36,0,0,0,0,0,7,7,0 0 " +
           "0.0.0.0\nt:return,success,0\nr:39,0,0\n";
}

// Gives each test its own folder with raw logs, a stub renderer and a password file. The helpers
// are const and work only from dir_, which is fixed in SetUp, so a forked copy of the test can
// call them and still use the parent's folder.
class ZefaProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // The path is absolute because run() changes folder before the exec and many arguments are
        // built from dir_. Pid and test name keep test processes that run side by side apart.
        dir_ = fs::absolute(fs::path(root != nullptr ? root : "/tmp") /
                            ("zefa_program_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A failed test leaves its folder behind and a pid can come round again. Without this
        // removal, copy_file would throw on the files already there.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "raw");
        fs::create_directories(dir_ / "audit");
        for (const char* f : {"praudit", "collect.sh", "passwd"})
            fs::copy_file(kFixtures / f, dir_ / f);
        fs::copy_file(kFixtures / "a.trail", dir_ / "raw" / "a.trail");
        // a.utmp shares its base name with a.trail while b.utmp stands alone, so the demo run has
        // one chunk log with two members and one with a single member to build.
        logins(dir_ / "raw" / "a.utmp", {{USER_PROCESS, "alice", 1000000000, 250000},
                                         {DEAD_PROCESS, "", 1000000060, 250000}});
        logins(dir_ / "raw" / "b.utmp", {{USER_PROCESS, "root", 1000000120, 0}});
    }
    // After a failure the folder stays, so zefa.log, chunklog.inf and the chunk files can still be
    // looked at.
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    // The settings every run gets: the fake renderer and the password file.
    std::vector<std::string> settings(std::vector<std::string> more = {}) const {
        // "raw" is relative and resolves because run() changes to dir_. What the caller adds lands
        // right behind the property pairs, so it should begin with an option such as "-lcname";
        // the tests insert "-?" and "-mode" at the front instead.
        std::vector<std::string> a{"-logdir",
                                   "raw",
                                   "-properties",
                                   "SunAuditRenderer",
                                   (dir_ / "praudit").string(),
                                   "SunPasswdFile",
                                   (dir_ / "passwd").string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // The default clock lies after the fixture's login records, which are near 1000000000. The
    // clock is pushed last, so it wins over a ZEFA_TEST_NOW that a caller puts into env.
    Result zefa(const std::vector<std::string>& args, uint32_t now = 1100000000,
                std::vector<std::string> env = {}) const {
        env.push_back("ZEFA_TEST_NOW=" + std::to_string(now));
        return run(dir_, ZEFA_PROGRAM, args, env);
    }
    // Production run over raw/wtmpx and audit/ at now; the properties in
    // more come first, so they win over the fixture's.
    Result production(uint32_t now, std::vector<std::string> more = {},
                      std::vector<std::string> env = {}) const {
        // more lands directly behind "-properties", so it must consist of name and value pairs; an
        // odd count would shift all names and values after it. For {"SunAuditRenderer", "false"}
        // the list holds that pair first and the fixture's own renderer later. now becomes the end
        // of the collected window.
        std::vector<std::string> args{"-mode", "production", "-properties"};
        args.insert(args.end(), more.begin(), more.end());
        for (const std::string& s : {std::string("SunWtmpLog"), (dir_ / "raw" / "wtmpx").string(),
                                     std::string("SunAuditLog"), (dir_ / "audit").string() + "/",
                                     std::string("SunAuditRenderer"), (dir_ / "praudit").string(),
                                     std::string("SunPasswdFile"), (dir_ / "passwd").string()})
            args.push_back(s);
        return zefa(args, now, env);
    }
    fs::path dir_;
};

// Every record of every member of the chunk logs listed in chunklog.inf,
// read back through the chunk-log reader, and each member through zcat.
std::vector<std::string> readBack(const fs::path& dir) {
    // Trouble is reported as extra text entries instead of a failed assertion, so a caller that
    // compares the full list or its size sees it. Reading stops at the first non-zero return,
    // whether that is the end of the file or a record that does not parse.
    std::vector<std::string> out;
    FILE* inf = std::fopen((dir / "chunklog.inf").c_str(), "r");
    if (inf == nullptr) return {"no chunklog.inf"};
    for (;;) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t n = 0;
        if (ObjValAsciReadRecord(inf, &key, &values, &n) != 0) break;
        char* header = nullptr;
        char* chunkdir = nullptr;
        ObjValQueryString(values[0], 3, &header);
        ObjValQueryString(values[0], 6, &chunkdir);
        // headerPath holds its own copy of the folder and file name, so it stays good when the key
        // and the value are deleted below. That is why the path is built first.
        const fs::path headerPath = dir / chunkdir / header;
        _ObjValDelete(key);
        _ObjValDelete(values[0]);
        QOR_FREE(values);
        Chunklog log;
        if (ChunklogOpen(headerPath.c_str(), &log) != 0) {
            out.push_back("cannot open " + headerPath.string());
            continue;
        }
        for (Sublog* m : log.members) {
            // zcat is a second opinion on the compressed member, independent of the library that
            // reads the records below. It fails on a damaged stream, and its output is dropped.
            const Result z = run(dir, "zcat", {m->path});
            if (z.code != 0) out.push_back("zcat fails on " + m->path);
            // One object serves all records of the member: each is turned into text before the
            // next read. Records are numbered from 1 up to and including m->records.
            qor::UniquePtr<ObjVal> record{_ObjValCreate()};
            for (uint32_t i = 1; i <= m->records; ++i) {
                if (SublogGetRecord(m, i, record.get()) != 0) {
                    out.push_back("record " + std::to_string(i) + " of " + m->path);
                    continue;
                }
                out.push_back(ObjValToString(record.get()));
            }
        }
    }
    std::fclose(inf);
    return out;
}

// Checks a demo run against stored golden files, then reads the chunk logs back. Two more runs in
// the same folder show that neither "-?" nor a misspelled mode changes the result.
TEST_F(ZefaProgram, DemoRunMatchesGoldenFiles) {
    // This sets up the library in the test process for readBack(); the program under test runs in
    // a process of its own.
    ASSERT_EQ(ChunklogLibInit(), 0);
    const Result r = zefa(settings());
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    for (const char* f : {"wemdb.lsi", "platform.lsi", "chunklog.inf"})
        EXPECT_EQ(read(dir_ / f), read(kFixtures / "golden" / f)) << f;
    // Two chunk logs under distinct base names: a with both members, b with one.
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_ / "chunks"))
        files.insert(e.path().filename().string());
    // The names match the run's clock in base 36 with the lowest digit first: 1100000000 gives
    // KFTW6I, and the second chunk log takes the next value, LFTW6I. The last character is 0 for
    // the header and counts up from 1 for the members.
    EXPECT_EQ(files,
              (std::set<std::string>{"KFTW6I0", "KFTW6I1", "KFTW6I2", "LFTW6I0", "LFTW6I1"}));
    const std::vector<std::string> records = readBack(dir_);
    // The login files hold two records for a and one for b, which leaves two for a.trail. Logins
    // of a come first, so index 0 is alice's login and index 2 the first audit record.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0],
              "((string) \"USER_PROCESS\"(string) \"alice\"(string) \"1001\"(string) "
              "\"ts/1\"(string) \"pts/1\"(string) \"4242\"(string) \"ws1\"(int) 0(time) "
              "1000000000.250000)");
    EXPECT_EQ(records[2],
              "((string) \"alice\"(string) \"open(2) - write,creat\"(time) 1000000030.500000(int) "
              "1001(int) 4242(int) 17(string) \"0 0 ws1\"(string) \"success\"(string) "
              "\"/etc/shadow\"(objval) ((objval) ()(objval) ())(string) \"a\")");
    ChunklogLibExit();

    // -? after an otherwise good run: the work is done, then the usage.
    auto help = settings();
    help.insert(help.begin(), "-?");
    const Result withHelp = zefa(help);
    EXPECT_EQ(withHelp.code, 0);
    EXPECT_EQ(withHelp.out.find("Usage: \t"), 0u) << withHelp.out;
    EXPECT_EQ(read(dir_ / "wemdb.lsi"), read(kFixtures / "golden" / "wemdb.lsi"));
    // Any mode but "production" is demo mode.
    auto misspelled = settings();
    misspelled.insert(misspelled.begin(), {"-mode", "prodution"});
    EXPECT_EQ(zefa(misspelled).code, 0);
    // The file still equals the golden one after three runs in this folder, so a demo run replaces
    // chunklog.inf. Production runs add to it instead.
    EXPECT_EQ(read(dir_ / "chunklog.inf"), read(kFixtures / "golden" / "chunklog.inf"));
}

// Walks through the exit codes with one broken setting per case, then covers code 1 separately
// with a program that cannot find its messages. The cases share one scratch folder, so each output
// failure gets its own subfolder.
TEST_F(ZefaProgram, ExitCodes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    fs::create_directories(dir_ / "empty");
    // A folder in the place of an output file makes writing fail even for root, whom file
    // permissions would not stop.
    fs::create_directories(dir_ / "d5" / "wemdb.lsi");
    fs::create_directories(dir_ / "d6" / "platform.lsi");
    fs::create_directories(dir_ / "d7" / "chunklog.inf");
    fs::create_directories(dir_ / "d8");
    // /dev/full opens normally but fails each write for lack of space. That gets the run past
    // opening chunklog.inf, code 7, and into the failure while filling it, code 8.
    fs::create_symlink("/dev/full", dir_ / "d8" / "chunklog.inf");
    write(dir_ / "nobody", "");
    // The empty raw folder is accepted as input, so the cases that use it get as far as the output
    // step they are meant to break.
    const std::vector<Case> cases = {
        {"unknown option", {"-bogus"}, 2},
        {"missing value", {"-lcdir"}, 2},
        {"no raw log folder", {"-logdir", "none"}, 3},
        {"no account", {"-logdir", "raw", "-properties", "SunPasswdFile", "nobody"}, 3},
        {"no output folder", {"-lcdir", "none", "-logdir", "empty"}, 5},
        {"wemdb.lsi a folder", {"-lcdir", "d5", "-logdir", "empty"}, 5},
        {"platform.lsi a folder", {"-lcdir", "d6", "-logdir", "empty"}, 6},
        {"chunklog.inf a folder", {"-lcdir", "d7", "-logdir", "empty"}, 7},
        {"chunklog.inf full", {"-lcdir", "d8", "-logdir", "empty"}, 8},
        {"artevents", {"-mode", "production", "-properties", "ChunkTool", "artevents"}, 4},
        {"unknown tool", {"-mode", "production", "-properties", "ChunkTool", "none"}, 4},
        {"instance leaving the folder",
         {"-mode", "production", "-properties", "SysPlatformInstance", "../x"},
         4},
    };
    // Indexed by exit code. Slot 0 is blank because no case expects success.
    const char* messages[] = {"",
                              "Error initializing support libraries",
                              "Error parsing commandline options, try -? option",
                              "Error while processing raw logs",
                              "Error while creating chunklogs",
                              "Error while creating wemdb.lsi file",
                              "Error while creating platform.lsi file",
                              "Error while creating chunklog.inf file",
                              "Error while generating chunklog.inf file"};
    for (const Case& c : cases) {
        const Result r = zefa(c.args);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out;
        // The usage, then the message.
        EXPECT_EQ(r.out.find("Usage: \t"), 0u) << c.name;
        // The leading newline requires the message to start a line, and ends_with requires it to
        // be the last one.
        const std::string tail = std::string("\nzefa: ") + messages[c.code] + "\n";
        EXPECT_TRUE(r.out.ends_with(tail)) << c.name << "\n" << r.out;
    }
    // The scratch folder is the run's working folder, so "../x" with the suffix .idx would have
    // landed in its parent.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.idx"));

    // No catalogue: the start-up message, the usage of an unparsed command
    // line, the message; nothing else is done.
    fs::create_directories(dir_ / "bin");
    // The copy sits away from the build folder, PATH is useless and the three message folder
    // variables are removed, so no catalogue is found. copy_file keeps the permission bits, so the
    // copy can be executed. run() is called directly because zefa() always starts ZEFA_PROGRAM.
    fs::copy_file(ZEFA_PROGRAM, dir_ / "bin" / "zefa");
    const Result r =
        run(dir_, (dir_ / "bin" / "zefa").string(), {},
            {"PATH=/nonexistent", "defaultMSGDir=", "DovServerMSGDir=", "zefaMSGDir="});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find("Could not open message file\nUsage: \tprogram name unknown"), 0u)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nzefa: Error initializing support libraries\n")) << r.out;
}

// Names reach the scripts by two ways, raw file names and command line options. Bad file names are
// left out and logged while the run succeeds; bad options fail the run.
TEST_F(ZefaProgram, NamesNeverInjectIntoScripts) {
    logins(dir_ / "raw" / "x\"y.utmp", {{USER_PROCESS, "root", 1000000200, 0}});
    logins(dir_ / "raw" / "n\nAUDITEVIL().utmp", {{USER_PROCESS, "root", 1000000200, 0}});
    Result r = zefa(settings());
    ASSERT_EQ(r.code, 0) << r.out;
    // The golden files still match although two more raw files are present, so those add nothing
    // to the scripts and do not disturb the good ones.
    for (const char* f : {"wemdb.lsi", "platform.lsi", "chunklog.inf"})
        EXPECT_EQ(read(dir_ / f), read(kFixtures / "golden" / f)) << f;
    const std::string log = read(dir_ / "zefa.log");
    EXPECT_NE(log.find("x\\\"y"), std::string::npos) << log;
    // The newline in the file name shows up as the four characters \x0a, which keeps the name on
    // one line of the log.
    EXPECT_NE(log.find("n\\x0aAUDITEVIL()"), std::string::npos) << log;

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* file;
    };
    // The expected code tells which script refused the name: 10 for wemdb.lsi, 11 for
    // platform.lsi. The inputs cover a quote, a newline, a backslash and the control character
    // 0x7f.
    const Case cases[] = {
        {{"-lcname", "L\");EVIL(\"x"}, 10, "wemdb.lsi"},
        {{"-lcgroup", "G\nEVIL()"}, 10, "wemdb.lsi"},
        {{"-lpigroup", "P\\"}, 10, "wemdb.lsi"},
        {{"-spigroup", "S\x7f"}, 11, "platform.lsi"},
    };
    for (const Case& c : cases) {
        r = zefa(settings(c.args));
        EXPECT_EQ(r.code, c.code) << c.args[1];
        const std::string script = read(dir_ / c.file);
        EXPECT_EQ(script.find("EVIL"), std::string::npos) << script;
        EXPECT_EQ(script.find("\x7f"), std::string::npos) << script;
        EXPECT_NE(read(dir_ / "zefa.log").find("refused"), std::string::npos);
    }
}

// A name refused in production stops the run before anything is collected.
TEST_F(ZefaProgram, RefusedNameCollectsNothing) {
    // The code is the one for a name refused in wemdb.lsi, yet no chunk folder may exist, so the
    // names have to be checked before collecting starts.
    const Result r = zefa({"-mode", "production", "-lpigroup", "P\"q"}, 900);
    EXPECT_EQ(r.code, 10) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "chunks"));
    EXPECT_FALSE(fs::exists(dir_ / "jx1.2.4.20.idx"));
    EXPECT_FALSE(fs::exists(dir_ / "chunklog.inf"));
    EXPECT_NE(read(dir_ / "zefa.log").find("refused to write \"P\\\"q\" into wemdb.lsi"),
              std::string::npos)
        << read(dir_ / "zefa.log");
}

// Two production runs split the login records and audit records of a
// window at the first run's end second: each record is in exactly one chunk log.
TEST_F(ZefaProgram, ProductionRunsSplitTheWindow) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    // One login and one audit record fall on second 1100, exactly where the first window ends and
    // the second begins.
    logins(dir_ / "raw" / "wtmpx", {{USER_PROCESS, "alice", 1000, 0},
                                    {USER_PROCESS, "alice", 1050, 0},
                                    {DEAD_PROCESS, "alice", 1100, 0},
                                    {USER_PROCESS, "root", 1150, 0}});
    // The file name carries start time, end time and host. 00:00:00 to 01:00:00 on the first day
    // of 1970 is second 0 to 3600, which covers the three records.
    write(dir_ / "audit" / "19700101000000.19700101010000.hostA",
          auditRecord(1020, "alice") + auditRecord(1100, "root") + auditRecord(1180, "root"));

    Result r = production(1100);
    ASSERT_EQ(r.code, 0) << r.out;
    r = production(1200);
    ASSERT_EQ(r.code, 0) << r.out;
    // A second run in the same second: refused, nothing changes.
    const std::string inf = read(dir_ / "chunklog.inf"), wemdb = read(dir_ / "wemdb.lsi"),
                      platform = read(dir_ / "platform.lsi");
    r = production(1200);
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_EQ(read(dir_ / "chunklog.inf"), inf);
    EXPECT_EQ(read(dir_ / "wemdb.lsi"), wemdb);
    EXPECT_EQ(read(dir_ / "platform.lsi"), platform);

    // Each successful production run adds one dump block whose record numbers start at 0 again, so
    // two runs give two headings and two records numbered 0.
    EXPECT_EQ(count(inf, "#dump of chunklog information generated by ZEFA\n"), 2u);
    EXPECT_EQ(count(inf, "((int) 0) = "), 2u);
    EXPECT_NE(inf.find("(time) 0.000000(time) 1100.000000"), std::string::npos) << inf;
    EXPECT_NE(inf.find("(time) 1100.000000(time) 1200.000000"), std::string::npos) << inf;
    EXPECT_EQ(count(wemdb, "/LogPlatformInstances/Demonstration LogPlatforms/"), 2u) << wemdb;
    EXPECT_EQ(count(platform, "AUDITSCHEDULECREATE"), 2u);

    std::multiset<std::string> seconds;
    for (const std::string& rec : readBack(dir_)) {
        const size_t at = rec.find("(time) ");
        ASSERT_NE(at, std::string::npos) << rec;
        // Skips the seven characters of "(time) " and keeps four digits: "(time) 1100.000000"
        // gives "1100". This works because the times in these tests have four digits.
        seconds.insert(rec.substr(at + 7, 4));
    }
    // Four logins and three audit records make seven. "1100" stands twice, once for each kind; a
    // third would mean a record delivered twice, a single one a loss.
    EXPECT_EQ(seconds,
              (std::multiset<std::string>{"1000", "1050", "1100", "1150", "1020", "1100", "1180"}));

    // A renderer that fails: exit 4, no chunk log, the window stays.
    r = production(1300, {"SunAuditRenderer", "false"});
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_EQ(read(dir_ / "chunklog.inf"), inf);
    r = production(1400);
    ASSERT_EQ(r.code, 0) << r.out;
    // The run at 1300 failed, so this window reaches back to 1200, the end of the last good run.
    EXPECT_NE(read(dir_ / "chunklog.inf").find("(time) 1200.000000(time) 1400.000000"),
              std::string::npos);
    size_t chunkFiles = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "chunks")) ++chunkFiles;
    EXPECT_EQ(chunkFiles, 9u);  // three chunk logs of three files each
    ChunklogLibExit();
}

// Collects through an external script in place of the system logs. A first run with a failing
// script must leave nothing listed, and a second one is then opened with the library and checked
// in detail.
TEST_F(ZefaProgram, ProductionWithTheGenericTool) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    const std::vector<std::string> generic = {"ChunkTool",  "generic",
                                              "Program",    (dir_ / "collect.sh").string(),
                                              "Logfile1",   "a.log",
                                              "Logfile2",   "b.log",
                                              "SSHKeyFile", "/home/op/.ssh/id",
                                              "SystemName", "genhost"};
    // STUB_EXIT passes through the program's environment to the collecting script, whose exit code
    // 1 then appears in zefa.log.
    Result r = production(500, generic, {"STUB_EXIT=1"});
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_TRUE(fs::is_empty(dir_ / "chunks"));
    EXPECT_FALSE(fs::exists(dir_ / "chunklog.inf"));
    EXPECT_NE(read(dir_ / "zefa.log").find("RunQorJob: Program finished with return code 1"),
              std::string::npos);

    r = production(600, generic);
    ASSERT_EQ(r.code, 0) << r.out;
    // The failed run did not move the window.
    const std::string inf = read(dir_ / "chunklog.inf");
    // Second 600 is 00:10:00 in the time zone that run() sets.
    EXPECT_NE(inf.find("\"genhost:1970 01 01 00:10:00\"(string) \"chunklog from genhost\""),
              std::string::npos)
        << inf;
    EXPECT_NE(inf.find("(time) 0.000000(time) 600.000000"), std::string::npos) << inf;
    Chunklog log;
    ASSERT_EQ(ChunklogOpen((dir_ / "chunks" / "OG0").c_str(), &log), 0);
    EXPECT_STREQ(ChunklogGetPlatformInstanceName(&log), "genhost");
    ASSERT_EQ(ChunklogGetNumLogfiles(&log), 2u);
    EXPECT_STREQ(ObjIdRawString(ChunklogGetFileTypeByIndex(&log, 1)), "5.4.3.2.1.0.0.2");
    EXPECT_STREQ(ChunklogGetProperty(&log, "_Extra"), "1");
    EXPECT_STREQ(ChunklogGetProperty(&log, "DateTimeFormat1"), "%Y%m%d");
    // The key file's path is masked in the stored properties, while ordinary ones such as
    // DateTimeFormat1 keep their value.
    EXPECT_STREQ(ChunklogGetProperty(&log, "SSHKeyFile"), "*****");
    EXPECT_STREQ(ChunklogGetProperty(&log, "category"), "ovinta.audit.chunktool.lib");
    ZipStream* raw = SubLogOpenRaw(ChunklogGetSublog(&log, 2));
    ASSERT_NE(raw, nullptr);
    char line[64] = {};
    ASSERT_EQ(ZipStreamGets(raw, line, sizeof line), 0);
    EXPECT_STREQ(line, "temp20_1.tmp line 1\n");
    EXPECT_EQ(ZipStreamClose(raw), 0);
    ChunklogClose(&log);
    for (const char* m : {"OG1", "OG2"})
        EXPECT_EQ(run(dir_, "zcat", {(dir_ / "chunks" / m).string()}).code, 0) << m;

    // A system name that cannot go into a script fails the run.
    auto bad = generic;
    // Relies on the value of SystemName being the last element of generic, so new pairs belong in
    // front of it.
    bad.back() = "gen\"host";
    r = production(700, bad);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read(dir_ / "chunklog.inf"), inf);
    // GJ0 is the header name that second 700 would give: 700 is 19 * 36 + 16, digits J and G,
    // lowest first. In the same way 600 gave OG0 above.
    EXPECT_FALSE(fs::exists(dir_ / "chunks" / "GJ0"));
    ChunklogLibExit();
}

// Every record of the chunk logs listed, as a sorted list of its seconds.
std::multiset<std::string> listedSeconds(const fs::path& dir) {
    std::multiset<std::string> seconds;
    for (const std::string& rec : readBack(dir)) {
        const size_t at = rec.find("(time) ");
        // An entry without a time is a problem text from readBack(). It goes in whole, so it
        // spoils the comparison with the expected seconds.
        seconds.insert(at == std::string::npos ? rec : rec.substr(at + 7, 4));
    }
    return seconds;
}

// A run that fails after its chunk log was made (an output that cannot be
// written) keeps the window and leaves no unlisted chunk log: the next run
// collects the records.
TEST_F(ZefaProgram, AFailedRunKeepsTheWindow) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    logins(dir_ / "raw" / "wtmpx", {{USER_PROCESS, "alice", 1000, 0}});
    write(dir_ / "audit" / "19700101000000.19700101010000.hostA", auditRecord(1020, "alice"));
    write(dir_ / "wemdb.lsi", "old\n");
    // The folder blocks platform.lsi, so the run fails after collecting. wemdb.lsi must keep its
    // old text even though it is not the file that failed.
    fs::create_directories(dir_ / "platform.lsi");
    Result r = production(1100);
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_EQ(read(dir_ / "wemdb.lsi"), "old\n");
    EXPECT_FALSE(fs::exists(dir_ / "chunklog.inf"));
    EXPECT_TRUE(fs::is_empty(dir_ / "chunks"));
    fs::remove(dir_ / "platform.lsi");
    r = production(1200);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(read(dir_ / "chunklog.inf").find("(time) 0.000000(time) 1200.000000"),
              std::string::npos);
    EXPECT_EQ(listedSeconds(dir_), (std::multiset<std::string>{"1000", "1020"}));
    ChunklogLibExit();
}

// A configured audit folder that is missing (a mount not there yet) fails
// the run and keeps the window; its records come once it is back.
TEST_F(ZefaProgram, AMissingAuditFolderKeepsTheWindow) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    logins(dir_ / "raw" / "wtmpx", {{USER_PROCESS, "alice", 1000, 0}});
    fs::remove_all(dir_ / "audit");
    Result r = production(1100);
    EXPECT_EQ(r.code, 4) << r.out;
    fs::create_directories(dir_ / "audit");
    write(dir_ / "audit" / "19700101000000.19700101010000.hostA", auditRecord(1020, "alice"));
    r = production(1200);
    ASSERT_EQ(r.code, 0) << r.out;
    // The login at 1000 was readable during the failed run as well. It appears once here, so that
    // run delivered nothing.
    EXPECT_EQ(listedSeconds(dir_), (std::multiset<std::string>{"1000", "1020"}));
    ChunklogLibExit();
}

// Whether the zefa program that production() started in the child pid waits
// for a file lock (a blocked entry of /proc/locks).
bool WaitsForALock(pid_t pid) {
    std::istringstream locks(read("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        // A waiting entry reads like "1: -> FLOCK ADVISORY WRITE 1234 ...". An entry that holds
        // its lock has no arrow, so its kind lands in arrow and the line is skipped.
        std::istringstream fields(line);
        std::string slot, arrow, kind, advisory, mode;
        long holder = 0;
        if (!(fields >> slot >> arrow >> kind >> advisory >> mode >> holder) || arrow != "->")
            continue;
        // pid is the forked test process, and the program is the child that run() made from it, so
        // the waiting process is matched by its parent. If it has already gone, its status reads
        // as empty and nothing matches.
        std::istringstream status(read("/proc/" + std::to_string(holder) + "/status"));
        for (std::string s; std::getline(status, s);)
            if (s == "PPid:\t" + std::to_string(pid)) return true;
    }
    return false;
}

// Polls until done() holds; false when it did not within a minute.
template <typename F>
bool Until(F done) {
    // 6000 rounds of 10 milliseconds make the minute. done() is not called again once it has
    // returned true, which matters for a condition that reaps a child.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        ::usleep(10000);
    }
    return false;
}

// Two production runs at once: the second waits for the first and takes the
// window it left, so no record is delivered twice. The first run is held in
// its audit renderer, its window read, until the second one has either
// finished or is seen waiting for the first one's lock.
TEST_F(ZefaProgram, TwoRunsAtOnceDeliverEachRecordOnce) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    logins(dir_ / "raw" / "wtmpx", {{USER_PROCESS, "alice", 1000, 0},
                                    {USER_PROCESS, "alice", 1050, 0},
                                    {USER_PROCESS, "root", 1150, 0}});
    write(dir_ / "audit" / "19700101000000.19700101010000.hostA",
          auditRecord(1020, "alice") + auditRecord(1180, "root"));
    const fs::path held = dir_ / "held-praudit";
    // The script reports through the file "started" that the renderer was reached, waits for "go",
    // and then becomes the real stub with the same arguments. Files are enough as signals because
    // all processes share the scratch folder.
    write(held, "#!/bin/sh\ntouch '" + (dir_ / "started").string() + "'\nwhile [ ! -e '" +
                    (dir_ / "go").string() + "' ]; do sleep 0.01; done\nexec '" +
                    (dir_ / "praudit").string() + "' \"$@\"\n");
    fs::permissions(held, fs::perms::owner_all);
    const pid_t first = ::fork();
    // The child ends with _exit and passes on the program's code, so it does not carry on with the
    // rest of the test.
    if (first == 0) _exit(production(1100, {"SunAuditRenderer", held.string()}).code);
    ASSERT_TRUE(Until([&] { return fs::exists(dir_ / "started"); }));
    const pid_t second = ::fork();
    if (second == 0) _exit(production(1101).code);
    int secondStatus = 0;
    bool secondEnded = false;
    EXPECT_TRUE(Until([&] {
        // With WNOHANG this returns at once. A successful call reaps the child, so secondEnded is
        // kept and the blocking wait further down is skipped for a pid that is gone.
        secondEnded = ::waitpid(second, &secondStatus, WNOHANG) == second;
        return secondEnded || WaitsForALock(second);
    }));
    // Releases the first run. The check above is an EXPECT, so this is reached even after a
    // timeout and the first run is not left waiting.
    write(dir_ / "go", "");
    int firstStatus = 0;
    ASSERT_EQ(::waitpid(first, &firstStatus, 0), first);
    if (!secondEnded) {
        ASSERT_EQ(::waitpid(second, &secondStatus, 0), second);
    }
    ASSERT_TRUE(WIFEXITED(firstStatus) && WIFEXITED(secondStatus));
    EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
    EXPECT_TRUE(WEXITSTATUS(secondStatus) == 0 || WEXITSTATUS(secondStatus) == 10)
        << WEXITSTATUS(secondStatus);
    // The records at 1150 and 1180 lie after both earlier clocks, so this run has to bring them,
    // along with anything the second run left.
    ASSERT_EQ(production(1200).code, 0);
    EXPECT_EQ(listedSeconds(dir_),
              (std::multiset<std::string>{"1000", "1050", "1150", "1020", "1180"}));
    ChunklogLibExit();
}

// What killed runs leave (a claimed chunk log, demo members) goes at the
// next run.
TEST_F(ZefaProgram, LeftoversOfKilledRunsGo) {
    // Forking a child that exits at once, and waiting for it, gives a pid that no longer belongs
    // to a running process.
    const pid_t dead = ::fork();
    if (dead == 0) _exit(0);
    ::waitpid(dead, nullptr, 0);
    fs::create_directories(dir_ / "chunks");
    for (const char* f : {"ABC0.tmp", "ABC1", "ABC2"}) write(dir_ / "chunks" / f, "x");
    const std::string member = "zefa." + std::to_string(dead) + ".a1b2c3";
    write(dir_ / "chunks" / member, "x");
    // The demo run has to clear the member that bears the dead pid. The claimed chunk log is
    // checked only after the production run that follows.
    ASSERT_EQ(zefa(settings()).code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "chunks" / member));
    ASSERT_EQ(production(1100).code, 0);
    for (const char* f : {"ABC0.tmp", "ABC1", "ABC2"})
        EXPECT_FALSE(fs::exists(dir_ / "chunks" / f)) << f;
}

// Production runs killed at any point lose no record: once a run ends well,
// every record is listed, and the chunk folder holds only listed chunk logs.
TEST_F(ZefaProgram, KilledRunsLoseNoRecord) {
    ASSERT_EQ(ChunklogLibInit(), 0);
    logins(dir_ / "raw" / "wtmpx", {{USER_PROCESS, "alice", 1000, 0},
                                    {USER_PROCESS, "alice", 1050, 0},
                                    {USER_PROCESS, "root", 1150, 0}});
    write(dir_ / "audit" / "19700101000000.19700101010000.hostA",
          auditRecord(1020, "alice") + auditRecord(1180, "root"));
    const char* env = std::getenv("QOR_KILL_ROUNDS");
    // An unreadable or non-positive value becomes one round. Up to 100 rounds the clock stays at
    // 1199 or less, below the 1200 of the final run.
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 5;
    unsigned seed = 7;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Its own process group, so the kill takes its helpers too.
            ::setpgid(0, 0);
            const Result r = production(1100 + static_cast<uint32_t>(round));
            _exit(r.code);
        }
        // A fixed seed gives the same delays each time, all under 60 milliseconds; unsigned
        // overflow simply wraps. The first round turns 7 into 3429651764, which gives 17077
        // microseconds. The kill then goes to the group and to the child itself, in case the child
        // has not yet made its group.
        seed = seed * 1103515245 + 12345;
        ::usleep((seed >> 8) % 60000);
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    const Result last = production(1200);
    ASSERT_EQ(last.code, 0) << last.out;
    const std::multiset<std::string> seconds = listedSeconds(dir_);
    // Asks for at least one copy of each record, not exactly one as the other tests do: the rule
    // for killed runs is that nothing is lost.
    for (const char* s : {"1000", "1050", "1150", "1020", "1180"})
        EXPECT_GE(seconds.count(s), 1u) << s;
    EXPECT_EQ(seconds.count("cannot open"), 0u);
    // Every file in the chunk folder belongs to a listed chunk log.
    const std::string inf = read(dir_ / "chunklog.inf");
    for (const auto& e : fs::directory_iterator(dir_ / "chunks")) {
        const std::string name = e.path().filename().string();
        // Swapping the last character for 0 turns a member's name into its header's, as OG2 into
        // OG0. The quotes make the search match the whole name in chunklog.inf.
        EXPECT_NE(inf.find("\"" + name.substr(0, name.size() - 1) + "0\""), std::string::npos)
            << name;
    }
    ChunklogLibExit();
}

// A demo run in which no raw file converts is a failure, not an empty
// collection.
TEST_F(ZefaProgram, ADemoRunWithNothingConvertedFails) {
    // a.trail stays, so the raw folder is not empty, but "false" cannot render it. The password
    // file is good, so code 3 cannot come from a missing account.
    fs::remove(dir_ / "raw" / "a.utmp");
    fs::remove(dir_ / "raw" / "b.utmp");
    const Result r = zefa({"-logdir", "raw", "-properties", "SunAuditRenderer", "false",
                           "SunPasswdFile", (dir_ / "passwd").string()});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_TRUE(r.out.ends_with("zefa: Error while processing raw logs\n")) << r.out;
}

// A damaged list from earlier runs must stop a production run with a code and a message of its
// own.
TEST_F(ZefaProgram, BrokenChunklogInf) {
    // A record of six items in chunklog.inf cannot be read back: exit 9.
    write(dir_ / "chunklog.inf",
          "((int) 0) = (((string) \"a\"(string) \"b\"(string) \"c\"(string) \"d\"(time) "
          "1.000000(time) 2.000000))\n");
    const Result r = production(800);
    EXPECT_EQ(r.code, 9) << r.out;
    EXPECT_TRUE(r.out.ends_with("zefa: Error while reading chunklog.inf file\n"));
}

}  // namespace
