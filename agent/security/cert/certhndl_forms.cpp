// Certificate value forms: the flat form, the Cert form that is signed, the
// SignedCert and CertRec records, the CA key-pair row, key lists, new
// certificates and the choice of certificates to announce.
#include <cstdio>
#include <openssl/crypto.h>
#include <string>
#include <vector>

#include "agent/security/cert/certhndl.h"
#include "agent/security/cert/internal.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

using qor::ItemOfType;
using qor::certhndl::MemberAt;
using qor::certhndl::TypedOrAbsent;

namespace {

// Item types of the flat form.
constexpr int32_t kFlatTypes[qor::kCertFlatItems] = {
    OV_UINT,   OV_TIME,   OV_TIME, OV_TIME,   OV_STRING, OV_STRING, OV_OBJVAL,
    OV_OBJVAL, OV_OBJVAL, OV_TIME, OV_STRING, OV_STRING, OV_OBJVAL, OV_OCTSTR,
};

// Places in the Cert form.
enum : uint32_t {
    // These are places in a list. The unqualified kCertVersion is index 0, while qor::kCertVersion
    // is the version number 2001; both are plain integers, so mixing them up compiles without
    // complaint.
    kCertVersion = 0,
    kCertSerialNo = 1,
    kCertIssuer = 2,
    kCertSignFunc = 3,  // [IssuerAlgorithm, IssuerParameters]
    kCertSubject = 4,
    kCertSubjectKey = 5,  // [[SubjectAlgorithm, SubjectParameters], VerifyKey]
    kCertValidity = 6,    // [BeginTime, EndTime]
    // Number of items in a complete Cert form; certLayout demands it, and the builders compare
    // their result with it through whole.
    kCertItems = 7,
};

// Places in a CertRec.
enum : uint32_t {
    kRecVersion = 0,
    kRecSerialNo = 1,
    kRecIssuer = 2,
    kRecCert = 3,
    kRecSignature = 4,
    kRecSignerVersion = 5,
    kRecSignerSerialNo = 6,
    kRecItems = 7,
};

const char kAnonymous[] = "Anonymous";
const char kUndefined[] = "Undefined";
constexpr uint32_t kBackDating = 86400;  // a new certificate begins a day ago

ObjVal* newList() {
    return _ObjValCreate();
}

// The list when it holds exactly n items, else null.
ObjVal* listOf(const ObjVal* list, uint32_t index, uint32_t n) {
    // certLayout passes a null list here when the subject key list is missing, so this relies on
    // ItemOfType answering null for a null list.
    ObjValItem* it = ItemOfType(list, index, OV_OBJVAL);
    auto* nested = it != nullptr ? static_cast<ObjVal*>(it->v.p) : nullptr;
    return nested != nullptr && nested->count == n ? nested : nullptr;
}

// Leaf check: of the type, or (when absentOk) a POINTER.
bool leaf(const ObjVal* list, uint32_t index, int32_t type, bool absentOk) {
    // With absentOk a null POINTER passes, so a caller that reads the item afterwards still has to
    // expect null.
    return absentOk ? TypedOrAbsent(list, index, type) : ItemOfType(list, index, type) != nullptr;
}

// The Cert layout; absentOk lets a POINTER stand for any value (the form of
// a record with absent fields).
bool certLayout(const ObjVal* cert, bool absentOk) {
    // The count must match exactly; a longer list is refused just like a shorter one.
    if (cert == nullptr || cert->count != kCertItems) return false;
    // The nested lists have to be there in both modes, since absentOk applies to the leaves alone.
    // A form whose item 6 is a POINTER fails, while [POINTER, POINTER] as item 6 passes with
    // absentOk.
    const ObjVal* signFunc = listOf(cert, kCertSignFunc, 2);
    const ObjVal* subjectKey = listOf(cert, kCertSubjectKey, 2);
    const ObjVal* algorithm = listOf(subjectKey, 0, 2);
    const ObjVal* validity = listOf(cert, kCertValidity, 2);
    // subjectKey needs no test of its own: algorithm can be found only inside it, so a missing
    // subjectKey leaves algorithm null.
    return signFunc != nullptr && algorithm != nullptr && validity != nullptr &&
           leaf(cert, kCertVersion, OV_UINT, absentOk) &&
           leaf(cert, kCertSerialNo, OV_TIME, absentOk) &&
           leaf(cert, kCertIssuer, OV_STRING, absentOk) &&
           leaf(cert, kCertSubject, OV_STRING, absentOk) &&
           leaf(signFunc, 0, OV_STRING, absentOk) && leaf(signFunc, 1, OV_OBJVAL, absentOk) &&
           leaf(algorithm, 0, OV_STRING, absentOk) && leaf(algorithm, 1, OV_OBJVAL, absentOk) &&
           leaf(subjectKey, 1, OV_OBJVAL, absentOk) && leaf(validity, 0, OV_TIME, absentOk) &&
           leaf(validity, 1, OV_TIME, absentOk);
}

bool certRecLayout(const ObjVal* rec) {
    // The outer values may be absent, but item 3 must be a real list of seven items. When it is
    // not, listOf gives null and certLayout refuses null.
    return rec != nullptr && rec->count == kRecItems && TypedOrAbsent(rec, kRecVersion, OV_UINT) &&
           TypedOrAbsent(rec, kRecSerialNo, OV_TIME) && TypedOrAbsent(rec, kRecIssuer, OV_STRING) &&
           certLayout(listOf(rec, kRecCert, kCertItems), true) &&
           TypedOrAbsent(rec, kRecSignature, OV_OCTSTR) &&
           TypedOrAbsent(rec, kRecSignerVersion, OV_UINT) &&
           TypedOrAbsent(rec, kRecSignerSerialNo, OV_TIME);
}

// The nested lists of the Cert form (null when missing).
ObjVal* signFuncOf(const ObjVal* cert) {
    // Unlike listOf this does not check the length. The readers and replaceAt test the index
    // themselves, so a short list ends as null or as a result of 1.
    return qor::ItemList(cert, kCertSignFunc);
}
ObjVal* subjectKeyOf(const ObjVal* cert) {
    return qor::ItemList(cert, kCertSubjectKey);
}
ObjVal* algorithmOf(const ObjVal* cert) {
    // Two steps down: item 5 of the form, then item 0 of that list. A missing outer list travels
    // through as null.
    return qor::ItemList(subjectKeyOf(cert), 0);
}
ObjVal* validityOf(const ObjVal* cert) {
    return qor::ItemList(cert, kCertValidity);
}

// Pointers into a form, null unless the item has the type.
template <class T>
T* valueAt(const ObjVal* list, uint32_t index, int32_t type) {
    // The result points at the value held by the form. Replacing that item with one of the CertSet
    // functions drops the old value, so fetch the pointer again afterwards.
    ObjValItem* it = ItemOfType(list, index, type);
    return it != nullptr ? static_cast<T*>(it->v.p) : nullptr;
}
uint32_t* uintAt(const ObjVal* list, uint32_t index) {
    // A UINT is stored in the item itself (v.u), not behind a pointer, so the result points into
    // the item array and must not be held across a change to the list.
    ObjValItem* it = ItemOfType(list, index, OV_UINT);
    return it != nullptr ? &it->v.u : nullptr;
}

// Appends a copy of item index when it has the type, else a null POINTER.
void copyValue(ObjVal* out, const ObjVal* list, uint32_t index, int32_t type) {
    // Either branch appends one item. The POINTER keeps the place of an absent value, so the items
    // that follow do not move up and AdapterMakeCertRec can count on fixed positions.
    if (ItemOfType(list, index, type) != nullptr)
        ObjValGrowQuery(out, list, index);
    else
        ObjValGrowPointer(out, nullptr);
}

// A list read from a received form: POINTER items inside it can
// only be the 1 of the binary form, never a real address.
ObjVal* readReceivedList(const ObjVal* list, uint32_t index) {
    // The conversion works on the private copy, so the received form stays as it came. An absent
    // item gives a null copy, which the conversion ignores.
    ObjVal* copy = ObjValFromObjVal(list, index);
    ConvertOnePointersToNullPointers(copy);
    return copy;
}

// Stores value in place index of list by growing a copy, swapping it in and
// dropping the old item. grow appends exactly one item (or none when memory
// runs out).
template <class Grow>
int replaceAt(ObjVal* list, uint32_t index, Grow grow) {
    // A null list is how a missing nested list arrives here from the setters, and it is answered
    // with 1 like a missing place.
    if (list == nullptr || index >= list->count) return 1;
    const uint32_t before = list->count;
    grow(list);
    // The grow functions return nothing, so the count is the only sign that the append failed. In
    // that case the list still has its old items and nothing needs undoing.
    if (list->count != before + 1) return 1;
    // For index 0 of [begin, end] the list grows to [begin, end, new], the swap gives [new, end,
    // begin], and the shrink drops begin. Because the copy is made before the old item goes, the
    // value passed in may be the old one itself.
    ObjValSwap(list, index, list->count - 1);
    ObjValShrink(list);
    return 0;
}

// Deletes a list built with the wrong number of items (memory ran out).
ObjVal* whole(ObjVal* list, uint32_t n) {
    // The grow functions do not report failure, so a builder appends everything and lets this
    // count decide once at the end. A null list passes through as null.
    if (list != nullptr && list->count != n) {
        _ObjValDelete(list);
        return nullptr;
    }
    return list;
}

ObjVal* flatForm(const Certificate* cert, bool withSignKey) {
    if (cert == nullptr) return nullptr;
    ObjVal* list = newList();
    if (list == nullptr) return nullptr;
    // The order of these calls is the format: it has to agree with kFlatTypes and with the indexes
    // read in CertificateFromObjVal. An absent field still appends a POINTER, so positions hold
    // for any record.
    ObjValGrowVersion(list, cert->Version);
    ObjValGrowTimeVal(list, cert->BeginTime);
    ObjValGrowTimeVal(list, cert->EndTime);
    ObjValGrowSerialNo(list, cert->SerialNo);
    ObjValGrowSubject(list, cert->Subject);
    ObjValGrowAlgorithm(list, cert->SubjectAlgorithm);
    ObjValGrowParameters(list, cert->SubjectParameters);
    ObjValGrowVerifyKey(list, cert->VerifyKey);
    // A null key is written rather than leaving the call out. This is the ninth item, index 8
    // (kCertFlatSignKey); without it IssuerSerialNo would slide from 9 to 8 and the count would be
    // 13.
    ObjValGrowSignKey(list, withSignKey ? cert->SignKey : nullptr);
    ObjValGrowSerialNo(list, cert->IssuerSerialNo);
    ObjValGrowName(list, cert->Issuer);
    ObjValGrowAlgorithm(list, cert->IssuerAlgorithm);
    ObjValGrowParameters(list, cert->IssuerParameters);
    ObjValGrowSignature(list, cert->Signature);
    return whole(list, qor::kCertFlatItems);
}

// Grows a nested list built by fill; false when it could not be made.
template <class Fill>
bool growNested(ObjVal* list, uint32_t n, Fill fill) {
    // The nested list is built apart, copied into the parent and then deleted, so fill can append
    // freely and a half-built list never reaches the parent.
    ObjVal* nested = newList();
    if (nested == nullptr) return false;
    fill(nested);
    // The result speaks for the nested list alone. If the append to the parent fails, the parent
    // comes out short, and that is caught by the parent's own count check.
    const bool ok = nested->count == n;
    if (ok) ObjValGrowObjVal(list, nested);
    _ObjValDelete(nested);
    return ok;
}

// Taking the buffer as a reference to an array of 31 keeps its size, so sizeof gives 31 here and
// not the size of a pointer. An absent or unprintable time becomes "-".
void timeText(const TimeVal* t, char (&buffer)[31]) {
    // "%c" in the C locale: at most 30 characters.
    if (t == nullptr || TimeValPrintTime(1, t, nullptr, buffer, sizeof buffer) != 0)
        std::snprintf(buffer, sizeof buffer, "-");
}

}  // namespace

