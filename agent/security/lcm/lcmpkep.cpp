// Certificate agreement between the managers of two agents (PKEP). The
// manager whose key exchange asked (PKEP0) finds out whether the peer's
// manager speaks the protocol, then sends PKEP1; the peer answers with a short
// PKEP2 when their preferred certificates share an issuer, else the two find
// a pair of certificates with a common issuer and exchange the preferred ones
// under signatures (full PKEP2, PKEP3, PKEP4). The side that started hands
// control back to its key exchange through the saved continuation.
//
// A peer's word is taken only for itself: every certificate it hands over
// for Your, Unchecked or Incoming must name it as subject, and a CA
// certificate it hands over is kept only when it is known already or a known
// CA certificate verifies it. Saved parameters wait at most kLcmPkepTimeout
// seconds; the pending message they hold is freed when they go unused.
#include <initializer_list>
#include <string>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Positions in a saved entry and in the PKEP0 value.
constexpr uint32_t kEntryPeer = 0;
// An entry is a list of four items, in the order LCMAddPkepParameters writes them: peer name,
// parameter list, time-out reference and timer id. The last two begin as 0 and are filled in
// later.
constexpr uint32_t kEntryParams = 1;
constexpr uint32_t kEntryRef = 2;
constexpr uint32_t kEntryTimer = 3;
// The fewest items a PKEP0 value may have. Item 0 is the continuation that GoToLock calls, item 1
// points to the peer's ObjId and item 4 to the pending message.
constexpr uint32_t kPkep0Items = 6;
constexpr uint32_t kPkep0Peer = 1;
constexpr uint32_t kPkep0Pending = 4;

// Names the time-out timers of saved entries, unique in the process.
uint32_t g_pkepRef = 0;

// Logs "PKEPn..." now and "PKEPn." when the handler ends, whatever the
// outcome; Close logs the end early.
class Bracket {
  public:
    // Only the pointer is kept, so the name must outlive the object; the handlers pass string
    // literals.
    explicit Bracket(const char* name) : name_(name) { LCMLog("%s...", name_); }
    ~Bracket() { Close(); }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
    void Close() {
        if (name_ != nullptr) LCMLog("%s.", name_);
        // The null name marks the bracket as closed, so the destructor does not log the end a
        // second time after an early Close.
        name_ = nullptr;
    }

  private:
    const char* name_;
};

const char* typeName(int32_t type) {
    return ObjValTypeName(type);
}

// value is exactly the listed types; else why says what differs.
bool shape(const ObjVal* value, std::initializer_list<int32_t> types, std::string* why) {
    // The count is compared first, so the loop below never asks for an element that is not there.
    // A PKEP1 value with three elements where two are listed gives "expected 2 elements, found 3".
    // Positions in the other message count from 0.
    if (ObjValDim(value) != types.size()) {
        *why = "expected " + std::to_string(types.size()) + " elements, found " +
               std::to_string(ObjValDim(value));
        return false;
    }
    uint32_t i = 0;
    for (int32_t type : types) {
        const int32_t found = ObjValQueryType(value, i);
        if (found != type) {
            *why = "element " + std::to_string(i) + " is " + typeName(found) + ", not " +
                   typeName(type);
            return false;
        }
        ++i;
    }
    return true;
}

// Null unless the query finds a time. The handlers call this after shape has confirmed OV_TIME at
// the position, and rely on that.
const TimeVal* timeAt(ObjVal* value, uint32_t i) {
    TimeVal* t = nullptr;
    ObjValQueryTime(value, i, &t);
    return t;
}

Octstr* octstrAt(ObjVal* value, uint32_t i) {
    Octstr* o = nullptr;
    ObjValQueryOctstr(value, i, &o);
    return o;
}

// A certificate from a received flat form; null when it is empty, not one,
// or has no serial number.
UniquePtr<Certificate> certFrom(const ObjVal* form) {
    if (form == nullptr || ObjValDim(form) == 0) return nullptr;
    UniquePtr<Certificate> cert{CertificateFromObjVal(form)};
    // Dropping a certificate without a serial number here is what lets the handlers dereference
    // SerialNo without a test of their own.
    if (cert && cert->SerialNo == nullptr) cert.reset();
    return cert;
}

// The flat form without sign key, as certificates travel.
void growCert(ObjVal* list, const Certificate* cert) {
    UniquePtr<ObjVal> form{ObjValWithEmptySignKeyFromCertificate(cert)};
    ObjValGrowObjVal(list, form.get());
}

// The peer's certificate must be the peer's own.
bool boundTo(const Certificate* cert, const char* peer, const char* step) {
    // The comparison is exact, and a certificate with no subject at all is refused.
    if (cert->Subject != nullptr && std::string(cert->Subject) == peer) return true;
    LCMLog("%s: certificate %s from %s names %s as its subject", step, SerialText(cert).c_str(),
           peer, cert->Subject != nullptr ? cert->Subject : "nobody");
    return false;
}

// A CA certificate from a peer may join the CA list: it is known, or a known
// CA certificate verifies it.
bool acceptableCa(LCMState* s, const Certificate* ca, const char* peer, const char* step) {
    // This is a test and stores nothing: a caller that goes on passes the certificate to saveCa
    // itself.
    if (CertificateFromSerialNo(s->ca, ca->SerialNo) != nullptr) return true;
    for (uint32_t i = 0; i < CertificateCount(s->ca); ++i)
        if (CertificateVerifiesCertificate(SelectCertificate(s->ca, static_cast<int32_t>(i)), ca))
            return true;
    LCMLog("%s: CA certificate %s from %s is not verified by a known CA certificate", step,
           SerialText(ca).c_str(), peer);
    return false;
}

void saveCa(ObjVal* adapter, UniquePtr<Certificate>& ca) {
    // The result 1 means the list owns the certificate now, and release keeps it from being freed
    // twice. The caller's pointer is null afterwards, so whatever is still needed from the
    // certificate must be copied before the call.
    if (SaveOurCACertificate(adapter, ca.get()) == 1) (void)ca.release();
}

// The Your member with cert's serial number, which must be the peer's too;
// null with *refused false when there is none.
Certificate* yourCopy(LCMState* s, const Certificate* cert, const char* peer, const char* step,
                      bool* refused) {
    // There are three outcomes. A member means the certificate was stored earlier under this
    // peer's name. Null with *refused false means the serial number is new. Null with *refused
    // true means that serial number is held for another subject, and the caller must stop.
    Certificate* member = CertificateFromSerialNo(s->your, cert->SerialNo);
    *refused = member != nullptr && !boundTo(member, peer, step);
    return *refused ? nullptr : member;
}

