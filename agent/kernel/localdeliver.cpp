/*
 * Passes messages between the adapters of this agent through one queue and three output slots.
 * GuarantyRequest and GuarantyReply check a message and append it, and GuarantyDeliver later takes
 * it from the front and calls the slot that fits its type. GuarantyRequestDirect goes round the
 * queue and calls its slot at once. The slots have to be set before messages are delivered, since
 * a queued message without a slot is freed.
 */
#include "agent/kernel/localdeliver.h"

#include <deque>

#include "agent/kernel/dispatch.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/store/baselib.h"

using namespace qor;

namespace {

constexpr int kLogModuleGuaranty = QOR_MODULE_GUARANTEED_DELIVERY;
constexpr const char* kVersionGuaranty = "0.0.62.0";

enum : int {
    kSlotRequest = 111,
    kSlotRequestDirect = 222,
    kSlotReply = 333,
};

GuarantySlot g_deliverRequest = nullptr;
GuarantySlot g_deliverRequestDirect = nullptr;
GuarantySlot g_deliverReply = nullptr;
std::deque<Message*> g_queue;
uint32_t g_lastId = 0;

ObjId* ownAgent() {
    return BaselibGetAgent(BASELIB_LOCAL_AGENT);
}

// A missing id on either side counts as another agent, so such a message is never delivered
// locally.
bool isOwn(const ObjId* agent) {
    const ObjId* own = ownAgent();
    return own != nullptr && agent != nullptr && ObjIdCmp(agent, own) == 0;
}

// Ids start at 1 and skip 0, which means "not set".
uint32_t nextId() {
    // The unsigned counter wraps from 0xFFFFFFFF to 0 and is then moved on to 1.
    if (++g_lastId == 0) g_lastId = 1;
    return g_lastId;
}

// A destination agent "0" stands for this agent.
void resolveDestination(Message* message) {
    ObjId* agent = nullptr;
    MessageGetDestination(message, &agent, nullptr);
    // Starting at -1 keeps a failed field read from looking like agent 0. The length test leaves
    // longer ids that begin with 0 alone.
    int32_t first = -1;
    if (agent != nullptr && ObjIdLength(agent) == 1 && ObjIdGetField(agent, 0, &first) == 0 &&
        first == 0)
        MessageSetDestination(message, ownAgent(), nullptr);
}

void stamp(Message* message) {
    MessageSetId(message, nextId());
    TimeVal now{};
    TimeValGetTime(&now);
    MessageSetCreateTime(message, &now);
    resolveDestination(message);
}

// 0 valid, else the delivery result, logged with the given events.
int check(const Message* message, int corruptEvent, QOR_MSG_DESCR* corrupt, int invalidEvent,
          QOR_MSG_DESCR* invalid) {
    // A result of -1 means readable but invalid contents; any other nonzero result counts as
    // corrupted.
    switch (MessageCheckMessage(message)) {
        case 0:
            return kDeliveryAccepted;
        case -1:
            QOR_LOG(kLogModuleGuaranty, kVersionGuaranty, 6, 8, invalidEvent, invalid);
            return kDeliveryInvalid;
        default:
            QOR_LOG(kLogModuleGuaranty, kVersionGuaranty, 6, 8, corruptEvent, corrupt);
            return kDeliveryCorrupted;
    }
}

ObjId* destinationAgent(Message* message) {
    ObjId* agent = nullptr;
    MessageGetDestination(message, &agent, nullptr);
    return agent;
}

}  // namespace

int GuarantySetup(int code, GuarantySlot fn) {
    switch (code) {
        case kSlotRequest:
            g_deliverRequest = fn;
            return 0;
        case kSlotRequestDirect:
            g_deliverRequestDirect = fn;
            return 0;
        case kSlotReply:
            g_deliverReply = fn;
            return 0;
        default:
            QOR_LOG(kLogModuleGuaranty, kVersionGuaranty, 6, 8, 110,
                    ID_LOG_GD_INVALID_OUTPUT_ID_LNG4, code);
            return 1;
    }
}

int GuarantyRequest(Message* request) {
    const int checked = check(request, 45, ID_LOG_GD_REQUESTCORRUPTED_LNG4, 42,
                              ID_LOG_GD_REQUESTFORMATINVALID_LNG4);
    if (checked != kDeliveryAccepted) return checked;
    // Stamping follows the check, so a refused request uses up no id, and precedes the test below,
    // which needs agent 0 already resolved.
    stamp(request);
    // No network yet: the requester learns at once that the peer cannot be
    // reached.
    if (!isOwn(destinationAgent(request))) {
        // The request becomes a reply in place and joins the same queue, so the requester receives
        // it through the reply slot in a later pass.
        if (MessageRequest2Reply(request, kReplyIllegalDestination, nullptr) != 0)
            return kDeliveryCorrupted;
        MessageReplySetVersion(request, 1);
    }
    g_queue.push_back(request);
    return kDeliveryAccepted;
}

int GuarantyRequestDirect(Message* request) {
    stamp(request);
    if (!isOwn(destinationAgent(request))) {
        MessageRequest2Reply(request, kReplyIllegalDestination, nullptr);
        MessageReplySetVersion(request, 1);
        return 1;
    }
    return g_deliverRequestDirect != nullptr ? g_deliverRequestDirect(request) : 1;
}

int GuarantyReply(Message* reply) {
    const int checked =
        check(reply, 55, ID_LOG_GD_REPLYCORRUPTED_LNG4, 50, ID_LOG_GD_REPLYFORMATINVALID_LNG4);
    if (checked != kDeliveryAccepted) return checked;
    // Replies are not stamped, so a destination agent of 0 is not resolved here and is refused
    // like a foreign one.
    if (!isOwn(destinationAgent(reply))) return 1;
    g_queue.push_back(reply);
    return kDeliveryAccepted;
}

int GuarantyDeliver() {
    // The limit of two keeps a pass short even when each delivered request queues a new reply.
    for (int handed = 0; handed < 2; ++handed) {
        if (g_queue.empty()) return 0;
        Message* message = g_queue.front();
        // The message leaves the queue before its slot runs, because the slot may append to the
        // queue. From here on the slot owns it, whatever it returns.
        g_queue.pop_front();
        const bool request = MessageGetType(message) == kMessageRequest;
        GuarantySlot slot = request ? g_deliverRequest : g_deliverReply;
        if (slot == nullptr)
            MessageDelete(message);
        else
            (void)slot(message);
    }
    // Two queued messages give 1 although the queue may now be empty; the next pass then gives 0.
    return 1;
}

size_t qor::GuarantyQueued() {
    return g_queue.size();
}

void qor::GuarantyLocalExit() {
    for (Message* message : g_queue) MessageDelete(message);
    g_queue.clear();
    // With the slots cleared, direct requests give 1 until GuarantySetup is called again. The id
    // counter is kept.
    g_deliverRequest = g_deliverRequestDirect = g_deliverReply = nullptr;
}
