/*
 * Exercises the registry through its public functions and checks the order, number and arguments
 * of the callbacks. The callbacks append a line to g_calls, which the tests compare with the exact
 * lines they expect, and one test also compares the trace output. The fixture starts each test
 * with an empty g_calls and flushes the callers the tests use afterwards, because the registry is
 * global and would otherwise carry callbacks into the next test.
 */
#include "agent/kernel/message/notify.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qortrace.h"
#include "tests/support/logcapture.h"

namespace {

// Every call as "<tag> <destination> <level> <status>". The tags are
// static: what a test leaves registered is flushed in TearDown.
std::vector<std::string> g_calls;

// data must point to a null-terminated tag, as it is read as a C string.
void Record(const char* destination, int level, void* data, int status) {
    g_calls.push_back(std::string(static_cast<const char*>(data)) + " " + destination + " " +
                      std::to_string(level) + " " + std::to_string(status));
}

// Registers itself again under the same key while g_again holds.
bool g_again = true;
// Registers under caller 15 whatever the original caller was, so tests must use it with 15 for the
// key to stay the same.
void Again(const char* destination, int level, void* data, int status) {
    Record(destination, level, data, status);
    if (g_again) NotifySetNotifyInQueue(15, destination, level, Again, data);
}

// Callback data is static: TearDown flushes whatever a test left registered.
class Notify : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        SetTracing(1);
        g_calls.clear();
        g_again = true;
    }
    void TearDown() override {
        // Must come before the flush: with g_again still true, Again would register itself during
        // NotifyExit and survive into the next test.
        g_again = false;
        for (int caller : {15, 25, 99}) NotifyExit(caller);
        SetTracing(0);
        QORLogExit();
    }
};

TEST_F(Notify, CallsEveryCallbackOfTheKeyLatestFirstOnce) {
    // Arrays rather than literals, because data is a non-const void pointer.
    static char a[] = "a", b[] = "b", c[] = "c";
    EXPECT_EQ(NotifySetNotifyInQueue(15, "4.1.1.9", 2, Record, a), 15);
    EXPECT_EQ(NotifySetNotifyInQueue(15, "4.1.1.9", 2, Record, b), 15);
    EXPECT_EQ(NotifySetNotifyInQueue(15, "4.1.1.9", 2, Record, c), 15);
    EXPECT_EQ(NotifyGetNrNotifies(15, "4.1.1.9", 2), 3);
    // Drops the traces of the registrations and of the count, so the comparison below sees only
    // those of the call.
    qortest::capturedEvents.clear();
    NotifyCallNotifies(15, "4.1.1.9", 2, 0);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"c 4.1.1.9 2 0", "b 4.1.1.9 2 0", "a 4.1.1.9 2 0"}));
    EXPECT_EQ(qortest::Logged(QOR_LOG_MODULE),
              (std::vector<std::string>{
                  "0/2/0: Notify: CallNotify(CallerId 15, Destination 4.1.1.9, level 2) with "
                  "status 0",
                  "0/2/0: CallNotify: Number of registered notifications is 3"}));
    EXPECT_EQ(NotifyGetNrNotifies(15, "4.1.1.9", 2), 0);
    // The key went with its callbacks, so a second call finds nothing and g_calls stays at three.
    NotifyCallNotifies(15, "4.1.1.9", 2, 0);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(qortest::Logged(QOR_LOG_MODULE),
              (std::vector<std::string>{
                  "0/2/0: GetNrNotifies 0",
                  "0/2/0: Notify: CallNotify(CallerId 15, Destination 4.1.1.9, level 2) with "
                  "status 0",
                  "0/2/0: CallNotify: No registered notifications"}));
}

// Each of the other three registrations differs from the first in exactly one part of the key, so
// a comparison that ignored any part would call or count too many.
TEST_F(Notify, CallerDestinationAndLevelTogetherMakeTheKey) {
    static char x[] = "x";
    NotifySetNotifyInQueue(15, "4.1.1.9", 2, Record, x);
    NotifySetNotifyInQueue(15, "4.1.1.9", 4, Record, x);
    NotifySetNotifyInQueue(25, "4.1.1.9", 2, Record, x);
    NotifySetNotifyInQueue(15, "4.1.1.8", 2, Record, x);
    NotifyCallNotifies(15, "4.1.1.9", 2, 3);
    EXPECT_EQ(g_calls, std::vector<std::string>{"x 4.1.1.9 2 3"});
    EXPECT_EQ(NotifyGetNrNotifies(15, "4.1.1.9", 4), 1);
    EXPECT_EQ(NotifyGetNrNotifies(25, "4.1.1.9", 2), 1);
    EXPECT_EQ(NotifyGetNrNotifies(15, "4.1.1.8", 2), 1);
}

TEST_F(Notify, ACallbackRegisteringAgainWaitsForTheNextCall) {
    static char again[] = "again";
    NotifySetNotifyInQueue(15, "peer", 4, Again, again);
    // Again registers while its key is already unlinked, so it lands in a new key: one call is
    // recorded and one callback waits.
    NotifyCallNotifies(15, "peer", 4, 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"again peer 4 0"});
    EXPECT_EQ(NotifyGetNrNotifies(15, "peer", 4), 1);
    NotifyCallNotifies(15, "peer", 4, 1);
    EXPECT_EQ(g_calls.size(), 2u);
}

// The destination text the caller passed belongs to what the callback frees.
char* g_owned = nullptr;
// Frees before recording, so Record reads the destination after the caller's text is gone.
void FreeIt(const char* destination, int level, void* data, int status) {
    std::free(g_owned);
    g_owned = nullptr;
    Record(destination, level, data, status);
}

TEST_F(Notify, ACallbackMayFreeTheCallersDestinationText) {
    static char first[] = "first", second[] = "second";
    g_owned = strdup("4.1.1.7");
    NotifySetNotifyInQueue(15, g_owned, 1, Record, second);
    // Registered last so that it runs first; the callback after it then also has to work from the
    // registry's copy.
    NotifySetNotifyInQueue(15, g_owned, 1, FreeIt, first);
    NotifyCallNotifies(15, g_owned, 1, 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first 4.1.1.7 1 0", "second 4.1.1.7 1 0"}));
}

TEST_F(Notify, ExitFlushesTheCallersKeysOnlyAndEnds) {
    static char again[] = "again", other[] = "other", plain[] = "plain";
    NotifySetNotifyInQueue(15, "p1", 2, Again, again);
    NotifySetNotifyInQueue(25, "p1", 0, Record, other);
    NotifySetNotifyInQueue(15, "p2", 8, Record, plain);
    // Both keys of caller 15 are taken, p2 before p1 because it is newer. Again then registers p1
    // in the live list, where this exit no longer looks, hence the count of 1 below.
    NotifyExit(15);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"plain p2 8 100", "again p1 2 100"}));
    EXPECT_EQ(NotifyGetNrNotifies(15, "p1", 2), 1);  // registered meanwhile
    EXPECT_EQ(NotifyGetNrNotifies(15, "p2", 8), 0);
    EXPECT_EQ(NotifyGetNrNotifies(25, "p1", 0), 1);
}

}  // namespace
