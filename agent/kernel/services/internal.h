// What the two halves of the agent manager (agentmgr.cpp, agentmgr_ping.cpp)
// share. Not for other units.
#pragma once

#include <cstdint>

#include "agent/kernel/message/message.h"

namespace qor::agentmgr {

// Request commands of the ping half.
enum : uint32_t {
    kCmdPing = 105,
    kCmdPingTable = 106,
    kCmdPingForget = 107,
    kCmdPingVersion = 109,
};

// The module id of a name of the module table (kept by the table).
ObjId* module(const char* name);
ObjId* localAgent();
bool isLocal(const ObjId* agent);

// A new request of the agent manager: version 1, the module owner id of
// "dispatch", guaranty level 1, the given command, security level and
// destination. value receives its value list. Null when memory runs out.
Message* newRequest(uint32_t command, uint32_t security, const ObjId* destAgent,
                    const ObjId* destAdapter, ObjVal** value);

// A synchronous request with the given value to the local-database adapter.
// Gives DispatchRequestDirect's result; on 0, *status is the reply status and
// reply (when given) receives copies of the reply's value elements.
int database(ObjVal* adapter, uint32_t command, const ObjVal* value, uint32_t* status,
             ObjVal* reply);

// A database request that changes rows, traced by what it changes: 1 when
// it could not be sent, else the reply status.
enum class RowChange { AddPermission, DeletePermission, AddStartup, AddPing, RemovePing };
uint32_t changeRows(ObjVal* adapter, uint32_t command, const ObjVal* value, RowChange change);

// The ping half. pingStart runs at Init (pings unless installing, then arms
// the timer or restores the table); pingStop at Exit. The handlers answer
// commands 105, 106, 107 and 109: they give the reply status and append the
// reply data to data.
void pingStart(ObjVal* adapter, bool installing);
void pingStop();
uint32_t pingReceive(ObjVal* adapter, Message* request, ObjVal* data);
uint32_t pingTableAnswer(ObjVal* data);
uint32_t pingForget(ObjVal* adapter, Message* request, ObjVal* data);
uint32_t pingVersion(Message* request, ObjVal* data);

}  // namespace qor::agentmgr
