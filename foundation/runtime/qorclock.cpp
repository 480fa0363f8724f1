#include "foundation/runtime/qorclock.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

namespace {

bool g_set = false;
uint64_t g_wallUs = 0;  // test wall time, microseconds since the epoch
uint32_t g_millis = 0;  // test millisecond count

uint64_t realWallUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Monotonic, so a step of the wall clock neither stalls timers nor fires every
// period it seems to have skipped.
uint32_t realMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void freeze() {
    if (g_set) return;
    g_wallUs = realWallUs();
    g_millis = realMillis();
    g_set = true;
}

}  // namespace

TimeVal qor::ClockNow() {
    const uint64_t us = g_set ? g_wallUs : realWallUs();
    // The seconds keep their low 32 bits (good until 2106).
    return {static_cast<uint32_t>(us / 1000000u), static_cast<uint32_t>(us % 1000000u)};
}

uint32_t qor::ClockMillis() {
    return g_set ? g_millis : realMillis();
}

uint32_t qor::ClockWaitLimit(uint32_t ms) {
    return g_set ? 0 : ms;
}

void qor::ClockWaited(uint32_t ms) {
    if (g_set) ClockAdvance(ms);
}

void qor::ClockSleep(uint32_t ms) {
    if (g_set) {
        ClockAdvance(ms);
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void qor::ClockSet(TimeVal now) {
    freeze();
    g_wallUs = static_cast<uint64_t>(now.seconds) * 1000000u + now.microseconds;
}

void qor::ClockSetMillis(uint32_t ms) {
    freeze();
    g_millis = ms;
}

void qor::ClockAdvance(uint32_t ms) {
    freeze();
    g_wallUs += static_cast<uint64_t>(ms) * 1000u;
    g_millis += ms;
}

void qor::ClockReset() {
    g_set = false;
}

bool qor::ClockIsSet() {
    return g_set;
}