// ---- Flat form ---------------------------------------------------------------

ObjVal* ObjValFromCertificate(const Certificate* cert) {
    return flatForm(cert, true);
}

ObjVal* ObjValWithEmptySignKeyFromCertificate(const Certificate* cert) {
    return flatForm(cert, false);
}

Certificate* CertificateFromObjVal(const ObjVal* list) {
    // Both the flat form's length and all its types are settled before a record is made, so a
    // refused list costs no allocation and leaves no half-filled record.
    if (list == nullptr || list->count != qor::kCertFlatItems) return nullptr;
    for (uint32_t i = 0; i < qor::kCertFlatItems; ++i)
        if (!TypedOrAbsent(list, i, kFlatTypes[i])) return nullptr;
    Certificate* cert = NewCertificate();
    if (cert == nullptr) return nullptr;
    cert->Version = VersionFromObjVal(list, 0);
    cert->BeginTime = TimeValFromObjVal(list, 1);
    cert->EndTime = TimeValFromObjVal(list, 2);
    cert->SerialNo = SerialNoFromObjVal(list, 3);
    cert->Subject = SubjectFromObjVal(list, 4);
    cert->SubjectAlgorithm = AlgorithmFromObjVal(list, 5);
    // The list fields go through readReceivedList because POINTER items can sit inside them. For
    // the plain fields the FromObjVal helpers already turn a POINTER into null.
    cert->SubjectParameters = readReceivedList(list, 6);
    cert->VerifyKey = readReceivedList(list, 7);
    cert->SignKey = readReceivedList(list, qor::kCertFlatSignKey);
    cert->IssuerSerialNo = SerialNoFromObjVal(list, 9);
    cert->Issuer = NameFromObjVal(list, 10);
    cert->IssuerAlgorithm = AlgorithmFromObjVal(list, 11);
    cert->IssuerParameters = readReceivedList(list, 12);
    cert->Signature = SignatureFromObjVal(list, 13);
    return cert;
}

