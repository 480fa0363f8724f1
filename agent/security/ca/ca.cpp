// The certificate authority adapter: entry points, the command table with
// who may send each command, the renewal of the CA certificate and the
// expiry of CA certificates.
#include "agent/security/ca/ca.h"

#include <algorithm>
#include <string>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/dispatch/perm.h"
#include "agent/kernel/dispatch/permformat.h"
#include "agent/security/ca/internal.h"
#include "agent/security/cert/certproto.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::ca;

// Binds the authority's six entry points into one adapter service. CAInit builds a CAState, loads
// the stored CA certificates and arms their timers; the other entry points find that state again
// through the adapter object until CAExit frees it. CARequest checks who sent a command and at
// what security level, then hands it to its handler. Two commands come from the own timer adapter:
// one makes a new CA certificate signed by the current one, the other removes a certificate whose
// end has come, after which a current one is chosen again.
const AdapterService CertificateAuthorityService =
    MakeAdapterService<CAInit, CAExit, CARequest, CARequestDirect, CAReply, CAPermissionFormat>();

namespace {

// A missing id matches nothing, not even another missing id. A request without a source adapter,
// or a module name that GetModule does not know, therefore fails the comparison.
bool sameId(const ObjId* a, const ObjId* b) {
    return a != nullptr && b != nullptr && ObjIdCmp(a, b) == 0;
}

bool fromOwnAgent(Message* request) {
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    return sameId(agent, OwnAgent());
}

// Both halves must match: an adapter with the timer's id on another agent is refused, and so is
// any other adapter of the own agent.
bool fromOwnTimer(Message* request) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    return sameId(agent, OwnAgent()) && sameId(adapter, GetModule("timer"));
}

// The own agent, or a sender with an access row for the authority whose
// request came at a level accepted by levelOk.
template <typename LevelOk>
bool mayAsk(Message* request, LevelOk levelOk) {
    // The own agent passes before levelOk is consulted, so its requests are accepted at any
    // security level and need no access row.
    if (fromOwnAgent(request)) return true;
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetSource(request, &agent, &adapter);
    if (agent == nullptr || adapter == nullptr || !levelOk(MessageGetSecurityLvl(request)))
        return false;
    // The test is for exactly 1, so any other result of the lookup counts as a refusal.
    return PermissionInAgentAccess(GetModule(kModuleName), agent, adapter) == 1;
}

// Passwords travel only encrypted.
bool mayAskPassword(Message* request) {
    return mayAsk(request, [](uint32_t level) { return level == kSecurityEncrypted; });
}

// The level is a lower bound here, whereas the password commands demand one exact level:
// kSecurityMac is enough to have keys certified, but not to receive a password.
bool mayCertify(Message* request) {
    return mayAsk(request, [](uint32_t level) { return level >= kSecurityMac; });
}

// The log entry is written before Answer because the ids and the command are read from the
// request, which Answer releases.
void illegalRequest(ObjVal* adapter, Message* request, uint32_t status) {
    ObjId* agent = nullptr;
    ObjId* source = nullptr;
    MessageGetSource(request, &agent, &source);
    LogEvent(3, 8, 25, ID_LOG_CA_ILLEGALREQUEST_LNG5,
             static_cast<int>(MessageRequestGetCommand(request)),
             static_cast<int>(MessageGetId(request)), IdText(MessageRequestGetOwner(request)),
             IdText(source), IdText(agent));
    Answer(adapter, request, status);
}

// Refuses 271 and 276 with the same status but a different value: a refused cancellation carries
// none, while a refused password request carries the text "No Password" in the place where the
// password would stand.
void refusePassword(ObjVal* adapter, Message* request, bool cancel) {
    ObjId* agent = nullptr;
    ObjId* source = nullptr;
    MessageGetSource(request, &agent, &source);
    ObjId* owner = MessageRequestGetOwner(request);
    if (cancel) {
        LogEvent(5, 8, 50, ID_LOG_CA_CANCELINSTALLFAILEDILLEGALFORMAT_LNG5,
                 static_cast<int>(MessageGetId(request)), IdText(agent), IdText(source),
                 IdText(owner));
        Answer(adapter, request, kReplyNotPermitted);
        return;
    }
    LogEvent(5, 8, 35, ID_LOG_CA_GENINSTALLPASSWDIGNORED_LNG5, IdText(agent), IdText(source),
             IdText(owner));
    UniquePtr<ObjVal> value{_ObjValCreate()};
    ObjValGrowString(value.get(), kCaNoPassword);
    Answer(adapter, request, kReplyNotPermitted, value.get());
}