// Incoming for the peer: cert, or the Your member with its serial number.
void setIncoming(ObjVal* adapter, UniquePtr<Certificate>& cert) {
    // Ownership passes on a result of 1, as in saveCa, so cert may be null when this returns.
    if (SetIncomingLCMCertificate(adapter, cert.get()) == 1) (void)cert.release();
}

void addToYour(LCMState* s, UniquePtr<Certificate>& cert) {
    // A duplicate is not taken, so the certificate stays with the caller's pointer and is freed
    // there.
    if (AddCertificateNoDup(s->your, cert.get()) == 1) (void)cert.release();
}

// Sends a request of the agreement to the manager of peer.
bool sendTo(ObjVal* adapter, const ObjId* peer, uint32_t command, uint32_t guaranty,
            const ObjVal* value, ReplyCallBackFn fn) {
    // NewModuleRequest points v at the new request's own value list, and the given value is
    // appended to it item by item. A null value sends the request with nothing added, as the
    // version probe does.
    ObjVal* v = nullptr;
    Message* m =
        NewModuleRequest(kModuleName, command, kSecurityPlain, peer, GetModule(kModuleName), &v);
    if (m == nullptr) return false;
    (void)MessageSetGuarantyLvl(m, guaranty);
    if (value != nullptr) ObjValAppend(v, value);
    // Until delivery is accepted the message still belongs to this function, so a refused one is
    // deleted here. The callback is registered after acceptance, so a refused request leaves none
    // behind.
    if (DispatchRequest(adapter, m) != kDeliveryAccepted) {
        MessageDelete(m);
        return false;
    }
    (void)ReplyCallBackSet(MessageGetId(m), fn, nullptr);
    return true;
}

// The form used for the PKEP2, PKEP3 and PKEP4 messages. They go out without a delivery guarantee,
// and the reply is only logged. When one is lost nothing resends it, and the starting side's saved
// entry ends through its time-out.
bool sendTo(ObjVal* adapter, const char* peer, uint32_t command, const ObjVal* value) {
    UniquePtr<ObjId> id{ObjIdCreate(peer)};
    return sendTo(adapter, id.get(), command, kGuarantyNone, value, LCMReplyShortCallback);
}

std::string sourceOf(Message* reply) {
    ObjId* agent = nullptr;
    MessageGetSource(reply, &agent, nullptr);
    return agent != nullptr ? ObjIdRawString(agent) : "";
}

// ---- The saved parameters ----

int32_t entryIndex(const LCMState* s, const char* peer) {
    // At most one entry exists for a peer, because LCMAddPkepParameters removes the old one first,
    // so the first hit is the right one. The index holds only until the next takeEntry, which
    // moves entries about.
    for (uint32_t i = 0; i < ObjValDim(s->pkepParameters); ++i) {
        const char* name = ItemString(ItemList(s->pkepParameters, i), kEntryPeer);
        if (name != nullptr && peer != nullptr && std::string(name) == peer)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// An item that is not an unsigned integer reads as 0, the same value a new entry has before its
// reference and timer id are known.
uint32_t uintAt(const ObjVal* list, uint32_t i) {
    return ObjValQueryType(list, i) == OV_UINT ? list->items[i].v.u : 0;
}

// Takes entry i out of the list: its parameters (the caller's now) and its
// timer, which goes when its id is known (else when the id comes back).
UniquePtr<ObjVal> takeEntry(ObjVal* adapter, LCMState* s, uint32_t i) {
    ObjVal* entry = ItemList(s->pkepParameters, i);
    // The parameters are copied and the timer id is read while the entry still exists; the shrink
    // below ends it.
    UniquePtr<ObjVal> params{_ObjValCreate()};
    if (const ObjVal* saved = ItemList(entry, kEntryParams); saved != nullptr)
        ObjValCpy(params.get(), saved);
    const uint32_t timer = uintAt(entry, kEntryTimer);
    // The entry trades places with the last one, and the list then drops its last item. Taking
    // entry 0 of three moves entry 2 to the front and leaves two. The order of the entries is not
    // kept, so an index from before this call may name another peer.
    ObjValSwap(s->pkepParameters, i, ObjValDim(s->pkepParameters) - 1);
    ObjValShrink(s->pkepParameters);
    // DropAllPkepParameters passes no adapter, and then the timer is left to run. When it fires,
    // ProcessPKEPExpired finds no entry with its reference and does nothing.
    if (adapter != nullptr) LCMTimerRemoveTimer(adapter, timer);
    return params;
}

// Frees the pending message that saved parameters own.
void freePending(ObjVal* params) {
    // A list that is too short or has no pointer at that position owns no message. The pointer in
    // the list is the message itself, so once it has been freed here or handed to a continuation,
    // no other holder of these parameters may free it again.
    if (ObjValDim(params) < kPkep0Items || ObjValQueryType(params, kPkep0Pending) != OV_POINTER)
        return;
    if (auto* pending = static_cast<Message*>(ItemPointer(params, kPkep0Pending));
        pending != nullptr)
        MessageDelete(pending);
}

int timerSetCallback(ObjVal* adapter, Message* reply, void* arg) {
    // The argument is the reference number itself packed into a pointer, not an address. The entry
    // may be replaced or removed before the reply arrives, and a number can still be compared
    // then.
    const auto ref = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    ObjVal* value = MessageGetValue(reply);
    const uint32_t n = ObjValDim(value);
    if (MessageReplyGetStatus(reply) != kReplyOk || n == 0 ||
        ObjValQueryType(value, n - 1) != OV_UINT)
        return 0;
    // The timer's id is the last item of the reply's value. A failed reply or one without an
    // unsigned integer there has already returned, since there is no id to store or remove.
    const uint32_t id = value->items[n - 1].v.u;
    LCMState* s = StateFromAdapter(adapter);
    if (s != nullptr) {
        for (uint32_t i = 0; i < ObjValDim(s->pkepParameters); ++i) {
            ObjVal* entry = ItemList(s->pkepParameters, i);
            // The search goes by reference and not by peer. If the peer's entry was replaced in
            // the meantime it carries a newer reference, so this id falls through to the removal
            // below and does not end up in the wrong entry.
            if (uintAt(entry, kEntryRef) != ref) continue;
            ObjValUpdateUInt(entry, kEntryTimer, id);
            return 0;
        }
    }
    // The parameters went before the timer's id came back.
    LCMTimerRemoveTimer(adapter, id);
    return 0;
}

// The time-out of the saved entry of peer, under a new reference.
void armTimeout(ObjVal* adapter, ObjVal* entry, const char* peer) {
    // The counter is raised before use, so the first reference is 1 and does not match the 0 that
    // a new entry holds. Re-arming for the same peer gives a new number, which makes an older
    // timer recognisable as stale.
    const uint32_t ref = ++g_pkepRef;
    ObjValUpdateUInt(entry, kEntryRef, ref);
    QORTrace("LCM: Setting %u seconds timer for protocol %u timeout", kLcmPkepTimeout,
             static_cast<uint32_t>(kLcmPkepExpired));
    ObjVal* v = nullptr;
    // The timer module of the local agent gets the request. The id needed to cancel the timer
    // comes back in the reply, which is why timerSetCallback has to finish the entry.
    Message* m = NewModuleRequest(kModuleName, kTimerSetNoSkip, kSecuritySigned,
                                  BaselibGetAgent(BASELIB_LOCAL_AGENT), GetModule("timer"), &v);
    if (m == nullptr) return;
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    const TimeVal delay{LCMTimerDelay(kLcmPkepTimeout), 0};
    ObjValGrowTime(v, &delay);
    ObjValGrowUInt(v, 1);
    ObjValGrowUInt(v, kLcmPkepExpired);
    // The argument list carries the peer name and the reference, in the order in which
    // ProcessPKEPExpired reads them back as items 0 and 1.
    ObjVal* argument = ObjValExpand(v);
    ObjValGrowString(argument, peer);
    ObjValGrowUInt(argument, ref);
    if (DispatchRequest(adapter, m) != kDeliveryAccepted) {
        MessageDelete(m);
        return;
    }
    (void)ReplyCallBackSet(MessageGetId(m), timerSetCallback,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(ref)));
}

}  // namespace

