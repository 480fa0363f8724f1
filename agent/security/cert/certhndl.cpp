// Certificates: the record, its per-field helpers, collections with their
// sort orders and lookups, validity, comparisons and the trace line.
#include "agent/security/cert/certhndl.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include "agent/security/cert/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

using qor::ItemOfType;
using qor::certhndl::MemberAt;

namespace {

// Handles certificate records whose fields are separately allocated, with null meaning absent, and
// sets that hold pointers to them. Field helpers copy, append to a list, read back from a list and
// free, and the record functions are built from them. A set remembers its current sort order;
// lookups by serial number or subject sort it if needed and then search it, so a lookup can move
// members and make indexes held by a caller stale. Validity checks compare times with the shared
// clock and may look up the issuer in such a set.
TimeVal* copyTime(const TimeVal* t) {
    if (t == nullptr) return nullptr;
    auto* copy = QOR_NEW(TimeVal);
    if (copy != nullptr) *copy = *t;
    return copy;
}

char* copyText(const char* text) {
    return text != nullptr ? qor_strdup(text) : nullptr;
}

ObjVal* copyList(const ObjVal* list) {
    if (list == nullptr) return nullptr;
    ObjVal* copy = _ObjValCreate();
    if (copy != nullptr) ObjValCpy(copy, list);
    return copy;
}

Octstr* copyOctstr(const Octstr* o) {
    if (o == nullptr) return nullptr;
    Octstr* copy = QOR_NEW(Octstr);
    if (copy == nullptr) return nullptr;
    // A failed copy frees the half-made string, so callers see either a full copy or null.
    if (OctstrCpy(copy, o) == nullptr) {
        OctstrFree(copy);
        return nullptr;
    }
    return copy;
}

uint32_t* copyVersion(const uint32_t* v) {
    if (v == nullptr) return nullptr;
    auto* copy = QOR_NEW(uint32_t);
    if (copy != nullptr) *copy = *v;
    return copy;
}

// A null pointer item holds the place of an absent field, so the fields after it keep their index
// for the readers.
void growAbsent(ObjVal* list) {
    ObjValGrowPointer(list, nullptr);
}

void growTime(ObjVal* list, const TimeVal* t) {
    if (t != nullptr)
        ObjValGrowTime(list, t);
    else
        growAbsent(list);
}

void growText(ObjVal* list, const char* text) {
    if (text != nullptr)
        ObjValGrowString(list, text);
    else
        growAbsent(list);
}

void growList(ObjVal* list, const ObjVal* value) {
    if (value != nullptr)
        ObjValGrowObjVal(list, value);
    else
        growAbsent(list);
}

// Returns a copy the caller must free, not a pointer into the list; null if there is no time at
// that index.
TimeVal* readTime(const ObjVal* list, uint32_t index) {
    const ObjValItem* it = ItemOfType(list, index, OV_TIME);
    return it != nullptr ? copyTime(static_cast<const TimeVal*>(it->v.p)) : nullptr;
}

char* readText(const ObjVal* list, uint32_t index) {
    const ObjValItem* it = ItemOfType(list, index, OV_STRING);
    return it != nullptr ? copyText(static_cast<const char*>(it->v.p)) : nullptr;
}

ObjVal* readList(const ObjVal* list, uint32_t index) {
    const ObjValItem* it = ItemOfType(list, index, OV_OBJVAL);
    return it != nullptr ? copyList(static_cast<const ObjVal*>(it->v.p)) : nullptr;
}

// Overwrites the bytes of every byte string in a key list.
void wipeKeyList(ObjVal* list, int depth) {
    // Limits the recursion: lists nested deeper than OBJVAL_MAX_DEPTH are not entered.
    if (list == nullptr || depth > OBJVAL_MAX_DEPTH) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        const ObjValItem& it = list->items[i];
        if (it.type == OV_OCTSTR) {
            const auto* o = static_cast<const Octstr*>(it.v.p);
            // OPENSSL_cleanse is used because a plain memset just before a free may be optimised
            // away. The length is tested before it is cast to size_t.
            if (o != nullptr && o->data != nullptr && o->length > 0)
                OPENSSL_cleanse(o->data, static_cast<size_t>(o->length));
        } else if (it.type == OV_OBJVAL) {
            wipeKeyList(static_cast<ObjVal*>(it.v.p), depth + 1);
        }
    }
}

