// Messages of security level 16: signed with the own certificate agreed for
// the addressee, verified with the peer certificates the manager holds. The
// certificate that travels only names the sender and the serial number used;
// the key that checks a signature always comes from the manager's own lists.
#include <cstring>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Sent as the sender's name when the preferred certificate is missing or has no subject, so the
// form always carries some name.
constexpr const char* kUnknownSubject = "<unknown>";

// Accepts a null certificate or a null Subject as a plain mismatch, so the list loops can pass
// entries unchecked. The subject argument itself must not be null; LCMVerifiesMsg rejects a sender
// without one before it gets here.
bool sameSubject(const Certificate* c, const char* subject) {
    return c != nullptr && c->Subject != nullptr && std::strcmp(c->Subject, subject) == 0;
}

// A copy of cert joins Your, its issuer serial number filled from issuer when
// missing.
void addToYour(LCMState* s, const Certificate* cert, const Certificate* issuer) {
    // The list gets its own copy because cert still belongs to the caller, often as an entry of
    // another list. A zero from AddCertificateNoDup means the list did not take the copy, so it
    // has to be freed here.
    Certificate* copy = CertificateCopy(cert);
    if (copy->IssuerSerialNo == nullptr) copy->IssuerSerialNo = SerialNoCopy(issuer->SerialNo);
    if (AddCertificateNoDup(s->your, copy) == 0) DeleteCertificate(copy);
}

}  // namespace

// Anything but an exact match gives 0: no entry for the agent, an entry without a version, or a
// different version number. Callers therefore cannot tell these cases apart.
uint32_t LCMAgentVersion(ObjVal* adapter, const char* agent) {
    Certificate* v = CertificateFromSubject(VersionCertificates(adapter), agent);
    return v != nullptr && v->Version != nullptr && *v->Version == kLcmVersion2001 ? kLcmVersion2001
                                                                                   : 0;
}

// Returns 0 on success and 1 on failure, the reverse of LCMVerifiesMsg. On success the caller
// receives a value holding the body followed by its signature.
int LCMSignMsg(ObjVal* adapter, const char* addressee, const ObjVal* data, ObjVal** signedValue) {
    // Cleared before any check, so every failing return leaves the caller with null rather than a
    // stale pointer.
    if (signedValue != nullptr) *signedValue = nullptr;
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || addressee == nullptr || data == nullptr || signedValue == nullptr) return 1;
    const uint32_t version = LCMAgentVersion(adapter, addressee);
    // An old version is only logged; signing goes on regardless.
    if (version != kLcmVersion2001)
        LCMLog("Please upgrade agent %s with old version %d", addressee, static_cast<int>(version));
    Certificate* outgoing = CertificateFromSubject(s->outgoing, addressee);
    if (outgoing == nullptr) {
        LCMLog("LCMSignMsg: There is no certificate to sign a message for %s", addressee);
        return 1;
    }
    QORTrace("LCM: Signing a message for %s with serial number %s", addressee,
             SerialText(outgoing).c_str());

    // The body is built as data, then a list of attachments with one entry, which holds the
    // certificate form and the certificate's signature: [data, [[form, signature]]]. All of it
    // must be in place before ObjValSignature runs, since the signature covers the whole body.
    UniquePtr<ObjVal> body{_ObjValCreate()};
    ObjValGrowObjVal(body.get(), data);
    ObjVal* attachments = ObjValExpand(body.get());
    ObjVal* entry = ObjValExpand(attachments);
    UniquePtr<ObjVal> form{Cert1997FromCertificate(outgoing)};
    const char* self = s->preferred != nullptr && s->preferred->Subject != nullptr
                           ? s->preferred->Subject
                           : kUnknownSubject;
    // The outgoing certificate is filed under the addressee's name, so the form's subject is
    // replaced with our own to tell the receiver who sent the message.
    if (CertSetSubject(form.get(), self) != 0) return 1;
    ObjValGrowObjVal(entry, form.get());
    ObjValGrowSignature(entry, outgoing->Signature);

    UniquePtr<Octstr> signature{ObjValSignature(outgoing, body.get())};
    if (!signature) {
        QORTrace("LCM: LCMSignMsg: no signature made for %s", addressee);
        return 1;
    }
    ObjVal* out = _ObjValCreate();
    ObjValGrowObjVal(out, body.get());
    ObjValGrowOctstr(out, signature.get());
    *signedValue = out;
    return 0;
}