// ---- Parameter store -----------------------------------------------------------

ObjVal* LCMFindPkepParameters(ObjVal* adapter, const char* peer) {
    // The list returned still belongs to the store. It is valid until the peer's entry is
    // replaced, deleted or taken by GoToLock, so callers must not free it or keep it.
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return nullptr;
    const int32_t i = entryIndex(s, peer);
    return i < 0 ? nullptr
                 : ItemList(ItemList(s->pkepParameters, static_cast<uint32_t>(i)), kEntryParams);
}

// The store takes over the pending message inside params. Any older entry for the peer is deleted
// first, along with its own pending message and timer. For that reason params must not be the list
// LCMFindPkepParameters returned for the same peer: it would be gone before it could be copied.
void LCMAddPkepParameters(ObjVal* adapter, const char* peer, const ObjVal* params) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || peer == nullptr || params == nullptr) return;
    (void)LCMDeletePkepParameters(adapter, peer);
    ObjVal* entry = ObjValExpand(s->pkepParameters);
    ObjValGrowString(entry, peer);
    ObjValGrowObjVal(entry, params);
    // Reference and timer id start as 0: armTimeout fills in the first, and timerSetCallback the
    // second once the timer module has replied.
    ObjValGrowUInt(entry, 0);
    ObjValGrowUInt(entry, 0);
}

// Returns 0 when an entry was removed and 1 when there was none. The pending message is freed with
// it, so this ends an agreement without resuming the key exchange; GoToLock is the way to hand the
// message on.
int LCMDeletePkepParameters(ObjVal* adapter, const char* peer) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return 1;
    const int32_t i = entryIndex(s, peer);
    if (i < 0) return 1;
    UniquePtr<ObjVal> params = takeEntry(adapter, s, static_cast<uint32_t>(i));
    freePending(params.get());
    return 0;
}

namespace qor::lcm {

void DropAllPkepParameters(LCMState* s) {
    // Entry 0 is taken each time because takeEntry refills that place from the end, so the loop
    // runs until the list is empty.
    while (ObjValDim(s->pkepParameters) > 0) {
        UniquePtr<ObjVal> params = takeEntry(nullptr, s, 0);
        freePending(params.get());
    }
}

}  // namespace qor::lcm

// ---- Versions ----------------------------------------------------------------

void qor::LcmRecordVersion(ObjVal* adapter, const char* agent) {
    // The version list reuses the certificate type as a record in which Subject and Version are
    // set here. A known agent's record is updated in place, so repeated messages from one peer do
    // not lengthen the list.
    Certificates* versions = VersionCertificates(adapter);
    if (versions == nullptr || agent == nullptr) return;
    if (Certificate* known = CertificateFromSubject(versions, agent); known != nullptr) {
        // The old version is freed before the pointer is overwritten, because the record owns it.
        DeleteVersion(known->Version);
        known->Version = VersionCopy(&kLcmVersion2001);
        return;
    }
    Certificate* record = NewCertificate();
    record->Subject = SubjectCopy(agent);
    record->Version = VersionCopy(&kLcmVersion2001);
    AddCertificate(versions, record);
}

bool qor::LcmIs2001Peer(ObjVal* adapter, const char* agent) {
    if (agent == nullptr) return false;
    ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    // The own agent counts without a record, so an agreement with itself skips the probe.
    if (own != nullptr && std::string(ObjIdRawString(own)) == agent) return true;
    const Certificate* record = CertificateFromSubject(VersionCertificates(adapter), agent);
    // A missing record, a missing version, 0 and 1997 all mean no; a record with another version
    // means yes.
    return record != nullptr && record->Version != nullptr && *record->Version != 0 &&
           *record->Version != 1997;
}

// The caller's callback decides what the answer leads to: LCMReplyVersionCallback just records the
// version, while LCMReplyPKEP0Callback also carries the waiting agreement on. A failed send is not
// reported, and a saved entry then waits for its time-out.
void qor::LcmSendVersionProbe(ObjVal* adapter, const ObjId* agent, ReplyCallBackFn fn) {
    (void)sendTo(adapter, agent, kLcmVersionProbe, kGuarantyMinimal, nullptr, fn);
}

int LCMReplyShortCallback(ObjVal*, Message* reply, void*) {
    const std::string from = sourceOf(reply);
    QORTrace("LCM: Request received and reply sent back by LCM of %s", from.c_str());
    // An unknown command is traced and nothing more; the version record and the saved parameters
    // stay as they are.
    if (MessageReplyGetStatus(reply) == kReplyUnknownCommand)
        QORTrace("LCM: Received illegal command reply from %s", from.c_str());
    return 0;
}

int LCMReplyVersionCallback(ObjVal* adapter, Message* reply, void*) {
    // Only a kReplyOk answer shows that the peer knows the probe, so other statuses leave the
    // records alone.
    if (MessageReplyGetStatus(reply) == kReplyOk)
        LcmRecordVersion(adapter, sourceOf(reply).c_str());
    return 0;
}

