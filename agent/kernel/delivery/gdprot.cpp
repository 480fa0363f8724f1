#include "agent/kernel/delivery/gdprot.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/values/objvalxdr.h"

namespace qor::gd {

namespace {

std::unordered_set<Packet*> g_packets;
uint32_t g_startSecond = 0;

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
        uint64_t seconds = 0;
        if (*p < '0' || *p > '9') return t;
        for (; *p >= '0' && *p <= '9'; ++p) {
            seconds = seconds * 10 + static_cast<uint64_t>(*p - '0');
            if (seconds > UINT32_MAX) return t;
        }
        uint32_t micro = 0;
        if (*p == '.') {
            uint32_t scale = 100000;
            for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10)
                micro += static_cast<uint32_t>(*p - '0') * scale;
        }
        if (*p != '\0') return t;
        read = {static_cast<uint32_t>(seconds), micro};
    } else {
        return t;
    }
    if (read.seconds == 0 && read.microseconds == 0) return t;
    if (read.microseconds > 999999) return t;
    return read;
}

// Milliseconds on a 64-bit clock from the timer list's wrapping one.
uint64_t nowMs() {
    State& s = gdState();
    const uint32_t t = TimerNow();
    s.clockHigh += static_cast<uint32_t>(t - s.clockSeen);
    s.clockSeen = t;
    return s.clockHigh;
}

void GDRetransTimeOut(Packet* p);