// Returns 1 when a signature checks out and 0 otherwise. Only the subject and serial number of
// sender are used. Keys are tried in order from the agreed incoming certificate, then Your, then
// the unchecked ones, and a miss in one stage falls through to the next.
int LCMVerifiesMsg(ObjVal* adapter, Certificate* sender, const ObjVal* body,
                   const Octstr* signature) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || sender == nullptr || sender->Subject == nullptr) {
        LCMLog("LCMVerifiesMsg failed because the subject was unknown");
        return 0;
    }
    const char* S = sender->Subject;
    const std::string senderSerial = SerialText(sender);

    Certificate* agreed = CertificateFromSubject(s->incoming, S);
    if (agreed == nullptr) {
        LCMLog("LCMVerifyMsg: empty certificate of %s", S);
    } else {
        bool usable = true;
        if (EqualSerialNumbers(agreed->SerialNo, sender->SerialNo)) {
            QORTrace("LCM: Verifying a message from %s with serial number %s", S,
                     senderSerial.c_str());
            // Besides answering, this call may add a copy of the agreed certificate to Your. A
            // failure rules out only this certificate; the lists below are still searched.
            if (AnyCACertificateValidates(adapter, agreed) == 0) {
                LCMLog(
                    "LCMVerifyMsg failed because the preferred certificate cannot be verified "
                    "by any CA certificate");
                usable = false;
            }
        } else {
            QORTrace("LCM: Verifying a message from %s with serial number %s (replaces %s)", S,
                     SerialText(agreed).c_str(), senderSerial.c_str());
        }
        if (usable && ObjValVerify(agreed, body, signature)) return 1;
    }

    for (uint32_t i = 0; i < CertificateCount(s->your); ++i) {
        Certificate* c = SelectCertificate(s->your, static_cast<int32_t>(i));
        if (sameSubject(c, S) && ObjValVerify(c, body, signature)) {
            QORTrace("LCM: LCMVerifiesMsg succeeded with LCM certificate %s",
                     SerialText(c).c_str());
            return 1;
        }
    }

    for (uint32_t i = 0; i < CertificateCount(s->unchecked); ++i) {
        Certificate* c = SelectCertificate(s->unchecked, static_cast<int32_t>(i));
        // The signature is tested first, so only the certificate that really matches this message
        // goes on to the CA check. If that check then fails, the whole call fails without trying
        // further entries.
        if (!sameSubject(c, S) || !ObjValVerify(c, body, signature)) continue;
        // Taken now because c may be deleted below, before the last trace needs its serial number.
        const std::string serial = SerialText(c);
        if (LCMVerifyCertificate(adapter, c) == 0) {
            LCMLog("LCMVerifiesMsg encountered wrong certificate %s", serial.c_str());
            return 0;
        }
        // Moves the certificate from unchecked to Your without copying it. It must leave the first
        // list before the second takes it, and if Your refuses it as a duplicate, nothing else
        // holds it and it is deleted. Removal shifts no index in use, as the loop returns right
        // after.
        DeleteFromCertificates(s->unchecked, static_cast<int32_t>(i));
        if (AddCertificateNoDup(s->your, c) == 0) DeleteCertificate(c);
        QORTrace("LCM: LCMVerifiesMsg succeeded with previously unchecked LCM certificate %s",
                 serial.c_str());
        return 1;
    }
    LCMLog("LCMVerifiesMsg failed");
    return 0;
}

