// Installation at start-up: the agent manager's install callback, run when
// the agent is started with an install password or "caserver".
#pragma once

#include "foundation/runtime/qorcodes.h"
#include "foundation/values/objval.h"

// params: [string password or "caserver", optional string mode]. With a
// password, asks the local certificate manager to install this agent
// (request 261 [password, seed]); with "caserver", first asks the local
// certificate authority for this agent's password (request 271 [agent id]).
// A refused installation is logged and stops the agent (SIGINT); mode
// "SHUTDOWN" stops it after a successful one. The password is never traced or
// logged. 0.
int LCMAgentInstall(ObjVal* adapter, ObjVal* params);

namespace qor {

constexpr int kLogModuleAgent = QOR_MODULE_AGENT_STARTUP;

}  // namespace qor
