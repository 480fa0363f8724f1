// The local certificate manager ("Local Certificate Manager", module
// 1.2.3.26): the agent's own signing certificates and their sign keys, the
// certificates of its peers and of the authority, the renewal and expiry
// schedule, and the signing and verifying of messages of security level 16.
//
// Adapter object: item 0 is a POINTER to the manager's state (LCMState),
// made by LCMInit and freed by LCMExit. Certificates live in nine in-memory
// collections of the state; own and CA certificates are kept in the database
// LCMdbase (tables lcmcertificates, cacertificates, signkey) through the
// local-database adapter, and timers are asked of the timer adapter.
//
// Ownership: accessors hand out the state's collections (borrowed). The
// Save* and Set* operations say what they take over. Signed values and
// signatures returned are the caller's.
#pragma once

#include <cstdint>

#include "agent/kernel/crypt/sealed.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/security/cert/certhndl.h"
#include "agent/security/cert/pkep.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/values/objval.h"

struct LCMState;

namespace qor {

constexpr int kLogModuleLcm = QOR_MODULE_CERTIFICATE_MANAGER;

// Schedule constants, in seconds.
constexpr uint32_t kLcmCertValidity = 31536000;
constexpr uint32_t kLcmBackDating = 86400;
constexpr uint32_t kLcmRenewalPeriod = 7862400;
constexpr uint32_t kLcmNoPreferred = 36000;
constexpr uint32_t kLcmIssuerMissing = 120;
constexpr uint32_t kLcmPastDue = 300;
constexpr uint32_t kLcmAfterInstall = 3000;
constexpr uint32_t kLcmNcp1Retry = 3600;
constexpr uint32_t kLcmCaVersionUnknown = 10800;
constexpr uint32_t kLcmMinimumTimer = 5;
constexpr int kLcmKeyStrength = 1024;
// Version of a peer manager that speaks the agreement protocol.
constexpr uint32_t kLcmVersion2001 = 2001;

// Commands of the manager (the agreement's PKEP0 to PKEP4 in
// agent/security/cert/pkep.h).
enum LcmCommand : uint32_t {
    kLcmInstall = 261,
    kLcmUnknown262 = 262,
    kLcmCaCertAddOld = 263,
    kLcmCertExpiry = 264,
    kLcmCaCertExpiry = 265,
    kLcmInitialCert = 272,
    kLcmNewCertificate = 200100,
    kLcmNcp1 = 200101,
    kLcmNcp2 = 200102,
    kLcmNcp3 = 200103,
    kLcmNcp4 = 200104,
    kLcmNcacp1 = 200131,
    kLcmVersionProbe = 200142,
    // From the own timer adapter: saved agreement parameters ran out of time
    // ([STRING peer, UINT reference]).
    kLcmPkepExpired = 200125,
};

// Seconds that saved agreement parameters wait for the agreement.
constexpr uint32_t kLcmPkepTimeout = 120;

// Database and tables of the manager.
constexpr const char* kLcmDatabase = "LCMdbase";
constexpr const char* kLcmTableCerts = "lcmcertificates";
constexpr const char* kLcmTableCaCerts = "cacertificates";
constexpr const char* kLcmTableSignKeys = "signkey";

// The continuations a key exchange may hand over in PKEP0 (element 0); the
// agent sets them when it links its adapters. Null until then: no PKEP0 is
// taken. A continuation gets the saved PKEP0 value and takes over the pending
// message of its element 4.
using LcmContinuation = void (*)(ObjVal* params);
void LCMSetPkepContinuations(LcmContinuation first, LcmContinuation second);
// 1 when fn is one of them.
bool LcmKnownContinuation(const void* fn);

// Version records: agent (dotted text) speaks the agreement protocol. An
// agent counts as such when it is this agent or has a record.
void LcmRecordVersion(ObjVal* adapter, const char* agent);
bool LcmIs2001Peer(ObjVal* adapter, const char* agent);
// Asks the manager of agent for its version (200142, guaranty 2); fn gets
// the reply (LCMReplyVersionCallback records a 0 answer).
void LcmSendVersionProbe(ObjVal* adapter, const ObjId* agent, ReplyCallBackFn fn);

// The manager's time (renewal arithmetic): the one clock, which the
// certificate code's validity checks and the timer list read too.
TimeVal LcmNow();

}  // namespace qor

