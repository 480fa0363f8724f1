// The agent's basic configuration ("baselib"): the ids of the local agent and
// of the three central agents.
#pragma once

#include "objid.h"

// Agent roles.
enum : int {
    BASELIB_LOCAL_AGENT = 0,
    BASELIB_AUDIT_CONTROLLER = 1,
    BASELIB_CERTIFICATE_AUTHORITY = 2,
    BASELIB_CENTRAL_SERVER = 3,
};

// The agent id of role 0 to 3, kept by the library; null for another role.
ObjId* BaselibGetAgent(int role);

// 0 when text is a non-empty identifier, which becomes the local agent id
// (replacing one already set or loaded); 1 otherwise, leaving the id as it was.
int SetLocalRobot(const char* text);
// The same after dropping the previous local id; when text is unusable the
// local id falls back to the configured one.
int ResetLocalRobot(const char* text);
