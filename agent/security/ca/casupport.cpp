// What the authority signs and checks: the submitted Cert forms, the
// certificates it issues, the choice of a manager's best certificate, and
// the renewal schedule of its own certificate.
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/ca/internal.h"
#include "agent/security/crypto/elgamal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::ca;

namespace {

constexpr uint32_t kVerifyKeyItems = 3;

// A verify key of the authority's algorithm: three byte strings that load
// as an ElGamal public key (y in [2, P - 2], g = 11, the built-in prime).
bool usableVerifyKey(const ObjVal* key) {
    if (ObjValDim(key) != kVerifyKeyItems) return false;
    for (uint32_t i = 0; i < kVerifyKeyItems; ++i)
        if (ObjValQueryType(key, i) != OV_OCTSTR) return false;
    UniquePtr<PackedKey> packed{ObjValToPacked(key)};
    ElGamalKey* pub = nullptr;
    if (!packed || ElGamalPubCreate(&pub) != 0) return false;
    const bool ok = ElGamalUnpackPubKey(pub, packed.get()) == 0;
    ElGamalPubDestroy(pub);
    return ok;
}

TimeVal clamp(const TimeVal& t, const TimeVal& lo, const TimeVal& hi) {
    if (CompareTimeVal(&t, &lo) < 0) return lo;
    if (CompareTimeVal(&t, &hi) > 0) return hi;
    return t;
}

std::string printable(const ObjVal* form) {
    char* text = PrintableSerialNoFromCert(form);
    std::string out = text != nullptr ? text : "-";
    QOR_FREE(text);
    return out;
}

}  // namespace

namespace qor::ca {

// The validity the authority issues: within [now - 1 day, now + 365 days].
void ClampValidity(TimeVal* begin, TimeVal* end) {
    const TimeVal now = ClockNow();
    const TimeVal lo{now.seconds - kCaBackDating, now.microseconds};
    const TimeVal hi{now.seconds + kCaCertLifetime, now.microseconds};
    if (begin != nullptr) *begin = clamp(*begin, lo, hi);
    if (end != nullptr) *end = clamp(*end, lo, hi);
}

void SetIssuerFields(ObjVal* adapter, Certificate* cert, const Certificate* signer) {
    const TimeVal serial = NextSerialNo(adapter);
    DeleteSerialNo(cert->SerialNo);
    cert->SerialNo = SerialNoCopy(&serial);
    DeleteSerialNo(cert->IssuerSerialNo);
    cert->IssuerSerialNo = SerialNoCopy(signer->SerialNo);
    DeleteName(cert->Issuer);
    cert->Issuer = NameCopy(signer->Subject);
    DeleteAlgorithm(cert->IssuerAlgorithm);
    cert->IssuerAlgorithm = AlgorithmCopy(signer->SubjectAlgorithm);
    DeleteParameters(cert->IssuerParameters);
    cert->IssuerParameters = _ObjValCreate();
}

}  // namespace qor::ca

uint32_t TimeToNextCACertGeneration(ObjVal* adapter) {
    const Certificate* current = CurrentCACertificate(adapter);
    if (current == nullptr || current->BeginTime == nullptr) {
        CALog("TimeToNextCACertGeneration: Current CA Certificate is NULL");
        CaExitNoCertificate();
    }
    const uint64_t due = static_cast<uint64_t>(current->BeginTime->seconds) + kCaRenewalPeriod;
    const uint64_t now = ClockNow().seconds;
    if (due > now) return static_cast<uint32_t>(due - now);
    CALog("Certificate generation is past due");
    return kCaPastDue;
}

int CACheckCertificate(const Certificate* cert) {
    return cert != nullptr && cert->SubjectAlgorithm != nullptr &&
                   std::strcmp(cert->SubjectAlgorithm, kCaAlgorithm) == 0 &&
                   usableVerifyKey(cert->VerifyKey)
               ? 1
               : 0;
}

int CACheckSubmittedForm(const ObjVal* form) {
    if (CertTestFormat(form) == 0) return 0;
    const char* algorithm = CertGetSubjectAlgorithm(form);
    if (algorithm == nullptr || std::strcmp(algorithm, kCaAlgorithm) != 0) return 0;
    return usableVerifyKey(CertGetSubjectPubKey(form)) ? 1 : 0;
}

ObjVal* CASignerMakeCertificate(ObjVal* adapter, const ObjVal* form, const char* subject) {
    const Certificate* ca = CurrentCACertificate(adapter);
    if (ca == nullptr || CACheckSubmittedForm(form) == 0) return nullptr;
    if (subject != nullptr && std::strcmp(CertGetSubject(form), subject) != 0) return nullptr;
    UniquePtr<ObjVal> cert{_ObjValCreate()};
    ObjValCpy(cert.get(), form);
    // Whatever the requester put there, the authority decides the serial
    // number, the issuer and the validity it vouches for.
    const TimeVal serial = NextSerialNo(adapter);
    const std::string issuer = OwnAgentText();
    UniquePtr<ObjVal> noParms{_ObjValCreate()};
    TimeVal begin = *CertGetBeginTime(cert.get());
    TimeVal end = *CertGetEndTime(cert.get());
    ClampValidity(&begin, &end);
    if (CertSetSerialNo(cert.get(), &serial) != 0 ||
        CertSetIssuer(cert.get(), issuer.c_str()) != 0 ||
        CertSetSignFunc(cert.get(), ca->SubjectAlgorithm) != 0 ||
        CertSetSignFuncParms(cert.get(), noParms.get()) != 0 ||
        CertSetBeginTime(cert.get(), &begin) != 0 || CertSetEndTime(cert.get(), &end) != 0)
        return nullptr;
    QORTrace("CA: Signing certificate %s with certificate %s", printable(cert.get()).c_str(),
             SerialText(ca->SerialNo).c_str());
    UniquePtr<Octstr> signature{ObjValSignature(ca, cert.get())};
    if (!signature) return nullptr;
    ObjVal* rec = _ObjValCreate();
    ObjValGrowObjVal(rec, cert.get());
    ObjValGrowOctstr(rec, signature.get());
    if (AdapterMakeCertRec(ca, rec) != 0) {
        _ObjValDelete(rec);
        return nullptr;
    }
    return rec;
}

