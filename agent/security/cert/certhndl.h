// Certificates: the in-memory record, collections of records with their sort
// orders and lookups, the validity rules, and the value lists in which
// certificates travel and are stored.
//
// Ownership: every present field of a Certificate is owned by the record. A
// Certificates collection holds borrowed pointers; whoever fills it frees it
// with DeleteCertificatesSpine (the certificates live on) or
// DeleteCertificates (they go too). Functions that return a new record, list,
// text or collection hand it to the caller; the Cert and CertRec readers hand
// out pointers into the form they read, owned by the form.
//
// Received forms: a list that arrives from another agent or from a table is
// read only after CertificateFromObjVal or CertTestFormat accepted it; every
// reader below also refuses an item of the wrong type (null), so no absent or
// mistyped item is ever dereferenced. Forms built for another party never carry
// a sign key: ObjValWithEmptySignKeyFromCertificate, the Cert and CertRec forms
// and the announcement list leave it out; only the CA key-pair row holds it.
#pragma once

#include <cstdint>
#include <string>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"
#include "foundation/values/octstr.h"

namespace qor {

// Version of every certificate made here.
constexpr uint32_t kCertVersion = 2001;
// Items of the flat form, and the place of its sign key.
constexpr uint32_t kCertFlatItems = 14;
constexpr uint32_t kCertFlatSignKey = 8;
// Most certificates an announcement lists.
constexpr uint32_t kCertAnnounceMax = 10;

// Sort states of a collection.
enum : int {
    kCertsUnsorted = 0,
    kCertsBySerialNo = 1,
    kCertsByBeginTime = 2,
    kCertsByEndTime = 3,
    kCertsBySubject = 4,
};

}  // namespace qor

// A certificate: 15 optional fields, null when absent.
struct Certificate {
    uint32_t* Version;
    TimeVal* BeginTime;
    TimeVal* EndTime;
    TimeVal* SerialNo;  // seconds and microseconds, "%u.%u"
    char* Subject;
    char* SubjectAlgorithm;
    ObjVal* SubjectParameters;  // [UINT key strength]
    ObjVal* VerifyKey;          // public key, a list of OCTSTR
    ObjVal* SignKey;            // private key, only in the owner's own copy
    TimeVal* IssuerSerialNo;    // serial number of the signing CA certificate
    char* Issuer;
    char* IssuerAlgorithm;
    ObjVal* IssuerParameters;
    Octstr* Signature;        // the issuer's signature over the Cert form
    uint32_t* SecondVersion;  // never set; copied and freed only
};

// ---- Per-field helpers -------------------------------------------------------
//
// One family per kind of field. ObjValGrow<kind> appends a copy, or a null
// POINTER item when the field is absent. <kind>Copy is a deep copy (null stays
// null). <kind>FromObjVal is a new copy of item index, or null when the item is
// a POINTER, of another type, or missing. Delete<kind> frees (null is ignored).

void ObjValGrowTimeVal(ObjVal* list, const TimeVal* t);
TimeVal* TimeValCopy(const TimeVal* t);
TimeVal* TimeValFromObjVal(const ObjVal* list, uint32_t index);
void DeleteTimeVal(TimeVal* t);

void ObjValGrowSerialNo(ObjVal* list, const TimeVal* serial);
TimeVal* SerialNoCopy(const TimeVal* serial);
TimeVal* SerialNoFromObjVal(const ObjVal* list, uint32_t index);
void DeleteSerialNo(TimeVal* serial);

void ObjValGrowName(ObjVal* list, const char* name);
char* NameCopy(const char* name);
char* NameFromObjVal(const ObjVal* list, uint32_t index);
void DeleteName(char* name);

void ObjValGrowSubject(ObjVal* list, const char* subject);
char* SubjectCopy(const char* subject);
char* SubjectFromObjVal(const ObjVal* list, uint32_t index);
void DeleteSubject(char* subject);

void ObjValGrowAlgorithm(ObjVal* list, const char* algorithm);
char* AlgorithmCopy(const char* algorithm);
char* AlgorithmFromObjVal(const ObjVal* list, uint32_t index);
void DeleteAlgorithm(char* algorithm);

