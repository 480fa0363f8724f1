// tobrel run as a program in scratch folders.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/store/fire.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/smallfs.h"

namespace fs = std::filesystem;
using qortest::FreePort;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

// AscFilesIn reports names in the order of this array, and GenerationErrorsAndExitCodes compares
// its result with a list in that order, so a reordering here has to be made there as well.
const char* const kAscFiles[] = {"startup.asc", "blrec.asc",    "agtacrec.asc", "aurolrec.asc",
                                 "authrec.asc", "euserrec.asc", "rulerec.asc",  "dicts.asc"};

// What one finished run leaves for the checks. RunProgram's child uses the exit statuses 120 to
// 123 for its own failures before or at the exec, so these four do not come from the program under
// test.
struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs program with args in dir under umask mask; the superuser runs it as
// nobody when unprivileged is set.
Outcome RunProgram(const char* program, const fs::path& dir, const std::vector<std::string>& args,
                   mode_t mask = 022, bool unprivileged = false) {
    // The captured output goes to files next to dir, not into it: a read-only dir does not stop
    // the capture, and tests that count the entries of dir do not see them.
    const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path err = dir.parent_path() / (dir.filename().string() + ".err");
    pid_t pid = fork();
    if (pid == 0) {
        umask(mask);
        // Both files are opened before the change of user and folder. The descriptors stay usable
        // as nobody although mode 0600 would refuse a later open, and a relative dir still
        // resolves from the old folder.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(120);
        // The group has to go first: once the user is no longer the superuser, setgid would be
        // refused. A caller that is not the superuser keeps its own ids.
        if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(122);
        // Entering the folder after the change of user makes 123 mean that this user cannot reach
        // it, which ReadOnlyFolder turns into a skip.
        if (chdir(dir.c_str()) != 0) _exit(123);
        dup2(o, 1);
        dup2(e, 2);
        // The pointers borrow from program and args, which live until the exec replaces the
        // process. execv needs the null pointer at the end to find the last argument.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the flush of stdio
        // buffers, which the child shares as copies with the test process.
        _exit(121);
    }
    Outcome r;
    int st = 0;
    // A failed fork or a program ended by a signal leaves status at -1, so a check for any
    // expected exit status fails.
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    // These files lie outside the test folder, so TearDown would not remove them.
    fs::remove(out);
    fs::remove(err);
    return r;
}

// The agent started in a run folder, killed when the test leaves it running.
class AgentRun {
  public:
    // Returns as soon as the child is forked; a test learns of the agent's progress through
    // LogShows and of its end through Status. Failures of the child before the exec show as exit
    // status 120 or 121.
    AgentRun(const fs::path& folder, const std::vector<std::string>& args) : folder_(folder) {
        pid_ = fork();
        if (pid_ == 0) {
            const int out =
                open((folder / "agent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || chdir(folder.c_str()) != 0) _exit(120);
            // Both streams share one descriptor and so one file offset, which keeps them from
            // overwriting each other in agent.out.
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv{const_cast<char*>(AGENT)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(AGENT, argv.data());
            _exit(121);
        }
    }
    ~AgentRun() {
        // A status of 0 or more means the child was already waited for. Its pid may belong to
        // another process by then, so it must not be killed.
        if (status_ < 0) qortest::KillChild(pid_);
    }
    // The name is fixed, so the arguments of the agent have to name agent.log as its log, as both
    // tests that start it do.
    std::string Log() const { return ReadFile(folder_ / "agent.log"); }
    // Waits until the log holds text, the agent ends or 10 s pass.
    bool LogShows(const std::string& text) {
        // The steady clock does not jump when the system time is set, so the limit holds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Log().find(text) == std::string::npos) {
            // The text may have been written between the last read of the log and the end of the
            // agent, so the log is searched once more before giving up.
            if (Ended(std::chrono::milliseconds(20)) || std::chrono::steady_clock::now() > end)
                return Log().find(text) != std::string::npos;
        }
        return true;
    }
    // The exit status (1000 + signal when a signal ended it), -1 when it did
    // not end within limit.
    int Status(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The loop needs no body: Ended sleeps 20 ms itself whenever the agent is still running.
        while (!Ended(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < end) {
        }
        // Exit status 2 comes back as 2, an end by SIGKILL (9) as 1009, and -1 stays when the
        // limit passed first.
        return status_;
    }
    // Only sends the signal; the end it may cause is collected by a later call of Status or
    // LogShows.
    void Signal(int signo) const { kill(pid_, signo); }

  private:
    // Asks once without blocking and sleeps for pause only when the agent still runs. The first
    // check is needed because a child can be waited for just once: after that waitpid fails, and
    // the agent would look as if it were running forever.
    bool Ended(std::chrono::milliseconds pause) {
        if (status_ >= 0) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // Exit statuses reach 255 at most, so adding 1000 keeps signals apart from them.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
            return true;
        }
        std::this_thread::sleep_for(pause);
        return false;
    }

    fs::path folder_;
    pid_t pid_ = -1;
    // Stays -1 until Ended has collected the child; the destructor and Ended both decide by its
    // sign.
    int status_ = -1;
};

Outcome RunTobrel(const fs::path& dir, const std::vector<std::string>& args, mode_t mask = 022,
                  bool unprivileged = false) {
    return RunProgram(TOBREL, dir, args, mask, unprivileged);
}

// The .asc files present in dir.
std::vector<std::string> AscFilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    // symlink_status looks at the name itself, so a link whose target is gone still counts as a
    // file left in the folder.
    for (const char* name : kAscFiles)
        if (fs::exists(fs::symlink_status(dir / name))) names.push_back(name);
    return names;
}

// The buffer is one character longer than the reported size and is then cut to the length the
// writer returns, so no zero bytes stay at the end to spoil a comparison.
std::string Ascii(const ObjVal* v) {
    std::string s(ObjValToAsciiSize(v) + 1, '\0');
    s.resize(ObjValToAscii(s.data(), s.size(), v));
    return s;
}

// The records of a file as the record reader gives them, in the writer's
// form ("key = (values)"); "<error N>" when the text does not read.
std::vector<std::string> Records(const fs::path& p) {
    std::vector<std::string> out;
    FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return {"<absent>"};
    for (;;) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t count = 0;
        // The result 0 gives a record and 1 ends the file. Any other value becomes the last entry
        // of the list, so a damaged file cannot compare equal to a good one.
        int r = ObjValAsciReadRecord(f, &key, &values, &count);
        if (r == 1) break;
        if (r != 0) {
            out.push_back("<error " + std::to_string(r) + ">");
            break;
        }
        // The values follow each other without the outer pair of parentheses that the file has
        // around them: "= (((int) 1))" in the file becomes "= ((int) 1)" here. Expected texts for
        // Records and for ReadFile differ by that pair.
        std::string line = Ascii(key) + " = ";
        for (uint32_t i = 0; i < count; ++i) {
            line += Ascii(values[i]);
            // The reader hands over the key, each value and the array that holds the values, and
            // all three kinds are released here for every record.
            _ObjValDelete(values[i]);
        }
        _ObjValDelete(key);
        QOR_FREE(values);
        out.push_back(line);
    }
    std::fclose(f);
    return out;
}

