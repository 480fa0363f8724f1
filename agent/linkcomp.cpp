#include "agent/linkcomp.h"

#include "agent/install.h"
#include "agent/kernel/agentmgr.h"
#include "agent/kernel/dbaseser.h"
#include "agent/kernel/dispatch.h"
#include "agent/kernel/gdser.h"
#include "agent/kernel/guaranty.h"
#include "agent/kernel/perm.h"
#include "agent/kernel/routelisten.h"
#include "agent/kernel/timerser.h"
#include "foundation/store/modid.h"

namespace {

struct AdapterType {
    const char* module;
    const AdapterService* service;  // null: not part of this build yet
};

// Every adapter type of the agent. Types whose service is null come with
// later layers of the agent; until then their instances cannot be started
// (the agent manager answers 1 and goes on).
constexpr AdapterType kAdapterTypes[] = {
    {"dispatch", &AgentMgrService},
    {"guaranty", &GuarantyService},
    {"encryption", nullptr},
    // Until routing exists, its listen rows are served by a stand-in.
    {"route", &RouteListenService},
    {"tcpconn", nullptr},
    {"LocalKeyExchangeAdapter", nullptr},
    {"timer", &TimerService},
    {"localdatabase", &LocalDBaseService},
    {"userinterface", nullptr},
    {"ipc", nullptr},
    {"FileTransfer", nullptr},
    {"Local Certificate Manager", nullptr},
    {"Certificate Authority", nullptr},
};

}  // namespace

void LinkAdapters() {
    for (const AdapterType& type : kAdapterTypes)
        if (type.service != nullptr) (void)AgentMgrSetAdapter(GetModule(type.module), type.service);
}

void LinkLayers() {
    (void)DispatchSetup(qor::kDispatchSlotRequest, GuarantyRequest);
    (void)DispatchSetup(qor::kDispatchSlotRequestDirect, GuarantyRequestDirect);
    (void)DispatchSetup(qor::kDispatchSlotReply, GuarantyReply);
    (void)GuarantySetup(333, DispatchModuleReply);
    (void)GuarantySetup(222, DispatchModuleRequestDirect);
    (void)GuarantySetup(111, DispatchModuleRequest);
    // Delivery's network slots (444 seal, 555 session lost, 666 notify), the
    // encryption layer's gates and routing's receive code are wired here
    // once those layers exist; until then a message for another agent waits
    // out its tries and its requester gets status 3.
    (void)AgentMgrSetup(1, LCMAgentInstall);
    qor::DispatchSetupPermission(SessionCheck, PermissionCheck);
}