int AdapterCertifyAgentKeys(ObjVal* adapter, const ObjVal* forms, const char* subject,
                            ObjVal* output) {
    if (CurrentCACertificate(adapter) == nullptr) {
        CALog("Current CA certificate is empty");
        CaExitNoCertificate();
    }
    QORTrace("CA: Start certifying Agent Keys");
    UniquePtr<ObjVal> issued{_ObjValCreate()};
    for (uint32_t i = 0; i < ObjValDim(forms); ++i) {
        UniquePtr<ObjVal> rec{CASignerMakeCertificate(adapter, ItemList(forms, i), subject)};
        if (!rec) {
            CALog("CA: submitted certificate %u refused", i);
            return 1;
        }
        ObjVal* one = ObjValExpand(issued.get());
        ObjValGrowObjVal(one, rec.get());
    }
    ObjValAppend(output, issued.get());
    QORTrace("CA: Finished certifying Agent Keys");
    return 0;
}

void AdapterExtractCACertificates(ObjVal* adapter, ObjVal* list) {
    const Certificate* current = CurrentCACertificate(adapter);
    if (current == nullptr) {
        CALog("Current CA certificate is empty");
        CaExitNoCertificate();
    }
    UniquePtr<ObjVal> rec{CertRec1997FromCertificate(current)};
    ObjValGrowObjVal(list, rec.get());
}

int CAVerifyCertificate(ObjVal* adapter, const Certificate* cert) {
    const Certificate* verifier =
        cert != nullptr ? CertificateFromSerialNo(CACertificates(adapter), cert->IssuerSerialNo)
                        : nullptr;
    if (verifier == nullptr) {
        CALog("CAVerifyCertificate: pVerifier is NULL");
        return 0;
    }
    return CertificateVerifiesCertificate(verifier, cert);
}

Octstr* CASign(ObjVal* adapter, const TimeVal* serial, const ObjVal* value) {
    const Certificate* signer = CertificateFromSerialNo(CACertificates(adapter), serial);
    if (signer == nullptr) {
        CALog("CASign: Certificate is NULL");
        return nullptr;
    }
    if (value == nullptr) {
        CALog("CASign: data is NULL");
        return nullptr;
    }
    return ObjValSignature(signer, value);
}

Certificate* ChooseBestCertificate(ObjVal* adapter, Certificates* received,
                                   const char* preferredIssuer, const char* sender) {
    Certificates* cas = CACertificates(adapter);
    const char* from = sender != nullptr ? sender : "-";
    auto preferred = [&](const Certificate* c) {
        return preferredIssuer != nullptr && std::strcmp(c->Issuer, preferredIssuer) == 0;
    };
    Certificate* best = nullptr;
    Certificate* bestCa = nullptr;
    for (uint32_t i = 0; i < CertificateCount(received); ++i) {
        Certificate* c = SelectCertificate(received, static_cast<int32_t>(i));
        if (c->SerialNo == nullptr || c->BeginTime == nullptr || c->EndTime == nullptr ||
            c->IssuerSerialNo == nullptr || c->Issuer == nullptr) {
            QORTrace("CA: received a certificate with missing fields from %s", from);
            continue;
        }
        Certificate* ca = CertificateFromSerialNo(cas, c->IssuerSerialNo);
        if (ca == nullptr || CurrentlyValid(ca, nullptr) == 0 || CurrentlyValid(c, nullptr) == 0)
            continue;
        bool replace = best == nullptr;
        if (!replace) {
            if (preferred(c) != preferred(best)) {
                replace = preferred(c);
            } else if (bestCa->IssuerSerialNo == nullptr && ca->IssuerSerialNo != nullptr) {
                replace = true;
            } else if (bestCa->IssuerSerialNo == nullptr && ca->IssuerSerialNo == nullptr) {
                replace = ca->BeginTime != nullptr && bestCa->BeginTime != nullptr &&
                          ca->BeginTime->seconds < bestCa->BeginTime->seconds;
            } else if (bestCa->IssuerSerialNo != nullptr && ca->IssuerSerialNo != nullptr) {
                replace = c->BeginTime->seconds > best->BeginTime->seconds;
            }
        }
        if (replace) {
            best = c;
            bestCa = ca;
        }
    }
    if (best == nullptr) {
        CALog("ChooseBestCertificate found no valid certificate of %s", from);
        return nullptr;
    }
    if (bestCa->IssuerSerialNo == nullptr)
        CALog(
            "ChooseBestCertificate found a best certificate %s of %s with an issuer certificate %s "
            "whose issuer serial number may not be known",
            SerialText(best->SerialNo).c_str(), from, SerialText(bestCa->SerialNo).c_str());
    return best;
}
