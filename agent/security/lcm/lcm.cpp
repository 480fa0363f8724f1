// The certificate manager adapter: state, entry points, the command table
// with the sender each command is taken from, and the renewal and expiry
// schedule.
#include "agent/security/lcm/lcm.h"

#include <cstring>
#include <string>

#include "agent/kernel/dispatch/permformat.h"
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lcm;

// Work reaches this adapter as messages. LCMRequest checks the sender that a command demands, then
// answers here or passes the request to a handler that answers it, and LCMReply gives a reply to
// the callback registered for its message id. LCMInit puts the state in item 0 of the adapter
// object, where the other functions find it through StateFromAdapter until LCMExit frees it.
// Renewal and expiry are timers whose requests come back to LCMRequest as commands.
const AdapterService LocalCertificateManagerService =
    MakeAdapterService<LCMInit, LCMExit, LCMRequest, LCMRequestDirect, LCMReply,
                       LCMPermissionFormat>();

namespace {

// Shared by the whole process rather than held in LCMState, so they outlive LCMExit. Each call of
// LCMSetPkepContinuations replaces both.
LcmContinuation g_continuations[2] = {nullptr, nullptr};

const char* idText(ObjId* id) {
    return id != nullptr ? ObjIdRawString(id) : "<none>";
}

// Turns the request into its reply and hands it back.
void answer(ObjVal* adapter, Message* request, uint32_t status, const ObjVal* data = nullptr) {
    (void)MessageRequest2Reply(request, status, data);
    (void)MessageReplySetVersion(request, kReplyVersion);
    // An accepted reply belongs to the dispatcher and a refused one is deleted here, so callers
    // must not touch the request after answer().
    if (DispatchReply(adapter, request) != kDeliveryAccepted) MessageDelete(request);
}

// Commands the manager never answers still hand their request back, so that
// the message path keeps nothing for it; the timer adapter drops the reply.
void release(ObjVal* adapter, Message* request, uint32_t status = kReplyOk) {
    answer(adapter, request, status);
}

bool sameId(const ObjId* a, const ObjId* b) {
    // A missing id matches nothing, not even another missing id. With no authority agent or no
    // module id, the sender check therefore fails instead of passing.
    return a != nullptr && b != nullptr && ObjIdCmp(a, b) == 0;
}

// The request came from adapter module of agent.
bool sentBy(Message* request, const ObjId* agent, const char* module) {
    ObjId* sourceAgent = nullptr;
    ObjId* sourceAdapter = nullptr;
    MessageGetSource(request, &sourceAgent, &sourceAdapter);
    if (!sameId(sourceAgent, agent)) return false;
    // A null module accepts every adapter of the agent, which is how kLcmInstall uses it.
    return module == nullptr || sameId(sourceAdapter, GetModule(module));
}

bool fromOwn(Message* request, const char* module) {
    return sentBy(request, BaselibGetAgent(BASELIB_LOCAL_AGENT), module);
}

// A PKEP0 that names a continuation must name one the key exchange may hand
// over: the manager calls it.
bool knownContinuationIn(Message* request) {
    ObjVal* value = MessageGetValue(request);
    // An empty value names no continuation, so there is nothing to check here.
    if (ObjValDim(value) == 0) return true;
    // The type is tested first because items[0].v.p may be read only when the item holds a
    // pointer.
    return ObjValQueryType(value, 0) == OV_POINTER && LcmKnownContinuation(value->items[0].v.p);
}

// The request's value, copied before it is answered.
UniquePtr<ObjVal> valueOf(Message* request) {
    // Without a value in the request the caller gets an empty list, not null.
    UniquePtr<ObjVal> value{_ObjValCreate()};
    if (ObjVal* v = MessageGetValue(request); v != nullptr) ObjValCpy(value.get(), v);
    return value;
}

void refused(Message* request) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    LCMLog("Request %u from %s on %s refused", MessageRequestGetCommand(request), idText(adapter),
           idText(agent));
}

