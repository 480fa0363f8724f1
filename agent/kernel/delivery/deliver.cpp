// Delivery queues and the hand-over pass.
//
// One buffer per requester (agent, adapter): a request is queued in the
// buffer of its source, a reply in that of its destination, so a request and
// its reply meet in the buffer of the requester. A pass takes the next buffer
// in round-robin order that holds anything, and in it alternates between the
// request and the reply queue, starting with the requests.
#include <algorithm>
#include <list>

#include "agent/kernel/delivery/internal.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

namespace qor::gd {

namespace {

// Buffers stay while there are few; past this, empty ones are dropped.
constexpr size_t kBuffersKept = 256;

// A network notification waiting for the route or session to a peer.
struct NotifyRecord {
    bool request = true;
    std::string agent;
    uint32_t id = 0;
    uint32_t security = 0;
};

std::string bufferKey(Message* msg, bool request) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    if (request)
        MessageGetSource(msg, &agent, &adapter);
    else
        MessageGetDestination(msg, &agent, &adapter);
    return agentText(agent) + ":" + agentText(adapter);
}

Buffer* findBuffer(const std::string& key) {
    State& s = gdState();
    if (const auto at = s.bufferIndex.find(key); at != s.bufferIndex.end()) return at->second;
    s.buffers.push_back(std::make_unique<Buffer>());
    Buffer* b = s.buffers.back().get();
    b->key = key;
    s.bufferIndex[key] = b;
    watchSize("message buffers", __LINE__, s.buffers.size());
    return b;
}

void dropBuffer(size_t index) {
    State& s = gdState();
    s.bufferIndex.erase(s.buffers[index]->key);
    s.buffers.erase(s.buffers.begin() + static_cast<std::ptrdiff_t>(index));
    if (s.messageBufferIndex > index) s.messageBufferIndex -= 1;
}

void DeliverNetworkCallback(const char* destination, int level, void* data, int status);

// Passes the packet's wire list to the network; a refusal waits for a
// notification. 0 when sent.
int sendToNetwork(Packet* p) {
    State& s = gdState();
    UniquePtr<ObjVal> list{GDCreateSendMsg(p)};
    const uint32_t security = MessageGetSecurityLvl(p->msg);
    int result = 1;
    if (list && s.network != nullptr)
        result = s.network(p->peer.c_str(), security, list.get(), kGDKindMessage);
    return result;
}

void handOverRemote(Packet* p) {
    if (p->request) recordSendTime(p);
    const uint32_t security = MessageGetSecurityLvl(p->msg);
    const bool request = p->request;
    // The packet stays where it waits (retransmission or receive queue)
    // while the network has it: a notification may come back at once.
    if (sendToNetwork(p) != 0) DeliverNetworkSetNotify(p, security);
    if (request) {
        if (p->inRetrans) GDRetransSetTimer(p);
    } else if (p->recv == nullptr && p->buffer == nullptr) {
        // A reply no queue keeps any more.
        GDDeletePacket(p, true);
    }
}

void handOverLocal(Packet* p) {
    State& s = gdState();
    Message* m = p->msg;
    if (p->request) {
        // The adapter owns the Message now; the packet waits for its reply.
        p->msg = nullptr;
        p->handedOut = m;
        s.inWork[m] = p;
        if (s.deliverRequest == nullptr) {
            MessageDelete(m);
            GDDeletePacket(p, false);
            return;
        }
        (void)s.deliverRequest(m);
        return;
    }
    const bool answered = p->answered;
    const bool stored = p->stored;
    const std::string peer = p->peer;
    const uint32_t level = p->level;
    const Seq seq = seqOf(p->seq);
    const uint32_t id = p->id;
    p->msg = nullptr;
    GDDeletePacket(p, false);
    if (s.deliverReply != nullptr)
        (void)s.deliverReply(m);
    else
        MessageDelete(m);
    if (!answered) return;
    // Only now that the requester has the answer may the peer forget the
    // reply it keeps, and the stored request go: should the agent end in
    // between, the request goes again and is answered from the kept reply.
    (void)GDSendUpdateAck(peer, level, seq);
    if (stored) {
        (void)removeMessage(peer, seq);
        (void)GDRemoveID(id);
    }
}

void DeliverNetworkCallback(const char* destination, int, void* data, int status) {
    State& s = gdState();
    auto* rec = static_cast<NotifyRecord*>(data);
    if (rec->request) {
        s.povNotify.erase(rec->id);
        const auto at = s.povRetransQueue.find(rec->id);
        Packet* p =
            at != s.povRetransQueue.end() && at->second->peer == rec->agent ? at->second : nullptr;
        if (p != nullptr && p->msg != nullptr) {
            const auto level = static_cast<int>(rec->security);
            if (status != 0) {
                // It waits for its retransmission timer.
                QOR_LOG(kLogModule, kVersionText, 4, 4, 100, ID_LOG_GDPROT_CALLBACK_ERROR_LNG4,
                        status, destination, level);
            } else {
                recordSendTime(p);
                if (sendToNetwork(p) != 0)
                    QOR_LOG(kLogModule, kVersionText, 4, 16, 90, ID_LOG_GDPROT_CALLBACK_LNG4,
                            destination, level);
                else if (p->inRetrans)
                    GDRetransResetTimer(p);
            }
        }
    }
    // A reply refused by the network goes out again when its requester
    // repeats the request.
    delete rec;
}

}  // namespace

