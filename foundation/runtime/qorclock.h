// The process's one clock. Everything that reads the time (the timer list,
// logging, guaranteed delivery, the agent manager's ping table, certificate
// validity, key lifetimes) reads it here, so a test sets and moves one clock
// instead of sleeping.
//
// Two faces of it: the wall time, and a monotonic millisecond count that wraps
// at 2^32 (the timer list's, which a step of the wall clock must not disturb).
// Once a test sets either, both are frozen test values that move only with
// ClockAdvance.
#pragma once

#include <cstdint>

#include "foundation/runtime/qortime.h"

namespace qor {

// Wall time: seconds and microseconds since 1970-01-01 UTC.
TimeVal ClockNow();
// Milliseconds of the monotonic clock, wrapping at 2^32.
uint32_t ClockMillis();

// Waiting. A wait for events of up to ms blocks for ClockWaitLimit(ms): ms
// with the real clock, 0 with a test clock, which ClockWaited(ms) then moves
// on by the wait when nothing came. ClockSleep sleeps ms, or moves a test
// clock by ms. So the engine's waits take no real time under a test clock.
uint32_t ClockWaitLimit(uint32_t ms);
void ClockWaited(uint32_t ms);
void ClockSleep(uint32_t ms);

// Test clock. ClockSet freezes the wall time at now (the millisecond count
// at the real one when it was not set yet); ClockSetMillis freezes the
// millisecond count (the wall time likewise). ClockAdvance moves both by ms
// (freezing them at the real values first when no test clock is set).
// ClockReset puts the real clocks back.
void ClockSet(TimeVal now);
void ClockSetMillis(uint32_t ms);
void ClockAdvance(uint32_t ms);
void ClockReset();
// True while a test clock is set.
bool ClockIsSet();

}  // namespace qor
