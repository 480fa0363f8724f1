// Timers of the manager: one-shot requests to the own timer adapter, which
// come back as requests with the chosen command. Retractable ones are noted
// in the protocol-timer list once the timer adapter has given their id.
#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// The round takes the upper 32 bits of the pointer-sized argument, so a 32-bit pointer would lose
// it.
static_assert(sizeof(uintptr_t) >= 8, "a callback argument holds command and round");

// Retractions per manager and command. A retractable timer whose set request
// was still on its way when its command was retracted is removed as soon as
// its id comes back, so no retracted timer stays behind.
std::map<std::pair<const LCMState*, uint32_t>, uint32_t> g_rounds;

// Packs the round at the time of the request with the command: round 3 and command 5 give
// 0x300000005. A command not retracted so far has round 0, and so has a missing state.
void* commandArg(const LCMState* s, uint32_t command) {
    const uint64_t round = s != nullptr ? g_rounds[{s, command}] : 0;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(round << 32 | command));
}
uint32_t commandOf(void* arg) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}
uint32_t roundOf(void* arg) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg) >> 32);
}

// On success *value is the request's argument list, to which the caller appends. The result can be
// null, and the callers then give up without sending.
Message* timerRequest(uint32_t command, ObjVal** value) {
    Message* m = NewModuleRequest(kModuleName, command, kSecuritySigned,
                                  BaselibGetAgent(BASELIB_LOCAL_AGENT), GetModule("timer"), value);
    if (m != nullptr) (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    return m;
}

// The id the timer adapter gave: the last item of the reply value.
bool timerIdOf(Message* reply, uint32_t* id) {
    ObjVal* value = MessageGetValue(reply);
    const uint32_t n = ObjValDim(value);
    // n == 0 is tested before n - 1 is used, since the unsigned subtraction would wrap. On false
    // *id is left as it was.
    if (MessageReplyGetStatus(reply) != kReplyOk || n == 0 ||
        ObjValQueryType(value, n - 1) != OV_UINT)
        return false;
    ObjValQueryUInt(value, n - 1, id);
    return true;
}

// The id is traced but not stored, so RetractProtocolTimers cannot find a timer set this way.
int callbackProtocolTimerRequest(ObjVal*, Message* reply, void* arg) {
    uint32_t id = 0;
    if (timerIdOf(reply, &id))
        QORTrace("LCM: Timer set for protocol %u; Timer Id %u", commandOf(arg), id);
    return 0;
}

int callbackProtocolTimerMaybeRetractRequest(ObjVal* adapter, Message* reply, void* arg) {
    uint32_t id = 0;
    if (!timerIdOf(reply, &id)) return 0;
    QORTrace("LCM: Timer set for protocol %u; Timer Id %u", commandOf(arg), id);
    // The state is looked up again because the reply arrives later than the request.
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return 0;
    // Example: a timer is requested in round 0 and its command is retracted, which makes the round
    // 1. The reply still carries 0, so the timer is removed at once instead of being listed.
    if (roundOf(arg) != g_rounds[{s, commandOf(arg)}]) {
        QORTrace("LCM: Timer %u for protocol %u was retracted", id, commandOf(arg));
        LCMTimerRemoveTimer(adapter, id);
        return 0;
    }
    // RetractProtocolTimers reads the entry in this order: id, then command.
    ObjVal* entry = ObjValExpand(s->protocolTimers);
    ObjValGrowUInt(entry, id);
    ObjValGrowUInt(entry, commandOf(arg));
    return 0;
}

// A failed removal is not treated as an error, since a one-shot timer may already have run out.
int callBackRemoveTimerRequest(ObjVal*, Message* reply, void*) {
    if (MessageReplyGetStatus(reply) != kReplyOk)
        QORTrace("LCM: No timer set, so no timer removed.");
    return 0;
}

void send(ObjVal* adapter, Message* m, ReplyCallBackFn fn, void* arg) {
    // A request that was not accepted still belongs to the sender and is deleted here. No callback
    // is set for it, and the caller is not told.
    if (DispatchRequest(adapter, m) != kDeliveryAccepted) {
        MessageDelete(m);
        return;
    }
    (void)ReplyCallBackSet(MessageGetId(m), fn, arg);
}

void setTimer(ObjVal* adapter, uint32_t command, uint32_t seconds, const ObjVal* argument,
              bool retractable) {
    QORTrace("LCM: Setting %u seconds timer for protocol %u timeout", seconds, command);
    ObjVal* value = nullptr;
    Message* m = timerRequest(kTimerSetNoSkip, &value);
    if (m == nullptr) return;
    // The delay may be longer than the seconds in the trace line above, which shows what was asked
    // for.
    const TimeVal delay{LCMTimerDelay(seconds), 0};
    ObjValGrowTime(value, &delay);
    ObjValGrowUInt(value, 1);
    ObjValGrowUInt(value, command);
    // The optional argument comes last, so the positions of the items before it do not depend on
    // it.
    if (argument != nullptr) ObjValGrowObjVal(value, argument);
    send(adapter, m,
         retractable ? callbackProtocolTimerMaybeRetractRequest : callbackProtocolTimerRequest,
         commandArg(StateFromAdapter(adapter), command));
}

}  // namespace

