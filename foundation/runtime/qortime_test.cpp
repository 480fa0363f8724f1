/*
 * Exercises the time value functions at their boundaries: carry and borrow, seconds beyond the
 * signed 32-bit range, and each way formatting can be refused or come out empty.
 */
#include "foundation/runtime/qortime.h"

#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(TimeVal, AddAndSubCarryAndBorrow) {
    // One sum or difference with its expected result. The rows include the exact limit, 500000 +
    // 500000, which must carry to 0 microseconds, and a borrow that leaves 0 seconds and 1
    // microsecond.
    struct Case {
        TimeVal a, b;
        bool add;
        TimeVal want;
    } cases[] = {
        {{1, 600000}, {2, 500000}, true, {4, 100000}},
        {{1, 400000}, {2, 500000}, true, {3, 900000}},
        {{1, 500000}, {0, 500000}, true, {2, 0}},
        {{5, 100000}, {2, 300000}, false, {2, 800000}},
        {{5, 300000}, {2, 300000}, false, {3, 0}},
        {{5, 0}, {4, 999999}, false, {0, 1}},
    };
    for (const Case& c : cases) {
        // The operation overwrites its first operand, so it works on a copy and the row keeps its
        // inputs for the failure message.
        TimeVal r = c.a;
        if (c.add)
            TimeValAdd(&r, &c.b);
        else
            TimeValSub(&r, &c.b);
        EXPECT_EQ(r.seconds, c.want.seconds) << c.a.seconds << "." << c.a.microseconds;
        EXPECT_EQ(r.microseconds, c.want.microseconds) << c.a.seconds << "." << c.a.microseconds;
    }
}

TEST(TimeVal, CmpCreateCopy) {
    // Read as signed, the seconds of big would be -1 and sort before c, so comparing the two shows
    // that the order is unsigned.
    TimeVal a{3, 5}, b{3, 7}, c{4, 0}, big{0xFFFFFFFFu, 0};
    EXPECT_EQ(TimeValCmp(&a, &b), -1);
    EXPECT_EQ(TimeValCmp(&b, &a), 1);
    EXPECT_EQ(TimeValCmp(&a, &a), 0);
    EXPECT_EQ(TimeValCmp(&b, &c), -1);
    EXPECT_EQ(TimeValCmp(&big, &c), 1);  // unsigned seconds

    TimeVal* t = TimeValCreate();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->seconds, 0u);
    EXPECT_EQ(t->microseconds, 0u);
    TimeValSetTime(t, 10, 20);
    TimeVal d{};
    TimeValCpy(&d, t);
    EXPECT_EQ(TimeValCmp(&d, t), 0);
    TimeValClear(t);
    EXPECT_EQ(t->seconds + t->microseconds, 0u);
    TimeValDelete(t);

    // Beyond 2038 the unsigned seconds still convert.
    EXPECT_EQ(TimeValToCTime(&big), static_cast<time_t>(4294967295LL));
}

TEST(TimeVal, GetTimeHasWholeSeconds) {
    // Starts with 1 microsecond so that a call which left that field alone would be noticed.
    TimeVal t{1, 1};
    // Readings on both sides of the call allow for the second changing while the test runs.
    const time_t before = time(nullptr);
    TimeValGetTime(&t);
    const time_t after = time(nullptr);
    EXPECT_EQ(t.microseconds, 0u);
    EXPECT_GE(static_cast<time_t>(t.seconds), before);
    EXPECT_LE(static_cast<time_t>(t.seconds), after);
}

TEST(TimeVal, PrintTimeCodes) {
    TimeVal t{86400 + 3661, 0};  // 1970-01-02 01:01:01 UTC
    char buf[64];
    // The filler makes a write by the refused zone visible.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(TimeValPrintTime(2, &t, "%Y", buf, sizeof buf), 3);
    EXPECT_EQ(buf[0], 'x');  // untouched
    EXPECT_EQ(TimeValPrintTime(-1, &t, "%Y", buf, sizeof buf), 3);

    EXPECT_EQ(TimeValPrintTime(1, &t, "%Y-%m-%d %H:%M:%S", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1970-01-02 01:01:01");
    EXPECT_EQ(TimeValPrintTime(1, &t, nullptr, buf, sizeof buf), 0);  // "%c"
    EXPECT_GT(strlen(buf), 0u);
    EXPECT_EQ(TimeValPrintTime(0, &t, "%Y", buf, sizeof buf), 0);

    // Size 0 writes nothing; a text that does not fit gives 4.
    char one = 'x';
    EXPECT_EQ(TimeValPrintTime(1, &t, "%Y", &one, 0), 4);
    EXPECT_EQ(one, 'x');
    // "1970-01" needs 8 bytes with its terminator and does not fit in 5, while "1970" needs
    // exactly 5.
    char small[5];
    EXPECT_EQ(TimeValPrintTime(1, &t, "%Y-%m", small, sizeof small), 4);
    EXPECT_EQ(TimeValPrintTime(1, &t, "%Y", small, sizeof small), 0);  // 4 characters fit
    EXPECT_STREQ(small, "1970");
    // An empty format produces no characters, which strftime reports just like a text that does
    // not fit, so the code is 4 although the buffer has room.
    EXPECT_EQ(TimeValPrintTime(1, &t, "", buf, sizeof buf), 4);
}

}  // namespace