// 273: [Cert, Cert, ...] certified as [[CertRec], [CertRec], ...].
void certifyKeys(ObjVal* adapter, Message* request) {
    QORTrace("CA: Processing agent key certification request");
    UniquePtr<ObjVal> forms{_ObjValCreate()};
    // Works on a copy, since the pointer conversion on the next step changes the value in place
    // and the original belongs to the request.
    ObjValCpy(forms.get(), MessageGetValue(request));
    ConvertOnePointersToNullPointers(forms.get());
    UniquePtr<ObjVal> issued{_ObjValCreate()};
    // The null subject means that forms for any subject are accepted. Certification is all or
    // nothing: with one refused form among three, no certificate is returned and the whole request
    // gets kReplyWrongParamType.
    if (AdapterCertifyAgentKeys(adapter, forms.get(), nullptr, issued.get()) != 0) {
        Answer(adapter, request, kReplyWrongParamType);
        return;
    }
    Answer(adapter, request, kReplyOk, issued.get());
}

// The subject of the certificate doubles as the address: its text is turned into an agent id, and
// a text that gives no id or an empty one is skipped silently. Only the serial number is sent.
void announce(ObjVal* adapter, const Certificate* cert) {
    UniquePtr<ObjId> subject{ObjIdCreate(cert->Subject)};
    if (!subject || ObjIdLength(subject.get()) == 0) return;
    UniquePtr<ObjVal> value{Ncacp1Build(*cert->SerialNo)};
    CASendToLCM(adapter, subject.get(), kCaNcacp1, value.get());
    QORTrace("CA: New CA certificate sent to the LCM of %s", cert->Subject);
}

}  // namespace

int CAInit(ObjVal* adapter, ObjVal*) {
    auto* s = new CAState{};
    s->generator = QORCryptBBSGenerator();
    s->lastSerial = ClockNow();
    // The state has to hang on the adapter before the certificates are read, because functions
    // called from here on, such as ReplaceSerialNumber, receive only the adapter.
    ObjValGrowPointer(adapter, s);
    s->cas = CAReadCACertificates(adapter);
    // Serial numbers go on from the greatest one issued, even when the clock
    // has been set back since.
    for (uint32_t i = 0; i < CertificateCount(s->cas); ++i)
        if (const Certificate* c = SelectCertificate(s->cas, static_cast<int32_t>(i));
            c->SerialNo != nullptr)
            ReplaceSerialNumber(adapter, *c->SerialNo);
    // Must come before TimerSetCATimeout, which works out the next renewal from the current
    // certificate. With an empty table there is none, and the start ends the process.
    ChooseCurrent(s);
    std::vector<Certificate*> members;
    for (uint32_t i = 0; i < CertificateCount(s->cas); ++i)
        members.push_back(SelectCertificate(s->cas, static_cast<int32_t>(i)));
    for (Certificate* c : members) SetCACertificateExpirationTimeout(adapter, c);
    for (Certificate* c : members)
        if (CurrentlyValid(c, nullptr) == 1 && c->Subject != nullptr && c->SerialNo != nullptr)
            announce(adapter, c);
    TimerSetCATimeout(adapter);
    return 0;
}

// Frees the records, the generator and the certificates before the state that points to them. Each
// pending installation is logged before its deletion, as the log text needs its party. Clearing
// the adapter at the end removes the pointer to the freed state. Without a state nothing is done.
int CAExit(ObjVal* adapter, ObjVal*) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr) return 0;
    for (Install* record : s->pending) {
        LogEvent(4, 4, 10, ID_LOG_CA_EXITINSTALLCANCELED_LNG5, IdText(record->party));
        InstallDelete(record);
    }
    s->pending.clear();
    QORCryptGenDelete(s->generator);
    DeleteCertificates(s->cas);
    delete s;
    ObjValClear(adapter);
    return 0;
}