Certificates* CertificatesFromObjVal(const ObjVal* list) {
    if (list == nullptr) return nullptr;
    Certificates* set = NewCertificates();
    if (set == nullptr) return nullptr;
    for (uint32_t i = 0; i < list->count; ++i) {
        // An item that is not a list reaches CertificateFromObjVal as null and is refused there,
        // so one bad entry costs only itself and the rest of the list is still read.
        Certificate* cert = CertificateFromObjVal(qor::ItemList(list, i));
        if (cert == nullptr) continue;
        // AddCertificate returns nothing and stores just the pointer. An unchanged count means the
        // set did not take the record, which then has no other owner and must be freed here.
        const uint32_t before = qor::CertificateCount(set);
        AddCertificate(set, cert);
        if (qor::CertificateCount(set) == before) DeleteCertificate(cert);
    }
    return set;
}

// ---- Cert form ---------------------------------------------------------------

ObjVal* CertCreate() {
    // One reading of the clock serves as serial number, begin and end. The period is therefore
    // empty, and no moment lies strictly inside it until the caller sets the times.
    const TimeVal now = qor::CertificateNow();
    ObjVal* cert = newList();
    if (cert == nullptr) return nullptr;
    ObjValGrowUInt(cert, qor::kCertVersion);
    ObjValGrowTime(cert, &now);
    ObjValGrowString(cert, kAnonymous);
    // One empty list is the source for three items: the issuer parameters, the subject parameters
    // and the verify key. Each append copies it, so it is still ours to delete.
    ObjVal* empty = newList();
    if (empty == nullptr) {
        _ObjValDelete(cert);
        return nullptr;
    }
    // The issuer and subject algorithm pairs have the same shape and the same initial content, so
    // this one filler builds both.
    auto signFunc = [&](ObjVal* l) {
        ObjValGrowString(l, kUndefined);
        ObjValGrowObjVal(l, empty);
    };
    bool ok = growNested(cert, 2, signFunc);
    ObjValGrowString(cert, kAnonymous);
    // The algorithm pair must go in first to land at index 0, with the key at index 1. If the pair
    // cannot be made, the key is left out too and the outer count of 2 fails.
    ok = ok && growNested(cert, 2, [&](ObjVal* l) {
             if (growNested(l, 2, signFunc)) ObjValGrowObjVal(l, empty);
         });
    ok = ok && growNested(cert, 2, [&](ObjVal* l) {
             ObjValGrowTime(l, &now);
             ObjValGrowTime(l, &now);
         });
    // Deleted before the result is examined, so that the failing and the successful path both
    // release it.
    _ObjValDelete(empty);
    if (!ok) {
        _ObjValDelete(cert);
        return nullptr;
    }
    return whole(cert, kCertItems);
}

