// The exchange's messages: checking what a peer sends and building what we
// send, with the key texts under the KEK and the Diffie-Hellman steps.
#include <cstring>
#include <initializer_list>
#include <span>

#include "agent/security/keyexch/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"

namespace qor::lock {

namespace {

// The length asked of QORCryptDHMakeKey: 64 bits give the 8 bytes on which DeriveKek sets DES
// parity.
constexpr uint32_t kKekBits = 64;
constexpr int kExponentBits = 1024;
// Seven days: 7 * 86400 = 604800.
constexpr uint32_t kKekLifetimeSeconds = 604800;
constexpr uint32_t kEngageReplyInterval = 25;
constexpr uint32_t kReplyVersion = 1;

// A plain memset on memory that is not read again may be optimised away, hence explicit_bzero;
// clear() alone would leave the bytes in the vector's storage. The guard is there because data()
// of an empty vector may be null.
void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
    v.clear();
}

// Compares the element count first, then each type in order, so a missing, extra or swapped
// element fails. The accessors below check nothing themselves: a processor has to pass its value
// through here before it reads an element by position.
bool shape(const ObjVal* v, std::initializer_list<int32_t> types) {
    if (v == nullptr || ObjValDim(v) != types.size()) return false;
    uint32_t i = 0;
    for (int32_t t : types)
        if (ObjValQueryType(v, i++) != t) return false;
    return true;
}

int32_t intAt(const ObjVal* v, uint32_t i) {
    return v->items[i].v.i;
}
uint32_t uintAt(const ObjVal* v, uint32_t i) {
    return v->items[i].v.u;
}
const ObjId* idAt(const ObjVal* v, uint32_t i) {
    return static_cast<const ObjId*>(v->items[i].v.p);
}
const Octstr* octAt(const ObjVal* v, uint32_t i) {
    return static_cast<const Octstr*>(v->items[i].v.p);
}

// Elements 1 and 2 of every exchange message name our module and our agent.
bool idsAreOurs(const Adapter& a, const ObjVal* v) {
    return ObjIdCmp(idAt(v, 1), a.module) == 0 && ObjIdCmp(idAt(v, 2), a.ownAgent.get()) == 0;
}

// Whole seconds, so two requests made within the same second compare as equal and neither is
// stale. A message without a creation time counts as 0, which is older than any nonzero
// lastRequestTime.
uint32_t createdSeconds(Message* m) {
    const TimeVal* t = MessageGetCreateTime(m);
    return t != nullptr ? t->seconds : 0;
}

// Null data and a zero or negative length give an empty vector, which ValidPublicValue and
// DeriveKek both refuse.
std::vector<uint8_t> bytesOf(const Octstr* o) {
    const uint8_t* d = OctstrGetData(o);
    const int32_t n = OctstrGetLen(o);
    if (d == nullptr || n <= 0) return {};
    return {d, d + n};
}

// The temporary Octstr is released when this returns, so the caller may free or reuse its own
// buffer straight afterwards.
void growBytes(ObjVal* list, const uint8_t* bytes, uint32_t n) {
    UniquePtr<Octstr> o{OctstrSetData(nullptr, bytes, static_cast<int32_t>(n))};
    ObjValGrowOctstr(list, o.get());
}

// Header of a request of ours to the peer's exchange adapter.
void fillRequest(Adapter& a, Peer& p, Message* m, uint32_t command, uint32_t security,
                 uint32_t guaranty) {
    (void)MessageRequestSetVersion(m, 1);
    (void)MessageRequestSetCommand(m, command);
    (void)MessageRequestSetOwner(m, a.owner.get());
    (void)MessageSetDestination(m, p.id.get(), a.module);
    (void)MessageSetSecurityLvl(m, security);
    (void)MessageSetGuarantyLvl(m, guaranty);
    // The receiver's processors compare this time with their lastRequestTime, and SendRequest
    // reads it back into our own record.
    const TimeVal now = ClockNow();
    (void)MessageSetCreateTime(m, &now);
}

// Writes the peer's id as element 2, so that on arrival it names the receiver and passes
// idsAreOurs there. The preparers append their own elements from index 3 on, in the order the
// matching processor's shape() expects.
void startValue(ObjVal* v, Adapter& a, Peer& p, int32_t tag) {
    ObjValClear(v);
    ObjValGrowInt(v, tag);
    ObjValGrowObjId(v, a.module);
    ObjValGrowObjId(v, p.id.get());
}

// A new DH part: x kept in the record, y appended to value.
bool newKeyPart(Adapter& a, Peer& p, ObjVal* value) {
    uint8_t *x = nullptr, *y = nullptr;
    uint32_t xLen = 0, yLen = 0;
    if (QORCryptDHGenKeyPart(a.dh.get(), a.gen.get(), kExponentBits, &x, &xLen, &y, &yLen) != 0)
        return false;
    // The previous exponent is erased before assign() can reuse or release its storage. It is
    // replaced only after the new part was generated, so a failure above leaves the old one in
    // place.
    wipe(p.x);
    p.x.assign(x, x + xLen);
    QORCryptDeleteKey(x, xLen);
    growBytes(value, y, yLen);
    // y goes out in the message and is no secret, so unlike x it is released with a plain free.
    QOR_FREE(y);
    return true;
}

// Counted from the moment the KEK is installed: set at second 1000, it expires at second 605800.
void setKekExpiry(Peer& p) {
    p.kekExpiry = ClockNow();
    p.kekExpiry.seconds += kKekLifetimeSeconds;
}

// The version belongs to the reply, so it is set only after the request has been converted. On
// false the message has not become a reply of ours and the caller decides what to do with it.
bool toReply(Message* m, const ObjVal* value) {
    if (MessageRequest2Reply(m, kReplyOk, value) != 0) return false;
    (void)MessageReplySetVersion(m, kReplyVersion);
    return true;
}

}  // namespace