// Each case must see to it that the request is answered or deleted. The refusals use the comma
// operator to call a void function and return 0 in one statement.
int CARequest(ObjVal* adapter, Message* request) {
    ObjId* agent = nullptr;
    ObjId* source = nullptr;
    MessageGetSource(request, &agent, &source);
    QORTrace("CA: Request %d received from %s on %s", static_cast<int>(MessageGetId(request)),
             IdText(source), IdText(agent));
    switch (MessageRequestGetCommand(request)) {
        case kCaInstallPassword:
            if (!mayAskPassword(request)) return refusePassword(adapter, request, false), 0;
            CAProcessInstallPassword(adapter, request);
            return 0;
        case kCaCancelInstall:
            if (!mayAskPassword(request)) return refusePassword(adapter, request, true), 0;
            CAProcessCancelInstall(adapter, request);
            return 0;
        // No sender check stands here: a manager being installed has no access row yet, and proves
        // itself by an HMAC keyed with its installation password, which the handler checks.
        case kCaInitialCertify:
            CAProcessInitialCertify(adapter, request);
            return 0;
        case kCaCertifyKeys:
            if (!mayCertify(request))
                return illegalRequest(adapter, request, kReplyNotPermitted), 0;
            certifyKeys(adapter, request);
            return 0;
        case kCaNoOperation:
            MessageDelete(request);
            return 0;
        case kCaCertExpired:
            // The serial number handed to the removal lies inside the request, so the answer,
            // which releases the request, has to come after it.
            if (!fromOwnTimer(request))
                return illegalRequest(adapter, request, kReplyNotPermitted), 0;
            (void)RemoveCACertificate(adapter, MessageGetValue(request));
            // The timer adapter drops the answer; it only releases the request.
            Answer(adapter, request, kReplyOk);
            return 0;
        case kCaRenew:
            if (!fromOwnTimer(request))
                return illegalRequest(adapter, request, kReplyNotPermitted), 0;
            // Answered first, unlike the expiry above: the renewal needs nothing from the request
            // and may end the process.
            Answer(adapter, request, kReplyOk);
            ProcessNCACP(adapter);
            return 0;
        case kCaNcp1:
            ProcessNCP1(adapter, request);
            return 0;
        case kCaNcp3:
            ProcessNCP3(adapter, request);
            return 0;
        default:
            illegalRequest(adapter, request, kReplyUnknownCommand);
            return 0;
    }
}

int CARequestDirect(ObjVal*, Message*) {
    LogEvent(6, 4, 20, ID_LOG_CA_REQUESTDIRECTUNSUPPORTED_LNG5);
    return 0;
}

// ReplyCallBack looks for the callback waiting under the message id. A reply that nobody waits for
// is logged, and the reply is deleted in both cases.
int CAReply(ObjVal* adapter, Message* reply) {
    int result = 0;
    const uint32_t id = MessageGetId(reply);
    if (ReplyCallBack(adapter, id, reply, &result) != 0)
        LogEvent(6, 8, 30, ID_LOG_CA_UNEXPECTEDREPLY_LNG5, static_cast<int>(id));
    MessageDelete(reply);
    return 0;
}

int CAPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard(kModuleName, request);
    return 0;
}

// ---- Renewal and expiry ------------------------------------------------------

