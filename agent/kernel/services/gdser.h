// Adapter "guaranty" (GuarantyService): the face of guaranteed delivery.
//
// Commands (reply version 1):
//   3333 [TIME]         sets the global retransmission timeout (the least time
//                       to live a request gets by default)        0; 31; 33
//   3344 []             reloads the message table and sends again every stored
//                       request not in memory         0; 11 unreadable; 31
//   3355 [TIME]         sets the global agent-absent timeout      0; 31; 33
//   3366 [OBJID agent]  answers [TIME srtt.0] of that agent (0.0 unknown)
//   other               32
//
// The stored GUARANTEED requests (delivery/gdstore.h) are reloaded and sent
// again when the adapter starts and every 8 hours (a repeating timer of the
// timer adapter sends command 3344).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qortime.h"

namespace qor {

constexpr uint32_t kGuarantySetTtl = 3333;
constexpr uint32_t kGuarantyReload = 3344;
constexpr uint32_t kGuarantySetAbsent = 3355;
constexpr uint32_t kGuarantyQueryRtt = 3366;
constexpr uint32_t kGuarantyReloadSeconds = 28800;

}  // namespace qor

extern const AdapterService GuarantyService;

// The entry points of GuarantyService.
// Init sets the layer up (it works before this too), reloads the stored requests
// and asks the timer adapter for the 8-hour reload timer.
int serviceInit(ObjVal* adapter, ObjVal* params);
// Exit frees what the layer holds (queued messages are lost, stored ones stay).
int serviceExit(ObjVal* adapter, ObjVal* params);
// RequestDirect, then DispatchReply.
int serviceRequest(ObjVal* adapter, Message* request);
int serviceRequestDirect(ObjVal* adapter, Message* request);
// Logs a nonzero status and deletes the reply.
int serviceReply(ObjVal* adapter, Message* reply);
int servicePermissionFormat(ObjVal* adapter, Message* request);
