// The agent's engine: one event engine per process, joined with the timer
// list, so that one call waits for the earlier of socket activity and the
// next timer and then runs the timers that are due.
#pragma once

#include <cstdint>

#include "agent/kernel/engine/engine.h"

// Called with 0 once the engine has started.
using OvEngineStartFn = int (*)(int code);

// Creates the engine (EngineCreateEngine's result).
int OvEngineInit();
// Starts it; on success calls the start callback, if one is set. 0 or the
// start error (the callback then is not called).
int OvEngineStartEngine();
int OvEngineStopEngine();
// Stops the engine when it was started, deletes it and gives x.
int OvEngineExit(int x);
// 0 and the engine, or 1 when there is none.
int OvEngineGetEngine(Engine** engine);
// Code 1 sets the start callback; every code gives 0.
int OvEngineSetup(int code, OvEngineStartFn fn);
// Waits at most maximum milliseconds, less when a timer is due earlier; runs
// the due timers when the wait ended without a ready socket. 0 events
// handled, 1800 timed out, 1100 nothing to watch (after sleeping until a
// pending timer is due and running it), 2000 interrupted, 1050 failure.
int OvEngineHandleEvent(uint32_t maximum);
