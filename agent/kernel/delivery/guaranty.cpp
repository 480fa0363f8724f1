#include "agent/kernel/delivery/guaranty.h"

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/internal.h"
#include "agent/kernel/delivery/version.h"
#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

using namespace qor;
using namespace qor::gd;

namespace {

// 0 valid, else the entry point's result, logged with the given events.
int check(const Message* m, int corruptEvent, QOR_MSG_DESCR* corrupt, int invalidEvent,
          QOR_MSG_DESCR* invalid) {
    switch (MessageCheckMessage(m)) {
        case 0:
            return kDeliveryAccepted;
        case -1:
            QOR_LOG(kLogModule, kVersionText, 6, 8, invalidEvent, invalid);
            return kDeliveryInvalid;
        default:
            QOR_LOG(kLogModule, kVersionText, 6, 8, corruptEvent, corrupt);
            return kDeliveryCorrupted;
    }
}

bool isZero(const ObjId* id) {
    int32_t first = -1;
    return id != nullptr && ObjIdLength(id) == 1 && ObjIdGetField(id, 0, &first) == 0 && first == 0;
}

// The destination agent's text, a destination "0" made the own agent first.
std::string resolveDestination(Message* m) {
    ObjId* agent = nullptr;
    MessageGetDestination(m, &agent, nullptr);
    if (isZero(agent)) {
        UniquePtr<ObjId> own{ObjIdCreate(gdState().own.c_str())};
        if (own) (void)MessageSetDestination(m, own.get(), nullptr);
        MessageGetDestination(m, &agent, nullptr);
    }
    return agentText(agent);
}

bool isZeroTime(const TimeVal* t) {
    return t == nullptr || (t->seconds == 0 && t->microseconds == 0);
}

bool tooLarge(const Message* m) {
    return ObjValEncodeSize(m) > kMessageRemoteMaxBytes;
}

// True when a POINTER item with a value other than null lies anywhere in the
// list: no pointer may come from another agent.
bool holdsPointer(const ObjVal* list, int depth = 0) {
    if (depth > 64) return true;
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        const ObjValItem* item = ObjValQueryVal(list, i);
        if (item == nullptr) continue;
        if (item->type == OV_POINTER && item->v.p != nullptr) return true;
        if (item->type == OV_OBJVAL && item->v.p != nullptr &&
            holdsPointer(static_cast<const ObjVal*>(item->v.p), depth + 1))
            return true;
    }
    return false;
}

// Why a received Message may not be taken, or null when it may: it must come
// from the agent that sent it, be meant for us, and declare the level it was
// sealed at.
const char* refusal(Message* m, const ObjId* origin, const std::string& originText,
                    uint32_t sealedLevel) {
    ObjId* source = nullptr;
    ObjId* dest = nullptr;
    MessageGetSource(m, &source, nullptr);
    MessageGetDestination(m, &dest, nullptr);
    if (isOwn(originText)) return "origin is this agent";
    if (source == nullptr || ObjIdCmp(source, origin) != 0) return "source agent is not the origin";
    if (!isOwn(agentText(dest))) return "destination agent is another agent";
    if (MessageGetSecurityLvl(m) != sealedLevel) return "security level is not the sealed one";
    if (holdsPointer(m)) return "pointer item";
    return nullptr;
}

// Applies the header's acknowledgements to the origin's receive queues. An
// unauthenticated one is taken only up to one second past the highest number
// received from the origin at that level (own: this request's too).
void applyAcks(const std::string& origin, const GDHeader& h, uint32_t sealedLevel, int ownIndex,
               Seq ownSeq) {
    for (int i = 0; i < 3; ++i) {
        RecvQueue* q = findRecvQueue(origin, kLevels[i]);
        if (q == nullptr) continue;
        const Seq ack = seqOf(h.ack[i]);
        if (sealedLevel == kSecurityPlain) {
            bool known = q->received;
            Seq highest = q->highest;
            if (i == ownIndex && (!known || seqBelow(highest, ownSeq))) {
                highest = ownSeq;
                known = true;
            }
            if (!known) continue;
            const Seq limit{highest.s + 1, highest.c};
            if (seqBelow(limit, ack)) continue;
        }
        GDReceiveNewAck(q, ack);
    }
}

void received(RecvQueue* q, Seq seq) {
    if (!q->received || seqBelow(q->highest, seq)) q->highest = seq;
    q->received = true;
}

