// pluvet and loftin as their users run them: the real programs on fixture
// files in a scratch folder.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/store/iodbapi.h"
#include "foundation/store/iodbhsh.h"
#include "foundation/values/objval.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/smallfs.h"

// Drives the real loftin and pluvet programs: loftin loads a text into a store made of an .idx and
// a .val file, and pluvet dumps a store back to text. The Tools fixture runs them with a scratch
// folder as working directory, so a relative name given to a program is the file At finds, and
// returns status and streams in an Outcome. Tests of failing loads dump the store before and after
// to show that the old content survived. Others compare file bytes or open the store through the
// library. The children inherit the environment through environ.
extern char** environ;

namespace fs = std::filesystem;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

const std::string kBin = QOR_BIN_DIR;
const std::string kFixtures = QOR_FIXTURE_DIR;

// status is the exit code, or 1000 plus the signal number if a signal ended the program, so
// SIGKILL gives 1009. out stays empty when the caller sent standard output to a file of its own.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The lines of the standard output that are not the stream log's.
std::string Messages(const std::string& out) {
    std::string kept;
    // getline drops the newline and each kept line gets one back, so a last line without a newline
    // compares as if it had one.
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("QORLOG,", 0) != 0 && line.rfind("<", 0) != 0) kept += line + "\n";
    return kept;
}

// gtest builds a new fixture for each test, so stores never pass from one test to another; within
// a test they last from one Exec to the next.
class Tools : public ::testing::Test {
  protected:
    // Runs a program of the build in the scratch folder; input (a path)
    // becomes its standard input, output its standard output when given.
    Outcome Exec(const std::string& program, std::vector<std::string> args,
                 const std::string& input = "", const std::string& output = "") {
        const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they are added. The change of folder has to come first, so
        // that a relative input or output below is opened inside the scratch folder.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        if (!input.empty())
            posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        const std::string target = output.empty() ? out.string() : output;
        posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string path = kBin + "/" + program;
        // The full path becomes argv[0], and that is the name the usage text is expected to print.
        args.insert(args.begin(), path);
        // The pointers lead into the strings of args, which is this function's own copy; args must
        // not change between here and the spawn.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        Outcome run;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // Exit codes end at 255, so the offset of 1000 keeps a crash from looking like an expected
        // status.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        // The files are read after waitpid, when the program can write nothing more to them.
        run.out = output.empty() ? ReadFile(out) : "";
        run.err = ReadFile(err);
        return run;
    }

    // The second name is the text to read here, but the text to write in Pluvet.
    Outcome Loftin(const std::string& db, const std::string& text) {
        return Exec("loftin", {db, text});
    }
    Outcome Pluvet(const std::string& db, const std::string& text) {
        return Exec("pluvet", {db, text});
    }
    std::string Fixture(const std::string& name) { return kFixtures + "/" + name; }
    fs::path At(const std::string& name) { return dir_ / name; }

    qortest::Scratch scratch_;
    // Initialised from scratch_, so it has to stay declared after it.
    fs::path dir_ = scratch_.path();
};

TEST_F(Tools, ArgumentCount) {
    for (const char* program : {"pluvet", "loftin"}) {
        // One or two arguments are accepted; none and three test both sides of that range.
        for (const auto& args : {std::vector<std::string>{}, {"a", "b", "c"}}) {
            const Outcome r = Exec(program, args);
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_EQ(r.out, "Use as: " + kBin + "/" + program + " <dbname> [<text-file>]\n");
        }
    }
}

