// The fleet's test build of the agent: the agent program with the adapter
// types of fleetagent.h and gdagent.h registered before it starts; the
// certificate manager is the agent's own, its certificates installed
// through the authority.
#include "tests/fleet/fleetagent.h"

#include "agent/app/agent.h"
#include "agent/kernel/services/agentmgr.h"
#include "foundation/values/objid.h"
#include "tests/delivery/gdagent.h"

int main(int argc, char** argv) {
    ObjId* sink = ObjIdCreate(gdagent::kSinkId);
    ObjId* source = ObjIdCreate(gdagent::kSourceId);
    (void)AgentMgrSetAdapter(sink, &FleetSinkService);
    (void)AgentMgrSetAdapter(source, &GdSourceService);
    const int status = qor::RunAgent(argc, argv);
    ObjIdDelete(sink);
    ObjIdDelete(source);
    return status;
}
