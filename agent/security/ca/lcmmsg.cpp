// The authority's side of the certification messages with the certificate
// managers: the initial certification (272) under the installation password,
// and the renewal NCP1 (answered with NCP2) and NCP3 (answered with NCP4).
// The message forms are those of agent/security/cert/certproto.h, which the
// managers use too.
#include <cstring>
#include <string>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/ca/internal.h"
#include "agent/security/cert/certproto.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"

using namespace qor;
using namespace qor::ca;

namespace {

// A view of the password bytes, used as the key of the 272 exchange. It is empty when there is no
// password, and it must not outlive the record or a wipe of it. The length is signed, so it is
// tested before the cast.
std::span<const uint8_t> keyOf(const Install* record) {
    const Octstr* p = record->password;
    if (p == nullptr || p->data == nullptr || p->length <= 0) return {};
    return {p->data, static_cast<size_t>(p->length)};
}

std::string textOf(const ObjVal* value) {
    const char* text = value != nullptr ? ObjValToString(value) : nullptr;
    return text != nullptr ? text : "NULL";
}

// A copy of the request's value, the pointers received as 1 made null.
UniquePtr<ObjVal> valueCopy(Message* request) {
    // A copy is needed because the renewal is parsed only after Answer has turned the request into
    // its reply.
    UniquePtr<ObjVal> copy{_ObjValCreate()};
    ObjValCpy(copy.get(), MessageGetValue(request));
    ConvertOnePointersToNullPointers(copy.get());
    return copy;
}

// A renewal request (NCP1, NCP3) from you's manager, answered at once: the
// sender (a copy: the answer turns the request round), its dotted text and
// the request's value. Logs "<step> with <sender>...".
struct Renewal {
    UniquePtr<ObjId> sender;
    std::string from;
    UniquePtr<ObjVal> value;
};
// Both renewal steps acknowledge the request before looking at its content. Whatever goes wrong
// later is therefore only logged, and the manager notices it by the missing NCP2 or NCP4.
Renewal answerRenewal(ObjVal* adapter, Message* request, const ObjId* you, const char* step) {
    Renewal r{UniquePtr<ObjId>{ObjIdCreate(nullptr)}, {}, nullptr};
    (void)ObjIdCpy(r.sender.get(), you);
    r.from = IdText(r.sender.get());
    CALog("%s with %s...", step, r.from.c_str());
    r.value = valueCopy(request);
    // Must stay last: you and the request's value may not be used after it, so the id, its text
    // and the value are copied first.
    Answer(adapter, request, kReplyOk);
    return r;
}

}  // namespace

// ---- 272 ----------------------------------------------------------------------

int InstallProcessInitialCertifyRequest(const Install* record, Message* request, ObjVal** body) {
    ObjId* srcAgent = nullptr;
    ObjId* srcAdapter = nullptr;
    ObjId* dstAgent = nullptr;
    ObjId* dstAdapter = nullptr;
    MessageGetSource(request, &srcAgent, &srcAdapter);
    MessageGetDestination(request, &dstAgent, &dstAdapter);
    // Source first, then destination, the adapter before the agent in each pair. The sender
    // appears here as source.
    const CertProtoParties parties{srcAdapter, srcAgent, dstAdapter, dstAgent};
    ObjVal* forms = nullptr;
    // The check is made under the record's password and hands out the forms to certify.
    const CertProtoCheck check =
        InitialCertRequestCheck(MessageGetValue(request), MessageRequestGetCommand(request),
                                parties, keyOf(record), &forms);
    // 1 stands for a malformed value, 2 for every other refusal. body is left unset in both cases,
    // so the caller has to start it at null.
    if (check != kCertProtoOk) return check == kCertProtoMalformed ? 1 : 2;
    ConvertOnePointersToNullPointers(forms);
    *body = forms;
    return 0;
}

ObjVal* InstallSignInitialCertifyReply(const Install* record, const ObjVal* caCertRecs,
                                       const ObjVal* issued) {
    // The roles are turned round for the reply: the authority is the source, the manager of the
    // record's agent the destination.
    const CertProtoParties parties{GetModule(kModuleName), OwnAgent(), GetModule(kLcmModuleName),
                                   record->party};
    return InitialCertReplyBuild(parties, caCertRecs, issued, keyOf(record));
}