int LCMReplyPKEP0Callback(ObjVal* adapter, Message* reply, void*) {
    const std::string peer = sourceOf(reply);
    // The entry may have timed out or been taken while the probe was under way. Without it there
    // is no key exchange to resume, so the late answer is dropped before its status is read.
    if (LCMFindPkepParameters(adapter, peer.c_str()) == nullptr) {
        LCMLog("Received version reply of %s, but lost its Lock state", peer.c_str());
        return 0;
    }
    // Two statuses move the agreement on. With another status the entry stays where it is until
    // its time-out removes it.
    const uint32_t status = MessageReplyGetStatus(reply);
    if (status == kReplyOk) {
        LcmRecordVersion(adapter, peer.c_str());
        ObjId* agent = nullptr;
        MessageGetSource(reply, &agent, nullptr);
        // The result 1 means PKEP1 was sent and the PKEP0 step is over. Otherwise the closing line
        // is not logged and the saved entry is left to its time-out.
        if (CreateAndSendPKEP1(adapter, agent) == 1) LCMLog("PKEP0.");
    } else if (status == kReplyUnknownCommand) {
        // An older manager: no agreement, the key exchange goes on at once.
        GoToLock(adapter, peer.c_str());
        LCMLog("PKEP0.");
    }
    return 0;
}

// ---- The agreement -------------------------------------------------------------

void GoToLock(ObjVal* adapter, const char* peer) {
    LCMState* s = StateFromAdapter(adapter);
    const int32_t i = s != nullptr ? entryIndex(s, peer) : -1;
    // This is also the normal end for an agreement that saved nothing, such as the one takeNcp4
    // starts with the authority after a renewal.
    if (i < 0) {
        QORTrace("LCM: Did not go to Lock");
        return;
    }
    QORTrace("LCM: GoToLock");
    // The entry leaves the store and its timer is cancelled before the continuation runs. A second
    // call for the same peer therefore finds nothing, and the continuation may save new parameters
    // for that peer.
    UniquePtr<ObjVal> params = takeEntry(adapter, s, static_cast<uint32_t>(i));
    // Only a known continuation was saved; it takes over the pending message.
    void* fn = ItemPointer(params.get(), 0);
    // The pointer comes out of a stored list, so it is checked against the known continuations
    // before it is called. If it is not one of them, nobody else will take the pending message and
    // it is freed here.
    if (!LcmKnownContinuation(fn)) {
        freePending(params.get());
        return;
    }
    // The list is freed when this function returns, so the continuation may take the pending
    // message but must not keep the list.
    reinterpret_cast<LcmContinuation>(fn)(params.get());
}

void ProcessPKEP0(ObjVal* adapter, const ObjVal* params) {
    // No Bracket is used because the step can outlast this call: after a probe,
    // LCMReplyPKEP0Callback logs the closing line.
    LCMLog("PKEP0...");
    if (ObjValDim(params) == 0) {
        LCMLog("PKEP0: Empty PKEP parameters");
        return;
    }
    // A value with one to five items is too short to hold the saved state, so it is ignored and
    // nothing is stored.
    if (ObjValDim(params) < kPkep0Items) {
        LCMLog("PKEP0: Restart ignored");
        return;
    }
    auto* peerId = ObjValQueryType(params, kPkep0Peer) == OV_POINTER
                       ? static_cast<ObjId*>(ItemPointer(params, kPkep0Peer))
                       : nullptr;
    if (peerId == nullptr || ObjValQueryType(params, kPkep0Pending) != OV_POINTER) {
        LCMLog("PKEP0: Lock state incorrectly formatted");
        // freePending wants a list it may modify and params is const, so it gets a copy. If the
        // peer pointer was the bad item, the pending message is still freed through it; if the
        // pending item is no pointer, freePending does nothing.
        UniquePtr<ObjVal> refused{_ObjValCreate()};
        ObjValCpy(refused.get(), params);
        freePending(refused.get());
        return;
    }
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    const std::string peer = ObjIdRawString(peerId);
    if (LCMFindPkepParameters(adapter, peer.c_str()) != nullptr)
        QORTrace("LCM: PKEP0: Replacing Lock state of %s", peer.c_str());
    else
        QORTrace("LCM: PKEP0: Storing Lock state for %s", peer.c_str());
    // From here on the store owns the pending message, and each later way out goes through
    // GoToLock or LCMDeletePkepParameters.
    LCMAddPkepParameters(adapter, peer.c_str(), params);
    // Looked up again because adding replaces the peer's old entry and can change positions. The
    // time-out is requested before anything is sent to the peer, so a silent peer cannot hold the
    // key exchange for good.
    const int32_t i = entryIndex(s, peer.c_str());
    if (i >= 0)
        armTimeout(adapter, ItemList(s->pkepParameters, static_cast<uint32_t>(i)), peer.c_str());

    // With a version on record PKEP1 goes out at once. Otherwise the probe is sent first, and its
    // callback sends PKEP1 or, for an older manager, goes straight to GoToLock.
    if (LcmIs2001Peer(adapter, peer.c_str())) {
        if (CreateAndSendPKEP1(adapter, peerId) == 1) LCMLog("PKEP0.");
        return;
    }
    QORTrace("LCM: Sending a request for the LCM version of %s", peer.c_str());
    LcmSendVersionProbe(adapter, peerId, LCMReplyPKEP0Callback);
}

void ProcessPKEPExpired(ObjVal* adapter, const ObjVal* value) {
    LCMState* s = StateFromAdapter(adapter);
    const char* peer = ItemString(value, 0);
    if (s == nullptr || peer == nullptr || ObjValQueryType(value, 1) != OV_UINT) return;
    const int32_t i = entryIndex(s, peer);
    if (i < 0) return;
    ObjVal* entry = ItemList(s->pkepParameters, static_cast<uint32_t>(i));
    // If the entry had reference 5 when its timer was set and was then replaced, it now has a
    // higher one, say 6. The old timer arrives with 5, does not match, and the newer entry lives
    // on.
    if (uintAt(entry, kEntryRef) != value->items[1].v.u) return;  // replaced since
    ObjValUpdateUInt(entry, kEntryTimer, 0);                      // it has fired
    QORTrace("LCM: Certificate agreement with %s given up", peer);
    (void)LCMDeletePkepParameters(adapter, peer);
}

// Returns 1 when the message was accepted for delivery and 0 otherwise, including when the state,
// the peer or a preferred certificate is missing. It does not touch the saved parameters, so it
// also serves agreements that no key exchange is waiting for.
int CreateAndSendPKEP1(ObjVal* adapter, const ObjId* peer) {
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr || peer == nullptr) return 0;
    Certificate* preferred = MyLatestLCMCertificate(adapter);
    if (preferred == nullptr) return 0;
    // The value has two items: the list of this agent's currently valid certificates, then the
    // preferred one. ProcessPKEP1 checks for exactly this shape. The list gives the peer something
    // to search when the preferred certificates have different issuers.
    UniquePtr<ObjVal> value{_ObjValCreate()};
    UniquePtr<ObjVal> valid{ObjValFromCurrentlyValidCertificates(s->my, s->ca)};
    ObjValGrowObjVal(value.get(), valid.get());
    growCert(value.get(), preferred);
    UniquePtr<ObjId> to{ObjIdCreate(nullptr)};
    (void)ObjIdCpy(to.get(), peer);
    QORTrace("LCM: Sending PKEP1 message to %s", ObjIdRawString(to.get()));
    return sendTo(adapter, to.get(), kLcmPkep1, kGuarantyNone, value.get(), LCMReplyShortCallback)
               ? 1
               : 0;
}

