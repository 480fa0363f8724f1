// The test build of the agent: the agent program with the adapter types of
// gdagent.h registered before it starts.
#include "tests/delivery/gdagent.h"

#include "agent/kernel/agentmgr.h"
#include "foundation/values/objid.h"

// The agent program's main, compiled here under this name.
int qorAgentMain(int argc, char** argv);

int main(int argc, char** argv) {
    ObjId* sink = ObjIdCreate(gdagent::kSinkId);
    ObjId* source = ObjIdCreate(gdagent::kSourceId);
    (void)AgentMgrSetAdapter(sink, &GdSinkService);
    (void)AgentMgrSetAdapter(source, &GdSourceService);
    const int status = qorAgentMain(argc, argv);
    ObjIdDelete(sink);
    ObjIdDelete(source);
    return status;
}
