/*
 * Checks the file, stream and bin log devices by opening them on files in a scratch folder,
 * writing records and reading the files back. A successful open fills an opaque state pointer,
 * which the later writes and the close must be given. putEvent supplies a record that is fixed but
 * for its event number and text, so whole lines can be compared. The bin tests extend the same
 * fixture and follow a log as it is moved to numbered files beside it. Two tests fork a child, one
 * to show who may move the log, the other to keep a file size limit out of the test process.
 */
#include "foundation/runtime/qorlogdev.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorlog.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr time_t kFixedTime = 978404645;  // 2001-01-02 03:04:05 UTC

// Returns the file byte for byte. A file that cannot be opened gives the same empty string as an
// empty one, so a test that needs the file to exist has to ask that separately.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// device opens it.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A last line without a newline still counts, and an empty file gives no lines.
std::vector<std::string> linesOf(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// With event 7 and text "one" the record reads P261M1V1.0L5A2S0E7:one after the time, which shows
// where each argument lands; the source name x.cpp does not appear in it. The device's return
// value is passed on: 0 when the record was written, 8 when the write failed.
int putEvent(QORLogWriteFn write, void* state, long event, const char* text = "r") {
    return write(kFixedTime, 261, 1, "x.cpp", "1.0", 5, 2, 0, event, text, state);
}

class DeviceTest : public testing::Test {
  protected:
    // Declared before dir_, since members are initialised in order of declaration and dir_ takes
    // its path from here.
    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path();
};

TEST_F(DeviceTest, FileDeviceTruncatesOrUsesTheGivenMode) {
    fs::path path = dir_ / "file.log";
    writeFile(path, "old\n");
    void* state = nullptr;
    // The first argument tells how the second is read: 1 means a plain path, whose old content is
    // dropped, and 2 means a QORLogFileArgs that brings its own open mode.
    ASSERT_EQ(OpenLogFile(1, const_cast<char*>(path.c_str()), &state), 0);
    // The file device's state is a stdio stream, so its descriptor can be asked for. Close-on-exec
    // keeps the open log from being inherited by programs this process starts.
    EXPECT_EQ(fcntl(fileno(static_cast<FILE*>(state)), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(putEvent(WriteToFile, state, 7, "one"), 0);
    // Flushed per record: readable before the close.
    EXPECT_EQ(Read(path), "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E7:one\n");
    CloseLogFile(0, nullptr, state);

    QORLogFileArgs append{path.c_str(), "a"};
    ASSERT_EQ(OpenLogFile(2, &append, &state), 0);
    putEvent(WriteToFile, state, 8, "two");
    CloseLogFile(0, nullptr, state);
    EXPECT_EQ(linesOf(path).size(), 2u);

    // A first argument of 3 is refused, and a folder that does not exist fails with the same code
    // 8.
    EXPECT_EQ(OpenLogFile(3, const_cast<char*>(path.c_str()), &state), 8);
    EXPECT_EQ(OpenLogFile(1, const_cast<char*>((dir_ / "no/such.log").c_str()), &state), 8);
}

TEST_F(DeviceTest, StreamDeviceValidatesAndLeavesTheStreamOpen) {
    fs::path path = dir_ / "stream.log";
    FILE* f = std::fopen(path.c_str(), "w");
    void* state = nullptr;
    ASSERT_EQ(OpenStreamLog(0, f, &state), 0);
    putEvent(WriteToStreamLog, state, 3, "rec");
    CloseStreamLog(0, nullptr, state);
    // The caller opened the stream and still owns it, so a write after the device's close must
    // succeed and the fclose is left to the caller.
    EXPECT_GE(std::fputs("still open\n", f), 0);
    std::fclose(f);
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{
                                 "QORLOG, Validation test of stream",
                                 "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E3:rec", "still open"}));

    FILE* readOnly = std::fopen(path.c_str(), "r");
    // Opening the device writes a validation line, which a stream opened with "r" cannot take, so
    // the open itself fails and not the first record.
    EXPECT_EQ(OpenStreamLog(0, readOnly, &state), 8);
    std::fclose(readOnly);
}

// Bins are named by adding a digit from 0 to 9 to the log's own path, so agent.log is saved as
// agent.log0, agent.log1 and so on.
class BinTest : public DeviceTest {
  protected:
    fs::path Log() const { return dir_ / "agent.log"; }
    fs::path BinPath(int i) const { return dir_ / ("agent.log" + std::to_string(i)); }
    // args is gone when this returns, while path_ lives as long as the fixture, so the device must
    // not need args for its later writes. The check is an EXPECT because gtest's ASSERT macros
    // need a function that returns void.
    void* OpenBin(int maxRecords) {
        QORBinLogArgs args{path_.c_str(), maxRecords};
        void* state = nullptr;
        EXPECT_EQ(OpenBinLog(0, &args, &state), 0);
        return state;
    }
    // A larger secondsAgo makes an older file. The extra hour puts it before whatever the test
    // itself writes.
    void SetMtime(const fs::path& p, int secondsAgo) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) -
                                   std::chrono::seconds(secondsAgo));
    }
    std::string path_ = "";
    void SetUp() override {
        DeviceTest::SetUp();
        path_ = Log().string();
    }
};

