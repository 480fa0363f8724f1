// The certificate authority ("Certificate Authority", module 1.2.3.27): it
// keeps its CA certificates with their key pairs in the table cakeypairs of
// CAdbase, issues one-time installation passwords, certifies the keys of the
// certificate managers at installation (272) and renewal (NCP1 to NCP4),
// renews its own certificate every 91 days and drops CA certificates when
// they expire.
//
// Adapter object: item 0 is a POINTER to the authority's state (CAState),
// made by CAInit and freed by CAExit.
//
// Who may ask: 271 and 276 only the own agent, or an agent with an access row
// for the authority at security level 4 (so a password never crosses the wire
// in clear); 273 the own agent, or one with an access row at level 2 or
// above; 275 and 200130 only the own timer adapter. Anyone else gets 20.
//
// Ownership: functions that return a new list, text, record or collection
// hand it to the caller; accessors of the state hand out borrowed pointers.
#pragma once

#include <cstdint>

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "foundation/values/octstr.h"

struct CAState;
struct Install;

namespace qor {

constexpr int kLogModuleCa = QOR_MODULE_CERTIFICATE_AUTHORITY;

// Commands of the authority.
enum CaCommand : uint32_t {
    kCaInstallPassword = 271,
    kCaInitialCertify = 272,
    kCaCertifyKeys = 273,
    kCaNoOperation = 274,
    kCaCertExpired = 275,
    kCaCancelInstall = 276,
    kCaNcp1 = 200101,
    kCaNcp2 = 200102,
    kCaNcp3 = 200103,
    kCaNcp4 = 200104,
    kCaRenew = 200130,
    kCaNcacp1 = 200131,
};

// The table of the key pairs.
constexpr const char* kCaDatabase = "CAdbase";
constexpr const char* kCaTable = "cakeypairs";

// Schedule and limits, in seconds.
constexpr uint32_t kCaRenewalPeriod = 7862400;  // 91 days
constexpr uint32_t kCaPastDue = 300;
constexpr uint32_t kCaCertLifetime = 31536000;  // CA certificates and the latest end issued
constexpr uint32_t kCaBackDating = 86400;       // the earliest begin issued: a day back
constexpr uint32_t kCaMinimumTimer = 1;
constexpr uint32_t kCaKeyStrength = 1024;
constexpr const char* kCaAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";

// Installation passwords: 5 random bytes, shown as 10 upper-case hex digits,
// valid for 7 days.
constexpr uint32_t kInstallPasswordBytes = 5;
constexpr uint32_t kInstallLifetime = 604800;

// The text 271 answers with when it does not know the agent (status 0).
constexpr const char* kCaNotAdded = "the agent has not been added with A or AP";
constexpr const char* kCaNoPassword = "No Password";

// The certificate authority ends the process with this status when it has
// no current CA certificate: its logs are flushed first.
constexpr int kCaExitNoCertificate = 1;
[[noreturn]] void CaExitNoCertificate();

}  // namespace qor

extern const AdapterService CertificateAuthorityService;

// ---- Entry points ------------------------------------------------------------

int CAInit(ObjVal* adapter, ObjVal* params);
int CAExit(ObjVal* adapter, ObjVal* params);
int CARequest(ObjVal* adapter, Message* request);
int CARequestDirect(ObjVal* adapter, Message* request);
int CAReply(ObjVal* adapter, Message* reply);
int CAPermissionFormat(ObjVal* adapter, Message* request);

// The state (borrowed); null when the object holds none.
CAState* CAStateFromAdapter(const ObjVal* adapter);
// The CA certificates and the current one (borrowed; null without state).
Certificates* CACertificates(ObjVal* adapter);
Certificate* CurrentCACertificate(ObjVal* adapter);

// printf-style text cut at 8 KB, logged as one event.
void CALog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Serial numbers ----------------------------------------------------------