// Shorter delays, 0 included, are raised to the minimum.
uint32_t LCMTimerDelay(uint32_t seconds) {
    return std::max(seconds, kLcmMinimumTimer);
}

void TimerSetProtocolTimeout(ObjVal* adapter, uint32_t command, uint32_t seconds) {
    setTimer(adapter, command, seconds, nullptr, false);
}

void TimerSetProtocolArgumentTimeout(ObjVal* adapter, uint32_t command, uint32_t seconds,
                                     const ObjVal* argument) {
    setTimer(adapter, command, seconds, argument, false);
}

// Timers set with the MaybeRetract functions are listed in protocolTimers once their id is known;
// RetractProtocolTimers works on that list.
void TimerSetProtocolTimeoutMaybeRetract(ObjVal* adapter, uint32_t command, uint32_t seconds) {
    setTimer(adapter, command, seconds, nullptr, true);
}

void TimerSetProtocolArgumentTimeoutMaybeRetract(ObjVal* adapter, uint32_t command,
                                                 uint32_t seconds, const ObjVal* argument) {
    setTimer(adapter, command, seconds, argument, true);
}

void RetractProtocolTimers(ObjVal* adapter, uint32_t command) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    QORTrace("LCM: Retracting timers for protocol %u, if any left.", command);
    // Raised even when no timer is listed: a set request whose reply is still to come carries the
    // old round and is recognised by it.
    ++g_rounds[{s, command}];
    ObjVal* timers = s->protocolTimers;
    // Runs from the last index down to 0; the test before the decrement keeps the unsigned index
    // from wrapping.
    for (uint32_t i = ObjValDim(timers); i-- > 0;) {
        const ObjVal* entry = ItemList(timers, i);
        uint32_t id = 0;
        uint32_t entryCommand = 0;
        if (entry != nullptr && ObjValQueryType(entry, 0) == OV_UINT &&
            ObjValQueryType(entry, 1) == OV_UINT) {
            ObjValQueryUInt(const_cast<ObjVal*>(entry), 0, &id);
            ObjValQueryUInt(const_cast<ObjVal*>(entry), 1, &entryCommand);
        }
        QORTrace("LCM: Retracted timer %d for protocol %u", static_cast<int>(i), entryCommand);
        // An entry of another shape keeps command 0 and id 0. It is passed over unless command 0
        // is being retracted, and then LCMTimerRemoveTimer ignores the id 0.
        if (entryCommand != command) continue;
        // The last entry takes the place of the removed one. Going downwards it has been looked at
        // already: with 4 entries and a match at 1, entry 3 moves to 1 and none is skipped. The id
        // was read before this, because entry is no longer valid after the shrink.
        ObjValSwap(timers, i, ObjValDim(timers) - 1);
        ObjValShrink(timers);
        LCMTimerRemoveTimer(adapter, id);
    }
}

// Id 0 stands for no timer and sends nothing.
void LCMTimerRemoveTimer(ObjVal* adapter, uint32_t timerId) {
    if (timerId == 0) return;
    ObjVal* value = nullptr;
    Message* m = timerRequest(kTimerRemove, &value);
    if (m == nullptr) return;
    ObjValGrowUInt(value, timerId);
    send(adapter, m, callBackRemoveTimerRequest, nullptr);
}