uint32_t* CertGetVersion(const ObjVal* cert) {
    return uintAt(cert, kCertVersion);
}
TimeVal* CertGetSerialNo(const ObjVal* cert) {
    return valueAt<TimeVal>(cert, kCertSerialNo, OV_TIME);
}
char* CertGetIssuer(const ObjVal* cert) {
    return valueAt<char>(cert, kCertIssuer, OV_STRING);
}
char* CertGetSignFunc(const ObjVal* cert) {
    return valueAt<char>(signFuncOf(cert), 0, OV_STRING);
}
ObjVal* CertGetSignFuncParms(const ObjVal* cert) {
    return valueAt<ObjVal>(signFuncOf(cert), 1, OV_OBJVAL);
}
char* CertGetSubject(const ObjVal* cert) {
    return valueAt<char>(cert, kCertSubject, OV_STRING);
}
// The path is item 5, then its item 0, then item 0 of that: for the form made by CertCreate it
// ends at "Undefined".
char* CertGetSubjectAlgorithm(const ObjVal* cert) {
    return valueAt<char>(algorithmOf(cert), 0, OV_STRING);
}
ObjVal* CertGetSubjectParms(const ObjVal* cert) {
    return valueAt<ObjVal>(algorithmOf(cert), 1, OV_OBJVAL);
}
ObjVal* CertGetSubjectPubKey(const ObjVal* cert) {
    return valueAt<ObjVal>(subjectKeyOf(cert), 1, OV_OBJVAL);
}
TimeVal* CertGetBeginTime(const ObjVal* cert) {
    return valueAt<TimeVal>(validityOf(cert), 0, OV_TIME);
}
TimeVal* CertGetEndTime(const ObjVal* cert) {
    return valueAt<TimeVal>(validityOf(cert), 1, OV_TIME);
}

// All setters work this way: find the list that holds the place, then let replaceAt put a copy
// there. Storing a null value leaves a form that CertTestFormat rejects but
// FillCertificateWithCertFields still accepts.
int CertSetSerialNo(ObjVal* cert, const TimeVal* serial) {
    return replaceAt(cert, kCertSerialNo, [serial](ObjVal* l) { ObjValGrowSerialNo(l, serial); });
}
int CertSetIssuer(ObjVal* cert, const char* issuer) {
    return replaceAt(cert, kCertIssuer, [issuer](ObjVal* l) { ObjValGrowName(l, issuer); });
}
int CertSetSignFunc(ObjVal* cert, const char* algorithm) {
    // signFuncOf returns the form's own nested list, not a copy, so the replacement takes effect
    // in the form directly. The same holds for the other nested setters.
    return replaceAt(signFuncOf(cert), 0,
                     [algorithm](ObjVal* l) { ObjValGrowAlgorithm(l, algorithm); });
}
int CertSetSignFuncParms(ObjVal* cert, const ObjVal* parms) {
    return replaceAt(signFuncOf(cert), 1, [parms](ObjVal* l) { ObjValGrowParameters(l, parms); });
}
int CertSetSubject(ObjVal* cert, const char* subject) {
    return replaceAt(cert, kCertSubject, [subject](ObjVal* l) { ObjValGrowSubject(l, subject); });
}
int CertSetSubjectAlgorithm(ObjVal* cert, const char* algorithm) {
    return replaceAt(algorithmOf(cert), 0,
                     [algorithm](ObjVal* l) { ObjValGrowAlgorithm(l, algorithm); });
}
int CertSetSubjectParms(ObjVal* cert, const ObjVal* parms) {
    return replaceAt(algorithmOf(cert), 1, [parms](ObjVal* l) { ObjValGrowParameters(l, parms); });
}
int CertSetSubjectPubKey(ObjVal* cert, const ObjVal* key) {
    return replaceAt(subjectKeyOf(cert), 1, [key](ObjVal* l) { ObjValGrowVerifyKey(l, key); });
}
int CertSetBeginTime(ObjVal* cert, const TimeVal* t) {
    return replaceAt(validityOf(cert), 0, [t](ObjVal* l) { ObjValGrowTimeVal(l, t); });
}
int CertSetEndTime(ObjVal* cert, const TimeVal* t) {
    return replaceAt(validityOf(cert), 1, [t](ObjVal* l) { ObjValGrowTimeVal(l, t); });
}

int CertTestFormat(const ObjVal* cert) {
    // The strict mode: a form made from a record without, say, a SerialNo has a POINTER at item 1
    // and gives 0 here, although its layout is otherwise complete.
    return certLayout(cert, false) ? 1 : 0;
}

ObjVal* Cert1997FromCertificate(const Certificate* cert) {
    if (cert == nullptr) return nullptr;
    ObjVal* form = newList();
    if (form == nullptr) return nullptr;
    // Signature, IssuerSerialNo and SignKey have no place in this form. The signature is made over
    // it and so cannot be part of it; CertRec1997FromCertificate adds the first two beside the
    // form.
    ObjValGrowVersion(form, cert->Version);
    ObjValGrowSerialNo(form, cert->SerialNo);
    ObjValGrowName(form, cert->Issuer);
    auto signFunc = [cert](ObjVal* l) {
        ObjValGrowAlgorithm(l, cert->IssuerAlgorithm);
        ObjValGrowParameters(l, cert->IssuerParameters);
    };
    // Once a nested list fails, the later ones are skipped through ok. The plain appends in
    // between may still run, which does not matter because the whole form is then deleted.
    bool ok = growNested(form, 2, signFunc);
    ObjValGrowSubject(form, cert->Subject);
    ok = ok && growNested(form, 2, [cert](ObjVal* l) {
             const bool inner = growNested(l, 2, [cert](ObjVal* a) {
                 ObjValGrowAlgorithm(a, cert->SubjectAlgorithm);
                 ObjValGrowParameters(a, cert->SubjectParameters);
             });
             // The key belongs at index 1, behind the algorithm pair. Without the pair it would
             // land at index 0, so it is left out and the count check of the surrounding list
             // fails.
             if (inner) ObjValGrowVerifyKey(l, cert->VerifyKey);
         });
    ok = ok && growNested(form, 2, [cert](ObjVal* l) {
             ObjValGrowTimeVal(l, cert->BeginTime);
             ObjValGrowTimeVal(l, cert->EndTime);
         });
    if (!ok) {
        _ObjValDelete(form);
        return nullptr;
    }
    return whole(form, kCertItems);
}

