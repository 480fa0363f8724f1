// Receive queues of requests from other agents and of our own agent's,
// the replies kept for repeats, and the receive budget they share.
#include <algorithm>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

namespace qor::gd {

RecvQueue* findRecvQueue(const std::string& agent, uint32_t level) {
    const auto at = gdState().povRecvQueues.find(Key{agent, level});
    return at != gdState().povRecvQueues.end() ? &at->second : nullptr;
}

// Finds the queue or makes it. Null comes back only when kGDReceiveQueuesMax queues exist, none of
// them is empty and the agent is not our own, whose queues are made past the limit too.
RecvQueue* makeRecvQueue(const std::string& agent, uint32_t level) {
    State& s = gdState();
    if (RecvQueue* q = findRecvQueue(agent, level)) return q;
    if (s.povRecvQueues.size() >= kGDReceiveQueuesMax && !isOwn(agent)) {
        // Forget a queue that holds nothing (only its acknowledgement goes).
        auto empty = std::find_if(s.povRecvQueues.begin(), s.povRecvQueues.end(),
                                  [](const auto& e) { return e.second.bySeq.empty(); });
        if (empty == s.povRecvQueues.end()) return nullptr;
        // Only an empty queue may go: packets hold a raw pointer to their queue in recv, which
        // would dangle otherwise.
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
    // The size is remembered in the packet, so that discharge takes off what was added even when
    // the message has changed in between.
    p->bytes = p->msg != nullptr ? ObjValEncodeSize(p->msg) : 0;
    s.recvBytes += p->bytes;
    // Only replies enter keptOrder, at its end, which keeps the oldest at the front; requests in
    // work count in recvBytes but are not evicted.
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
    // Each pass counts on GDDeletePacket to discharge the packet, or the same one would come up
    // again. With a budget of 100, 90 held and 30 more wanted, replies go until at most 70 are
    // held.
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
    // The number must not be in the queue yet, since its entry would be overwritten;
    // GDReceiveSetGDPacket looks it up first.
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
    // Ids can repeat within a queue, so only the entry pointing at this very packet goes.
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
    // The packet is measured anew as a reply; request is already false here, which makes charge
    // put it into keptOrder.
    discharge(p);
    charge(p);
    (void)makeRoom(0, p);
    if (q->kept <= kGDKeptRepliesMax) return;
    // Too many kept: the oldest goes (a repeat of it is executed again).
    for (auto& [seq, kept] : q->bySeq)
        if (!kept->request && kept != p) {
            // Deleting takes the entry out of bySeq under the loop, hence the break at once.
            GDDeletePacket(kept, true);
            break;
        }
}

// Sorts an arriving request by its number: handled, full, new, in work, or to be answered again
// from the kept reply. Only kNew puts p into the queue; with the other results p stays the
// caller's. *kept is set only for kResend and still belongs to the queue.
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
        // Step on before the delete, which erases the entry the iterator stood on.
        ++it;
        if (!p->request) GDDeletePacket(p, true);
    }
    q->ack = ack;
}

}  // namespace qor::gd

using namespace qor::gd;

namespace qor {

size_t GDReceiveQueued(const char* agent, uint32_t level) {
    const RecvQueue* q = findRecvQueue(agent, level);
    return q != nullptr ? q->bySeq.size() : 0;
}

size_t GDReceiveQueues() {
    return gdState().povRecvQueues.size();
}

// A smaller budget takes effect at once: the oldest kept replies go until the rest fits or only
// requests in work are left.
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
