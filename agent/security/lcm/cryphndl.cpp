// The manager's certificate lists: loading, the preferred own certificate,
// the per-peer agreement and the saving of received certificates.
#include <cstring>

#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Takes a pointer to member so that the list accessors below share one null check. The result is
// null when the adapter has no manager state, and also when the state exists but the list has not
// been created yet.
Certificates* listOf(ObjVal* adapter, Certificates* LCMState::*field) {
    LCMState* s = StateFromAdapter(adapter);
    return s != nullptr ? s->*field : nullptr;
}

// A certificate from a CertRec row; null when the row is not one.
Certificate* fromRow(const ObjVal* row) {
    // The certificate is allocated before the row is checked, so a null row and a failed fill
    // leave through the same delete. Callers skip a null result and go on with the next row.
    Certificate* c = NewCertificate();
    if (row == nullptr || FillCertificateWithCertRecFields(c, row) != 0) {
        DeleteCertificate(c);
        return nullptr;
    }
    return c;
}

// The rows of table (all of them).
UniquePtr<ObjVal> allRows(ObjVal* adapter, const char* table) {
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    UniquePtr<ObjVal> pattern{_ObjValCreate()};
    // The elements are left without a value, so the pattern restricts nothing and the select
    // returns the whole table.
    for (int i = 0; i < 3; ++i) (void)ObjValExpand(pattern.get());
    // A failed select is turned into zero rows. The loaders therefore see a failing database and
    // an empty table alike, and build an empty list from either.
    if (LCMSelectRecords(adapter, table, pattern.get(), rows.get()) != kReplyOk)
        ObjValClear(rows.get());
    return rows;
}

// The sign key of cert: the last element of the last signkey row of its key.
ObjVal* signKeyOf(ObjVal* adapter, const Certificate* cert) {
    // The selection is built from the certificate itself, so only sign key rows that belong to it
    // can come back. Without a selection there is no key and the database is not asked.
    UniquePtr<ObjVal> selection{SelectionFromCertificate(cert)};
    if (!selection) return nullptr;
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    ObjVal* key = nullptr;
    if (LCMSelectRecords(adapter, kLcmTableSignKeys, selection.get(), rows.get()) == kReplyOk &&
        ObjValDim(rows.get()) > 0) {
        // The last row wins when there are several: with 3 rows index 2 is read, and of that row
        // the last element. The dimension was checked to be above 0, so the subtraction cannot
        // wrap.
        const ObjVal* last = ItemList(rows.get(), ObjValDim(rows.get()) - 1);
        if (last != nullptr && ObjValDim(last) > 0)
            key = SignKeyFromObjVal(last, ObjValDim(last) - 1);
    }
    // The rows hold signing keys, so their octet strings are wiped before the memory is released.
    // This has to come after the key was built from them.
    WipeOctstrs(rows.get());
    return key;
}

Certificates* newSet() {
    return NewCertificates();
}

}  // namespace

Certificates* MyLCMCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::my);
}
// This list owns the peers' certificates; Incoming points at members of it.
Certificates* YourLCMCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::your);
}
Certificates* UncheckedLCMCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::unchecked);
}
Certificates* OurCACertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::ca);
}
// The members are copies whose Subject is the peer's ID, not the subject of the own certificate,
// so look them up by peer.
Certificates* OutgoingLCMCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::outgoing);
}
// Members are shared with Your. Release this list by its spine only, or they are freed twice.
Certificates* IncomingLCMCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::incoming);
}
Certificates* TempLCMCertificatesFromLCMAdapter(ObjVal* adapter) {
    return listOf(adapter, &LCMState::temp);
}
Certificates* VersionCertificates(ObjVal* adapter) {
    return listOf(adapter, &LCMState::version);
}
QORCryptGen* RandomGeneratorFromLCMAdapter(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    return s != nullptr ? s->generator : nullptr;
}
ObjVal* ProtocolTimersFromLCMAdapter(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    return s != nullptr ? s->protocolTimers : nullptr;
}
// Returns the stored choice without checking it; MyLatestLCMCertificate also looks whether the
// issuer is still known. The pointer is borrowed from My and dies with that list.
Certificate* PreferredLCMCertificate(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    return s != nullptr ? s->preferred : nullptr;
}

