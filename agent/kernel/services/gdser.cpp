/*
 * Puts the guaranteed-delivery layer behind an adapter: commands set its global timeouts, reload
 * stored requests or report an agent's round-trip time. Init sets the layer up, reloads the stored
 * requests and asks the timer adapter to send the reload command periodically, which then arrives
 * through the same request path as other commands. The direct handler turns the request into its
 * reply in place; the queued one calls it and then dispatches the result.
 */
#include "agent/kernel/services/gdser.h"

#include <algorithm>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/gdstore.h"
#include "agent/kernel/dispatch/permformat.h"
#include "agent/kernel/services/timerser.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"

using namespace qor;

const AdapterService GuarantyService =
    MakeAdapterService<serviceInit, serviceExit, serviceRequest, serviceRequestDirect, serviceReply,
                       servicePermissionFormat>();

namespace {

constexpr const char* kModule = "guaranty";
// Set on every reply, failures included.
constexpr uint32_t kReplyVersion = 1;

ObjVal* g_adapter = nullptr;

// The one TIME of a command's value: 0, or the reply status.
uint32_t readTime(Message* request, TimeVal* out) {
    ObjVal* value = MessageGetValue(request);
    // The count is tested before the type, so () and two TIMEs both give 31, while a single UINT
    // gives 33. On failure out is left untouched.
    if (ObjValDim(value) != 1) return kReplyWrongParamCount;
    TimeVal* t = nullptr;
    if (ObjValQueryType(value, 0) != OV_TIME || (ObjValQueryTime(value, 0, &t), t == nullptr))
        return kReplyWrongParamType;
    *out = *t;
    return kReplyOk;
}

}  // namespace

int serviceInit(ObjVal* adapter, ObjVal*) {
    g_adapter = adapter;
    // Must precede the reload, since it takes up the configured timeouts under which the stored
    // requests are sent again.
    GDProtInit();
    (void)gd::reloadStored(true);
    // Every 8 hours without end the timer adapter sends us 3344.
    ObjVal* value = nullptr;
    UniquePtr<Message> m{GDModuleRequest("timer", kTimerSet, &value)};
    // Without memory for the timer request the adapter still starts; only the periodic reload is
    // missing.
    if (!m) return 0;
    // 28800 seconds / 3600 = 8 hours, with no microseconds.
    const TimeVal period{kGuarantyReloadSeconds, 0};
    ObjValGrowTime(value, &period);
    ObjValGrowUInt(value, kTimerRepeatForever);
    ObjValGrowUInt(value, kGuarantyReload);
    (void)ObjValExpand(value);
    // The reply comes back in m itself. A nonzero result, or a message that is still a request, is
    // reported as kReplyIllegalDestination, so a missing timer adapter is logged like a refusal.
    const int delivered = DispatchRequestDirect(adapter, m.get());
    const uint32_t status = delivered == 0 && MessageGetType(m.get()) == kMessageReply
                                ? MessageReplyGetStatus(m.get())
                                : kReplyIllegalDestination;
    if (status != kReplyOk) {
        QOR_LOG(gd::kLogModule, gd::kVersionText, 6, 4, 25,
                ID_LOG_GD_SAVEDRETRANSQUEUETIMERNOTSET_LNG4, static_cast<int>(status),
                ObjIdTranslate(GetModule("timer")));
        return 0;
    }
    ObjVal* reply = MessageGetValue(m.get());
    if (ObjValDim(reply) >= 1 && ObjValQueryType(reply, 0) == OV_UINT) {
        uint32_t timer = 0;
        ObjValQueryUInt(reply, 0, &timer);
        // Keeps the timer's id in the adapter's own object: an empty object becomes ((uint) 7)
        // when the timer adapter answers 7.
        ObjValGrowUInt(adapter, timer);
    }
    return 0;
}

int serviceExit(ObjVal*, ObjVal*) {
    g_adapter = nullptr;
    GDProtExit();
    gd::DeliverExit();
    return 0;
}

// The request stays the caller's and is always a reply afterwards. Values collected in data are
// attached only when the status is kReplyOk.
int serviceRequestDirect(ObjVal*, Message* request) {
    // Preset for commands without a case below, which leave it as it is.
    uint32_t status = kReplyUnknownCommand;
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjVal* value = MessageGetValue(request);
    switch (MessageRequestGetCommand(request)) {
        case kGuarantySetTtl: {
            TimeVal t{};
            status = readTime(request, &t);
            if (status != kReplyOk) break;
            GDSetGlobalTtl(t);
            QORTrace("GD: TTL is set to %u.%u", t.seconds, t.microseconds);
            break;
        }
        case kGuarantySetAbsent: {
            TimeVal t{};
            status = readTime(request, &t);
            if (status != kReplyOk) break;
            GDSetGlobalAbsent(t);
            QORTrace("GD: AgentDetect timeout is set to %d msec", GDMilliseconds(t));
            break;
        }
        case kGuarantyReload:
            if (ObjValDim(value) != 0) {
                status = kReplyWrongParamCount;
                break;
            }
            // Any failure of the reload becomes the one database status; its own result code is
            // not passed on.
            status = gd::reloadStored(false) == 0 ? kReplyOk : kReplyDatabaseError;
            break;
        case kGuarantyQueryRtt: {
            if (ObjValDim(value) != 1) {
                status = kReplyWrongParamCount;
                break;
            }
            ObjId* agent = nullptr;
            if (ObjValQueryType(value, 0) != OV_OBJID ||
                (ObjValQueryObjId(value, 0, &agent), agent == nullptr)) {
                status = kReplyWrongParamType;
                break;
            }
            GDRtt rtt;
            // The short circuit matters: rtt is read only after GDAgentRtt has filled it. A reset
            // estimate counts as unknown.
            const bool known = GDAgentRtt(ObjIdRawString(agent), &rtt) && !rtt.reset;
            // The estimate is signed, so it is raised to 0 before the cast; -1 would otherwise
            // become 4294967295 seconds. An unknown agent is no error: it gets 0.0 with status 0,
            // while an estimate of 5 gives 5.0.
            const TimeVal srtt{known ? static_cast<uint32_t>(std::max(rtt.srtt, 0)) : 0u, 0};
            ObjValGrowTime(data.get(), &srtt);
            status = kReplyOk;
            break;
        }
        default:
            break;
    }
    (void)MessageRequest2Reply(request, status, status == kReplyOk ? data.get() : nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    return 0;
}

int serviceRequest(ObjVal* adapter, Message* request) {
    (void)serviceRequestDirect(adapter, request);
    // On 0 the dispatcher has taken the reply over; otherwise it is still ours and must be freed
    // here.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

// Init reads the timer adapter's answer directly from its own message, so that answer does not
// pass through here.
int serviceReply(ObjVal*, Message* reply) {
    const uint32_t status = MessageReplyGetStatus(reply);
    if (status != kReplyOk)
        QOR_LOG(gd::kLogModule, gd::kVersionText, 6, 4, 30, ID_LOG_GD_REPLYSTATUS_LNG4,
                static_cast<int>(status));
    MessageDelete(reply);
    return 0;
}

int servicePermissionFormat(ObjVal*, Message* request) {
    return PermissionFormatStandard(kModule, request);
}