TEST_F(BinTest, OldLogGoesToTheFirstFreeBinThenRoundRobin) {
    for (int i = 0; i < 3; ++i) writeFile(BinPath(i), "bin" + std::to_string(i));
    writeFile(Log(), "previous run\n");
    // Bins 0 to 2 exist, so the open saves the old log in bin 3 and the index, which names the bin
    // of the next save, becomes 4. With a maximum of 2, the second write moves the log to bin 4
    // and the index to 5.
    void* s = OpenBin(2);
    EXPECT_EQ(Read(BinPath(3)), "previous run\n");
    EXPECT_EQ(Read(Log()), "");
    EXPECT_EQ(_BinDeviceGetBinindex(s), 4);
    putEvent(WriteToBinLog, s, 1);
    putEvent(WriteToBinLog, s, 2);
    EXPECT_EQ(linesOf(BinPath(4)).size(), 2u);
    EXPECT_EQ(_BinDeviceGetBinindex(s), 5);
    EXPECT_EQ(Read(BinPath(0)), "bin0");
    CloseBinLog(0, nullptr, s);
}

TEST_F(BinTest, AllBinsTakenOverwritesTheOldestThroughTheTemporaryFile) {
    const int ages[10] = {50, 40, 30, 20, 10, 60, 90, 80, 70, 5};  // bin 6 is the oldest
    for (int i = 0; i < 10; ++i) {
        writeFile(BinPath(i), "bin" + std::to_string(i));
        // Set after the write, which would otherwise refresh the time.
        SetMtime(BinPath(i), ages[i]);
    }
    writeFile(Log(), "previous run\n");
    void* s = OpenBin(2000);
    EXPECT_EQ(Read(BinPath(6)), "previous run\n");
    // The temporary file may exist only while the bin is being replaced, and must be gone once the
    // open has returned.
    EXPECT_FALSE(fs::exists(path_ + "_tmp"));
    for (int i = 0; i < 10; ++i) {
        // The content names its own bin, so this also shows that no other bin was shifted or
        // swapped.
        if (i != 6) {
            EXPECT_EQ(Read(BinPath(i)), "bin" + std::to_string(i));
        }
    }
    EXPECT_EQ(_BinDeviceGetBinindex(s), 7);
    CloseBinLog(0, nullptr, s);
}

TEST_F(BinTest, EqualTimesPickTheLowestBin) {
    for (int i = 0; i < 10; ++i) {
        writeFile(BinPath(i), "bin");
        SetMtime(BinPath(i), 0);
    }
    writeFile(Log(), "previous run\n");
    void* s = OpenBin(10);
    // With all ten bins taken and about equally old, the save lands in bin 0 and the index goes on
    // to 1.
    EXPECT_EQ(Read(BinPath(0)), "previous run\n");
    EXPECT_EQ(_BinDeviceGetBinindex(s), 1);
    CloseBinLog(0, nullptr, s);
}