// Load, dump, load the dump and dump again: the texts agree, every record's
// stored bytes agree, and a dump reloads into the very same files.
TEST_F(Tools, RoundTripKeepsEveryByte) {
    // Stores two and three are both loaded from dumps, so their files can be compared byte for
    // byte. Store one comes from the fixture text and is compared with two record by record
    // further down.
    ASSERT_EQ(Loftin("one", Fixture("types.asc")).status, 0);
    ASSERT_EQ(Pluvet("one", "one.asc").status, 0);
    ASSERT_EQ(Loftin("two", "one.asc").status, 0);
    ASSERT_EQ(Pluvet("two", "two.asc").status, 0);
    ASSERT_EQ(Loftin("three", "two.asc").status, 0);
    const std::string dumped = ReadFile(At("one.asc"));
    EXPECT_EQ(dumped, ReadFile(At("two.asc")));
    EXPECT_EQ(ReadFile(At("two.idx")), ReadFile(At("three.idx")));
    EXPECT_EQ(ReadFile(At("two.val")), ReadFile(At("three.val")));

    // Every value is printed, the third record's three too.
    EXPECT_NE(dumped.find("((uint) 2) = (((int) 1)((string) \"second\")())\n"), std::string::npos)
        << dumped;
    EXPECT_NE(dumped.find("((string) \"quote \\\" backslash \\\\ newline \\\nend\") = "),
              std::string::npos)
        << dumped;

    const std::string one = (dir_ / "one").string(), two = (dir_ / "two").string();
    qor::UniquePtr<QORIO> a{QORIOOpen(one.c_str(), QORIO_MODE_READ)};
    qor::UniquePtr<QORIO> b{QORIOOpen(two.c_str(), QORIO_MODE_READ)};
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> key(4096), next(4096);
    uint32_t length = 0, records = 0;
    // The loop walks store a and looks each key up in b. A record found in b alone would already
    // have shown as a difference between the two dumps.
    int rc = QORIOFirst(a.get(), key.data(), 4096, &length);
    for (; rc == 0; ++records) {
        uint32_t sizeA = 0, sizeB = 0;
        std::vector<uint8_t> valueA(65536), valueB(65536);
        ASSERT_EQ(QORIORead(a.get(), key.data(), length, valueA.data(), 65536, &sizeA), 0);
        ASSERT_EQ(QORIORead(b.get(), key.data(), length, valueB.data(), 65536, &sizeB), 0);
        // Both buffers are cut to the length actually read, so a difference in size counts as a
        // difference in value.
        valueA.resize(sizeA);
        valueB.resize(sizeB);
        EXPECT_EQ(valueA, valueB);
        uint32_t nextLength = 0;
        // QORIONext needs the current key while it writes the following one, hence two buffers
        // that are swapped after each step.
        rc = QORIONext(a.get(), key.data(), length, next.data(), 4096, &nextLength);
        key.swap(next);
        length = nextLength;
    }
    // Any other code would mean the walk broke off, and the records after that point would have
    // gone uncompared.
    EXPECT_EQ(rc, QORIO_ERR_NO_MORE);
    EXPECT_EQ(records, 5u);
}

// The dump on the standard output is the text alone: the log, only there
// while tracing, goes to the standard error, and the dump reloads.
TEST_F(Tools, DumpToStandardOutputReloads) {
    const Outcome load = Loftin("db", Fixture("startup.asc"));
    ASSERT_EQ(load.status, 0);
    EXPECT_EQ(load.out, "");
    Outcome dump = Exec("pluvet", {"db"}, "", At("x.asc").string());
    ASSERT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "");
    // This file in the working folder turns the log on for pluvet. The second dump overwrites
    // x.asc, so the reload below reads the one made while tracing.
    WriteFile(At("tracing"), "pluvet yes\n");
    dump = Exec("pluvet", {"db"}, "", At("x.asc").string());
    ASSERT_EQ(dump.status, 0);
    EXPECT_NE(dump.err.find("QORLOG, Validation test of stream"), std::string::npos);
    const Outcome reload = Exec("loftin", {"copy"}, At("x.asc").string());
    EXPECT_EQ(reload.status, 0) << reload.out;
    ASSERT_EQ(Pluvet("copy", "y.asc").status, 0);
    EXPECT_EQ(ReadFile(At("x.asc")), ReadFile(At("y.asc")));
}

TEST_F(Tools, ConfigurationTextsLoad) {
    // The texts the configuration generator writes, dictionaries with their
    // atom and relational classes included.
    const struct {
        const char* file;
        int records;
    } texts[] = {{"dicts.asc", 2}, {"startup.asc", 9}, {"blrec.asc", 6}, {"agtacrec.asc", 2}};
    for (const auto& t : texts) {
        // Each text goes into the same store, and a load replaces what was there: after dicts.asc
        // with 2 records, startup.asc must give 9 lines, not 11.
        const Outcome load = Loftin("db", Fixture(t.file));
        EXPECT_EQ(load.status, 0) << t.file << "\n" << load.out;
        EXPECT_EQ(Messages(load.out), "") << t.file;
        ASSERT_EQ(Pluvet("db", "db.asc").status, 0) << t.file;
        const std::string text = ReadFile(At("db.asc"));
        // The dump has one line for each record of these texts, so counting newlines counts
        // records.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), t.records) << t.file;
    }
    // db.asc still holds the dump of the last text in the table, agtacrec.asc.
    EXPECT_NE(ReadFile(At("db.asc")).find("((objid) 1.2.3.4(objid) 4.1.1.2(objid) 1.2.3.9) = (())"),
              std::string::npos);
}