void ProcessPKEP1(ObjVal* adapter, const char* peer, ObjVal* value) {
    Bracket bracket("PKEP1");
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    // Done before the shape check, so that null placeholders already show as pointers when the
    // types are compared.
    ConvertOnePointersToNullPointers(value);
    std::string why;
    if (!shape(value, {OV_OBJVAL, OV_OBJVAL}, &why)) {
        LCMLog("PKEP1 from %s: %s", peer, why.c_str());
        return;
    }
    ObjVal* list = ItemList(value, 0);
    if (ObjValDim(list) == 0) {
        LCMLog("PKEP1 message from %s contains NULL certificates", peer);
        return;
    }
    // Despite its name, ca is the sender's preferred certificate and not one of a certificate
    // authority. In the same way cb below is this agent's own preferred certificate, and the pair
    // cj and ck is theirs and ours.
    UniquePtr<Certificate> ca = certFrom(ItemList(value, 1));
    UniquePtr<Certificates> theirs{CertificatesFromObjVal(list)};
    // If three forms came in and two certificates came out, 2 differs from 3 and the whole message
    // is refused, so an unreadable member is not skipped in silence.
    if (!ca || CertificateCount(theirs.get()) != ObjValDim(list)) {
        LCMLog("PKEP1 message from %s contains a NULL certificate", peer);
        return;
    }
    for (uint32_t i = 0; i < CertificateCount(theirs.get()); ++i)
        if (SelectCertificate(theirs.get(), static_cast<int32_t>(i))->SerialNo == nullptr) {
            LCMLog("PKEP1 message from %s contains a NULL certificate", peer);
            return;
        }
    // All certificates are checked for the sender's name before anything is recorded. One that
    // names somebody else stops the message with Unchecked and the version list unchanged.
    if (!boundTo(ca.get(), peer, "PKEP1")) return;
    for (uint32_t i = 0; i < CertificateCount(theirs.get()); ++i)
        if (!boundTo(SelectCertificate(theirs.get(), static_cast<int32_t>(i)), peer, "PKEP1"))
            return;

    LcmRecordVersion(adapter, peer);
    Certificate* cb = MyLatestLCMCertificate(adapter);
    if (cb == nullptr) return;

    for (uint32_t i = 0; i < CertificateCount(theirs.get()); ++i) {
        const Certificate* c = SelectCertificate(theirs.get(), static_cast<int32_t>(i));
        const std::string serial = SerialText(c);
        if (CertificateFromSerialNo(s->your, c->SerialNo) != nullptr ||
            CertificateFromSerialNo(s->unchecked, c->SerialNo) != nullptr) {
            QORTrace("LCM: StoreYourCertificates: certificate %s already stored", serial.c_str());
            continue;
        }
        QORTrace("LCM: StoreYourCertificates: stored certificate %s", serial.c_str());
        // Kept in Unchecked because nothing has verified it yet. A copy goes in, since theirs
        // frees its own members when the handler returns.
        AddCertificate(s->unchecked, CertificateCopy(c));
    }

    // The short way: both preferred certificates come from the same CA certificate, so each side
    // can check the other's without being sent a further one. If either lacks an issuer serial
    // number, the search below is used.
    if (ca->IssuerSerialNo != nullptr && cb->IssuerSerialNo != nullptr &&
        EqualSerialNumbers(ca->IssuerSerialNo, cb->IssuerSerialNo)) {
        const std::string caSerial = SerialText(ca.get());
        QORTrace("LCM: PKEP1: Messages to %s will be signed with certificate Cb=%s", peer,
                 SerialText(cb).c_str());
        QORTrace("LCM: PKEP1: Messages from %s will be verified with certificate Ca=%s", peer,
                 caSerial.c_str());
        bool refused = false;
        Certificate* known = yourCopy(s, ca.get(), peer, "PKEP1", &refused);
        if (refused) return;
        if (known != nullptr) {
            QORTrace("LCM: PKEP1: Certificate Ca=%s of %s has been verified before",
                     caSerial.c_str(), peer);
        } else {
            QORTrace("LCM: PKEP1: Verifying certificate Ca=%s of %s", caSerial.c_str(), peer);
            // A certificate already in Your under the peer's name is not verified again. A new one
            // has to pass here before it can become Incoming.
            if (LCMVerifyCertificate(adapter, ca.get()) == 0) {
                LCMLog("PKEP1: Invalid certificate Ca=%s of %s", caSerial.c_str(), peer);
                return;
            }
        }
        // Copied now because setIncoming may release ca, and the reply still needs the serial
        // number.
        const TimeVal caSerialNo = *ca->SerialNo;
        if (known != nullptr)
            (void)SetIncomingLCMCertificate(adapter, known);
        else
            setIncoming(adapter, ca);
        (void)SetOutgoingLCMCertificate(adapter, cb, peer);
        // The short PKEP2 has two items, our preferred certificate and the serial number of the
        // one just accepted. ProcessPKEP2 recognises it by that count.
        UniquePtr<ObjVal> pkep2{_ObjValCreate()};
        growCert(pkep2.get(), cb);
        ObjValGrowTime(pkep2.get(), &caSerialNo);
        QORTrace("LCM: PKEP1: Immediate match found. Sending PKEP2 message to %s", peer);
        (void)sendTo(adapter, peer, kLcmPkep2, pkep2.get());
        return;
    }

    QORTrace("LCM: PKEP1: No immediate match found.");
    // Sorting puts the latest begin time last, so the loops below, which run backwards, try the
    // newest certificates first. The sort of s->my changes the order of the shared list itself.
    SortByBeginTime(theirs.get());
    SortByBeginTime(s->my);
    Certificate* cj = nullptr;
    Certificate* ck = nullptr;
    // The decrement inside the condition visits 2, 1, 0 for three members and nothing for an empty
    // list, without the unsigned index running below zero in the body. The peer's certificates
    // lead: if theirs began at 10 under issuer X and 20 under Y, and ours at 30 under X and 15
    // under Y, the pair chosen is 20 and 15.
    for (uint32_t i = CertificateCount(theirs.get()); i-- > 0 && cj == nullptr;) {
        Certificate* c = SelectCertificate(theirs.get(), static_cast<int32_t>(i));
        if (CurrentlyValid(c, s->ca) == 0 || c->IssuerSerialNo == nullptr) continue;
        for (uint32_t j = CertificateCount(s->my); j-- > 0;) {
            Certificate* k = SelectCertificate(s->my, static_cast<int32_t>(j));
            if (CurrentlyValid(k, s->ca) == 0 || k->IssuerSerialNo == nullptr ||
                !EqualSerialNumbers(k->IssuerSerialNo, c->IssuerSerialNo))
                continue;
            cj = c;
            ck = k;
            // This leaves the inner loop, and the test of cj in the outer condition then ends the
            // search with the first pair found.
            break;
        }
    }
    if (cj == nullptr) {
        LCMLog("PKEP1: no matching LCM certificate found for %s", peer);
        return;
    }
    const std::string cjSerial = SerialText(cj);
    // A shared issuer serial number is just a number in both certificates. The CA certificate it
    // names must also be held here before Cj is verified.
    if (CertificateFromSerialNo(s->ca, cj->IssuerSerialNo) == nullptr) {
        LCMLog(
            "PKEP1: no matching CA certificate found for %s; serial number is %s; CA certificate "
            "serial number is %s",
            peer, cjSerial.c_str(), SerialText(cj->IssuerSerialNo).c_str());
        return;
    }
    QORTrace("LCM: PKEP1: Verifying certificate Cj=%s of %s", cjSerial.c_str(), peer);
    if (LCMVerifyCertificate(adapter, cj) == 0) {
        LCMLog("PKEP1: Invalid certificate Cj=%s of %s", cjSerial.c_str(), peer);
        return;
    }
    bool refused = false;
    // ProcessPKEP3 looks Cj up in Your by serial number to check the peer's signature, so it must
    // be stored before PKEP2 goes out. A copy is stored because cj belongs to theirs.
    if (yourCopy(s, cj, peer, "PKEP1", &refused) == nullptr && !refused) {
        UniquePtr<Certificate> copy{CertificateCopy(cj)};
        addToYour(s, copy);
    }
    if (refused) return;
    // The two preferred certificates did not share an issuer, so the CA certificate behind ours
    // travels along for the peer to judge.
    const Certificate* cbCa = CertificateFromSerialNo(s->ca, cb->IssuerSerialNo);
    if (cbCa == nullptr) {
        LCMLog("PKEP1: Certificate Cx with serial number %s unknown",
               SerialText(cb->IssuerSerialNo).c_str());
        return;
    }
    // The signed part holds Cj's serial number, our preferred certificate and its CA certificate,
    // the order fullPkep2 checks. Naming Cj tells the peer which of its certificates to sign PKEP3
    // with.
    UniquePtr<ObjVal> tuple{_ObjValCreate()};
    ObjValGrowTime(tuple.get(), cj->SerialNo);
    growCert(tuple.get(), cb);
    growCert(tuple.get(), cbCa);
    QORTrace("LCM: Signing PKEP2 message for %s", peer);
    // Signed under Ck, whose issuer the peer shares, so the peer can verify Ck first and then this
    // signature with it. Without a signature nothing is sent.
    UniquePtr<Octstr> signature{LCMSign(adapter, ck->SerialNo, tuple.get())};
    if (!signature) return;
    UniquePtr<ObjVal> pkep2{_ObjValCreate()};
    // Ck travels outside the signed tuple, because the receiver needs it to verify that tuple.
    growCert(pkep2.get(), ck);
    ObjValGrowObjVal(pkep2.get(), tuple.get());
    ObjValGrowOctstr(pkep2.get(), signature.get());
    QORTrace("LCM: Sending PKEP2 message to %s", peer);
    (void)sendTo(adapter, peer, kLcmPkep2, pkep2.get());
}