void ProcessNCACP(ObjVal* adapter) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr) return;
    const std::string own = OwnAgentText();
    UniquePtr<Certificate> fresh{PartiallyFilledNewCertificate(
        s->generator, kCaCertLifetime, own.c_str(), kCaAlgorithm, kCaKeyStrength)};
    CALog("NCACP...");
    if (s->current == nullptr) {
        CALog("ProcessNCACP: Current CA Certificate is NULL");
        CaExitNoCertificate();
    }
    if (!fresh) {
        CALog("NCACP: no new key pair");
        CALog("NCACP.");
        return;
    }
    QORTrace("CA: New Certificate Authority Certificate Protocol (NCACP) start");
    // The issuer fields have to be in place before the Cert form is built below, because the
    // signature covers that form.
    SetIssuerFields(adapter, fresh.get(), s->current);
    QORTrace("CA: NCACP: Signing new CA certificate %s with CA certificate %s",
             SerialText(fresh->SerialNo).c_str(), SerialText(s->current->SerialNo).c_str());
    PrintCertificate("CA: NCACP: Old certificate has ", s->current);
    // Signed over the Cert form, as every certificate the authority issues,
    // so that the managers can check it.
    UniquePtr<ObjVal> form{Cert1997FromCertificate(fresh.get())};
    Octstr* signature = ObjValSignature(s->current, form.get());
    if (signature == nullptr) {
        CALog("NCACP.");
        return;
    }
    fresh->Signature = signature;
    PrintCertificate("CA: New CA Certificate has ", fresh.get());
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    UniquePtr<ObjVal> row{CACertRec1997FromCertificate(fresh.get())};
    ObjValGrowObjVal(rows.get(), row.get());
    // The row contains the new key pair. It and the list that took it in are overwritten as soon
    // as they have served, on the failure path too.
    WipeOctstrs(row.get());
    const uint32_t stored = StoreKeyPairs(adapter, rows.get());
    WipeOctstrs(rows.get());
    // Until the row is stored, fresh still owns the certificate. A failure here frees it and
    // leaves the old certificate current, so nothing is ever signed with a key that a restart
    // could not load.
    if (stored != kReplyOk) {
        CALog("NCACP.");
        return;
    }
    // From here the collection owns the certificate. It must be made current before the renewal
    // timer is set, since the delay is derived from the current one.
    Certificate* cert = fresh.release();
    SetCACertificateExpirationTimeout(adapter, cert);
    s->current = cert;
    AddCertificate(s->cas, cert);
    TimerSetCATimeout(adapter);
    UniquePtr<ObjVal> value{Ncacp1Build(*cert->SerialNo)};
    CASendToLCM(adapter, OwnAgent(), kCaNcacp1, value.get());
    CALog("NCACP.");
}

// The serial number is borrowed from value. A value that is not exactly one TIME, or a serial
// number no longer in the collection, gives 0.
int RemoveCACertificate(ObjVal* adapter, const ObjVal* value) {
    CAState* s = CAStateFromAdapter(adapter);
    if (s == nullptr || ObjValDim(value) != 1 || ObjValQueryType(value, 0) != OV_TIME) return 0;
    const auto* serial = static_cast<const TimeVal*>(value->items[0].v.p);
    Certificate* cert = CertificateFromSerialNo(s->cas, serial);
    if (cert == nullptr) {
        CALog("RemoveCACertificate: certificate %s has already been removed",
              SerialText(serial).c_str());
        return 0;
    }
    // A timer that fires before the certificate's end (a clock moved back)
    // is set again for the rest.
    const TimeVal now = ClockNow();
    // An end equal to now counts as expired. With an end at 1000, a call at 999 sets the timer for
    // one more second, and a call at 1000 removes the certificate. One without an end time is
    // removed at once.
    if (cert->EndTime != nullptr && CompareTimeVal(cert->EndTime, &now) > 0) {
        QORTrace("CA: CA certificate %s expires later; timer set again",
                 SerialText(serial).c_str());
        SetCACertificateExpirationTimeout(adapter, cert);
        return 1;
    }
    QORTrace("Removing CA certificate %s", SerialText(serial).c_str());
    UniquePtr<ObjVal> selection{_ObjValCreate()};
    const uint32_t version = cert->Version != nullptr ? *cert->Version : 0;
    ObjValGrowUInt(selection.get(), version);
    ObjValGrowTime(selection.get(), cert->SerialNo);
    (void)DeleteKeyPairs(adapter, selection.get());
    // Compared before the removal, which frees cert. If it was the current one, s->current points
    // to freed memory until ChooseCurrent replaces it.
    const bool wasCurrent = cert == s->current;
    (void)RemoveAndDeleteCertificateBySerialNo(s->cas, serial);
    if (wasCurrent) {
        ChooseCurrent(s);
        CALog(s->current != nullptr ? "Current CA certificate has become an older CA certificate"
                                    : "No CA certificate left after RemoveCACertificate");
    }
    return 1;
}
