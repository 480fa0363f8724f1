/*
 * Keeps the delivery layer's single State and the helpers its other parts share: packet lifetime,
 * message ids, sequence order and settings. ensureUp brings the state up on first use, and
 * GDProtInit reads the settings again when it was up already. newPacket enters a packet in
 * g_packets and GDDeletePacket unlinks it from the queues before freeing it, so GDProtExit can
 * find and delete packets wherever they wait. Ids in use stand in povIDQueue, while uiLastId
 * remembers where the search for the next one starts.
 */
#include "agent/kernel/delivery/gdprot.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "agent/kernel/delivery/internal.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

namespace qor::gd {

namespace {

std::unordered_set<Packet*> g_packets;

// The configured receive budget in bytes; the default when missing or not
// above 0.
size_t configuredBudget() {
    const int bytes = BaselibGetInt("Receive queue budget", 0);
    return bytes > 0 ? static_cast<size_t>(bytes) : kGDReceiveBudget;
}

// A configured timeout: decimal seconds as text ("60", "0.25") or a TIME;
// def when missing, unreadable or zero.
TimeVal configuredTime(const char* key, uint32_t def) {
    TimeVal t{def, 0};
    UniquePtr<ObjVal> value{_ObjValCreate()};
    if (!value || BaselibGetData(key, value.get()) != 0 || ObjValDim(value.get()) < 1) return t;
    TimeVal read{};
    if (ObjValQueryType(value.get(), 0) == OV_TIME) {
        TimeVal* given = nullptr;
        ObjValQueryTime(value.get(), 0, &given);
        if (given == nullptr) return t;
        read = *given;
    } else if (const char* text = ItemString(value.get(), 0); text != nullptr) {
        // Whole seconds, then up to six digits of a fraction.
        const char* p = text;
        // Held in 64 bits so that too large a number is noticed: "4294967296" goes past UINT32_MAX
        // and gives the default instead of wrapping to 0.
        uint64_t seconds = 0;
        if (*p < '0' || *p > '9') return t;
        for (; *p >= '0' && *p <= '9'; ++p) {
            seconds = seconds * 10 + static_cast<uint64_t>(*p - '0');
            if (seconds > UINT32_MAX) return t;
        }
        uint32_t micro = 0;
        if (*p == '.') {
            // The first digit is worth 100000 microseconds and each further one a tenth of that:
            // "0.25" gives 200000 + 50000 = 250000. After six digits scale is 0, so more digits
            // are accepted but add nothing.
            uint32_t scale = 100000;
            for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10)
                micro += static_cast<uint32_t>(*p - '0') * scale;
        }
        // Anything left over, such as a unit or a trailing space, makes the whole text unreadable;
        // "60." with no digits after the point still passes.
        if (*p != '\0') return t;
        read = {static_cast<uint32_t>(seconds), micro};
    } else {
        return t;
    }
    if (read.seconds == 0 && read.microseconds == 0) return t;
    // Only a stored TIME can fail this, as six digits of text give at most 999999.
    if (read.microseconds > 999999) return t;
    return read;
}

}  // namespace

State& gdState() {
    static State state;
    return state;
}

// An unknown level gives -1, so the result must be tested before it is used as an index.
int levelIndex(uint32_t level) {
    switch (level) {
        case kGuarantyNone:
            return 0;
        case kGuarantyMinimal:
            return 1;
        case kGuarantyGuaranteed:
            return 2;
        default:
            return -1;
    }
}

// Compares seconds modulo 2^32, so the order survives a wrap: from 4294967290 to 5 the distance is
// 11, and the first counts as below. The counter decides only within the same second. Seconds
// exactly 2^31 apart are below each other in neither direction.
bool seqBelow(Seq a, Seq b) {
    const uint32_t d = b.s - a.s;
    if (d == 0) return a.c < b.c;
    return d <= 2147483647u;
}

TimeVal gdNow() {
    TimeVal t{};
    TimeValGetTime(&t);
    return t;
}

std::string agentText(ObjId* id) {
    return id != nullptr ? std::string(ObjIdRawString(id)) : std::string();
}

// An empty text is never our own agent, even if own is empty too, so GuarantyDeliver sends a
// Message without a destination agent down the remote path.
bool isOwn(const std::string& agent) {
    return !agent.empty() && agent == gdState().own;
}

void ensureUp() {
    State& s = gdState();
    if (s.up) return;
    s.up = true;
    s.own = agentText(BaselibGetAgent(BASELIB_LOCAL_AGENT));
    const TimeVal now = gdNow();
    // Ids start from the clock, so the first one handed out is the start second plus 1, unless
    // that is taken.
    s.uiLastId = now.seconds;
    // Numbers of an earlier run may use this second: ours start after it.
    s.startSecond = now.seconds;
    s.clockSeen = TimerNow();
    s.clockHigh = 0;
    s.globalRetrans = configuredTime("Retransmission timeout", 60);
    s.globalAbsent = configuredTime("Agent absent timeout", 300);
    s.recvBudget = configuredBudget();
    QORTrace("GD: Minimum Agent detect %u.%u, Minimum TTL %u.%u", s.globalAbsent.seconds,
             s.globalAbsent.microseconds, s.globalRetrans.seconds, s.globalRetrans.microseconds);
}

Packet* newPacket(Message* msg) {
    auto* p = new Packet();
    p->msg = msg;
    // Registered from the start, so that GDProtExit also finds a packet that is in no queue yet.
    g_packets.insert(p);
    return p;
}

