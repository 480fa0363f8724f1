/*
 * Turns set and remove requests into entries of one process-wide list, each pairing a template
 * message with a pending one-shot timer. A set request is checked, its template built and its
 * entry linked before the first timer is registered. On expiry the callback counts sub-periods,
 * dispatches a copy of the template once a repetition is complete, and then registers the next
 * timer or frees the entry. Removal by request and shutdown of an instance end entries early; both
 * stop the timer before freeing the entry, because the timer list holds a raw pointer to it.
 */
#include "agent/kernel/services/timerser.h"

#include <new>

#include "agent/kernel/dispatch/permformat.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;

const AdapterService TimerService =
    MakeAdapterService<TimerServInit, TimerServExit, TimerServRequest, TimerServRequestDirect,
                       TimerServReply, TimerServPermissionFormat>();

namespace {

constexpr int kAudience = 2;
constexpr unsigned kSeverity = 8;
constexpr uint32_t kReplyVersion = 1;
constexpr uint32_t kOk = kReplyOk;
constexpr uint32_t kFailure = kReplyFailure;
constexpr uint32_t kNoTimer = kReplyNoSuchItem;
constexpr uint32_t kCountWrong = kReplyWrongParamCount;
constexpr uint32_t kTypeWrong = kReplyWrongParamType;
constexpr uint32_t kCommandUnknown = kReplyUnknownCommand;

// One timer: its list entry and its record in one block.
struct TimerEntry {
    uint32_t id;
    // Replaced at each expiry, so between callbacks it names the timer that TimerRemove has to
    // stop.
    QorTimer* timer;   // the pending one-shot timer of the timer list
    // Its destination is also the record of who set the timer; requester() compares against it.
    Message* timeout;  // template of the timeout request
    ObjVal* adapter;   // the instance that sends it
    uint32_t periods;  // sub-periods per repetition
    // Runs from 0 to periods - 1 between callbacks and goes back to 0 when a repetition is
    // complete.
    uint32_t counter;  // sub-periods counted in this repetition
    uint32_t lastMs;   // length of the last sub-period
    uint32_t repeat;   // repetitions asked for
    uint32_t done;     // repetitions sent
    int32_t skip;      // passed to the timer list
    TimerEntry* next;
    TimerEntry* prev;  // so an expired timer leaves the list at once
};

// Newest first, so the head holds the largest id.
TimerEntry* g_timers = nullptr;

const char* nameOf(ObjId* id) {
    return id != nullptr ? ObjIdTranslate(id) : "<none>";
}

// Keeps the list in descending id order only because setTimer numbers the new entry one above the
// current head.
void linkEntry(TimerEntry* e) {
    e->prev = nullptr;
    e->next = g_timers;
    if (g_timers != nullptr) g_timers->prev = e;
    g_timers = e;
}

// An entry without a predecessor is the head, so g_timers itself has to move on. The entry is not
// freed here.
void unlinkEntry(TimerEntry* e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        g_timers = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

// The entry must already be unlinked and its timer stopped or expired. The adapter is only
// referenced, so it is left alone.
void freeEntry(TimerEntry* e) {
    MessageDelete(e->timeout);
    delete e;
}

void logEvent(long event, unsigned severity, auto id, auto... params) {
    QOR_LOG(kLogModuleTimerAdapter, QOR_VERSION_KERNEL, kAudience, severity, event, id, params...);
}

// The timeout request as the requester asked for it.
Message* buildTimeout(Message* request, uint32_t command, const ObjVal* value) {
    Message* t = MessageRequestCreate(nullptr);
    if (t == nullptr) return nullptr;
    // The source of the set request becomes the destination of the timeout, which is what sends it
    // back to the requester.
    ObjId *agent = nullptr, *adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    // The chain stops at the first setter that fails, and the half-built message is then deleted,
    // so the caller gets a complete template or null.
    const bool ok = MessageRequestSetVersion(t, MessageRequestGetVersion(request)) == 0 &&
                    MessageRequestSetCommand(t, command) == 0 &&
                    MessageRequestSetOwner(t, MessageRequestGetOwner(request)) == 0 &&
                    MessageSetDestination(t, agent, adapter) == 0 &&
                    MessageSetSecurityLvl(t, MessageGetSecurityLvl(request)) == 0 &&
                    MessageSetGuarantyLvl(t, MessageGetGuarantyLvl(request)) == 0 &&
                    (value == nullptr || MessageSetValue(t, value) == 0);
    if (!ok) {
        MessageDelete(t);
        return nullptr;
    }
    return t;
}

// All checks on the value come before anything is allocated, so a rejected request leaves no entry
// and no timer behind. Elements after the fourth are not looked at.
uint32_t setTimer(ObjVal* adapter, Message* request, uint32_t command, ObjVal* out) {
    ObjVal* v = MessageGetValue(request);
    if (ObjValDim(v) < 3) {
        logEvent(10, kSeverity, ID_LOG_TIMERSER_SETFAILED_ILLEGALREQUESTINVALIDPARMCOUNT_LNG6);
        return kCountWrong;
    }
    // The types are settled before the items are read below, since v.p and v.u are only meaningful
    // for the matching type.
    if (ObjValQueryType(v, 0) != OV_TIME || ObjValQueryType(v, 1) != OV_UINT ||
        ObjValQueryType(v, 2) != OV_UINT) {
        logEvent(15, kSeverity, ID_LOG_TIMERSER_SETFAILED_PARMSINVALID_LNG6);
        return kTypeWrong;
    }
    const ObjVal* value = nullptr;
    if (ObjValDim(v) >= 4) {
        if (ObjValQueryType(v, 3) != OV_OBJVAL) {
            logEvent(20, kSeverity, ID_LOG_TIMERSER_SETFAILED_OPTIONALPARMINVALID_LNG6);
            return kTypeWrong;
        }
        // Borrowed from the request, which is turned into the reply after this function returns.
        value = static_cast<const ObjVal*>(v->items[3].v.p);
    }
    const TimeVal* delay = static_cast<const TimeVal*>(v->items[0].v.p);
    const TimerPeriods periods = TimerSubPeriods(*delay);
    // A delay of 5 s gives count 1 and lastMs 5000, so the first timer runs 5000 ms. A delay of
    // 2147484.5 s gives count 2, so the first timer runs the longest period and lastMs is kept for
    // the second.
    const uint32_t first = periods.count == 1 ? periods.lastMs : kTimerLongestPeriodMs;

    Message* timeout = buildTimeout(request, v->items[2].v.u, value);
    auto* e = timeout != nullptr ? new TimerEntry{} : nullptr;
    if (e == nullptr) {
        if (timeout != nullptr) MessageDelete(timeout);
        logEvent(25, 16, ID_LOG_TIMERSER_TIMERCREATEFAILED_MEMMERR_LNG6);
        return kFailure;
    }
    // Counting restarts from the head, not from a stored maximum: with 1 and 2 pending, removing 2
    // makes the next id 2 again, while removing 1 makes it 3.
    e->id = g_timers != nullptr ? g_timers->id + 1 : 1;
    e->timeout = timeout;
    e->adapter = adapter;
    e->periods = periods.count;
    e->lastMs = periods.lastMs;
    e->repeat = v->items[1].v.u;
    e->skip = command == kTimerSet ? 1 : 0;
    linkEntry(e);
    // The entry is the callback's data, so it must stay allocated for as long as this timer is
    // pending.
    e->timer = TimerRegister(TimerCallBack, e, first, 1, e->skip);
    ObjValGrowUInt(out, e->id);
    return kOk;
}

// Only the adapter that set a timer removes it: a stale id held by another
// adapter, or a peer, must not cancel someone else's timer.
bool requester(TimerEntry* e, Message* request) {
    // Agent and adapter must both match, as the same adapter id can exist on several agents. A
    // missing id on either side counts as no match.
    ObjId *agent = nullptr, *adapter = nullptr, *ownerAgent = nullptr, *ownerAdapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    MessageGetDestination(e->timeout, &ownerAgent, &ownerAdapter);
    return agent != nullptr && adapter != nullptr && ownerAgent != nullptr &&
           ownerAdapter != nullptr && ObjIdCmp(agent, ownerAgent) == 0 &&
           ObjIdCmp(adapter, ownerAdapter) == 0;
}

uint32_t removeTimer(Message* request) {
    ObjVal* v = MessageGetValue(request);
    if (ObjValDim(v) != 1) {
        logEvent(30, kSeverity, ID_LOG_TIMERSER_REMOVEFAILED_INVALIDPARMCOUNT_LNG6);
        return kCountWrong;
    }
    if (ObjValQueryType(v, 0) != OV_UINT) {
        logEvent(35, kSeverity, ID_LOG_TIMERSER_REMOVEFAILED_PARMSINVALID_LNG6);
        return kTypeWrong;
    }
    const uint32_t id = v->items[0].v.u;
    TimerEntry* e = g_timers;
    while (e != nullptr && e->id != id) e = e->next;
    // An unknown id and another requester's id get the same status and log record, so the answer
    // does not show whether the timer exists.
    if (e == nullptr || !requester(e, request)) {
        logEvent(40, kSeverity, ID_LOG_TIMERSER_REMOVEFAILED_NOTIMER_LNG6, static_cast<int>(id));
        return kNoTimer;
    }
    unlinkEntry(e);
    // Must come before freeEntry, or the timer could still expire and hand TimerCallBack a freed
    // entry.
    TimerRemove(e->timer);
    freeEntry(e);
    QORTrace("TimerAdapter: Removed Timer %d", static_cast<int>(id));
    return kOk;
}

void traceRequest(bool set, Message* request) {
    ObjId *agent = nullptr, *adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    const int id = static_cast<int>(MessageGetId(request));
    if (set)
        QORTrace("TimerAdapter: Timer Set Request received from %s on %s. MsgId: %d",
                 nameOf(adapter), nameOf(agent), id);
    else
        QORTrace("TimerAdapter: Timer Remove Request received from %s on %s. MsgId: %d",
                 nameOf(adapter), nameOf(agent), id);
}

}  // namespace

// For 2147484.5 s the division gives 1, so count is 2; the remainder of 1 s and 500000
// microseconds give lastMs 1500. An exact multiple such as 2147483 s gives count 2 with lastMs 0.
// The sum is taken in 64 bits because the carried microseconds could overflow 32-bit seconds.
TimerPeriods qor::TimerSubPeriods(const TimeVal& delay) {
    // Microseconds beyond a second count as whole seconds.
    const uint64_t seconds = uint64_t{delay.seconds} + delay.microseconds / 1000000u;
    const uint32_t micros = delay.microseconds % 1000000u;
    return {static_cast<uint32_t>(seconds / kTimerSubPeriodSeconds + 1),
            static_cast<uint32_t>((seconds % kTimerSubPeriodSeconds) * 1000u + micros / 1000u)};
}

void TimerCallBack(QorTimer*, uint32_t, void* data) {
    auto* e = static_cast<TimerEntry*>(data);
    ObjId *agent = nullptr, *adapter = nullptr;
    MessageGetDestination(e->timeout, &agent, &adapter);
    // With periods 2 the first expiry raises the counter to 1 and sends nothing; the second raises
    // it to 2, resets it and sends the timeout.
    if (++e->counter == e->periods) {
        e->counter = 0;
        ++e->done;
        QORTrace("TimerAdapter: Timer for %s on %s expired. Issueing timeout message",
                 nameOf(adapter), nameOf(agent));
        // Dispatching takes a message of its own, so the template stays for later repetitions. If
        // no copy can be made, the repetition still counts as done.
        Message* copy = _ObjValCreate();
        if (copy != nullptr) {
            ObjValCpy(copy, e->timeout);
            // The copy belongs to the dispatcher when it answers 0; otherwise it is still ours to
            // delete.
            if (DispatchRequest(e->adapter, copy) != 0) MessageDelete(copy);
        }
    } else {
        QORTrace("TimerAdapter: Internal Timer for %s on %s expired. No timeout message issued",
                 nameOf(adapter), nameOf(agent));
    }
    if (e->done != e->repeat) {
        // The firing one-shot timer is freed by the timer list after this call.
        const uint32_t next = e->counter + 1 == e->periods ? e->lastMs : kTimerLongestPeriodMs;
        e->timer = TimerRegister(TimerCallBack, e, next, 1, e->skip);
        return;
    }
    // No TimerRemove here: the timer that has just fired is disposed of by the timer list itself.
    unlinkEntry(e);
    freeEntry(e);
}

int TimerServInit(ObjVal*, ObjVal*) {
    TimerInit();
    return 0;
}

int TimerServExit(ObjVal* adapter, ObjVal*) {
    for (TimerEntry* e = g_timers; e != nullptr;) {
        // Read before the entry may be freed. Entries of other instances share the list and are
        // passed over.
        TimerEntry* next = e->next;
        if (e->adapter == adapter) {
            unlinkEntry(e);
            TimerRemove(e->timer);
            freeEntry(e);
        }
        e = next;
    }
    return 0;
}

int TimerServRequestDirect(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    // Collects the reply value and is used only when the status is kOk. A successful removal adds
    // nothing to it, so its reply carries an empty list.
    UniquePtr<ObjVal> out{_ObjValCreate()};
    uint32_t status = kCommandUnknown;
    if (command == kTimerSet || command == kTimerSetNoSkip) {
        traceRequest(true, request);
        status = out ? setTimer(adapter, request, command, out.get()) : kFailure;
    } else if (command == kTimerRemove) {
        traceRequest(false, request);
        status = removeTimer(request);
    }
    (void)MessageRequest2Reply(request, status, status == kOk ? out.get() : nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    // The outcome travels in the reply status, so this return value is 0 even for a refused
    // request.
    return 0;
}

int TimerServRequest(ObjVal* adapter, Message* request) {
    TimerServRequestDirect(adapter, request);
    // By now the request has become the reply. It is deleted here only if the dispatcher did not
    // take it.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

int TimerServReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

int TimerServPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard("timer", request);
    return 0;
}