TEST_F(BinTest, TheMaximumRecordIsTheLastInItsFile) {
    void* s = OpenBin(3);
    for (int r = 1; r <= 3; ++r) {
        putEvent(WriteToBinLog, s, r);
        // The count runs 1, 2, 0: the third write itself moves the file away and does not leave
        // that to the fourth.
        EXPECT_EQ(_BinDeviceGetMsgcnt(s), r % 3);
    }
    ASSERT_EQ(linesOf(BinPath(0)).size(), 3u);
    EXPECT_EQ(Read(Log()), "");
    putEvent(WriteToBinLog, s, 4);
    EXPECT_EQ(linesOf(Log()),
              (std::vector<std::string>{"<20010102 03:04:05 utc> P261M1V1.0L5A2S0E4:r"}));
    // Records 5 and 6 complete bin 1, and 7 to 9 fill bin 2, so their last lines are events 6 and
    // 9.
    for (int r = 5; r <= 9; ++r) putEvent(WriteToBinLog, s, r);
    EXPECT_EQ(linesOf(BinPath(1)).back(), "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E6:r");
    EXPECT_EQ(linesOf(BinPath(2)).back(), "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E9:r");
    CloseBinLog(0, nullptr, s);
}

// A forked child that logs (a job whose exec failed) must not move the
// parent's open file into a bin: the parent would later save its own
// successor over it.
TEST_F(BinTest, OnlyTheOpeningProcessRotates) {
    void* s = OpenBin(2);
    putEvent(WriteToBinLog, s, 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's copy of the count reaches 2 here, yet it may only append. _exit flushes no
        // stdio buffers, so the line must be in the file when the write returns.
        putEvent(WriteToBinLog, s, 2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(fs::exists(BinPath(0)));
    EXPECT_EQ(linesOf(Log()).size(), 2u);
    // The parent's own count decides when it moves the file on.
    putEvent(WriteToBinLog, s, 3);
    // The parent had counted one record, so this write is its second and moves the file, which
    // holds three lines because the child's is among them.
    EXPECT_EQ(linesOf(BinPath(0)).size(), 3u);
    EXPECT_EQ(Read(Log()), "");
    CloseBinLog(0, nullptr, s);
}

TEST_F(BinTest, MissingFolderFailsTheOpen) {
    std::string path = (dir_ / "no" / "agent.log").string();
    QORBinLogArgs args{path.c_str(), 10};
    void* state = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenBinLog(0, &args, &state), 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open \"" + path + "\" for writing; does the whole path exist?\n");
}

// A failed save is told in the log itself with the next record.
TEST_F(BinTest, FailedSaveIsLoggedBeforeTheNextRecord) {
    // The bin names are one character longer than a file name may be.
    std::string name(255, 'n');
    // A file name may have 255 bytes on the usual Linux file systems, so the log can be created
    // while a bin digit makes 256 and fails for each bin.
    std::string path = (dir_ / name).string();
    writeFile(path, "previous run\n");
    QORLogInit();
    if (const char* built = std::getenv("defaultMSGDir")) QORMsgFileOpen(built, 261, 1);
    QORBinLogArgs args{path.c_str(), 2000};
    QORLog* log = nullptr;
    ASSERT_EQ(QORLogOpen(&log, "bin", 0, &args, OpenBinLog, WriteToBinLog, CloseBinLog), 0);
    QORLogExit();
    std::vector<std::string> lines = linesOf(path);
    // An ASSERT, since the checks below index the first three lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "previous run");
    EXPECT_NE(lines[1].find("A5S0E50:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Could not save log " + path +
                            " from previous run in a bin, because all bins returned errors. "
                            "Appending to old log."),
              std::string::npos);
    EXPECT_NE(lines[2].find("A5S0E10:"), std::string::npos) << lines[2];
}

// A newline in a parameter (a user or file name from outside) cannot end the
// record and write a forged one: control characters are written escaped.
TEST_F(DeviceTest, ControlCharactersCannotForgeARecord) {
    const fs::path path = dir_ / "file.log";
    void* state = nullptr;
    ASSERT_EQ(OpenLogFile(1, const_cast<char*>(path.c_str()), &state), 0);
    // The text after the newline has the form of a complete record, so written raw it would read
    // as a second, genuine line.
    const std::string forged = "bob\n<20010102 03:04:05 utc> P261M1V1.0L5A2S0E99:root logged in";
    putEvent(WriteToFile, state, 7, ("login by " + forged + "\r\t\x01\x7f").c_str());
    CloseLogFile(0, nullptr, state);
    EXPECT_EQ(linesOf(path),
              std::vector<std::string>{
                  "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E7:login by bob\\n<20010102 "
                  "03:04:05 utc> P261M1V1.0L5A2S0E99:root logged in\\r\\t\\x01\\x7f"});
}

// Log files are 0640 whatever the umask: no other user reads, or writes, the
// audit log. Bins are the same files moved.
TEST_F(DeviceTest, LogFilesAreOwnerAndGroupOnlyWhateverTheUmask) {
    const auto kLogMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    // Mask 0 would leave a file too open if the mode came from the defaults, 022 takes nothing
    // from 0640, and 077 would cut it to 0600. The mask is part of each name because an existing
    // file would keep its old mode.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        const fs::path file = dir_ / ("file" + std::to_string(mask));
        const fs::path bin = dir_ / ("bin" + std::to_string(mask));
        void* state = nullptr;
        EXPECT_EQ(OpenLogFile(1, const_cast<char*>(file.c_str()), &state), 0);
        CloseLogFile(0, nullptr, state);
        // A maximum of 1 moves the log to bin 0 with the first record, so both the bin and the log
        // opened after it can be checked.
        QORBinLogArgs args{bin.c_str(), 1};
        ASSERT_EQ(OpenBinLog(0, &args, &state), 0);
        putEvent(WriteToBinLog, state, 1);
        CloseBinLog(0, nullptr, state);
        ::umask(old);
        EXPECT_EQ(fs::status(file).permissions(), kLogMode);
        EXPECT_EQ(fs::status(bin).permissions(), kLogMode);
        EXPECT_EQ(fs::status(bin.string() + "0").permissions(), kLogMode);
    }
}