void wheelFired(QorTimer*, uint32_t, void*) {
    State& s = gdState();
    s.wheel = nullptr;  // a one-shot: the list frees it
    for (;;) {
        const uint64_t now = nowMs();
        if (s.timers.empty() || s.timers.begin()->first > now) break;
        Packet* p = s.timers.begin()->second;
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
        if (p->level == kGuarantyGuaranteed)
            (void)storeMessage(p->peer, seqOf(p->seq), p->retrans, p->msg);
        return;
    }
    if (p->level == kGuarantyGuaranteed) {
        // Stays stored; a reload sends it again.
        QORTrace("GD: TIMEOUT GD_GUARANTEED: Request removed from memory");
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

void detectorFired(QorTimer*, uint32_t, void* data) {
    State& s = gdState();
    const std::string agent = *static_cast<const std::string*>(data);
    s.povAgentDetectQueue.erase(agent);  // the one-shot timer goes with the list
    DeliverAgentDown(agent);
    s.rtt[agent].reset = true;
    QORTrace("GD: Reset RTT calculation for agent: %s", agent.c_str());
}

void outOfSync(const std::string& agent, const char* trace) {
    QORTrace("%s", trace);
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    QOR_LOG(kLogModule, kVersionText, 4, 16, 40, ID_LOG_GDPROT_OUTOFSYNC_LNG4,
            id ? ObjIdTranslate(id.get()) : agent.c_str());
}

// Removes seq from the record; when it was the first, the acknowledgement
// moves to the next one, or past seq when none is left.
void dropSeq(SeqRecord& rec, Seq seq) {
    const auto at = rec.outstanding.find(seq);
    if (at == rec.outstanding.end()) return;
    const bool first = at == rec.outstanding.begin();
    const auto next = rec.outstanding.erase(at);
    if (!first) return;
    rec.ack = next != rec.outstanding.end() ? *next : Seq{seq.s + 1, seq.c};
}

}  // namespace

State& gdState() {
    static State state;
    return state;
}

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

bool isOwn(const std::string& agent) {
    return !agent.empty() && agent == gdState().own;
}

void ensureUp() {
    State& s = gdState();
    if (s.up) return;
    s.up = true;
    s.own = agentText(BaselibGetAgent(BASELIB_LOCAL_AGENT));
    const TimeVal now = gdNow();
    s.uiLastId = now.seconds;
    // Numbers of an earlier run may use this second: ours start after it.
    g_startSecond = now.seconds;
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
    g_packets.insert(p);
    return p;
}

void GDDeletePacket(Packet* p, bool freeMessage) {
    if (p == nullptr) return;
    State& s = gdState();
    retransStopTimer(p);
    retransRemove(p);
    recvRemove(p);
    unqueue(p);
    if (p->handedOut != nullptr) {
        const auto at = s.inWork.find(p->handedOut);
        if (at != s.inWork.end() && at->second == p) s.inWork.erase(at);
    }
    if (const auto at = s.guaranteed.find(p->id); at != s.guaranteed.end() && at->second == p)
        s.guaranteed.erase(at);
    if (freeMessage && p->msg != nullptr) MessageDelete(p->msg);
    g_packets.erase(p);
    delete p;
}

SeqRecord& seqRecord(const std::string& agent, uint32_t level) {
    State& s = gdState();
    const auto [at, made] = s.povSequenceNr.try_emplace(Key{agent, level});
    if (made) {
        at->second.ack = Seq{gdNow().seconds, 0};
        watchSize("povSequenceNr", __LINE__, s.povSequenceNr.size());
    }
    return at->second;
}

Seq GDSendGetSeqNr(const std::string& agent, uint32_t level) {
    SeqRecord& rec = seqRecord(agent, level);
    // Never a second at or before our start (an earlier run may have used
    // it), nor the one after: an earlier run whose last number (s, c) was
    // answered advertised (s + 1, c), and a number (s + 1, c') with c' < c
    // would count as handled at the peer. Never below the last number (the
    // clock may step back).
    const uint32_t second = std::max(gdNow().seconds, g_startSecond + 2);
    if (rec.last.s != 0 && second <= rec.last.s)
        rec.last.c += 1;
    else
        rec.last = Seq{second, 0};
    const Seq seq = rec.last;
    if (isOwn(agent)) {
        rec.outstanding.clear();  // at most one outstanding
        rec.outstanding.insert(seq);
    } else {
        rec.outstanding.insert(seq);
        watchSize("outstanding numbers", __LINE__, rec.outstanding.size());
    }
    // The acknowledgement is the first outstanding number, and a reloaded
    // request of an earlier run may hold a later one than this.
    if (rec.outstanding.size() == 1 || seq < rec.ack) rec.ack = seq;
    return seq;
}

int GDSendUpdateAck(const std::string& agent, uint32_t level, Seq seq) {
    SeqRecord& rec = seqRecord(agent, level);
    if (seq < rec.ack) {
        outOfSync(agent, "GD: Ack Update Error: Update is smaller than Ack");
        return 1;
    }
    if (rec.outstanding.find(seq) == rec.outstanding.end()) {
        outOfSync(agent, "GD: Ack Update Error: can't find Sequence Number");
        return 1;
    }
    dropSeq(rec, seq);
    return 0;
}

void sendDropSeqNr(const std::string& agent, uint32_t level, Seq seq) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    if (at != gdState().povSequenceNr.end()) dropSeq(at->second, seq);
}

int GDSendAddSeqNr(const std::string& agent, uint32_t level, Seq seq) {
    SeqRecord& rec = seqRecord(agent, level);
    if (!rec.outstanding.insert(seq).second) return 1;
    if (rec.outstanding.size() == 1 || seq < rec.ack) rec.ack = seq;
    // New numbers follow the reloaded ones.
    if (rec.last < seq) rec.last = seq;
    return 0;
}

Seq ackFor(const std::string& agent, uint32_t level) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    if (at != gdState().povSequenceNr.end()) return at->second.ack;
    // What a new record would start with.
    return Seq{gdNow().seconds, 0};
}

RecvQueue* findRecvQueue(const std::string& agent, uint32_t level) {
    const auto at = gdState().povRecvQueues.find(Key{agent, level});
    return at != gdState().povRecvQueues.end() ? &at->second : nullptr;
}

