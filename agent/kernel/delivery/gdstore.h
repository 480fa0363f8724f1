// The stored GUARANTEED requests: rows [OBJID destination agent, TIME
// sequence number, UINT retransmission count, OBJVAL Message] of the table
// MessageTable of the database GuarantyDBase, keyed by the first two fields,
// kept through synchronous requests to the local-database adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"

namespace qor::gd {

constexpr int kLogModule = QOR_MODULE_GUARANTEED_DELIVERY;
constexpr const char* kVersionText = "0.0.62.0";

// Reloads the stored requests: at start-up each is first checked against the
// outstanding numbers; later each is sent again unless still in memory. 0, or
// 1 when the table cannot be read.
int reloadStored(bool startup);
// Empties the delivery queues and forgets the buffers.
void DeliverExit();

}  // namespace qor::gd

// A synchronous request of module "guaranty" to the adapter to of this agent,
// at security level 2 and guaranty level 1; value receives its value list.
// Null when memory runs out.
Message* GDModuleRequest(const char* to, uint32_t command, ObjVal** value);

// Stores a row (806, replacing the row of that key): 0 when the local
// database took it, else its status (1 when it could not be asked).
int DGSerStoreMsg(const ObjId* agent, const TimeVal* seq, uint32_t count, Message* msg);
// Removes a row (805); a failure is logged. 0 or the status.
int DGSerRemoveMsg(const ObjId* agent, const TimeVal* seq);
// Every stored row (802), appended to rows: 0, or the failed status.
int GDSerGetMsg(ObjVal* rows);

// Size watch of a growing list: when size has reached *threshold, the
// threshold doubles, "%s(%d): size=%d, next warning at size>%d" is traced and
// the result is 1; else 0.
int TraceBufferSize(const char* name, int line, size_t size, size_t* threshold);