void ObjValGrowOV(ObjVal* list, const ObjVal* value);
ObjVal* ObjValCopy(const ObjVal* value);
ObjVal* ObjValFromObjVal(const ObjVal* list, uint32_t index);
void DeleteObjVal(ObjVal* value);

void ObjValGrowVerifyKey(ObjVal* list, const ObjVal* key);
ObjVal* VerifyKeyCopy(const ObjVal* key);
ObjVal* VerifyKeyFromObjVal(const ObjVal* list, uint32_t index);
void DeleteVerifyKey(ObjVal* key);

// DeleteSignKey wipes the key bytes before it frees them.
void ObjValGrowSignKey(ObjVal* list, const ObjVal* key);
ObjVal* SignKeyCopy(const ObjVal* key);
ObjVal* SignKeyFromObjVal(const ObjVal* list, uint32_t index);
void DeleteSignKey(ObjVal* key);

void ObjValGrowParameters(ObjVal* list, const ObjVal* parameters);
ObjVal* ParametersCopy(const ObjVal* parameters);
ObjVal* ParametersFromObjVal(const ObjVal* list, uint32_t index);
void DeleteParameters(ObjVal* parameters);

void ObjValGrowSignature(ObjVal* list, const Octstr* signature);
Octstr* SignatureCopy(const Octstr* signature);
Octstr* SignatureFromObjVal(const ObjVal* list, uint32_t index);
void DeleteSignature(Octstr* signature);

void ObjValGrowVersion(ObjVal* list, const uint32_t* version);
uint32_t* VersionCopy(const uint32_t* version);
uint32_t* VersionFromObjVal(const ObjVal* list, uint32_t index);
void DeleteVersion(uint32_t* version);

// ---- Records -----------------------------------------------------------------

// A record with all fields absent; null when memory runs out.
Certificate* NewCertificate();
// Frees every present field (the sign key wiped) and the record; null is
// ignored.
void DeleteCertificate(Certificate* cert);
QOR_DELETER(Certificate, DeleteCertificate);
// A deep copy of all 15 fields; null for null.
Certificate* CertificateCopy(const Certificate* cert);

// ---- Collections -------------------------------------------------------------

// A sort state and a list of POINTER items, each a borrowed Certificate.
struct Certificates {
    int sortState;
    ObjVal* list;
};

// An empty collection; null when memory runs out.
Certificates* NewCertificates();
// Appends the pointer (not a copy) and marks the set unsorted; a null set or
// certificate is ignored.
void AddCertificate(Certificates* set, Certificate* cert);
// Appends only when both are non-null and no member has an equal SerialNo: 1
// added, 0 not. The search leaves the set sorted by serial number.
int AddCertificateNoDup(Certificates* set, Certificate* cert);
// Member index (borrowed); null when index is out of range or set is null.
Certificate* SelectCertificate(const Certificates* set, int32_t index);
// Removes member index without freeing it: the last member takes its place,
// and the set is marked unsorted. Out of range is ignored.
void DeleteFromCertificates(Certificates* set, int32_t index);
// Frees the collection but not the certificates.
void DeleteCertificatesSpine(Certificates* set);
// Frees the collection and every certificate in it.
void DeleteCertificates(Certificates* set);
QOR_DELETER(Certificates, DeleteCertificates);

// Lookups sort the set by their key (unless it is so sorted already) and
// binary-search it, so they reorder the set: never hold an index across one.
// A member without the key field is never found. Null for a null set or key,
// or when no member matches.
Certificate* CertificateFromSerialNo(Certificates* set, const TimeVal* serial);
Certificate* CertificateFromSubject(Certificates* set, const char* subject);
// Removes the member with the subject and returns it (the caller owns it now);
// null when there is none.
Certificate* RemoveCertificateBySubject(Certificates* set, const char* subject);
// Remove the member with the key and free it: 1 done, 0 none found.
int RemoveAndDeleteCertificateBySubject(Certificates* set, const char* subject);
int RemoveAndDeleteCertificateBySerialNo(Certificates* set, const TimeVal* serial);
// The last member (scanning from the end) whose VerifyKey equals key; traces
// "Cert: CertificateFromVerifyKey: no match found" and returns null when none.
Certificate* CertificateFromVerifyKey(const Certificates* set, const ObjVal* key);

