// Renewal with the authority: NCP1 out on the renewal timer or a new CA
// certificate (NCACP1), NCP2 answered with NCP3 over a fresh key pair, and
// NCP4's signed certificate taken into My.
#include <cstring>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/cert/certproto.h"
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Handed to PartiallyFilledNewCertificate when ProcessNCP2 makes the key pair for a renewal.
constexpr const char* kSignerAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";
constexpr const char* kAuthority = "Certificate Authority";

// A request without a source agent gives "-", so the result always prints. In this file it goes
// into log and trace text and takes no part in accepting a message.
std::string sourceText(Message* m) {
    ObjId* agent = nullptr;
    MessageGetSource(m, &agent, nullptr);
    return agent != nullptr ? ObjIdRawString(agent) : "-";
}

// The request's value, copied and with its pointers made null, then the
// request answered 0: the sender learns nothing of what follows.
UniquePtr<ObjVal> takeValue(ObjVal* adapter, Message* request) {
    UniquePtr<ObjVal> value{_ObjValCreate()};
    // A request without a value leaves the fresh list empty, and the parser that the caller runs
    // next decides what to make of that. The conversion below then works on the copy and leaves
    // the request's own value as it came.
    if (ObjVal* v = MessageGetValue(request); v != nullptr) ObjValCpy(value.get(), v);
    ConvertOnePointersToNullPointers(value.get());
    AnswerLcmRequest(adapter, request, kReplyOk);
    return value;
}

// The reply's status is not looked at and nothing is resent from here. Recovery rests on the
// kLcmNewCertificate timer that NCPStart arms before it sends.
int replyShortCA(ObjVal*, Message*, void*) {
    QORTrace("LCM: Request received by CA");
    return 0;
}

// Null on either side, no local agent or no CA agent set, counts as not being the authority.
bool caIsOwnAgent(const LCMState* s) {
    const ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    return own != nullptr && s->caAgent != nullptr && ObjIdCmp(own, s->caAgent) == 0;
}

void sendToCA(ObjVal* adapter, LCMState* s, uint32_t command, const ObjVal* value) {
    // A failed send is only logged. The caller gets no result, because the pending timer already
    // covers a request that never arrives.
    if (!SendLcmRequest(adapter, s->caAgent, kAuthority, command, kGuarantyNone, value,
                        replyShortCA, nullptr))
        LCMLog("Request %u to the CA could not be sent", command);
}

// Sets the one pending renewal timer.
void armRenewal(ObjVal* adapter, uint32_t seconds) {
    // Retracting first keeps a single timer pending: without it, an earlier timer for the same
    // protocol could start a second renewal.
    RetractProtocolTimers(adapter, kLcmNewCertificate);
    TimerSetProtocolTimeoutMaybeRetract(adapter, kLcmNewCertificate, seconds);
}

// Makes room in Temp: the certificate that began first goes.
void capTemp(Certificates* temp) {
    // The loop ends with the count one below kLcmTempMax at most, so the caller can add one
    // certificate and still be within the limit. A list that is already over the limit is brought
    // down as well.
    while (CertificateCount(temp) >= kLcmTempMax) {
        Certificate* oldest = nullptr;
        for (uint32_t i = 0; i < CertificateCount(temp); ++i) {
            Certificate* c = SelectCertificate(temp, static_cast<int32_t>(i));
            // The strict comparison keeps the lower index when two certificates began at the same
            // time. With begin times 30, 10 and 10 the member at index 1 goes.
            if (oldest == nullptr || CompareTimeVal(c->BeginTime, oldest->BeginTime) < 0)
                oldest = c;
        }
        (void)RemoveMember(temp, oldest);
        // Unlinked from the list first and freed second, so the list never holds a pointer to a
        // deleted certificate.
        DeleteCertificate(oldest);
    }
}

}  // namespace

bool qor::lcm::LcmCaSpeaks2001(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return false;
    // The authority's own agent needs no version record, so its manager can renew without a probe
    // to itself.
    if (caIsOwnAgent(s)) return true;
    const char* ca = s->caAgent != nullptr ? ObjIdRawString(s->caAgent) : "";
    return LCMAgentVersion(adapter, ca) == kLcmVersion2001;
}

void qor::lcm::ProbeLcmVersion(ObjVal* adapter, const ObjId* agent) {
    // Nothing waits for the answer. LCMReplyVersionCallback records the version when the reply is
    // kReplyOk, and the caller looks again on its next attempt.
    LcmSendVersionProbe(adapter, agent, LCMReplyVersionCallback);
}

