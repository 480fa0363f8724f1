/*
 * Checks LineReader on borrowed streams over given texts and on files opened by name. readAll
 * drains a reader and returns both the cut lines and the raw bytes, so a case can compare the
 * cutting and also show that no byte was lost. The second test turns to inputs that cannot be
 * opened or read.
 */
#include "tools/common/linereader.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace {

struct Lines {
    std::vector<std::string> lines;  // without the newline
    std::string raw;                 // the lines as they stood, joined
};

Lines readAll(qor::LineReader& reader) {
    Lines out;
    std::string_view line;
    qor::LineReader::Result r;
    while ((r = reader.Next(&line)) == qor::LineReader::kLine) {
        out.lines.emplace_back(line);
        // Raw shares the reader's buffer, so it is copied before the next call to Next overwrites
        // it.
        out.raw += reader.Raw();
    }
    EXPECT_EQ(r, qor::LineReader::kEnd);
    EXPECT_EQ(reader.Next(&line), qor::LineReader::kEnd);  // and it stays there
    return out;
}

TEST(LineReader, CutsLinesAsTheyStand) {
    const std::string longLine(300000, 'x');
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"crlf\r\n", {"crlf\r"}},
        {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
        {longLine + "\n" + longLine, {longLine, longLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        // fmemopen may refuse a size of zero, so the empty text is read from an empty temporary
        // file instead.
        FILE* f = c.text.empty() ? std::tmpfile()
                                 : fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
        ASSERT_NE(f, nullptr);
        {
            qor::LineReader reader(f);
            const Lines got = readAll(reader);
            EXPECT_EQ(got.lines, c.lines);
            EXPECT_EQ(got.raw, c.text);
        }
        std::fclose(f);  // a borrowed stream stays the caller's
    }
}

TEST(LineReader, OpensOnlyRegularFilesAndTellsAReadError) {
    qortest::Scratch dir;
    const std::string file = dir.file("text");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(file) << "one\ntwo\n";
    qor::LineReader reader;
    ASSERT_TRUE(reader.Open(file.c_str()));
    EXPECT_EQ(readAll(reader).lines, (std::vector<std::string>{"one", "two"}));
    // Opening again starts over.
    ASSERT_TRUE(reader.Open(file.c_str()));
    EXPECT_EQ(readAll(reader).lines.size(), 2u);

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.path().string(), fifo, dir.file("missing")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(reader.Open(path.c_str()));
        std::string_view line;
        // A failed Open has already let go of the earlier file, so Next reports the end.
        EXPECT_EQ(reader.Next(&line), qor::LineReader::kEnd);
    }

    // A stream on a folder opens but cannot be read.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    FILE* f = ::fdopen(fd, "r");
    ASSERT_NE(f, nullptr);
    qor::LineReader folder(f);
    std::string_view line;
    // Reading a directory fails and sets the stream's error flag, which is what tells kError from
    // kEnd.
    EXPECT_EQ(folder.Next(&line), qor::LineReader::kError);
    std::fclose(f);
}

}  // namespace