// Sort in place (ascending) and record the order; a set already in that order
// is left alone. Absent values sort first. Begin times that are equal are
// ordered by IssuerSerialNo.
void SortBySerialNo(Certificates* set);
void SortBySubject(Certificates* set);
void SortByBeginTime(Certificates* set);
void SortByEndTime(Certificates* set);

// ---- Validity and time -------------------------------------------------------

// 1 when BeginTime < now < EndTime (both strictly); with a CA set, its member
// whose SerialNo is cert's IssuerSerialNo must exist and be valid too (an
// absent CA BeginTime passes, an absent CA EndTime fails). 0 otherwise, and for
// a null cert or one without BeginTime or EndTime. The CA set is sorted.
int CurrentlyValid(const Certificate* cert, Certificates* cas);
// 0 for null; 1 when EndTime is absent or not after now; else 0.
int HasExpired(const Certificate* cert);
// Whole seconds from now to EndTime; 0 once it has passed; -1 for null or an
// absent EndTime.
int64_t TimeToExpiration(const Certificate* cert);
// After sorting set by begin time: the currently valid member with the latest
// BeginTime (ties by IssuerSerialNo), or null.
Certificate* MaxBeginTimeCertificate(Certificates* set, Certificates* cas);

// ---- Comparisons and serial numbers ------------------------------------------

// -1, 0 or 1: seconds, then microseconds; two absent values are equal and an
// absent one sorts first.
int CompareTimeVal(const TimeVal* a, const TimeVal* b);
int CompareSerialNo(const TimeVal* a, const TimeVal* b);
// 1 when CompareSerialNo gives 0.
int EqualSerialNumbers(const TimeVal* a, const TimeVal* b);
// Sign of the byte-wise comparison (-1, 0, 1); an absent text sorts first.
int CompareSubject(const char* a, const char* b);
// New text "%u.%u" (at most 21 characters; free with QOR_FREE); null for null.
char* StringFromSerialNumber(const TimeVal* serial);

// One trace line (only while tracing is on): the prefix, then every field;
// absent fields show "-", value lists and the signature "..." (key bytes are
// never shown).
void PrintCertificate(const char* prefix, const Certificate* cert);

// Signer parameters [UINT strength]. Create gives [UINT 0]; SetStrength
// replaces item 0 (an empty list stays empty); GetStrength reads it (0 when
// it is not a UINT); TestFormat is 1 for exactly one UINT item.
ObjVal* CurrentPKCSSignerParmsCreate();
void CurrentPKCSSignerParmsSetStrength(ObjVal* parms, uint32_t strength);
uint32_t CurrentPKCSSignerParmsGetStrength(const ObjVal* parms);
int CurrentPKCSSignerParmsTestFormat(const ObjVal* parms);

// ---- Flat form ---------------------------------------------------------------
//
// 14 items, fields 1-14 in order: UINT Version, TIME BeginTime, TIME EndTime,
// TIME SerialNo, STRING Subject, STRING SubjectAlgorithm, OBJVAL
// SubjectParameters, OBJVAL VerifyKey, OBJVAL SignKey, TIME IssuerSerialNo,
// STRING Issuer, STRING IssuerAlgorithm, OBJVAL IssuerParameters, OCTSTR
// Signature. An absent field is a null POINTER item.

// The flat form with every field, the sign key included: for the owner only.
// Null for null.
ObjVal* ObjValFromCertificate(const Certificate* cert);
// The flat form with item 8 absent: the form for another party. cert keeps
// its sign key. Null for null.
ObjVal* ObjValWithEmptySignKeyFromCertificate(const Certificate* cert);
// A new record from a flat form (field 15 absent; POINTER items and POINTER
// items inside its lists become absent values). Null when list is null, has
// another length, or holds an item of a type other than the table's or
// POINTER.
Certificate* CertificateFromObjVal(const ObjVal* list);
// A new collection holding a new record for every OBJVAL item that
// CertificateFromObjVal accepts; other items are skipped. Null for null.
Certificates* CertificatesFromObjVal(const ObjVal* list);