RecvQueue* makeRecvQueue(const std::string& agent, uint32_t level) {
    State& s = gdState();
    if (RecvQueue* q = findRecvQueue(agent, level)) return q;
    if (s.povRecvQueues.size() >= kGDReceiveQueuesMax && !isOwn(agent)) {
        // Forget a queue that holds nothing (only its acknowledgement goes).
        auto empty = std::find_if(s.povRecvQueues.begin(), s.povRecvQueues.end(),
                                  [](const auto& e) { return e.second.bySeq.empty(); });
        if (empty == s.povRecvQueues.end()) return nullptr;
        s.povRecvQueues.erase(empty);
    }
    RecvQueue& q = s.povRecvQueues[Key{agent, level}];
    q.agent = agent;
    q.level = level;
    watchSize("povRecvQueues", __LINE__, s.povRecvQueues.size());
    return &q;
}

namespace {

// Another agent's packet counts against the receive budget.
void charge(Packet* p) {
    State& s = gdState();
    p->bytes = p->msg != nullptr ? ObjValEncodeSize(p->msg) : 0;
    s.recvBytes += p->bytes;
    if (!p->request && !p->inKept) {
        p->keptAt = s.keptOrder.insert(s.keptOrder.end(), p);
        p->inKept = true;
    }
}

void discharge(Packet* p) {
    State& s = gdState();
    s.recvBytes -= std::min(s.recvBytes, p->bytes);
    p->bytes = 0;
    if (p->inKept) s.keptOrder.erase(p->keptAt);
    p->inKept = false;
}

// Drops the oldest kept replies (never keep) until `more` bytes fit the
// budget; false when requests in work alone fill it.
bool makeRoom(size_t more, const Packet* keep) {
    State& s = gdState();
    while (s.recvBytes + more > s.recvBudget) {
        auto oldest = s.keptOrder.begin();
        if (oldest != s.keptOrder.end() && *oldest == keep) ++oldest;
        if (oldest == s.keptOrder.end()) return false;
        GDDeletePacket(*oldest, true);
        watchSize("kept replies dropped for the receive budget", __LINE__, ++s.budgetDrops);
    }
    return true;
}

}  // namespace

void recvAdd(RecvQueue* q, Packet* p) {
    q->bySeq[seqOf(p->seq)] = p;
    q->byId.emplace(p->id, p);
    p->recv = q;
    if (!p->request) q->kept += 1;
    if (!isOwn(q->agent)) charge(p);
    watchSize("receive queue", __LINE__, q->bySeq.size());
}

void recvRemove(Packet* p) {
    RecvQueue* q = p->recv;
    if (q == nullptr) return;
    discharge(p);
    const auto at = q->bySeq.find(seqOf(p->seq));
    if (at != q->bySeq.end() && at->second == p) q->bySeq.erase(at);
    const auto [first, last] = q->byId.equal_range(p->id);
    for (auto it = first; it != last; ++it)
        if (it->second == p) {
            q->byId.erase(it);
            break;
        }
    if (!p->request && q->kept > 0) q->kept -= 1;
    p->recv = nullptr;
}

void recvMarkReply(Packet* p) {
    if (!p->request) return;
    p->request = false;
    RecvQueue* q = p->recv;
    if (q == nullptr) return;
    q->kept += 1;
    if (isOwn(q->agent)) return;
    discharge(p);
    charge(p);
    (void)makeRoom(0, p);
    if (q->kept <= kGDKeptRepliesMax) return;
    // Too many kept: the oldest goes (a repeat of it is executed again).
    for (auto& [seq, kept] : q->bySeq)
        if (!kept->request && kept != p) {
            GDDeletePacket(kept, true);
            break;
        }
}