// Starts one renewal attempt. caSerial is null unless a particular CA certificate prompted it;
// ProcessNCACP1 passes the one it was told about. Every path past the state check leaves a
// kLcmNewCertificate timer pending, either kLcmCaVersionUnknown or kLcmNcp1Retry, so an attempt
// that gets no answer is followed by another.
void NCPStart(ObjVal* adapter, const TimeVal* caSerial) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    QORTrace("LCM: LCM_NEW_CERTIFICATE request received");
    RetractProtocolTimers(adapter, kLcmNewCertificate);
    if (!LcmCaSpeaks2001(adapter)) {
        LCMLog("CA not known to have a new version yet");
        ProbeLcmVersion(adapter, s->caAgent);
        TimerSetProtocolTimeoutMaybeRetract(adapter, kLcmNewCertificate, kLcmCaVersionUnknown);
        return;
    }
    UniquePtr<ObjVal> certs{ObjValFromCurrentlyValidCertificates(s->my, s->ca)};
    // Armed before NCP1 goes out, and ProcessNCP2 leaves it alone, so a loss at NCP1, NCP2, NCP3
    // or NCP4 leads to a new attempt.
    TimerSetProtocolTimeoutMaybeRetract(adapter, kLcmNewCertificate, kLcmNcp1Retry);
    QORTrace("LCM: Sending NCP1 message to CA");
    if (caSerial != nullptr)
        QORTrace("LCM: NCP1 message has CA certificate %s", SerialText(caSerial).c_str());
    UniquePtr<ObjVal> ncp1{Ncp1Build(certs.get(), caSerial)};
    sendToCA(adapter, s, kLcmNcp1, ncp1.get());
}

void ProcessNCP2(ObjVal* adapter, Message* request) {
    LCMLog("NCP2...");
    // Read before takeValue answers the request; after that call the handler works from the copied
    // value and no longer touches the request.
    const std::string from = sourceText(request);
    UniquePtr<ObjVal> value = takeValue(adapter, request);
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    // Parsed and Cj found before any key pair is made: a stray NCP2 costs
    // nothing.
    Ncp2View view{};
    if (const char* why = Ncp2Parse(value.get(), &view); why != nullptr) {
        LCMLog("NCP2 message from %s: %s", from.c_str(), why);
        return;
    }
    if (view.caSerial != nullptr)
        QORTrace("LCM: NCP2 received with CA certificate %s", SerialText(view.caSerial).c_str());
    const std::string cjText = SerialText(view.cjSerial);
    QORTrace("LCM: Processing NCP2 message of %s with serial number %s", from.c_str(),
             cjText.c_str());
    // Cj is the certificate the authority picked from this agent's own list. It must still be in
    // My, because its sign key signs NCP3 below.
    Certificate* cj = CertificateFromSerialNo(s->my, view.cjSerial);
    if (cj == nullptr) {
        LCMLog("NCP2: Received serial number of unknown certificate from %s", from.c_str());
        return;
    }
    const std::string own = OwnAgentText();
    Certificate* cn = PartiallyFilledNewCertificate(s->generator, kLcmCertValidity, own.c_str(),
                                                    kSignerAlgorithm, kLcmKeyStrength);
    if (cn == nullptr) {
        LCMLog("NCP2: no key pair could be made");
        return;
    }
    // Room is made before the new certificate goes in. Attempts that never reach NCP4 leave their
    // key pairs in Temp, and this bound keeps them from piling up.
    capTemp(s->temp);
    AddCertificate(s->temp, cn);
    // Both forms leave the sign key empty. The private half of the new pair stays in Temp until
    // takeNcp4 fetches it.
    UniquePtr<ObjVal> cnForm{ObjValWithEmptySignKeyFromCertificate(cn)};
    UniquePtr<ObjVal> cjForm{ObjValWithEmptySignKeyFromCertificate(cj)};
    QORTrace("LCM: Signing NCP3 message for %s with certificate %s", from.c_str(), cjText.c_str());
    // The signature covers the form of the new certificate and is made under Cj's serial number,
    // so the old certificate vouches for the new public key.
    UniquePtr<Octstr> signature{LCMSign(adapter, view.cjSerial, cnForm.get())};
    if (!signature) return;
    UniquePtr<ObjVal> ncp3{Ncp3Build(cjForm.get(), cnForm.get(), signature.get(), view.caSerial)};
    QORTrace("LCM: Sending NCP3 message to CA of %s", from.c_str());
    sendToCA(adapter, s, kLcmNcp3, ncp3.get());
    LCMLog("NCP2.");
}