// Unlinks the packet before freeing it, since the queues and maps hold plain pointers. Pass
// freeMessage as false when the Message belongs to someone else. p must not be used afterwards.
void GDDeletePacket(Packet* p, bool freeMessage) {
    if (p == nullptr) return;
    State& s = gdState();
    retransStopTimer(p);
    retransRemove(p);
    recvRemove(p);
    unqueue(p);
    if (p->handedOut != nullptr) {
        // The entry goes only if it still points to this packet; another packet may have taken the
        // same key. The same holds for guaranteed below.
        const auto at = s.inWork.find(p->handedOut);
        if (at != s.inWork.end() && at->second == p) s.inWork.erase(at);
    }
    if (const auto at = s.guaranteed.find(p->id); at != s.guaranteed.end() && at->second == p)
        s.guaranteed.erase(at);
    if (freeMessage && p->msg != nullptr) MessageDelete(p->msg);
    g_packets.erase(p);
    delete p;
}

// Skips 0 and ids in use: after 4294967295 the sum wraps to 0 and the search goes on at 1. The id
// is not entered in povIDQueue, so the caller has to store it to keep it reserved.
uint32_t getId() {
    State& s = gdState();
    uint32_t id = s.uiLastId + 1;
    while (id == 0 || s.povIDQueue.count(id) != 0) ++id;
    s.uiLastId = id;
    return id;
}

// Besides reserving the id, moves uiLastId up to it, so new ids continue above: with the last id
// at 1000, using 1500 makes 1501 the next candidate. GDStoreId reserves without moving it. Both
// return 1 for an id already held.
int setUsedId(uint32_t id) {
    State& s = gdState();
    if (!s.povIDQueue.insert(id).second) return 1;
    if (id > s.uiLastId) s.uiLastId = id;
    watchSize("povIDQueue", __LINE__, s.povIDQueue.size());
    return 0;
}

int GDStoreId(uint32_t id) {
    State& s = gdState();
    if (!s.povIDQueue.insert(id).second) return 1;
    watchSize("povIDQueue", __LINE__, s.povIDQueue.size());
    return 0;
}

int removeId(uint32_t id) {
    return gdState().povIDQueue.erase(id) != 0 ? 0 : 1;
}

void watchSize(const char* name, int line, size_t size) {
    // Each name starts with a threshold of 100 on first use. The stored value is passed by
    // address, so a change made by the trace call lasts until the next one.
    size_t& threshold = gdState().thresholds.try_emplace(name, 100).first->second;
    (void)TraceBufferSize(name, line, size, &threshold);
}

const char* levelName(uint32_t level) {
    switch (level) {
        case kGuarantyNone:
            return "NONE";
        case kGuarantyMinimal:
            return "MINIMAL";
        case kGuarantyGuaranteed:
            return "GUARANTEED";
        default:
            return "UNKNOWN";
    }
}

}  // namespace qor::gd

using namespace qor;
using namespace qor::gd;

namespace qor {

uint32_t GDLastId() {
    return gdState().uiLastId;
}

void GDSetGlobalTtl(const TimeVal& t) {
    // The layer must be up before the value is set, or a later ensureUp would overwrite it with
    // the configured one.
    ensureUp();
    gdState().globalRetrans = t;
}

void GDSetGlobalAbsent(const TimeVal& t) {
    ensureUp();
    gdState().globalAbsent = t;
}

TimeVal GDGlobalTtl() {
    return gdState().globalRetrans;
}

TimeVal GDGlobalAbsent() {
    return gdState().globalAbsent;
}

}  // namespace qor

uint32_t GDGetId() {
    ensureUp();
    return getId();
}

int GDSetUsedId(uint32_t id) {
    ensureUp();
    return setUsedId(id);
}

int GDRemoveID(uint32_t id) {
    return removeId(id);
}

void GDProtInit() {
    State& s = gdState();
    // Read before ensureUp sets the flag; a first start has just loaded the settings and need not
    // do so twice. On a running layer the reload replaces values given through GDSetGlobalTtl and
    // GDSetGlobalAbsent.
    const bool wasUp = s.up;
    ensureUp();
    if (wasUp) {
        // Settings may have changed since the layer came up.
        s.globalRetrans = configuredTime("Retransmission timeout", 60);
        s.globalAbsent = configuredTime("Agent absent timeout", 300);
        s.recvBudget = configuredBudget();
        QORTrace("GD: Minimum Agent detect %u.%u, Minimum TTL %u.%u", s.globalAbsent.seconds,
                 s.globalAbsent.microseconds, s.globalRetrans.seconds,
                 s.globalRetrans.microseconds);
    }
}

void GDProtExit() {
    State& s = gdState();
    // Every packet, wherever it is.
    std::vector<Packet*> all(g_packets.begin(), g_packets.end());
    // Runs over a copy because GDDeletePacket erases from g_packets, and comes first, while the
    // queues and timers the packets are linked to still exist.
    for (Packet* p : all) GDDeletePacket(p, true);
    s.timers.clear();
    if (s.wheel != nullptr) (void)TimerRemove(s.wheel);
    s.wheel = nullptr;
    // The timers are removed one by one before the map is cleared, as clearing it would lose the
    // handles.
    for (auto& [agent, timer] : s.povAgentDetectQueue) (void)TimerRemove(timer);
    s.povAgentDetectQueue.clear();
    s.rtt.clear();
    s.povRetransQueue.clear();
    s.povRecvQueues.clear();
    s.povSequenceNr.clear();
    s.inWork.clear();
    s.guaranteed.clear();
    s.povIDQueue.clear();
    s.povAgentsVersion.clear();
    s.thresholds.clear();
    s.povNotify.clear();
    s.keptOrder.clear();
    s.recvBytes = 0;
    s.budgetDrops = 0;
    // Lets the next ensureUp start afresh, with new settings and a new start second.
    s.up = false;
}
