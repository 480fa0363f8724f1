// The manager's rows in LCMdbase, through synchronous requests to the own
// local-database adapter. Requests and replies that may hold a sign key have
// their byte strings wiped before they are freed.
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// A database request of the manager: security 16, guaranty 2.
Message* requestForm(uint32_t command, ObjVal** value) {
    Message* m =
        NewModuleRequest(kModuleName, command, kSecuritySigned,
                         BaselibGetAgent(BASELIB_LOCAL_AGENT), GetModule("localdatabase"), value);
    if (m != nullptr) (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    return m;
}

// Sends m synchronously; the reply status (the value copied into out), and
// m wiped and freed.
uint32_t send(ObjVal* adapter, Message* m, ObjVal* out) {
    uint32_t status = kReplyFailure;
    (void)DispatchRequestDirect(adapter, m);
    if (MessageGetType(m) == kMessageReply) {
        status = MessageReplyGetStatus(m);
        if (out != nullptr) ObjValCpy(out, MessageGetValue(m));
    }
    WipeOctstrs(m);
    MessageDelete(m);
    return status;
}

// [STRING "LCMdbase", STRING table, OBJVAL pattern] for 802 and 805.
uint32_t requestFillForm(ObjVal* adapter, uint32_t command, const char* table,
                         const ObjVal* pattern, ObjVal* out) {
    ObjVal* value = nullptr;
    Message* m = requestForm(command, &value);
    if (m == nullptr) return kReplyFailure;
    ObjValGrowString(value, kLcmDatabase);
    ObjValGrowString(value, table);
    ObjValGrowObjVal(value, pattern);
    return send(adapter, m, out);
}

// Rows of exactly two elements never go to the table.
UniquePtr<ObjVal> withoutDeleted(const ObjVal* rows) {
    UniquePtr<ObjVal> kept{_ObjValCreate()};
    for (uint32_t i = 0; i < ObjValDim(rows); ++i) {
        const ObjVal* row = ItemList(rows, i);
        if (row == nullptr) continue;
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
    return requestFillForm(adapter, kDbSelectAll, table, pattern, out);
}

uint32_t LCMEraseRecords(ObjVal* adapter, const char* table, const ObjVal* pattern) {
    return requestFillForm(adapter, kDbErase, table, pattern, nullptr);
}

uint32_t LCMChangeRequest(ObjVal* adapter, const char* table, const ObjVal* rows) {
    UniquePtr<ObjVal> kept = withoutDeleted(rows);
    ObjVal* value = nullptr;
    Message* m = requestForm(kDbStore, &value);
    if (m == nullptr) return kReplyFailure;
    ObjVal* path = ObjValExpand(value);
    ObjValGrowString(path, kLcmDatabase);
    ObjValGrowString(path, table);
    ObjValGrowObjVal(value, kept.get());
    WipeOctstrs(kept.get());
    return send(adapter, m, nullptr);
}

ObjVal* SelectionFromCertificate(const Certificate* cert) {
    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert)};
    const uint32_t* version = CertGetVersion(form.get());
    const TimeVal* serial = CertGetSerialNo(form.get());
    const char* issuer = CertGetIssuer(form.get());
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
    if (status == kReplyOk) (void)LCMEraseRecords(adapter, kLcmTableSignKeys, selection.get());
    return status;
}

uint32_t DeleteCACertificateOfLCM(ObjVal* adapter, const Certificate* cert) {
    UniquePtr<ObjVal> selection{SelectionFromCertificate(cert)};
    if (!selection) return kReplyFailure;
    return LCMEraseRecords(adapter, kLcmTableCaCerts, selection.get());
}