Message* NewEventMessage() {
    return MessageRequestCreate(nullptr);
}

// Only the status of the calculation matters here; the resulting key is released unused.
// ProcessEngageRequest calls this before it stores the value as peerY.
bool ValidPublicValue(Adapter& a, const Octstr* y) {
    // y^1 costs nothing and runs the group's checks on y (packed form, range).
    static const uint8_t kOne[] = {0, 1, 0, 1, 0, 1};
    const std::vector<uint8_t> bytes = bytesOf(y);
    if (bytes.empty()) return false;
    uint8_t* key = nullptr;
    uint32_t keyLen = 0;
    if (QORCryptDHMakeKey(a.dh.get(), kOne, sizeof kOne, bytes.data(),
                          static_cast<uint32_t>(bytes.size()), kKekBits, &key, &keyLen) != 0)
        return false;
    QORCryptDeleteKey(key, keyLen);
    return true;
}

// Needs p.x from an earlier newKeyPart, so each side must have made its own part first. Both sides
// reach the same key because (g^a)^b equals (g^b)^a. On success *kek holds a new cipher object;
// the record itself is not changed.
bool DeriveKek(Adapter& a, Peer& p, const std::vector<uint8_t>& peerY,
               UniquePtr<QORCryptDes>* kek) {
    if (p.x.empty() || peerY.empty()) return false;
    uint8_t* key = nullptr;
    uint32_t keyLen = 0;
    if (QORCryptDHMakeKey(a.dh.get(), p.x.data(), static_cast<uint32_t>(p.x.size()), peerY.data(),
                          static_cast<uint32_t>(peerY.size()), kKekBits, &key, &keyLen) != 0)
        return false;
    // Checked before the span below is built, since that span takes 8 bytes from the buffer
    // whatever length came back.
    if (keyLen != kDesKeyBytes) {
        QORCryptDeleteKey(key, keyLen);
        return false;
    }
    DesSetOddParity(std::span<uint8_t, 8>(key, 8));
    kek->reset(QORCryptDesInit(key));
    // The cipher object is built from the raw key first; after that the raw bytes are not needed
    // and are released whether or not the initialisation worked.
    QORCryptDeleteKey(key, keyLen);
    return *kek != nullptr;
}