int FillCertificateWithCertFields(Certificate* cert, const ObjVal* form) {
    // All checking happens before the first field is freed; this is what leaves the record
    // unchanged when the form is refused.
    if (cert == nullptr || !certLayout(form, true)) return 1;
    // These nested lists cannot be null here, since certLayout has just found each of them with
    // two items.
    const ObjVal* signFunc = signFuncOf(form);
    const ObjVal* subjectKey = subjectKeyOf(form);
    const ObjVal* algorithm = algorithmOf(form);
    const ObjVal* validity = validityOf(form);

    // Each old value is freed before its replacement is read, so form must not be a list that this
    // record owns.
    DeleteVersion(cert->Version);
    cert->Version = VersionFromObjVal(form, kCertVersion);
    DeleteTimeVal(cert->BeginTime);
    cert->BeginTime = TimeValFromObjVal(validity, 0);
    DeleteTimeVal(cert->EndTime);
    cert->EndTime = TimeValFromObjVal(validity, 1);
    DeleteSerialNo(cert->SerialNo);
    cert->SerialNo = SerialNoFromObjVal(form, kCertSerialNo);
    DeleteSubject(cert->Subject);
    cert->Subject = SubjectFromObjVal(form, kCertSubject);
    DeleteAlgorithm(cert->SubjectAlgorithm);
    cert->SubjectAlgorithm = AlgorithmFromObjVal(algorithm, 0);
    DeleteParameters(cert->SubjectParameters);
    // Parameters and keys are lists that may hold POINTER items of their own, so they are read
    // through readReceivedList.
    cert->SubjectParameters = readReceivedList(algorithm, 1);
    DeleteVerifyKey(cert->VerifyKey);
    cert->VerifyKey = readReceivedList(subjectKey, 1);
    DeleteName(cert->Issuer);
    cert->Issuer = NameFromObjVal(form, kCertIssuer);
    DeleteAlgorithm(cert->IssuerAlgorithm);
    cert->IssuerAlgorithm = AlgorithmFromObjVal(signFunc, 0);
    DeleteParameters(cert->IssuerParameters);
    cert->IssuerParameters = readReceivedList(signFunc, 1);
    DeleteVersion(cert->SecondVersion);
    cert->SecondVersion = nullptr;
    return 0;
}

char* PrintableSerialNoFromCert(const ObjVal* cert) {
    // Two 32-bit numbers of up to 10 digits and a dot make 21 characters, 22 with the terminator,
    // so 24 is enough.
    char serial[24];
    qor::certhndl::SerialText(CertGetSerialNo(cert), serial);
    const char* subject = CertGetSubject(cert);
    const std::string text = std::string(serial) + " of " + (subject != nullptr ? subject : "-");
    // The text is built in a std::string and then duplicated, because the caller needs memory it
    // can free with QOR_FREE. Serial number 5.20 with subject "Anonymous" gives "5.20 of
    // Anonymous".
    return qor_strdup(text.c_str());
}

char* StringFromCertificate(const ObjVal* cert) {
    auto text = [](const char* s) { return std::string(s != nullptr ? s : "-"); };
    const uint32_t* version = CertGetVersion(cert);
    char serial[24];
    qor::certhndl::SerialText(CertGetSerialNo(cert), serial);
    char begin[31];
    char end[31];
    timeText(CertGetBeginTime(cert), begin);
    timeText(CertGetEndTime(cert), end);
    // The conditional yields a std::string in both cases, so everything after it is string
    // concatenation. The order is not that of the form: the subject comes before the sign-function
    // algorithm.
    const std::string line = (version != nullptr ? std::to_string(*version) : "-") + ", " + serial +
                             ", " + text(CertGetIssuer(cert)) + ", " + text(CertGetSubject(cert)) +
                             ", " + text(CertGetSignFunc(cert)) + ", " +
                             text(CertGetSubjectAlgorithm(cert)) + ", " + begin + ", " + end;
    return qor_strdup(line.c_str());
}

// ---- SignedCert, CertRec and the CA key-pair row -------------------------------

ObjVal* CertFromSignedCert(const ObjVal* pair) {
    return qor::ItemList(pair, 0);
}

int AdapterMakeCertRec(const Certificate* signer, ObjVal* pair) {
    if (signer == nullptr || pair == nullptr || pair->count != 2 ||
        !TypedOrAbsent(pair, 1, OV_OCTSTR))
        return 1;
    // Only a list of exactly seven items is taken as the Cert. Anything else becomes null, which
    // certLayout turns down.
    const ObjVal* cert = listOf(pair, 0, kCertItems);
    if (!certLayout(cert, true)) return 1;
    // The record is put together on the side, and pair is not touched until all seven items are
    // there.
    qor::UniquePtr<ObjVal> rec{newList()};
    if (rec == nullptr) return 1;
    copyValue(rec.get(), cert, kCertVersion, OV_UINT);
    copyValue(rec.get(), cert, kCertSerialNo, OV_TIME);
    copyValue(rec.get(), cert, kCertIssuer, OV_STRING);
    // This brings in both items of pair at once, the Cert at index 3 and the signature at index 4.
    // With three values before and two after, the count comes to 3 + 2 + 2 = 7.
    ObjValAppend(rec.get(), pair);
    ObjValGrowVersion(rec.get(), signer->Version);
    ObjValGrowSerialNo(rec.get(), signer->SerialNo);
    if (rec->count != kRecItems) return 1;
    // From here on the old content of pair is gone, so cert, which pointed into it, must not be
    // used any more.
    ObjValCpy(pair, rec.get());
    return pair->count == kRecItems ? 0 : 1;
}

