/*
 * Checks the guarded allocator from two sides. The QorMem tests run in the test process and look
 * at the size word, the guards and the content around a block. The QorMemTrace tests fork a child
 * through runTraced and judge it by the lines it left in the MEMLOG file or by how it ended, since
 * a damaged guard kills the process that finds it. The expected numbers rest on the block layout
 * of 16 bytes before the user data and 12 after it.
 */
#include "foundation/runtime/qormem.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The trace file is opened once per process, so every trace case runs in a
// child: it sets MEMLOG, runs the body and exits; the parent reads the file.
std::string tempPath(const char* name) {
    // The process id keeps test programs that run side by side from sharing a file.
    return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

struct ChildResult {
    // Raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and their kin.
    int status = 0;
    std::vector<std::string> lines;
};

// fork copies the allocator's state, and MEMLOG is looked up only at a process's first allocator
// call, so the variable has an effect only if the parent has made no such call before. The
// explicit flush is needed because _exit leaves buffered trace lines unwritten. With a null memlog
// no file is read and lines stays empty.
template <typename Body>
ChildResult runTraced(const char* memlog, Body body) {
    ChildResult r;
    pid_t pid = fork();
    if (pid == 0) {
        if (memlog != nullptr)
            setenv("MEMLOG", memlog, 1);
        else
            unsetenv("MEMLOG");
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    waitpid(pid, &r.status, 0);
    if (memlog != nullptr) {
        std::ifstream in(memlog);
        for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    }
    return r;
}

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(QorMem, BlockLayoutAndGuards) {
    auto* p = static_cast<unsigned char*>(QOR_MALLOC(5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    int32_t n;
    // The block starts 16 bytes before the user pointer: 4 bytes of size, then the 12 guard bytes
    // at p - 12. The trailing guard follows the 5 user bytes directly, without padding.
    std::memcpy(&n, p - 16, 4);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::memcmp(p - 12, "DORVEXPALTEN", 12), 0);
    EXPECT_EQ(std::memcmp(p + 5, "DORVEXPALTEN", 12), 0);
    QOR_FREE(p);
}

TEST(QorMem, ReallocKeepsContentBothWays) {
    auto* p = static_cast<char*>(QOR_MALLOC(4));
    std::memcpy(p, "abcd", 4);
    // With its 28 extra bytes this block exceeds the 2560 of the largest size class, so growing
    // goes through the system's realloc, while shrinking to 2 copies into a block of a small
    // class.
    p = static_cast<char*>(QOR_REALLOC(p, 4000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
    std::memset(p + 4, 'x', 3996);
    p = static_cast<char*>(QOR_REALLOC(p, 2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "ab", 2), 0);
    EXPECT_EQ(std::memcmp(p + 2, "DORVEXPALTEN", 12), 0);
    QOR_FREE(p);
    void* fresh = QOR_REALLOC(nullptr, 8);
    ASSERT_NE(fresh, nullptr);
    QOR_FREE(fresh);
}

TEST(QorMem, CallocZeroes) {
    auto* p = static_cast<unsigned char*>(QOR_CALLOC(7, 9));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(p[i], 0);
    QOR_FREE(p);
}

// Freed small blocks are handed out again: a reused block is stamped anew
// (size and both guards), zeroed for calloc, and resizes keep the content
// whether they stay in the block or move to one of another size.
TEST(QorMem, ReusedBlocksAreWholeAgain) {
    std::vector<unsigned char*> blocks;
    for (int round = 0; round < 3; ++round) {
        // With 28 bytes added these become 29, 48, 68, 128 and 1024, which fall in five different
        // size classes, so from the second round on each can be served from its own free list.
        for (size_t n : {1u, 20u, 40u, 100u, 996u}) {
            auto* p = static_cast<unsigned char*>(QOR_CALLOC(1, n));
            ASSERT_NE(p, nullptr);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << n << " at " << i;
            int32_t size;
            std::memcpy(&size, p - 16, 4);
            EXPECT_EQ(size, static_cast<int32_t>(n));
            EXPECT_EQ(std::memcmp(p - 12, "DORVEXPALTEN", 12), 0);
            EXPECT_EQ(std::memcmp(p + n, "DORVEXPALTEN", 12), 0);
            // Dirties the block before it is freed, so that the zero check of the next round
            // proves the clearing and not fresh memory.
            std::memset(p, 0xAB, n);
            blocks.push_back(p);
        }
        for (unsigned char* p : blocks) QOR_FREE(p);
        blocks.clear();
    }
    auto* p = static_cast<unsigned char*>(QOR_MALLOC(30));
    std::memset(p, 'r', 30);
    // From 30, a resize to 31 stays in the same 64-byte class; 60 and 500 move to other classes,
    // 3000 leaves the classes for the system allocator and 17 comes back into one. The sanitizer
    // build has no classes and resizes through the system each time.
    for (size_t n : {31u, 60u, 500u, 3000u, 17u}) {
        p = static_cast<unsigned char*>(QOR_REALLOC(p, n));
        ASSERT_NE(p, nullptr);
        // 17 is the smallest size in the list, so these bytes must survive each step.
        for (size_t i = 0; i < 17; ++i) ASSERT_EQ(p[i], 'r') << n;
        EXPECT_EQ(std::memcmp(p + n, "DORVEXPALTEN", 12), 0);
        std::memset(p, 'r', n);
    }
    QOR_FREE(p);
}

TEST(QorMem, UnrepresentableSizesGiveNull) {
    constexpr size_t max32 = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(QOR_MALLOC(SIZE_MAX), nullptr);
    EXPECT_EQ(QOR_MALLOC(SIZE_MAX - 10), nullptr);  // n + 28 wraps
    EXPECT_EQ(QOR_MALLOC(size_t{1} << 31), nullptr);
    // The largest user size is max32 - 28, as size and overhead together must fit in an int32_t;
    // this is one byte more.
    EXPECT_EQ(QOR_MALLOC(max32 - 27), nullptr);
    EXPECT_EQ(QOR_CALLOC(SIZE_MAX / 2, 3), nullptr);  // count * size wraps
    // The product, 2^32, does not wrap in a 64-bit size_t and is refused by the size limit
    // instead.
    EXPECT_EQ(QOR_CALLOC(1 << 16, 1 << 16), nullptr);
    void* p = QOR_MALLOC(16);
    std::memset(p, 'q', 16);
    EXPECT_EQ(QOR_REALLOC(p, SIZE_MAX), nullptr);
    // The old block is untouched and still frees cleanly.
    EXPECT_EQ(static_cast<char*>(p)[15], 'q');
    QOR_FREE(p);
}

TEST(QorMem, StrdupAndExists) {
    char* s = qor_strdup("hello");
    EXPECT_STREQ(s, "hello");
    QOR_FREE(s);
    EXPECT_EQ(qor_strdup(nullptr), nullptr);
    EXPECT_EQ(exists("/proc/self/status"), 1);
    EXPECT_EQ(exists("/no/such/file"), 0);
    EXPECT_EQ(exists(nullptr), 0);
}

TEST(QorMemTrace, GoldenLines) {
    std::string path = tempPath("memlog_golden");
    ChildResult r = runTraced(path.c_str(), [] {
        void* a = qor_malloc(10, QOR_ALLOC_TAG, "one.cpp", 11);
        void* b = qor_calloc(3, 4, QOR_ALLOC_TAG, "two.cpp", 22);
        // 10 and 20 bytes give totals of 38 and 48, both in the 48-byte class, so the block may
        // stay where it is; the R line is written all the same.
        void* c = qor_realloc(a, 20, QOR_ALLOC_TAG, "one.cpp", 33);
        qor_free(b, 0x1234, "two.cpp", 44);  // untrusted tag
        qor_free(nullptr, QOR_ALLOC_TAG, "one.cpp", 55);
        qor_free(c, QOR_ALLOC_TAG, "one.cpp", 66);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    ASSERT_EQ(r.lines.size(), 9u);
    EXPECT_EQ(r.lines[0], "S 0 one.cpp");
    auto m = fields(r.lines[1]);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], "M");
    EXPECT_EQ(m[1], "10");
    EXPECT_EQ(m[3], "0");
    EXPECT_EQ(m[4], "11");
    EXPECT_EQ(r.lines[2], "S 1 two.cpp");
    auto c = fields(r.lines[3]);
    EXPECT_EQ(c[0], "C");
    EXPECT_EQ(c[1], "12");
    EXPECT_EQ(c[3], "1");
    auto re = fields(r.lines[4]);
    ASSERT_EQ(re.size(), 6u);
    EXPECT_EQ(re[0], "R");
    EXPECT_EQ(re[1], m[2]);  // old pointer
    EXPECT_EQ(re[2], "20");
    EXPECT_EQ(re[4], "0");
    EXPECT_EQ(re[5], "33");
    EXPECT_EQ(r.lines[5], "S 2 ???");
    auto f = fields(r.lines[6]);
    EXPECT_EQ(f[0], "F");
    EXPECT_EQ(f[1], c[2]);
    EXPECT_EQ(f[2], "2");
    EXPECT_EQ(f[3], "0");
    // Freeing null is still traced, with address 0, before the call returns early.
    EXPECT_EQ(r.lines[7], "F 0 0 55");
    auto last = fields(r.lines[8]);
    EXPECT_EQ(last[1], re[3]);  // the realloc's new pointer
    std::remove(path.c_str());
}

TEST(QorMemTrace, FailedAllocationIsTracedWithNull) {
    std::string path = tempPath("memlog_fail");
    ChildResult r =
        runTraced(path.c_str(), [] { (void)qor_malloc(SIZE_MAX, QOR_ALLOC_TAG, "big.cpp", 7); });
    ASSERT_GE(r.lines.size(), 2u);
    auto m = fields(r.lines[1]);
    EXPECT_EQ(m[0], "M");
    EXPECT_EQ(m[2], "0");
    std::remove(path.c_str());
}

TEST(QorMemTrace, NoFileWithoutMemlog) {
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        std::string dir = tempPath("memlog_none");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ChildResult r = runTraced(nullptr, [&] {
            if (value != nullptr) setenv("MEMLOG", value, 1);
            // A trace file opened under a stray relative name would land in this folder, and rmdir
            // would then fail because it is not empty.
            if (chdir(dir.c_str()) != 0) _exit(2);
            QOR_FREE(QOR_MALLOC(3));
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        EXPECT_EQ(rmdir(dir.c_str()), 0) << "the folder should still be empty";
    }
}

// A damaged guard stops the process with SIGSEGV after the E line. Run with
// ASan's own SEGV handler off so the signal is seen as it is.
struct GuardCase {
    int offset;  // byte written relative to the block
    const char* text;
};

TEST(QorMemTrace, DamagedGuardStopsWithSegv) {
    // For a block of 8 bytes, offset 8 is the first byte of the trailing guard and -1 the last
    // byte of the leading one.
    for (GuardCase gc :
         {GuardCase{8, "Trailing Magic corrupted"}, GuardCase{-1, "Leading Magic corrupted"}}) {
        std::string path = tempPath("memlog_guard");
        ChildResult r = runTraced(path.c_str(), [gc] {
            auto* p = static_cast<char*>(qor_malloc(8, QOR_ALLOC_TAG, "bad.cpp", 3));
            p[gc.offset] = '!';
            signal(SIGSEGV, SIG_DFL);
            qor_free(p, QOR_ALLOC_TAG, "bad.cpp", 9);
        });
        ASSERT_TRUE(WIFSIGNALED(r.status)) << gc.text;
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        ASSERT_GE(r.lines.size(), 4u);
        // The text number is announced just before the E line that uses it. It is 1 because
        // bad.cpp already took 0.
        EXPECT_EQ(r.lines[r.lines.size() - 2], std::string("S 1 ") + gc.text);
        auto e = fields(r.lines.back());
        EXPECT_EQ(e[0], "E");
        EXPECT_EQ(e[2], "0");
        EXPECT_EQ(e[3], "9");
        EXPECT_EQ(e[4], "1");
        std::remove(path.c_str());
    }
}

TEST(QorMemTrace, ReturningSegvHandlerStillStops) {
    ChildResult r = runTraced(nullptr, [] {
        // With the signal ignored, raise returns and the allocator goes on to abort, so the child
        // ends with SIGABRT and not with exit code 0.
        signal(SIGSEGV, SIG_IGN);
        auto* p = static_cast<char*>(QOR_MALLOC(4));
        p[4] = 0;
        QOR_FREE(p);
        _exit(0);  // never reached
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
}

}  // namespace
