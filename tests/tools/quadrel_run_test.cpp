// quadrel as a program: standard streams, files, errors.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/smallfs.h"
#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;
using qortest::WriteFile;

// Six fields with single blanks between them; in kOut each blank has become @@ and the last field
// ends in trailing blanks, which the exact comparisons below check too.
const std::string kLine = "AB CDE FGHI JKLMN O PPP\n";
const std::string kOut = "AB@@CDE@@FGHI@@JKLMN@@O@@PPP         \n";

TEST(QuadrelRun, StreamsAndFiles) {
    Scratch s;
    // The empty line in the middle has to come out as an empty line, with neither separators nor
    // padding.
    WriteFile(s / "in", kLine + "\n" + kLine);
    auto r = RunTool("quadrel", {}, s.path(), (s / "in").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOut + "\n" + kOut);
    r = RunTool("quadrel", {"in"}, s.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOut + "\n" + kOut);
    r = RunTool("quadrel", {"in", "out"}, s.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(s / "out"), kOut + "\n" + kOut);
}

TEST(QuadrelRun, LongLinesAreSeveralRecords) {
    Scratch s;
    // 999 characters make one record; the next 501 another.
    std::string line = "AB CDE" + std::string(1494, 'x') + "\n";
    WriteFile(s / "in", line);
    auto r = RunTool("quadrel", {"in"}, s.path());
    EXPECT_EQ(r.status, 0);
    // The input line has 6 + 1494 = 1500 characters. The first record takes 999 of them, "AB CDE"
    // and 993 x, and 1500 - 999 = 501 are left for the second.
    EXPECT_EQ(r.out, "AB@@CDE" + std::string(993, 'x') + "\n" + std::string(501, 'x') + "\n");
}

TEST(QuadrelRun, Errors) {
    Scratch s;
    WriteFile(s / "in", kLine);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"missing"}, 1, "quadrel: Could not open missing for reading.\n"},
        {{"in", "/nonexistent/out"}, 2, "quadrel: Could not open /nonexistent/out for writing.\n"},
        {{"."}, 1, "quadrel: Could not open . for reading.\n"},
        {{"in", "/dev/full"}, 5, "quadrel: Error writing to /dev/full.\n"},
        {{"in", "./in"}, 2, "quadrel: ./in is the input file; the output must be another file.\n"},
    };
    for (const Case& c : cases) {
        auto r = RunTool("quadrel", c.args, s.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    // The ./in case names the input by another path. It has to be refused before the output is
    // opened for writing, or the input would be emptied.
    EXPECT_EQ(ReadFile(s / "in"), kLine);
    // A read error on the standard input (a folder) is not its end.
    auto r = RunTool("quadrel", {}, s.path(), s.path().string());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quadrel: Error reading from stdin.\n");
}

// A failed run leaves the old output whole: never a cut file under its name.
TEST(QuadrelRun, AFullDiskLeavesTheOldOutput) {
    Scratch s;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += kLine;
    // The input lies beside the scratch folder, not in it, so it takes no room on the small disk.
    // Its 20000 lines of 24 characters make 480000 bytes.
    WriteFile(s.path().string() + "-in", big);
    qortest::OnSmallTmpfs(s.path(), [&](std::string& fail) {
        WriteFile("out", "old\n");
        auto r = RunTool("quadrel", {s.path().string() + "-in", "out"}, s.path());
        if (r.status != 5) fail += "exit " + std::to_string(r.status) + "\n";
        if (ReadFile("out") != "old\n") fail += "the old output changed\n";
        // Exactly one entry, out, may be left; a temporary file beside it would make two.
        if (std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()) != 1)
            fail += "a temporary stayed\n";
    });
    std::filesystem::remove(s.path().string() + "-in");
}

}  // namespace