ObjVal* CertRec1997FromCertificate(const Certificate* cert) {
    if (cert == nullptr) return nullptr;
    // The nested form is a temporary: rec receives a copy, and this owner frees the original on
    // every way out.
    qor::UniquePtr<ObjVal> form{Cert1997FromCertificate(cert)};
    ObjVal* rec = form != nullptr ? newList() : nullptr;
    if (rec == nullptr) return nullptr;
    ObjValGrowVersion(rec, cert->Version);
    ObjValGrowSerialNo(rec, cert->SerialNo);
    ObjValGrowName(rec, cert->Issuer);
    ObjValGrowObjVal(rec, form.get());
    ObjValGrowSignature(rec, cert->Signature);
    // A record stores its signer's serial number but not the signer's version, so its own version
    // fills the signer's place.
    ObjValGrowVersion(rec, cert->Version);
    if (cert->IssuerSerialNo != nullptr) {
        ObjValGrowSerialNo(rec, cert->IssuerSerialNo);
    } else {
        QORTrace("Cert: CertRec1997FromCertificate: unknown issuer serial number");
        // This is a real TIME item, not a POINTER. After a round trip through
        // FillCertificateWithCertRecFields the record therefore has an IssuerSerialNo of 0.0 where
        // it had none before.
        const TimeVal zero{0, 0};
        ObjValGrowSerialNo(rec, &zero);
    }
    return whole(rec, kRecItems);
}

uint32_t* SubjectVersionFromCertRec(const ObjVal* rec) {
    return uintAt(rec, kRecVersion);
}
TimeVal* SubjectSerialNoFromCertRec(const ObjVal* rec) {
    return valueAt<TimeVal>(rec, kRecSerialNo, OV_TIME);
}
char* IssuerFromCertRec(const ObjVal* rec) {
    return valueAt<char>(rec, kRecIssuer, OV_STRING);
}
ObjVal* CertFromCertRec(const ObjVal* rec) {
    return valueAt<ObjVal>(rec, kRecCert, OV_OBJVAL);
}
Octstr* SignatureFromCertRec(const ObjVal* rec) {
    return valueAt<Octstr>(rec, kRecSignature, OV_OCTSTR);
}
uint32_t* SignerVersionFromCertRec(const ObjVal* rec) {
    return uintAt(rec, kRecSignerVersion);
}
TimeVal* SignerSerialNoFromCertRec(const ObjVal* rec) {
    return valueAt<TimeVal>(rec, kRecSignerSerialNo, OV_TIME);
}

int FillCertificateWithCertRecFields(Certificate* cert, const ObjVal* rec) {
    // This covers the embedded Cert as well, so a bad record is refused before any field of cert
    // changes.
    if (cert == nullptr || !certRecLayout(rec)) return 1;
    // Version, SerialNo and Issuer come from the embedded Cert. The copies at items 0 to 2, and
    // the signer version at item 5, are checked for type only and not used.
    if (FillCertificateWithCertFields(cert, CertFromCertRec(rec)) != 0) return 1;
    DeleteSerialNo(cert->IssuerSerialNo);
    // Must come after the Cert fields have been filled: a failure there returns early, and the
    // issuer's serial number and the signature would then belong to a different certificate.
    cert->IssuerSerialNo = SerialNoFromObjVal(rec, kRecSignerSerialNo);
    DeleteSignature(cert->Signature);
    cert->Signature = SignatureFromObjVal(rec, kRecSignature);
    return 0;
}

ObjVal* CACertRec1997FromCertificate(const Certificate* cert) {
    if (cert == nullptr) return nullptr;
    qor::UniquePtr<ObjVal> form{Cert1997FromCertificate(cert)};
    ObjVal* row = form != nullptr ? newList() : nullptr;
    if (row == nullptr) return nullptr;
    ObjValGrowVersion(row, cert->Version);
    ObjValGrowSerialNo(row, cert->SerialNo);
    const bool ok = growNested(row, 3, [&](ObjVal* l) {
        ObjValGrowObjVal(l, form.get());
        ObjValGrowSignature(l, cert->Signature);
        // An unknown issuer serial number is stored as a null POINTER here, unlike in a CertRec,
        // where it is written as 0.0.
        ObjValGrowSerialNo(l, cert->IssuerSerialNo);
    });
    ObjValGrowSignKey(row, cert->SignKey);
    if (!ok) {
        _ObjValDelete(row);
        return nullptr;
    }
    return whole(row, 4);
}

// ---- Keys and new certificates -------------------------------------------------

ObjVal* PackedToObjVal(const PackedKey* packed) {
    if (packed == nullptr) return nullptr;
    ObjVal* list = newList();
    if (list == nullptr) return nullptr;
    uint32_t n = 0;
    // Nodes are taken from the head onward, so a packed key A, B, C becomes the list [A, B, C],
    // the order that ObjValToPacked restores.
    for (const PackedKey* node = packed; node != nullptr; node = node->next, ++n) {
        qor::UniquePtr<Octstr> bytes{
            OctstrSetData(nullptr, node->bytes, static_cast<int32_t>(node->length))};
        if (bytes == nullptr) break;
        ObjValGrowOctstr(list, bytes.get());
        // The list took a copy; this one may hold private key bytes.
        if (node->length > 0) OPENSSL_cleanse(bytes->data, node->length);
    }
    if (list->count != n) {
        DeleteSignKey(list);  // may hold a private key: wiped
        return nullptr;
    }
    return list;
}