// Goes from the pending record through its expiry and the check under its password to the issued
// certificates. Each refusal is logged and answered with kReplyFailure; the request is answered
// exactly once on each path.
void CAProcessInitialCertify(ObjVal* adapter, Message* request) {
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    QORTrace("CA: Processing initial certification request for agent %s", IdText(agent));
    const int id = static_cast<int>(MessageGetId(request));
    // The record is looked up by the message's sender, so an agent can use only a password made
    // for itself.
    Install* record = AdapterFindInstallParty(adapter, agent);
    if (record == nullptr) {
        LogEvent(5, 8, 60, ID_LOG_CA_INITIALCERTIFICATIONFAILEDNOPASSWD_LNG5, IdText(agent));
        Answer(adapter, request, kReplyFailure);
        return;
    }
    TimeVal expiry{};
    // Must come before the password is used as a key. expiry is filled in although the record has
    // expired, which the log entry below relies on.
    if (InstallCheckValidTime(record, &expiry) == 0) {
        // The password is of no use any more; the record stays until a 276.
        InstallWipePassword(record);
        char when[64] = "-";
        (void)TimeValPrintTime(1, &expiry, nullptr, when, sizeof when);
        LogEvent(5, 8, 57, ID_LOG_CA_INITIALCERTIFICATIONFAILEDPWDEXPIRED_LNG5, IdText(agent), id,
                 static_cast<const char*>(when));
        Answer(adapter, request, kReplyFailure);
        return;
    }
    ObjVal* received = nullptr;
    UniquePtr<ObjVal> issued{_ObjValCreate()};
    UniquePtr<ObjVal> caCerts{_ObjValCreate()};
    int refused = InstallProcessInitialCertifyRequest(record, request, &received);
    // Takes over the forms at once, so they are freed on the refusal path too; null after a failed
    // check.
    UniquePtr<ObjVal> forms{received};
    if (refused == 0) {
        AdapterExtractCACertificates(adapter, caCerts.get());
        // Only certificates of the installing agent itself.
        refused = AdapterCertifyAgentKeys(adapter, forms.get(), IdText(agent), issued.get());
    }
    // The record stays here, so the agent can try again with the same password until it expires.
    if (refused != 0) {
        LogEvent(5, 8, 55, ID_LOG_CA_INITIALCERTIFICATIONFAILEDILLEGALFMT_LNG5, IdText(agent), id);
        Answer(adapter, request, kReplyFailure);
        return;
    }
    // Has to be built before the record is removed, because both the password and the destination
    // agent come from it.
    UniquePtr<ObjVal> reply{InstallSignInitialCertifyReply(record, caCerts.get(), issued.get())};
    // The password is used once.
    AdapterRemoveInstallParty(adapter, record);
    // Without a reply value the answer is a failure, yet the record is already gone: the agent
    // then needs a new password through 271.
    Answer(adapter, request, reply ? kReplyOk : kReplyFailure, reply.get());
}

// ---- NCP1 ---------------------------------------------------------------------

void ProcessNCP1(ObjVal* adapter, Message* request) {
    // Without a sender there is nobody to send NCP2 to, so the request is deleted instead of
    // answered. One of the two has to happen, as the request is this function's to dispose of.
    ObjId* you = nullptr;
    MessageGetSource(request, &you, nullptr);
    if (you == nullptr) {
        CALog("NCP1: poiYou is NULL");
        MessageDelete(request);
        return;
    }
    // From here on only these copies are used; request and you are finished with.
    const auto [sender, from, value] = answerRenewal(adapter, request, you, "NCP1");

    // The parsed members are not freed here, and value stays alive until the end of the function.
    Ncp1View ncp1{};
    if (const char* error = Ncp1Parse(value.get(), &ncp1); error != nullptr) {
        CALog("NCP1 from %s: %s", from.c_str(), error);
    } else {
        if (ncp1.caSerial != nullptr)
            QORTrace("CA: NCP1 with CA certificate %s", SerialText(ncp1.caSerial).c_str());
        QORTrace("CA: NCP1: message from %s contains %d certificates", from.c_str(),
                 static_cast<int>(ObjValDim(ncp1.certs)));
        // Must outlive best, which is not freed separately and is still read when NCP2 is built.
        UniquePtr<Certificates> received{CertificatesFromObjVal(ncp1.certs)};
        if (CertificateCount(received.get()) == 0) {
            CALog("NCP1: Zero certificates received from %s", from.c_str());
        } else if (Certificate* best = ChooseBestCertificate(adapter, received.get(),
                                                             OwnAgentText().c_str(), from.c_str());
                   best == nullptr) {
            CALog("NCP1: None of the certificates received from %s is valid", from.c_str());
        } else {
            PrintCertificate("CA: NCP1: Best certificate has", best);
            QORTrace("CA: NCP1: Sending NCP2 message to LCM of %s", from.c_str());
            // Names the chosen certificate by its serial number and repeats the CA serial number
            // as it was received, which may be null.
            UniquePtr<ObjVal> ncp2{Ncp2Build(*best->SerialNo, ncp1.caSerial)};
            CASendToLCM(adapter, sender.get(), kCaNcp2, ncp2.get());
        }
    }
    // Written on every path past the answer, so it marks the end of the step and not its success.
    CALog("NCP1 with %s.", from.c_str());
}

