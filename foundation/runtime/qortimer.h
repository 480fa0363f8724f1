// Process-wide list of millisecond timers, kept in order of expiry on a
// wrapping 32-bit clock (qor::ClockMillis). Timers fire only inside TimerCheck, on the caller's
// thread; callbacks may register and remove timers freely.
#pragma once

#include <cstdint>

struct QorTimer;

// Called as callback(timer, milliseconds since TimerInit, data).
using TimerCallback = void (*)(QorTimer* timer, uint32_t msecs, void* data);

// One timer; entries belong to the list and come from the guarded allocator.
struct QorTimer {
    TimerCallback callback;
    void* data;      // handed to the callback, not owned
    uint32_t msecs;  // period, never 0
    uint32_t alarm;  // clock value at which the timer is due next
    int32_t count;   // firings left; -1 = forever
    int32_t skip;    // 1: periods already past are skipped; else they fire one by one
    QorTimer* next;
    int32_t removed;  // set when its own callback removed it; freed once the callback returns
};

// Records the clock value that callbacks count from (first call only). The
// default clock works before this runs, counting from 0.
int TimerInit();
// Due after msecs (0 counts as 1), then every msecs; count firings in all
// (-1 forever, 0 forever after the first). Ends the process when out of memory.
QorTimer* TimerRegister(TimerCallback callback, void* data, uint32_t msecs, int32_t count,
                        int32_t skip);
// Unlinks and frees a listed timer; returns the milliseconds it had left
// (0 when due). A null or unlisted timer changes nothing and returns 0.
uint32_t TimerRemove(QorTimer* timer);
// Milliseconds until the first timer is due, 0 when it is overdue,
// 4294967295 when there is no timer.
uint32_t TimerRemaining();
// Fires every due timer; returns 1.
int TimerCheck();
// Milliseconds since TimerInit.
uint32_t TimerNow();
// Sets the period (0 becomes 1); the current alarm stays. 0 for a null timer.
int TimerChange(QorTimer* timer, uint32_t msecs);
// Diagnostic report of the list on standard output.
void TimerListTimers(const char* title);
