// ferno as a program on this host's accounts.
#include <cctype>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;

// Runs ferno on the real machine and compares the group file it writes with what the test can work
// out about the host. Host gives the machine name in upper case, as the expected platform entries
// have it; its buffer is zeroed and one byte longer than the length passed, so the name is always
// terminated.
std::string Host() {
    char name[257] = {};
    ::gethostname(name, 256);
    std::string host = name;
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return host;
}

TEST(FernoRun, WritesGroupCfgFromTheHost) {
    Scratch s;
    auto r = RunTool("ferno", {}, s.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("-Writing results...Done\n\n"), std::string::npos);
    std::string cfg = ReadFile(s / "group.cfg");
    size_t persons = cfg.find("[Persons]\n");
    size_t sources = cfg.find("[SourceGroup]\n");
    size_t platforms = cfg.find("[PlatformGroup]\n");
    ASSERT_NE(persons, std::string::npos);
    EXPECT_LT(persons, sources);
    EXPECT_LT(sources, platforms);
    EXPECT_NE(cfg.find("{\n  match logonname \"root\"\n  match originator \"0\"\n  match "
                       "src_platformname \"" +
                       Host() + "\"\n}\n"),
              std::string::npos);

    // Options work with either a dash or a slash in front. With the persons and source groups
    // switched off, the platform group must be the entire file, so the comparison is exact.
    r = RunTool("ferno", {"-NoOvintauser", "/nosourcegroup", "-out", "only"}, s.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(
        ReadFile(s / "only"),
        "[PlatformGroup]\n\"Solaris platform\"\n{\n  match platformname \"" + Host() + "\"\n}\n");
}

TEST(FernoRun, UsageAndErrors) {
    Scratch s;
    auto r = RunTool("ferno", {"-help"}, s.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 24), "Usage: \tferno [options]\n");
    r = RunTool("ferno", {"-bogus"}, s.path());
    EXPECT_EQ(r.status, 1);
    // The first 72 characters are the two error lines, 25 and 46 long, plus the "U" that begins
    // the text after them.
    EXPECT_EQ(r.out.substr(0, 72),
              "error in commandline (1)\nUnknown option argument=-bogus option=unknown\nU");
    r = RunTool("ferno", {"-in", "missing"}, s.path());
    EXPECT_EQ(r.status, 1);
    r = RunTool("ferno", {"-out", "/dev/full"}, s.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(std::filesystem::exists(s / "group.cfg"));
}

}  // namespace