// Reduces a comparison result of any size, such as that of strcmp, to -1, 0 or 1.
int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Sort comparisons for ObjValSort: -1 when member i comes before member j.
int bySerialNo(ObjVal* list, uint32_t i, uint32_t j) {
    return CompareSerialNo(MemberAt(list, i)->SerialNo, MemberAt(list, j)->SerialNo);
}

int bySubject(ObjVal* list, uint32_t i, uint32_t j) {
    return CompareSubject(MemberAt(list, i)->Subject, MemberAt(list, j)->Subject);
}

int byBeginTime(ObjVal* list, uint32_t i, uint32_t j) {
    const Certificate* a = MemberAt(list, i);
    const Certificate* b = MemberAt(list, j);
    const int c = CompareTimeVal(a->BeginTime, b->BeginTime);
    // Equal begin times are ordered by issuer serial number, so MaxBeginTimeCertificate, which
    // walks from the back, meets the one with the higher issuer serial number first.
    return c != 0 ? c : CompareSerialNo(a->IssuerSerialNo, b->IssuerSerialNo);
}

int byEndTime(ObjVal* list, uint32_t i, uint32_t j) {
    return CompareTimeVal(MemberAt(list, i)->EndTime, MemberAt(list, j)->EndTime);
}

void sortBy(Certificates* set, int state, ObjValSortCmp cmp) {
    // Skips the sort when the recorded order is already the wanted one. Code that adds or moves
    // members must therefore reset sortState, and changing a sorted field of a member in place
    // would leave the record of the order untrue.
    if (set == nullptr || set->sortState == state) return;
    ObjValSort(set->list, cmp);
    set->sortState = state;
}

