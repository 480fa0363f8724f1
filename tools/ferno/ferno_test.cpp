/*
 * Tests extractName on its own and the whole program through Run, with accounts taken from small
 * passwd and group files instead of the host. The fixture writes those files into a scratch
 * directory, makes it the current directory and captures both output streams. Expected files are
 * put together from the shared section texts below, so a change to the account data must be
 * matched there. The tests check exit statuses and exact texts, including what is kept from a
 * previous file.
 */
#include "tools/ferno/ferno.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using qortest::ReadFile;
using qortest::ReadStream;
using qortest::WriteFile;

TEST(ExtractName, Table) {
    struct Case {
        const char* comment;
        const char* name;
    } cases[] = {
        {"Alice Smith,Room 1,555-1,555-2", "Alice Smith"},
        {"& Jones,,,", "bob Jones"},
        {"& and &", "bob and bob"},
        {"Full Name,Room,Work,Home,Other", "Full Name,Room"},  // a fifth GECOS field stays
        {"A;B;C;D,E,F,G", "A"},                                // ";" first
        {"A;B,C,D,E", "A;B"},                                  // fewer ";": commas
        {"Name,,", "Name"},                                    // trailing commas
        {"Name,x,", "Name,x"},
        {"", ""},
        {nullptr, ""},
    };
    // The logon name is "bob" throughout, which is why "& and &" gives "bob and bob". The null
    // comment needs its own label, as a null char pointer must not be streamed.
    for (const Case& c : cases) {
        char* name = extractName(c.comment, "bob");
        EXPECT_STREQ(name, c.name) << (c.comment ? c.comment : "(null)");
        QOR_FREE(name);
    }
}

// Several accounts exist for one special case: carol repeats alice's uid, dave's group 999 is not
// in kGroup, erin's name ends in a backslash, and frank's has quotes and a fifth comment field.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:100:Alice Smith,Room 1,555-1,555-2:/home/alice:/bin/sh\n"
    "bob:x:1002:100:& Jones,,,:/home/bob:/bin/sh\n"
    "carol:x:1001:100:Carol Dup:/home/carol:/bin/sh\n"
    "dave:x:1003:999:J. Dave:/home/dave:/bin/sh\n"
    "erin:x:1004:50:Erin Back\\:/home/erin:/bin/sh\n"
    "frank:x:1005:50:Frank \"Q\" Ross,R,W,H,Other:/home/frank:/bin/sh\n";
// zed has no account, so listing him as a member of staff provokes the "Did not find user"
// message.
const char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "staff:x:50:alice,bob,zed\n";

// The literals come ready quoted and escaped from the caller; only the rule block is built here.
std::string Person(const std::string& literals, const std::string& logon, const std::string& uid) {
    return literals + "\n{\n  match logonname \"" + logon + "\"\n  match originator \"" + uid +
           "\"\n  match src_platformname \"HOST1\"\n}\n";
}
std::string Member(const std::string& logon, const std::string& uid) {
    return "{\n  match logonname \"" + logon + "\"\n  match originator \"" + uid +
           "\"\n  match src_platformname \"HOST1\"\n}\n";
}

// carol is absent because her uid 1001 already belongs to alice. One backslash in erin's name is
// expected as two in the file, and each quote in frank's gets a backslash before it.
const std::string kPersons = "[Persons]\n" + Person("\"root\" \"root\" \"0\"", "root", "0") +
                             Person("\"Alice\" \"Alice Smith\" \"0\"", "alice", "1001") +
                             Person("\"bob\" \"bob Jones\" \"0\"", "bob", "1002") +
                             Person("\"dave\" \"J. Dave\" \"0\"", "dave", "1003") +
                             Person("\"Erin\" \"Erin Back\\\\\" \"0\"", "erin", "1004") +
                             Person("\"Frank\" \"Frank \\\"Q\\\" Ross,R\" \"0\"", "frank", "1005");
// Members found through their primary group come first, since accounts are read before groups:
// staff has erin and frank (gid 50), then alice and bob from its member list. dave is in no group,
// but remains among the persons.
const std::string kSourceGroups = "[SourceGroup]\n\"root\"\n" + Member("root", "0") +
                                  "\"users\"\n" + Member("alice", "1001") + Member("bob", "1002") +
                                  "\"staff\"\n" + Member("erin", "1004") + Member("frank", "1005") +
                                  Member("alice", "1001") + Member("bob", "1002");