void illegalCommand(Message* request) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    LogEvent(3, 8, 35, ID_LOG_LCM_ILLEGALCMDRECEIVED_LNG21,
             static_cast<int>(MessageRequestGetCommand(request)),
             static_cast<int>(MessageGetId(request)), idText(MessageRequestGetOwner(request)),
             idText(adapter), idText(agent));
}

}  // namespace

void qor::LCMSetPkepContinuations(LcmContinuation first, LcmContinuation second) {
    g_continuations[0] = first;
    g_continuations[1] = second;
}

bool qor::LcmKnownContinuation(const void* fn) {
    // Unset slots are null, so without the first test a null fn would match them.
    return fn != nullptr && (fn == reinterpret_cast<const void*>(g_continuations[0]) ||
                             fn == reinterpret_cast<const void*>(g_continuations[1]));
}

TimeVal qor::LcmNow() {
    return ClockNow();
}

LCMState* StateFromAdapter(const ObjVal* adapter) {
    return static_cast<LCMState*>(ItemPointer(adapter, 0));
}

int LCMInit(ObjVal* adapter, ObjVal*) {
    auto* s = new LCMState{};
    s->generator = QORCryptBBSGenerator();
    // A copy: the configuration's own id goes when it is read again.
    s->caAgent = ObjIdCreate(nullptr);
    if (const ObjId* ca = BaselibGetAgent(BASELIB_CERTIFICATE_AUTHORITY); ca != nullptr)
        (void)ObjIdCpy(s->caAgent, ca);
    s->signerTimers = _ObjValCreate();
    // From here on StateFromAdapter finds the state. The calls below receive only the adapter, so
    // this has to come before them.
    ObjValGrowPointer(adapter, s);
    s->signerAlgorithms =
        CryptRegisterCertMgr(adapter, HandleCryptAlert, LCMSignMsg, LCMVerifiesMsg);
    if (s->signerAlgorithms == nullptr) s->signerAlgorithms = _ObjValCreate();
    LCMReadCertificates(adapter);
    s->protocolTimers = _ObjValCreate();
    s->pkepParameters = _ObjValCreate();
    // With no own certificate there is nothing to renew, so no renewal timer is set here.
    if (CertificateCount(s->my) > 0)
        TimerSetProtocolTimeoutMaybeRetract(adapter, kLcmNewCertificate,
                                            TimeToNextLCMCertGeneration(adapter));
    SetTimeoutsForCertificateExpiration(adapter);
    return 0;
}

int LCMExit(ObjVal* adapter, ObjVal*) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return 0;
    // Runs first, while the adapter still holds its state.
    DropInstallations(adapter);
    // The signed channel must not call a manager that is gone.
    _ObjValDelete(CryptRegisterCertMgr(nullptr, nullptr, nullptr, nullptr));
    QORCryptGenDelete(s->generator);
    ObjIdDelete(s->caAgent);
    _ObjValDelete(s->signerAlgorithms);
    _ObjValDelete(s->signerTimers);
    FreeLists(s);
    _ObjValDelete(s->protocolTimers);
    // Must precede the delete of pkepParameters, because the pending messages are reached through
    // that list.
    DropAllPkepParameters(s);
    _ObjValDelete(s->pkepParameters);
    delete s;
    // Removes the pointer to the freed state, so that a second LCMExit stops at the null test
    // above.
    ObjValClear(adapter);
    return 0;
}

