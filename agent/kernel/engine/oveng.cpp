/*
 * Keeps the process's one event engine and shortens each wait when a timer is due sooner. The
 * functions share the engine pointer, the started flag and the start callback. OvEngineInit has to
 * run first, and a callback set after a start is called only at the next successful start.
 */
#include "agent/kernel/engine/oveng.h"

#include <climits>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"

using namespace qor;

namespace {

constexpr uint32_t kNoTimer = 0xFFFFFFFFu;

Engine* g_engine = nullptr;
bool g_started = false;
OvEngineStartFn g_onStart = nullptr;

}  // namespace

int OvEngineInit() {
    // A stop signal wakes the agent's wait through the pipe (see EngineWake).
    (void)EngineWakeOpen();
    return EngineCreateEngine(&g_engine);
}

int OvEngineStartEngine() {
    const int result = EngineStartEngine(g_engine);
    if (result != kEngineOk) return result;
    g_started = true;
    if (g_onStart != nullptr) (void)g_onStart(0);
    return kEngineOk;
}

int OvEngineStopEngine() {
    g_started = false;
    return EngineStopEngine(g_engine);
}

int OvEngineExit(int x) {
    // Stopping precedes deleting; an engine that was never started, or was stopped already, goes
    // straight to the delete.
    if (g_started) (void)OvEngineStopEngine();
    (void)EngineDeleteEngine(&g_engine);
    EngineWakeClose();
    return x;
}

int OvEngineGetEngine(Engine** engine) {
    if (engine != nullptr) *engine = g_engine;
    return g_engine != nullptr ? 0 : 1;
}

int OvEngineSetup(int code, OvEngineStartFn fn) {
    if (code == 1) g_onStart = fn;
    return 0;
}

int OvEngineHandleEvent(uint32_t maximum) {
    const uint32_t remaining = TimerRemaining();
    if (remaining < maximum) {
        const int result = EngineWaitHandleEvents(g_engine, remaining);
        if (result == kEngineTimeout) {
            (void)TimerCheck();
        } else if (result == kEngineEmpty && TimerRemaining() != kNoTimer) {
            // Nothing to select on: sleep in whole seconds past the timer.
            const uint32_t seconds = remaining / 1000 + 1;
            // With 2500 ms remaining, seconds is 3 and the sleep 3000 ms. A product that would not
            // fit an int is replaced by INT_MAX.
            qor::ClockSleep(seconds < INT_MAX / 1000 ? seconds * 1000 : INT_MAX);
            (void)TimerCheck();
        }
        return result;
    }
    const int result = EngineWaitHandleEvents(g_engine, maximum);
    if (result == kEngineTimeout) (void)TimerCheck();
    return result;
}
