// The fleet's test build of the agent: the agent program with the adapter
// types of fleetagent.h and gdagent.h registered before it starts. The
// certificate manager is gdagent's stand-in, which takes every agreement as
// made; hosts running with installed certificates drop that registration.
#include "tests/fleet/fleetagent.h"

#include "agent/app/agent.h"
#include "agent/kernel/services/agentmgr.h"
#include "foundation/values/objid.h"
#include "tests/delivery/gdagent.h"

int main(int argc, char** argv) {
    ObjId* sink = ObjIdCreate(gdagent::kSinkId);
    ObjId* source = ObjIdCreate(gdagent::kSourceId);
    ObjId* lcm = ObjIdCreate(gdagent::kLcmId);
    (void)AgentMgrSetAdapter(sink, &FleetSinkService);
    (void)AgentMgrSetAdapter(source, &GdSourceService);
    (void)AgentMgrSetAdapter(lcm, &GdLcmService);
    const int status = qor::RunAgent(argc, argv);
    ObjIdDelete(lcm);
    ObjIdDelete(sink);
    ObjIdDelete(source);
    return status;
}
