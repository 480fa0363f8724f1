// The standard permission format of an adapter that decides nothing itself:
// [ObjId class 3.2.<module>, ["test"], uint 0x7fffffff]. Its elements only
// appear in the permission log records; the permission gate decides.
#pragma once

#include "agent/kernel/message/message.h"
#include "foundation/values/objval.h"

namespace qor {

// Rights every adapter asks for.
constexpr uint32_t kPermissionAllRights = 0x7fffffff;

// A new standard format for the module of that name (module table), or null
// for an unknown name or when memory runs out. The caller deletes it.
[[nodiscard]] ObjVal* PermissionFormatCreate(const char* module);

// A PermissionFormat entry's whole work: builds the standard format of the
// module, passes the request through DispatchPermission (a format that could
// not be built refuses the request with 32) and deletes the format. The
// request belongs to the message path afterwards. The gate's result.
int PermissionFormatStandard(const char* module, Message* request);

}  // namespace qor
