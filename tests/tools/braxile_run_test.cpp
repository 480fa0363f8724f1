// braxile as a program: command line, messages, exit codes, temporary files,
// and its order against GNU sort on input that spills and merges.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;
using qortest::WriteFile;

const char kUsage[] =
    "Usage: braxile +fields-skip -fields-key-end -T temp-dir -o out-file [-d debug-file] [-mssql] "
    "in-file\n";

// Lines of exactly 100 bytes whose first field is a 10-byte key drawn from a
// few values, so equal keys spread over many temporary files; the line number
// makes every line distinct, so a lost or reordered line shows.
std::string MakeInput(size_t lines, unsigned seed) {
    std::minstd_rand rng(seed);
    std::string text(lines * 101, 'x');
    char* p = text.data();
    auto digits = [](char* at, unsigned long value, int width) {
        for (int k = width - 1; k >= 0; --k, value /= 10)
            at[k] = static_cast<char>('0' + value % 10);
    };
    for (size_t i = 0; i < lines; ++i, p += 101) {
        // "key0000042 00000123 f3 g1 " and then x up to 100 bytes.
        std::memcpy(p, "key", 3);
        digits(p + 3, rng() % 50, 7);
        p[10] = ' ';
        digits(p + 11, i, 8);
        std::memcpy(p + 19, " f0 g0 ", 7);
        p[21] = static_cast<char>('0' + rng() % 7);
        p[24] = static_cast<char>('0' + rng() % 5);
        p[100] = '\n';
    }
    return text;
}

// GNU sort with the same key: stable, byte order, blank as the only separator.
std::string GnuSort(const Scratch& s, const std::string& input, const std::string& key) {
    WriteFile(s / "gnu.in", input);
    std::string cmd = "LC_ALL=C sort -s -t ' ' " + key + " -o '" + (s / "gnu.out").string() +
                      "' '" + (s / "gnu.in").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadFile(s / "gnu.out");
}

class Braxile : public ::testing::Test {
  protected:
    Braxile() {
        std::filesystem::create_directories(s_ / "tmp");
        tmp_ = (s_ / "tmp").string();
    }
    qortest::RunResult Run(std::vector<std::string> args) {
        return RunTool("braxile", args, s_.path(), "/dev/null", {{"TMPDIR", tmp_}});
    }
    std::vector<std::string> TempFiles() const { return s_.List(tmp_); }

    Scratch s_;
    std::string tmp_;
};

TEST_F(Braxile, CommandLineErrors) {
    WriteFile(s_ / "in", "b\na\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"in"}, 1, "Option in=in\nOption tempDir=" + tmp_ + "\n", kUsage},
        {{"-o", "out"}, 1, "Option out=out\nOption tempDir=" + tmp_ + "\n", kUsage},
        {{"in", "-o"}, 1, "Option in=in\nOption tempDir=" + tmp_ + "\n", kUsage},
        {{"-x", "-o", "out", "in"}, 1, "Unknown option: -x\n", kUsage},
        {{"-0x", "-o", "out", "in"}, 1, "Unknown option: -0x\n", kUsage},
        {{"-00", "-o", "out", "in"}, 1, "Unknown option: -00\n", kUsage},
        {{"+", "-o", "out", "in"}, 1, "Unknown option: +\n", kUsage},
        {{"+abc", "-o", "out", "in"}, 1, "Unknown option: +abc\n", kUsage},
        {{"-o", "out", "in", "second"}, 1, "Unknown command: second\n", kUsage},
        {{"-h"}, 1, "", kUsage},
        {{"-?", "-o", "out", "in"}, 1, "", kUsage},
        {{"-o", "out", "missing"},
         2,
         "Option out=out\nOption in=missing\nOption tempDir=" + tmp_ +
             "\nCan't open file for read missing.\nCan't initialize.\n",
         ""},
    };
    for (const Case& c : cases) {
        auto r = Run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(s_ / "out"));
}