// A request from another agent.
void receiveRequest(Packet* p, RecvQueue* q) {
    Packet* kept = nullptr;
    switch (GDReceiveSetGDPacket(q, p, &kept)) {
        case kNew:
            received(q, seqOf(p->seq));
            (void)DeliverQueue(p);
            return;
        case kResend:
            GDDeletePacket(p, true);
            (void)DeliverQueue(kept);
            return;
        default:
            GDDeletePacket(p, true);
            return;
    }
}

// A reply from another agent: it answers our waiting request only when it
// comes from the agent the request went to, names the request's number, and
// (for a request sent authenticated) came authenticated too.
void receiveReply(Packet* p, const GDHeader& h, uint32_t sealedLevel) {
    State& s = gdState();
    const auto at = s.povRetransQueue.find(p->id);
    Packet* w = at != s.povRetransQueue.end() ? at->second : nullptr;
    const bool bound = w != nullptr && w->request && w->msg != nullptr && w->peer == p->peer &&
                       seqOf(w->seq) == seqOf(h.seq) && w->level == p->level &&
                       (w->security <= kSecurityPlain || sealedLevel > kSecurityPlain);
    if (!bound) {
        if (w != nullptr)
            QORTrace("GD: reply %u from %s does not answer our request", p->id, p->peer.c_str());
        GDDeletePacket(p, true);
        return;
    }
    RTTCalcRTT(w, h.count);
    retransStopTimer(w);
    retransRemove(w);
    MessageDelete(w->msg);
    w->msg = p->msg;
    p->msg = nullptr;
    w->request = false;
    w->answered = true;
    GDDeletePacket(p, false);
    (void)DeliverQueue(w);
}

}  // namespace

int GuarantySetup(int code, GuarantySlot fn) {
    State& s = gdState();
    switch (code) {
        case kGuarantySlotRequest:
            s.deliverRequest = fn;
            return 0;
        case kGuarantySlotRequestDirect:
            s.deliverRequestDirect = fn;
            return 0;
        case kGuarantySlotReply:
            s.deliverReply = fn;
            return 0;
        default:
            QOR_LOG(kLogModule, kVersionText, 6, 8, 110, ID_LOG_GD_INVALID_OUTPUT_ID_LNG4, code);
            return 1;
    }
}

namespace {

// Sets the one slot that takes fn's type when code names it.
template <typename Fn>
int setTypedSlot(int code, int slotCode, Fn& slot, Fn fn) {
    if (code != slotCode) {
        QOR_LOG(kLogModule, kVersionText, 6, 8, 110, ID_LOG_GD_INVALID_OUTPUT_ID_LNG4, code);
        return 1;
    }
    slot = fn;
    return 0;
}

}  // namespace

int GuarantySetup(int code, GuarantyNetworkSlot fn) {
    return setTypedSlot(code, kGuarantySlotNetwork, gdState().network, fn);
}

int GuarantySetup(int code, GuarantyResetSlot fn) {
    return setTypedSlot(code, kGuarantySlotReset, gdState().resetSession, fn);
}

int GuarantySetup(int code, GuarantyNotifySlot fn) {
    return setTypedSlot(code, kGuarantySlotNotify, gdState().notify, fn);
}

int GuarantyRequest(Message* request) {
    ensureUp();
    const int checked = check(request, 45, ID_LOG_GD_REQUESTCORRUPTED_LNG4, 42,
                              ID_LOG_GD_REQUESTFORMATINVALID_LNG4);
    if (checked != kDeliveryAccepted) return checked;
    const std::string dest = resolveDestination(request);
    if (isZeroTime(MessageGetTimeToLive(request))) {
        const TimeVal ttl = RTTGetDefaultTTL(dest);
        (void)MessageSetTimeToLive(request, &ttl);
    }
    const TimeVal now = gdNow();
    (void)MessageSetCreateTime(request, &now);
    (void)MessageSetId(request, getId());
    const bool own = isOwn(dest);
    if (!own && tooLarge(request)) return kDeliveryTooLarge;

    Packet* p = newPacket(request);
    p->id = MessageGetId(request);
    p->peer = dest;
    p->level = MessageGetGuarantyLvl(request);
    p->security = MessageGetSecurityLvl(request);
    p->seq = timeOf(GDSendGetSeqNr(dest, p->level));
    if (own) {
        recvAdd(makeRecvQueue(dest, p->level), p);
    } else if (GDRetransAdd(p) != 0) {
        // Not stored: the request is refused rather than reported sent.
        sendDropSeqNr(dest, p->level, seqOf(p->seq));
        p->msg = nullptr;
        GDDeletePacket(p, false);
        return kDeliveryTooLarge;
    }
    (void)DeliverQueue(p);
    return kDeliveryAccepted;
}