// Binary search of a sorted list; compare(member) is the key against the
// member. The index, or -1.
template <class Compare>
int32_t search(const ObjVal* list, Compare compare) {
    int32_t lo = 0;
    // Signed, because hi becomes -1 for an empty list or a key below the first member. With five
    // members and a key equal to member 1, mid goes 2, 0, 1.
    int32_t hi = static_cast<int32_t>(list->count) - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = compare(MemberAt(list, static_cast<uint32_t>(mid)));
        if (c < 0)
            hi = mid - 1;
        else if (c > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

// Sorts the set as a side effect. The index holds only until the set is next sorted or changed; a
// null set or serial number gives -1 without sorting.
int32_t indexOfSerialNo(Certificates* set, const TimeVal* serial) {
    if (set == nullptr || serial == nullptr) return -1;
    SortBySerialNo(set);
    return search(set->list,
                  [serial](const Certificate* c) { return CompareSerialNo(serial, c->SerialNo); });
}

int32_t indexOfSubject(Certificates* set, const char* subject) {
    if (set == nullptr || subject == nullptr) return -1;
    SortBySubject(set);
    // If several members share the subject, the search stops at whichever it meets first, which
    // need not be the newest.
    return search(set->list,
                  [subject](const Certificate* c) { return CompareSubject(subject, c->Subject); });
}

// The members in list order, so that a check that sorts another set (or this
// one) cannot move them under a walk.
std::vector<Certificate*> members(const Certificates* set) {
    // Copies the pointers only; the certificates still belong to whoever owned them.
    std::vector<Certificate*> out;
    if (set == nullptr) return out;
    out.reserve(set->list->count);
    for (uint32_t i = 0; i < set->list->count; ++i) out.push_back(MemberAt(set->list, i));
    return out;
}

}  // namespace

// The longest text, two ten-digit numbers and a dot, is 21 characters and a terminator, so 24
// bytes are enough.
void qor::certhndl::SerialText(const TimeVal* t, char (&buffer)[24]) {
    if (t == nullptr)
        std::snprintf(buffer, sizeof buffer, "-");
    else
        std::snprintf(buffer, sizeof buffer, "%u.%u", t->seconds, t->microseconds);
}

std::string qor::SerialText(const TimeVal* serial) {
    char text[24];
    certhndl::SerialText(serial, text);
    return text;
}

// ---- Per-field helpers -------------------------------------------------------

void ObjValGrowTimeVal(ObjVal* list, const TimeVal* t) {
    // An absent time is still appended, as a null pointer item, as in the other Grow helpers here.
    growTime(list, t);
}
TimeVal* TimeValCopy(const TimeVal* t) {
    return copyTime(t);
}
TimeVal* TimeValFromObjVal(const ObjVal* list, uint32_t index) {
    return readTime(list, index);
}
// Frees what TimeValCopy or TimeValFromObjVal returned; null is accepted, so callers need not test
// for an absent field.
void DeleteTimeVal(TimeVal* t) {
    if (t != nullptr) QOR_FREE(t);
}

void ObjValGrowSerialNo(ObjVal* list, const TimeVal* serial) {
    growTime(list, serial);
}
TimeVal* SerialNoCopy(const TimeVal* serial) {
    return copyTime(serial);
}
TimeVal* SerialNoFromObjVal(const ObjVal* list, uint32_t index) {
    return readTime(list, index);
}
void DeleteSerialNo(TimeVal* serial) {
    DeleteTimeVal(serial);
}

void ObjValGrowName(ObjVal* list, const char* name) {
    growText(list, name);
}
char* NameCopy(const char* name) {
    return copyText(name);
}
char* NameFromObjVal(const ObjVal* list, uint32_t index) {
    return readText(list, index);
}
// Subjects and algorithms are freed through this too, since all three are made by the same string
// copy.
void DeleteName(char* name) {
    if (name != nullptr) QOR_FREE(name);
}

void ObjValGrowSubject(ObjVal* list, const char* subject) {
    growText(list, subject);
}
char* SubjectCopy(const char* subject) {
    return copyText(subject);
}
char* SubjectFromObjVal(const ObjVal* list, uint32_t index) {
    return readText(list, index);
}
void DeleteSubject(char* subject) {
    DeleteName(subject);
}

void ObjValGrowAlgorithm(ObjVal* list, const char* algorithm) {
    growText(list, algorithm);
}
char* AlgorithmCopy(const char* algorithm) {
    return copyText(algorithm);
}
char* AlgorithmFromObjVal(const ObjVal* list, uint32_t index) {
    return readText(list, index);
}
void DeleteAlgorithm(char* algorithm) {
    DeleteName(algorithm);
}

void ObjValGrowOV(ObjVal* list, const ObjVal* value) {
    growList(list, value);
}
// A null value gives null, not an empty list, so absent and empty stay distinct through a copy.
ObjVal* ObjValCopy(const ObjVal* value) {
    return copyList(value);
}
ObjVal* ObjValFromObjVal(const ObjVal* list, uint32_t index) {
    return readList(list, index);
}
void DeleteObjVal(ObjVal* value) {
    if (value != nullptr) _ObjValDelete(value);
}

void ObjValGrowVerifyKey(ObjVal* list, const ObjVal* key) {
    growList(list, key);
}
ObjVal* VerifyKeyCopy(const ObjVal* key) {
    return copyList(key);
}
ObjVal* VerifyKeyFromObjVal(const ObjVal* list, uint32_t index) {
    return readList(list, index);
}
void DeleteVerifyKey(ObjVal* key) {
    DeleteObjVal(key);
}

void ObjValGrowSignKey(ObjVal* list, const ObjVal* key) {
    growList(list, key);
}
ObjVal* SignKeyCopy(const ObjVal* key) {
    return copyList(key);
}
ObjVal* SignKeyFromObjVal(const ObjVal* list, uint32_t index) {
    return readList(list, index);
}
void DeleteSignKey(ObjVal* key) {
    // The wipe has to come first, as the bytes are out of reach once the list is deleted. Of the
    // key lists, only the signing key gets this treatment.
    wipeKeyList(key, 0);
    DeleteObjVal(key);
}

void ObjValGrowParameters(ObjVal* list, const ObjVal* parameters) {
    growList(list, parameters);
}
ObjVal* ParametersCopy(const ObjVal* parameters) {
    return copyList(parameters);
}
ObjVal* ParametersFromObjVal(const ObjVal* list, uint32_t index) {
    return readList(list, index);
}
void DeleteParameters(ObjVal* parameters) {
    DeleteObjVal(parameters);
}

void ObjValGrowSignature(ObjVal* list, const Octstr* signature) {
    if (signature != nullptr)
        ObjValGrowOctstr(list, signature);
    else
        growAbsent(list);
}
Octstr* SignatureCopy(const Octstr* signature) {
    return copyOctstr(signature);
}
Octstr* SignatureFromObjVal(const ObjVal* list, uint32_t index) {
    // Only a byte string item is accepted as a signature; a placeholder for an absent one gives
    // null.
    const ObjValItem* it = ItemOfType(list, index, OV_OCTSTR);
    return it != nullptr ? copyOctstr(static_cast<const Octstr*>(it->v.p)) : nullptr;
}
void DeleteSignature(Octstr* signature) {
    if (signature != nullptr) OctstrFree(signature);
}

// The version is passed by pointer so that version 0 can be told from no version.
void ObjValGrowVersion(ObjVal* list, const uint32_t* version) {
    if (version != nullptr)
        ObjValGrowUInt(list, *version);
    else
        growAbsent(list);
}
uint32_t* VersionCopy(const uint32_t* version) {
    return copyVersion(version);
}
uint32_t* VersionFromObjVal(const ObjVal* list, uint32_t index) {
    const ObjValItem* it = ItemOfType(list, index, OV_UINT);
    // Copies the number out of the item, so the result stays usable after the list is gone.
    return it != nullptr ? copyVersion(&it->v.u) : nullptr;
}
void DeleteVersion(uint32_t* version) {
    if (version != nullptr) QOR_FREE(version);
}

// ---- Records -----------------------------------------------------------------

Certificate* NewCertificate() {
    // The other functions take a non-null field for a present one, so a new record relies on its
    // fields starting as null.
    return QOR_NEW(Certificate);
}

// Frees the record and every field it owns. A field added to the record needs a line here and one
// in CertificateCopy, or it leaks or is lost in copies.
void DeleteCertificate(Certificate* cert) {
    if (cert == nullptr) return;
    DeleteVersion(cert->Version);
    DeleteTimeVal(cert->BeginTime);
    DeleteTimeVal(cert->EndTime);
    DeleteSerialNo(cert->SerialNo);
    DeleteSubject(cert->Subject);
    DeleteAlgorithm(cert->SubjectAlgorithm);
    DeleteParameters(cert->SubjectParameters);
    DeleteVerifyKey(cert->VerifyKey);
    DeleteSignKey(cert->SignKey);
    DeleteSerialNo(cert->IssuerSerialNo);
    DeleteName(cert->Issuer);
    DeleteAlgorithm(cert->IssuerAlgorithm);
    DeleteParameters(cert->IssuerParameters);
    DeleteSignature(cert->Signature);
    DeleteVersion(cert->SecondVersion);
    QOR_FREE(cert);
}

// Each field is duplicated, so the copy and the source can be deleted in either order. The signing
// key is copied as well; the copy should go through DeleteCertificate, which wipes it.
Certificate* CertificateCopy(const Certificate* cert) {
    if (cert == nullptr) return nullptr;
    Certificate* copy = NewCertificate();
    if (copy == nullptr) return nullptr;
    copy->Version = VersionCopy(cert->Version);
    copy->BeginTime = TimeValCopy(cert->BeginTime);
    copy->EndTime = TimeValCopy(cert->EndTime);
    copy->SerialNo = SerialNoCopy(cert->SerialNo);
    copy->Subject = SubjectCopy(cert->Subject);
    copy->SubjectAlgorithm = AlgorithmCopy(cert->SubjectAlgorithm);
    copy->SubjectParameters = ParametersCopy(cert->SubjectParameters);
    copy->VerifyKey = VerifyKeyCopy(cert->VerifyKey);
    copy->SignKey = SignKeyCopy(cert->SignKey);
    copy->IssuerSerialNo = SerialNoCopy(cert->IssuerSerialNo);
    copy->Issuer = NameCopy(cert->Issuer);
    copy->IssuerAlgorithm = AlgorithmCopy(cert->IssuerAlgorithm);
    copy->IssuerParameters = ParametersCopy(cert->IssuerParameters);
    copy->Signature = SignatureCopy(cert->Signature);
    copy->SecondVersion = VersionCopy(cert->SecondVersion);
    return copy;
}

// ---- Collections -------------------------------------------------------------

Certificates* NewCertificates() {
    auto* set = QOR_NEW(Certificates);
    if (set == nullptr) return nullptr;
    set->sortState = qor::kCertsUnsorted;
    set->list = _ObjValCreate();
    // A set is handed out only with a list, which is why the other functions test the set for null
    // but not its list.
    if (set->list == nullptr) {
        QOR_FREE(set);
        return nullptr;
    }
    return set;
}

// Stores the pointer, not a copy. The certificate must stay alive while it is in the set, and
// DeleteCertificates will free it.
void AddCertificate(Certificates* set, Certificate* cert) {
    if (set == nullptr || cert == nullptr) return;
    ObjValGrowPointer(set->list, cert);
    set->sortState = qor::kCertsUnsorted;
}

// Returns 1 if the certificate was added. On 0 the set has not taken it and the caller still has
// to deal with it.
int AddCertificateNoDup(Certificates* set, Certificate* cert) {
    if (set == nullptr || cert == nullptr) return 0;
    SortBySerialNo(set);
    // Two missing serial numbers compare as equal, so a second certificate without one is refused
    // as a duplicate.
    if (search(set->list, [cert](const Certificate* c) {
            return CompareSerialNo(cert->SerialNo, c->SerialNo);
        }) >= 0)
        return 0;
    // AddCertificate returns nothing, so a list that could not grow is noticed by its unchanged
    // count.
    const uint32_t before = set->list->count;
    AddCertificate(set, cert);
    return set->list->count > before ? 1 : 0;
}

uint32_t qor::CertificateCount(const Certificates* set) {
    return set != nullptr ? set->list->count : 0;
}

Certificate* SelectCertificate(const Certificates* set, int32_t index) {
    // The sign is tested before the cast, so a -1 from a failed search is refused rather than
    // turned into a large index.
    if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= set->list->count)
        return nullptr;
    return MemberAt(set->list, static_cast<uint32_t>(index));
}