PackedKey* ObjValToPacked(const ObjVal* list) {
    if (list == nullptr || list->count == 0) return nullptr;
    // The whole list is checked first, so the loop below can use each item as an Octstr without
    // testing it again.
    for (uint32_t i = 0; i < list->count; ++i)
        if (ItemOfType(list, i, OV_OCTSTR) == nullptr || list->items[i].v.p == nullptr)
            return nullptr;
    PackedKey* packed = PackedKeyCreate();
    // Runs from the last index down to 0, because each put makes a new head. For [A, B, C] the
    // puts are C, B, A, which leaves A in front. The decrement sits in the condition since an
    // unsigned index can never fall below 0.
    for (uint32_t i = list->count; i-- > 0;) {
        const auto* o = static_cast<const Octstr*>(list->items[i].v.p);
        // An element of zero or negative length is still put, as an empty one, so that the number
        // of elements and their positions are kept.
        const uint32_t n = o->length > 0 ? static_cast<uint32_t>(o->length) : 0;
        PackedKey* head = PackedKeyPut(packed, n > 0 ? o->data : nullptr, n);
        // packed still points to the chain built so far, so that is what has to be destroyed.
        if (head == nullptr) {
            PackedKeyDestroy(packed);
            return nullptr;
        }
        packed = head;
    }
    return packed;
}

QORCryptPKCS* QORCryptPKCSCreateOutgoing(const char* algorithm) {
    int id = 0;
    // A result of 0 means the table has no such name, and then id holds nothing usable.
    if (QORCryptPKCSGetIndex(algorithm, &id) == 0) return nullptr;
    return QORCryptPKCSCreate(id, 1);
}

int QORCryptPKCSKeyPairObjValGen(QORCryptPKCS* pkcs, QORCryptGen* gen, int strength,
                                 ObjVal** signKey, ObjVal** verifyKey) {
    // Both targets are overwritten with null right after this test without being freed, so they
    // must not hold a key that is still owned. Clearing them early also means that any later
    // failure delivers null for both.
    if (signKey == nullptr || verifyKey == nullptr) return -1;
    *signKey = nullptr;
    *verifyKey = nullptr;
    PackedKey* priv = nullptr;
    PackedKey* pub = nullptr;
    if (pkcs == nullptr || QORCryptPKCSKeyPairGen(pkcs, gen, strength, &priv, &pub) != 0) return -1;
    // The lists made below are copies, so the packed keys are released by these owners whether the
    // function succeeds or not.
    qor::UniquePtr<PackedKey> privOwned{priv};
    qor::UniquePtr<PackedKey> pubOwned{pub};
    ObjVal* sign = PackedToObjVal(priv);
    ObjVal* verify = PackedToObjVal(pub);
    // Half a key pair is of no use, so if one list is missing the other is dropped as well. The
    // delete helpers ignore the null one.
    if (sign == nullptr || verify == nullptr) {
        DeleteSignKey(sign);
        DeleteVerifyKey(verify);
        return -1;
    }
    *signKey = sign;
    *verifyKey = verify;
    return 0;
}

Certificate* PartiallyFilledNewCertificate(QORCryptGen* gen, uint32_t lifetime, const char* subject,
                                           const char* algorithm, int strength) {
    // A negative strength has to stop here, because it is later cast to an unsigned number and
    // would turn into a huge one.
    if (subject == nullptr || algorithm == nullptr || strength < 0) return nullptr;
    qor::UniquePtr<QORCryptPKCS> pkcs{QORCryptPKCSCreateOutgoing(algorithm)};
    if (pkcs == nullptr) return nullptr;
    // The owner frees the half-filled record on each early return below, and DeleteCertificate
    // wipes a sign key if there is one.
    qor::UniquePtr<Certificate> cert{NewCertificate()};
    if (cert == nullptr) return nullptr;

    const TimeVal now = qor::CertificateNow();
    const uint32_t version = qor::kCertVersion;
    // Seconds are unsigned 32-bit: an end past 2106 stops at the last second.
    const uint64_t endSeconds = static_cast<uint64_t>(now.seconds) + lifetime;
    // With now at 4294967000 and a lifetime of 1000 the sum is 4294968000. That exceeds
    // 4294967295, so the end stops there; a 32-bit sum would wrap to 704, long before the begin.
    const TimeVal end{endSeconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(endSeconds),
                      now.microseconds};
    // At 1000000 seconds the begin is 913600; at 50000 it is 0, since the unsigned subtraction
    // would wrap around. Starting a day early satisfies the strict BeginTime < now test at once,
    // also for an agent whose clock is less than a day behind.
    const TimeVal begin{now.seconds > kBackDating ? now.seconds - kBackDating : 0,
                        now.microseconds};
    cert->Version = VersionCopy(&version);
    cert->BeginTime = TimeValCopy(&begin);
    cert->EndTime = TimeValCopy(&end);
    cert->Subject = SubjectCopy(subject);
    cert->SubjectAlgorithm = AlgorithmCopy(algorithm);
    cert->SubjectParameters = CurrentPKCSSignerParmsCreate();
    CurrentPKCSSignerParmsSetStrength(cert->SubjectParameters, static_cast<uint32_t>(strength));
    // Each copy is null when memory ran out, so this catches an incomplete record before the work
    // of generating keys begins.
    if (cert->Version == nullptr || cert->BeginTime == nullptr || cert->EndTime == nullptr ||
        cert->Subject == nullptr || cert->SubjectAlgorithm == nullptr ||
        cert->SubjectParameters == nullptr)
        return nullptr;
    // Both fields are still null in the new record, so the generator can overwrite them without
    // losing a key.
    if (QORCryptPKCSKeyPairObjValGen(pkcs.get(), gen, strength, &cert->SignKey, &cert->VerifyKey) !=
        0)
        return nullptr;
    return cert.release();
}

