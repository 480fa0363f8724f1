/*
 * Tests the stream layer and its gzip method on real files, with the gzip and zcat programs and
 * stdio as references. Each test gets its own directory and a fresh registration of "gzipfile",
 * and the teardown empties the method list, which is shared by the process. Most tests write a
 * file with put() and read it back through a stream or a shell command. The last one covers the
 * order and removal of methods.
 */
#include "tools/common/zipstrm.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/common/zlibstrm.h"

namespace fs = std::filesystem;

namespace {

class ZipStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        // The process id and the test name keep tests that run at the same time out of each
        // other's files.
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("zipstrm_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Adds an entry each time, so without the CompressorListFree in TearDown entries would
        // pile up from test to test.
        ASSERT_EQ(ZLibStreamInit(), 0);
    }
    void TearDown() override {
        CompressorListFree();
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A failed ASSERT_NE leaves only this helper; the calling test goes on.
    static void put(const std::string& method, const std::string& file, const std::string& bytes) {
        ZipStream* s = ZipStreamOpen(method.c_str(), "wb", file.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ZipStreamWrite(s, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(ZipStreamClose(s), 0);
    }
    static std::string slurp(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Standard output of a shell command.
    static std::string run(const std::string& command) {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        // A non-zero exit fails the test and shows the command. For a pipeline or a list the shell
        // decides the status.
        EXPECT_EQ(::pclose(p), 0) << command;
        return out;
    }

    fs::path dir_;
};

std::string sample() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + " of the sample\n";
    // The length is given because the text starts with a zero byte, which would otherwise end it:
    // 3 bytes and the 12 of " binary tail" make 15.
    s += std::string("\0\x01\xff binary tail", 15);
    return s;
}

TEST_F(ZipStreams, GzipMembersReadByGzipAndZcat) {
    const std::string bytes = sample();
    put("gzipfile", path("m.gz"), bytes);
    EXPECT_NE(slurp(path("m.gz")), bytes);  // really compressed
    EXPECT_EQ(run("gzip -dc " + path("m.gz")), bytes);
    EXPECT_EQ(run("zcat " + path("m.gz")), bytes);
    EXPECT_EQ(run("gzip -t " + path("m.gz") + " && echo ok"), "ok\n");
}

TEST_F(ZipStreams, ReadsWhatGzipWrote) {
    const std::string bytes = sample();
    put("none", path("plain"), bytes);
    run("gzip -6 -c " + path("plain") + " > " + path("g.gz"));
    ZipStream* s = ZipStreamOpen("gzipfile", "rb", path("g.gz").c_str());
    ASSERT_NE(s, nullptr);
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(ZipStreamRead(s, back.data(), back.size()), 0);
    EXPECT_EQ(back, bytes);
    // The read above took exactly the data, so the end shows only when one more byte is asked for.
    char one;
    EXPECT_EQ(ZipStreamRead(s, &one, 1), 1);
    EXPECT_EQ(ZipStreamEnded(s), 1);
    EXPECT_EQ(ZipStreamClose(s), 0);
}

TEST_F(ZipStreams, ShortReadKeepsTheBytes) {
    const std::string bytes(100, 'x');
    for (const char* method : {"none", "gzipfile"}) {
        SCOPED_TRACE(method);
        put(method, path("short"), bytes);
        ZipStream* s = ZipStreamOpen(method, "rb", path("short").c_str());
        ASSERT_NE(s, nullptr);
        char buffer[1024] = {};
        EXPECT_EQ(ZipStreamEnded(s), 0);
        EXPECT_EQ(ZipStreamRead(s, buffer, sizeof buffer), 1);
        // The buffer starts zeroed and is larger than the data, so the string stops after the 100
        // bytes that were read.
        EXPECT_EQ(std::string(buffer), bytes);
        // The short read ran into the end of the data, which is what sets the end state in both
        // stdio and zlib.
        EXPECT_EQ(ZipStreamEnded(s), 1);
        EXPECT_EQ(ZipStreamClose(s), 0);
    }
}

TEST_F(ZipStreams, GetsReadsLinesAsFgets) {
    const std::string bytes = "first\n\n" + std::string(40, 'L') + "\nlast without newline";
    put("none", path("plain"), bytes);
    put("gzipfile", path("gz"), bytes);
    // Size 2 gives one character a call. Size 8 cuts the line of 40 letters into five pieces of 7
    // and a last one of 5 letters and the newline. Size 64 takes each line whole.
    for (int size : {2, 8, 64}) {
        SCOPED_TRACE(size);
        FILE* f = std::fopen(path("plain").c_str(), "rb");
        ZipStream* s = ZipStreamOpen("gzipfile", "rb", path("gz").c_str());
        ASSERT_NE(s, nullptr);
        for (;;) {
            char want[64] = {}, got[64] = {};
            // fgets on the plain copy sets the expected result for each call, the final failing
            // one included.
            const bool more = std::fgets(want, size, f) != nullptr;
            EXPECT_EQ(ZipStreamGets(s, got, size), more ? 0 : 1);
            if (!more) break;
            EXPECT_STREQ(got, want);
        }
        std::fclose(f);
        EXPECT_EQ(ZipStreamClose(s), 0);
    }
}

TEST_F(ZipStreams, PlainFilesReadAsTheyAreThroughGzip) {
    put("none", path("plain"), "not compressed\n");
    ZipStream* s = ZipStreamOpen("gzipfile", "rb", path("plain").c_str());
    ASSERT_NE(s, nullptr);
    char line[64];
    EXPECT_EQ(ZipStreamGets(s, line, sizeof line), 0);
    EXPECT_STREQ(line, "not compressed\n");
    EXPECT_EQ(ZipStreamClose(s), 0);
}

// The descriptors this process has open.
std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    // The listing also shows the descriptor of the directory stream itself. It is taken out before
    // closedir, as dirfd needs the stream open.
    fds.erase(::dirfd(d));
    ::closedir(d);
    return fds;
}

TEST_F(ZipStreams, StreamsAreClosedOnExec) {
    // The file must exist for the first "rb". Later rounds may find it emptied or rewritten by a
    // "wb", which does not matter as only descriptors are looked at.
    put("none", path("f"), "x");
    for (const char* method : {"none", "gzipfile"}) {
        for (const char* mode : {"rb", "wb"}) {
            SCOPED_TRACE(std::string(method) + " " + mode);
            const std::set<int> before = openDescriptors();
            ZipStream* s = ZipStreamOpen(method, mode, path("f").c_str());
            ASSERT_NE(s, nullptr);
            int added = 0;
            for (int fd : openDescriptors()) {
                if (before.count(fd)) continue;
                ++added;
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            }
            // Exactly one new descriptor, so the flag check in the loop cannot pass by finding
            // nothing to check.
            EXPECT_EQ(added, 1);
            EXPECT_EQ(ZipStreamClose(s), 0);
        }
    }
}

int g_fakeOpens = 0;
// Counts its calls and fails, so the counter shows that this entry was picked and a null result
// shows that no older entry is tried after it.
void* fakeOpen(const Compressor*, const char*, const char*) {
    ++g_fakeOpens;
    return nullptr;
}

TEST_F(ZipStreams, RegistryOrder) {
    put("gzipfile", path("m"), "data");
    // The newest registration of a name wins; removing it brings the older back.
    ASSERT_EQ(CompressorListAdd("gzipfile", fakeOpen, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    g_fakeOpens = 0;
    EXPECT_EQ(ZipStreamOpen("gzipfile", "rb", path("m").c_str()), nullptr);
    EXPECT_EQ(g_fakeOpens, 1);
    EXPECT_EQ(CompressorListRemove("gzipfile"), 0);
    // Held by a UniquePtr, so the stream is closed when the test body ends, also after a failed
    // assertion.
    qor::UniquePtr<ZipStream> s{ZipStreamOpen("gzipfile", "rb", path("m").c_str())};
    ASSERT_NE(s, nullptr);
    char buffer[4];
    EXPECT_EQ(ZipStreamRead(s.get(), buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "data");

    // After the exit "none" still works and "gzipfile" is gone; a stream
    // opened before keeps working.
    ZLibStreamExit();
    EXPECT_EQ(ZipStreamOpen("gzipfile", "rb", path("m").c_str()), nullptr);
    // The four bytes are used up, so 1 means the end of the data. The call still runs through the
    // operations copied at opening, although their entry is gone.
    EXPECT_EQ(ZipStreamRead(s.get(), buffer, 1), 1);
    qor::UniquePtr<ZipStream> plain{ZipStreamOpen("none", "rb", path("m").c_str())};
    EXPECT_NE(plain, nullptr);

    // The entry from SetUp was the last one of this name, and ZLibStreamExit has removed it.
    EXPECT_EQ(CompressorListRemove("gzipfile"), 1);
    EXPECT_EQ(CompressorListRemove("none"), 1);
    EXPECT_EQ(CompressorListAdd(nullptr, fakeOpen, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(ZipStreamOpen("none", "rb", path("missing").c_str()), nullptr);
    EXPECT_EQ(ZipStreamOpen("bzip", "rb", path("m").c_str()), nullptr);
}

}  // namespace