namespace {

// Ends the short way on the starting side. Incoming and Outgoing are set after the peer's
// certificate is accepted and our own is found, so a refused message leaves both as they were.
void shortPkep2(ObjVal* adapter, LCMState* s, const char* peer, ObjVal* value, Bracket& bracket) {
    // After the conversion a null shows as a pointer, so an empty serial number gets its own log
    // line before the general shape check.
    if (ObjValQueryType(value, 1) == OV_POINTER) {
        LCMLog("PKEP2 message from %s contains an empty serial number", peer);
        return;
    }
    std::string why;
    if (!shape(value, {OV_OBJVAL, OV_TIME}, &why)) {
        QORTrace("LCM: fast PKEP2 from %s: %s", peer, why.c_str());
        return;
    }
    UniquePtr<Certificate> cb = certFrom(ItemList(value, 0));
    if (!cb) {
        LCMLog("PKEP2 message from %s contains an empty certificate", peer);
        return;
    }
    if (!boundTo(cb.get(), peer, "PKEP2")) return;
    const std::string cbSerial = SerialText(cb.get());
    bool refused = false;
    Certificate* known = yourCopy(s, cb.get(), peer, "PKEP2", &refused);
    if (refused) return;
    if (known != nullptr) {
        QORTrace("LCM: PKEP2: Certificate %s of %s has been verified before", cbSerial.c_str(),
                 peer);
    } else {
        QORTrace("LCM: PKEP2: Verifying certificate %s of %s", cbSerial.c_str(), peer);
        if (LCMVerifyCertificate(adapter, cb.get()) == 0) {
            LCMLog("PKEP2: Invalid certificate %s of %s", cbSerial.c_str(), peer);
            return;
        }
    }
    const TimeVal* serial = timeAt(value, 1);
    // The serial number names which of our certificates the peer has accepted. It must be in My,
    // because it becomes the one that signs messages to that peer.
    Certificate* own = CertificateFromSerialNo(s->my, serial);
    if (own == nullptr) {
        LCMLog("PKEP2: Ca = %s not found", SerialText(serial).c_str());
        return;
    }
    if (known != nullptr)
        (void)SetIncomingLCMCertificate(adapter, known);
    else
        setIncoming(adapter, cb);
    (void)SetOutgoingLCMCertificate(adapter, own, peer);
    // Closed by hand so that the end of PKEP2 is logged before the continuation runs and logs
    // lines of its own.
    bracket.Close();
    GoToLock(adapter, peer);
}

// Tells an empty item from one of the wrong type, so the log can say which part is missing. A
// null, a list without items and an octet string of length 0 count as empty; other types are left
// to the shape check.
bool emptyItem(ObjVal* value, uint32_t i) {
    switch (ObjValQueryType(value, i)) {
        case OV_POINTER:
            return true;
        case OV_OBJVAL:
            return ObjValDim(ItemList(value, i)) == 0;
        case OV_OCTSTR:
            return OctstrGetLen(octstrAt(value, i)) <= 0;
        default:
            return false;
    }
}

void fullPkep2(ObjVal* adapter, LCMState* s, const char* peer, ObjVal* value) {
    bool empty = false;
    const char* const kEmpty[] = {"Ck", "tuple", "signature"};
    // Bounded by the real number of items: a value with one item has just Ck examined, and shape
    // then reports the wrong count. The loop goes on after a hit, so each empty part gets its own
    // line.
    for (uint32_t i = 0; i < 3 && i < ObjValDim(value); ++i)
        if (emptyItem(value, i)) {
            LCMLog("PKEP2 from %s: %s is empty", peer, kEmpty[i]);
            empty = true;
        }
    if (empty) return;
    std::string why;
    if (!shape(value, {OV_OBJVAL, OV_OBJVAL, OV_OCTSTR}, &why)) {
        QORTrace("LCM: PKEP2 from %s: %s", peer, why.c_str());
        return;
    }
    UniquePtr<Certificate> ck = certFrom(ItemList(value, 0));
    if (!ck) {
        LCMLog("PKEP2: Certificate Ck of %s does not have the right format", peer);
        return;
    }
    if (!boundTo(ck.get(), peer, "PKEP2")) return;
    const std::string ckSerial = SerialText(ck.get());
    QORTrace("LCM: PKEP2: Verifying certificate %s of %s", ckSerial.c_str(), peer);
    // The order matters: Ck is verified, then the signature with Ck, and only then is the tuple
    // opened. Reading the tuple earlier would mean acting on data nobody has vouched for.
    if (LCMVerifyCertificate(adapter, ck.get()) == 0) {
        LCMLog("PKEP2: Invalid certificate %s of %s", ckSerial.c_str(), peer);
        return;
    }
    ObjVal* tuple = ItemList(value, 1);
    QORTrace("LCM: PKEP2: Verifying message from %s", peer);
    if (ObjValVerify(ck.get(), tuple, octstrAt(value, 2)) != 1) {
        LCMLog("PKEP2: Invalid signature of message from %s", peer);
        return;
    }
    if (!shape(tuple, {OV_TIME, OV_OBJVAL, OV_OBJVAL}, &why)) {
        LCMLog("PKEP2: %s", why.c_str());
        return;
    }
    UniquePtr<Certificate> cb = certFrom(ItemList(tuple, 1));
    UniquePtr<Certificate> cbCa = certFrom(ItemList(tuple, 2));
    if (!cb || !cbCa) {
        LCMLog("PKEP2: %s", "a certificate of the tuple does not have the right format");
        return;
    }
    bool refused = false;
    // Being signed by the peer is not enough: Cb must name the peer, and its CA certificate must
    // be known here or verified by a known one, before either is stored.
    if (!boundTo(cb.get(), peer, "PKEP2") || !acceptableCa(s, cbCa.get(), peer, "PKEP2")) return;
    (void)yourCopy(s, ck.get(), peer, "PKEP2", &refused);
    // The two yourCopy calls are made just for their refusal: a serial number already held for
    // another subject stops the message before Your is changed.
    if (!refused) (void)yourCopy(s, cb.get(), peer, "PKEP2", &refused);
    if (refused) return;

    // Taken before addToYour, which may release cb and leave the pointer null.
    const TimeVal cbSerialNo = *cb->SerialNo;
    addToYour(s, ck);
    // ProcessPKEP4 finds Cb in Your by its serial number, so it has to be stored in this step.
    addToYour(s, cb);
    saveCa(adapter, cbCa);

    Certificate* ca = MyLatestLCMCertificate(adapter);
    if (ca == nullptr) {
        LCMLog("PKEP2: Current certificate is NULL...");
        return;
    }
    const TimeVal* cjSerial = timeAt(tuple, 0);
    // Cj is the certificate of ours that the peer verified during PKEP1. It signs PKEP3, since the
    // peer does not yet hold our preferred one.
    Certificate* cj = CertificateFromSerialNo(s->my, cjSerial);
    if (cj == nullptr) {
        LCMLog("PKEP2: Certificate Cj with serial number %s unknown", SerialText(cjSerial).c_str());
        return;
    }
    const Certificate* caCa = CertificateFromSerialNo(s->ca, ca->IssuerSerialNo);
    if (caCa == nullptr) {
        LCMLog("PKEP2: Certificate Cx with serial number %s unknown",
               SerialText(ca->IssuerSerialNo).c_str());
        return;
    }
    // The mirror image of the PKEP2 tuple: the peer's preferred serial number as confirmation,
    // then our preferred certificate with its CA certificate.
    UniquePtr<ObjVal> pkep3Tuple{_ObjValCreate()};
    ObjValGrowTime(pkep3Tuple.get(), &cbSerialNo);
    growCert(pkep3Tuple.get(), ca);
    growCert(pkep3Tuple.get(), caCa);
    QORTrace("LCM: Signing PKEP3 message for %s", peer);
    UniquePtr<Octstr> signature{LCMSign(adapter, cj->SerialNo, pkep3Tuple.get())};
    if (!signature) return;
    UniquePtr<ObjVal> pkep3{_ObjValCreate()};
    // The serial number is enough to name the signer here, because the peer stored Cj in Your
    // before it sent PKEP2.
    ObjValGrowTime(pkep3.get(), cj->SerialNo);
    ObjValGrowObjVal(pkep3.get(), pkep3Tuple.get());
    ObjValGrowOctstr(pkep3.get(), signature.get());
    QORTrace("LCM: Sending PKEP3 message to %s", peer);
    (void)sendTo(adapter, peer, kLcmPkep3, pkep3.get());
}

}  // namespace

