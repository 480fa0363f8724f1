// mkcaroot's command line and its function on a run folder's CAdbase.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/ca/ca.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "tests/support/certkit.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"

using namespace qor;

namespace {

// Checks the command-line parser against a table of accepted and refused word lists, then runs
// MakeCaRoot through its exit codes in a scratch folder. The second test is one sequence: each
// step relies on the descriptions, rows and clock left by the steps before it.
TEST(CaRootArguments, Table) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        uint32_t lifetime;
        bool force;
    } cases[] = {
        {{"mkcaroot", "4.1.1.1"}, true, kCaCertLifetime, false},
        {{"mkcaroot", "4.1.1.1", "--force", "--lifetime", "3600"}, true, 3600, true},
        {{"mkcaroot", "--lifetime", "60", "12.1"}, true, 60, false},
        {{"mkcaroot"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "4.1.1.2"}, false, 0, false},
        {{"mkcaroot", "4.1..1"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1."}, false, 0, false},
        {{"mkcaroot", "agent"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "--lifetime"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "--lifetime", "0"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "--lifetime", "-5"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "--lifetime", "12x"}, false, 0, false},
        {{"mkcaroot", "4.1.1.1", "--verbose"}, false, 0, false},
    };
    for (Case& c : cases) {
        CaRootOptions o;
        // The parser stops at argc, so the vector needs no null pointer at its end.
        const bool ok = ParseCaRootArguments(static_cast<int>(c.args.size()),
                                             const_cast<char**>(c.args.data()), &o);
        EXPECT_EQ(ok, c.ok) << c.args.size() << " " << c.args.back();
        // Lifetime and force are compared for accepted lines only; the zeros in the refused cases
        // are fillers.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(o.lifetime, c.lifetime);
        EXPECT_EQ(o.force, c.force);
    }
}

class CaRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        FireInit();
        FDQORIOInit();
    }
    void TearDown() override {
        // Undoes ClockSet so that a fixed time does not leak into a later test.
        qor::ClockReset();
        EXPECT_EQ(FDQORIOExit(), 1);
        FireExit();
        QORLogExit();
        ObjValClassTableDelete();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the stores open and
    // close while the folder exists.
    qortest::Scratch scratch_{qortest::kEnter};
};

TEST_F(CaRoot, ExitsAsDocumented) {
    CaRootOptions o;
    o.agent = "4.1.1.1";
    TimeVal first{0, 0};
    EXPECT_EQ(MakeCaRoot(o, &first), kCaRootNoDescription) << "no run folder";
    ASSERT_TRUE(qortest::LoadStoreText("dicts", qortest::kPermissionDicts));
    // The same exit code as above from a later point: the store of descriptions now exists, but
    // the select on the table fails.
    EXPECT_EQ(MakeCaRoot(o, &first), kCaRootNoDescription) << "no CAdbase";
    ASSERT_TRUE(qortest::LoadStoreText("dicts", qortest::kCaDicts));
    // A fixed clock makes the seconds of the serial number predictable.
    qor::ClockSet(TimeVal{1700000000, 0});
    ASSERT_EQ(MakeCaRoot(o, &first), kCaRootOk);
    EXPECT_EQ(first.seconds, 1700000000u);
    TimeVal again{0, 0};
    EXPECT_EQ(MakeCaRoot(o, &again), kCaRootStore) << "a row exists";
    // Forced, with the clock set back: a new row with a later serial number.
    o.force = true;
    // 100000000 seconds before the first serial number, so a number taken from the clock alone
    // would be smaller and fail the comparison below.
    qor::ClockSet(TimeVal{1600000000, 0});
    ASSERT_EQ(MakeCaRoot(o, &again), kCaRootOk);
    EXPECT_GT(CompareTimeVal(&again, &first), 0);
    // Force is still set, which shows that a bad id is refused regardless of it.
    o.agent = "x";
    EXPECT_EQ(MakeCaRoot(o, &again), kCaRootUsage);
}

}  // namespace