int LCMRequest(ObjVal* adapter, Message* request) {
    ObjId* agent = nullptr;
    ObjId* source = nullptr;
    MessageGetSource(request, &agent, &source);
    QORTrace("LCM: Request %d received from %s on %s", static_cast<int>(MessageGetId(request)),
             idText(source), idText(agent));
    LCMState* s = StateFromAdapter(adapter);
    const uint32_t command = MessageRequestGetCommand(request);
    switch (command) {
        case kLcmInstall:
            if (!fromOwn(request, nullptr)) {
                answer(adapter, request, kReplyNotPermitted);
                return 0;
            }
            InstallCert(adapter, request);
            return 0;
        case kLcmCaCertAddOld:
            LCMLog("LCM_CACERT_ADD from old server ignored");
            answer(adapter, request, kReplyOk);
            return 0;
        case kLcmCertExpiry:
        case kLcmCaCertExpiry:
        case kLcmNewCertificate:
            // These commands remove certificates or start a renewal, so they are taken only from
            // the own timer adapter.
            if (!fromOwn(request, "timer")) {
                refused(request);
                release(adapter, request, kReplyNotPermitted);
                return 0;
            }
            // Both removals take the request itself and so must run before release() gives it
            // away. NCPStart needs nothing from it and runs afterwards.
            if (command == kLcmCertExpiry) RemoveLCMCertificate(adapter, request);
            if (command == kLcmCaCertExpiry) RemoveCACertificateOfLCM(adapter, request);
            release(adapter, request);
            if (command == kLcmNewCertificate) NCPStart(adapter, nullptr);
            return 0;
        case kLcmNcp2:
        case kLcmNcp4:
            // The sender must be the authority agent copied at LCMInit; a later change of the
            // configuration is not seen here. The null test guards the read of caAgent.
            if (s == nullptr || !sentBy(request, s->caAgent, "Certificate Authority")) {
                answer(adapter, request, kReplyNotPermitted);
                return 0;
            }
            if (command == kLcmNcp2) ProcessNCP2(adapter, request);
            if (command == kLcmNcp4) ProcessNCP4(adapter, request);
            return 0;
        case kLcmPkep0: {
            if (!fromOwn(request, "LocalKeyExchangeAdapter") || !knownContinuationIn(request)) {
                refused(request);
                answer(adapter, request, kReplyNotPermitted);
                return 0;
            }
            UniquePtr<ObjVal> params = valueOf(request);
            // This 0 says only that the request was taken. The outcome of the agreement reaches
            // the key exchange through its continuation.
            answer(adapter, request, kReplyOk);
            ProcessPKEP0(adapter, params.get());
            return 0;
        }
        case kLcmPkep1:
        case kLcmPkep2:
        case kLcmPkep3:
        case kLcmPkep4: {
            // The peer is the source agent of the message, not a name from its value. Its text and
            // the value are copied now because the request is gone after answer().
            const std::string peer = agent != nullptr ? ObjIdRawString(agent) : "";
            UniquePtr<ObjVal> value = valueOf(request);
            answer(adapter, request, kReplyOk);
            if (peer.empty()) return 0;
            if (command == kLcmPkep1) ProcessPKEP1(adapter, peer.c_str(), value.get());
            if (command == kLcmPkep2) ProcessPKEP2(adapter, peer.c_str(), value.get());
            if (command == kLcmPkep3) ProcessPKEP3(adapter, peer.c_str(), value.get());
            if (command == kLcmPkep4) ProcessPKEP4(adapter, peer.c_str(), value.get());
            return 0;
        }
        case kLcmPkepExpired:
            if (!fromOwn(request, "timer")) {
                refused(request);
                release(adapter, request, kReplyNotPermitted);
                return 0;
            }
            // Reads the value in place, without a copy, so release() has to follow it.
            ProcessPKEPExpired(adapter, MessageGetValue(request));
            release(adapter, request);
            return 0;
        case kLcmNcacp1:
            // Unlike NCP2 and NCP4, this is taken from the authority adapter on the own agent, not
            // from the configured authority agent.
            if (!fromOwn(request, "Certificate Authority")) {
                answer(adapter, request, kReplyNotPermitted);
                return 0;
            }
            ProcessNCACP1(adapter, request);
            return 0;
        case kLcmVersionProbe:
            QORTrace("LCM: Agent %s asked LCM version", idText(agent));
            // The asking manager records a 0 answer as a 2001 peer, so another status here would
            // change how peers treat this agent.
            answer(adapter, request, kReplyOk);
            return 0;
        default:
            illegalCommand(request);
            answer(adapter, request, kReplyUnknownCommand);
            return 0;
    }
}