// Takes the member out without freeing it, so the caller needs its pointer beforehand.
void DeleteFromCertificates(Certificates* set, int32_t index) {
    if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= set->list->count) return;
    // The last member fills the gap: deleting index 1 of five moves member 4 to index 1 and leaves
    // four. That breaks the order, so the set is marked unsorted.
    ObjValSwap(set->list, static_cast<uint32_t>(index), set->list->count - 1);
    ObjValShrink(set->list);
    set->sortState = qor::kCertsUnsorted;
}

// Frees the set and its list but not the certificates, for sets whose members belong to someone
// else.
void DeleteCertificatesSpine(Certificates* set) {
    if (set == nullptr) return;
    _ObjValDelete(set->list);
    QOR_FREE(set);
}

void DeleteCertificates(Certificates* set) {
    if (set == nullptr) return;
    // The certificates go first, because the list is the only way to reach them here.
    for (uint32_t i = 0; i < set->list->count; ++i) DeleteCertificate(MemberAt(set->list, i));
    DeleteCertificatesSpine(set);
}

// The result still belongs to the set and must not be deleted by the caller. The lookup may
// reorder the set.
Certificate* CertificateFromSerialNo(Certificates* set, const TimeVal* serial) {
    const int32_t i = indexOfSerialNo(set, serial);
    return i >= 0 ? MemberAt(set->list, static_cast<uint32_t>(i)) : nullptr;
}

