// Dynamic tracing: the trace guiding file re-read on the timer list, and
// tracing turned on for a while. Kept apart from qortrace so that tracing and
// the timer list, which traces, do not depend on each other.
#pragma once

#include "foundation/runtime/qortimer.h"

// Applies the requested state now and every 60000 ms; returns that timer.
QorTimer* StartDynamicalTracing();
void StopDynamicalTracing(QorTimer* timer);
// Keeps tracing on for the given time where the guidance is "dynamical".
QorTimer* TraceForATime(unsigned milliseconds);