// ---- Cert form (what is signed) ----------------------------------------------
//
// [UINT Version, TIME SerialNo, STRING Issuer, [STRING IssuerAlgorithm, OBJVAL
// IssuerParameters], STRING Subject, [[STRING SubjectAlgorithm, OBJVAL
// SubjectParameters], OBJVAL VerifyKey], [TIME BeginTime, TIME EndTime]]

// [2001, now, "Anonymous", ["Undefined", ()], "Anonymous", [["Undefined", ()],
// ()], [now, now]].
ObjVal* CertCreate();
// Pointers into the form (owned by it); null when the item is absent (a
// POINTER), of another type, or missing.
uint32_t* CertGetVersion(const ObjVal* cert);
TimeVal* CertGetSerialNo(const ObjVal* cert);
char* CertGetIssuer(const ObjVal* cert);
char* CertGetSignFunc(const ObjVal* cert);
ObjVal* CertGetSignFuncParms(const ObjVal* cert);
char* CertGetSubject(const ObjVal* cert);
char* CertGetSubjectAlgorithm(const ObjVal* cert);
ObjVal* CertGetSubjectParms(const ObjVal* cert);
ObjVal* CertGetSubjectPubKey(const ObjVal* cert);
TimeVal* CertGetBeginTime(const ObjVal* cert);
TimeVal* CertGetEndTime(const ObjVal* cert);
// Store a copy of the value in the item's place (a null value stores a null
// POINTER). 0 done; 1 when cert is null or has no such place (nothing changed).
[[nodiscard]] int CertSetSerialNo(ObjVal* cert, const TimeVal* serial);
[[nodiscard]] int CertSetIssuer(ObjVal* cert, const char* issuer);
[[nodiscard]] int CertSetSignFunc(ObjVal* cert, const char* algorithm);
[[nodiscard]] int CertSetSignFuncParms(ObjVal* cert, const ObjVal* parms);
[[nodiscard]] int CertSetSubject(ObjVal* cert, const char* subject);
[[nodiscard]] int CertSetSubjectAlgorithm(ObjVal* cert, const char* algorithm);
[[nodiscard]] int CertSetSubjectParms(ObjVal* cert, const ObjVal* parms);
[[nodiscard]] int CertSetSubjectPubKey(ObjVal* cert, const ObjVal* key);
[[nodiscard]] int CertSetBeginTime(ObjVal* cert, const TimeVal* t);
[[nodiscard]] int CertSetEndTime(ObjVal* cert, const TimeVal* t);
// 1 when the form has exactly the layout above with every item present and of
// its type; else 0.
int CertTestFormat(const ObjVal* cert);
// The Cert form of a record (absent fields as null POINTER items); null for
// null.
ObjVal* Cert1997FromCertificate(const Certificate* cert);
// Replaces Version, BeginTime, EndTime, SerialNo, Subject, SubjectAlgorithm,
// SubjectParameters, VerifyKey, Issuer, IssuerAlgorithm and IssuerParameters by
// copies from the form (a POINTER gives an absent field) and clears field 15;
// SignKey, IssuerSerialNo and Signature stay. 0 done; 1 when an argument is
// null or the form does not have the layout above with POINTER items allowed
// in place of values (cert unchanged).
[[nodiscard]] int FillCertificateWithCertFields(Certificate* cert, const ObjVal* form);
// New texts (free with QOR_FREE); a missing value shows "-".
// "%u.%u of %s": serial number and subject.
char* PrintableSerialNoFromCert(const ObjVal* cert);
// "%u, %u.%u, %s, %s, %s, %s, %s, %s": version, serial number, issuer, subject,
// sign-function algorithm, subject algorithm, begin and end time (UTC, "%c").
char* StringFromCertificate(const ObjVal* cert);

// ---- SignedCert, CertRec and the CA key-pair row -------------------------------
//
// SignedCert: [OBJVAL Cert, OCTSTR Signature].
// CertRec: [UINT Version, TIME SerialNo, STRING Issuer, OBJVAL Cert, OCTSTR
// Signature, UINT signer version, TIME signer serial number].
// CA key-pair row: [UINT Version, TIME SerialNo, OBJVAL [OBJVAL Cert, OCTSTR
// Signature, TIME IssuerSerialNo], OBJVAL SignKey].