// The serial number after last at the time now: now when it is later than
// last, else last plus one microsecond (999,999 rolls over to the next
// second).
TimeVal ComputeSerialNumber(const TimeVal& last, const TimeVal& now);
// Makes serial the last serial number when it is later than the last one.
void ReplaceSerialNumber(ObjVal* adapter, const TimeVal& serial);
// The next serial number of the authority, which becomes the last one.
TimeVal NextSerialNo(ObjVal* adapter);

// ---- Table cakeypairs --------------------------------------------------------

// Synchronous requests to the own local database (806, 805, 802): the reply
// status; failures are logged and stop the agent in order (SIGINT). rows and
// selection stay the caller's; GetKeyPairs copies the rows into out.
uint32_t StoreKeyPairs(ObjVal* adapter, const ObjVal* rows);
uint32_t DeleteKeyPairs(ObjVal* adapter, const ObjVal* selection);
uint32_t GetKeyPairs(ObjVal* adapter, const ObjVal* selection, ObjVal* out);
// A record from a key-pair row, or null when the row is not one.
Certificate* CertificateFromKeyPairRow(const ObjVal* row);

// ---- Certificates ------------------------------------------------------------

// Reads every row of cakeypairs into a new collection; a certificate without
// IssuerSerialNo gets the serial number of the first certificate that
// verifies it with that serial, and its row is stored again.
Certificates* CAReadCACertificates(ObjVal* adapter);
// Seconds to the next renewal of the CA certificate; ends the process
// without a current CA certificate.
uint32_t TimeToNextCACertGeneration(ObjVal* adapter);
// 1 when a received certificate may be signed: subject algorithm and verify
// key as below.
int CACheckCertificate(const Certificate* cert);
// 1 when the Cert form may be signed: its layout, and a verify key of the
// authority's algorithm (three byte strings: y, g = 11, the built-in prime).
int CACheckSubmittedForm(const ObjVal* form);
// The CertRec the current CA certificate issues for a checked Cert form:
// serial number, issuer and sign function overwritten, validity clamped to
// [now - 1 day, now + 365 days]. Null when the form fails
// CACheckSubmittedForm, when subject is given and differs from the form's,
// or when no signature can be made.
ObjVal* CASignerMakeCertificate(ObjVal* adapter, const ObjVal* form, const char* subject);
// [[CertRec], [CertRec], ...] for the forms, in order, into output: 0, or 1
// when a form is refused (output then unchanged). Ends the process without a
// current CA certificate.
int AdapterCertifyAgentKeys(ObjVal* adapter, const ObjVal* forms, const char* subject,
                            ObjVal* output);
// Appends the current CA certificate's CertRec to list; ends the process
// without one.
void AdapterExtractCACertificates(ObjVal* adapter, ObjVal* list);
// 1 when the CA certificate whose serial number is cert's IssuerSerialNo
// verifies it.
int CAVerifyCertificate(ObjVal* adapter, const Certificate* cert);
// Signature of value by the CA certificate of that serial number (new), or
// null.
Octstr* CASign(ObjVal* adapter, const TimeVal* serial, const ObjVal* value);

// ---- Renewal protocols and expiry --------------------------------------------

// The best of the received certificates (a member of received), or null.
Certificate* ChooseBestCertificate(ObjVal* adapter, Certificates* received,
                                   const char* preferredIssuer, const char* sender);
void ProcessNCP1(ObjVal* adapter, Message* request);
void ProcessNCP3(ObjVal* adapter, Message* request);
void ProcessNCACP(ObjVal* adapter);
// 275 [TIME serial number]: removes the CA certificate once it has expired;
// 1 when the request was handled (answer 0), 0 when nothing is to be
// answered.
int RemoveCACertificate(ObjVal* adapter, const ObjVal* value);

// ---- Messages to others ------------------------------------------------------

// 1 when agent is the own agent or routing has a connection for it.
int RouteExists(const ObjId* agent);
// A request to the certificate manager of agent (security 1, guaranty 1)
// with a copy of value.
void CASendToLCM(ObjVal* adapter, const ObjId* agent, uint32_t command, const ObjVal* value);
// Timer requests (1001) that come back as command with argument.
void TimerSetCATimeout(ObjVal* adapter);
void SetCACertificateExpirationTimeout(ObjVal* adapter, const Certificate* cert);
// The time from now until moment, at least 1 second.
TimeVal CATimerDelay(const TimeVal& moment);

