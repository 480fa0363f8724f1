// Time value in seconds and microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct TimeVal {
    uint32_t seconds;       // since 1970-01-01 UTC; dates up to 2106
    uint32_t microseconds;  // 0..999999 when normalised
};

TimeVal* TimeValCreate();
void TimeValDelete(TimeVal* t);
void TimeValClear(TimeVal* t);
void TimeValCpy(TimeVal* dst, const TimeVal* src);
void TimeValSetTime(TimeVal* t, uint32_t seconds, uint32_t microseconds);
// Whole seconds: microseconds are set to 0.
void TimeValGetTime(TimeVal* t);
void TimeValAdd(TimeVal* a, const TimeVal* b);
void TimeValSub(TimeVal* a, const TimeVal* b);
int TimeValCmp(const TimeVal* a, const TimeVal* b);
time_t TimeValToCTime(const TimeVal* t);

// zone 0 local time, 1 UTC. 0 ok, 1 local conversion failed, 2 UTC conversion
// failed, 3 bad zone (buffer untouched), 4 no characters produced. A null
// format means "%c"; at most size - 1 characters are written.
int TimeValPrintTime(int zone, const TimeVal* t, const char* format, char* buffer, size_t size);