// Draws all random bytes for n MAC and n DES keys in two calls and cuts them into equal pieces.
// Both draws come before the lists are cleared, so a failed draw leaves the previous outgoing keys
// untouched.
bool NewKeyPairs(Adapter& a, Peer& p, uint32_t n) {
    uint8_t *macs = nullptr, *des = nullptr;
    if (QORCryptGenGiveNumber(a.gen.get(), kMacKeyBytes * n, &macs) != 0) return false;
    if (QORCryptGenGiveNumber(a.gen.get(), kDesKeyBytes * n, &des) != 0) {
        QORCryptDeleteKey(macs, kMacKeyBytes * n);
        return false;
    }
    ObjValClear(p.outMac.get());
    ObjValClear(p.outDes.get());
    for (uint32_t i = 0; i < n; ++i) {
        // Key i starts at i times the key length; with 8-byte keys, key 2 takes bytes 16 to 23.
        // Parity is set in place before the copy, so the list and the sealed text carry the same
        // adjusted key.
        uint8_t* d = des + kDesKeyBytes * i;
        DesSetOddParity(std::span<uint8_t, 8>(d, 8));
        growBytes(p.outMac.get(), macs + kMacKeyBytes * i, kMacKeyBytes);
        growBytes(p.outDes.get(), d, kDesKeyBytes);
    }
    QORCryptDeleteKey(macs, kMacKeyBytes * n);
    QORCryptDeleteKey(des, kDesKeyBytes * n);
    return true;
}

// Encodes the list {mac list, des list} and encrypts it; OpenKeys undoes this in reverse. The
// caller owns the returned Octstr. A null kek gives null, so a preparer called without an agreed
// KEK fails here.
Octstr* SealKeys(QORCryptDes* kek, const ObjVal* mac, const ObjVal* des) {
    if (kek == nullptr) return nullptr;
    UniquePtr<ObjVal> pair{_ObjValCreate()};
    ObjValGrowObjVal(pair.get(), mac);
    ObjValGrowObjVal(pair.get(), des);
    std::vector<uint8_t> plain(ObjValEncodeSize(pair.get()));
    if (ObjValEncode(plain.data(), plain.size(), pair.get()) == nullptr) {
        wipe(plain);
        return nullptr;
    }
    uint8_t* text = nullptr;
    uint32_t textLen = 0;
    const int pad = QORCryptDesCbcEncrypt(kek, plain.data(), static_cast<uint32_t>(plain.size()),
                                          &text, &textLen);
    // The encoded keys are erased before the result is looked at, so the failing path clears them
    // too.
    wipe(plain);
    // A negative result is the failure; zero is not treated as one, unlike in OpenKeys, where zero
    // from the decryption means failure.
    if (pad < 0) return nullptr;
    Octstr* out = OctstrSetData(nullptr, text, static_cast<int32_t>(textLen));
    QOR_FREE(text);
    return out;
}

