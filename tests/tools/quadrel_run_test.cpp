// quadrel as a program: standard streams, files, errors.
#include <string>

#include <gtest/gtest.h>

#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;
using qortest::WriteFile;

const std::string kLine = "AB CDE FGHI JKLMN O PPP\n";
const std::string kOut = "AB@@CDE@@FGHI@@JKLMN@@O@@PPP         \n";

TEST(QuadrelRun, StreamsAndFiles) {
    Scratch s;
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
        {{"."}, 3, "quadrel: Error reading from ..\n"},
        {{"in", "/dev/full"}, 5, "quadrel: Error writing to /dev/full.\n"},
    };
    for (const Case& c : cases) {
        auto r = RunTool("quadrel", c.args, s.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