Certificate* CertificateFromSubject(Certificates* set, const char* subject) {
    const int32_t i = indexOfSubject(set, subject);
    return i >= 0 ? MemberAt(set->list, static_cast<uint32_t>(i)) : nullptr;
}

Certificate* RemoveCertificateBySubject(Certificates* set, const char* subject) {
    const int32_t i = indexOfSubject(set, subject);
    if (i < 0) return nullptr;
    // Fetched before the removal, which puts another member at this index. The caller becomes the
    // owner of the returned certificate.
    Certificate* cert = MemberAt(set->list, static_cast<uint32_t>(i));
    DeleteFromCertificates(set, i);
    return cert;
}

// Removes a single match; further certificates with the same subject stay in the set.
int RemoveAndDeleteCertificateBySubject(Certificates* set, const char* subject) {
    Certificate* cert = RemoveCertificateBySubject(set, subject);
    if (cert == nullptr) return 0;
    DeleteCertificate(cert);
    return 1;
}

int RemoveAndDeleteCertificateBySerialNo(Certificates* set, const TimeVal* serial) {
    const int32_t i = indexOfSerialNo(set, serial);
    if (i < 0) return 0;
    Certificate* cert = MemberAt(set->list, static_cast<uint32_t>(i));
    // Taken out of the set before it is freed, so the list does not keep a pointer to released
    // memory.
    DeleteFromCertificates(set, i);
    DeleteCertificate(cert);
    return 1;
}