int DeliverQueue(Packet* p) {
    State& s = gdState();
    if (p->msg == nullptr) return 1;
    const uint32_t type = MessageGetType(p->msg);
    if (type != kMessageRequest && type != kMessageReply) return 1;
    const bool request = type == kMessageRequest;
    const std::string key = bufferKey(p->msg, request);
    if (p->buffer != nullptr) {
        // Queued already: a request waiting to go out once more stays where it is.
        if (request && !p->queuedReply && p->buffer->key == key) return 0;
        unqueue(p);
    }
    Buffer* b = findBuffer(key);
    if (request) {
        if (b->requestIds.count(p->id) != 0) return 0;  // the same request waits already
        b->requests.push_back(p);
        p->node = std::prev(b->requests.end());
        b->requestIds[p->id] = p->node;
    } else {
        // A copy of its request still waiting to be sent is not sent.
        if (const auto at = b->requestIds.find(p->id); at != b->requestIds.end())
            unqueue(*at->second);
        b->replies.push_back(p);
        p->node = std::prev(b->replies.end());
    }
    p->buffer = b;
    p->queuedReply = !request;
    s.queued += 1;
    watchSize(request ? "request queue" : "reply queue", __LINE__,
              request ? b->requests.size() : b->replies.size());
    return 0;
}

void unqueue(Packet* p) {
    Buffer* b = p->buffer;
    if (b == nullptr) return;
    if (p->queuedReply) {
        b->replies.erase(p->node);
    } else {
        const auto at = b->requestIds.find(p->id);
        if (at != b->requestIds.end() && at->second == p->node) b->requestIds.erase(at);
        b->requests.erase(p->node);
    }
    p->buffer = nullptr;
    gdState().queued -= 1;
}

Packet* DeliverQueueGet() {
    State& s = gdState();
    for (size_t looked = 0, n = s.buffers.size(); looked < n && !s.buffers.empty(); ++looked) {
        const size_t index = s.messageBufferIndex % s.buffers.size();
        s.messageBufferIndex = index + 1;
        Buffer* b = s.buffers[index].get();
        if (b->Empty()) {
            if (s.buffers.size() > kBuffersKept) dropBuffer(index);
            continue;
        }
        const bool takeRequest = !b->requests.empty() && (!b->servedRequest || b->replies.empty());
        Packet* p = takeRequest ? b->requests.front() : b->replies.front();
        b->servedRequest = takeRequest;
        unqueue(p);
        return p;
    }
    return nullptr;
}

void DeliverNetworkSetNotify(Packet* p, uint32_t security) {
    State& s = gdState();
    if (s.notify == nullptr) return;
    if (p->request && !s.povNotify.insert(p->id).second) return;  // one is pending
    auto* rec = new NotifyRecord{p->request, p->peer, p->id, security};
    watchSize("povNotify", __LINE__, s.povNotify.size());
    // The callback may come at once (the route is up): the packet is in a
    // consistent state here.
    if (s.notify(p->peer.c_str(), security, DeliverNetworkCallback, rec) != 0) {
        s.povNotify.erase(rec->id);
        delete rec;
    }
}

void DeliverErrorMsg(const std::string& agent) {
    State& s = gdState();
    if (s.network == nullptr) return;
    UniquePtr<ObjVal> list{_ObjValCreate()};
    if (!list) return;
    ObjVal* versions = ObjValExpand(list.get());
    if (versions == nullptr) return;
    ObjValGrowUInt(versions, kGDVersion1);
    ObjValGrowUInt(versions, kGDVersion2);
    (void)s.network(agent.c_str(), kSecurityMac, list.get(), kGDKindVersionError);
}

void DeliverAgentDown(const std::string& agent) {
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    QOR_LOG(kLogModule, kVersionText, 4, 8, 80, ID_LOG_GDDELIVER_AGENTABSENT_LNG4,
            id ? ObjIdTranslate(id.get()) : agent.c_str());
    if (gdState().resetSession != nullptr) (void)gdState().resetSession(agent.c_str());
}

void DeliverExit() {
    State& s = gdState();
    for (auto& b : s.buffers) {
        for (Packet* p : b->requests) p->buffer = nullptr;
        for (Packet* p : b->replies) p->buffer = nullptr;
    }
    s.buffers.clear();
    s.bufferIndex.clear();
    s.messageBufferIndex = 0;
    s.queued = 0;
}

}  // namespace qor::gd

using namespace qor::gd;

int GuarantyDeliver() {
    ensureUp();
    for (int handed = 0; handed < 2; ++handed) {
        Packet* p = DeliverQueueGet();
        if (p == nullptr) return 0;
        ObjId* dest = nullptr;
        MessageGetDestination(p->msg, &dest, nullptr);
        if (isOwn(agentText(dest)))
            handOverLocal(p);
        else
            handOverRemote(p);
    }
    return 1;
}

size_t qor::GuarantyQueued() {
    return gdState().queued;
}