void ProcessPKEP2(ObjVal* adapter, const char* peer, ObjVal* value) {
    Bracket bracket("PKEP2");
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    ConvertOnePointersToNullPointers(value);
    LcmRecordVersion(adapter, peer);
    // The number of items tells the two forms apart. Counts other than two go to fullPkep2, whose
    // shape check then refuses those that are not three.
    if (ObjValDim(value) == 2)
        shortPkep2(adapter, s, peer, value, bracket);
    else
        fullPkep2(adapter, s, peer, value);
}

void ProcessPKEP3(ObjVal* adapter, const char* peer, ObjVal* value) {
    Bracket bracket("PKEP3");
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    ConvertOnePointersToNullPointers(value);
    std::string why;
    if (!shape(value, {OV_TIME, OV_OBJVAL, OV_OCTSTR}, &why)) {
        LCMLog("PKEP3 from %s: %s", peer, why.c_str());
        return;
    }
    const TimeVal* cjSerial = timeAt(value, 0);
    // Cj is expected in Your from ProcessPKEP1. A PKEP3 that does not follow such a PKEP1 and
    // names an unknown serial number ends here.
    Certificate* cj = CertificateFromSerialNo(s->your, cjSerial);
    if (cj == nullptr) {
        LCMLog("PKEP3: Certificate Cj with serial number %s unknown", SerialText(cjSerial).c_str());
        return;
    }
    // Your holds certificates of many peers, and the message picks one by serial number. This
    // keeps it from naming one that belongs to another agent.
    if (!boundTo(cj, peer, "PKEP3")) return;
    ObjVal* tuple = ItemList(value, 1);
    QORTrace("LCM: PKEP3: Verifying message from %s", peer);
    // Anything but 1 is a failure. The tuple's items are read after this point and not before.
    if (ObjValVerify(cj, tuple, octstrAt(value, 2)) != 1) {
        LCMLog("PKEP3: Invalid signature of message from %s", peer);
        return;
    }
    if (!shape(tuple, {OV_TIME, OV_OBJVAL, OV_OBJVAL}, &why)) {
        LCMLog("PKEP3: tuple of message from %s: %s", peer, why.c_str());
        return;
    }
    UniquePtr<Certificate> ca = certFrom(ItemList(tuple, 1));
    UniquePtr<Certificate> caCa = certFrom(ItemList(tuple, 2));
    if (!ca || !caCa) {
        LCMLog("PKEP3: tuple of message from %s: %s", peer,
               "a certificate does not have the right format");
        return;
    }
    bool refused = false;
    if (!boundTo(ca.get(), peer, "PKEP3") || !acceptableCa(s, caCa.get(), peer, "PKEP3")) return;
    (void)yourCopy(s, ca.get(), peer, "PKEP3", &refused);
    if (refused) return;
    const std::string caSerial = SerialText(ca.get());
    // Copied before setIncoming, which may release ca; PKEP4 has to send this number back.
    const TimeVal caSerialNo = *ca->SerialNo;
    saveCa(adapter, caCa);
    setIncoming(adapter, ca);
    const TimeVal* cbSerial = timeAt(tuple, 0);
    // The peer repeats the serial number of the certificate it was sent in PKEP2. Found in My, it
    // becomes Outgoing for the peer and signs PKEP4.
    Certificate* cb = CertificateFromSerialNo(s->my, cbSerial);
    if (cb == nullptr) {
        LCMLog("PKEP3: Certificate Cb with serial number %s unknown", SerialText(cbSerial).c_str());
        return;
    }
    (void)SetOutgoingLCMCertificate(adapter, cb, peer);
    QORTrace("LCM: PKEP3: Creating PKEP4 message or %s", peer);
    UniquePtr<ObjVal> pkep4Tuple{_ObjValCreate()};
    ObjValGrowTime(pkep4Tuple.get(), &caSerialNo);
    // The CA certificate goes back in the form in which it arrived. It is taken from the received
    // tuple because saveCa may have released caCa by now.
    ObjValGrowObjVal(pkep4Tuple.get(), ItemList(tuple, 2));
    QORTrace("LCM: Signing PKEP4 message for %s", peer);
    UniquePtr<Octstr> signature{LCMSign(adapter, cb->SerialNo, pkep4Tuple.get())};
    if (!signature) return;
    UniquePtr<ObjVal> pkep4{_ObjValCreate()};
    // As in PKEP3 the signer is named by serial number alone: the peer put Cb into Your while
    // handling the full PKEP2.
    ObjValGrowTime(pkep4.get(), cb->SerialNo);
    ObjValGrowObjVal(pkep4.get(), pkep4Tuple.get());
    ObjValGrowOctstr(pkep4.get(), signature.get());
    QORTrace("LCM: Sending PKEP4 message to %s", peer);
    (void)sendTo(adapter, peer, kLcmPkep4, pkep4.get());
}