Certificate* CertificateFromVerifyKey(const Certificates* set, const ObjVal* key) {
    if (set != nullptr && key != nullptr) {
        // There is no sort order by key, so this compares one by one from the end. Among equal
        // keys the last in the current order wins, and that order depends on the latest sort.
        // Counting down with i-- > 0 also copes with an empty list, where an unsigned i could not
        // go below zero.
        for (uint32_t i = set->list->count; i-- > 0;) {
            Certificate* c = MemberAt(set->list, i);
            if (c->VerifyKey != nullptr && ObjValCmp(c->VerifyKey, key) == 0) return c;
        }
    }
    QORTrace("Cert: CertificateFromVerifyKey: no match found");
    return nullptr;
}

void SortBySerialNo(Certificates* set) {
    // The state and the comparison must match: a wrong pair would make later searches run on a
    // list in another order.
    sortBy(set, qor::kCertsBySerialNo, bySerialNo);
}
void SortBySubject(Certificates* set) {
    sortBy(set, qor::kCertsBySubject, bySubject);
}
void SortByBeginTime(Certificates* set) {
    sortBy(set, qor::kCertsByBeginTime, byBeginTime);
}
void SortByEndTime(Certificates* set) {
    sortBy(set, qor::kCertsByEndTime, byEndTime);
}

// ---- Validity and time -------------------------------------------------------

int CurrentlyValid(const Certificate* cert, Certificates* cas) {
    // Without both times a certificate does not count as valid.
    if (cert == nullptr || cert->BeginTime == nullptr || cert->EndTime == nullptr) return 0;
    const Certificate* ca = nullptr;
    // A null cas leaves the issuer out of the check. With a set, the issuer must be in it, so an
    // empty set makes every certificate invalid.
    if (cas != nullptr) {
        // This sorts cas, which may be the very set a caller is walking; MaxBeginTimeCertificate
        // works on a copied list of pointers for that reason.
        ca = CertificateFromSerialNo(cas, cert->IssuerSerialNo);
        if (ca == nullptr) return 0;
    }
    const TimeVal now = qor::CertificateNow();
    // Both ends are exclusive: with begin 100.0 and end 200.0, the times 100.0 and 200.0 are
    // invalid and 100.000001 is valid.
    if (CompareTimeVal(cert->BeginTime, &now) >= 0 || CompareTimeVal(&now, cert->EndTime) >= 0)
        return 0;
    if (ca != nullptr) {
        if (ca->BeginTime != nullptr && CompareTimeVal(ca->BeginTime, &now) >= 0) return 0;
        // A missing end time rules the issuer out, whereas a missing begin time is let pass by the
        // line above.
        if (ca->EndTime == nullptr || CompareTimeVal(&now, ca->EndTime) >= 0) return 0;
    }
    return 1;
}

int HasExpired(const Certificate* cert) {
    if (cert == nullptr) return 0;
    // No end time counts as expired, while a null certificate does not. An end equal to now is
    // expired, in line with CurrentlyValid.
    if (cert->EndTime == nullptr) return 1;
    const TimeVal now = qor::CertificateNow();
    return CompareTimeVal(cert->EndTime, &now) <= 0 ? 1 : 0;
}

// Returns -1 if no end is known and 0 if it has passed; otherwise whole seconds, rounded down.
int64_t TimeToExpiration(const Certificate* cert) {
    if (cert == nullptr || cert->EndTime == nullptr) return -1;
    const TimeVal now = qor::CertificateNow();
    const TimeVal& end = *cert->EndTime;
    if (CompareTimeVal(&end, &now) <= 0) return 0;
    int64_t seconds = static_cast<int64_t>(end.seconds) - static_cast<int64_t>(now.seconds);
    // Borrows a second for the fraction: end 200.250000 and now 190.500000 differ by 10 in seconds
    // but give 9. The result cannot drop below 0, since with equal seconds a later end has more
    // microseconds. A 0 can thus also mean that less than a second is left.
    if (end.microseconds < now.microseconds) --seconds;
    return seconds;
}

Certificate* MaxBeginTimeCertificate(Certificates* set, Certificates* cas) {
    if (set == nullptr) return nullptr;
    // Sorting puts the latest begin time last, so the first valid certificate met from the back is
    // the one wanted.
    SortByBeginTime(set);
    const std::vector<Certificate*> sorted = members(set);
    for (auto c = sorted.rbegin(); c != sorted.rend(); ++c)
        if (CurrentlyValid(*c, cas)) return *c;
    return nullptr;
}

// ---- Comparisons and serial numbers ------------------------------------------