extern const AdapterService LocalCertificateManagerService;

// ---- Entry points ------------------------------------------------------------

int LCMInit(ObjVal* adapter, ObjVal* params);
int LCMExit(ObjVal* adapter, ObjVal* params);
int LCMRequest(ObjVal* adapter, Message* request);
int LCMRequestDirect(ObjVal* adapter, Message* request);
int LCMReply(ObjVal* adapter, Message* reply);
int LCMPermissionFormat(ObjVal* adapter, Message* request);

// The state (borrowed); null when the object holds none.
LCMState* StateFromAdapter(const ObjVal* adapter);

// ---- Schedule ----------------------------------------------------------------

// Seconds to the next renewal (see the constants above).
uint32_t TimeToNextLCMCertGeneration(ObjVal* adapter);
// Expiry timers (264 for My, 265 for CA) for every certificate with an end
// time.
void SetTimeoutsForCertificateExpiration(ObjVal* adapter);
// The alert function registered with the signed channel: logs and gives 0.
int HandleCryptAlert(int first, int second);
// printf-style text cut at 8191 characters, logged as one event.
void LCMLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Certificate lists -------------------------------------------------------

Certificates* MyLCMCertificates(ObjVal* adapter);
Certificates* YourLCMCertificates(ObjVal* adapter);
Certificates* UncheckedLCMCertificates(ObjVal* adapter);
Certificates* OurCACertificates(ObjVal* adapter);
Certificates* OutgoingLCMCertificates(ObjVal* adapter);
Certificates* IncomingLCMCertificates(ObjVal* adapter);
Certificates* TempLCMCertificatesFromLCMAdapter(ObjVal* adapter);
Certificates* VersionCertificates(ObjVal* adapter);
QORCryptGen* RandomGeneratorFromLCMAdapter(ObjVal* adapter);
ObjVal* ProtocolTimersFromLCMAdapter(ObjVal* adapter);
// The preferred own certificate as it stands (borrowed, a member of My).
Certificate* PreferredLCMCertificate(ObjVal* adapter);

// (Re)loads CA and My from LCMdbase, chooses the preferred certificate and
// starts the other lists empty; lists it replaces are freed.
void LCMReadCertificates(ObjVal* adapter);
void SetMyBestLCMCertificate(ObjVal* adapter);
Certificate* MyLatestLCMCertificate(ObjVal* adapter);
// Records the own certificate that signs to peer: Outgoing gets a copy whose
// subject is peer; cert joins My unless its serial number is there (then the
// caller keeps it; else My owns it). Returns 1 when My took cert.
int SetOutgoingLCMCertificate(ObjVal* adapter, Certificate* cert, const char* peer);
// Records the peer certificate that verifies its messages. Incoming and Your
// share it; Your owns it. When Your already holds its serial number the
// caller keeps cert and Your's member is used. Returns 1 when Your took cert.
int SetIncomingLCMCertificate(ObjVal* adapter, Certificate* cert);
// 1 when CA took cert (stored, expiry timer armed), 0 when the serial number
// was known (the caller frees its own).
int SaveOurCACertificate(ObjVal* adapter, Certificate* cert);
// The same for an own certificate with its sign key.
int SaveMyLCMCertificate(ObjVal* adapter, Certificate* cert);

// Saved key-exchange continuations, one per peer (dotted text): the saved
// list (borrowed) or null; add replaces a saved one (params copied); delete
// gives 0, or 1 when none was saved. A saved list owns the pending message of
// its element 4 (a POINTER to a Message): replacing or deleting it frees that
// message and retracts its time-out timer.
ObjVal* LCMFindPkepParameters(ObjVal* adapter, const char* peer);
void LCMAddPkepParameters(ObjVal* adapter, const char* peer, const ObjVal* params);
int LCMDeletePkepParameters(ObjVal* adapter, const char* peer);