namespace qor::lcm {

// Leaves every list pointer null, so the lists must be created again before they are used.
void FreeLists(LCMState* s) {
    // The preferred certificate is a member of My, so the pointer is dropped, not deleted; My
    // frees the object below.
    s->preferred = nullptr;
    // Incoming's members belong to Your.
    DeleteCertificatesSpine(s->incoming);
    for (Certificates** set :
         {&s->my, &s->your, &s->unchecked, &s->ca, &s->outgoing, &s->temp, &s->version})
        DeleteCertificates(*set);
    s->my = s->your = s->unchecked = s->ca = s->outgoing = s->incoming = s->temp = s->version =
        nullptr;
}

// Compares pointers, not serial numbers: an equal copy of a member is not found. Returns 1 when
// the member was removed and 0 when it was not in the set.
int RemoveMember(Certificates* set, const Certificate* cert) {
    const uint32_t n = CertificateCount(set);
    for (uint32_t i = 0; i < n; ++i)
        if (SelectCertificate(set, static_cast<int32_t>(i)) == cert) {
            // Returning at once matters, because the count and the index no longer fit the set
            // after a removal.
            DeleteFromCertificates(set, static_cast<int32_t>(i));
            return 1;
        }
    return 0;
}

int HasMember(const Certificates* set, const Certificate* cert) {
    const uint32_t n = CertificateCount(set);
    for (uint32_t i = 0; i < n; ++i)
        if (SelectCertificate(set, static_cast<int32_t>(i)) == cert) return 1;
    return 0;
}

void LogReinstall(LCMState* s) {
    const ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    // The advice depends on where this runs: when the local agent is itself the CA agent, the
    // server has to be reconfigured. If either ID is unknown, the agent text is used.
    if (s->caAgent != nullptr && own != nullptr && ObjIdCmp(s->caAgent, own) == 0)
        LCMLog("There are no valid LCM certificates. Please reconfigure the server");
    else
        LCMLog(
            "There are no valid LCM certificates. Please reconfigure the agent, paying special "
            "attention to the correctness of the installation password and the ID of the agent.");
}

}  // namespace qor::lcm

void LCMReadCertificates(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    // Everything the old lists held is freed here, so certificate pointers taken from them before
    // a reload must not be used afterwards.
    FreeLists(s);
    s->ca = newSet();
    s->my = newSet();

    // CA certificates are loaded first because the choice of the preferred certificate further
    // down checks each own certificate against them.
    UniquePtr<ObjVal> caRows = allRows(adapter, kLcmTableCaCerts);
    for (uint32_t i = 0; i < ObjValDim(caRows.get()); ++i) {
        Certificate* c = fromRow(ItemList(caRows.get(), i));
        if (c == nullptr) continue;
        PrintCertificate("LCM: Read CA certificate,", c);
        // A result of 0 means the list did not take the certificate, for example a duplicate row,
        // so it still belongs to this loop and is deleted here.
        if (AddCertificateNoDup(s->ca, c) == 0) DeleteCertificate(c);
    }

    UniquePtr<ObjVal> myRows = allRows(adapter, kLcmTableCerts);
    for (uint32_t i = 0; i < ObjValDim(myRows.get()); ++i) {
        Certificate* c = fromRow(ItemList(myRows.get(), i));
        if (c == nullptr) continue;
        // The key lives in a table of its own and is attached before the certificate enters the
        // list.
        c->SignKey = signKeyOf(adapter, c);
        PrintCertificate("LCM: Read LCM certificate,", c);
        if (AddCertificateNoDup(s->my, c) == 0) DeleteCertificate(c);
    }

    if (CertificateCount(s->my) > 0) {
        SetMyBestLCMCertificate(adapter);
    } else {
        QORTrace("LCM: Read 0 LCM certificates");
        s->preferred = nullptr;
    }
    s->your = newSet();
    s->unchecked = newSet();
    s->outgoing = newSet();
    s->incoming = newSet();
    s->temp = newSet();
    s->version = newSet();
}

// Picks the valid own certificate whose issuer began last, and among equal issuers the one that
// began last itself. Each failure path returns before the assignment, so an earlier choice stays
// in place.
void SetMyBestLCMCertificate(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    if (s->my == nullptr) {
        LCMLog("SetMyBestLCMCertificate failed as there are no LCM certificates");
        return;
    }
    if (s->ca == nullptr) {
        LCMLog("SetMyBestLCMCertificate failed as there are no CA certificates");
        return;
    }
    // Reorders My itself, so indexes into it from before this call no longer hold. The order also
    // settles ties, since a later candidate must be strictly better to replace an earlier one.
    SortByBeginTime(s->my);
    Certificate* best = nullptr;
    Certificate* bestIssuer = nullptr;
    const uint32_t n = CertificateCount(s->my);
    for (uint32_t i = 0; i < n; ++i) {
        Certificate* c = SelectCertificate(s->my, static_cast<int32_t>(i));
        if (CurrentlyValid(c, s->ca) == 0) continue;
        Certificate* issuer = CertificateFromSerialNo(s->ca, c->IssuerSerialNo);
        if (issuer == nullptr) {
            LCMLog(
                "SetMyBestLCMCertificate failed because a 'valid' LCM certificate has no issuer");
            return;
        }
        // The first valid certificate gets 1 without a comparison, so best and bestIssuer are not
        // read while null. Example: certificate 10 has an issuer begun at -4000, certificate 11
        // one begun at -5000. Once 10 is best, 11 compares below zero and loses, even if it began
        // later than 10.
        const int byIssuer =
            best == nullptr ? 1 : CompareTimeVal(issuer->BeginTime, bestIssuer->BeginTime);
        if (byIssuer > 0 || (byIssuer == 0 && CompareTimeVal(c->BeginTime, best->BeginTime) > 0)) {
            best = c;
            bestIssuer = issuer;
        }
    }
    if (best == nullptr) {
        LCMLog(
            "SetMyBestLCMCertificate failed because there is no valid certificate with a valid "
            "issuer");
        return;
    }
    s->preferred = best;
    QORTrace("Set latest LCM certificate to %s", SerialText(best).c_str());
}

