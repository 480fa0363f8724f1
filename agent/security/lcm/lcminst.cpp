// Installation: the install request 261 with the password, the initial
// certification request 272 to the authority and the storing of its reply.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include "agent/security/cert/certproto.h"
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// What an installation keeps while it waits for the authority: the key, the
// sign keys of the submitted forms in order, and the 261 request to answer.
struct InstallContext {
    // Proves the initial certification: the request is built with it and the reply checked with
    // it, so it has to live until the reply is in.
    InstallKey key;
    UniquePtr<ObjVal> signKeys{_ObjValCreate()};
    // Set once the certification request has been accepted. The destructor does not free it; it is
    // either answered by the callback or deleted by DropInstallations.
    Message* request = nullptr;
    ObjVal* adapter = nullptr;
    // The destructor body runs before the members are destroyed, so the key bytes are overwritten
    // while signKeys still holds them.
    ~InstallContext() { WipeOctstrs(signKeys.get()); }
};

// Installations waiting for their reply, so that a manager that goes frees
// them and no late reply finds a freed one.
std::vector<InstallContext*> g_pending;

void forget(InstallContext* context) {
    // A context that is not in the list leaves it unchanged.
    g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), context), g_pending.end());
}

// Overwrites every text of list, so a password is gone before the request is.
void wipeStrings(ObjVal* list) {
    for (uint32_t i = 0; i < ObjValDim(list); ++i)
        if (ObjValQueryType(list, i) == OV_STRING) {
            auto* text = static_cast<char*>(list->items[i].v.p);
            // The length is taken first, since the text is empty afterwards. explicit_bzero is
            // used because a plain memset just before a free may be optimised away.
            if (text != nullptr) explicit_bzero(text, std::strlen(text));
        }
}

// The last signer algorithm the signed channel offers: name and strength.
bool signerAlgorithm(LCMState* s, const char** name, uint32_t* strength) {
    const uint32_t n = ObjValDim(s->signerAlgorithms);
    const ObjVal* pair = n > 0 ? ItemList(s->signerAlgorithms, n - 1) : nullptr;
    *name = ItemString(pair, 0);
    // An empty list, a missing name or a strength that is not an unsigned integer all give false,
    // and the installation is refused for want of a key pair.
    if (*name == nullptr || ObjValQueryType(pair, 1) != OV_UINT) return false;
    *strength = pair->items[1].v.u;
    return true;
}

std::string utcText(const TimeVal& t) {
    char text[64] = "-";
    (void)TimeValPrintTime(1, &t, nullptr, text, sizeof text);
    return text;
}

// Erases the three tables before a new installation is stored: false (event
// 82 logged, the agent stopping) when lcmcertificates could not be erased.
bool cleanupLCMDatabases(ObjVal* adapter) {
    UniquePtr<ObjVal> all{_ObjValCreate()};
    // Three empty elements stand for version, serial number and issuer left open, so the pattern
    // matches whole tables.
    for (int i = 0; i < 3; ++i) (void)ObjValExpand(all.get());
    // Goes first because it is the one erase that can stop the installation; at that point the CA
    // and sign key tables have not been touched.
    if (LCMEraseRecords(adapter, kLcmTableCerts, all.get()) != kReplyOk) {
        LogEvent(4, 32, 82, ID_LOG_LCM_CBINITCERTREQDBACCESSERR_LNG21);
        (void)std::raise(SIGINT);
        return false;
    }
    (void)LCMEraseRecords(adapter, kLcmTableCaCerts, all.get());
    (void)LCMEraseRecords(adapter, kLcmTableSignKeys, all.get());
    return true;
}