int GDReceiveSetGDPacket(RecvQueue* q, Packet* p, Packet** kept) {
    *kept = nullptr;
    const Seq seq = seqOf(p->seq);
    if (seqBelow(seq, q->ack)) {
        QOR_LOG(kLogModule, kVersionText, 6, 4, 15, ID_LOG_GD_RECVMSGALREADYHANDLED_LNG4,
                static_cast<int>(p->id));
        QORTrace("GD: handled MSG %u::%u Ack %u::%u", seq.s, seq.c, q->ack.s, q->ack.c);
        return kHandled;
    }
    const auto at = q->bySeq.find(seq);
    if (at == q->bySeq.end()) {
        if (q->bySeq.size() >= kGDReceivePacketsMax) {
            for (auto& [n, old] : q->bySeq)
                if (!old->request) {
                    GDDeletePacket(old, true);
                    break;
                }
            if (q->bySeq.size() >= kGDReceivePacketsMax) return kFull;
        }
        if (!isOwn(q->agent) && !makeRoom(p->msg != nullptr ? ObjValEncodeSize(p->msg) : 0, p))
            return kFull;
        recvAdd(q, p);
        return kNew;
    }
    ObjId* sa = nullptr;
    ObjId* sd = nullptr;
    ObjId* da = nullptr;
    ObjId* dd = nullptr;
    const char* level = nullptr;
    if (MessageGetDescription(p->msg, &sa, &sd, &da, &dd, &level) == 0)
        QOR_LOG(kLogModule, kVersionText, 6, 4, 20, ID_LOG_GD_MSGALREADYRECEIVED_LNG4,
                static_cast<int>(p->id), ObjIdTranslate(sa), ObjIdTranslate(sd), ObjIdTranslate(da),
                ObjIdTranslate(dd), level);
    if (at->second->request) return kInWork;
    *kept = at->second;
    return kResend;
}

void GDReceiveNewAck(RecvQueue* q, Seq ack) {
    if (ack == q->ack) return;
    // Replies below the acknowledgement held so far are done with.
    for (auto it = q->bySeq.begin(); it != q->bySeq.end();) {
        if (!seqBelow(it->first, q->ack)) break;
        Packet* p = it->second;
        ++it;
        if (!p->request) GDDeletePacket(p, true);
    }
    q->ack = ack;
}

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
    const uint64_t at = nowMs() + static_cast<uint64_t>(std::max<int32_t>(p->timeout, 1));
    p->due = s.timers.emplace(at, p);
    p->timerRunning = true;
    rearm();
}

void retransStopTimer(Packet* p) {
    if (!p->timerRunning) return;
    gdState().timers.erase(p->due);
    p->timerRunning = false;
}

void GDRetransResetTimer(Packet* p) {
    retransStopTimer(p);
    GDRetransSetTimer(p);
}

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
    if (p->lastSent != p->retrans) std::memmove(&slots[0], &slots[1], sizeof(slots[0]) * 15);
    slots[kGDSendTimes - 1] = second;
    p->lastSent = p->retrans;
}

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
    const uint32_t id = MessageGetId(msg);
    GDRetransMessage(agent, seq, count, msg);
    (void)setUsedId(id);
}

void RTTCalcRTT(Packet* p, uint32_t echoed) {
    State& s = gdState();
    const auto data = s.rtt.find(p->peer);
    if (data == s.rtt.end()) {
        QORTrace("GD: Agent data missing. calculate RTT failed.");
        return;
    }
    const uint32_t c = p->retrans;
    if (echoed > c || c - echoed > static_cast<uint32_t>(kGDSendTimes - 1)) {
        QORTrace("GD: Calculate RTT failed");
        return;
    }
    const uint32_t index = c < static_cast<uint32_t>(kGDSendTimes) ? echoed : echoed - c + 15;
    const int32_t rtt = static_cast<int32_t>(gdNow().seconds) - p->sendTimes[index];
    GDRttSample(&data->second, rtt);
    QORTrace("GD: RTT Calculate for %s RTT=%d, srtt=%d, rttvar=%d", p->peer.c_str(),
             data->second.last, data->second.srtt, data->second.rttvar);
}

TimeVal RTTGetDefaultTTL(const std::string& agent) {
    State& s = gdState();
    const auto [at, made] = s.rtt.try_emplace(agent);
    if (made) watchSize("GlobalRTT", __LINE__, s.rtt.size());
    const TimeVal ttl = GDRttTtl(at->second, s.globalRetrans);
    QORTrace("GD: TTL for agent %s is %u.%u", agent.c_str(), ttl.seconds, ttl.microseconds);
    return ttl;
}

