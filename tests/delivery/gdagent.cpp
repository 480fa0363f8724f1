// The test build of the agent: the agent program with the adapter types of
// gdagent.h registered before it starts. Built as pkepagent (QOR_REAL_LCM) it
// keeps the agent's own certificate manager.
#include "tests/delivery/gdagent.h"

#include <fstream>

#include "agent/app/agent.h"
#include "agent/kernel/services/agentmgr.h"
#include "agent/security/keyexch/lock.h"
#include "foundation/values/objid.h"

int main(int argc, char** argv) {
    // A file "key-uses" in the run folder: the uses of each agreed key pair.
    if (uint32_t uses = 0; std::ifstream("key-uses") >> uses) qor::LockSetKeyUses(uses);
    ObjId* sink = ObjIdCreate(gdagent::kSinkId);
    ObjId* source = ObjIdCreate(gdagent::kSourceId);
    ObjId* keys = ObjIdCreate(gdagent::kKeysId);
    (void)AgentMgrSetAdapter(sink, &GdSinkService);
    (void)AgentMgrSetAdapter(source, &GdSourceService);
    (void)AgentMgrSetAdapter(keys, &GdKeysService);
#ifndef QOR_REAL_LCM
    ObjId* lcm = ObjIdCreate(gdagent::kLcmId);
    (void)AgentMgrSetAdapter(lcm, &GdLcmService);
#endif
    ObjId* ftClient = ObjIdCreate(gdagent::kFtClientId);
    (void)AgentMgrSetAdapter(ftClient, &GdFtClientService);
    const int status = qor::RunAgent(argc, argv);
    ObjIdDelete(ftClient);
#ifndef QOR_REAL_LCM
    ObjIdDelete(lcm);
#endif
    ObjIdDelete(keys);
    ObjIdDelete(sink);
    ObjIdDelete(source);
    return status;
}