// Stores the CA CertRecs and, per submitted key, its CertRecs with one
// signkey row each. A failing store is logged as an event: the agent is left
// without what failed and must be installed again.
void storeAgentCertsSignkeys(ObjVal* adapter, const ObjVal* body, const ObjVal* signKeys) {
    if (LCMChangeRequest(adapter, kLcmTableCaCerts, ItemList(body, 0)) != kReplyOk) {
        QORTrace("LCM: Store1997CACertificateRecords: database addition error");
        LogEvent(4, 8, 95, ID_LOG_LCM_ADDCACERTDBACCESSERR_LNG21);
    }
    const ObjVal* issued = ItemList(body, 1);
    // Certificates and keys are matched by position: the records at index i were issued for the
    // key at index i. The shorter list ends the loop, so a surplus entry on either side is
    // ignored.
    for (uint32_t i = 0; i < ObjValDim(issued) && i < ObjValDim(signKeys); ++i) {
        const ObjVal* recs = ItemList(issued, i);
        const ObjVal* key = ItemList(signKeys, i);
        if (recs == nullptr || key == nullptr) continue;
        if (LCMChangeRequest(adapter, kLcmTableCerts, recs) != kReplyOk) {
            QORTrace("LCM: Store1997LCMCertificate: database addition error");
            LogEvent(4, 8, 100, ID_LOG_LCM_ADDAGENTCERTSDBACCESSERR_LNG21);
        }
        UniquePtr<ObjVal> rows{_ObjValCreate()};
        for (uint32_t j = 0; j < ObjValDim(recs); ++j) {
            const ObjVal* rec = ItemList(recs, j);
            // A record with fewer than three elements cannot supply version, serial number and
            // issuer for a sign key row.
            if (rec == nullptr || ObjValDim(rec) < 3) continue;
            ObjVal* row = ObjValExpand(rows.get());
            // The first three elements of the record and the key give a row of four, the same form
            // Store1997SignKeyOfCertificate writes. Two records for one key give two rows with the
            // same key.
            ObjValAppendPart(row, rec, 0, 3);
            ObjValGrowObjVal(row, key);
        }
        const uint32_t status = LCMChangeRequest(adapter, kLcmTableSignKeys, rows.get());
        // These rows hold copies of the sign key, apart from those LCMChangeRequest wipes itself.
        WipeOctstrs(rows.get());
        if (status != kReplyOk) {
            QORTrace("LCM: Store1997SignKeyOfCertificate: database addition error");
            LogEvent(4, 8, 105, ID_LOG_LCM_ADDAGENTKEYSDBACCESSERR_LNG21);
        }
    }
}

// Replaces the stored state by the reply's body: false when the tables could
// not be erased (the agent is stopping).
bool storeInstallation(ObjVal* adapter, const ObjVal* body, const ObjVal* signKeys) {
    LCMState* s = StateFromAdapter(adapter);
    if (!cleanupLCMDatabases(adapter)) return false;
    // Cleared after the erase has succeeded, so a refused one leaves the timers of the old
    // certificates known.
    ObjValClear(s->signerTimers);
    storeAgentCertsSignkeys(adapter, body, signKeys);
    LogEvent(4, 0, 80, ID_LOG_LCMCALLB_INITIALCERTIFICATION_SUCCESS_LNG21);
    return true;
}

void finish(ObjVal* adapter, bool installed) {
    QORTrace("LCM: Initial certification reply processed");
    LCMReadCertificates(adapter);
    // Also reached after a failed installation, when earlier certificates may still be stored.
    // With none there is nothing to renew and no timer is set.
    if (CertificateCount(MyLCMCertificates(adapter)) == 0) {
        QORTrace("LCM: Initial cert reply processed, but........");
        return;
    }
    // What was stored gets its expiry timers, as at start.
    if (installed) SetTimeoutsForCertificateExpiration(adapter);
    // The earlier renewal timers go first, or they would fire in addition to the one set next.
    RetractProtocolTimers(adapter, kLcmNewCertificate);
    TimerSetProtocolTimeoutMaybeRetract(adapter, kLcmNewCertificate, kLcmAfterInstall);
}

}  // namespace

