/*
 * Drives checkLimits against the real limits of a process: a test sets a limit, makes the call and
 * reads the result back with getrlimit. The fixture saves the limits before each test and restores
 * them after it. The case that lowers the hard limit uses a forked child, whose exit code carries
 * the verdict to the parent.
 */
#include "agent/unix/platlimits.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

rlimit current() {
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

bool setSoft(rlim_t soft) {
    rlimit limit = current();
    limit.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class PlatLimits : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = current(); }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
    rlimit saved_{};
};

TEST_F(PlatLimits, SoftLimitEndsAt1024FromBelowAndAbove) {
    const rlim_t hard = current().rlim_max;
    ASSERT_GE(hard, qor::kAgentOpenFiles) << "the test needs a hard limit of at least 1024";
    ASSERT_TRUE(setSoft(256));
    checkLimits();
    EXPECT_EQ(current().rlim_cur, qor::kAgentOpenFiles);
    EXPECT_EQ(current().rlim_max, hard);

    // The lowering half runs only when the hard limit leaves room for a soft limit of 2048.
    if (hard == RLIM_INFINITY || hard > 2048) {
        ASSERT_TRUE(setSoft(2048));
        checkLimits();
        EXPECT_EQ(current().rlim_cur, qor::kAgentOpenFiles) << "select cannot watch beyond 1024";
    }
}

TEST_F(PlatLimits, HardLimitBelow1024IsTheCeiling) {
    // Lowering the hard limit cannot be undone without privileges, so this
    // runs in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{100, 200};
        // Exit code 2 tells a failed set-up from a wrong result, which is 1.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        checkLimits();
        rlimit after{};
        getrlimit(RLIMIT_NOFILE, &after);
        _exit(after.rlim_cur == 200 && after.rlim_max == 200 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
