// The versions each peer agent last announced, for the guaranteed-delivery
// header: a request to a peer carries the peer's second version as its
// message version. Only versions that came at an authenticated security
// level are recorded.
#pragma once

#include <cstdint>

#include "agent/kernel/message/message.h"
#include "foundation/values/objval.h"

// Replaces or adds the entry of agent. 0.
int GuarantySetAgentVersion(const char* agent, uint32_t first, uint32_t second);
// 0 and the two versions, or 1 for an unknown agent (outs untouched).
int GuarantyGetAgentVersion(const char* agent, uint32_t* first, uint32_t* second);
// 0 when version is 1 and the list transfers into a Message of format
// version 1 (out receives a copy; its contents are not checked here), else 2.
int GuarantyVersionControl(const char* source, const ObjVal* list, uint32_t version, Message* out);
