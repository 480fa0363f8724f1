/*
 * Does arithmetic, comparison and formatting on times held as unsigned seconds and microseconds.
 * Add and subtract change their first operand and expect both operands normalised, which lets a
 * single carry or borrow suffice.
 */
#include "foundation/runtime/qortime.h"

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"

TimeVal* TimeValCreate() {
    return QOR_NEW(TimeVal);
}

void TimeValDelete(TimeVal* t) {
    if (t) QOR_FREE(t);
}

void TimeValClear(TimeVal* t) {
    *t = TimeVal{};
}

void TimeValCpy(TimeVal* dst, const TimeVal* src) {
    *dst = *src;
}

void TimeValSetTime(TimeVal* t, uint32_t seconds, uint32_t microseconds) {
    t->seconds = seconds;
    t->microseconds = microseconds;
}

void TimeValGetTime(TimeVal* t) {
    t->seconds = qor::ClockNow().seconds;
    t->microseconds = 0;
}

void TimeValAdd(TimeVal* a, const TimeVal* b) {
    a->seconds += b->seconds;
    a->microseconds += b->microseconds;
    // Two normalised parts sum to at most 1999998, so one carry is enough: 600000 + 500000 =
    // 1100000 becomes one second and 100000.
    if (a->microseconds > 999999) {
        a->seconds += 1;
        a->microseconds -= 1000000;
    }
}

void TimeValSub(TimeVal* a, const TimeVal* b) {
    // Borrows a second: 5 s 100000 less 2 s 300000 gives 5 - 2 - 1 = 2 s and 1100000 - 300000 =
    // 800000. The first operand must not be the earlier one, since unsigned seconds wrap below
    // zero.
    if (a->microseconds < b->microseconds) {
        a->seconds = a->seconds - b->seconds - 1;
        a->microseconds = a->microseconds + 1000000 - b->microseconds;
    } else {
        a->seconds -= b->seconds;
        a->microseconds -= b->microseconds;
    }
}

int TimeValCmp(const TimeVal* a, const TimeVal* b) {
    if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
    if (a->microseconds != b->microseconds) return a->microseconds < b->microseconds ? -1 : 1;
    return 0;
}

time_t TimeValToCTime(const TimeVal* t) {
    return static_cast<time_t>(t->seconds);
}

int TimeValPrintTime(int zone, const TimeVal* t, const char* format, char* buffer, size_t size) {
    if (zone != 0 && zone != 1) return 3;
    const time_t when = TimeValToCTime(t);
    struct tm parts {};
    if (zone == 0 && !localtime_r(&when, &parts)) return 1;
    if (zone == 1 && !gmtime_r(&when, &parts)) return 2;
    if (size == 0) return 4;
        // The format is the caller's own (a program constant), as with strftime.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const size_t n = strftime(buffer, size, format ? format : "%c", &parts);
#pragma GCC diagnostic pop
    // strftime leaves the buffer's content unspecified when it returns 0, so an empty text is
    // stored. Size 0 has already returned, so there is room for the terminator.
    if (n == 0) {
        buffer[0] = '\0';
        return 4;
    }
    return 0;
}