// ---- Installation ------------------------------------------------------------

// A pending installation: the agent, its password (null until drawn) and its
// expiry.
struct Install {
    ObjId* party;
    Octstr* password;
    TimeVal* expiry;
};

// A record for agent with no password, expiring 7 days from now.
Install* InstallCreate(const ObjId* agent);
// Draws the password: 0, or 1 when the generator gave nothing.
[[nodiscard]] int InstallCreatePassword(Install* record, QORCryptGen* generator);
// Frees the record, its password bytes overwritten first. Null is ignored.
void InstallDelete(Install* record);
// Overwrites the password bytes, keeping the record.
void InstallWipePassword(Install* record);
const ObjId* InstallGetPartyName(const Install* record);
// 1 when the expiry lies after now; *expiry (when given) is the expiry.
int InstallCheckValidTime(const Install* record, TimeVal* expiry);

Install* AdapterFindInstallParty(ObjVal* adapter, const ObjId* agent);
// 1 (password null) when an installation of agent is pending; else 0 with a
// new record appended and its password (borrowed from the record).
int AdapterCreateInstall(ObjVal* adapter, const ObjId* agent, const Octstr** password);
void AdapterRemoveInstallParty(ObjVal* adapter, Install* record);
// The pending records (borrowed), in list order.
uint32_t AdapterInstallCount(ObjVal* adapter);
Install* AdapterInstallAt(ObjVal* adapter, uint32_t i);

// Ten upper-case hex digits of the 5 bytes, first byte first (QOR_FREE).
char* PrintablePasswordFromOctstr(const Octstr* bytes);

// Checks a 272 request with the record's password: 0 valid (*body a new copy
// of the submitted forms), 1 malformed, 2 wrong HMAC or header.
int InstallProcessInitialCertifyRequest(const Install* record, Message* request, ObjVal** body);
// The reply value of 272 for the record's agent: [[header, [CA CertRecs,
// issued]], HMAC] keyed with its password; null when the password is missing.
ObjVal* InstallSignInitialCertifyReply(const Install* record, const ObjVal* caCertRecs,
                                       const ObjVal* issued);

// The request handlers of 271, 272 and 276: each answers the request.
void CAProcessInstallPassword(ObjVal* adapter, Message* request);
void CAProcessInitialCertify(ObjVal* adapter, Message* request);
void CAProcessCancelInstall(ObjVal* adapter, Message* request);

// ---- The first CA certificate --------------------------------------------------

namespace qor {

// What mkcaroot makes: a self-signed CA certificate of agent with a fresh key
// pair, valid for lifetime seconds from a day back (begin shifted by
// beginShift seconds), stored in cakeypairs of the run folder in the
// current directory. withIssuerSerial false leaves the IssuerSerialNo out,
// as older rows have it.
struct CaRootOptions {
    const char* agent = nullptr;
    uint32_t lifetime = kCaCertLifetime;
    bool force = false;
    int64_t beginShift = 0;
    bool withIssuerSerial = true;
};

// Exit statuses of mkcaroot.
enum CaRootExit : int {
    kCaRootOk = 0,
    kCaRootUsage = 1,
    kCaRootNoDescription = 2,
    kCaRootStore = 3,
};

// Makes and stores the row; the new certificate's serial number in *serial.
// Needs the dictionaries and the record-store driver initialised.
[[nodiscard]] CaRootExit MakeCaRoot(const CaRootOptions& options, TimeVal* serial);
// The command line "mkcaroot <ca agent id> [--lifetime S] [--force]"; false
// (a usage error) for anything else.
[[nodiscard]] bool ParseCaRootArguments(int argc, char** argv, CaRootOptions* options);

}  // namespace qor
