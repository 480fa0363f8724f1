// Requests the authority sends: timers to its own timer adapter, which come
// back as requests 200130 (renewal) and 275 (expiry), and the messages to
// the certificate managers.
#include <csignal>
#include <cstring>

#include "agent/kernel/route/route.h"
#include "agent/security/ca/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::ca;

namespace {

// Sends the authority's timer requests and its messages to the certificate managers, and receives
// the replies. A timer is given as an absolute moment, turned into a delay, packed into a signed
// request and dispatched with a callback tied to the message id. A timer request that cannot be
// built, or a reply with a bad status, is logged and raises SIGINT in this process. Replies to the
// manager messages are only traced.
int callBackTimerReply(ObjVal*, Message* reply, void*) {
    QORTrace("CA: Reply on SetTimer Request Received");
    if (MessageReplyGetStatus(reply) != kReplyOk) {
        LogEvent(4, 32, 65, ID_LOG_CA_TIMERNOTSET_LNG5);
        (void)raise(SIGINT);
    }
    return 0;
}

int callBackLcm(ObjVal*, Message*, void*) {
    QORTrace("CA: message received by LCM");
    return 0;
}

// Takes charge of the message: one that is not accepted is deleted here and gets no callback. The
// callers do not touch it after this call.
void send(ObjVal* adapter, Message* m, ReplyCallBackFn fn) {
    if (DispatchRequest(adapter, m) != kDeliveryAccepted) {
        MessageDelete(m);
        return;
    }
    (void)ReplyCallBackSet(MessageGetId(m), fn, nullptr);
}

void setTimer(ObjVal* adapter, const TimeVal& moment, uint32_t command, const ObjVal* argument) {
    ObjVal* value = nullptr;
    Message* m = NewModuleRequest(kModuleName, kTimerSet, kSecuritySigned, OwnAgent(),
                                  GetModule("timer"), &value);
    if (m == nullptr) {
        LogEvent(4, 32, 65, ID_LOG_CA_TIMERNOTSET_LNG5);
        (void)raise(SIGINT);
        return;
    }
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    // The items are appended in a fixed order: delay, the number 1, the command to come back, and
    // its argument.
    const TimeVal delay = CATimerDelay(moment);
    ObjValGrowTime(value, &delay);
    ObjValGrowUInt(value, 1);
    ObjValGrowUInt(value, command);
    // An empty list takes the place of a missing argument, so the body has four items either way.
    UniquePtr<ObjVal> none{_ObjValCreate()};
    ObjValGrowObjVal(value, argument != nullptr ? argument : none.get());
    send(adapter, m, callBackTimerReply);
}

}  // namespace

// Counts both times in microseconds in 64 bits, where 32-bit seconds times a million still fit.
// From 1700000000.500000 to 1700000010.250000 the delay is 9.750000, provided that is above the
// minimum.
TimeVal CATimerDelay(const TimeVal& moment) {
    constexpr uint32_t kMicro = 1000000;
    const TimeVal now = ClockNow();
    const uint64_t m = static_cast<uint64_t>(moment.seconds) * kMicro + moment.microseconds;
    const uint64_t n = static_cast<uint64_t>(now.seconds) * kMicro + now.microseconds;
    // Adding the minimum to now, rather than subtracting first, keeps a moment in the past from
    // wrapping to a huge unsigned delay. Past this test m is greater than n.
    if (m <= n + static_cast<uint64_t>(kCaMinimumTimer) * kMicro)
        return TimeVal{kCaMinimumTimer, 0};
    const uint64_t d = m - n;
    return TimeVal{static_cast<uint32_t>(d / kMicro), static_cast<uint32_t>(d % kMicro)};
}

void TimerSetCATimeout(ObjVal* adapter) {
    const uint32_t seconds = TimeToNextCACertGeneration(adapter);
    const TimeVal now = ClockNow();
    QORTrace("CA: Setting renewal timer in %u seconds", seconds);
    // setTimer expects a moment and subtracts the clock again, so the relative seconds are first
    // added to now.
    setTimer(adapter, TimeVal{now.seconds + seconds, now.microseconds}, kCaRenew, nullptr);
}

// A certificate without an end time or a serial number gets no timer.
void SetCACertificateExpirationTimeout(ObjVal* adapter, const Certificate* cert) {
    if (cert == nullptr || cert->EndTime == nullptr || cert->SerialNo == nullptr) return;
    UniquePtr<ObjVal> argument{_ObjValCreate()};
    // The serial number travels with the timer, so the expiry request can say which certificate it
    // is about.
    ObjValGrowTime(argument.get(), cert->SerialNo);
    setTimer(adapter, *cert->EndTime, kCaCertExpired, argument.get());
}

// The own agent counts as reachable without asking the router; for the others a zero from
// RouteFindHandler means a route was found.
int RouteExists(const ObjId* agent) {
    if (agent == nullptr) return 0;
    const char* text = IdText(agent);
    if (OwnAgentText() == text) return 1;
    // Note: with a "default" alias every id has a route.
    RouteConnection* record = nullptr;
    return RouteFindHandler(text, &record) == 0 ? 1 : 0;
}

void CASendToLCM(ObjVal* adapter, const ObjId* agent, uint32_t command, const ObjVal* value) {
    ObjVal* body = nullptr;
    Message* m = NewModuleRequest(kModuleName, command, kSecurityPlain, agent,
                                  GetModule(kLcmModuleName), &body);
    if (m == nullptr) return;
    // The value is copied into the message, so the caller keeps its own.
    ObjValCpy(body, value);
    send(adapter, m, callBackLcm);
}