TEST_F(Braxile, OptionsInAnyOrderAndEchoed) {
    WriteFile(s_ / "in", "c 1\nb 2\na 3\nb 1");
    auto r = Run({"-d", "+0", "dbg", "-T", "-1", tmp_, "in", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Option out=out\nOption in=in\nOption debug=dbg\nOption tempDir=" + tmp_ + "\n");
    // The last line gets its newline.
    EXPECT_EQ(ReadFile(s_ / "out"), "a 3\nb 2\nb 1\nc 1\n");
    EXPECT_NE(ReadFile(s_ / "dbg").find("process_log: start\n"), std::string::npos);
    // The debug file is appended to.
    r = Run({"-d", "dbg", "-o", "out", "in"});
    std::string dbg = ReadFile(s_ / "dbg");
    EXPECT_NE(dbg.find("process_log: start\n"), dbg.rfind("process_log: start\n"));
}

TEST_F(Braxile, TempDirFromEnvironment) {
    WriteFile(s_ / "in", "x\n");
    struct Case {
        qortest::EnvChanges env;
        std::string dir;
    } cases[] = {
        {{{"TMPDIR", "/a"}, {"TEMP", "/b"}, {"TMP", "/c"}}, "/a"},
        {{{"TMPDIR", std::nullopt}, {"TEMP", "/b"}, {"TMP", "/c"}}, "/b"},
        {{{"TMPDIR", std::nullopt}, {"TEMP", std::nullopt}, {"TMP", "/c"}}, "/c"},
        {{{"TMPDIR", std::nullopt}, {"TEMP", std::nullopt}, {"TMP", std::nullopt}}, "/tmp"},
    };
    for (const Case& c : cases) {
        auto r = RunTool("braxile", {"-o", "out", "in"}, s_.path(), "/dev/null", c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Option tempDir=" + c.dir + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(Braxile, QuotedFieldsAndShortLines) {
    WriteFile(s_ / "in", "a b c\na \"b c\" d\na\nz a\nq  b\n");
    auto r = Run({"+1", "-2", "-o", "out", "in"});
    ASSERT_EQ(r.status, 0);
    // Empty keys first (one field; an empty second field), in input order.
    EXPECT_EQ(ReadFile(s_ / "out"), "a\nq  b\na \"b c\" d\nz a\na b c\n");
}

TEST_F(Braxile, MinusZeroIsTheFirstFieldAndEndBeforeSkipIsEmpty) {
    WriteFile(s_ / "in", "b 1 x\na 2 y\nb 0 z\n");
    ASSERT_EQ(Run({"-0", "-o", "out", "in"}).status, 0);
    EXPECT_EQ(ReadFile(s_ / "out"), "a 2 y\nb 1 x\nb 0 z\n");
    // +1 -1: every key empty, so the input order stays.
    ASSERT_EQ(Run({"+1", "-1", "-o", "out", "in"}).status, 0);
    EXPECT_EQ(ReadFile(s_ / "out"), "b 1 x\na 2 y\nb 0 z\n");
}

TEST_F(Braxile, NulBytesAreData) {
    std::string in("k\0b 1\nk\0a 2\nk 3\n", 16);
    WriteFile(s_ / "in", in);
    ASSERT_EQ(Run({"-o", "out", "in"}).status, 0);
    EXPECT_EQ(ReadFile(s_ / "out"), std::string("k 3\nk\0a 2\nk\0b 1\n", 16));
}

TEST_F(Braxile, EmptyInputAndSortInPlace) {
    WriteFile(s_ / "in", "");
    ASSERT_EQ(Run({"-o", "out", "in"}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(s_ / "out"));
    EXPECT_EQ(ReadFile(s_ / "out"), "");

    // The output is created only after the input has been read, also when
    // the input spilled into temporary files.
    std::string input = MakeInput(30000, 7);
    WriteFile(s_ / "same", input);
    ASSERT_EQ(Run({"-o", "same", "same"}).status, 0);
    EXPECT_EQ(ReadFile(s_ / "same"), GnuSort(s_, input, "-k1,1"));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Braxile, MssqlOrder) {
    WriteFile(s_ / "in",
              "D:\\a.trc\n"
              "C:\\t\\audit_20050101_10.trc\n"
              "C:\\t\\audit_2.trc\n"
              "C:\\z.trc\n"
              "C:\\t\\audit_20050101_2.trc\n"
              "C:\\t\\audit_1.trc\n");
    auto r = Run({"-mssql", "-o", "out", "in"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Sorting mssql trace files\n"), std::string::npos);
    // The path decides first: "C:\\" sorts before "C:\\t\\".
    EXPECT_EQ(ReadFile(s_ / "out"),
              "C:\\z.trc\n"
              "C:\\t\\audit_1.trc\n"
              "C:\\t\\audit_2.trc\n"
              "C:\\t\\audit_20050101_2.trc\n"
              "C:\\t\\audit_20050101_10.trc\n"
              "D:\\a.trc\n");
}

// 40 full batches of 9533 lines (100 bytes, 10-byte key) and a few lines
// left in memory: two groups of 18 merge into two files, which then merge
// with the last 4 files and the memory batch into the output.
TEST_F(Braxile, SpillsMergesInTwoPassesAndMatchesGnuSort) {
    std::string input = MakeInput(40 * 9533 + 100, 1);
    WriteFile(s_ / "in", input);
    auto r = Run({"-T", tmp_, "-d", "dbg", "-o", "out", "in"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(s_ / "out"), GnuSort(s_, input, "-k1,1"));
    EXPECT_TRUE(TempFiles().empty());
    std::string dbg = ReadFile(s_ / "dbg");
    // Temporary files are named per run: temp-<pid>-<k>.
    const size_t at = dbg.find("dump_temporal_file: 9533 lines to " + tmp_ + "/temp-");
    ASSERT_NE(at, std::string::npos) << dbg.substr(0, 400);
    const size_t pidAt = dbg.find("/temp-", at) + 6;
    const std::string run = dbg.substr(pidAt, dbg.find('-', pidAt) - pidAt);
    EXPECT_NE(dbg.find("/temp-" + run + "-0\n"), std::string::npos);
    EXPECT_NE(dbg.find("merge_sort_temporal_files: 40 files\n"), std::string::npos);
    EXPECT_NE(dbg.find("merge_sort_queue: merging on queue '" + tmp_ + "/temp-" + run +
                       "-40', number entries 18"),
              std::string::npos);
    EXPECT_NE(dbg.find("merge_sort_queue: merging on queue 'out', number entries 6"),
              std::string::npos);
    EXPECT_NE(dbg.find("include tree 1\n"), std::string::npos);
}

TEST_F(Braxile, OtherKeysMatchGnuSort) {
    std::string input = MakeInput(25000, 2);
    // Some short lines and empty fields too.
    input += "short\n\nkey0000001  empty second\nkey0000001 00000001\n";
    WriteFile(s_ / "in", input);
    struct Case {
        std::vector<std::string> keyArgs;
        std::string gnuKey;
    } cases[] = {
        {{"+2", "-3"}, "-k3,3"},
        {{"+1", "-3"}, "-k2,3"},
        {{"+3"}, "-k4,1"},
        {{"+2", "-9"}, "-k3,9"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.keyArgs;
        args.insert(args.end(), {"-o", "out", "in"});
        ASSERT_EQ(Run(args).status, 0);
        EXPECT_EQ(ReadFile(s_ / "out"), GnuSort(s_, input, c.gnuKey)) << c.gnuKey;
    }
    EXPECT_TRUE(TempFiles().empty());
}

// A pid that no process has any more.
pid_t DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Temporary files are named per run; what a killed run left is removed by
// the next run, but never a file of a live run, and never through a link.
TEST_F(Braxile, LeftoversOfDeadRunsGoAtTheNextStart) {
    std::string input = MakeInput(15000, 3);  // two batches
    WriteFile(s_ / "in", input);
    const std::string dead = "temp-" + std::to_string(DeadPid());
    const std::string live = "temp-" + std::to_string(::getpid()) + "-0";
    WriteFile(s_ / "tmp" / (dead + "-0"), "left by a killed run\n");
    WriteFile(s_ / "tmp" / live, "mine\n");
    WriteFile(s_ / "tmp/temp-0", "not a run's\n");
    std::filesystem::create_symlink(s_ / "victim", s_ / "tmp" / (dead + "-1"));
    WriteFile(s_ / "victim", "kept\n");
    ASSERT_EQ(Run({"-o", "out", "in"}).status, 0);
    EXPECT_EQ(ReadFile(s_ / "out"), GnuSort(s_, input, "-k1,1"));
    EXPECT_EQ(ReadFile(s_ / "victim"), "kept\n");
    std::vector<std::string> kept{dead + "-1", live, "temp-0"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(TempFiles(), kept);
}

// Sorting a file onto itself, killed at any point, leaves the input whole or
// the sorted output whole; two runs on one output leave one whole result.
TEST_F(Braxile, AKilledOrConcurrentRunNeverCutsTheOutput) {
    const std::string input = MakeInput(150000, 5);
    const std::string sorted = GnuSort(s_, input, "-k1,1");
    const char* env = std::getenv("QOR_KILL_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 6;
    const std::string program = qortest::ToolPath("braxile");
    unsigned seed = 99;
    for (int round = 0; round < rounds; ++round) {
        WriteFile(s_ / "same", input);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(s_.path().c_str()) != 0) ::_exit(120);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("TMPDIR", tmp_.c_str(), 1);
            ::execl(program.c_str(), "braxile", "-o", "same", "same", nullptr);
            ::_exit(121);
        }
        seed = seed * 1103515245 + 12345;
        ::usleep((seed >> 8) % (25000u << (round % 4)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string now = ReadFile(s_ / "same");
        EXPECT_TRUE(now == input || now == sorted) << "round " << round << ": " << now.size();
    }
    // A kill at the moment the output starts to change on disk (a file named
    // after it gets bytes, or the output itself changes): random
    // kill points seldom fall into the short time the output is written.
    {
        WriteFile(s_ / "same", input);
        struct stat before {};
        ASSERT_EQ(::stat((s_ / "same").c_str(), &before), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(s_.path().c_str()) != 0) ::_exit(120);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("TMPDIR", tmp_.c_str(), 1);
            ::execl(program.c_str(), "braxile", "-o", "same", "same", nullptr);
            ::_exit(121);
        }
        const auto writing = [&] {
            struct stat now {};
            if (::stat((s_ / "same").c_str(), &now) != 0 || now.st_ino != before.st_ino ||
                now.st_size != before.st_size || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec)
                return true;
            // Files come and go while it runs: no throwing calls.
            std::error_code ec;
            for (std::filesystem::directory_iterator it(s_.path(), ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (!it->path().filename().string().starts_with("same.")) continue;
                std::error_code sized;
                const auto size = std::filesystem::file_size(it->path(), sized);
                if (!sized && size > 0) return true;
            }
            return false;
        };
        int status = 0;
        bool ended = false;
        while (!writing()) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        const std::string now = ReadFile(s_ / "same");
        EXPECT_TRUE(now == input || now == sorted) << "killed while writing: " << now.size();
    }
    // The next run removes the killed runs' temporary files.
    WriteFile(s_ / "small", "b\na\n");
    ASSERT_EQ(Run({"-o", "same", "small"}).status, 0);
    EXPECT_TRUE(TempFiles().empty());
    for (const auto& e : std::filesystem::directory_iterator(s_.path()))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();

    // Two runs at once on one output: each exits 0 and one whole result stays.
    WriteFile(s_ / "in", input);
    const pid_t a = ::fork();
    if (a == 0) {
        if (::chdir(s_.path().c_str()) != 0) ::_exit(120);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ::execl(program.c_str(), "braxile", "-o", "out", "in", nullptr);
        ::_exit(121);
    }
    EXPECT_EQ(Run({"-o", "out", "in"}).status, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(s_ / "out"), sorted);
}

TEST_F(Braxile, FailuresStopWithoutLeavingTempFiles) {
    std::string input = MakeInput(15000, 4);  // spills
    WriteFile(s_ / "in", input);
    WriteFile(s_ / "plain", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-T", (s_ / "none").string(), "-o", "out", "in"},
         3,
         "Can't create output temporal file " + (s_ / "none").string() + "/temp-"},
        {{"-T", (s_ / "plain").string(), "-o", "out", "in"},
         3,
         "Can't create output temporal file " + (s_ / "plain").string() + "/temp-"},
        {{"-o", "/nonexistent/dir/f", "in"},
         4,
         "Can't create out file /nonexistent/dir/f.\nA problem occurred finishing the sorting.\n"},
        {{"-o", "/dev/full", "in"},
         4,
         "Can't write out file /dev/full.\nA problem occurred finishing the sorting.\n"},
        {{"-o", "out", "."}, 2, "Can't open file for read ..\nCan't initialize.\n"},
    };
    for (const Case& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(TempFiles().empty()) << c.args[1];
    }
    // Small input, nothing spilled: the write error still shows at the close.
    WriteFile(s_ / "small", "b\na\n");
    EXPECT_EQ(Run({"-o", "/dev/full", "small"}).status, 4);
    // No failure cuts an existing output.
    WriteFile(s_ / "out", "old\n");
    EXPECT_EQ(Run({"-T", (s_ / "none").string(), "-o", "out", "in"}).status, 3);
    EXPECT_EQ(ReadFile(s_ / "out"), "old\n");
}

}  // namespace