// ---- NCP3 ---------------------------------------------------------------------

namespace {

// The certificate that signs the new one; null when the request names an
// unknown CA certificate (logged).
const Certificate* signerOf(ObjVal* adapter, const Ncp3View& ncp3) {
    // A request that names no CA certificate gets the current one. One that names an unknown
    // certificate is not moved to the current one but stopped by the null result. The certificate
    // is borrowed from the authority's collection.
    if (ncp3.caSerial == nullptr) return CurrentCACertificate(adapter);
    QORTrace("CA: NCP3 with CA certificate %s", SerialText(ncp3.caSerial).c_str());
    const Certificate* signer = CertificateFromSerialNo(CACertificates(adapter), ncp3.caSerial);
    if (signer == nullptr)
        CALog("NCP3: CA certificate %s not in database", SerialText(ncp3.caSerial).c_str());
    return signer;
}

// The CA certificate as sent, without sign key; a missing issuer serial
// number is filled in from the first CA certificate that verifies it.
UniquePtr<ObjVal> caCertificateForm(ObjVal* adapter, const Certificate* signer,
                                    const std::string& from) {
    // Works on a copy, because dropping the sign key from signer itself would take the authority's
    // own private key away.
    UniquePtr<Certificate> shown{CertificateCopy(signer)};
    DeleteSignKey(shown->SignKey);
    // Cleared after the delete, since both the conversion below and the destruction of shown would
    // otherwise meet a dangling pointer.
    shown->SignKey = nullptr;
    if (shown->IssuerSerialNo == nullptr) {
        Certificates* cas = CACertificates(adapter);
        for (uint32_t i = 0; i < CertificateCount(cas); ++i) {
            const Certificate* issuer = SelectCertificate(cas, static_cast<int32_t>(i));
            // The check runs on signer, not on the changed copy. signer is in the collection too,
            // so a self-signed certificate can be found as its own issuer.
            if (CertificateVerifiesCertificate(issuer, signer) != 1) continue;
            shown->IssuerSerialNo = SerialNoCopy(issuer->SerialNo);
            break;
        }
        // An unknown issuer is only logged; the certificate is still sent, without an issuer
        // serial number.
        if (shown->IssuerSerialNo != nullptr)
            QORTrace("NCP3: CA certificate %s has issuer %s", SerialText(signer->SerialNo).c_str(),
                     SerialText(shown->IssuerSerialNo).c_str());
        else
            CALog(
                "NCP3: CA certificate %s has an unknown issuer, and agent %s should be "
                "reinstalled",
                SerialText(signer->SerialNo).c_str(), from.c_str());
    }
    return UniquePtr<ObjVal>{ObjValFromCertificate(shown.get())};
}

// Checks, signs and answers an NCP3 whose value is parsed; the log says why
// it stops.
void certifyRenewal(ObjVal* adapter, const ObjId* sender, const std::string& from,
                    const Ncp3View& ncp3) {
    // The order of the checks matters: Cj has to be proved the sender's own valid certificate
    // before a signature made with it means anything, and Cn is converted and judged only once
    // that signature holds.
    const Certificate* signer = signerOf(adapter, ncp3);
    if (signer == nullptr) return;
    UniquePtr<Certificate> cj{CertificateFromObjVal(ncp3.cj)};
    if (!cj) {
        CALog("NCP3: Empty LCM certificate Cj");
        return;
    }
    QORTrace("CA: NCP3: Verifying certificate from %s", from.c_str());
    // The null test comes first because a std::string must not be compared with a null pointer.
    // The subject has to equal the sender's dotted text exactly, so one agent cannot renew with
    // another's certificate.
    if (cj->Subject == nullptr || from != cj->Subject ||
        CAVerifyCertificate(adapter, cj.get()) != 1) {
        CALog("NCP3: Invalid certificate Cj=%s of %s", SerialText(cj->SerialNo).c_str(),
              from.c_str());
        PrintCertificate("CA: NCP3: Invalid LCM certificate with", cj.get());
        return;
    }
    QORTrace("CA: NCP3: Verifying signature of message from %s", from.c_str());
    // The new certificate is signed with the key that belongs to Cj, so only the holder of the old
    // key can ask for its renewal.
    if (ObjValVerify(cj.get(), ncp3.cn, ncp3.signature) != 1) {
        CALog("NCP3: Wrong signature of new certificate from %s encountered", from.c_str());
        PrintCertificate("CA: NCP3: The signature was checked with ", cj.get());
        CALog("NCP3: The following ObjVal was checked: %s", textOf(ncp3.cn).c_str());
        if (ncp3.signature != nullptr) {
            // Wrapped in a list because textOf prints only ObjVals.
            UniquePtr<ObjVal> shown{_ObjValCreate()};
            ObjValGrowOctstr(shown.get(), ncp3.signature);
            CALog("NCP3: The signature was %s", textOf(shown.get()).c_str());
        } else {
            CALog("NCP3: The signature was NULL");
        }
        return;
    }
    UniquePtr<Certificate> cn{CertificateFromObjVal(ncp3.cn)};
    if (!cn) {
        CALog("NCP3: pCn is NULL");
        return;
    }
    // The authority signs only a key of its algorithm for the sender itself,
    // and decides the serial number, the issuer and the validity.
    if (cn->Subject == nullptr || from != cn->Subject || CACheckCertificate(cn.get()) != 1) {
        CALog("NCP3: new certificate of %s refused: subject or key", from.c_str());
        return;
    }
    // Sets the serial number and the issuer fields, so whatever the sender put there is replaced
    // before signing.
    SetIssuerFields(adapter, cn.get(), signer);
    const TimeVal now = ClockNow();
    // Missing times count as now. Example: a begin 3 days ago and an end 400 days ahead are issued
    // as 1 day ago and 365 days ahead.
    TimeVal begin = cn->BeginTime != nullptr ? *cn->BeginTime : now;
    TimeVal end = cn->EndTime != nullptr ? *cn->EndTime : now;
    ClampValidity(&begin, &end);
    // begin and end are copies by value, so the old times can be freed before the clamped ones
    // take their place.
    DeleteTimeVal(cn->BeginTime);
    DeleteTimeVal(cn->EndTime);
    cn->BeginTime = TimeValCopy(&begin);
    cn->EndTime = TimeValCopy(&end);
    // A sign key or signature sent along must not end up in the form that the authority signs.
    DeleteSignKey(cn->SignKey);
    cn->SignKey = nullptr;
    DeleteSignature(cn->Signature);
    cn->Signature = nullptr;

    QORTrace("CA: NCP3: Signing certificate %s with CA certificate %s for message to %s",
             SerialText(cn->SerialNo).c_str(), SerialText(signer->SerialNo).c_str(), from.c_str());
    // Every field has to be final by now: a change after this point would no longer match the
    // signature.
    UniquePtr<ObjVal> unsignedForm{ObjValFromCertificate(cn.get())};
    cn->Signature = CASign(adapter, signer->SerialNo, unsignedForm.get());
    // No NCP4 goes out if signing fails, here or for the message below.
    if (cn->Signature == nullptr) return;
    // Converted a second time, as the first form was made before the signature existed.
    UniquePtr<ObjVal> signedCn{ObjValFromCertificate(cn.get())};
    UniquePtr<ObjVal> caForm = caCertificateForm(adapter, signer, from);

    QORTrace("CA: NCP3: Signing message to %s", from.c_str());
    UniquePtr<ObjVal> part{Ncp4SignedPartBuild(signedCn.get(), caForm.get())};
    // The message is signed with the CA certificate that issued Cj, which may differ from signer.
    // Example: if CA 5 issued Cj and the request names CA 7, the new certificate is signed by 7
    // and the message by 5. NCP4 carries the number 5, so that the manager knows which one to
    // check with.
    UniquePtr<Octstr> signature{CASign(adapter, cj->IssuerSerialNo, part.get())};
    if (!signature) return;
    UniquePtr<ObjVal> ncp4{Ncp4Build(*cj->IssuerSerialNo, part.get(), signature.get())};
    CASendToLCM(adapter, sender, kCaNcp4, ncp4.get());
}

}  // namespace

void ProcessNCP3(ObjVal* adapter, Message* request) {
    ObjId* you = nullptr;
    MessageGetSource(request, &you, nullptr);
    // A current CA certificate is required even if the request names another one. Without it, or
    // without a sender, the request is deleted unanswered.
    if (CurrentCACertificate(adapter) == nullptr || you == nullptr) {
        CALog(you == nullptr ? "NCP3: poiYou is NULL" : "NCP3: Current CA Certificate is NULL");
        MessageDelete(request);
        return;
    }
    const auto [sender, from, value] = answerRenewal(adapter, request, you, "NCP3");

    Ncp3View ncp3{};
    // The parsed view is used together with value, which lives until certifyRenewal has returned.
    if (const char* error = Ncp3Parse(value.get(), &ncp3); error != nullptr)
        CALog("NCP3: %s", error);
    else
        certifyRenewal(adapter, sender.get(), from, ncp3);
    CALog("NCP3 with %s.", from.c_str());
}
