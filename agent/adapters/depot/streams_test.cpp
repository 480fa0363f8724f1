/*
 * Exercises streams and whole-file copies against real files in a scratch folder made anew for
 * each test. Contents are checked by reading the files back, and failures also by what they leave
 * behind: the old target intact and no side files.
 */
#include "agent/adapters/depot/streams.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

// The i / 7 term keeps the pattern from repeating every 256 bytes, so chunks swapped or read at a
// wrong offset show up in a comparison. Byte 7 is (917 + 1) & 0xff = 150.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Side files of copies are named "<target>#XXXXXX".
bool NoSideFiles(const fs::path& dir) {
    // Looks only at the folder's own entries, so a test's own file names must not contain the
    // mark.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find('#') != std::string::npos) return false;
    return true;
}

TEST(Streams, ChunkCountsAndReads) {
    qortest::Scratch dir;
    struct Case {
        size_t size;
        uint64_t chunks;
    };
    // The sizes lie around the chunk boundary: 29999 fits in one chunk, while 30000 fills one and
    // adds an empty second.
    for (const Case c :
         {Case{0, 1}, Case{29999, 1}, Case{30000, 2}, Case{30001, 2}, Case{60000, 3}}) {
        const std::string path = dir.file("f" + std::to_string(c.size));
        const std::string bytes = Bytes(c.size);
        WriteFile(path, bytes);
        qor::UniquePtr<Stream> s{StreamCreate(30000)};
        ASSERT_EQ(StreamOpen(s.get(), path.c_str()), 0);
        EXPECT_EQ(StreamSize(s.get()), c.size);
        EXPECT_EQ(StreamDim(s.get()), c.chunks) << c.size;
        std::string back;
        qor::UniquePtr<Octstr> o{OctstrSetData(nullptr, "", 0)};
        for (uint64_t n = 0; n < c.chunks; ++n) {
            ASSERT_EQ(StreamQueryChunk(s.get(), n, o.get()), 0);
            back.append(reinterpret_cast<const char*>(OctstrGetData(o.get())),
                        static_cast<size_t>(OctstrGetLen(o.get())));
        }
        EXPECT_EQ(back, bytes);
        // o holds only the latest chunk, so this is the length of the last one: 1 for 30001, 0 for
        // 60000.
        EXPECT_EQ(OctstrGetLen(o.get()), static_cast<int32_t>(c.size % 30000));  // last
        EXPECT_EQ(StreamClose(s.get()), 0);
        EXPECT_EQ(StreamClose(s.get()), 1);
    }
}

TEST(Streams, AppendsAndCreatesPrivately) {
    qortest::Scratch dir;
    const std::string path = dir.file("new");
    // The chunk length of 10 does not limit the file: the two appends make 11 bytes.
    qor::UniquePtr<Stream> s{StreamCreate(10)};
    ASSERT_EQ(StreamOpen(s.get(), path.c_str()), 0);
    qor::UniquePtr<Octstr> a{OctstrSetStr("hello ")};
    qor::UniquePtr<Octstr> b{OctstrSetStr("world")};
    EXPECT_EQ(StreamGrowChunk(s.get(), a.get()), 0);
    EXPECT_EQ(StreamGrowChunk(s.get(), b.get()), 0);
    EXPECT_EQ(StreamSize(s.get()), 11u);
    // release gives up ownership first, so the stream is not freed twice. It is still open here,
    // hence 1.
    EXPECT_EQ(StreamDelete(s.release()), 1);
    EXPECT_EQ(ReadFile(path), "hello world");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Streams, NeverOpenThroughALinkOrANonFile) {
    qortest::Scratch dir;
    WriteFile(dir.file("target"), "secret");
    fs::create_symlink(dir.file("target"), dir.file("link"));
    qor::UniquePtr<Stream> s{StreamCreate(10)};
    EXPECT_EQ(StreamOpen(s.get(), dir.file("link").c_str()), 1);
    // A folder cannot be opened for writing, so this fails in open itself, before the file type is
    // looked at.
    EXPECT_EQ(StreamOpen(s.get(), dir.path().c_str()), 1);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(StreamOpen(s.get(), dir.file("fifo").c_str()), 1);  // and did not block
    EXPECT_EQ(ReadFile(dir.file("target")), "secret");
}

TEST(Streams, FileCopyIsWholeAndKeepsTheTargetOnFailure) {
    qortest::Scratch dir;
    const std::string bytes = Bytes(60000);
    WriteFile(dir.file("src"), bytes);
    WriteFile(dir.file("dst"), "old");
    ASSERT_EQ(FileCopy(dir.file("src").c_str(), dir.file("dst").c_str()), 0);
    EXPECT_EQ(ReadFile(dir.file("dst")), bytes);
    // A missing source leaves the existing target as it was.
    WriteFile(dir.file("dst"), "keep");
    // The source is opened before a side file is made, so this failure comes before anything is
    // written.
    EXPECT_EQ(FileCopy(dir.file("missing").c_str(), dir.file("dst").c_str()), 1);
    EXPECT_EQ(ReadFile(dir.file("dst")), "keep");
    // A target folder that cannot be written: 2, nothing left behind.
    EXPECT_EQ(FileCopy(dir.file("src").c_str(), dir.file("nodir/dst").c_str()), 2);
    // A target that must not be replaced.
    EXPECT_EQ(qor::FileCopyFlags(dir.file("src").c_str(), dir.file("dst").c_str(),
                                 qor::kCopyTargetNoReplace),
              2);
    EXPECT_EQ(ReadFile(dir.file("dst")), "keep");
    // Covers the refused replacement as well, where the side file was already complete when the
    // rename failed and had to be removed.
    EXPECT_TRUE(NoSideFiles(dir.path()));
}

TEST(Streams, MoveRenamesForType5AndCopiesOtherwise) {
    qortest::Scratch dir;
    // Type 5 takes the rename, type 1 the copy and delete. The second round finds b left by the
    // first, so it also replaces an existing target.
    for (int32_t type : {5, 1}) {
        WriteFile(dir.file("a"), "payload");
        ASSERT_EQ(FileMoveTyped(dir.file("a").c_str(), dir.file("b").c_str(), type), 0);
        EXPECT_FALSE(fs::exists(dir.file("a")));
        EXPECT_EQ(ReadFile(dir.file("b")), "payload");
    }
    bool ok = true;
    EXPECT_EQ(FileSize(dir.file("b").c_str(), &ok), 7u);
    EXPECT_TRUE(ok);
    // A size of 0 alone could be an empty file; only ok tells that the file is missing.
    EXPECT_EQ(FileSize(dir.file("none").c_str(), &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_NE(FileDelete(dir.file("none").c_str()), 0);
    EXPECT_TRUE(NoSideFiles(dir.path()));
}

TEST(Streams, PassThroughCompression) {
    qor::UniquePtr<Octstr> in{OctstrSetStr("abc")};
    qor::UniquePtr<Octstr> out{OctstrSetData(nullptr, "", 0)};
    const int h = CSCreate();
    // Both directions return one block and leave the bytes as they were, so out can be compared
    // with in directly.
    EXPECT_EQ(CSDeflate(h, in.get(), out.get()), 1);
    EXPECT_EQ(OctstrCmp(in.get(), out.get()), 0);
    EXPECT_EQ(CSInflate(h, in.get(), out.get()), 1);
    EXPECT_EQ(OctstrCmp(in.get(), out.get()), 0);
    CSClose(h);
    CSDelete(h);
}

}  // namespace
