// morvish as a program, run in <scratch>/x beside <scratch>/run.
#include <string>

#include <gtest/gtest.h>

#include "tests/tools/toolrun.h"

namespace {

using qortest::ReadFile;
using qortest::RunTool;
using qortest::Scratch;
using qortest::WriteFile;

// A record: type, three characters, the stamp, filler up to length.
std::string Record(const std::string& stamp, size_t length, char fill = 'f') {
    std::string r = "2AU1" + stamp;
    r.resize(length, fill);
    return r;
}

const std::string kT1 = "2026121410111200";
const std::string kT2 = "2026121410111300";
const std::string kT3 = "2026121410120000";

class Morvish : public ::testing::Test {
  protected:
    Morvish() {
        std::filesystem::create_directories(s_ / "x");
        std::filesystem::create_directories(s_ / "run");
    }
    qortest::RunResult Run(std::vector<std::string> args) {
        return RunTool("morvish", args, s_ / "x");
    }
    std::string X(const std::string& name) { return ReadFile(s_ / "x" / name); }

    Scratch s_;
};

TEST_F(Morvish, CopiesNewRecordsAndRemembersTheLast) {
    std::string in = Record(kT1, 180) + Record(kT2, 180) + Record(kT1, 180) + "2AU1short";
    WriteFile(s_ / "x/in", in);
    auto r = Run({"out", "in", "4.6", "props"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(X("out"), Record(kT1, 180).substr(1) + "\n" + Record(kT2, 180).substr(1) + "\n" +
                            Record(kT1, 180).substr(1) + "\n");
    // The last record copied, not the newest one.
    EXPECT_EQ(X("props"), "#" + kT1 + "\n");

    // The next run copies from that stamp on, equal stamps included.
    WriteFile(s_ / "x/props", "#" + kT2 + "\n");
    WriteFile(s_ / "x/in", Record(kT1, 180) + Record(kT2, 180) + Record(kT3, 180));
    ASSERT_EQ(Run({"out", "in", "", "props"}).status, 0);
    EXPECT_EQ(X("out"), Record(kT2, 180).substr(1) + "\n" + Record(kT3, 180).substr(1) + "\n");
    EXPECT_EQ(X("props"), "#" + kT3 + "\n");
}

TEST_F(Morvish, RecordLengthByVersionAndNewlineSeparatedRecords) {
    std::string in = Record(kT1, 200) + "\n" + Record(kT2, 200) + "\n";
    WriteFile(s_ / "x/in", in);
    ASSERT_EQ(Run({"out", "in", "6.20", "props"}).status, 0);
    EXPECT_EQ(X("out"), Record(kT1, 200).substr(1) + "\n" + Record(kT2, 200).substr(1) + "\n");
    // Read as 180-byte records the same file gives pieces cut at the newlines.
    ASSERT_EQ(Run({"out", "in", "4.6", "props2"}).status, 0);
    EXPECT_EQ(X("out"),
              Record(kT1, 200).substr(1, 179) + "\n" + Record(kT2, 200).substr(1, 179) + "\n");
}

TEST_F(Morvish, NulBytesAreData) {
    std::string rec = Record(kT1, 180, '\0');
    WriteFile(s_ / "x/in", rec + rec);
    ASSERT_EQ(Run({"out", "in", "4.6", "props"}).status, 0);
    EXPECT_EQ(X("out"), rec.substr(1) + "\n" + rec.substr(1) + "\n");
}

TEST_F(Morvish, RememberedTimeSources) {
    WriteFile(s_ / "x/in", Record(kT1, 180) + Record(kT2, 180) + Record(kT3, 180));
    struct Case {
        const char* props;  // null: no props file
        const char* ini;    // null: no ini file
        std::string firstCopied;
        bool iniMoved;
    } cases[] = {
        {nullptr, nullptr, kT1, false},
        {nullptr, "2026121410111300\n", kT2, true},
        {"#2026121410120000\n", "2026121410111300", kT3, true},
        {"", "2026121410120000", kT1, true},         // an empty props: the default
        {"#2026\n", "2026121410120000", kT3, true},  // too short: the next source
        {nullptr, "2026", kT1, true},                // too short: the default
    };
    for (const Case& c : cases) {
        std::filesystem::remove(s_ / "x/props");
        std::filesystem::remove(s_ / "run/sap_time.ini");
        std::filesystem::remove(s_ / "run/sap_time.ini.bck");
        if (c.props) WriteFile(s_ / "x/props", c.props);
        if (c.ini) WriteFile(s_ / "run/sap_time.ini", c.ini);
        ASSERT_EQ(Run({"out", "in", "4.6", "props"}).status, 0);
        EXPECT_EQ(X("out").substr(3, 16), c.firstCopied) << (c.props ? c.props : "-");
        EXPECT_EQ(std::filesystem::exists(s_ / "run/sap_time.ini.bck"), c.iniMoved);
        EXPECT_FALSE(std::filesystem::exists(s_ / "run/sap_time.ini"));
        EXPECT_EQ(X("props"), "#" + kT3 + "\n");
    }
}

// A record whose stamp is not digits is skipped and reported; it never
// becomes the remembered time, which would hide every later record.
TEST_F(Morvish, ARecordWithABadStampIsSkipped) {
    WriteFile(s_ / "x/in", Record(kT1, 180) + Record("9999x99999999999", 180) + Record(kT2, 180));
    auto r = Run({"out", "in", "4.6", "props"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Record 2 of file in has no valid time stamp; skipped\n");
    EXPECT_EQ(X("out"), Record(kT1, 180).substr(1) + "\n" + Record(kT2, 180).substr(1) + "\n");
    EXPECT_EQ(X("props"), "#" + kT2 + "\n");
    // A bad stamp already remembered counts as none: the records come again.
    WriteFile(s_ / "x/props", "#ZZZZZZZZZZZZZZZZ\n");
    ASSERT_EQ(Run({"out", "in", "4.6", "props"}).status, 0);
    EXPECT_EQ(X("out").substr(3, 16), kT1);
    EXPECT_EQ(X("props"), "#" + kT2 + "\n");
}

TEST_F(Morvish, FailuresKeepTheRememberedTime) {
    WriteFile(s_ / "x/in", Record(kT1, 180));
    WriteFile(s_ / "x/props", "#" + kT1 + "\n");
    WriteFile(s_ / "run/sap_time.ini", kT1);
    auto r = Run({"/dev/full", "in", "4.6", "props"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error while writing to file /dev/full\n");
    // Each failure says what failed, and the old output stays.
    WriteFile(s_ / "x/out", "old\n");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"out", ".", "4.6", "props"}, 1, "Cannot open file . for reading\n"},
        {{"out", "missing", "4.6", "props"}, 1, "Cannot open file missing for reading\n"},
        {{"/nonexistent/out", "in", "4.6", "props"}, 2, "Cannot create file /nonexistent/out\n"},
        {{"./in", "in", "4.6", "props"},
         2,
         "./in is the input file; the output must be another file\n"},
        {{"out", "in", "4.6", "in"}, 2, "in is the input file; the output must be another file\n"},
    };
    for (const auto& c : cases) {
        r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(X("out"), "old\n");
        EXPECT_EQ(X("in"), Record(kT1, 180));
    }
    EXPECT_EQ(X("props"), "#" + kT1 + "\n");
    EXPECT_TRUE(std::filesystem::exists(s_ / "run/sap_time.ini"));
    // A props file that cannot be replaced fails the run too.
    r = Run({"out", "in", "4.6", "/nonexistent/props"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error while writing to file /nonexistent/props\n");
    EXPECT_TRUE(std::filesystem::exists(s_ / "run/sap_time.ini"));
    // Not a plain file: written where it is, never replaced.
    r = Run({"out", "in", "4.6", "/dev/full"});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"out", "in", "4.6"},
          std::vector<std::string>{"a", "b", "c", "d", "e"}}) {
        r = Run(args);
        EXPECT_EQ(r.status, 99);
        EXPECT_EQ(r.out, "Call as morvish outfile infile version props-file\n");
    }
}

}  // namespace