// A link planted at a log's path is refused, never followed: its target
// keeps its bytes.
TEST_F(DeviceTest, PlantedLinkAtTheLogPathIsRefused) {
    const fs::path victim = dir_ / "victim";
    writeFile(victim, "precious\n");
    const fs::path link = dir_ / "file.log";
    fs::create_symlink(victim, link);
    void* state = nullptr;
    EXPECT_EQ(OpenLogFile(1, const_cast<char*>(link.c_str()), &state), 8);
    QORLogFileArgs append{link.c_str(), "a"};
    EXPECT_EQ(OpenLogFile(2, &append, &state), 8);
    EXPECT_EQ(Read(victim), "precious\n");
}

// On a full disk a record reaches the file whole or not at all: what a
// failed write left is cut back, so the next record is not glued to it. The
// disk fills up through a file size limit in a child process.
TEST_F(DeviceTest, RecordsAreWholeOrAbsentOnAFullDisk) {
    for (const bool bin : {false, true}) {
        SCOPED_TRACE(bin ? "bin" : "file");
        const fs::path path = dir_ / (bin ? "bin.log" : "file.log");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit code, a different one for each step, because a gtest
        // failure in it would not reach the parent. SIGXFSZ is ignored since its default action
        // would kill the child, where the write should fail instead.
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            void* state = nullptr;
            QORBinLogArgs args{path.c_str(), 1000};
            QORLogWriteFn write = bin ? WriteToBinLog : WriteToFile;
            if ((bin ? OpenBinLog(0, &args, &state)
                     : OpenLogFile(1, const_cast<char*>(path.c_str()), &state)) != 0)
                ::_exit(2);
            if (putEvent(write, state, 1, "fits") != 0) ::_exit(3);
            // Room for a few more bytes only: the next record is cut by the kernel.
            struct rlimit limit {};
            // The first record takes 48 bytes, so the limit is 68. The second needs 72 and is cut
            // after 20, within its header.
            limit.rlim_cur = static_cast<rlim_t>(fs::file_size(path) + 20);
            // Only the soft limit is lowered; with the hard one left open the child may raise it
            // again below.
            limit.rlim_max = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
            if (putEvent(write, state, 2, "does not fit in what is left") != 8) ::_exit(5);
            limit.rlim_cur = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(6);
            if (putEvent(write, state, 3, "after space returned") != 0) ::_exit(7);
            bin ? CloseBinLog(0, nullptr, state) : CloseLogFile(0, nullptr, state);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        // Nothing of record 2 is left, and record 3 starts on a line of its own.
        EXPECT_EQ(linesOf(path),
                  (std::vector<std::string>{
                      "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E1:fits",
                      "<20010102 03:04:05 utc> P261M1V1.0L5A2S0E3:after space returned"}));
    }
}

}  // namespace