int CompareTimeVal(const TimeVal* a, const TimeVal* b) {
    // A missing time sorts before any present one, and two missing times are equal. This gives the
    // sorts and searches a full order even with absent fields.
    if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
    return sign(TimeValCmp(a, b));
}

// Serial numbers are times, seconds first and then microseconds, and share that order.
int CompareSerialNo(const TimeVal* a, const TimeVal* b) {
    return CompareTimeVal(a, b);
}

// Two null serial numbers count as equal and give 1.
int EqualSerialNumbers(const TimeVal* a, const TimeVal* b) {
    return CompareSerialNo(a, b) == 0 ? 1 : 0;
}

int CompareSubject(const char* a, const char* b) {
    // The same rule for nulls as in CompareTimeVal, so members without a subject gather at the
    // front of a sorted set.
    if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
    return sign(std::strcmp(a, b));
}

char* StringFromSerialNumber(const TimeVal* serial) {
    // Null gives null here, not the "-" of SerialText. Any other result is a new string the caller
    // must free.
    if (serial == nullptr) return nullptr;
    char text[24];
    qor::certhndl::SerialText(serial, text);
    return qor_strdup(text);
}

void PrintCertificate(const char* prefix, const Certificate* cert) {
    // Tested first, so that no strings are built when nothing would be traced.
    if (GetTracing() == 0) return;
    // An empty record stands in for a null certificate, so each field prints as "-" without a
    // branch of its own.
    static const Certificate kNone{};
    const Certificate& c = cert != nullptr ? *cert : kNone;
    auto number = [](const uint32_t* v) { return v != nullptr ? std::to_string(*v) : "-"; };
    auto time = [](const TimeVal* t) {
        char text[24];
        qor::certhndl::SerialText(t, text);
        return std::string(text);
    };
    auto text = [](const char* s) { return s != nullptr ? s : "-"; };
    // Shows only whether a key, parameter list or signature is present, which keeps key material
    // out of the trace.
    auto hidden = [](const void* p) { return p != nullptr ? "..." : "-"; };
    // The temporary strings behind the c_str calls live until this whole call ends, so the
    // pointers hold while the line is formatted.
    QORTrace(
        "%s Version %s, Begin Time %s, End Time %s, Serial Number %s, Subject %s, Subject "
        "Algorithm %s, Subject Parameters %s, Verify Key %s, Sign Key %s, Issuer Serial Number "
        "%s, Issuer %s, Issuer Algorithm %s, Issuer Parameters %s, Signature %s",
        prefix != nullptr ? prefix : "", number(c.Version).c_str(), time(c.BeginTime).c_str(),
        time(c.EndTime).c_str(), time(c.SerialNo).c_str(), text(c.Subject),
        text(c.SubjectAlgorithm), hidden(c.SubjectParameters), hidden(c.VerifyKey),
        hidden(c.SignKey), time(c.IssuerSerialNo).c_str(), text(c.Issuer), text(c.IssuerAlgorithm),
        hidden(c.IssuerParameters), hidden(c.Signature));
}

// ---- Signer parameters -------------------------------------------------------

ObjVal* CurrentPKCSSignerParmsCreate() {
    ObjVal* parms = _ObjValCreate();
    // The list always starts with its one number, as the setter only updates item 0 and does not
    // create it.
    if (parms != nullptr) ObjValGrowUInt(parms, 0);
    return parms;
}

void CurrentPKCSSignerParmsSetStrength(ObjVal* parms, uint32_t strength) {
    if (parms != nullptr && parms->count > 0) ObjValUpdateUInt(parms, 0, strength);
}

uint32_t CurrentPKCSSignerParmsGetStrength(const ObjVal* parms) {
    // Null parameters or an item of another type read as strength 0, the same value as one not yet
    // set.
    const ObjValItem* it = ItemOfType(parms, 0, OV_UINT);
    return it != nullptr ? it->v.u : 0;
}

int CurrentPKCSSignerParmsTestFormat(const ObjVal* parms) {
    // Exactly one unsigned number is accepted; extra items make the format wrong even if the first
    // is right.
    return parms != nullptr && parms->count == 1 && ItemOfType(parms, 0, OV_UINT) != nullptr ? 1
                                                                                             : 0;
}

// ---- Clock -------------------------------------------------------------------

TimeVal qor::CertificateNow() {
    // The validity checks here read the time through this function, so a clock fixed with ClockSet
    // governs them too.
    return qor::ClockNow();
}
