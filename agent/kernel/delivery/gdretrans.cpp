// Retransmission: the queue of our requests waiting for their replies, one
// timer-list entry for the earliest of their timeouts, and the stored
// requests reloaded.
#include <algorithm>
#include <climits>
#include <cstring>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"

namespace qor::gd {

namespace {

// Milliseconds on a 64-bit clock from the timer list's wrapping one.
uint64_t nowMs() {
    State& s = gdState();
    const uint32_t t = TimerNow();
    // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 it adds 32. This must run at
    // least once in 2^32 ms, about 49 days, or a whole turn is lost.
    s.clockHigh += static_cast<uint32_t>(t - s.clockSeen);
    s.clockSeen = t;
    return s.clockHigh;
}

void GDRetransTimeOut(Packet* p);

// Handles the due packets, then arms the wheel for the earliest one left. The loop reads the clock
// and the front afresh on each pass, because GDRetransTimeOut may change the timers or delete
// packets.
void wheelFired(QorTimer*, uint32_t, void*) {
    State& s = gdState();
    s.wheel = nullptr;  // a one-shot: the list frees it
    for (;;) {
        const uint64_t now = nowMs();
        if (s.timers.empty() || s.timers.begin()->first > now) break;
        Packet* p = s.timers.begin()->second;
        // Out of the timers before the handler runs: it may delete the packet, and
        // GDRetransSetTimer ignores one whose timer still counts as running.
        s.timers.erase(s.timers.begin());
        p->timerRunning = false;
        GDRetransTimeOut(p);
    }
    if (!s.timers.empty()) {
        // Re-arm for the earliest left.
        const uint64_t at = s.timers.begin()->first;
        const uint64_t now = nowMs();
        const uint64_t wait = at > now ? at - now : 1;
        s.wheelAt = at;
        s.wheel = TimerRegister(wheelFired, nullptr,
                                static_cast<uint32_t>(std::min<uint64_t>(wait, INT32_MAX)), 1, 0);
    }
}

void rearm() {
    State& s = gdState();
    if (s.timers.empty()) {
        if (s.wheel != nullptr) (void)TimerRemove(s.wheel);
        s.wheel = nullptr;
        return;
    }
    const uint64_t at = s.timers.begin()->first;
    // A wheel due earlier fires, finds nothing and re-arms itself.
    if (s.wheel != nullptr && s.wheelAt <= at) return;
    if (s.wheel != nullptr) (void)TimerRemove(s.wheel);
    const uint64_t now = nowMs();
    const uint64_t wait = at > now ? at - now : 1;
    s.wheelAt = at;
    s.wheel = TimerRegister(wheelFired, nullptr,
                            static_cast<uint32_t>(std::min<uint64_t>(wait, INT32_MAX)), 1, 0);
}

void logTimeout(Packet* p) {
    ObjId* sa = nullptr;
    ObjId* sd = nullptr;
    ObjId* da = nullptr;
    ObjId* dd = nullptr;
    const char* level = nullptr;
    if (MessageGetDescription(p->msg, &sa, &sd, &da, &dd, &level) != 0) return;
    QOR_LOG(kLogModule, kVersionText, 6, 4, 65, ID_LOG_GD_TIMEOUT_LNG4, static_cast<int>(p->id),
            ObjIdTranslate(sa), ObjIdTranslate(sd), ObjIdTranslate(da), ObjIdTranslate(dd), level);
}

// One try has run out. With tries left the timeout doubles and the request is queued again;
// without, a GUARANTEED request leaves memory and the others turn into a timed-out reply. MINIMAL
// with a timeout of 2 s is sent at 0, 2, 6, 14 s and so on, and gives up at 2 * (2^8 - 1) = 510 s.
void GDRetransTimeOut(Packet* p) {
    QORTrace("GD: GDRetransTimeOut() called");
    p->tries -= 1;
    p->retrans += 1;
    if (!p->request || p->msg == nullptr) return;
    logTimeout(p);
    startDetector(p->peer);
    if (p->tries > 0) {
        p->timeout = GDDoubleTimeout(p->timeout);
        QORTrace("GD: TIMEOUT: Retransmitting");
        (void)DeliverQueue(p);
        // Stored again with the new count, from which a reload goes on.
        if (p->level == kGuarantyGuaranteed)
            (void)storeMessage(p->peer, seqOf(p->seq), p->retrans, p->msg);
        return;
    }
    if (p->level == kGuarantyGuaranteed) {
        // Stays stored; a reload sends it again.
        QORTrace("GD: TIMEOUT GD_GUARANTEED: Request removed from memory");
        // Its sequence number is not dropped, unlike below, so the acknowledgement to the peer
        // does not move past it.
        GDDeletePacket(p, true);
        return;
    }
    QORTrace(p->level == kGuarantyNone ? "GD: TIMEOUT GD_NONE: Create Reply"
                                       : "GD: TIMEOUT GD_MINIMAL: Create Reply");
    retransRemove(p);
    // Given up: its number no longer holds the acknowledgement back.
    sendDropSeqNr(p->peer, p->level, seqOf(p->seq));
    if (MessageRequest2Reply(p->msg, kReplyTimedOut, nullptr) != 0) {
        GDDeletePacket(p, true);
        return;
    }
    p->request = false;
    (void)DeliverQueue(p);
}

}  // namespace

// Sets up a new request whose id, number, peer and level are already filled in. A GUARANTEED one
// is stored first: when that fails, 1 comes back with the packet in neither map and still the
// caller's. The timer is not started here.
int GDRetransAdd(Packet* p) {
    State& s = gdState();
    p->retrans = 0;
    p->timeout = GDMilliseconds(*MessageGetTimeToLive(p->msg));
    switch (p->level) {
        case kGuarantyNone:
            p->tries = kGDTriesNone;
            break;
        case kGuarantyMinimal:
            p->tries = kGDTriesMinimal;
            break;
        default:
            p->tries = kGDTriesGuaranteed;
            break;
    }
    if (p->level == kGuarantyGuaranteed) {
        if (storeMessage(p->peer, seqOf(p->seq), 0, p->msg) != 0) return 1;
        p->stored = true;
        (void)GDStoreId(p->id);
        s.guaranteed[p->id] = p;
    }
    s.povRetransQueue[p->id] = p;
    p->inRetrans = true;
    watchSize("povRetransQueue", __LINE__, s.povRetransQueue.size());
    return 0;
}

void GDRetransSetTimer(Packet* p) {
    if (p->timerRunning) return;
    State& s = gdState();
    // At least 1 ms, so that a zero timeout does not fall due at once.
    const uint64_t at = nowMs() + static_cast<uint64_t>(std::max<int32_t>(p->timeout, 1));
    p->due = s.timers.emplace(at, p);
    p->timerRunning = true;
    rearm();
}

// The wheel stays armed; if it fires with nothing due, wheelFired re-arms it or leaves it off.
// p->due may be used only while timerRunning is set.
void retransStopTimer(Packet* p) {
    if (!p->timerRunning) return;
    gdState().timers.erase(p->due);
    p->timerRunning = false;
}

void GDRetransResetTimer(Packet* p) {
    retransStopTimer(p);
    GDRetransSetTimer(p);
}

// Takes the packet out of the waiting queue only; its timer, its entry in guaranteed and its
// stored row stay.
void retransRemove(Packet* p) {
    if (!p->inRetrans) return;
    State& s = gdState();
    const auto at = s.povRetransQueue.find(p->id);
    if (at != s.povRetransQueue.end() && at->second == p) s.povRetransQueue.erase(at);
    p->inRetrans = false;
}

void recordSendTime(Packet* p) {
    const TimeVal now = gdNow();
    if (p->msg != nullptr && p->request) (void)MessageSetSendTime(p->msg, &now);
    const auto second = static_cast<int32_t>(now.seconds);
    if (p->retrans < static_cast<uint32_t>(kGDSendTimes)) {
        p->sendTimes[p->retrans] = second;
        p->lastSent = p->retrans;
        return;
    }
    // Keep the last 16: slide once per new transmission count.
    auto& slots = p->sendTimes;
    // At count 16 the slots move down by one: slot 0 then holds count 1 and slot 15 count 16.
    // lastSent keeps a second send of count 16 from sliding them again.
    if (p->lastSent != p->retrans) std::memmove(&slots[0], &slots[1], sizeof(slots[0]) * 15);
    slots[kGDSendTimes - 1] = second;
    p->lastSent = p->retrans;
}

// Takes over msg and deletes it when its id is already waiting. The packet goes on from the stored
// count but starts again at the message's own timeout with five tries: stored with 7, it is sent
// with 7 to 11.
void GDRetransMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg) {
    State& s = gdState();
    const uint32_t id = MessageGetId(msg);
    if (s.povRetransQueue.count(id) != 0 || s.guaranteed.count(id) != 0) {
        MessageDelete(msg);
        return;
    }
    Packet* p = newPacket(msg);
    p->id = id;
    p->seq = timeOf(seq);
    p->retrans = count;
    p->tries = kGDTriesReloaded;
    p->timeout = GDMilliseconds(*MessageGetTimeToLive(msg));
    p->peer = agent;
    p->level = kGuarantyGuaranteed;
    p->security = MessageGetSecurityLvl(msg);
    p->stored = true;
    s.guaranteed[id] = p;
    s.povRetransQueue[id] = p;
    p->inRetrans = true;
    (void)DeliverQueue(p);
}

// A stored request at start-up: its number joins the outstanding ones (a
// number that is already there is an error of the table), then it is sent
// again and its id marked as in use.
void GDRetransNewMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg) {
    if (GDSendAddSeqNr(agent, kGuarantyGuaranteed, seq) != 0) {
        const TimeVal t = timeOf(seq);
        QOR_LOG(kLogModule, kVersionText, 6, 8, 10, ID_LOG_GD_ERRORSAVEDRETRANSQUEUE_LNG4,
                static_cast<int>(kGuarantyGuaranteed), &t);
        MessageDelete(msg);
        return;
    }
    // Read before the call, which takes over msg and may delete it.
    const uint32_t id = MessageGetId(msg);
    GDRetransMessage(agent, seq, count, msg);
    (void)setUsedId(id);
}

}  // namespace qor::gd

size_t qor::GDRetransQueued() {
    return qor::gd::gdState().povRetransQueue.size();
}