namespace {

// Steps 2 to 7 of NCP4: the signed certificate into My when everything holds.
void takeNcp4(ObjVal* adapter, LCMState* s, const std::string& from, const ObjVal* value) {
    Ncp4View view{};
    if (const char* why = Ncp4Parse(value, &view); why != nullptr) {
        // "second field" is 12 characters long, so just the start of the reason is compared and
        // the rest of its text may vary.
        if (std::strncmp(why, "second field", 12) == 0)
            LCMLog("Second field of NCP4 message from %s: %s", from.c_str(), why);
        else
            LCMLog("NCP4 message from %s: %s", from.c_str(), why);
        return;
    }
    // The issuer is looked up among the CA certificates already held, not taken from the message,
    // so a message cannot bring along the certificate that vouches for it.
    Certificate* issuer = CertificateFromSerialNo(s->ca, view.issuerSerial);
    if (issuer == nullptr) {
        LCMLog("NCP4 message from %s has unknown CA certificate %s", from.c_str(),
               SerialText(view.issuerSerial).c_str());
        return;
    }
    QORTrace("LCM: Verifying signature of NCP4 message from %s", from.c_str());
    // This check has to stay ahead of everything below: no certificate from the message is stored
    // until the signature has been verified.
    if (ObjValVerify(issuer, view.signedPart, view.signature) == 0) {
        LCMLog("Verification of signature of NCP4 message from %s failed", from.c_str());
        return;
    }
    UniquePtr<Certificate> ca{CertificateFromObjVal(view.caCert)};
    UniquePtr<Certificate> cn{CertificateFromObjVal(view.cn)};
    if (!ca || !cn) {
        LCMLog("NCP4 message from %s: %s", from.c_str(), "malformed certificate");
        return;
    }
    // A nonzero result means the certificate has been taken over, so the pointer lets go of it;
    // otherwise it is freed at the end of the function. This happens before the key lookup, so the
    // CA certificate is kept even when Cn proves unknown.
    if (SaveOurCACertificate(adapter, ca.get()) != 0) (void)ca.release();
    // The verify key ties the signed certificate to the pair made in ProcessNCP2, and that pair
    // supplies the sign key the message does not carry.
    Certificate* temp = CertificateFromVerifyKey(s->temp, cn->VerifyKey);
    if (temp == nullptr) {
        LCMLog("NCP4: CA just signed an unknown certificate...");
        return;
    }
    DeleteSignKey(cn->SignKey);
    // A copy is needed because the Temp certificate, with its own sign key, is deleted just below.
    cn->SignKey = SignKeyCopy(temp->SignKey);
    // Used once: the key now lives in My.
    (void)RemoveMember(s->temp, temp);
    DeleteCertificate(temp);
    PrintCertificate("LCM: NCP4: new certificate has ", cn.get());
    // The authority's own manager (its certificate issued to itself) agrees
    // with nobody.
    const bool agree = cn->Subject == nullptr || cn->Issuer == nullptr ||
                       std::strcmp(cn->Subject, cn->Issuer) != 0;
    // Release leaves cn null, which is why agree is worked out beforehand. With a zero result cn
    // stays owned here and is freed on return.
    if (SaveMyLCMCertificate(adapter, cn.get()) != 0) (void)cn.release();
    // Chosen again before CreateAndSendPKEP1, which offers the preferred certificate to the
    // authority's manager.
    SetMyBestLCMCertificate(adapter);
    QORTrace("LCM: NCP4: Deleting LCM_NEW_CERTIFICATE timers");
    RetractProtocolTimers(adapter, kLcmNewCertificate);
    if (agree) {
        // The renewed certificate is agreed with the authority's manager.
        (void)CreateAndSendPKEP1(adapter, s->caAgent);
        QORTrace("LCM: PKEP with %s initiated", ObjIdRawString(s->caAgent));
    }
}

}  // namespace

void ProcessNCP4(ObjVal* adapter, Message* request) {
    LCMLog("NCP4...");
    const std::string from = sourceText(request);
    QORTrace("LCM: NCP4 message from %s received", from.c_str());
    UniquePtr<ObjVal> value = takeValue(adapter, request);
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    takeNcp4(adapter, s, from, value.get());
    QORTrace("LCM: NCP4 processed; setting next timeout...");
    // Reached whether or not takeNcp4 accepted the message, so a refused NCP4 also ends with one
    // timer pending, for the time computed here.
    armRenewal(adapter, TimeToNextLCMCertGeneration(adapter));
    QORTrace("LCM: NCP4 processed; set next timeout.");
    LCMLog("NCP4.");
}

void ProcessNCACP1(ObjVal* adapter, Message* request) {
    LCMState* s = StateFromAdapter(adapter);
    TimeVal* serial = nullptr;
    if (const char* why = Ncacp1Parse(MessageGetValue(request), &serial); why != nullptr) {
        LCMLog("ProcessNCACP1: %s", why);
        AnswerLcmRequest(adapter, request, kReplyWrongParamType);
        return;
    }
    // Copied into a local before the request is answered, so nothing further down depends on the
    // pointer that came from the request's value.
    const TimeVal caSerial = *serial;
    const std::string text = SerialText(&caSerial);
    bool known = s != nullptr && CertificateFromSerialNo(s->ca, &caSerial) != nullptr;
    // Holding the CA certificate is not enough: one of the agent's own certificates must also have
    // been issued under it. If the CA certificate is held but the members of My name another
    // issuer, known drops back to false and a renewal starts.
    if (known) {
        known = false;
        for (uint32_t i = 0; i < CertificateCount(s->my) && !known; ++i)
            known = EqualSerialNumbers(
                        SelectCertificate(s->my, static_cast<int32_t>(i))->IssuerSerialNo,
                        &caSerial) != 0;
    }
    AnswerLcmRequest(adapter, request, kReplyOk);
    if (known) {
        QORTrace("LCM: NCACP1: CA certificate %s is known", text.c_str());
        return;
    }
    QORTrace("LCM: NCACP1: CA certificate %s is not yet known", text.c_str());
    NCPStart(adapter, &caSerial);
}
