/*
 * Checks file replacement and guarded opening against real files, links, devices and a full disk.
 * Each test works in its own scratch folder and judges a replacement by three things: the returned
 * code, the content found at the target, and the number of entries left in the folder. That count
 * is what reveals a forgotten temporary, so a test must account for each file it creates itself.
 */
#include "foundation/runtime/qorfile.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/smallfs.h"

namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(ReplaceFile, PutsTheNewFileInPlaceWithItsModeWhateverTheUmask) {
    qortest::Scratch dir;
    const std::string path = dir.file("out");
    qortest::WriteFile(path, "old");
    // With this umask a plain open would cut 0644 to 0600, so the mode check below passes only if
    // the mode is set separately. The old umask is restored before any check that could end the
    // test.
    const mode_t old = ::umask(0077);
    EXPECT_EQ(
        qor::ReplaceFile(path.c_str(), 0644, [](FILE* f) { return std::fputs("new", f) >= 0; }), 0);
    ::umask(old);
    EXPECT_EQ(qortest::ReadFile(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, AFailingWriterLeavesTheOldFileAndNoTemporary) {
    qortest::Scratch dir;
    const std::string path = dir.file("out");
    qortest::WriteFile(path, "old");
    EXPECT_EQ(qor::ReplaceFile(path.c_str(), 0600,
                               [](FILE* f) {
                                   // This text reaches only the temporary, which goes when the
                                   // writer returns false.
                                   std::fputs("half", f);
                                   return false;
                               }),
              ECANCELED);
    EXPECT_EQ(qortest::ReadFile(path), "old");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, RefusesAFolderAndWritesADeviceDirectly) {
    qortest::Scratch dir;
    // Open fails first, so the writer is not run.
    EXPECT_EQ(qor::ReplaceFile(dir.path().c_str(), 0600, [](FILE*) { return true; }), EISDIR);
    EXPECT_EQ(qor::ReplaceFile("/dev/null", 0600, [](FILE* f) { return std::fputs("x", f) >= 0; }),
              0);
    // A rename over the device would have left a regular file here.
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(ReplaceFile, RefusesALinkToAFileAndFollowsOneToADevice) {
    qortest::Scratch dir;
    const std::string target = dir.file("target"), link = dir.file("link");
    qortest::WriteFile(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(
        qor::ReplaceFile(link.c_str(), 0600, [](FILE* f) { return std::fputs("new", f) >= 0; }),
        ELOOP);
    EXPECT_EQ(qortest::ReadFile(target), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    // The target does not exist, so stat fails; the link must still be refused rather than its
    // target created.
    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(qor::ReplaceFile(dangling.c_str(), 0600, [](FILE*) { return true; }), ELOOP);
    EXPECT_FALSE(fs::exists(dir.file("nothing")));
    const std::string device = dir.file("device");
    ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
    EXPECT_EQ(
        qor::ReplaceFile(device.c_str(), 0600, [](FILE* f) { return std::fputs("x", f) >= 0; }), 0);
    EXPECT_TRUE(fs::is_symlink(device));
}

// A kill while writing leaves a temporary; the next run removes it, but
// never one of a run still alive.
TEST(ReplaceFile, RemovesTheTemporariesOfDeadRunsOnly) {
    qortest::Scratch dir;
    const std::string path = dir.file("out");
    // The temporary must carry the id of another process that has ended, hence a real child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qor::ReplacingFile out;
        if (out.Open(path.c_str(), 0600) != 0) ::_exit(1);
        std::fputs("cut", out.stream());
        std::fflush(out.stream());
        ::_exit(0);  // no destructor runs: as a kill would leave it
    }
    int status = 0;
    // Reaping matters here: an ended child that has not been waited for still answers signal 0,
    // and its temporary would be taken for a live one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Shares the "out." prefix but lacks the ".part" ending, so the cleanup must pass it by.
    const std::string unrelated = dir.file("out.note");
    qortest::WriteFile(unrelated, "x");
    EXPECT_EQ(entries(dir.path()), 2u);  // the dead run's temporary and the note
    qor::ReplacingFile mine;
    ASSERT_EQ(mine.Open(path.c_str(), 0600), 0);  // removes the dead run's
    EXPECT_EQ(entries(dir.path()), 2u);           // mine and the note
    // The temporary of mine carries this process's own id, which the cleanup skips.
    qor::RemoveStaleTemporaries(path.c_str());
    EXPECT_EQ(entries(dir.path()), 2u);  // a live run's stays
    EXPECT_EQ(mine.Commit(), 0);
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST(ReplaceFile, AFullDiskLeavesTheOldFileWhole) {
    qortest::Scratch dir;
    qortest::OnSmallTmpfs(dir.path(), [](std::string& fail) {
        qortest::WriteFile("out", std::string(1000, 'o'));
        const std::string big(64 * 1024, 'n');
        // The error may show in fwrite, giving ECANCELED, or only in Commit's flush or sync,
        // giving another code; the test asks only for a result other than 0.
        const int rc = qor::ReplaceFile("out", 0600, [&](FILE* f) {
            // Eight blocks of 64 KiB make 512 KiB, meant to be more than the small file system
            // holds.
            for (int i = 0; i < 8; ++i)
                if (std::fwrite(big.data(), 1, big.size(), f) != big.size()) return false;
            return true;
        });
        if (rc == 0) fail += "a write past the disk's end reported success\n";
        if (qortest::ReadFile("out") != std::string(1000, 'o')) fail += "the old file changed\n";
        if (entries(".") != 1) fail += "a temporary stayed\n";
    });
}

TEST(OpenForReading, RefusesWhatIsNotARegularFile) {
    qortest::Scratch dir;
    const std::string fifo = dir.file("fifo"), file = dir.file("file");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qortest::WriteFile(file, "text");
    EXPECT_FALSE(qor::OpenForReading(dir.path().c_str()));
    // Read right after the call it belongs to, since the later opens overwrite errno.
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(qor::OpenForReading(fifo.c_str()));  // and does not block
    EXPECT_FALSE(qor::OpenForReading("/dev/zero"));
    EXPECT_FALSE(qor::OpenForReading(dir.file("missing").c_str()));
    qor::File f = qor::OpenForReading(file.c_str());
    ASSERT_TRUE(f);
    char buf[8] = {};
    // Eight bytes are asked for and the file holds four, so a count of 4 shows the read stopped at
    // its end.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f.get()), 4u);
    EXPECT_TRUE(f.Close());
    // The extra "." spells the path differently, so comparing the text alone would fail.
    EXPECT_TRUE(qor::SameFile(file.c_str(), (dir.path() / "." / "file").c_str()));
    EXPECT_FALSE(qor::SameFile(file.c_str(), fifo.c_str()));
}

}  // namespace