// Rechecks only that the issuer is still in the CA list, not the validity period, so an expired
// certificate can be returned. Null means that none was ever chosen since the last load.
Certificate* MyLatestLCMCertificate(ObjVal* adapter) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return nullptr;
    if (s->preferred == nullptr) {
        LogReinstall(s);
        return nullptr;
    }
    if (CertificateFromSerialNo(s->ca, s->preferred->IssuerSerialNo) == nullptr) {
        LCMLog("The signer certificate of the latest LCM certificate %s has gone",
               SerialText(s->preferred).c_str());
        // If nothing valid is found, this leaves the old choice standing and the caller still gets
        // it.
        SetMyBestLCMCertificate(adapter);
        if (s->preferred == nullptr) LogReinstall(s);
    }
    return s->preferred;
}

// Returns 1 when My took cert itself; on 0 the caller's ownership is unchanged.
int SetOutgoingLCMCertificate(ObjVal* adapter, Certificate* cert, const char* peer) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || cert == nullptr || peer == nullptr) return 0;
    (void)RemoveAndDeleteCertificateBySubject(s->outgoing, peer);
    // The list gets a copy because the Subject is overwritten with the peer's ID, while the own
    // certificate must keep its subject.
    Certificate* copy = CertificateCopy(cert);
    DeleteSubject(copy->Subject);
    copy->Subject = SubjectCopy(peer);
    AddCertificate(s->outgoing, copy);
    if (CertificateFromSerialNo(s->my, cert->SerialNo) != nullptr) return 0;
    AddCertificate(s->my, cert);
    return 1;
}

// Returns 1 when Your took cert. On 0 the caller still owns it, either because an argument was
// missing or because Your already has that serial number and its member is used instead.
int SetIncomingLCMCertificate(ObjVal* adapter, Certificate* cert) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || cert == nullptr || cert->Subject == nullptr) return 0;
    // Taken out but not deleted, since Your may hold the same object; that is decided at the end.
    Certificate* old = RemoveCertificateBySubject(s->incoming, cert->Subject);
    Certificate* member = CertificateFromSerialNo(s->your, cert->SerialNo);
    int took = 0;
    if (member == nullptr) {
        AddCertificate(s->your, cert);
        member = cert;
        took = 1;
    }
    AddCertificate(s->incoming, member);
    // The replaced certificate is Your's unless it came from elsewhere.
    if (old != nullptr && old != member && HasMember(s->your, old) == 0) DeleteCertificate(old);
    return took;
}

// Returns nonzero when the CA list took cert, otherwise the caller keeps it. A known serial number
// is neither stored nor given a timer again.
int SaveOurCACertificate(ObjVal* adapter, Certificate* cert) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || cert == nullptr) return 0;
    const std::string serial = SerialText(cert);
    if (CertificateFromSerialNo(s->ca, cert->SerialNo) != nullptr) {
        QORTrace("LCM: CA certificate with serial number %s is already known", serial.c_str());
        return 0;
    }
    QORTrace("LCM: Storing new CA certificate with serial number %s", serial.c_str());
    (void)Store1997CACertificate(adapter, cert);
    ArmExpiryTimer(adapter, cert, kLcmCaCertExpiry);
    return AddCertificateNoDup(s->ca, cert);
}

// Works like SaveOurCACertificate, but also stores the sign key. It does not choose a preferred
// certificate; a caller that wants the new one considered must run SetMyBestLCMCertificate
// afterwards.
int SaveMyLCMCertificate(ObjVal* adapter, Certificate* cert) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || cert == nullptr) return 0;
    const std::string serial = SerialText(cert);
    if (CertificateFromSerialNo(s->my, cert->SerialNo) != nullptr) {
        QORTrace("LCM: LCM certificate with serial number %s is already known", serial.c_str());
        return 0;
    }
    QORTrace("LCM: Storing new LCM certificate with serial number %s", serial.c_str());
    (void)Store1997LCMCertificate(adapter, cert);
    (void)Store1997SignKeyOfCertificate(adapter, cert);
    ArmExpiryTimer(adapter, cert, kLcmCertExpiry);
    return AddCertificateNoDup(s->my, cert);
}