// ---- Tables ------------------------------------------------------------------

// A synchronous request to the own local database: the reply status; on 0
// the reply value is copied into out when out is not null.
uint32_t LCMSelectRecords(ObjVal* adapter, const char* table, const ObjVal* pattern, ObjVal* out);
uint32_t LCMEraseRecords(ObjVal* adapter, const char* table, const ObjVal* pattern);
// Stores rows into table; rows of exactly two elements are left out.
uint32_t LCMChangeRequest(ObjVal* adapter, const char* table, const ObjVal* rows);
// [UINT version, TIME serial number, STRING issuer] of a certificate; null
// when its Cert form lacks one of them.
ObjVal* SelectionFromCertificate(const Certificate* cert);
uint32_t Store1997CACertificate(ObjVal* adapter, const Certificate* cert);
uint32_t Store1997LCMCertificate(ObjVal* adapter, const Certificate* cert);
uint32_t Store1997SignKeyOfCertificate(ObjVal* adapter, const Certificate* cert);
// Erases the certificate's row and, when that worked, its sign key: the
// status of the certificate erase.
uint32_t DeleteCertificateAndSignKey(ObjVal* adapter, const Certificate* cert);
uint32_t DeleteCACertificateOfLCM(ObjVal* adapter, const Certificate* cert);

// ---- Timers ------------------------------------------------------------------

// Whole seconds, at least 5.
uint32_t LCMTimerDelay(uint32_t seconds);
void TimerSetProtocolTimeout(ObjVal* adapter, uint32_t command, uint32_t seconds);
void TimerSetProtocolArgumentTimeout(ObjVal* adapter, uint32_t command, uint32_t seconds,
                                     const ObjVal* argument);
void TimerSetProtocolTimeoutMaybeRetract(ObjVal* adapter, uint32_t command, uint32_t seconds);
void TimerSetProtocolArgumentTimeoutMaybeRetract(ObjVal* adapter, uint32_t command,
                                                 uint32_t seconds, const ObjVal* argument);
void RetractProtocolTimers(ObjVal* adapter, uint32_t command);
void LCMTimerRemoveTimer(ObjVal* adapter, uint32_t timerId);

// ---- Expiry (commands 264 and 265) -------------------------------------------

void RemoveLCMCertificate(ObjVal* adapter, Message* request);
void RemoveCACertificateOfLCM(ObjVal* adapter, Message* request);

// ---- Installation (261, 272) and renewal (NCP) --------------------------------
//
// The message forms are in agent/security/cert/certproto.h.

namespace qor {
// Most certificates Temp holds while they wait for the authority's signature;
// the oldest goes first.
constexpr uint32_t kLcmTempMax = 4;
}  // namespace qor

// Install request 261 [STRING password, STRING seed] from the own agent:
// answered 1 at once for a password that is not an even number (at least
// 10) of hexadecimal digits; otherwise a key pair is made, 272 goes to the
// authority and 261 is answered when its reply comes (0 installed, 1 the
// authority refused or did not answer, 20 the reply failed its checks). The
// password's bytes are wiped in the request as soon as they are read.
void InstallCert(ObjVal* adapter, Message* request);
// Request 272 to the authority agent for the forms, its value MACed with the
// key; null when it cannot be built. The caller sends or deletes it.
Message* CAInitialCertCreateRequest(const ObjId* caAgent, const ObjVal* forms, const uint8_t* key,
                                    uint32_t keyLen);
// Checks a 272 reply against its own message header: 0 valid (*body a new
// [OBJVAL CA CertRecs, OBJVAL issued], the caller's), 1 malformed, 2 wrong
// HMAC or header.
[[nodiscard]] int CAInitialCertProcessReply(Message* reply, const uint8_t* key, uint32_t keyLen,
                                            ObjVal** body);