// Decrypts, decodes and checks everything before writing to *mac and *des, so on false the
// caller's pointers are as they were.
bool OpenKeys(QORCryptDes* kek, const Octstr* text, UniquePtr<ObjVal>* mac,
              UniquePtr<ObjVal>* des) {
    const uint8_t* t = OctstrGetData(text);
    const int32_t tLen = OctstrGetLen(text);
    if (kek == nullptr || t == nullptr || tLen <= 0) return false;
    uint8_t* plain = nullptr;
    uint32_t n = 0;
    if (QORCryptDesCbcDecrypt(kek, t, static_cast<uint32_t>(tLen), &plain, &n) == 0 ||
        plain == nullptr)
        return false;
    UniquePtr<ObjVal> pair{_ObjValCreate()};
    const unsigned char* end = ObjValDecode(plain, n, pair.get());
    // The decoder must stop exactly at the end of the plaintext. Leftover bytes or a failed
    // decode, such as after decrypting with a different KEK, make this false.
    const bool whole = end == plain + n;
    QORCryptDeleteKey(plain, n);
    if (!whole || !shape(pair.get(), {OV_OBJVAL, OV_OBJVAL})) return false;
    const ObjVal* m = ItemList(pair.get(), 0);
    const ObjVal* d = ItemList(pair.get(), 1);
    const uint32_t count = ObjValDim(m);
    // Keys are used as pairs by index, so both lists need the same length, from 1 to kMaxPairs.
    // Two MAC keys with one DES key are refused.
    if (count == 0 || count > kMaxPairs || ObjValDim(d) != count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (ObjValQueryType(m, i) != OV_OCTSTR || ObjValQueryType(d, i) != OV_OCTSTR ||
            OctstrGetLen(octAt(m, i)) != static_cast<int32_t>(kMacKeyBytes) ||
            OctstrGetLen(octAt(d, i)) != static_cast<int32_t>(kDesKeyBytes))
            return false;
    }
    // pair is destroyed on return and m and d point into it, so the caller gets lists of its own.
    mac->reset(_ObjValCreate());
    des->reset(_ObjValCreate());
    ObjValCpy(mac->get(), m);
    ObjValCpy(des->get(), d);
    return true;
}

// ---- processors ----

int ProcessEngageRequest(Adapter& a, Peer& p, Message* m) {
    const uint32_t created = createdSeconds(m);
    // lastRequestTime also moves when we send a request, so a peer's request made before our
    // latest one is stale as well. Equal times pass.
    if (created < p.lastRequestTime) return kResStale;
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_INT, OV_OBJID, OV_OBJID, OV_OCTSTR, OV_OBJVAL})) return kResMalformed;
    QORTrace("Lock: Format Engage Request valid");
    if (intAt(v, 0) != static_cast<int32_t>(kLockEngage)) return kResWrongCommand;
    QORTrace("Lock: Contents Engage Request Valid");
    if (!idsAreOurs(a, v)) return kResWrongIds;
    const ObjVal* theirs = ItemList(v, 4);
    // uintAt reads the element without a type check, so each entry is checked before the merge
    // below uses it.
    for (uint32_t i = 0; i < ObjValDim(theirs); ++i)
        if (ObjValQueryType(theirs, i) != OV_UINT) return kResMalformed;
    if (!ValidPublicValue(a, octAt(v, 3))) return kResMalformed;
    // Both lists ascending: the smaller side advances until two agree.
    const ObjVal* ours = a.suites.get();
    // This yields the smallest common suite. With theirs {1, 3} and ours {2, 3}: 1 < 2 advances i,
    // 3 > 2 advances j, then 3 == 3 is agreed. An empty list on either side never enters the loop
    // and ends as incompatible.
    uint32_t i = 0, j = 0;
    bool agreed = false;
    uint32_t suite = 0;
    while (i < ObjValDim(theirs) && j < ObjValDim(ours)) {
        const uint32_t t = uintAt(theirs, i), o = uintAt(ours, j);
        if (t == o) {
            agreed = true;
            suite = t;
            break;
        }
        if (t < o)
            ++i;
        else
            ++j;
    }
    if (!agreed) return kEvIncompatible;
    // The record changes only after every check has passed. PrepareEngageReply later reads peerY
    // and suite from here.
    p.peerY = bytesOf(octAt(v, 3));
    p.suite = suite;
    p.lastRequestTime = created;
    return kEvEngage;
}

