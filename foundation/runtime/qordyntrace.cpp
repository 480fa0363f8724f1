/*
 * Sets tracing from the guiding file at once and again on a repeating timer, and can also switch
 * static tracing on until a second timer switches it off.
 */
#include "foundation/runtime/qordyntrace.h"

#include "foundation/runtime/qortrace.h"

namespace {

constexpr unsigned kRereadMs = 60000;  // re-read period of the guiding file

void applyRequested(QorTimer*, uint32_t, void*) {
    SetTracing(GetRequestedTracingState());
}

void endTimedTrace(QorTimer*, uint32_t, void*) {
    AdjustStaticTracing(0);
}

}  // namespace

QorTimer* StartDynamicalTracing() {
    QORTrace("Dynamical tracing mechanism enabled.");
    SetTracing(GetRequestedTracingState());
    return TimerRegister(applyRequested, nullptr, kRereadMs, -1, 0);
}

void StopDynamicalTracing(QorTimer* timer) {
    TimerRemove(timer);
}

QorTimer* TraceForATime(unsigned milliseconds) {
    // Set before the timer exists, so endTimedTrace's 0 comes after this 1.
    AdjustStaticTracing(1);
    return TimerRegister(endTimedTrace, nullptr, milliseconds, 1, 1);
}