// Last step, on the starting side. The signature made with Cb shows that the peer holds that key,
// and the serial number in the tuple shows which of our certificates it took. Only then are both
// directions switched over and the waiting key exchange released.
void ProcessPKEP4(ObjVal* adapter, const char* peer, ObjVal* value) {
    Bracket bracket("PKEP4");
    LCMState* s = StateFromAdapter(adapter);
    if (s == nullptr) return;
    QORTrace("LCM: PKEP4: Processing message from %s", peer);
    ConvertOnePointersToNullPointers(value);
    std::string why;
    if (!shape(value, {OV_TIME, OV_OBJVAL, OV_OCTSTR}, &why)) {
        LCMLog("PKEP4 from %s: %s", peer, why.c_str());
        return;
    }
    const TimeVal* cbSerial = timeAt(value, 0);
    Certificate* cb = CertificateFromSerialNo(s->your, cbSerial);
    if (cb == nullptr) {
        LCMLog("PKEP4: Certificate Cb with serial number %s unknown", SerialText(cbSerial).c_str());
        return;
    }
    // The message chooses Cb by serial number out of a list shared by all peers, so the owner is
    // checked before its key is used.
    if (!boundTo(cb, peer, "PKEP4")) return;
    ObjVal* tuple = ItemList(value, 1);
    QORTrace("LCM: PKEP4: Verifying message from %s", peer);
    if (ObjValVerify(cb, tuple, octstrAt(value, 2)) != 1) {
        LCMLog("PKEP4: Invalid signature of message from %s", peer);
        return;
    }
    if (!shape(tuple, {OV_TIME, OV_OBJVAL}, &why)) {
        LCMLog("PKEP4: tuple of message from %s: %s", peer, why.c_str());
        return;
    }
    const TimeVal* caSerial = timeAt(tuple, 0);
    // This must be one of our own certificates, as it becomes Outgoing and its sign key is used
    // for messages to the peer.
    Certificate* ca = CertificateFromSerialNo(s->my, caSerial);
    if (ca == nullptr) {
        LCMLog("PKEP4: Certificate Ca with serial number %s unknown", SerialText(caSerial).c_str());
        return;
    }
    QORTrace("LCM: PKEP4: Latest LCM certificate is %s",
             s->preferred != nullptr ? SerialText(s->preferred).c_str() : "<empty>");
    QORTrace("LCM: PKEP4: Messages to %s will be signed with certificate %s", peer,
             SerialText(ca).c_str());
    QORTrace("LCM: PKEP4: Messages from %s will be verified with certificate %s", peer,
             SerialText(cb).c_str());
    (void)SetIncomingLCMCertificate(adapter, cb);
    (void)SetOutgoingLCMCertificate(adapter, ca, peer);
    // As in the short PKEP2, the end is logged before control leaves for the continuation, and the
    // destructor then adds nothing.
    bracket.Close();
    // Comes after Incoming and Outgoing are set, so the resumed key exchange already finds the
    // agreed pair in place. If the entry has timed out by now, the agreement still stands and
    // GoToLock just returns.
    GoToLock(adapter, peer);
}
