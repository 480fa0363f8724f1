// The authority's test build of the agent (program caagent): the agent
// program with one more adapter type,
//
//   "capasswords" (type and instance 9.9.5) asks the local certificate
//               authority (271) at its start for the installation password
//               of each agent of its start-up data [STRING fifo, OBJID
//               agent, ...] and writes one line "agent PASSWORD" per answer
//               to the FIFO, which the test made and holds open for reading
//               outside every run folder. A refusal is written as "agent -
//               status". Nothing of a password is traced, logged or kept.
#pragma once

#include "agent/kernel/dispatch/dispatch.h"

extern const AdapterService CaPasswordsService;

namespace caagent {

constexpr const char* kPasswordsId = "9.9.5";

}  // namespace caagent