TEST_F(Tools, LoadingTwiceGivesTheSameStore) {
    ASSERT_EQ(Loftin("a", Fixture("startup.asc")).status, 0);
    const std::string idx = ReadFile(At("a.idx")), val = ReadFile(At("a.val"));
    ASSERT_EQ(Loftin("a", Fixture("startup.asc")).status, 0);
    EXPECT_EQ(ReadFile(At("a.idx")), idx);
    EXPECT_EQ(ReadFile(At("a.val")), val);

    // Empty input: an empty store. Nothing to dump from it.
    WriteFile(At("empty.asc"), "# nothing\n\n");
    const Outcome empty = Exec("loftin", {"a"}, At("empty.asc").string());
    EXPECT_EQ(empty.status, 0);
    // An empty store still has an index file of full size, all zero bytes, beside an empty value
    // file. Pluvet can therefore open it and fails at the first record with 4, not with 2 as for a
    // missing store.
    EXPECT_EQ(ReadFile(At("a.idx")), std::string(60484, '\0'));
    EXPECT_EQ(ReadFile(At("a.val")), "");
    const Outcome dump = Pluvet("a", "a.asc");
    EXPECT_EQ(dump.status, 4);
    EXPECT_EQ(Messages(dump.out), "Can't get first record of a\n");
}

TEST_F(Tools, RepeatedKeyStopsTheLoad) {
    WriteFile(At("dup.asc"),
              "((int) 1) = (((string) \"one\"))\n((int) 2) = (((string) \"two\"))\n"
              "((int) 1) = (((string) \"again\"))\n((int) 3) = (((string) \"three\"))\n");
    // The store starts with other records, so a load that wrote anything before it stopped would
    // show in the second dump.
    ASSERT_EQ(Loftin("db", Fixture("blrec.asc")).status, 0);
    ASSERT_EQ(Pluvet("db", "before.asc").status, 0);
    const Outcome load = Loftin("db", "dup.asc");
    // The third line repeats key 1. The two records before it count as read, yet neither they nor
    // the fourth may reach the store.
    EXPECT_EQ(load.status, 5);
    EXPECT_EQ(Messages(load.out), "Write error on db\n2 records read, db left as it was\n");
    ASSERT_EQ(Pluvet("db", "db.asc").status, 0);
    EXPECT_EQ(ReadFile(At("db.asc")), ReadFile(At("before.asc")));
}

// Whatever ends a load early leaves the old store as it was, and no scratch
// files: a folder or a FIFO named as input, a bad line, an unreadable input.
TEST_F(Tools, AFailedLoadLeavesTheOldStore) {
    ASSERT_EQ(Loftin("db", Fixture("startup.asc")).status, 0);
    ASSERT_EQ(Pluvet("db", "before.asc").status, 0);
    const std::string before = ReadFile(At("before.asc"));
    fs::create_directory(At("folder"));
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever and hang
    // the test.
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
    // The second line lacks its last closing parenthesis, so one good record has been read when
    // the load fails.
    WriteFile(At("bad.asc"), "((int) 1) = (((string) \"a\"))\n((int) 2) = (((int) 1)\n");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"db", "folder"}, 4, "Can't open ascii file folder\n"},
        {{"db", "fifo"}, 4, "Can't open ascii file fifo\n"},
        {{"db", "bad.asc"},
         6,
         "Input record 2 contains a format error\n1 records read, db left as it was\n"},
        {{"--help"}, 1, nullptr},
    };
    for (const auto& c : cases) {
        const Outcome r = Exec("loftin", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        if (c.message != nullptr) {
            EXPECT_EQ(Messages(r.out), c.message);
        }
        ASSERT_EQ(Pluvet("db", "after.asc").status, 0);
        EXPECT_EQ(ReadFile(At("after.asc")), before) << c.args.back();
    }
    // A folder as standard input: a read error, not the end of the input.
    const Outcome r = Exec("loftin", {"db"}, At("folder").string());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(Messages(r.out), "Read error on stdin\n0 records read, db left as it was\n");
    ASSERT_EQ(Pluvet("db", "after.asc").status, 0);
    EXPECT_EQ(ReadFile(At("after.asc")), before);
    // A single argument is normally a store name with the text on standard input; --help must not
    // create a store of that name.
    EXPECT_FALSE(fs::exists(At("--help.idx")));
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

// A full disk ends the load with a write error; the old store stays.
TEST_F(Tools, AFullDiskLeavesTheOldStore) {
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "((int) " + std::to_string(i) + ") = (((string) \"record " + std::to_string(i) +
               "\"))\n";
    // The text lies beside the scratch folder, not in it, so it takes no room on the small file
    // system.
    const std::string input = dir_.string() + "-big.asc";
    WriteFile(input, big);
    // The body reports by appending to fail instead of using gtest checks. Its relative names rely
    // on dir_ being the current folder.
    qortest::OnSmallTmpfs(dir_, [&](std::string& fail) {
        const Outcome first = Loftin("db", Fixture("blrec.asc"));
        if (first.status != 0) fail += "the first load fails: " + first.out;
        const std::string idx = ReadFile("db.idx"), val = ReadFile("db.val");
        const Outcome r = Loftin("db", input);
        if (r.status != 5) fail += "a full disk gives " + std::to_string(r.status) + "\n";
        if (ReadFile("db.idx") != idx || ReadFile("db.val") != val) fail += "the store changed\n";
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().string().find(".part") != std::string::npos)
                fail += "left behind: " + e.path().string() + "\n";
    });
    // This file is outside the scratch folder, so the test removes it itself.
    fs::remove(input);
}

