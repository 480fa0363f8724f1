// Agent manager: the adapter "dispatch" (1.2.3.1). Its Init brings the agent
// up: it reads the start-up table ("ConfigDBase"/"StartupTable", rows
// [ObjId addressee, int sequence, uint command, list value]), starts the
// instances that the rows of "dispatch" name ([instance, type, parameters],
// in sequence order; instances of the type "ipc" when the engine starts) and
// sends each started instance the commands of its own rows, synchronously
// and in sequence order. Then it runs the install callback (start parameters
// given) or pings the central server, and arms the ping timer (or, on the
// central server, restores the ping table).
//
// At run time it answers the commands below, keeps persistent instances in
// the start-up table and grants a remote starter access to what it started
// ("PermissionDBase"/"AgentAccess" rows [instance, agent, adapter]). All
// database work goes to the local-database adapter by DispatchRequestDirect.
//
// Commands (reply version 1): 10/20/30 management store (next key, exact key,
// next key with value; 1 when there is none), 100 start, 101 stop, 102 reset,
// 103 stop the agent (answered, then SIGINT), 104 start and persist, 105 ping,
// 106 ping table, 107 forget an agent, 108 replace a start-up row, 109 ping
// version; other commands 32, missing elements 31, a wrong first element 33.
#pragma once

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/runtime/qorcodes.h"

// The service table of "dispatch".
extern const AdapterService AgentMgrService;

int AgentMgrInit(ObjVal* adapter, ObjVal* params);
int AgentMgrExit(ObjVal* adapter, ObjVal* unused);
int AgentMgrRequest(ObjVal* adapter, Message* request);
int AgentMgrRequestDirect(ObjVal* adapter, Message* request);
int AgentMgrReply(ObjVal* adapter, Message* reply);
int AgentMgrPermissionFormat(ObjVal* adapter, Message* request);

// Registers an adapter type: 0, or 1 when the module id is known already
// (nothing changes) or cannot be registered.
int AgentMgrSetAdapter(ObjId* module, const AdapterService* service);

// The install callback: called by Init with (agent-manager object, start
// parameters) when the start parameters are not empty.
using AgentMgrInstallFn = int (*)(ObjVal* adapter, ObjVal* params);
// Code 1 registers the install callback; other codes are ignored. 0.
int AgentMgrSetup(int code, AgentMgrInstallFn fn);

// Starts an instance of type with a copy of params and sends it its
// configuration commands: 0, or 1 when the instance is active already or the
// type is unknown (nothing changes). Nothing passed is taken over.
int AgentMgrStartAdapter(ObjVal* adapter, const ObjId* instance, const ObjId* type,
                         const ObjVal* params);
// Stops an active instance (its Exit runs): 0, or 1 when it is not active.
int AgentMgrStopAdapter(const ObjId* instance);
// Resets an active instance with its start parameters and sends its
// configuration commands again: 0, or 1 when it is not active.
int AgentMgrResetAdapter(ObjVal* adapter, const ObjId* instance);
// Stops every active instance, the last started first (the local database
// and the agent manager itself last), and forgets the known types.
void AgentMgrStopAgent();
// The engine's start callback: starts the queued instances in queue order.
int AgentMgrStartFunction(int code);
// An install hook that does nothing; gives object.
ObjVal* AgentMgrDoInstall(ObjVal* object);

namespace qor {

constexpr int kLogModuleAgentMgr = QOR_MODULE_AGENT_MANAGER;

// Puts start-up rows (element 1 an int sequence number) in sequence order:
// a selection sort that takes, at each position, the first row with the
// expected number (1, then one more than the number taken) or else the
// smallest, so that a number below the expected one that stands after a row
// with the expected number stays behind it.
void AgentMgrOrderBySequence(ObjVal* rows);

}  // namespace qor