// The source is given "host1"; the upper-case form here checks the conversion in getUserData.
const std::string kPlatformGroups =
    "[PlatformGroup]\n\"Solaris platform\"\n{\n  match platformname \"HOST1\"\n}\n";

struct Result {
    int status;
    std::string out, err;
};

class Ferno : public ::testing::Test {
  protected:
    Ferno() {
        const char* base = std::getenv("QOR_TEST_TMP");
        // Test name and process id together keep test processes that run side by side out of each
        // other's files.
        dir_ = fs::path(base ? base : "/tmp") /
               ("ferno_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        WriteFile(dir_ / "passwd", kPasswd);
        WriteFile(dir_ / "group", kGroup);
        home_ = fs::current_path();
        // Relative names such as "a" and the default group.cfg now resolve inside the scratch
        // directory. The current directory belongs to the whole process, so tests in one process
        // cannot run on parallel threads.
        fs::current_path(dir_);
    }
    ~Ferno() override {
        // Leaves the directory before deleting it, so that the process is not left with a current
        // directory that no longer exists.
        fs::current_path(home_);
        fs::remove_all(dir_);
    }
    Result Run(std::vector<std::string> args) {
        qor::ferno::FileAccountSource source((dir_ / "passwd").string(), (dir_ / "group").string(),
                                             "host1");
        // The program name has to go in before the pointers are collected, because inserting can
        // move the strings and leave argv dangling.
        args.insert(args.begin(), "ferno");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null follows the convention for argv and is not counted in argc, which is
        // taken from args.
        argv.push_back(nullptr);
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        int rc = qor::ferno::Run(static_cast<int>(args.size()), argv.data(), source, out, err);
        return {rc, ReadStream(out), ReadStream(err)};
    }

    fs::path dir_, home_;
};

TEST_F(Ferno, GroupFileFromTheAccounts) {
    Result r = Run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The message about group 999 comes from the account pass and the one about zed from the later
    // group pass, which fixes their order.
    EXPECT_EQ(r.out,
              "Cannot get group information for groupid=999\nDid not find user zed\n"
              "-Writing results...Done\n\n");
    EXPECT_EQ(ReadFile(dir_ / "group.cfg"), kPersons + kSourceGroups + kPlatformGroups);
}

TEST_F(Ferno, SectionsLeftOutAndOptionForms) {
    // Both rounds mean the same: the second uses "/" as prefix and the lower-case spellings. They
    // write to the same file, so the second also covers overwriting an existing result.
    for (const auto& args :
         {std::vector<std::string>{"-NoOvintauser", "-NoSourceGroup", "-out", "a"},
          std::vector<std::string>{"/noovintauser", "-nosourcegroup", "/out", "a"}}) {
        Result r = Run(args);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(ReadFile(dir_ / "a"), kPlatformGroups);
    }
    ASSERT_EQ(Run({"-NoEvpliGroup", "-out", "b"}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "b"), kPersons + kSourceGroups);
}

TEST_F(Ferno, PreviousFileKeepsWhatThisRunDoesNotWrite) {
    // Covers what happens to kept text: trailing blanks and empty lines go, and a section header
    // loses what follows the bracket. The "%s %n" must come through literally, which would fail if
    // kept lines were ever used as a format string.
    WriteFile(dir_ / "old",
              "preamble line   \n"
              "[Persons]\n\"x\" \"y\" \"0\"\n{\n  match logonname \"x\"\n}\n"
              "[Custom] x y\n"
              "custom line 100% %s %n\t\n"
              "   \n"
              "\n"
              "[PlatformGroup]\n\"Old platform\"\n{ match platformname \"OLD\" }\n");
    Result r = Run({"-in", "old", "-NoEvpliGroup", "-out", "new"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept text comes before the new sections. The old [Persons] is dropped because this run
    // writes its own, while the old [PlatformGroup] stays because -NoEvpliGroup stops the run from
    // writing one.
    EXPECT_EQ(ReadFile(dir_ / "new"),
              "preamble line\n[Custom]\ncustom line 100% %s %n\n[PlatformGroup]\n\"Old "
              "platform\"\n{\n" +
                  kPersons + kSourceGroups);
}

TEST_F(Ferno, LongLinesOfThePreviousFileStayWhole) {
    // At 3000 characters the line would show up cut or split if it were read through a fixed
    // buffer of, say, 1024 bytes.
    std::string line(3000, 'k');
    WriteFile(dir_ / "old", "[Custom]\n" + line + "\n");
    ASSERT_EQ(Run({"-in", "old", "-NoOvintauser", "-NoSourceGroup", "-out", "new"}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "new"), "[Custom]\n" + line + "\n" + kPlatformGroups);
}

// A usage line: "\n-" and the name, blanks up to 16 characters, then " '",
// the description and "'".
std::string UsageLine(const std::string& name, const std::string& description) {
    std::string line = "\n-" + name;
    // The 16 include the newline and the dash: "\n-out FILE" has 10 characters and gets 6 blanks.
    // A longer text would be cut, but the longest used here, "\n-nosourcegroup", has 15.
    line.resize(16, ' ');
    return line + " '" + description + "'";
}

// An option with two spellings prints the first on a line by itself and the second with the
// description. The text of the free-argument row in kOptions appears as the description of the
// program.
std::string Usage() {
    return "Usage: \tferno [options]\n\t'convert machine and user information to grouping "
           "information'\nOptions:\n-help" +
           UsageLine("?", "display usage of commands") + "\n-NoEvpliGroup" +
           UsageLine("noevpligroup", "Do not create Event platform groups") + "\n-NoOvintauser" +
           UsageLine("noovintauser", "Do not create Ovintauser info") + "\n-NoSourceGroup" +
           UsageLine("nosourcegroup", "Do not create source groups") +
           UsageLine("out FILE", "output file") + UsageLine("in FILE", "input file") + "\n";
}

TEST_F(Ferno, CommandLine) {
    // out holds only the part before the usage text, so it is empty for the two help cases.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-bogus"}, "error in commandline (1)\nUnknown option argument=-bogus option=unknown\n"},
        {{"word"}, "error in commandline (2)\nFree argument argument=word option=unknown\n"},
        {{"-out"}, "error in commandline (3)\nWrong number of arguments argument= option=out\n"},
        {{"-out", "a", "-out", "b"},
         "error in commandline (4)\nOption used more than once argument=-out option=out\n"},
        {{"-help"}, ""},
        {{"-?", "-out", "x"}, ""},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out + Usage() + "\n") << c.args[0];
    }
    // Neither the default file nor the "a" of the repeated -out may exist, as a usage exit comes
    // before any writing.
    EXPECT_FALSE(fs::exists(dir_ / "group.cfg"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(Ferno, FailuresAreNotSuccess) {
    Result r = Run({"-in", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Ferno: Dump missing is not found, or access is prohibited\n"),
              std::string::npos);
    EXPECT_EQ(r.err.find("QORLOG"), std::string::npos);  // no log unless tracing
    // A folder named as the dump is refused with the message, not read as a
    // failing dump without a word.
    fs::create_directories(dir_ / "folder");
    r = Run({"-in", "folder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Ferno: Dump folder is not found, or access is prohibited\n"),
              std::string::npos);
    r = Run({"-out", "/nonexistent/dir/group.cfg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("-Writing results...Failed\n-Could not open /nonexistent/dir/group.cfg\n"),
              std::string::npos);
    // /dev/full can be opened, but writing to it fails for lack of space, so this reaches the
    // write failure and not the open failure above.
    r = Run({"-out", "/dev/full"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("-Writing results...Failed\n\n"), std::string::npos);
    // The device must still be a device: a writer that put a new file in its place would have
    // destroyed it.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // A failed write leaves the previous file as it was.
    WriteFile(dir_ / "group.cfg", "previous\n");
    EXPECT_EQ(Run({"-out", "/nonexistent/x"}).status, 2);
    EXPECT_EQ(ReadFile(dir_ / "group.cfg"), "previous\n");
}

}  // namespace