// A load killed at any point leaves either the old store or the new one,
// whole; the next load removes the scratch files of the killed one.
TEST_F(Tools, AKilledLoadLeavesAWholeStore) {
    std::string big;
    for (int i = 0; i < 40000; ++i)
        big += "((int) " + std::to_string(i) + ") = (((string) \"record " + std::to_string(i) +
               "\"))\n";
    WriteFile(At("big.asc"), big);
    ASSERT_EQ(Loftin("db", Fixture("startup.asc")).status, 0);
    ASSERT_EQ(Pluvet("db", "old.asc").status, 0);
    // A second store takes the same text undisturbed; its dump is the reference for a load that
    // completed.
    ASSERT_EQ(Loftin("new", "big.asc").status, 0);
    ASSERT_EQ(Pluvet("new", "new.asc").status, 0);
    const std::string oldText = ReadFile(At("old.asc")), newText = ReadFile(At("new.asc"));
    const char* env = std::getenv("QOR_KILL_ROUNDS");
    // Six rounds unless the variable says otherwise; text that is not a number makes atoi return
    // 0, which is raised to one round.
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 6;
    // A fixed seed gives the same series of delays in each run of the test.
    unsigned seed = 12345;
    // The upper limit of the delay doubles from 50 ms in round 0 to 800 ms in round 4, then starts
    // again at 50 ms. Short and long waits thus alternate whatever the speed of the machine.
    for (int round = 0; round < rounds; ++round) {
        const std::string program = kBin + "/loftin";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through execl or _exit alone, so it never returns into gtest or runs
        // the exit handlers copied from the parent.
        if (pid == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(120);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(program.c_str(), program.c_str(), "db", "big.asc", nullptr);
            ::_exit(121);
        }
        // Kill points spread over the load and its end.
        seed = seed * 1103515245 + 12345;
        ::usleep((seed >> 8) % (50000u << (round % 5)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // The status is not examined, because the load may have finished before the signal came.
        // Waiting still matters: pluvet must not read while the load is running.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(Pluvet("db", "now.asc").status, 0) << "round " << round;
        const std::string now = ReadFile(At("now.asc"));
        // The rounds share one store, so once a load has gone through, the following rounds start
        // from the new text.
        EXPECT_TRUE(now == oldText || now == newText) << "round " << round;
    }
    // An undisturbed load comes last, since scratch files of a killed load may remain until the
    // next one clears them.
    ASSERT_EQ(Loftin("db", Fixture("startup.asc")).status, 0);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(Tools, FormatErrorsNameTheRecord) {
    // Comments, blank lines and continuations do not count: the third record
    // is the bad one.
    const std::string good =
        "# header\n\n((int) 1) = (((string) \"a\"))\n# between\n((int) 2) = \\\n(((int) 2))\n";
    // In order: a string left open, an unknown type, a missing equals sign and a missing closing
    // parenthesis.
    const char* bad[] = {
        "((int) 3) = (((string) \"open))\n",
        "((int) 3) = (((words) 1))\n",
        "((int) 3) (((int) 1))\n",
        "((int) 3) = (((int) 1)\n",
    };
    for (const char* line : bad) {
        // The bad record is on the seventh line of the file but must be reported as record 3. A
        // good record follows it, so the error cannot be put down to the end of the input.
        WriteFile(At("bad.asc"), good + line + "((int) 4) = (())\n");
        const Outcome load = Loftin("db", "bad.asc");
        EXPECT_EQ(load.status, 6) << line;
        EXPECT_EQ(Messages(load.out),
                  "Input record 3 contains a format error\n2 records read, db left as it was\n")
            << line;
    }
}

TEST_F(Tools, MissingFilesAndUnwritableOutput) {
    Outcome r = Pluvet("nothing", "out.asc");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Messages(r.out), "Can't open dbase nothing\n");

    ASSERT_EQ(Loftin("db", Fixture("blrec.asc")).status, 0);
    r = Pluvet("db", "no/such/folder/out.asc");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Messages(r.out), "Can't open text-file no/such/folder/out.asc\n");

    // A missing input file leaves the existing store alone.
    const std::string before = ReadFile(At("db.val"));
    // The store has to be untouched, so the input must be opened before anything of the old store
    // is replaced.
    r = Loftin("db", "missing.asc");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(Messages(r.out), "Can't open ascii file missing.asc\n");
    EXPECT_EQ(ReadFile(At("db.val")), before);

    // A store that cannot be made.
    r = Loftin("no/such/folder/db", Fixture("blrec.asc"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Messages(r.out), "Can't create dbase no/such/folder/db\n");

    // Lines that never reach the disk are a failure, on a file and on the
    // standard output alike.
    if (fs::exists("/dev/full")) {
        // /dev/full accepts the open and refuses the data, so the failure is reported at the
        // close, with 13 instead of the 3 of a file that cannot be opened.
        r = Pluvet("db", "/dev/full");
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(Messages(r.out), "Can't close text-file /dev/full\n");
        // Here standard output is the dump itself, so the message is looked for on standard error.
        r = Exec("pluvet", {"db"}, "", "/dev/full");
        EXPECT_EQ(r.status, 13);
        EXPECT_NE(r.err.find("Cannot write to stdout\n"), std::string::npos);
    }
}

// Bucket of a key in the store's enumeration order.
uint32_t BucketOf(const std::vector<uint8_t>& key) {
    return IODBHashKey(key.data(), key.size());
}

// Gives the encoded bytes of a key, the form in which the store hashes it. The size is asked for
// first so that the buffer fits exactly; the list remains the caller's.
std::vector<uint8_t> Encoded(ObjVal* list) {
    std::vector<uint8_t> bytes(ObjValEncodeSize(list));
    ObjValEncode(bytes.data(), bytes.size(), list);
    return bytes;
}

TEST_F(Tools, FixedBuffersOfTheDump) {
    // A key over 1024 bytes first in the store, then after another one.
    const std::string longText(1100, 'k');
    qor::UniquePtr<ObjVal> longKey{_ObjValCreate()};
    ObjValGrowString(longKey.get(), longText.c_str());
    const uint32_t longBucket = BucketOf(Encoded(longKey.get()));
    int before = -1;
    for (int i = 0; i < 100000 && before < 0; ++i) {
        qor::UniquePtr<ObjVal> k{_ObjValCreate()};
        ObjValGrowInt(k.get(), i);
        // The bucket must be strictly lower, since the dump follows bucket order and a shared
        // bucket would not settle which key comes first. The -1 stays if no number fits, and the
        // assertion below stops the test.
        if (BucketOf(Encoded(k.get())) < longBucket) before = i;
    }
    ASSERT_GE(before, 0);
    const std::string longLine = "((string) \"" + longText + "\") = (((int) 1))\n";

    WriteFile(At("first.asc"), longLine);
    ASSERT_EQ(Loftin("first", "first.asc").status, 0);
    Outcome r = Pluvet("first", "out.asc");
    EXPECT_EQ(r.status, 10);
    // The encoding adds 24 bytes to the 1100 characters, which makes 1124, over the limit of 1024.
    EXPECT_EQ(Messages(r.out), "Key buffer 1024 is too small to get first key 1124\n");

    // The long key is first in the text but second in the store, because its bucket is higher.
    // Pluvet therefore gets past the first key and fails on the step to the next, with 12 instead
    // of 10.
    WriteFile(At("second.asc"), longLine + "((int) " + std::to_string(before) + ") = (())\n");
    ASSERT_EQ(Loftin("second", "second.asc").status, 0);
    r = Pluvet("second", "out.asc");
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(Messages(r.out), "Key Buffer 1024 is too small to store next key 1124\n");

    // A value over 65000 bytes.
    WriteFile(At("big.asc"), "((int) 1) = (((string) \"" + std::string(65100, 'v') + "\"))\n");
    // Loftin takes the long value without complaint; the limit lies in pluvet, where 65100
    // characters plus 24 bytes exceed 65000.
    ASSERT_EQ(Loftin("big", "big.asc").status, 0);
    r = Pluvet("big", "out.asc");
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(Messages(r.out), "Buffer 65000 is too small to get Record 65124\n");
}

}  // namespace
