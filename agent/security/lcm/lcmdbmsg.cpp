// The manager's rows in LCMdbase, through synchronous requests to the own
// local-database adapter. Requests and replies that may hold a sign key have
// their byte strings wiped before they are freed.
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Reads, writes and erases the manager's rows by building object values and passing them to the
// database helpers with the table name. Certificate and sign key rows both begin with version,
// serial number and issuer, so one selection finds a certificate in either table. Stores go
// through LCMChangeRequest, which filters the rows and sends a copy. Those copies can hold sign
// keys, so they are wiped after use.
DbTable tableOf(const char* table) {
    return DbTable{kModuleName, kLcmDatabase, table};
}

// Rows of exactly two elements never go to the table.
UniquePtr<ObjVal> withoutDeleted(const ObjVal* rows) {
    UniquePtr<ObjVal> kept{_ObjValCreate()};
    for (uint32_t i = 0; i < ObjValDim(rows); ++i) {
        const ObjVal* row = ItemList(rows, i);
        if (row == nullptr) continue;
        // The form is element 0 of such a row and supplies the serial number for the trace.
        if (ObjValDim(row) == 2) {
            char* text = PrintableSerialNoFromCert(ItemList(row, 0));
            QORTrace("LCM: Deleting certificate %s", text != nullptr ? text : "-");
            QOR_FREE(text);
            continue;
        }
        ObjValGrowObjVal(kept.get(), row);
    }
    return kept;
}

// Takes over row and frees it whether or not the store succeeds, so a caller must not use it
// afterwards. A null row counts as a failure.
uint32_t storeRow(ObjVal* adapter, const char* table, ObjVal* row) {
    if (row == nullptr) return kReplyFailure;
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    ObjValGrowObjVal(rows.get(), row);
    WipeOctstrs(row);
    _ObjValDelete(row);
    const uint32_t status = LCMChangeRequest(adapter, table, rows.get());
    WipeOctstrs(rows.get());
    return status;
}

}  // namespace

uint32_t LCMSelectRecords(ObjVal* adapter, const char* table, const ObjVal* pattern, ObjVal* out) {
    return DbTableSelect(adapter, tableOf(table), kDbSelectAll, pattern, out);
}

uint32_t LCMEraseRecords(ObjVal* adapter, const char* table, const ObjVal* pattern) {
    return DbTableSelect(adapter, tableOf(table), kDbErase, pattern, nullptr);
}

uint32_t LCMChangeRequest(ObjVal* adapter, const char* table, const ObjVal* rows) {
    UniquePtr<ObjVal> kept = withoutDeleted(rows);
    const uint32_t status = DbTableStore(adapter, tableOf(table), kept.get());
    // Wipes the filtered copy alone; rows still belongs to the caller, who has to wipe it if it
    // holds a key.
    WipeOctstrs(kept.get());
    return status;
}

ObjVal* SelectionFromCertificate(const Certificate* cert) {
    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert)};
    const uint32_t* version = CertGetVersion(form.get());
    const TimeVal* serial = CertGetSerialNo(form.get());
    const char* issuer = CertGetIssuer(form.get());
    // Without all three parts there is no selection, so an incomplete certificate cannot turn into
    // a pattern that matches other rows. The caller owns the result.
    if (version == nullptr || serial == nullptr || issuer == nullptr) return nullptr;
    ObjVal* selection = _ObjValCreate();
    ObjValGrowUInt(selection, *version);
    ObjValGrowTime(selection, serial);
    ObjValGrowString(selection, issuer);
    return selection;
}

uint32_t Store1997CACertificate(ObjVal* adapter, const Certificate* cert) {
    const uint32_t status = storeRow(adapter, kLcmTableCaCerts, CertRec1997FromCertificate(cert));
    if (status != kReplyOk) QORTrace("LCM: Store1997CACertificate: database addition error");
    return status;
}

uint32_t Store1997LCMCertificate(ObjVal* adapter, const Certificate* cert) {
    const uint32_t status = storeRow(adapter, kLcmTableCerts, CertRec1997FromCertificate(cert));
    if (status != kReplyOk) QORTrace("LCM: Store1997LCMCertificate: database addition error");
    return status;
}

uint32_t Store1997SignKeyOfCertificate(ObjVal* adapter, const Certificate* cert) {
    ObjVal* row = SelectionFromCertificate(cert);
    uint32_t status = kReplyFailure;
    // A certificate without a sign key is a failure here, and its selection is freed because
    // storeRow does not get to see it.
    if (row != nullptr && cert->SignKey != nullptr) {
        ObjValGrowObjVal(row, cert->SignKey);
        status = storeRow(adapter, kLcmTableSignKeys, row);
    } else {
        _ObjValDelete(row);
    }
    if (status != kReplyOk) QORTrace("LCM: Store1997SignKeyOfCertificate: database addition error");
    return status;
}

uint32_t DeleteCertificateAndSignKey(ObjVal* adapter, const Certificate* cert) {
    UniquePtr<ObjVal> selection{SelectionFromCertificate(cert)};
    if (!selection) return kReplyFailure;
    const uint32_t status = LCMEraseRecords(adapter, kLcmTableCerts, selection.get());
    // Erased after the certificate, so that a refused erase leaves certificate and key together.
    // The result depends on the certificate table alone.
    if (status == kReplyOk) (void)LCMEraseRecords(adapter, kLcmTableSignKeys, selection.get());
    return status;
}

uint32_t DeleteCACertificateOfLCM(ObjVal* adapter, const Certificate* cert) {
    UniquePtr<ObjVal> selection{SelectionFromCertificate(cert)};
    if (!selection) return kReplyFailure;
    return LCMEraseRecords(adapter, kLcmTableCaCerts, selection.get());
}
