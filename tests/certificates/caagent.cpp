// The authority's test build of the agent: the agent program with the
// "capasswords" adapter type (capasswords.h) registered before it starts.
#include "agent/app/agent.h"
#include "agent/kernel/services/agentmgr.h"
#include "foundation/values/objid.h"
#include "tests/certificates/capasswords.h"

int main(int argc, char** argv) {
    ObjId* passwords = ObjIdCreate(caagent::kPasswordsId);
    (void)AgentMgrSetAdapter(passwords, &CaPasswordsService);
    const int status = qor::RunAgent(argc, argv);
    ObjIdDelete(passwords);
    return status;
}
