// Permissions: the decision behind the dispatcher's permission gate, for
// requests whose owner is no module. The answer flag of the adapter's
// permission format comes first (21 refuses the session, any other nonzero
// value the request); then the request's security level decides:
//
//   1        only to the certificate manager or the certificate authority
//   2, 4, 16 from the local agent, or with a row [destination adapter,
//            source agent, source adapter] in the access table
//   8        only to the key exchange
//   other    never
//
// The access table is table group "AgentAccess" of database
// "PermissionDBase", whose description is record 4.1.1.2 of "dicts"; it is
// read on every check, so rows stored meanwhile count at once. Refusals are
// logged (module 82).
//
// PermissionInit loads the description and checks that the access table
// holds a row; a missing description, database or table, or an empty one,
// is logged and stops the agent in order (SIGINT). At run time such a fault
// is logged and only refuses the request at hand.
#pragma once

#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorcodes.h"

namespace qor {

constexpr int kLogModulePermissions = QOR_MODULE_PERMISSIONS;

// The dicts key of the permission database and the access table's name.
constexpr const char* kPermissionDictsKey = "4.1.1.2";
constexpr const char* kPermissionDatabase = "PermissionDBase";
constexpr const char* kAccessTable = "AgentAccess";

}  // namespace qor

// 0 when the format refuses the session (a fourth element 21), else 1.
int SessionCheck(ObjVal* format);
// 1 when the request is permitted, else 0 (a refusal by the rules is logged).
int PermissionCheck(ObjVal* format, Message* request);
// 1 when the access table holds [destination, source agent, source adapter].
int PermissionInAgentAccess(ObjId* destination, ObjId* sourceAgent, ObjId* sourceAdapter);
// 0, or -1 when dicts holds no permission database (logged, SIGINT raised).
// An access table that is missing or empty is logged and raises SIGINT; the
// result is still 0.
int PermissionInit();
// Releases the permission state; 0.
int PermissionExit();
