// The rows of cakeypairs in CAdbase, through synchronous requests to the own
// local-database adapter, and the CA certificates read from them. The rows
// hold the CA's private keys: requests and replies have their byte strings
// wiped before they are freed.
#include <csignal>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/services/dbrequest.h"
#include "agent/security/ca/internal.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::ca;

namespace {

// The store, erase and select requests below share this one table description, so they cannot
// drift apart in module, database or table.
constexpr DbTable kKeyPairs{kModuleName, kCaDatabase, kCaTable};

}  // namespace

// Any status but kReplyOk is logged and then raises SIGINT in this process before the function
// returns. With the default action the process ends there; with a handler installed the handler
// runs first and the caller still gets the status.
uint32_t StoreKeyPairs(ObjVal* adapter, const ObjVal* rows) {
    const uint32_t status = DbTableStore(adapter, kKeyPairs, rows);
    if (status != kReplyOk) {
        LogEvent(4, 32, 95, ID_LOG_CA_STOREKEYPAIRSFAILED_LNG5);
        (void)raise(SIGINT);
    }
    return status;
}

uint32_t DeleteKeyPairs(ObjVal* adapter, const ObjVal* selection) {
    // Erasing yields no rows, hence the null output. A failure is handled as in StoreKeyPairs.
    const uint32_t status = DbTableSelect(adapter, kKeyPairs, kDbErase, selection, nullptr);
    if (status != kReplyOk) {
        LogEvent(4, 32, 100, ID_LOG_CA_KEYPAIRDELETEFAILED_LNG5);
        (void)raise(SIGINT);
    }
    return status;
}

// On success out holds key rows with their private parts, so whoever passed it in has to wipe it,
// as CAReadCACertificates does.
uint32_t GetKeyPairs(ObjVal* adapter, const ObjVal* selection, ObjVal* out) {
    const uint32_t status = DbTableSelect(adapter, kKeyPairs, kDbSelectAll, selection, out);
    if (status != kReplyOk) {
        LogEvent(4, 32, 105, ID_LOG_CA_GETKEYPAIRSFAILED_LNG5);
        (void)raise(SIGINT);
    }
    return status;
}

// Builds a certificate, sign key included, from one stored row; a null result means the row has
// another form. The caller owns the certificate.
Certificate* CertificateFromKeyPairRow(const ObjVal* row) {
    // [UINT Version, TIME SerialNo, OBJVAL [OBJVAL Cert, OCTSTR Signature
    // (, TIME IssuerSerialNo)], OBJVAL SignKey]
    if (ObjValDim(row) != 4 || ObjValQueryType(row, 0) != OV_UINT ||
        ObjValQueryType(row, 1) != OV_TIME)
        return nullptr;
    const ObjVal* inner = ItemList(row, 2);
    const ObjVal* signKey = ItemList(row, 3);
    // Two items are the older form without an issuer serial number, three the newer one. The third
    // may also be a pointer instead of a time, so such a row is not rejected for it.
    const uint32_t n = ObjValDim(inner);
    if (signKey == nullptr || (n != 2 && n != 3) || ObjValQueryType(inner, 1) != OV_OCTSTR ||
        (n == 3 && ObjValQueryType(inner, 2) != OV_TIME && ObjValQueryType(inner, 2) != OV_POINTER))
        return nullptr;
    const ObjVal* form = ItemList(inner, 0);
    if (form == nullptr || CertTestFormat(form) == 0) return nullptr;
    // Held by a UniquePtr so that a failure while filling the fields frees the half-built
    // certificate.
    UniquePtr<Certificate> cert{NewCertificate()};
    if (FillCertificateWithCertFields(cert.get(), form) != 0) return nullptr;
    cert->Signature = SignatureFromObjVal(inner, 1);
    if (n == 3) cert->IssuerSerialNo = SerialNoFromObjVal(inner, 2);
    cert->SignKey = SignKeyFromObjVal(row, 3);
    return cert.release();
}

Certificates* CAReadCACertificates(ObjVal* adapter) {
    Certificates* set = NewCertificates();
    // The selection is a list of two empty lists.
    UniquePtr<ObjVal> all{_ObjValCreate()};
    UniquePtr<ObjVal> any{_ObjValCreate()};
    ObjValGrowObjVal(all.get(), any.get());
    ObjValGrowObjVal(all.get(), any.get());
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    // A failed read yields an empty set, not null.
    if (GetKeyPairs(adapter, all.get(), rows.get()) != kReplyOk) return set;
    ConvertOnePointersToNullPointers(rows.get());
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        Certificate* cert = CertificateFromKeyPairRow(ItemList(rows.get(), i));
        if (cert == nullptr) {
            CALog("CA: row %u of %s is not a CA key pair; left out", i, kCaTable);
            continue;
        }
        PrintCertificate("CA: Read certificate,", cert);
        AddCertificate(set, cert);
    }
    // This has to follow the loop, which reads the signatures and sign keys out of these bytes.
    WipeOctstrs(rows.get());

    // Older rows lack the issuer's serial number: the certificate that
    // verifies them with its own serial number is their issuer.
    const uint32_t count = CertificateCount(set);
    std::vector<Certificate*> members;
    for (uint32_t i = 0; i < count; ++i)
        members.push_back(SelectCertificate(set, static_cast<int32_t>(i)));
    // A certificate may turn out to be its own issuer, since members includes it. Example: B with
    // serial 20 lacks an issuer; A's serial 10 is tried and fails, then B's own 20 is tried and
    // verifies, so B is self-issued.
    for (Certificate* cert : members) {
        if (cert->IssuerSerialNo != nullptr) continue;
        for (Certificate* issuer : members) {
            if (issuer->SerialNo == nullptr) continue;
            // The candidate number must be in place before the check, because the certificate is
            // verified with it.
            cert->IssuerSerialNo = SerialNoCopy(issuer->SerialNo);
            if (CertificateVerifiesCertificate(issuer, cert) == 1) break;
            // Undone after each failed try, so that the next candidate starts clean and a null
            // after the loop means that no issuer was found.
            DeleteSerialNo(cert->IssuerSerialNo);
            cert->IssuerSerialNo = nullptr;
        }
        if (cert->IssuerSerialNo == nullptr) continue;
        UniquePtr<ObjVal> stored{_ObjValCreate()};
        UniquePtr<ObjVal> row{CACertRec1997FromCertificate(cert)};
        ObjValGrowObjVal(stored.get(), row.get());
        WipeOctstrs(row.get());
        (void)StoreKeyPairs(adapter, stored.get());
        // row was wiped once it had been appended; stored has to stay intact until the request has
        // been made.
        WipeOctstrs(stored.get());
        PrintCertificate("CA: Updated certificate,", cert);
    }
    return set;
}