// ---- Received lists and announcements -----------------------------------------

namespace {

void convertOnePointers(ObjVal* list, int depth) {
    // Decoded lists are never deeper than OBJVAL_MAX_DEPTH.
    if (list == nullptr || depth > OBJVAL_MAX_DEPTH) return;
    // The outermost list has depth 1 and each level adds one, so the limit also bounds the
    // recursion. [POINTER 1, [POINTER 1, UINT 5]] becomes [null, [null, 5]]; pointers with another
    // value are left alone.
    for (uint32_t i = 0; i < list->count; ++i) {
        ObjValItem& it = list->items[i];
        if (it.type == OV_POINTER && it.v.p == reinterpret_cast<void*>(uintptr_t{1}))
            it.v.p = nullptr;
        else if (it.type == OV_OBJVAL)
            convertOnePointers(static_cast<ObjVal*>(it.v.p), depth + 1);
    }
}

// Appends the certificate's flat form without sign key; false when it could
// not be made.
bool announce(ObjVal* out, const Certificate* cert) {
    qor::UniquePtr<ObjVal> flat{ObjValWithEmptySignKeyFromCertificate(cert)};
    if (flat == nullptr) return false;
    // ObjValGrowObjVal reports nothing, so a higher count is the proof that the copy was appended.
    // The flat form itself is freed on return.
    const uint32_t before = out->count;
    ObjValGrowObjVal(out, flat.get());
    return out->count > before;
}

}  // namespace

void ConvertOnePointersToNullPointers(ObjVal* list) {
    // The depth starts at 1 for the outermost list.
    convertOnePointers(list, 1);
}

ObjVal* ObjValFromCurrentlyValidCertificates(Certificates* own, Certificates* cas) {
    ObjVal* out = newList();
    // A null own gives an empty list; the result is null only when the list itself cannot be made.
    if (out == nullptr || own == nullptr) return out;

    // Up to and including 10 members no choice is needed: each valid one is announced, in the
    // order the set has at this moment.
    if (qor::CertificateCount(own) <= qor::kCertAnnounceMax) {
        // Walk a snapshot: checking against cas sorts cas, which may be own.
        std::vector<Certificate*> order;
        // The snapshot holds borrowed pointers, which stay good because a sort moves the set's
        // entries but frees no certificate.
        for (uint32_t i = 0; i < qor::CertificateCount(own); ++i)
            order.push_back(MemberAt(own->list, i));
        for (Certificate* c : order)
            if (CurrentlyValid(c, cas)) announce(out, c);
        return out;
    }

    QORTrace("Number of LCM certificate is greater than %d",
             static_cast<int>(qor::kCertAnnounceMax));
    // The order is ascending, so the newest begin time is at the end. The snapshot has to be taken
    // after this sort, because the passes below rely on its order.
    SortByBeginTime(own);
    std::vector<Certificate*> order;
    for (uint32_t i = 0; i < qor::CertificateCount(own); ++i)
        order.push_back(MemberAt(own->list, i));
    // Validity is decided once, up front. Later passes then work with the same answers even if a
    // certificate expires meanwhile or the checks reorder own.
    std::vector<bool> valid(order.size());
    for (size_t i = 0; i < order.size(); ++i) valid[i] = CurrentlyValid(order[i], cas) != 0;

    std::vector<bool> taken(order.size(), false);
    uint32_t selected = 0;
    bool newestFirst = true;
    // Take 12 valid members, 0 to 5 from CA A and 6 to 11 from CA B. The passes pick 11 and 5
    // (newest first), 0 and 6 (oldest first), 10 and 4, 1 and 7, then 9 and 3. That makes ten, so
    // 2 and 8 are left out.
    while (selected < qor::kCertAnnounceMax) {
        // At most one certificate per CA certificate in each pass.
        std::vector<const TimeVal*> issuers;
        uint32_t takenThisPass = 0;
        for (size_t step = 0; step < order.size() && selected < qor::kCertAnnounceMax; ++step) {
            // With 12 members, step 0 is index 11 when going newest first and index 0 otherwise.
            const size_t i = newestFirst ? order.size() - 1 - step : step;
            if (!valid[i] || taken[i]) continue;
            const Certificate* c = order[i];
            bool sameIssuer = false;
            // Two absent serial numbers count as equal, so the certificates without an
            // IssuerSerialNo share a single turn per pass.
            for (const TimeVal* issuer : issuers)
                sameIssuer = sameIssuer || EqualSerialNumbers(issuer, c->IssuerSerialNo) != 0;
            if (sameIssuer) continue;
            taken[i] = true;
            // Only the pointer is kept. The list is made anew for each pass, which is what gives
            // every CA another turn.
            issuers.push_back(c->IssuerSerialNo);
            ++takenThisPass;
            ++selected;
            char serial[24];
            qor::certhndl::SerialText(c->SerialNo, serial);
            QORTrace("Cert: Selected certificate %d: %s", static_cast<int>(selected), serial);
            announce(out, c);
        }
        // A pass that takes nothing means no valid certificate is left. Without this exit the loop
        // would never end when fewer than 10 are valid.
        if (takenThisPass == 0) break;
        // Changing direction makes the choice cover both ends of the begin times instead of only
        // the newest certificates.
        newestFirst = !newestFirst;
    }
    return out;
}