// Picks the key by serial number from our own certificates, not by addressee as LCMSignMsg does.
// The result is null on failure and otherwise belongs to the caller.
Octstr* LCMSign(ObjVal* adapter, const TimeVal* serial, const ObjVal* value) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return nullptr;
    Certificate* own = CertificateFromSerialNo(s->my, serial);
    const std::string text = SerialText(serial);
    if (own == nullptr) {
        LCMLog("LCMSign: Could not find certificate %s", text.c_str());
        QORTrace("LCM: LCMSign: the following certificates *are* present: ");
        for (uint32_t i = 0; i < CertificateCount(s->my); ++i)
            PrintCertificate("LCMSign: ", SelectCertificate(s->my, static_cast<int32_t>(i)));
        return nullptr;
    }
    if (value == nullptr) {
        LCMLog("LCMSign: Data is empty");
        return nullptr;
    }
    QORTrace("LCM: Signing a message with serial number %s", text.c_str());
    return ObjValSignature(own, value);
}

// Tries just the one CA certificate named by the issuer serial number and changes no list, unlike
// AnyCACertificateValidates, which goes on to try every CA.
int LCMVerifyCertificate(ObjVal* adapter, const Certificate* cert) {
    if (cert == nullptr) {
        LCMLog("LCMVerifyCertificate: pCertificate == NULL");
        return 0;
    }
    Certificate* verifier =
        CertificateFromSerialNo(OurCACertificates(adapter), cert->IssuerSerialNo);
    if (verifier == nullptr) {
        LCMLog("LCMVerifyCertificate: pVerifier == NULL");
        return 0;
    }
    return CertificateVerifiesCertificate(verifier, cert);
}

int AnyCACertificateValidates(ObjVal* adapter, const Certificate* cert) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || cert == nullptr) {
        LCMLog("AnyCACertificateValidates: pCertificate == NULL");
        return 0;
    }
    const std::string serial = SerialText(cert);
    // A serial number already in Your settles the matter before any CA key is tried, so a
    // certificate added by an earlier call is not validated again.
    if (CertificateFromSerialNo(s->your, cert->SerialNo) != nullptr) {
        QORTrace("LCM: AnyCACertificateValidates: LCM certificate %s is already known",
                 serial.c_str());
        return 1;
    }
    const TimeVal* issuerSerial = cert->IssuerSerialNo;
    // A certificate may arrive without its issuer's serial number; an unchecked one with the same
    // serial number can supply it.
    if (issuerSerial == nullptr) {
        const Certificate* u = CertificateFromSerialNo(s->unchecked, cert->SerialNo);
        if (u != nullptr) issuerSerial = u->IssuerSerialNo;
    }
    Certificate* issuer = CertificateFromSerialNo(s->ca, issuerSerial);
    if (issuer != nullptr && CertificateVerifiesCertificate(issuer, cert)) {
        addToYour(s, cert, issuer);
        QORTrace(
            "LCM: AnyCACertificateValidates: LCM certificate %s has been validated with "
            "issuer certificate %s",
            serial.c_str(), SerialText(issuer).c_str());
        return 1;
    }
    // The named issuer was absent or did not match, so each CA certificate is tried in turn. The
    // first that verifies cert wins, and its serial number fills a missing issuer entry in the
    // stored copy.
    for (uint32_t i = 0; i < CertificateCount(s->ca); ++i) {
        Certificate* ca = SelectCertificate(s->ca, static_cast<int32_t>(i));
        if (!CertificateVerifiesCertificate(ca, cert)) continue;
        addToYour(s, cert, ca);
        QORTrace(
            "LCM: AnyCACertificateValidates: LCM certificate %s has been validated with CA "
            "certificate %s",
            serial.c_str(), SerialText(ca).c_str());
        return 1;
    }
    LCMLog("AnyCACertificateValidates: LCM certificate %s cannot be validated", serial.c_str());
    return 0;
}