int GuarantyRequestDirect(Message* request) {
    ensureUp();
    (void)MessageSetId(request, getId());
    const TimeVal now = gdNow();
    (void)MessageSetCreateTime(request, &now);
    if (!isOwn(resolveDestination(request))) {
        (void)MessageRequest2Reply(request, kReplyIllegalDestination, nullptr);
        (void)MessageReplySetVersion(request, 1);
        return 1;
    }
    GuarantySlot slot = gdState().deliverRequestDirect;
    return slot != nullptr ? slot(request) : 1;
}

int GuarantyReply(Message* reply) {
    ensureUp();
    State& s = gdState();
    const int checked =
        check(reply, 55, ID_LOG_GD_REPLYCORRUPTED_LNG4, 50, ID_LOG_GD_REPLYFORMATINVALID_LNG4);
    if (checked != kDeliveryAccepted) return checked;
    ObjId* destId = nullptr;
    MessageGetDestination(reply, &destId, nullptr);
    const std::string dest = agentText(destId);
    const bool own = isOwn(dest);
    if (!own && tooLarge(reply)) return kDeliveryTooLarge;
    const uint32_t id = MessageGetId(reply);
    const uint32_t level = MessageGetGuarantyLvl(reply);
    // The delivered request this answers: the same Message when the adapter
    // turned it into its reply, else the request in work with that id.
    Packet* p = nullptr;
    if (const auto at = s.inWork.find(reply); at != s.inWork.end()) {
        Packet* w = at->second;
        if (w->id == id && w->recv != nullptr && w->recv->agent == dest && w->level == level) p = w;
    }
    if (p == nullptr) {
        if (RecvQueue* q = findRecvQueue(dest, level)) {
            const auto [first, last] = q->byId.equal_range(id);
            for (auto it = first; it != last && p == nullptr; ++it)
                if (it->second->request && it->second->msg == nullptr) p = it->second;
        }
    }
    if (p == nullptr) return 1;
    if (p->handedOut != nullptr) {
        const auto at = s.inWork.find(p->handedOut);
        if (at != s.inWork.end() && at->second == p) s.inWork.erase(at);
        p->handedOut = nullptr;
    }
    p->msg = reply;
    if (own) recvRemove(p);  // a local requester needs no kept reply
    recvMarkReply(p);
    p->request = false;
    (void)DeliverQueue(p);
    return kDeliveryAccepted;
}

int GuarantyRecv(const char* origin, ObjVal* list, uint32_t kind) {
    return GuarantyRecvSealed(origin, list, kind, kSecurityPlain);
}