int LCMRequestDirect(ObjVal*, Message*) {
    LogEvent(6, 8, 30, ID_LOG_LCM_REQUESTDIRECTNOTALLOWED_LNG21);
    return 0;
}

int LCMReply(ObjVal* adapter, Message* reply) {
    int result = 0;
    const uint32_t id = MessageGetId(reply);
    // A nonzero result is logged as an unexpected reply. The callback's own result is not used.
    if (ReplyCallBack(adapter, id, reply, &result) != 0)
        LogEvent(6, 8, 40, ID_LOG_LCM_UNEXPECTEDREPLYRECEIVED_LNG21, static_cast<int>(id));
    // The reply is freed here in both cases, so a callback must neither delete it nor keep
    // pointers into it.
    MessageDelete(reply);
    return 0;
}

int LCMPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard(kModuleName, request);
    return 0;
}

// Renewal falls due 7862400 seconds (91 days) after BeginTime. With BeginTime 1000000 it is due at
// 8862400: at 8862000 the result is 400, and from 8862400 on it is kLcmPastDue, 300.
uint32_t TimeToNextLCMCertGeneration(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    Certificate* preferred = MyLatestLCMCertificate(adapter);
    if (s == nullptr || preferred == nullptr || preferred->BeginTime == nullptr)
        return kLcmNoPreferred;
    // Widened before the addition, so that the sum cannot wrap at 32 bits.
    const uint64_t due = static_cast<uint64_t>(preferred->BeginTime->seconds) + kLcmRenewalPeriod;
    // Tested before the due time, so a missing issuer gives 120 seconds even when the renewal is
    // past due.
    if (CertificateFromSerialNo(s->ca, preferred->IssuerSerialNo) == nullptr) {
        LCMLog("Issuer certificate of current certificate has disappeared");
        return kLcmIssuerMissing;
    }
    const uint64_t now = LcmNow().seconds;
    if (due > now) return static_cast<uint32_t>(due - now);
    LCMLog("Certificate generation is past due");
    return kLcmPastDue;
}

namespace qor::lcm {

void ArmExpiryTimer(ObjVal* adapter, const Certificate* cert, uint32_t command) {
    const int64_t left = TimeToExpiration(cert);
    // A negative value means no timer, while 0 seconds left still sets one.
    if (left < 0 || cert->SerialNo == nullptr) return;
    UniquePtr<ObjVal> argument{_ObjValCreate()};
    // The serial number travels with the timer, so that the expiry command can tell which
    // certificate it is for.
    ObjValGrowTime(argument.get(), cert->SerialNo);
    // Cuts a long time to the largest 32-bit value instead of letting it wrap: 5000000000 becomes
    // 4294967295.
    const uint32_t seconds = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    TimerSetProtocolArgumentTimeout(adapter, command, seconds, argument.get());
}

}  // namespace qor::lcm

void SetTimeoutsForCertificateExpiration(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    for (uint32_t i = 0; i < CertificateCount(s->my); ++i)
        ArmExpiryTimer(adapter, SelectCertificate(s->my, static_cast<int32_t>(i)), kLcmCertExpiry);
    for (uint32_t i = 0; i < CertificateCount(s->ca); ++i)
        ArmExpiryTimer(adapter, SelectCertificate(s->ca, static_cast<int32_t>(i)),
                       kLcmCaCertExpiry);
}

int HandleCryptAlert(int first, int second) {
    const std::string firstText = std::to_string(first);
    // The event takes the two numbers in reverse order: second as a number, then first as text.
    LogEvent(4, 8, 125, ID_LOG_LCM_CRYPTOALERT_LNG21, second, firstText.c_str());
    return 0;
}
