/*
 * Checks the event folding against a clock the tests set and advance themselves, so that a second
 * passes without waiting. The fold records are read back from the captured traces, and the timer
 * check is called by hand to let the sweep run.
 */
#include "agent/kernel/connect/peerfold.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "tests/support/logcapture.h"

using namespace qor;

namespace {

class PeerFold : public ::testing::Test {
  protected:
    void SetUp() override { ClockSetMillis(5000); }
    // The windows and their timer outlive a test, so they are flushed here; counts left over would
    // change what the next test may log.
    void TearDown() override {
        PeerEventFlush();
        ClockReset();
    }
    // The fold records written so far.
    static std::vector<std::string> Folded() {
        std::vector<std::string> out;
        for (const std::string& t : qortest::Traces())
            if (t.starts_with("event ")) out.push_back(t);
        return out;
    }
    static int Allowed(int times, long event, const char* peer) {
        int allowed = 0;
        for (int i = 0; i < times; ++i) allowed += PeerEventAllowed(6, event, peer) ? 1 : 0;
        return allowed;
    }
    qortest::LogCapture capture;
};

TEST_F(PeerFold, TenASecondPerKindAndPeerThenOneRecord) {
    EXPECT_EQ(Allowed(25, 250, "10.0.0.1"), kFoldPerSecond);
    // Another peer, and another kind of the same peer, count apart.
    EXPECT_EQ(Allowed(12, 250, "10.0.0.2"), kFoldPerSecond);
    EXPECT_EQ(Allowed(3, 255, "10.0.0.1"), 3);
    // 25 events less 10 logged leave 15, 12 less 10 leave 2, and the 3 of event 255 were all
    // logged: 17 held.
    EXPECT_EQ(PeerEventsHeld(), 17u);
    EXPECT_TRUE(Folded().empty());

    // A second later the held ones are one record each, and counting starts
    // again.
    ClockAdvance(1000);
    (void)TimerCheck();
    EXPECT_EQ(Folded(), (std::vector<std::string>{"event 250 from 10.0.0.1 repeated 15 times",
                                                  "event 250 from 10.0.0.2 repeated 2 times"}));
    EXPECT_EQ(PeerEventsHeld(), 0u);
    EXPECT_EQ(Allowed(11, 250, "10.0.0.1"), kFoldPerSecond);
}

TEST_F(PeerFold, NewPeersPastTheTableShareOneEntry) {
    for (size_t i = 0; i < kFoldPeers; ++i)
        EXPECT_TRUE(PeerEventAllowed(25, 110, ("p" + std::to_string(i)).c_str()));
    // The table is full with 512 peers, so "late" is counted under "*": 10 of its 15 events pass
    // and 5 are held.
    EXPECT_EQ(Allowed(kFoldPerSecond + 5, 110, "late"), kFoldPerSecond);
    // "later" meets the same "*" window, whose 10 are spent, so its single event becomes the sixth
    // held one.
    EXPECT_EQ(Allowed(1, 110, "later"), 0);
    PeerEventFlush();
    EXPECT_EQ(Folded(), (std::vector<std::string>{"event 110 from * repeated 6 times"}));
}

}  // namespace