uint32_t RTTGetAgentDetectTimout(const std::string& agent) {
    State& s = gdState();
    const auto at = s.rtt.find(agent);
    const uint32_t ms = at != s.rtt.end() ? GDRttAbsence(at->second, s.globalAbsent)
                                          : GDRttAbsence(GDRtt{}, s.globalAbsent);
    QORTrace("GD: AgentDetect timeout for agent %s is %u msec", agent.c_str(), ms);
    return ms;
}

void startDetector(const std::string& agent) {
    State& s = gdState();
    if (s.povAgentDetectQueue.count(agent) != 0) return;
    const uint32_t ms = RTTGetAgentDetectTimout(agent);
    const auto at = s.povAgentDetectQueue.emplace(agent, nullptr).first;
    at->second = TimerRegister(detectorFired, const_cast<std::string*>(&at->first),
                               std::max<uint32_t>(ms, 1), 1, 0);
}

void stopDetector(const std::string& agent) {
    State& s = gdState();
    const auto at = s.povAgentDetectQueue.find(agent);
    if (at == s.povAgentDetectQueue.end()) return;
    (void)TimerRemove(at->second);
    s.povAgentDetectQueue.erase(at);
}

uint32_t getId() {
    State& s = gdState();
    uint32_t id = s.uiLastId + 1;
    while (id == 0 || s.povIDQueue.count(id) != 0) ++id;
    s.uiLastId = id;
    return id;
}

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

ObjVal* GDCreateSendMsg(Packet* p) {
    uint32_t first = 1;
    uint32_t second = 1;
    (void)GuarantyGetAgentVersion(p->peer.c_str(), &first, &second);
    GDHeader header;
    header.seq = p->seq;
    header.count = p->retrans;
    for (int i = 0; i < 3; ++i) header.ack[i] = timeOf(ackFor(p->peer, kLevels[i]));
    header.messageVersion = p->request ? second : MessageGetVersion(p->msg);
    UniquePtr<ObjVal> list{_ObjValCreate()};
    UniquePtr<ObjVal> item{GDFillHeader(header)};
    if (!list || !item) return nullptr;
    ObjValCpy(list.get(), p->msg);
    ObjValGrowObjVal(list.get(), item.get());
    return list.release();
}

void watchSize(const char* name, int line, size_t size) {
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

ObjVal* GDFillHeader(const GDHeader& h) {
    ObjVal* list = _ObjValCreate();
    if (list == nullptr) return nullptr;
    ObjValGrowUInt(list, h.version1);
    ObjValGrowUInt(list, h.version2);
    ObjValGrowTime(list, &h.seq);
    ObjValGrowUInt(list, h.count);
    for (const TimeVal& ack : h.ack) ObjValGrowTime(list, &ack);
    ObjValGrowUInt(list, h.messageVersion);
    if (ObjValDim(list) != kGDHeaderItems) {
        _ObjValDelete(list);
        return nullptr;
    }
    return list;
}

bool GDHeaderRead(const ObjVal* list, GDHeader* h) {
    static constexpr int32_t kShape[kGDHeaderItems] = {OV_UINT, OV_UINT, OV_TIME, OV_UINT,
                                                       OV_TIME, OV_TIME, OV_TIME, OV_UINT};
    if (list == nullptr || ObjValDim(list) != kGDHeaderItems) return false;
    for (uint32_t i = 0; i < kGDHeaderItems; ++i)
        if (ObjValQueryType(list, i) != kShape[i]) return false;
    auto* l = const_cast<ObjVal*>(list);
    TimeVal* t = nullptr;
    ObjValQueryUInt(l, 0, &h->version1);
    ObjValQueryUInt(l, 1, &h->version2);
    ObjValQueryTime(l, 2, &t);
    if (t == nullptr) return false;
    h->seq = *t;
    ObjValQueryUInt(l, 3, &h->count);
    for (uint32_t i = 0; i < 3; ++i) {
        ObjValQueryTime(l, 4 + i, &t);
        if (t == nullptr) return false;
        h->ack[i] = *t;
    }
    ObjValQueryUInt(l, 7, &h->messageVersion);
    return true;
}

bool GDReceiveIsMsgHandled(const TimeVal& seq, const TimeVal& ack) {
    return seqBelow(seqOf(seq), seqOf(ack));
}

void GDRttSample(GDRtt* rtt, int32_t sample) {
    rtt->last = sample;
    if (rtt->reset) {
        rtt->srtt = sample + 1;
        rtt->rttvar = rtt->srtt / 2;
        rtt->reset = false;
        return;
    }
    const int32_t d = sample - rtt->srtt;
    rtt->srtt += d / 8;
    rtt->rttvar += (std::abs(d) - rtt->rttvar) / 4;
}

TimeVal GDRttTtl(const GDRtt& rtt, const TimeVal& global) {
    if (rtt.reset) return global;
    const int64_t seconds = int64_t{rtt.srtt} + 4 * int64_t{rtt.rttvar};
    const TimeVal own{static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)), 0};
    return TimeValCmp(&own, &global) > 0 ? own : global;
}