// Item 0 of a SignedCert (borrowed); null when it is not a list.
ObjVal* CertFromSignedCert(const ObjVal* pair);
// Turns a SignedCert into a CertRec in place: its Cert's Version, SerialNo and
// Issuer go in front, the signer's Version and SerialNo at the end. 0 done; 1
// when an argument is null or pair is not [Cert, OCTSTR] (pair unchanged).
[[nodiscard]] int AdapterMakeCertRec(const Certificate* signer, ObjVal* pair);
// A new CertRec of the record; item 5 is its own Version. An absent
// IssuerSerialNo is written as 0.0 with the trace "Cert:
// CertRec1997FromCertificate: unknown issuer serial number". Null for null.
ObjVal* CertRec1997FromCertificate(const Certificate* cert);
// Items 0-6 of a CertRec (borrowed); null when absent or of another type.
uint32_t* SubjectVersionFromCertRec(const ObjVal* rec);
TimeVal* SubjectSerialNoFromCertRec(const ObjVal* rec);
char* IssuerFromCertRec(const ObjVal* rec);
ObjVal* CertFromCertRec(const ObjVal* rec);
Octstr* SignatureFromCertRec(const ObjVal* rec);
uint32_t* SignerVersionFromCertRec(const ObjVal* rec);
TimeVal* SignerSerialNoFromCertRec(const ObjVal* rec);
// FillCertificateWithCertFields with item 3, then IssuerSerialNo from item 6
// and Signature from item 4. 0 done; 1 when an argument is null or rec is not
// a CertRec (cert unchanged).
[[nodiscard]] int FillCertificateWithCertRecFields(Certificate* cert, const ObjVal* rec);
// The CA key-pair row, sign key included: for the table cakeypairs only.
// Null for null.
ObjVal* CACertRec1997FromCertificate(const Certificate* cert);

// ---- Keys and new certificates -------------------------------------------------

// A key list: one OCTSTR per element of the packed key, in list order. Null
// for an empty packed key.
ObjVal* PackedToObjVal(const PackedKey* packed);
// The packed key with the same order; null when the list is null, empty, or
// holds an item that is not an OCTSTR.
PackedKey* ObjValToPacked(const ObjVal* list);
// A private public-key object for the named algorithm; null when the table
// does not hold the name.
QORCryptPKCS* QORCryptPKCSCreateOutgoing(const char* algorithm);
// A new key pair as a sign-key list and a verify-key list (both new); 0 on
// success, nonzero with nothing delivered.
[[nodiscard]] int QORCryptPKCSKeyPairObjValGen(QORCryptPKCS* pkcs, QORCryptGen* gen, int strength,
                                               ObjVal** signKey, ObjVal** verifyKey);
// A new certificate with a fresh key pair: Version 2001, BeginTime now - 1 day,
// EndTime now + lifetime seconds, the subject and algorithm, parameters
// [UINT strength], SignKey and VerifyKey. SerialNo, the issuer fields and the
// Signature stay absent. Null when the algorithm is unknown or the key pair
// cannot be made.
Certificate* PartiallyFilledNewCertificate(QORCryptGen* gen, uint32_t lifetime, const char* subject,
                                           const char* algorithm, int strength);

// ---- Received lists and announcements -----------------------------------------

// Replaces every POINTER item holding 1 (what the binary form makes of any
// pointer) by a null POINTER, in list and in every nested list.
void ConvertOnePointersToNullPointers(ObjVal* list);
// At most 10 currently valid members of own (checked against cas) as flat forms
// without sign key, in a new list. Own is sorted by begin time when it has
// more than 10 members.
ObjVal* ObjValFromCurrentlyValidCertificates(Certificates* own, Certificates* cas);

namespace qor {

// The number of members of a collection; 0 for null.
uint32_t CertificateCount(const Certificates* set);

// The time of the validity checks and of new certificates (qor::ClockNow).
TimeVal CertificateNow();

// "%u.%u" of a serial number, "-" for null.
std::string SerialText(const TimeVal* serial);

}  // namespace qor