// An unsigned Cert form for this agent valid from a day ago for validity
// seconds, with SubjectParameters [UINT strength]; null when an argument is
// missing.
ObjVal* CACreateCurrentPKCSSignerCertForm(const char* algorithm, const ObjVal* publicKey,
                                          uint32_t validity, uint32_t strength);
// The reply callback of 272; arg is the installation's context (freed here).
int CallBackInitialCertRequest(ObjVal* adapter, Message* reply, void* arg);

// Renewal: 200100 (caSerial null) or NCACP1 (the new CA certificate's serial
// number) starts it; every 200100 timer is retractable and retracted before
// another is set.
void NCPStart(ObjVal* adapter, const TimeVal* caSerial);
// NCP2, NCP4 and NCACP1 from the authority (the caller checked the sender);
// each answers the request.
void ProcessNCP2(ObjVal* adapter, Message* request);
void ProcessNCP4(ObjVal* adapter, Message* request);
void ProcessNCACP1(ObjVal* adapter, Message* request);

// ---- Signed messages ---------------------------------------------------------

// 0 with the level-16 form [body, signature] in *signedValue (the caller's),
// 1 when no outgoing certificate is recorded for addressee (nothing built).
int LCMSignMsg(ObjVal* adapter, const char* addressee, const ObjVal* data, ObjVal** signedValue);
// 1 when the signature over body is accepted for the sender certificate
// (built from the attached Cert form and signature), else 0. Only the
// sender's subject and serial number are read from it: the key that checks
// the signature is one of a certificate the manager holds for that subject.
// The signed channel has already bound that subject to the origin.
int LCMVerifiesMsg(ObjVal* adapter, Certificate* sender, const ObjVal* body,
                   const Octstr* signature);
// Signature of value made with the own certificate of serial (a new Octstr),
// or null.
Octstr* LCMSign(ObjVal* adapter, const TimeVal* serial, const ObjVal* value);
int LCMVerifyCertificate(ObjVal* adapter, const Certificate* cert);
int AnyCACertificateValidates(ObjVal* adapter, const Certificate* cert);
// 2001 when the Version list holds a record for agent, else 0.
uint32_t LCMAgentVersion(ObjVal* adapter, const char* agent);

// ---- Certificate agreement (PKEP) --------------------------------------------
//
// PKEP0 comes from the own key exchange with its continuation; the managers
// then exchange PKEP1 to PKEP4 (security 1, guaranty 1) and the one that
// started calls the continuation once Incoming and Outgoing hold the agreed
// certificates. Every certificate a peer hands over for Your, Unchecked or
// Incoming must name that peer as subject; a CA certificate a peer hands over
// is kept only when it is known or a known CA certificate verifies it.
// peer is the message's source agent as dotted text; value is the request's
// value (already answered 0), which the handler may change.

// params: the PKEP0 value (copied when saved).
void ProcessPKEP0(ObjVal* adapter, const ObjVal* params);
void ProcessPKEP1(ObjVal* adapter, const char* peer, ObjVal* value);
void ProcessPKEP2(ObjVal* adapter, const char* peer, ObjVal* value);
void ProcessPKEP3(ObjVal* adapter, const char* peer, ObjVal* value);
void ProcessPKEP4(ObjVal* adapter, const char* peer, ObjVal* value);
// Saved parameters ran out of time (value [STRING peer, UINT reference]).
void ProcessPKEPExpired(ObjVal* adapter, const ObjVal* value);
// Sends PKEP1 to peer when there is a preferred own certificate: 1 sent, 0
// not.
int CreateAndSendPKEP1(ObjVal* adapter, const ObjId* peer);
// Calls the continuation saved for peer with the saved list, then forgets it.
void GoToLock(ObjVal* adapter, const char* peer);
// Reply callbacks: of PKEP1 to PKEP4, of a version probe that only records
// the version, and of the probe that PKEP0 sends.
int LCMReplyShortCallback(ObjVal* adapter, Message* reply, void* arg);
int LCMReplyVersionCallback(ObjVal* adapter, Message* reply, void* arg);
int LCMReplyPKEP0Callback(ObjVal* adapter, Message* reply, void* arg);