uint32_t GDRttAbsence(const GDRtt& rtt, const TimeVal& global) {
    const int64_t floor = GDMilliseconds(global);
    if (rtt.reset) return static_cast<uint32_t>(floor);
    const int64_t ms = 32000 * int64_t{rtt.rttvar} + 8000 * int64_t{rtt.srtt};
    return static_cast<uint32_t>(std::clamp<int64_t>(std::max(ms, floor), 0, INT32_MAX));
}

int32_t GDMilliseconds(const TimeVal& t) {
    const int64_t ms = int64_t{t.seconds} * 1000 + t.microseconds / 1000;
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

int32_t GDDoubleTimeout(int32_t ms) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{ms} * 2, INT32_MAX));
}

TimeVal GDCorrectCreateTime(const TimeVal& create, const TimeVal& sent, const TimeVal& now) {
    auto micro = [](const TimeVal& t) {
        return int64_t{t.seconds} * 1000000 + int64_t{t.microseconds};
    };
    const int64_t moved = micro(create) + (micro(now) - micro(sent));
    if (moved <= 0) return TimeVal{0, 0};
    return TimeVal{static_cast<uint32_t>(moved / 1000000), static_cast<uint32_t>(moved % 1000000)};
}

TimeVal GDAckFor(const char* agent, uint32_t level) {
    return timeOf(ackFor(agent, level));
}

size_t GDOutstanding(const char* agent, uint32_t level) {
    const auto at = gdState().povSequenceNr.find(Key{agent, level});
    return at != gdState().povSequenceNr.end() ? at->second.outstanding.size() : 0;
}

size_t GDRetransQueued() {
    return gdState().povRetransQueue.size();
}

size_t GDReceiveQueued(const char* agent, uint32_t level) {
    const RecvQueue* q = findRecvQueue(agent, level);
    return q != nullptr ? q->bySeq.size() : 0;
}

size_t GDReceiveQueues() {
    return gdState().povRecvQueues.size();
}

bool GDAgentRtt(const char* agent, GDRtt* rtt) {
    const auto at = gdState().rtt.find(agent);
    if (at == gdState().rtt.end()) return false;
    *rtt = at->second;
    return true;
}

bool GDDetectorRunning(const char* agent) {
    return gdState().povAgentDetectQueue.count(agent) != 0;
}

uint32_t GDLastId() {
    return gdState().uiLastId;
}

void GDSetGlobalTtl(const TimeVal& t) {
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

void GDSetReceiveBudget(size_t bytes) {
    ensureUp();
    gdState().recvBudget = bytes != 0 ? bytes : kGDReceiveBudget;
    (void)makeRoom(0, nullptr);
}

size_t GDReceiveBytes() {
    return gdState().recvBytes;
}

size_t GDBudgetDrops() {
    return gdState().budgetDrops;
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
    for (Packet* p : all) GDDeletePacket(p, true);
    s.timers.clear();
    if (s.wheel != nullptr) (void)TimerRemove(s.wheel);
    s.wheel = nullptr;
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
    s.up = false;
}
