// The fleet's test build of the agent (program fleetagent): the agent
// program with gdagent's request source (tests/delivery/gdagent.h) and in
// place of gdagent's sink one that keeps what it is sent:
//
//   "fleetsink" (type and instance 9.9.1, where gdsource sends) takes a
//               request [UINT n, optional OCTSTR record] from any agent,
//               appends "agent n" to exec.log in the run folder (one line per
//               execution), stores the row (OBJID sending agent, UINT n,
//               OCTSTR record) with the local database's 806 into table
//               RecordTable of database FleetDBase (record "fleetrec") and
//               only then answers [UINT n]; a failed store is answered with
//               the database error status.
#pragma once

#include "agent/kernel/dispatch/dispatch.h"

extern const AdapterService FleetSinkService;

namespace fleetagent {

constexpr const char* kDatabase = "FleetDBase";
constexpr const char* kTable = "RecordTable";
// The store of the table in the run folder (pluvet reads it by this name).
constexpr const char* kStore = "fleetrec";

}  // namespace fleetagent
