#include "agent/app/linkcomp.h"

#include "agent/adapters/depot/fta.h"
#include "agent/adapters/ipc/ipcser.h"
#include "agent/adapters/ui/uiser.h"
#include "agent/app/install.h"
#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/crypt/sealhold.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/dispatch/perm.h"
#include "agent/kernel/services/agentmgr.h"
#include "agent/kernel/services/contcpser.h"
#include "agent/kernel/services/cryptser.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/gdser.h"
#include "agent/kernel/services/routeser.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/ca/ca.h"
#include "agent/security/keyexch/lock.h"
#include "agent/security/lcm/lcm.h"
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
    {"encryption", &CryptService},
    {"route", &RouteService},
    {"tcpconn", &TCPConnService},
    {"LocalKeyExchangeAdapter", &LockService},
    {"timer", &TimerService},
    {"localdatabase", &LocalDBaseService},
    {"userinterface", &UiService},
    {"ipc", &IpcService},
    {"FileTransfer", &FileTransferService},
    {"Local Certificate Manager", &LocalCertificateManagerService},
    {"Certificate Authority", &CertificateAuthorityService},
};

// The key exchange reaches the encryption layer through these.
void setLockGates(CryptKeyMgrGate bootstrap, CryptKeyMgrGate refresh, CryptAlertGate alert) {
    (void)CryptSetup(qor::kCryptGateBootstrap, bootstrap);
    (void)CryptSetup(qor::kCryptGateRefresh, refresh);
    (void)CryptSetup(qor::kCryptGateAlert, alert);
}

constexpr qor::LockCryptBinding kLockCrypt{CryptRegisterKeyMgr, setLockGates,
                                           CryptSessionInit,    CryptSessionSetKeys,
                                           CryptSessionReset,   CryptSessionHalt};

}  // namespace

void LinkAdapters() {
    for (const AdapterType& type : kAdapterTypes)
        if (type.service != nullptr) (void)AgentMgrSetAdapter(GetModule(type.module), type.service);
}

void LinkLayers() {
    (void)DispatchSetup(qor::kDispatchSlotRequest, GuarantyRequest);
    (void)DispatchSetup(qor::kDispatchSlotRequestDirect, GuarantyRequestDirect);
    (void)DispatchSetup(qor::kDispatchSlotReply, GuarantyReply);
    (void)GuarantySetup(qor::kGuarantySlotReply, DispatchModuleReply);
    (void)GuarantySetup(qor::kGuarantySlotRequestDirect, DispatchModuleRequestDirect);
    (void)GuarantySetup(qor::kGuarantySlotRequest, DispatchModuleRequest);
    // A request may be sealed ahead and held back from routing (sealhold.h).
    (void)GuarantySetup(qor::kGuarantySlotNetwork, qor::SealHoldSeal);
    (void)GuarantySetup(qor::kGuarantySlotReset, CryptSessionLost);
    (void)GuarantySetup(qor::kGuarantySlotNotify, CryptSetNotify);
    // Delivery learns the level each message was unsealed at, and binds the
    // sender to it. The key exchange sets gates 33, 44 and 55 at its Init.
    (void)CryptSetup(qor::kCryptGateReceive, qor::GuarantyRecvSealed);
    (void)CryptSetup(qor::kCryptGateNetwork, qor::SealHoldNetwork);
    qor::SealHoldSetup(CryptSeal, RouteServiceSend);
    (void)CryptSetup(qor::kCryptGateNotify, RouteServiceSetNotifyEstablished);
    (void)AgentMgrSetup(1, LCMAgentInstall);
    (void)RouteServiceSetup(1, CryptUnseal);
    (void)RouteServiceSetConnectTable(0);
    qor::DispatchSetupPermission(SessionCheck, PermissionCheck);
    qor::LockSetCryptBinding(&kLockCrypt);
    // The certificate manager resumes the key exchange through these.
    qor::LCMSetPkepContinuations(A0_0_after_handshake, A4_8_after_handshake);
}