// Runs on the side that sent the Engage Request: p.x from that request and the y in this reply
// give the KEK, which then opens the peer's keys in element 5. Results stay in locals until both
// steps succeed, so a bad reply does not disturb the record.
int ProcessEngageReply(Adapter& a, Peer& p, Message* m) {
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_INT, OV_OBJID, OV_OBJID, OV_OCTSTR, OV_UINT, OV_OCTSTR}))
        return kResMalformed;
    if (intAt(v, 0) != static_cast<int32_t>(kLockEngageReply)) return kResWrongCommand;
    if (!idsAreOurs(a, v)) return kResWrongIds;
    std::vector<uint8_t> y = bytesOf(octAt(v, 3));
    UniquePtr<QORCryptDes> kek;
    UniquePtr<ObjVal> mac, des;
    if (!DeriveKek(a, p, y, &kek) || !OpenKeys(kek.get(), octAt(v, 5), &mac, &des))
        return kResMalformed;
    p.peerY = std::move(y);
    p.kek = std::move(kek);
    setKekExpiry(p);
    p.inMac = std::move(mac);
    p.inDes = std::move(des);
    p.suite = uintAt(v, 4);
    return kEvEngageReply;
}

int ProcessNegativeEngage(Adapter& a, Peer&, Message* m) {
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_INT, OV_OBJID, OV_OBJID})) return kResMalformed;
    if (intAt(v, 0) != static_cast<int32_t>(kLockNegativeEngage)) return kResMalformed;
    if (!idsAreOurs(a, v)) return kResWrongIds;
    return kEvIncompatible;
}

// Needs the KEK that PrepareEngageReply installed. The tag and ids are compared after the keys are
// opened, but the keys are stored only once those comparisons have passed too.
int ProcessConfirmRequest(Adapter& a, Peer& p, Message* m) {
    const uint32_t created = createdSeconds(m);
    if (created < p.lastRequestTime) return kResStale;
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_INT, OV_OBJID, OV_OBJID, OV_OCTSTR})) return kResMalformed;
    UniquePtr<ObjVal> mac, des;
    if (!p.kek || !OpenKeys(p.kek.get(), octAt(v, 3), &mac, &des)) return kResMalformed;
    if (intAt(v, 0) != static_cast<int32_t>(kLockConfirm)) return kResWrongCommand;
    if (!idsAreOurs(a, v)) return kResWrongIds;
    p.inMac = std::move(mac);
    p.inDes = std::move(des);
    p.lastRequestTime = created;
    return kEvConfirm;
}

int ProcessConfirmReply(Adapter& a, Peer&, Message* m) {
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_INT, OV_OBJID, OV_OBJID, OV_UINT})) return kResMalformed;
    if (intAt(v, 0) != static_cast<int32_t>(kLockConfirmReply)) return kResWrongCommand;
    if (!idsAreOurs(a, v)) return kResWrongIds;
    // PrepareConfirmReply puts kLockEngage here; a different number is reported as
    // incompatibility, not as a malformed message.
    if (uintAt(v, 3) != kLockEngage) return kEvIncompatible;
    return kEvConfirmReply;
}

// The value is nothing but the sealed keys, without tag or ids, as PrepareRefreshRequest builds
// it. The KEK from the Engage exchange must still be in the record.
int ProcessRefreshRequest(Adapter&, Peer& p, Message* m) {
    const uint32_t created = createdSeconds(m);
    if (created < p.lastRequestTime) return kResStale;
    const ObjVal* v = MessageGetValue(m);
    if (!shape(v, {OV_OCTSTR})) return kResMalformed;
    UniquePtr<ObjVal> mac, des;
    if (!p.kek || !OpenKeys(p.kek.get(), octAt(v, 0), &mac, &des)) return kResMalformed;
    p.inMac = std::move(mac);
    p.inDes = std::move(des);
    p.lastRequestTime = created;
    return kEvRefreshRequest;
}

// ---- preparers ----