int qor::GuarantyRecvSealed(const char* origin, ObjVal* list, uint32_t kind, uint32_t sealedLevel) {
    ensureUp();
    if (origin == nullptr || list == nullptr) return 0;
    UniquePtr<ObjId> originId{ObjIdCreate(origin)};
    if (!originId || ObjIdLength(originId.get()) == 0) return 0;
    const std::string from = agentText(originId.get());
    const bool authenticated = sealedLevel != kSecurityPlain;

    if (kind == kGDKindVersionError) {
        // [[UINT first, UINT second]]: what the peer understands.
        ObjVal* versions = ItemList(list, 0);
        if (authenticated && ObjValDim(list) == 1 && versions != nullptr &&
            ObjValDim(versions) == 2 && ObjValQueryType(versions, 0) == OV_UINT &&
            ObjValQueryType(versions, 1) == OV_UINT) {
            uint32_t first = 0;
            uint32_t second = 0;
            ObjValQueryUInt(versions, 0, &first);
            ObjValQueryUInt(versions, 1, &second);
            (void)GuarantySetAgentVersion(from.c_str(), first, second);
        }
        return 0;
    }
    const uint32_t n = ObjValDim(list);
    GDHeader header;
    if (n < 2 || !GDHeaderRead(ItemList(list, n - 1), &header)) return 0;
    UniquePtr<Message> msg{_ObjValCreate()};
    if (!msg) return 0;
    // A version we cannot take is answered sealed, which may start a key
    // exchange with the origin: only for a sender bound to the origin, as far
    // as the list reads in our own form.
    const auto versionError = [&] {
        UniquePtr<Message> raw{_ObjValCreate()};
        ObjValCpyPart(raw.get(), list, 0, n - 1);
        if (const char* why = refusal(raw.get(), originId.get(), from, sealedLevel))
            QORTrace("GD: list of another version from %s dropped: %s", from.c_str(), why);
        else
            DeliverErrorMsg(from);
        return 0;
    };
    if (kind != kGDKindMessage || header.messageVersion != kGDMessageVersion) return versionError();
    // Version 1 is the local form itself: the list without its header is the
    // Message, copied once.
    ObjValCpyPart(msg.get(), list, 0, n - 1);
    if (!localForm(msg.get())) return versionError();
    switch (MessageCheckMessage(msg.get())) {
        case 0:
            break;
        case -1:
            return 0;  // invalid contents never reach an adapter
        default:
            QOR_LOG(kLogModule, kVersionText, 6, 8, 60, ID_LOG_GD_MSGCORRUPTED_LNG4);
            return 2;
    }
    if (const char* why = refusal(msg.get(), originId.get(), from, sealedLevel)) {
        QORTrace("GD: message %u from %s dropped: %s", MessageGetId(msg.get()), from.c_str(), why);
        return kCryptUnsealBad;  // the sender is not bound to what unsealed it
    }
    if (authenticated)
        (void)GuarantySetAgentVersion(from.c_str(), header.version1, header.version2);

    const bool request = MessageGetType(msg.get()) == kMessageRequest;
    const uint32_t level = MessageGetGuarantyLvl(msg.get());
    Packet* p = newPacket(msg.release());
    p->id = MessageGetId(p->msg);
    p->peer = from;
    p->level = level;
    p->security = sealedLevel;
    p->request = request;
    p->seq = header.seq;
    p->retrans = header.count;
    for (int i = 0; i < 3; ++i) p->ack[i] = header.ack[i];

    RecvQueue* q = request ? makeRecvQueue(from, level) : nullptr;
    applyAcks(from, header, sealedLevel, request ? levelIndex(level) : -1, seqOf(header.seq));
    stopDetector(from);
    if (!request) {
        receiveReply(p, header, sealedLevel);
        return 0;
    }
    if (q == nullptr) {
        GDDeletePacket(p, true);  // no room for another agent's queue
        return 0;
    }
    TimeVal* created = MessageGetCreateTime(p->msg);
    TimeVal* sent = MessageGetSendTime(p->msg);
    if (created != nullptr && sent != nullptr) {
        const TimeVal moved = GDCorrectCreateTime(*created, *sent, gdNow());
        (void)MessageSetCreateTime(p->msg, &moved);
    }
    receiveRequest(p, q);
    return 0;
}

namespace {

// The outstanding request id that went to agent: 0 and *out, 1 when there is
// none for that agent, 2 when it is no longer a request.
int findOutstanding(const ObjId* agent, uint32_t id, Packet** out) {
    State& s = gdState();
    const auto at = s.povRetransQueue.find(id);
    if (agent == nullptr || at == s.povRetransQueue.end() ||
        at->second->peer != agentText(const_cast<ObjId*>(agent)))
        return 1;
    *out = at->second;
    return !(*out)->request || (*out)->msg == nullptr ? 2 : 0;
}

}  // namespace

int GuarantyDeleteMessage(const ObjId* agent, uint32_t id) {
    Packet* p = nullptr;
    if (const int found = findOutstanding(agent, id, &p); found != 0) return found;
    QOR_LOG(kLogModule, kVersionText, 6, 4, 120, ID_LOG_GD_DELETEMESSAGE_LNG4,
            static_cast<int>(id));
    retransStopTimer(p);
    retransRemove(p);
    sendDropSeqNr(p->peer, p->level, seqOf(p->seq));
    if (p->stored) {
        (void)removeMessage(p->peer, seqOf(p->seq));
        if (GDRemoveID(id) != 0)
            QOR_LOG(kLogModule, kVersionText, 6, 4, 130, ID_LOG_GD_DELETE_ERROR_LNG4,
                    static_cast<int>(id));
        p->stored = false;
    }
    if (MessageRequest2Reply(p->msg, kReplyCancelled, nullptr) != 0) {
        GDDeletePacket(p, true);
        return 0;
    }
    p->request = false;
    (void)DeliverQueue(p);
    return 0;
}

int GuarantyResendMessage(const ObjId* agent, uint32_t id) {
    Packet* p = nullptr;
    if (const int found = findOutstanding(agent, id, &p); found != 0) return found;
    p->retrans += 1;
    (void)DeliverQueue(p);
    if (p->stored) (void)storeMessage(p->peer, seqOf(p->seq), p->retrans, p->msg);
    return 0;
}

void qor::GuarantyLayerExit() {
    GDProtExit();
    DeliverExit();
    State& s = gdState();
    s.deliverRequest = s.deliverRequestDirect = s.deliverReply = nullptr;
    s.network = nullptr;
    s.resetSession = nullptr;
    s.notify = nullptr;
}