namespace qor::lcm {

void AnswerLcmRequest(ObjVal* adapter, Message* request, uint32_t status) {
    (void)MessageRequest2Reply(request, status, nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    // An accepted reply belongs to delivery, a refused one is freed here. Either way the caller
    // must not touch request again.
    if (DispatchReply(adapter, request) != kDeliveryAccepted) MessageDelete(request);
}

bool SendLcmRequest(ObjVal* adapter, const ObjId* agent, const char* module, uint32_t command,
                    uint32_t guaranty, const ObjVal* value, ReplyCallBackFn fn, void* arg) {
    ObjVal* inner = nullptr;
    Message* m =
        NewModuleRequest(kModuleName, command, kSecurityPlain, agent, GetModule(module), &inner);
    if (m == nullptr) return false;
    // The value is added to the body that NewModuleRequest made inside the message; a null value
    // leaves the body as it was made.
    if (value != nullptr) ObjValAppend(inner, value);
    (void)MessageSetGuarantyLvl(m, guaranty);
    // The callback is registered after acceptance alone. On false it will not be called, so the
    // caller keeps responsibility for arg.
    if (DispatchRequest(adapter, m) != kDeliveryAccepted) {
        MessageDelete(m);
        return false;
    }
    (void)ReplyCallBackSet(MessageGetId(m), fn, arg);
    return true;
}

void DropInstallations(ObjVal* adapter) {
    // Walks over a copy, because forget removes entries from g_pending during the loop.
    for (InstallContext* context : std::vector<InstallContext*>(g_pending)) {
        if (context->adapter != adapter) continue;
        forget(context);
        (void)ReplyCallBackCancelOnArg(context);
        // With the callback cancelled nothing else will answer this request, so it is freed here
        // without an answer.
        MessageDelete(context->request);
        delete context;
    }
}

std::string OwnAgentText() {
    ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    return own != nullptr ? ObjIdRawString(own) : "";
}

}  // namespace qor::lcm

Message* CAInitialCertCreateRequest(const ObjId* caAgent, const ObjVal* forms, const uint8_t* key,
                                    uint32_t keyLen) {
    // Adapter and agent of the sender come first, then those of the authority. The request is
    // bound to these parties and to the key.
    const CertProtoParties parties{GetModule(kModuleName), BaselibGetAgent(BASELIB_LOCAL_AGENT),
                                   GetModule("Certificate Authority"), caAgent};
    UniquePtr<ObjVal> value{InitialCertRequestBuild(parties, forms, {key, keyLen})};
    if (!value) return nullptr;
    ObjVal* inner = nullptr;
    Message* m = NewModuleRequest(kModuleName, kInitialCertCommand, kSecurityPlain, caAgent,
                                  GetModule("Certificate Authority"), &inner);
    if (m == nullptr) return nullptr;
    ObjValAppend(inner, value.get());
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    return m;
}

int CAInitialCertProcessReply(Message* reply, const uint8_t* key, uint32_t keyLen, ObjVal** body) {
    CertProtoParties parties{};
    ObjId* srcAgent = nullptr;
    ObjId* srcAdapter = nullptr;
    ObjId* dstAgent = nullptr;
    ObjId* dstAdapter = nullptr;
    MessageGetSource(reply, &srcAgent, &srcAdapter);
    MessageGetDestination(reply, &dstAgent, &dstAdapter);
    // Taken from the reply itself, in the same order of sender and receiver, so here the authority
    // comes first and the own agent second.
    parties = {srcAdapter, srcAgent, dstAdapter, dstAgent};
    ObjVal* checked = nullptr;
    const CertProtoCheck result =
        InitialCertReplyCheck(MessageGetValue(reply), parties, {key, keyLen}, &checked);
    if (result == kCertProtoOk) {
        ConvertOnePointersToNullPointers(checked);
        // On success the checked body passes to the caller, who must free it; a caller that passes
        // null just wants the result. On failure body is not written.
        if (body != nullptr)
            *body = checked;
        else
            _ObjValDelete(checked);
    }
    return result;
}

ObjVal* CACreateCurrentPKCSSignerCertForm(const char* algorithm, const ObjVal* publicKey,
                                          uint32_t validity, uint32_t strength) {
    const std::string own = OwnAgentText();
    if (own.empty()) return nullptr;
    const TimeVal now = LcmNow();
    // The begin lies kLcmBackDating seconds in the past, so the certificate is already valid for a
    // clock that runs behind by up to that much. The end counts from now, which makes the whole
    // span kLcmBackDating plus validity.
    const TimeVal begin{now.seconds - kLcmBackDating, now.microseconds};
    const TimeVal end{now.seconds + validity, now.microseconds};
    ObjVal* form = InitialCertFormBuild(own.c_str(), algorithm, publicKey, begin, end, strength);
    if (form != nullptr)
        QORTrace("LCM: End time of generated certificate is %s", utcText(end).c_str());
    return form;
}

void InstallCert(ObjVal* adapter, Message* request) {
    QORTrace("LCM: Processing certificate installation request");
    LCMState* s = StateFromAdapter(adapter);
    if (s != nullptr && !LcmCaSpeaks2001(adapter)) ProbeLcmVersion(adapter, s->caAgent);
    auto context = std::make_unique<InstallContext>();
    ObjVal* value = MessageGetValue(request);
    const char* password = ItemString(value, 0);
    // password points into the request's value, so the key has to be derived before the texts are
    // wiped below.
    const bool wellFormed = password != nullptr && InstallKey::FromText(password, &context->key);
    // The text is not needed again: gone before anything else happens.
    wipeStrings(value);
    if (!wellFormed) {
        LogEvent(4, 8, 45, ID_LOG_LCM_PASSWORDCONTAINSNONNUMBERS_LNG21);
        AnswerLcmRequest(adapter, request, kReplyFailure);
        return;
    }
    const char* algorithm = nullptr;
    uint32_t strength = 0;
    ObjVal* signKey = nullptr;
    ObjVal* verifyKey = nullptr;
    UniquePtr<QORCryptPKCS> pkcs;
    if (s != nullptr && signerAlgorithm(s, &algorithm, &strength))
        pkcs.reset(QORCryptPKCSCreateOutgoing(algorithm));
    // pkcs is created only when s is not null, so testing pkcs first also protects the use of
    // s->generator.
    if (!pkcs || QORCryptPKCSKeyPairObjValGen(pkcs.get(), s->generator, static_cast<int>(strength),
                                              &signKey, &verifyKey) != 0) {
        LCMLog("Installation: no key pair could be made");
        AnswerLcmRequest(adapter, request, kReplyFailure);
        return;
    }
    UniquePtr<ObjVal> verify{verifyKey};
    // The context gets its own copy; the generated key is then wiped and freed, leaving this one
    // to be matched with the reply.
    ObjValGrowObjVal(context->signKeys.get(), signKey);
    WipeOctstrs(signKey);
    _ObjValDelete(signKey);

    UniquePtr<ObjVal> form{
        CACreateCurrentPKCSSignerCertForm(algorithm, verify.get(), kLcmCertValidity, strength)};
    UniquePtr<ObjVal> forms{_ObjValCreate()};
    if (form) ObjValGrowObjVal(forms.get(), form.get());
    const std::span<const uint8_t> key = context->key.Bytes();
    Message* m = form ? CAInitialCertCreateRequest(s->caAgent, forms.get(), key.data(),
                                                   static_cast<uint32_t>(key.size()))
                      : nullptr;
    // A missing form, a failed build and a refused dispatch end here together. The context is
    // still owned locally, so returning destroys it and wipes the sign key.
    if (m == nullptr || DispatchRequest(adapter, m) != kDeliveryAccepted) {
        if (m != nullptr) MessageDelete(m);
        LCMLog("Installation: the certification request could not be sent");
        AnswerLcmRequest(adapter, request, kReplyFailure);
        return;
    }
    // Until here each failure answered the request directly. From now on the answer is left to the
    // callback, which takes the released context back.
    context->request = request;
    context->adapter = adapter;
    g_pending.push_back(context.get());
    (void)ReplyCallBackSet(MessageGetId(m), CallBackInitialCertRequest, context.release());
}

int CallBackInitialCertRequest(ObjVal* adapter, Message* reply, void* arg) {
    // Takes back the ownership InstallCert released, so the context is freed on each way out.
    std::unique_ptr<InstallContext> context{static_cast<InstallContext*>(arg)};
    if (context == nullptr) return 0;
    // Taken off the list first, or DropInstallations could free the same context a second time.
    forget(context.get());
    QORTrace("LCM: Processing reply on an initial certification request");
    const uint32_t status = MessageReplyGetStatus(reply);
    const int id = static_cast<int>(MessageGetId(reply));
    uint32_t answer = kReplyOk;
    bool installed = false;
    if (status != kReplyOk) {
        LogEvent(6, 8, 90, ID_LOG_LCM_CBINITCERTREQ_REPLYERROR_LNG21, static_cast<int>(status), id);
        answer = kReplyFailure;
    } else {
        const std::span<const uint8_t> key = context->key.Bytes();
        ObjVal* body = nullptr;
        if (CAInitialCertProcessReply(reply, key.data(), static_cast<uint32_t>(key.size()),
                                      &body) != kCertProtoOk) {
            LogEvent(6, 8, 85, ID_LOG_LCM_CBINITCERTREQ_REPLYINVALID_LNG21, id);
            // A reply that fails the check is answered as not permitted, whereas an error status
            // from the authority is answered as a plain failure.
            answer = kReplyNotPermitted;
        } else {
            // Owns the checked body and frees it at the end of this block, after its rows have
            // been stored.
            UniquePtr<ObjVal> held{body};
            installed = storeInstallation(adapter, body, context->signKeys.get());
            // The agent is stopping: the request goes back as failed.
            if (!installed) answer = kReplyFailure;
        }
    }
    // The key is not needed after the check, so it is overwritten before the answer goes out.
    context->key.Wipe();
    AnswerLcmRequest(adapter, context->request, answer);
    // Destroyed before finish rereads the tables, so the sign key copies of the installation are
    // wiped by then. The request it pointed to was handed over with the answer.
    context.reset();
    finish(adapter, installed);
    return 0;
}