bool PrepareEngageRequest(Adapter& a, Peer& p, Message* m) {
    fillRequest(a, p, m, kLockEngage, kSecuritySigned, kGuarantyMinimal);
    ObjVal* v = MessageGetValue(m);
    if (v == nullptr) return false;
    startValue(v, a, p, kLockEngage);
    // The new x stays in the record until the Engage Reply arrives, where DeriveKek needs it.
    if (!newKeyPart(a, p, v)) return false;
    ObjValGrowObjVal(v, a.suites.get());
    return true;
}

bool PrepareEngageReply(Adapter& a, Peer& p, Message* m) {
    p.interval = TimeVal{kEngageReplyInterval, 0};
    UniquePtr<ObjVal> v{_ObjValCreate()};
    startValue(v.get(), a, p, kLockEngageReply);
    UniquePtr<QORCryptDes> kek;
    // The order matters: newKeyPart sets the p.x that DeriveKek combines with the peerY stored by
    // ProcessEngageRequest.
    if (!newKeyPart(a, p, v.get()) || !DeriveKek(a, p, p.peerY, &kek)) return false;
    p.kek = std::move(kek);
    setKekExpiry(p);
    if (!NewKeyPairs(a, p, kEngagePairs)) return false;
    UniquePtr<Octstr> text{SealKeys(p.kek.get(), p.outMac.get(), p.outDes.get())};
    if (!text) return false;
    // ProcessEngageReply expects the suite as element 4 and the sealed keys as element 5, so these
    // two calls cannot change places.
    ObjValGrowUInt(v.get(), p.suite);
    ObjValGrowOctstr(v.get(), text.get());
    // The conversion comes last, so after an earlier failure m is still a request and engageReply
    // can answer it with a failure status.
    return toReply(m, v.get());
}

void PrepareNegativeEngage(Adapter& a, Peer& p, Message* m) {
    UniquePtr<ObjVal> v{_ObjValCreate()};
    startValue(v.get(), a, p, kLockNegativeEngage);
    if (MessageRequest2Reply(m, kReplyNegativeEngage, v.get()) == 0)
        (void)MessageReplySetVersion(m, kReplyVersion);
}

bool PrepareConfirmRequest(Adapter& a, Peer& p, Message* m) {
    // Replaces the outgoing keys in the record before the message is looked at, so they are new
    // even when this returns false further down.
    if (!NewKeyPairs(a, p, kConfirmPairs)) return false;
    UniquePtr<Octstr> text{SealKeys(p.kek.get(), p.outMac.get(), p.outDes.get())};
    ObjVal* v = MessageGetValue(m);
    if (!text || v == nullptr) return false;
    fillRequest(a, p, m, kLockConfirm, kSecuritySigned, kGuarantyMinimal);
    startValue(v, a, p, kLockConfirm);
    ObjValGrowOctstr(v, text.get());
    return true;
}

// Also answers a Key Refresh Request, through A4_9, not just a Confirm Request.
void PrepareConfirmReply(Adapter& a, Peer& p, Message* m) {
    UniquePtr<ObjVal> v{_ObjValCreate()};
    startValue(v.get(), a, p, kLockConfirmReply);
    ObjValGrowUInt(v.get(), kLockEngage);
    // The level is raised on the finished reply. The callers set session keys before they call
    // this.
    if (toReply(m, v.get())) (void)MessageSetSecurityLvl(m, kSecurityEncrypted);
}

bool PrepareRefreshRequest(Adapter& a, Peer& p, Message* m) {
    if (!NewKeyPairs(a, p, kRefreshPairs)) return false;
    UniquePtr<Octstr> text{SealKeys(p.kek.get(), p.outMac.get(), p.outDes.get())};
    ObjVal* v = MessageGetValue(m);
    if (!text || v == nullptr) return false;
    fillRequest(a, p, m, kLockRefresh, kSecurityRefresh, kGuarantyNone);
    // No startValue here: the peer's ProcessRefreshRequest accepts exactly one element.
    ObjValClear(v);
    ObjValGrowOctstr(v, text.get());
    return true;
}

}  // namespace qor::lock
