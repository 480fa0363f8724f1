// Timer adapter ("timer", TimerService): any adapter, local or on another
// agent, asks for timeouts by request and receives, after each delay, a
// request with the command it chose (the timeout request) at its Request
// entry.
//
//   1001 / 1003 [time delay, uint repeat, uint command, optional list value]
//        sets a timer (1001 skips missed periods on the timer list, 1003 does
//        not; with one-shot timers both behave alike); repeat 0xFFFFFFFF (and
//        0) never ends. Reply 0 [uint timer id].
//   1002 [uint timer id] removes a timer; only the adapter that set it may.
//        Reply 0 [], or 30 when there is no such timer of the sender's.
//
// The timeout request carries the set request's version, owner, security and
// guaranty levels, goes to its source agent and adapter and holds a copy of
// the optional value (else an empty one); each is a new request.
//
// Delays longer than the timer list takes in one period (31-bit
// milliseconds) run as several sub-periods per repetition.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"
#include "foundation/runtime/qortimer.h"

namespace qor {

constexpr int kLogModuleTimerAdapter = QOR_MODULE_TIMER_ADAPTER;

// Whole seconds whose milliseconds fit in 31 bits, and the longest sub-period.
constexpr uint32_t kTimerSubPeriodSeconds = 2147483;
constexpr uint32_t kTimerLongestPeriodMs = 0x7FFFFFFF;

// Sub-periods of one repetition: count, each kTimerLongestPeriodMs long but
// the last, which lasts lastMs.
struct TimerPeriods {
    uint32_t count;
    uint32_t lastMs;
};
TimerPeriods TimerSubPeriods(const TimeVal& delay);

}  // namespace qor

// The adapter type's entry points.
extern const AdapterService TimerService;

// Starts the timer clock.
int TimerServInit(ObjVal* adapter, ObjVal* params);
// Removes every timer of the instance.
int TimerServExit(ObjVal* adapter, ObjVal* params);
// RequestDirect, then DispatchReply.
int TimerServRequest(ObjVal* adapter, Message* request);
// Answers 1001, 1002 and 1003 in place; any other command 32.
int TimerServRequestDirect(ObjVal* adapter, Message* request);
// Deletes the reply: answers to timeout requests end here.
int TimerServReply(ObjVal* adapter, Message* reply);
int TimerServPermissionFormat(ObjVal* adapter, Message* request);

// Expiry of a sub-period on the timer list (data: the timer).
void TimerCallBack(QorTimer* timer, uint32_t msecs, void* data);