// The records of a file in sorted order: a store gives them in its own.
std::vector<std::string> Sorted(const fs::path& p) {
    std::vector<std::string> r = Records(p);
    std::sort(r.begin(), r.end());
    return r;
}

const char* const kInstall =
    "[install type]\n"
    "client=4.1.1.2,hostA,7000\n"
    "servers=4.1.1.1,central,7000\n";

class TobrelProgram : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite and in the test process, which itself reads
    // records; the programs under test are separate processes.
    static void SetUpTestSuite() { FireInit(); }

    void SetUp() override {
        // QOR_TEST_TMP moves the scratch folders away from the system's temporary folder when it
        // is set.
        const char* base = std::getenv("QOR_TEST_TMP");
        fs::path root = base != nullptr ? base : fs::temp_directory_path();
        fs::create_directories(root);
        // mkdtemp replaces the six X in the string's own characters, so tmpl holds the name of the
        // new folder afterwards.
        std::string tmpl = (root / "tobrelXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // ReadOnlyFolder takes the write right from the folder; without giving it back to the
        // owner, remove_all could not delete the entries.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // Writes ini text into the folder and runs tobrel on it.
    Outcome Tobrel(const std::string& ini, std::vector<std::string> params = {},
                   mode_t mask = 022) {
        WriteFile(dir_ / "t.ini", ini);
        // The ini name comes first on the command line, so it is %0 in the ini text and params[0]
        // is %1.
        params.insert(params.begin(), "t.ini");
        return RunTobrel(dir_, params, mask);
    }

    fs::path dir_;
};

TEST_F(TobrelProgram, WorkedInstallationGivesTheGoldenFiles) {
    const fs::path worked = WORKED_DIR;
    fs::copy_file(worked / "worked.ini", dir_ / "worked.ini");
    Outcome r = RunTobrel(dir_, {"worked.ini"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (const char* name : kAscFiles)
        EXPECT_EQ(ReadFile(dir_ / name), ReadFile(worked / name)) << name;
    // Nine entries and no more: this also catches a temporary file that a successful run failed to
    // remove.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 9u);  // the ini and the eight files
}

TEST_F(TobrelProgram, CommandLineAndUnreadableIni) {
    Outcome r = RunTobrel(dir_, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "tobrel inifile [parameter ...]\n");

    r = RunTobrel(dir_, {"missing.ini"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open missing.ini\n");

    // On Linux a folder can be opened for reading and fails only at the first read, so this case
    // takes another path than a missing file but has to give the same message.
    fs::create_directory(dir_ / "folder.ini");
    r = RunTobrel(dir_, {"folder.ini"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open folder.ini\n");
    EXPECT_TRUE(AscFilesIn(dir_).empty());
}

TEST_F(TobrelProgram, ParseErrorsNameTheFirstBadLine) {
    const char* const kNoSection = "no such section";
    const char* const kBeforeHeader = "a row before the first [section] header";
    const char* const kInvalidRow = "the row is not valid in its section (its key or its values)";
    const char* const kNoParameter = "a %N names no parameter given on the command line";
    const char* const kTooLong = "the line is longer than 1023 characters or holds a NUL byte";
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> params;
        int line;
        const char* why;
    } cases[] = {
        {"unknown section", "# comment\n\n[baselib]\n[nothing]\n", {}, 4, kNoSection},
        {"row before any header",
         "\n  # comment\nInstall Path=./\n[baselib]\n",
         {},
         3,
         kBeforeHeader},
        {"unknown key", "[baselib]\nInstall Path=./\nNo Such Key=1\n", {}, 3, kInvalidRow},
        {"server= with two values", "[install type]\nserver=4.1.1.1,host\n", {}, 2, kInvalidRow},
        {"%2 with one parameter",
         "[baselib]\nInstall Path=%1\nRandom Seed=%2,%1\n",
         {"p"},
         3,
         kNoParameter},
        {"permission value with a leading blank",
         "[local permissions]\ntimer= route\n",
         {},
         2,
         kInvalidRow},
        {"field row without a record",
         "[database definitions]\nD=database\nT=table\nf=int\n",
         {},
         4,
         kInvalidRow},
        {"table with an option",
         "[database definitions]\nD=database\nx=table,key\n",
         {},
         3,
         kInvalidRow},
        {"external adapter without a program", "[external adapters]\nPlox\n", {}, 2, kInvalidRow},
        {"line over 1023 characters",
         "[baselib]\nInstall Path=" + std::string(1024 - 13, 'x') + "\n",
         {},
         2,
         kTooLong},
    };
    for (const Case& c : cases) {
        Outcome r = Tobrel(c.ini, c.params);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out,
                  "Error parsing ini file at line " + std::to_string(c.line) + "\n" + c.why + "\n")
            << c.what;
        // A parse error, even on the last line, has to stop the run before the first file is
        // written.
        EXPECT_TRUE(AscFilesIn(dir_).empty()) << c.what;
    }
    // An ini file with CR LF line ends reads as one with LF ends.
    std::string crlf = std::string(kInstall) + "\n[baselib]\n\nInstall Path=./\n";
    // The inserted CR moves the LF to at + 1, so the search goes on from at + 2. From at + 1 it
    // would find the same LF again and never end.
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.insert(at, "\r");
    Outcome windows = Tobrel(crlf);
    EXPECT_EQ(windows.status, 0) << windows.out;
    // 1023 characters is still a line.
    Outcome r = Tobrel(std::string(kInstall) +
                       "[baselib]\nInstall Path=" + std::string(1023 - 13, 'x') + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(TobrelProgram, GenerationErrorsAndExitCodes) {
    struct Case {
        const char* ini;
        const char* out;
    } cases[] = {
        {"[baselib]\nInstall Path=./\n",
         "[install type] section missing\nError generating .asc files"},
        {"[install type]\nclient=4.1.1.2,hostA,7000\n[baselib]\n",
         "error in [install type]: no clients=,servers= or guiagents=\n"
         "Error generating .asc files"},
        {"[install type]\nservers=4.1.1.1,central,7000\n[baselib]\n",
         "error in [install type]: no client=,server= or guiagent=\nError generating .asc files"},
        {"[install type]\nclient=4.1.1.2,hostA,7000\nservers=4.1.1.1,central,7000,4.1.1.3\n"
         "[baselib]\n",
         "error in [install type]: line 3: servers= has 4 values, not triples of id,host,port\n"
         "Error generating .asc files"},
    };
    // Faults in [install type] give status 3, not the 2 of a parse error, because each row is
    // valid by itself. They leave no file at all, unlike the missing [baselib] below.
    for (const Case& c : cases) {
        Outcome r = Tobrel(c.ini);
        EXPECT_EQ(r.status, 3) << c.ini;
        EXPECT_EQ(r.out, c.out) << c.ini;
        EXPECT_TRUE(AscFilesIn(dir_).empty()) << c.ini;
    }

    // Without [baselib] every other file is written.
    Outcome r = Tobrel(std::string(kInstall) + "[database definitions]\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "[baselib] section missing\nError generating .asc files");
    // The names of kAscFiles without blrec.asc, in the order of that array.
    EXPECT_EQ(AscFilesIn(dir_), (std::vector<std::string>{
                                    "startup.asc", "agtacrec.asc", "aurolrec.asc", "authrec.asc",
                                    "euserrec.asc", "rulerec.asc", "dicts.asc"}));
}

TEST_F(TobrelProgram, FilesThatCannotBeCreated) {
    // A folder in the way of startup.asc and of the second fixed file: the
    // rest are written, the fixed files after the failed one are not.
    fs::create_directory(dir_ / "startup.asc");
    // The results below show the order of the fixed files: aurolrec.asc comes before authrec.asc
    // and is written, euserrec.asc and rulerec.asc come after it and are not. dicts.asc does not
    // depend on them.
    fs::create_directory(dir_ / "authrec.asc");
    Outcome r = Tobrel(std::string(kInstall) + "[baselib]\n[database definitions]\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "Could not write startup.asc\nCould not write authrec.asc\n"
              "Error generating .asc files");
    // AscFilesIn cannot serve here, since it would also count the two folders that stand in the
    // way.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "blrec.asc"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "agtacrec.asc"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "aurolrec.asc"));
    EXPECT_FALSE(fs::exists(dir_ / "euserrec.asc"));
    EXPECT_FALSE(fs::exists(dir_ / "rulerec.asc"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "dicts.asc"));
}

TEST_F(TobrelProgram, ReadOnlyFolder) {
    // The ini has to be in place before the folder loses its write right, and it is made readable
    // for others because tobrel runs as another user here.
    WriteFile(dir_ / "t.ini", std::string(kInstall) + "[baselib]\n");
    fs::permissions(dir_ / "t.ini", fs::perms(0644));
    fs::permissions(dir_, fs::perms(0555));
    // The superuser is not held back by permission bits, so the run has to give up that role to
    // meet the refusal.
    Outcome r = RunTobrel(dir_, {"t.ini"}, 022, true);
    // The folder may lie below one that other users cannot enter, or the change of user may be
    // refused. Neither says anything about tobrel, so the test is skipped.
    if (r.status == 122 || r.status == 123) GTEST_SKIP() << "nobody cannot reach the folder";
    EXPECT_EQ(r.status, 3);
    // Only the first and last lines are compared; the messages for the other files between them
    // are left open.
    EXPECT_TRUE(r.out.starts_with("Could not write startup.asc\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Error generating .asc files")) << r.out;
    EXPECT_TRUE(AscFilesIn(dir_).empty());
}

TEST_F(TobrelProgram, PercentParameters) {
    // %0 is the ini name and %1 and %2 are the two parameters. The third value starts with a
    // blank, so its " %1" is no longer a parameter and stays as written, blank included.
    Outcome r = Tobrel(std::string(kInstall) + "[baselib]\nInstall Path=%0,%1, %1,%2\n",
                       {"first", "second"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "blrec.asc"),
              "((string) \"Install Path\") = (((objval) ((string) \"t.ini\"(string) "
              "\"first\"(string) \" %1\"(string) \"second\")))\n");

    r = Tobrel(std::string(kInstall) + "[baselib]\nInstall Path=%1\nRandom Seed=%2\n", {"one"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "Error parsing ini file at line 6\na %N names no parameter given on the "
              "command line\n");
}

TEST_F(TobrelProgram, ParameterTextsCannotBreakOrAddRecords) {
    // A quote, a backslash, a parenthesis and a line feed, as values of
    // every string position: each file reads back to exactly those values.
    const std::string nasty = "a\"b\\c)d\n((objid) 9) = (((int) 1))";
    Outcome r = Tobrel(
        "[install type]\n"
        "client=4.1.1.2,%1,7000\n"
        "servers=4.1.1.1,%1,7000\n"
        "[external adapters]\n"
        "Plox=%1,%1\n"
        "[baselib]\n"
        "Install Path=%1\n"
        "[database definitions]\n"
        "%1=database\n"
        "T=table\n"
        "R=record\n"
        "%1=string,key\n",
        {nasty});
    ASSERT_EQ(r.status, 0) << r.out;
    // The same text as the writer quotes it: a backslash goes before the quote, the backslash and
    // the line feed, while the parentheses stay bare because they mean nothing inside a string.
    const std::string n = "\"a\\\"b\\\\c)d\\\n((objid) 9) = (((int) 1))\"";
    std::vector<std::string> startup = Records(dir_ / "startup.asc");
    // A text that broke out of its string would change this count. The assertion also guards the
    // indexes 0 and 3 used below.
    ASSERT_EQ(startup.size(), 7u);
    EXPECT_EQ(startup[0],
              "((objid) 1.2.3.1(int) 1) = ((uint) 0(objval) ((objid) 1.2.4.29(objid) "
              "1.2.3.18(objval) ((int) 0(string) \"P:127.0.0.1:7005\"(string) " +
                  n + "(objval) ((string) \"A:127.0.0.1:7005\"(string) " + n + "))))");
    // Here the parameter is only a part of the string, between "A:" and ":7000", so n with its own
    // quotes cannot be used.
    EXPECT_EQ(startup[3],
              "((objid) 1.2.3.4(int) 3) = ((uint) 1920(objval) ((int) 1(string) "
              "\"4.1.1.1\"(string) \"0\"(string) \"A:a\\\"b\\\\c)d\\\n((objid) 9) = "
              "(((int) 1)):7000\"(objval) ()))");
    EXPECT_EQ(
        Records(dir_ / "blrec.asc"),
        std::vector<std::string>{"((string) \"Install Path\") = ((objval) ((string) " + n + "))"});
    EXPECT_EQ(Records(dir_ / "dicts.asc"),
              std::vector<std::string>{
                  "((objid) 4.1.1.1) = ((objval) ((string) " + n +
                  "(uint) 0(objval) ((objval) ((string) \"T\"(uint) 0(objval) ((objval) "
                  "((string) \"R\"(uint) 1(objval) ((objval) (atom(string) " +
                  n + "(string) \"\"))))))))"});
    // The ini has no [local permissions] rows, so agtacrec.asc is empty; the other four have one
    // record each, and no parameter text adds to them.
    for (const char* name :
         {"agtacrec.asc", "aurolrec.asc", "authrec.asc", "euserrec.asc", "rulerec.asc"})
        EXPECT_EQ(Records(dir_ / name).size(), name == std::string("agtacrec.asc") ? 0u : 1u)
            << name;
}

TEST_F(TobrelProgram, RawPositionsRefuseParameterTexts) {
    // Agent ids, ports and start texts stand in the files without quotes, so escaping cannot help
    // and the value itself has to be checked. The first parameter, for example, would end its id,
    // finish the record and begin another. The messages quote the refused value in escaped form.
    struct Case {
        std::string ini;
        std::string param;
        std::string out;
    } cases[] = {
        {"[install type]\nclient=%1,hostA,7000\nservers=4.1.1.1,central,7000\n[baselib]\n",
         "4.1.1.2) = (())\n((objid) 1",
         "error in [install type]: line 2: client= agent id \"4.1.1.2) = (())\\\n((objid) 1\" "
         "is not dotted numbers\n"},
        {std::string(kInstall) + "[baselib]\nLocal Agent=%1\n", "4.1.1.2\"",
         "error in [baselib]: line 5: Local Agent= agent id \"4.1.1.2\\\"\" is not dotted "
         "numbers\n"},
        {std::string(kInstall) + "[internal adapters]\ntimer=%1\n[baselib]\n",
         "(int) 1)))\n((objid) 1.2.3.1 (int) 7) = (((int) 1",
         "error in [internal adapters]: line 5: timer= start text \"(int) 1)))\\\n((objid) "
         "1.2.3.1 (int) 7) = (((int) 1\" is not a list of items\n"},
        {"[install type]\nclient=4.1.1.2,hostA,%1\nservers=4.1.1.1,central,7000\n[baselib]\n",
         "7000)",
         "error in [install type]: line 2: client= port \"7000)\" is not a number from 1 to "
         "65535\n"},
    };
    // The rows parse, as status 3 instead of 2 shows; the values are refused when the files are
    // generated, and before any of them is left in the folder.
    for (const Case& c : cases) {
        Outcome r = Tobrel(c.ini, {c.param});
        EXPECT_EQ(r.status, 3) << c.ini;
        EXPECT_EQ(r.out, c.out + "Error generating .asc files") << c.ini;
        EXPECT_TRUE(AscFilesIn(dir_).empty()) << c.ini;
    }
}

TEST_F(TobrelProgram, BaselibFileIsPrivateWhateverTheUmask) {
    // Also when it existed before with wider rights.
    WriteFile(dir_ / "blrec.asc", "old");
    // If the old file were written in place or its rights were copied, 0644 would survive and the
    // check for 0600 would fail.
    fs::permissions(dir_ / "blrec.asc", fs::perms(0644));
    Outcome r =
        Tobrel(std::string(kInstall) + "[baselib]\nReport Database Server Data=h,u,pw,db\n", {}, 0);
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "blrec.asc").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A umask of 0 removes nothing, so 0644 is the mode tobrel itself asks for; a plain 0666 would
    // show up here.
    ASSERT_EQ(stat((dir_ / "startup.asc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The third value of the row goes into the private file only and must not be repeated on
    // standard output.
    EXPECT_EQ(r.out.find("pw"), std::string::npos);
}

// On a full disk the old files stay whole: never a cut startup.asc that
// loftin would load as if it were whole.
TEST_F(TobrelProgram, AFullDiskLeavesTheOldFiles) {
    // The callback gathers its complaints as text in fail instead of using the test macros. It
    // uses bare file names, with the small disk as its current folder.
    qortest::OnSmallTmpfs(dir_, [&](std::string& fail) {
        Outcome r = Tobrel(std::string(kInstall) + "[baselib]\nInstall Path=./\n");
        if (r.status != 0) fail += "the first run fails: " + r.out + "\n";
        // The text of the first, successful run; after the second run the file has to be the same
        // to the byte.
        const std::string before = ReadFile("startup.asc");
        std::string more = "[install type]\nclient=4.1.1.2,hostA,7000\nservers=";
        for (int i = 1; i < 30; ++i)
            more += (i > 1 ? "," : "") + std::string("4.1.1.") + std::to_string(i) + ",central" +
                    std::to_string(i) + ",7000";
        // Written before the disk is filled, since there would be no room for it afterwards.
        WriteFile("t2.ini", more + "\n[baselib]\nInstall Path=./\n");
        // Fill the disk.
        {
            // The inner block closes the filler, and with it flushes the stream's buffer, before
            // tobrel starts.
            std::ofstream filler("filler", std::ios::binary);
            const std::string block(4096, 'f');
            // The loop ends at the first write that fails and after 1024 blocks of 4096 bytes, 4
            // MiB, at the latest, so the small disk has to be smaller than that.
            for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
            }
        }
        // The fixture's Tobrel is not used here because it would first write t.ini again, on a
        // disk that is already full.
        r = RunTobrel(dir_, {"t2.ini"}, 022);
        if (r.status != 3) fail += "a full disk gives " + std::to_string(r.status) + "\n";
        if (ReadFile("startup.asc") != before) fail += "startup.asc changed\n";
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().string().find(".part") != std::string::npos)
                fail += "left behind: " + e.path().string() + "\n";
    });
}

TEST_F(TobrelProgram, PlantedLinkIsLeftAlone) {
    // The target lies outside the test folder, so a write through the link would be seen there.
    const fs::path target = dir_.parent_path() / (dir_.filename().string() + ".target");
    WriteFile(target, "untouched");
    fs::create_symlink(target, dir_ / "blrec.asc");
    Outcome r = Tobrel(std::string(kInstall) + "[baselib]\nInstall Path=./\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Could not write blrec.asc\nError generating .asc files");
    // The link has to be neither followed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "blrec.asc"));
    EXPECT_EQ(ReadFile(target), "untouched");
    // One refused file does not keep the others from being written. symlink_status makes sure
    // startup.asc is a file itself and not a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "startup.asc")));
    // TearDown removes only dir_, and the target is beside it.
    fs::remove(target);
}

TEST_F(TobrelProgram, RepeatedKeyLeavesNoFile) {
    // A key may occur once in a file. In the first case the values a and b differ and it is still
    // refused; in the second, two equal permission rows lead to the same three-part key.
    struct Case {
        std::string ini;
        const char* out;
    } cases[] = {
        {std::string(kInstall) + "[baselib]\nInstall Path=a\nInstall Path=b\n",
         "error in blrec.asc: the key ((string) \"Install Path\") occurs twice\n"},
        {std::string(kInstall) + "[local permissions]\ntimer=route\ntimer=route\n[baselib]\n",
         "error in agtacrec.asc: the key ((objid) 1.2.3.9(objid) 4.1.1.2(objid) 1.2.3.4) occurs "
         "twice\n"},
    };
    for (const Case& c : cases) {
        Outcome r = Tobrel(c.ini);
        EXPECT_EQ(r.status, 3) << c.ini;
        EXPECT_EQ(r.out, std::string(c.out) + "Error generating .asc files");
        // The repeated key is in one file only, yet none of the eight may remain.
        EXPECT_TRUE(AscFilesIn(dir_).empty()) << c.ini;
    }
}

// Every file loads with loftin and dumps back with pluvet to the same records,
// none more.
TEST_F(TobrelProgram, EveryFileLoadsAndDumpsBack) {
    fs::copy_file(fs::path(WORKED_DIR) / "worked.ini", dir_ / "worked.ini");
    ASSERT_EQ(RunTobrel(dir_, {"worked.ini"}).status, 0);
    for (const char* name : kAscFiles) {
        // The store takes the name of the text without its ending: startup.asc is loaded into
        // startup and dumped to startup.dump.
        const std::string store = fs::path(name).stem().string();
        Outcome r = RunProgram(LOFTIN, dir_, {store, name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        r = RunProgram(PLUVET, dir_, {store, store + ".dump"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        std::vector<std::string> records = Sorted(dir_ / name);
        // Two empty lists would compare equal and show nothing, so the worked ini has to give
        // every file at least one record.
        EXPECT_FALSE(records.empty()) << name;
        EXPECT_EQ(Sorted(dir_ / (store + ".dump")), records) << name;
    }
}

TEST_F(TobrelProgram, ParameterTextsLoadAsTheyAre) {
    const std::string nasty = "q\"b\\s)p\n((objid) 9) = (((int) 1))";
    // The parameter stands as host, adapter name and program, base value, database name and field
    // name, so the text passes through the three files loaded below.
    ASSERT_EQ(Tobrel("[install type]\n"
                     "client=4.1.1.2,%1,7000\n"
                     "servers=4.1.1.1,%1,7000\n"
                     "[external adapters]\n"
                     "Plox=%1,%1,-x\n"
                     "[baselib]\n"
                     "Install Path=%1\n"
                     "Random Seed=%1\n"
                     "[database definitions]\n"
                     "%1=database\n"
                     "T=table\n"
                     "R=record\n"
                     "%1=string,key\n",
                     {nasty})
                  .status,
              0);
    const std::string n = "\"q\\\"b\\\\s)p\\\n((objid) 9) = (((int) 1))\"";
    // Of the eight files, these three hold the parameter text. Each is loaded and dumped, so a
    // text that the loader reads otherwise than the writer meant shows as a difference.
    for (const char* name : {"startup.asc", "blrec.asc", "dicts.asc"}) {
        const std::string store = fs::path(name).stem().string();
        ASSERT_EQ(RunProgram(LOFTIN, dir_, {store, name}).status, 0) << name;
        ASSERT_EQ(RunProgram(PLUVET, dir_, {store, store + ".dump"}).status, 0) << name;
        EXPECT_EQ(Sorted(dir_ / (store + ".dump")), Sorted(dir_ / name)) << name;
    }
    // Records compares texts in written form, so equal strings here mean that the escapes survived
    // the way into the store and out again.
    EXPECT_EQ(
        Sorted(dir_ / "blrec.dump"),
        (std::vector<std::string>{"((string) \"Install Path\") = ((objval) ((string) " + n + "))",
                                  "((string) \"Random Seed\") = ((objval) ((string) " + n + "))"}));
    EXPECT_EQ(Records(dir_ / "startup.dump").size(), 7u);
    EXPECT_EQ(Records(dir_ / "dicts.dump").size(), 1u);
    const std::string startup = ReadFile(dir_ / "startup.dump");
    // The dump gives records in the store's order, so the adapter's row is searched for in the
    // whole text and not by its index.
    EXPECT_NE(startup.find("(string) " + n + "(objval) ((string) \"A:127.0.0.1:7005\"(string) " +
                           n + "(string) \"-x\")"),
              std::string::npos)
        << startup;
}

// The script makes a run folder: each text loaded under the store name the
// agent opens it by.
TEST_F(TobrelProgram, ScriptMakesARunFolder) {
    const fs::path folder = dir_ / "run";
    // RunProgram passes the environment on unchanged, so env sets QOR_BIN for the script alone.
    // The script runs in dir_, which puts its folder at dir_/run.
    Outcome r =
        RunProgram("/usr/bin/env", dir_,
                   {std::string("QOR_BIN=") + BIN_DIR, SCRIPT,
                    std::string(FIXTURE_DIR) + "/runfolder.ini", "run", "0123abcd", "7000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Three stores are named after their texts, but access is loaded from agtacrec.asc, so the
    // pairs have to be listed and cannot be worked out from the file name.
    const std::pair<const char*, const char*> loaded[] = {
        {"dicts", "dicts.asc"},
        {"blrec", "blrec.asc"},
        {"startup", "startup.asc"},
        {"access", "agtacrec.asc"},
    };
    for (const auto& [store, text] : loaded) {
        EXPECT_TRUE(fs::exists(folder / (std::string(store) + ".idx"))) << store;
        ASSERT_EQ(RunProgram(PLUVET, folder, {store, std::string(store) + ".dump"}).status, 0)
            << store;
        EXPECT_EQ(Sorted(folder / (std::string(store) + ".dump")), Sorted(folder / text)) << store;
    }
    EXPECT_EQ(Records(folder / "dicts.dump").size(), 7u);
    EXPECT_EQ(Records(folder / "access.dump").size(), 12u);
    EXPECT_NE(ReadFile(folder / "blrec.dump").find("(string) \"0123abcd\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((folder / "blrec.asc").c_str(), &st), 0);
    // The private mode of blrec.asc has to hold in the folder the script made, too, as it contains
    // the value checked above.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The agent starts from a folder the script made: it opens every database
// of the ini, starts the adapters of its start-up rows in their order, sends
// them their configuration rows and reads its access table. The store files
// carry the record names of the ini.
TEST_F(TobrelProgram, TheAgentStartsFromAScriptMadeRunFolder) {
    // The port goes through the script into the start-up rows, and the listening line in the
    // agent's log has to name the same one.
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const fs::path folder = dir_ / "run";
    Outcome r = RunProgram(
        "/usr/bin/env", dir_,
        {std::string("QOR_BIN=") + BIN_DIR, SCRIPT, std::string(FIXTURE_DIR) + "/runfolder.ini",
         "run", "0123abcd", std::to_string(port)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    WriteFile(folder / "tracing", "agent yes\n");

    AgentRun agent(folder, {"4.1.1.1", "agent.log", "-"});
    const std::string listening =
        "TCPIP Conn: Accept socket for DEST_ANY:" + std::to_string(port) + " is ";
    ASSERT_TRUE(agent.LogShows(listening)) << agent.Log() << ReadFile(folder / "agent.out");
    // Both lines have to be in the log before the signal is sent, or SIGINT could cut the start
    // short and the later checks would miss lines.
    ASSERT_TRUE(agent.LogShows("Main: start engine")) << agent.Log();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Status(), 2);
    // Read after the agent has ended, so that its last lines are included.
    const std::string log = agent.Log();

    for (const char* database : {"ConfigDBase", "PermissionDBase", "PingDBase", "routedbase",
                                 "GuarantyDBase", "LCMdbase", "CAdbase"})
        EXPECT_NE(log.find(std::string("Local database: database ") + database + " opened\n"),
                  std::string::npos)
            << database;
    // Rows 1 to 4 start timer, route, tcpconn and userinterface, 6 and 7 the
    // external adapters ("ipc" instances, started with the engine, after the
    // agent manager's own start-up).
    std::vector<std::string> started;
    const std::string startedLine = "Dispatcher: adapter ";
    // Each pass takes the rest of one line after the prefix. " started" has 8 characters, so
    // "timer started" with 13 leaves the 5 of "timer"; lines with another ending are passed over.
    // The ending is cut off from the back because a name may hold a blank, as "Realtime Mapper"
    // does.
    for (size_t at = 0; (at = log.find(startedLine, at)) != std::string::npos;) {
        at += startedLine.size();
        const size_t end = log.find('\n', at);
        const std::string rest = log.substr(at, end - at);
        if (rest.size() > 8 && rest.compare(rest.size() - 8, 8, " started") == 0)
            started.push_back(rest.substr(0, rest.size() - 8));
    }
    EXPECT_EQ(started, (std::vector<std::string>{"localdatabase", "timer", "route", "tcpconn",
                                                 "userinterface", "dispatch", "AuditController",
                                                 "Realtime Mapper"}));
    // The listen row (route row 2) came after the start-up of route; the
    // access table was found and is not empty (permissions log nothing);
    // every table the agent reads exists.
    EXPECT_LT(log.find("adapter route started"), log.find(listening));
    EXPECT_EQ(log.find("M82V"), std::string::npos) << log;
    EXPECT_EQ(log.find("Local database: request"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent: exit requested by SIGINT (signal 2)"), std::string::npos);

    // The .idx files show which stores exist once the agent has ended. The sets have to be equal,
    // so a store too many fails as well as one missing.
    std::set<std::string> stores;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".idx") stores.insert(entry.path().stem().string());
    EXPECT_EQ(stores,
              (std::set<std::string>{"dicts", "blrec", "startup", "access", "pingrec", "routeprops",
                                     "outgoing", "incoming", "aliases", "messages", "lcmcerts",
                                     "cacerts", "signkeys", "revoked", "cakeys"}));
}

// The access table the agent reads is the one the script loaded: without
// permission rows it is empty, and the agent stops at start-up.
TEST_F(TobrelProgram, TheAgentReadsTheAccessTableTheScriptLoaded) {
    std::string ini = ReadFile(std::string(FIXTURE_DIR) + "/runfolder.ini");
    const size_t from = ini.find("[local permissions]");
    const size_t to = ini.find("[database definitions]");
    // Everything from the first header up to the second is cut out, so the sections have to stand
    // in this order. If the first were missing, from would be npos and the check would fail.
    ASSERT_LT(from, to);
    ini.erase(from, to - from);
    WriteFile(dir_ / "t.ini", ini);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    Outcome r = RunProgram("/usr/bin/env", dir_,
                           {std::string("QOR_BIN=") + BIN_DIR, SCRIPT, "t.ini", "run", "0123abcd",
                            std::to_string(port)});
    // An access table without rows is no error for tobrel or the script; it is the agent that
    // refuses it.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path folder = dir_ / "run";
    // The store has to exist although it is empty, so that the agent's message is about an empty
    // table and not a missing one.
    ASSERT_TRUE(fs::exists(folder / "access.idx"));

    AgentRun agent(folder, {"4.1.1.1", "agent.log", "-"});
    // The test sends no signal here. The agent ends by itself, with the same status and the same
    // SIGINT line in its log as when it is interrupted.
    EXPECT_EQ(agent.Status(), 2);
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Permissions: access table AgentAccess is empty"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent: exit requested by SIGINT (signal 2)"), std::string::npos);
}

TEST_F(TobrelProgram, ScriptRefusesWhatTheAgentCannotOpen) {
    // A sound ini up to the header of the last section, so the first four cases differ only in the
    // rows of [database definitions].
    const std::string base = std::string(kInstall) + "[baselib]\n[database definitions]\n";
    const std::string config = "ConfigDBase=database\nStartupTable=table\nstartup=record\n";
    const std::string permission = "PermissionDBase=database\nAgentAccess=table\naccess=record\n";
    // The first case has both databases in the wrong order, the second lacks the permission
    // database, the third has a record name with a slash, which does not count, and the fourth has
    // another database in the place of ConfigDBase.
    struct Case {
        std::string ini;
        std::string err;
    } cases[] = {
        {base + permission + config, "PermissionDBase must be the second database of"},
        {base + config, "names no record of table AgentAccess in database PermissionDBase"},
        {base + config + "PermissionDBase=database\nAgentAccess=table\na/b=record\n",
         "names no record of table AgentAccess in database PermissionDBase"},
        {base + "Other=database\n" + permission,
         "names no record of table StartupTable in database ConfigDBase"},
        // tobrel's own refusal stops it before loftin.
        {"[baselib]\n[database definitions]\n" + config + permission, "tobrel failed"},
    };
    for (const Case& c : cases) {
        WriteFile(dir_ / "t.ini", c.ini);
        Outcome r = RunProgram("/usr/bin/env", dir_,
                               {std::string("QOR_BIN=") + BIN_DIR, SCRIPT, "t.ini", "run"});
        EXPECT_EQ(r.status, 1) << c.ini;
        // The expected text is only a part of the message, so it is searched for on standard
        // error.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.ini << r.err;
        // Without dicts.idx no dictionary was loaded: the script has to refuse before it fills a
        // store, not halfway through.
        EXPECT_FALSE(fs::exists(dir_ / "run" / "dicts.idx")) << c.ini;
    }
}

}  // namespace
