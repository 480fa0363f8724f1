/*
 * Seals outgoing lists and unseals incoming ones for each peer at one of five levels, and keeps
 * the sessions whose keys this needs. Seal has prepareOut choose a key pair, encodes the list with
 * its kind, wraps it for the level and hands it to the network gate; Unseal runs the same steps
 * backwards and ends at the receive gate. Key exchange happens outside, reached through the
 * bootstrap, refresh and alert gates, and reports back through the Session methods, which move a
 * session's state. The free functions at the end forward to one default layer.
 */
#include "agent/kernel/crypt/crypt.h"

#include <algorithm>
#include <limits>
#include <openssl/crypto.h>
#include <set>

#include "agent/kernel/crypt/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objid.h"
#include "foundation/values/octstr.h"

using namespace qor;
using qor::crypt::kVersionText;

// The default layer behind the free functions; null until CryptInit and again after CryptExit,
// which each of them checks before use.
EncryptionLayer* encr_layer = nullptr;

namespace {

// Results of the preparation steps (not seal or unseal results).
enum Prepared : int {
    // kHalted and kBadIndex may share 16 because prepareOut returns only the first and prepareIn
    // only the second.
    kReady = 0,
    kNoKeysLeft = 1,
    kStartUp = 4,
    kPending = 8,
    kHalted = 16,    // outgoing
    kBadIndex = 16,  // incoming
};

// RouteReady walks this table as well, so its order is also the order in which waiting callers are
// notified.
constexpr uint32_t kLevels[] = {kSealLevelNone, kSealLevelMac, kSealLevelEncrypted,
                                kSealLevelRefresh, kSealLevelSigned};

bool knownLevel(uint32_t level) {
    return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

// The peer as an agent id text for log records; "12.1.0" for a name that is
// no identifier.
std::string peerIdText(const char* name) {
    UniquePtr<ObjId> id{ObjIdCreate(name)};
    if (!id || ObjIdLength(id.get()) == 0) return "12.1.0";
    return ObjIdRawString(id.get());
}

// Counters stop at 4294967295 instead of wrapping: 4294967290 plus 10 gives 4294967295, not 4. A
// wrapped counter would make a used-up key look fresh again.
uint32_t addSaturating(uint32_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(sum);
}

// Strictly earlier: a key whose expiry equals the current time counts as expired, which
// SessionInit relies on.
bool before(const TimeVal& a, const TimeVal& b) {
    return TimeValCmp(&a, &b) < 0;
}

TimeVal later(TimeVal t, uint32_t seconds) {
    TimeVal add{};
    TimeValSetTime(&add, seconds, 0);
    TimeValAdd(&t, &add);
    return t;
}

// clear() alone would leave the key bytes in the vector's memory, and a plain memset could be
// optimized away; OPENSSL_cleanse is not.
void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// Each key is overwritten before the outer clear gives its memory back.
void wipe(std::vector<std::vector<uint8_t>>& keys) {
    for (auto& k : keys) wipe(k);
    keys.clear();
}

// Keys travel unchanged in a valid session; no key is ever shown.
bool macValid(const Mac* mac, const TimeVal& now) {
    return mac != nullptr && !mac->key.empty() && mac->uses <= mac->maxUses &&
           before(now, mac->expiry);
}

bool cipherValid(const Cipher* c, const TimeVal& now) {
    return c != nullptr && c->des != nullptr && c->uses <= c->maxUses && c->bytes <= c->maxBytes &&
           before(now, c->expiry);
}

// HMAC-MD5 of the bytes under the Mac's key, counted as one use.
bool computeMac(Mac* mac, std::span<const uint8_t> data, uint8_t (&out)[kMacLength]) {
    uint8_t* digest = nullptr;
    uint32_t length = 0;
    if (QORCryptHmacMD5Compute(data.data(), static_cast<uint32_t>(data.size()), mac->key.data(),
                               static_cast<uint32_t>(mac->key.size()), &digest, &length) != 0 ||
        length != kMacLength) {
        if (digest != nullptr) QORCryptDigestDelete(digest);
        return false;
    }
    // The length was checked above, so the copy fills out exactly. A use is counted only for a
    // digest that was really made.
    std::copy_n(digest, kMacLength, out);
    QORCryptDigestDelete(digest);
    mac->uses = addSaturating(mac->uses, 1);
    return true;
}

Octstr* newOctstr(std::span<const uint8_t> bytes) {
    return OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()));
}

void growOctstr(ObjVal* list, std::span<const uint8_t> bytes) {
    UniquePtr<Octstr> o{newOctstr(bytes)};
    ObjValGrowOctstr(list, o.get());
}

// Reads [[MAC keys], [DES keys]] of the given lengths; false for another shape.
bool readKeys(const ObjVal* keys, std::vector<std::vector<uint8_t>>* mac,
              std::vector<std::vector<uint8_t>>* des) {
    if (crypt::shapeError(keys, {OV_OBJVAL, OV_OBJVAL}) != nullptr) return false;
    const ObjVal* lists[] = {ItemList(keys, 0), ItemList(keys, 1)};
    const uint32_t lengths[] = {kMacKeyLength, kDesKeyLength};
    std::vector<std::vector<uint8_t>>* outs[] = {mac, des};
    // The MAC list is read first, then the DES list. On false the output vectors may already hold
    // some keys, so the caller has to wipe both.
    for (int l = 0; l < 2; ++l) {
        if (lists[l] == nullptr) return false;
        for (uint32_t i = 0; i < ObjValDim(lists[l]); ++i) {
            std::span<const uint8_t> key;
            if (!crypt::octets(lists[l], i, &key) || key.size() != lengths[l]) return false;
            outs[l]->emplace_back(key.begin(), key.end());
        }
    }
    return true;
}

// Wipes the key bytes of the caller's key list and empties it.
void consumeKeys(ObjVal* keys) {
    for (uint32_t l = 0; l < ObjValDim(keys); ++l) {
        ObjVal* list = ItemList(keys, l);
        for (uint32_t i = 0; list != nullptr && i < ObjValDim(list); ++i) {
            // The cast below is right only for an octet string, so items of another type are left
            // to ObjValClear.
            if (ObjValQueryType(list, i) != OV_OCTSTR) continue;
            auto* o = static_cast<Octstr*>(ObjValQueryVal(list, i)->v.p);
            if (o != nullptr && o->data != nullptr && o->length > 0)
                OPENSSL_cleanse(o->data, static_cast<size_t>(o->length));
        }
    }
    ObjValClear(keys);
}

// Outgoing preparation: which keys a seal at the level may use.
int prepareOut(CryptSession* s, uint32_t level, uint32_t lifetime, const TimeVal& now);

// Takes the next outgoing key pair into use: 0, or 1 when none is left
// (state 6).
int refreshKey(CryptSession* s, uint32_t lifetime, const TimeVal& now) {
    // Pairs are taken from the back of both lists, so the last entry has index 1. prepareIn counts
    // the same way, which requires both peers to hold the lists in the same order. The loop goes
    // on to the next pair when a MAC key has no usable DES key beside it.
    while (!s->outMacKeys.empty()) {
        if (!s->outMac) s->outMac = std::make_unique<Mac>();
        if (!s->outCipher) s->outCipher = std::make_unique<Cipher>();
        Mac& mac = *s->outMac;
        // The old key is overwritten before the move replaces its buffer. The move itself leaves
        // no second copy of the new key in the list.
        wipe(mac.key);
        mac.key = std::move(s->outMacKeys.back());
        s->outMacKeys.pop_back();
        // A new pair gets a new lifetime and zeroed counters, while the limits set by SessionInit
        // stay. With a lifetime of 0 the pair is expired at once, and the loops in prepareOut run
        // through the remaining keys until none is left.
        mac.expiry = later(now, lifetime);
        mac.uses = 0;
        Cipher& c = *s->outCipher;
        DesDelete(c.des);
        c.des = nullptr;
        if (!s->outDesKeys.empty()) {
            std::vector<uint8_t>& key = s->outDesKeys.back();
            c.des = DesInit(key.data(), static_cast<uint32_t>(key.size()));
            // The DES object has been built from the key by now, so the raw bytes are no longer
            // needed.
            wipe(key);
            s->outDesKeys.pop_back();
        }
        c.expiry = later(now, lifetime);
        c.uses = 0;
        c.bytes = 0;
        // The index also rises for a pair that is then skipped; otherwise the number sent with a
        // message would point the peer at the wrong pair.
        s->outKeyIndex = addSaturating(s->outKeyIndex, 1);
        if (c.des != nullptr) return kReady;
    }
    // The last pair stays in outMac and outCipher. prepareOut still lets a refresh request use it,
    // while other keyed levels wait for new keys.
    s->state = kCryptStateExhausted;
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 4, 47, ID_LOG_CRYPT_SESSIONREFRESH_LNG42,
            s->peerId.c_str());
    return kNoKeysLeft;
}

// The order of the tests matters. A halted session refuses every level, so that comes first;
// levels without session keys are then ready even with no session at all. The state ranges depend
// on the numeric order of the state constants. On kReady for a keyed level other than refresh,
// both Mac and Cipher are within their limits.
int prepareOut(CryptSession* s, uint32_t level, uint32_t lifetime, const TimeVal& now) {
    if (s != nullptr && s->state == kCryptStateHalted) return kHalted;
    if (level == kSealLevelNone || level == kSealLevelSigned) return kReady;
    if (s == nullptr || s->state == kCryptStateNone) return kStartUp;
    if (s->state >= kCryptStateStarting && s->state <= kCryptStateIncoming) return kPending;
    const bool keyed =
        s->outMac && !s->outMac->key.empty() && s->outCipher && s->outCipher->des != nullptr;
    // The key exchange's refresh request goes with the current pair, used up
    // or not; only a pair never keyed takes the refresh path.
    if (level == kSealLevelRefresh && keyed) return kReady;
    if (level != kSealLevelRefresh && s->state == kCryptStateExhausted) return kPending;
    while (!macValid(s->outMac.get(), now))
        if (refreshKey(s, lifetime, now) != kReady) return kNoKeysLeft;
    // refreshKey replaces Mac and Cipher together, so the Mac found valid above is still valid
    // after this loop. A cipher past its byte limit thus costs the whole pair, and the key index
    // rises by one even though the Mac had uses left.
    while (!cipherValid(s->outCipher.get(), now))
        if (refreshKey(s, lifetime, now) != kReady) return kNoKeysLeft;
    QORTrace("Crypt: Key_index used for crypting outgoing message: %u", s->outKeyIndex);
    return kReady;
}

// Incoming preparation: keys the incoming Mac and Cipher for the index.
int prepareIn(CryptSession* s, uint32_t level, uint32_t index) {
    if (level == kSealLevelNone || level == kSealLevelSigned) return kReady;
    // States up to kCryptStateBothWays have no incoming keys in force, so a keyed message is
    // refused whatever index it names.
    if (s->state <= kCryptStateBothWays || s->state == kCryptStateHalted) {
        QOR_LOG(kLogModuleCrypt, kVersionText, 3, 8, 10, ID_LOG_CRYPTNOSESSION_LNG42,
                s->peerId.c_str());
        QORTrace("Crypt: SessionPrepareIn: level is %u", level);
        return kStartUp;
    }
    const size_t n = s->inMacKeys.size();
    // The tests run in this order so that n - index cannot wrap. With three MAC keys, index 1
    // means entry 2, index 3 means entry 0, and index 4 is refused. The last test covers a shorter
    // DES list: with only two DES keys, index 1 is refused too.
    if (index == 0 || index > n || n - index >= s->inDesKeys.size()) {
        QOR_LOG(kLogModuleCrypt, kVersionText, 3, 8, 11, ID_LOG_CRYPTINVALIDKEY_LNG42,
                static_cast<int>(index), s->peerId.c_str());
        return kBadIndex;
    }
    QORTrace("Crypt: Key_index %u used for incoming msg", index);
    if (s->inKeyIndex == index && s->inMac && s->inCipher && s->inCipher->des != nullptr)
        return kReady;  // keyed for this index already
    const size_t at = n - index;
    if (!s->inMac) s->inMac = std::make_unique<Mac>();
    if (!s->inCipher) s->inCipher = std::make_unique<Cipher>();
    wipe(s->inMac->key);
    // The key is copied, not moved as on the outgoing side, so the list stays whole and a later
    // message may name this index again.
    s->inMac->key = s->inMacKeys[at];
    DesDelete(s->inCipher->des);
    s->inCipher->des =
        DesInit(s->inDesKeys[at].data(), static_cast<uint32_t>(s->inDesKeys[at].size()));
    // Index 0 marks the incoming pair as not keyed. Since index 0 is refused above, the shortcut
    // for an already keyed index can never match after a failed DesInit.
    s->inKeyIndex = s->inCipher->des != nullptr ? index : 0;
    return s->inCipher->des != nullptr ? kReady : kBadIndex;
}

// The level-2 list [OCTSTR O, OCTSTR MAC] checked with the incoming Mac: O,
// or false.
bool checkMac(CryptSession* s, const ObjVal* list, std::span<const uint8_t>* o) {
    std::span<const uint8_t> mac;
    const char* why = crypt::shapeError(list, {OV_OCTSTR, OV_OCTSTR});
    if (why == nullptr && (!crypt::octets(list, 0, o) || !crypt::octets(list, 1, &mac)))
        why = "no octets";
    if (why != nullptr) QORTrace("Crypt: CryptUnseal: MSG_SEC_MAC: %s", why);
    // The length is compared here because the comparison below reads kMacLength bytes from both
    // sides.
    bool good = why == nullptr && mac.size() == kMacLength && s->inMac && !s->inMac->key.empty();
    if (good) {
        uint8_t expected[kMacLength];
        good = computeMac(s->inMac.get(), *o, expected);
#ifndef QOR_FUZZ_SKIP_AUTH
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
        // much of a MAC was right. A build with QOR_FUZZ_SKIP_AUTH leaves this out and accepts
        // whatever MAC has the right length.
        good = good && CRYPTO_memcmp(expected, mac.data(), kMacLength) == 0;
#endif
        // The computed value is the valid MAC for these bytes, so it is not left on the stack.
        OPENSSL_cleanse(expected, sizeof expected);
    }
    if (!good)
        QOR_LOG(kLogModuleCrypt, kVersionText, 5, 8, 19, ID_LOG_CRYPTMACINVALID_LNG42,
                s->peerId.c_str());
    return good;
}

}  // namespace

Mac::~Mac() {
    wipe(key);
}

Cipher::~Cipher() {
    DesDelete(des);
}

// Covers the keys still waiting in the lists; the pairs in use are cleared by the destructors of
// Mac and Cipher.
CryptSession::~CryptSession() {
    wipe(inMacKeys);
    wipe(outMacKeys);
    wipe(inDesKeys);
    wipe(outDesKeys);
}

namespace {

// Layers alive: a route notification may come back after its layer is gone.
std::set<const EncryptionLayer*>& liveLayers() {
    // Built on first use, so the set exists even for a layer created during static initialization.
    static std::set<const EncryptionLayer*> live;
    return live;
}

}  // namespace

EncryptionLayer::EncryptionLayer(uint32_t keyLifetime)
    : channel(PubChnlCreate()), keyLifetime_(keyLifetime) {
    liveLayers().insert(this);
}

EncryptionLayer::~EncryptionLayer() {
    // The layer leaves the set before its channel goes, so a notification arriving from here on is
    // dropped.
    liveLayers().erase(this);
    PubChnlDelete(channel);
}

CryptSession* EncryptionLayer::find(const char* peer) const {
    if (peer == nullptr) return nullptr;
    const auto at = sessions_.find(peer);
    return at != sessions_.end() ? at->second.get() : nullptr;
}

// The peer must not be null here. The map holds sessions by pointer, so a returned session keeps
// its address when others are added.
CryptSession* EncryptionLayer::findOrCreate(const char* peer) {
    if (CryptSession* s = find(peer)) return s;
    auto s = std::make_unique<CryptSession>();
    s->peer = peer;
    s->peerId = peerIdText(peer);
    QORTrace("Crypt: Inserting session with %s", s->peerId.c_str());
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 0, 42, ID_LOG_CRYPT_SESSIONSTART_LNG42,
            s->peerId.c_str());
    // Taken before the move, which leaves s empty.
    CryptSession* raw = s.get();
    sessions_.emplace(s->peer, std::move(s));
    return raw;
}

// Returns kCryptSealOk only when the network gate took the message. Pending and refresh results
// mean that nothing was sent and the list was not queued here; the caller has to seal it again,
// for instance when a callback set with SetNotify fires.
int EncryptionLayer::Seal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind) {
    if (peer == nullptr || list == nullptr) return kCryptSealFailed;
    if (!knownLevel(level)) {
        QOR_LOG(kLogModuleCrypt, kVersionText, 3, 8, 16, ID_LOG_CRYPTSECVIOLATION_LNG42,
                static_cast<int>(level));
        return kCryptSealBadLevel;
    }
    // Level 1 needs no session: none is made for it.
    CryptSession* s = level == kSealLevelNone ? find(peer) : findOrCreate(peer);
    const std::string id = s != nullptr ? s->peerId : peerIdText(peer);
    switch (prepareOut(s, level, keyLifetime_, ClockNow())) {
        case kReady:
            break;
        case kStartUp:
            QORTrace("Crypt: Initiating session with %s", id.c_str());
            // s is not null here: only level 1 may come without a session, and that level never
            // needs a start-up. The state changes before the gate is called, so a keyed seal made
            // from inside the gate is told to wait instead of starting a second exchange.
            s->state = kCryptStateStarting;
            return bootstrap && bootstrap(keyMgr, peer) == 0 ? kCryptSealPending : kCryptSealFailed;
        case kPending:
            return kCryptSealPending;
        // refreshKey has just marked the session as exhausted, so the following keyed seals get
        // the pending result and the refresh gate is not called for each of them.
        case kNoKeysLeft:
            return refresh && refresh(keyMgr, peer) == 0 ? kCryptSealRefresh : kCryptSealFailed;
        case kHalted:
            QOR_LOG(kLogModuleCrypt, kVersionText, 6, 16, 14, ID_LOG_CRYPTSESSIONOUTAGE_LNG42,
                    id.c_str());
            return kCryptSealHalted;
        default:
            QOR_LOG(kLogModuleCrypt, kVersionText, 2, 32, 15, ID_LOG_CRYPTSESSIONUNEXPECTCOND_LNG42,
                    id.c_str());
            return kCryptSealFailed;
    }

    // O: the list with its kind, which is taken off again at once.
    bool ok = false;
    ObjValGrowUInt(list, kind);
    std::vector<uint8_t> o = crypt::encode(list, &ok);
    // Comes before the check of ok, so the caller gets its list back unchanged even when encoding
    // failed.
    ObjValShrink(list);
    if (!ok) return kCryptSealFailed;

    UniquePtr<ObjVal> payload{_ObjValCreate()};
    switch (level) {
        case kSealLevelNone:
            growOctstr(payload.get(), o);
            break;
        case kSealLevelMac: {
            uint8_t mac[kMacLength];
            // The MAC covers the encoded list including its kind, so a changed kind is noticed
            // just like changed content.
            if (!computeMac(s->outMac.get(), o, mac)) return kCryptSealFailed;
            growOctstr(payload.get(), o);
            growOctstr(payload.get(), mac);
            break;
        }
        case kSealLevelEncrypted:
        case kSealLevelRefresh: {
            uint8_t mac[kMacLength];
            if (!computeMac(s->outMac.get(), o, mac)) return kCryptSealFailed;
            UniquePtr<ObjVal> inner{_ObjValCreate()};
            growOctstr(inner.get(), o);
            growOctstr(inner.get(), mac);
            // The MAC goes inside the encryption: [O, MAC] is encoded as one list and then
            // encrypted. After decryption the receiver has the same shape as at level 2, which is
            // why checkMac serves both cases.
            std::vector<uint8_t> plain = crypt::encode(inner.get(), &ok);
            if (!ok) return kCryptSealFailed;
            uint8_t* text = nullptr;
            uint32_t textLength = 0;
            Cipher& c = *s->outCipher;
            if (DesCbcEncrypt(c.des, plain.data(), static_cast<uint32_t>(plain.size()), &text,
                              &textLength) != 0)
                return kCryptSealFailed;
            c.uses = addSaturating(c.uses, 1);
            // What counts against the byte limit is the encoded plain text with its MAC, not the
            // length of the encrypted text.
            c.bytes = addSaturating(c.bytes, plain.size());
            growOctstr(payload.get(), {text, textLength});
            QOR_FREE(text);
            break;
        }
        default: {  // signed
            UniquePtr<ObjVal> data{_ObjValCreate()};
            growOctstr(data.get(), o);
            ObjVal* signedForm = nullptr;
            if (PubChnlSignMsg(channel, peer, data.get(), &signedForm) != kSignOk)
                return kCryptSealFailed;
            // The payload takes over the signed list and frees it on return; the empty list made
            // above goes.
            payload.reset(signedForm);
            break;
        }
    }
    // The key index travels beside the payload so that the receiver can pick the matching pair.
    // Without a session it is 0, which the receiver does not look at for levels 1 and 16.
    ObjVal* packed = nullptr;
    (void)MsgPackDefault(payload.get(), level, s != nullptr ? s->outKeyIndex : 0, &packed);
    UniquePtr<ObjVal> sealed{packed};
    // A missing gate is treated as a refusal. The key's use has been counted by now, so a message
    // the network refuses still uses up part of the pair's allowance.
    const int sent = network ? network(peer, sealed.get()) : kCryptSealRefused;
    if (sent == 0) return kCryptSealOk;
    QORTrace("Crypt: Couldn't send %d", sent);
    return kCryptSealRefused;
}

int EncryptionLayer::Unseal(const char* origin, ObjVal* sealed) {
    if (origin == nullptr) return kCryptUnsealNotSealed;
    uint32_t level = 0;
    uint32_t index = 0;
    ObjVal* unpacked = nullptr;
    if (MsgUnpackDefault(sealed, &level, &index, &unpacked) != kUnpackOk) {
        QOR_LOG(kLogModuleCrypt, kVersionText, 7, 8, 17, ID_LOG_CRYPTMSGINVALID_LNG42, origin);
        return kCryptUnsealNotSealed;
    }
    UniquePtr<ObjVal> payload{unpacked};
    // Levels 1 and 16 need no session; a session is made only for a verified
    // level-16 message, so a forged origin costs nothing.
    CryptSession* s = find(origin);
    const std::string id = s != nullptr ? s->peerId : peerIdText(origin);
    if (level != kSealLevelNone && level != kSealLevelSigned) {
        if (s == nullptr) {
            QOR_LOG(kLogModuleCrypt, kVersionText, 3, 8, 10, ID_LOG_CRYPTNOSESSION_LNG42,
                    id.c_str());
            QOR_LOG(kLogModuleCrypt, kVersionText, 7, 8, 18, ID_LOG_CRYPTMSGUNEXPECTED_LNG42,
                    id.c_str());
            return kCryptUnsealNoKeys;
        }
        if (prepareIn(s, level, index) != kReady) {
            QOR_LOG(kLogModuleCrypt, kVersionText, 7, 8, 18, ID_LOG_CRYPTMSGUNEXPECTED_LNG42,
                    id.c_str());
            return kCryptUnsealNoKeys;
        }
    }

    // A view into one of the lists below, not a copy, so the list it points into must live until O
    // is decoded after the switch.
    std::span<const uint8_t> o;
    UniquePtr<ObjVal> decrypted;  // keeps the level 4/8 list O points into
    switch (level) {
        case kSealLevelNone:
            if (const char* why = crypt::shapeError(payload.get(), {OV_OCTSTR});
                why != nullptr || !crypt::octets(payload.get(), 0, &o)) {
                QORTrace("Crypt: CryptUnseal: MSG_SEC_NONE: %s",
                         why != nullptr ? why : "no octets");
                QOR_LOG(kLogModuleCrypt, kVersionText, 5, 8, 29, ID_LOG_CRYPTMSGFORMATINVALID_LNG42,
                        id.c_str());
                return kCryptUnsealBad;
            }
            break;
        case kSealLevelMac:
            if (!checkMac(s, payload.get(), &o)) return kCryptUnsealBad;
            break;
        case kSealLevelEncrypted:
        case kSealLevelRefresh: {
            std::span<const uint8_t> text;
            // A failed decryption has no result of its own: decrypted stays null and goes to
            // checkMac like a decoded list.
            if (ObjValDim(payload.get()) >= 1 && crypt::octets(payload.get(), 0, &text)) {
                uint8_t* plain = nullptr;
                uint32_t plainLength = 0;
                if (DesCbcDecrypt(s->inCipher->des, text.data(), static_cast<uint32_t>(text.size()),
                                  &plain, &plainLength) == 0) {
                    decrypted.reset(crypt::decode({plain, plainLength}));
                    // The decoded list is all that is needed from here, so the plain bytes are
                    // overwritten before their memory is freed.
                    OPENSSL_cleanse(plain, plainLength);
                    QOR_FREE(plain);
                }
            }
            if (!checkMac(s, decrypted.get(), &o)) return kCryptUnsealBad;
            break;
        }
        case kSealLevelSigned: {
            ObjVal* data = nullptr;
            const int verified = PubChnlVerifyMsg(channel, origin, payload.get(), &data);
            if (verified != kVerifyOk) {
                QOR_LOG(kLogModuleCrypt, kVersionText, 5, 8, 20, ID_LOG_CRYPTMSGILLEGAL_LNG42,
                        id.c_str(), verified);
                return kCryptUnsealBad;
            }
            const uint32_t n = ObjValDim(data);
            // Seal signs a list whose last item is O, so the last item is taken here. The test for
            // 0 comes first, because n - 1 would wrap.
            if (n == 0 || !crypt::octets(data, n - 1, &o)) {
                QOR_LOG(kLogModuleCrypt, kVersionText, 5, 8, 30,
                        ID_LOG_CRYPTMSGFORMATINVALID2_LNG42, id.c_str());
                return kCryptUnsealBad;
            }
            // The key exchange that may follow needs the session.
            s = findOrCreate(origin);
            break;
        }
        default:
            QOR_LOG(kLogModuleCrypt, kVersionText, 3, 8, 21, ID_LOG_CRYPTSECLVLUNSUPPORTED_LNG42,
                    id.c_str(), static_cast<int>(level));
            return kCryptUnsealBad;
    }

    UniquePtr<ObjVal> message{crypt::decode(o)};
    const uint32_t n = message ? ObjValDim(message.get()) : 0;
    // A message needs at least one value besides its kind. An empty list passed to Seal is encoded
    // as the kind alone, so it arrives here with n of 1 and is refused.
    if (n < 2 || ObjValQueryType(message.get(), n - 1) != OV_UINT) {
        QOR_LOG(kLogModuleCrypt, kVersionText, 5, 8, 30, ID_LOG_CRYPTMSGFORMATINVALID2_LNG42,
                id.c_str());
        return kCryptUnsealBad;
    }
    QORTrace("Crypt: message from agent %s successfully validated (level %u)", origin, level);
    const uint32_t kind = ObjValQueryVal(message.get(), n - 1)->v.u;
    // Takes off the kind that Seal appended, so the receiver sees the list as the sender passed
    // it.
    ObjValShrink(message.get());
    if (!receive) return kCryptUnsealRefused;
    // Delivery drops a message whose sender is not bound to this origin and
    // level with 16, which stays 16 here.
    const int taken = receive(origin, message.get(), kind, level);
    // Other gate results are folded into kCryptUnsealRefused, so callers need to know only the
    // results of this method.
    if (taken == kCryptUnsealOk || taken == kCryptUnsealBad) return taken;
    return kCryptUnsealRefused;
}

// The callback is queued before the route is asked, so a notification that comes back at once
// already finds it. The gate's own result is ignored: 0 means only that the callback is queued. It
// can also be called from SessionSetKeys when outgoing keys arrive.
int EncryptionLayer::SetNotify(const char* peer, uint32_t level, ::NotifyCallback callback,
                               void* data) {
    if (peer == nullptr || callback == nullptr) return 1;
    if (NotifySetNotifyInQueue(kCryptCallerId, peer, static_cast<int>(level), callback, data) < 0)
        return 1;
    QORTrace("Crypt: CryptSetNotify %s", peer);
    if (notify) (void)notify(peer, CryptNotifyCallback, this);
    return 0;
}

void EncryptionLayer::RouteReady(const char* peer, int status) {
    QORTrace("Crypt: CryptNotifyCallback %s %d", peer, status);
    const std::string name = peer;  // the caller's text may go with a callback
    for (uint32_t level : kLevels) {
        // A failed route concerns every level, whatever the session's state is.
        if (status != 0) {
            NotifyCallNotifies(kCryptCallerId, name.c_str(), static_cast<int>(level), status);
            continue;
        }
        // Looked up again for each level, because a callback may have changed the session or made
        // one. Without a session only levels 1 and 16 are ready. The check is not free of effects:
        // prepareOut may take a new key pair into use or mark the session exhausted.
        CryptSession* s = find(name.c_str());
        if (prepareOut(s, level, keyLifetime_, ClockNow()) == kReady)
            NotifyCallNotifies(kCryptCallerId, name.c_str(), static_cast<int>(level), 0);
    }
}

// Leaves keys and state as they are and only passes the loss on. Without an alert gate the result
// is 0, as if it had been handled.
int EncryptionLayer::SessionLost(const char* peer) {
    if (find(peer) == nullptr) return kCryptSessionNone;
    return alert ? alert(keyMgr, peer, kCryptAlertSessionLost) : 0;
}

// Sets the limits for one direction but brings no keys; these follow with SessionSetKeys. The
// suite argument is not used. An earlier Mac and Cipher of that direction are destroyed, and their
// keys with them.
int EncryptionLayer::SessionInit(const char* peer, int direction, uint32_t, uint32_t maxUses,
                                 uint32_t maxBytes) {
    CryptSession* s = find(peer);
    if (s == nullptr || (direction != kCryptIncoming && direction != kCryptOutgoing))
        return kCryptSessionNone;
    const TimeVal created = ClockNow();
    auto mac = std::make_unique<Mac>();
    mac->maxUses = maxUses;
    // Expired from the start, so the first keyed seal has to go through refreshKey, which sets the
    // real expiry.
    mac->expiry = created;
    auto cipher = std::make_unique<Cipher>();
    cipher->maxUses = maxUses;
    cipher->maxBytes = maxBytes;
    cipher->expiry = created;
    if (direction == kCryptIncoming) {
        s->inMac = std::move(mac);
        s->inCipher = std::move(cipher);
        s->inKeyIndex = 0;
        s->outKeyIndex = 0;
    } else {
        s->outMac = std::move(mac);
        s->outCipher = std::move(cipher);
    }
    // One call per direction is expected, in either order: from kCryptStateStarting the first
    // gives kCryptStateOneWay and the second kCryptStateBothWays. The state does not record which
    // direction came first.
    s->state = s->state == kCryptStateOneWay ? kCryptStateBothWays : kCryptStateOneWay;
    QORTrace(direction == kCryptIncoming
                 ? "Crypt: Initialized session with %s for incoming traffic"
                 : "Crypt: Initialized session with %s for outgoing traffic",
             s->peerId.c_str());
    return kCryptSessionOk;
}

// The keys are copied into the session and the caller's list is wiped, also when its shape is
// wrong. With an unknown peer or direction the method returns before that and leaves the list
// untouched.
int EncryptionLayer::SessionSetKeys(const char* peer, ObjVal* keys, int direction) {
    CryptSession* s = find(peer);
    if (s == nullptr || (direction != kCryptIncoming && direction != kCryptOutgoing))
        return kCryptSessionNone;
    std::vector<std::vector<uint8_t>> mac;
    std::vector<std::vector<uint8_t>> des;
    const bool read = readKeys(keys, &mac, &des);
    consumeKeys(keys);
    if (!read) {
        // A list that turned out wrong halfway may already have given up some keys, so both copies
        // are wiped.
        wipe(mac);
        wipe(des);
        return kCryptSessionBadKeys;
    }
    if (direction == kCryptIncoming) {
        wipe(s->inMacKeys);
        wipe(s->inDesKeys);
        s->inMacKeys = std::move(mac);
        s->inDesKeys = std::move(des);
        // Makes prepareIn key again. New lists start at index 1 like the old ones, and without
        // this a message with the same index would be checked with the old pair.
        s->inKeyIndex = 0;
        // Only the first exchange advances the state; during a later refresh an active session
        // stays active while its incoming keys change.
        if (s->state == kCryptStateBothWays) s->state = kCryptStateIncoming;
        QOR_LOG(kLogModuleCrypt, kVersionText, 4, 0, 44, ID_LOG_CRYPT_SESSIONREADYFORIN_LNG42,
                s->peerId.c_str());
        return kCryptSessionOk;
    }
    wipe(s->outMacKeys);
    wipe(s->outDesKeys);
    s->outMacKeys = std::move(mac);
    s->outDesKeys = std::move(des);
    // The pair in use belongs to the old keys: the next seal takes the first
    // new pair and announces index 1.
    if (s->outMac) wipe(s->outMac->key);
    if (s->outCipher) {
        DesDelete(s->outCipher->des);
        s->outCipher->des = nullptr;
    }
    // Set before the callbacks below, so that a seal made from inside one finds the new keys in
    // force.
    s->state = kCryptStateActive;
    s->outKeyIndex = 0;
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 0, 45, ID_LOG_CRYPT_SESSIONACTIVE_LNG42,
            s->peerId.c_str());
    // A callback may do anything to the session, so the name is copied and s is not used after
    // this point.
    const std::string name = s->peer;
    NotifyCallNotifies(kCryptCallerId, name.c_str(), static_cast<int>(kSealLevelMac), 0);
    NotifyCallNotifies(kCryptCallerId, name.c_str(), static_cast<int>(kSealLevelEncrypted), 0);
    return kCryptSessionOk;
}

// Drops the keys of both directions but keeps the session's entry. With the state back at
// kCryptStateNone, the next keyed seal calls the bootstrap gate again.
int EncryptionLayer::SessionReset(const char* peer) {
    CryptSession* s = find(peer);
    if (s == nullptr) return kCryptSessionNone;
    s->inMac.reset();
    s->outMac.reset();
    s->inCipher.reset();
    s->outCipher.reset();
    s->inKeyIndex = 0;
    wipe(s->inMacKeys);
    wipe(s->outMacKeys);
    wipe(s->inDesKeys);
    wipe(s->outDesKeys);
    s->state = kCryptStateNone;
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 4, 46, ID_LOG_CRYPT_SESSIONRESET_LNG42,
            s->peerId.c_str());
    return kCryptSessionOk;
}

int EncryptionLayer::SessionHalt(const char* peer) {
    CryptSession* s = find(peer);
    if (s == nullptr) return kCryptSessionNone;
    // The keys stay in place, but prepareOut now refuses every level, even those without session
    // keys. Incoming messages are refused only at the keyed levels, because Unseal does not ask
    // prepareIn for levels 1 and 16.
    s->state = kCryptStateHalted;
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 16, 49, ID_LOG_CRYPT_SESSIONHALTED_LNG42,
            s->peerId.c_str());
    return kCryptSessionOk;
}

int EncryptionLayer::SessionClose(const char* peer) {
    CryptSession* s = find(peer);
    if (s == nullptr) return kCryptSessionNone;
    // prepareIn treats this state as having no incoming keys, so keyed messages are refused until
    // SessionSetKeys delivers new ones. The old keys are not wiped here, unlike in SessionReset.
    s->state = kCryptStateBothWays;
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 4, 48, ID_LOG_CRYPT_SESSIONCLOSE_LNG42,
            s->peerId.c_str());
    return kCryptSessionOk;
}

// -1 tells an unknown peer from a session that exists in one of the states.
int EncryptionLayer::SessionState(const char* peer) const {
    const CryptSession* s = find(peer);
    return s != nullptr ? s->state : -1;
}

uint32_t EncryptionLayer::OutKeyIndex(const char* peer) const {
    const CryptSession* s = find(peer);
    return s != nullptr ? s->outKeyIndex : 0;
}

size_t EncryptionLayer::Sessions() const {
    return sessions_.size();
}

// ---- The default layer ---------------------------------------------------------

namespace {

const char* gateText(int code) {
    switch (code) {
        case kCryptGateNetwork:
            return "Crypt: gate to network has been added";
        case kCryptGateReceive:
            return "Crypt: gate to application has been added";
        case kCryptGateBootstrap:
            return "Crypt: gate for bootstrapping a session has been added";
        case kCryptGateRefresh:
            return "Crypt: gate for refreshing keys has been added";
        case kCryptGateAlert:
            return "Crypt: gate for signaling alerts has been added";
        case kCryptGateNotify:
            return "Crypt: gate for registering notifications has been added";
        default:
            return nullptr;
    }
}

// Sets the gate when code names one of this kind.
template <class Fn, class Gate>
int setGate(int code, std::initializer_list<int> codes, Fn fn,
            Gate EncryptionLayer::*const* gates) {
    // Walks codes and gates side by side, so a caller must list both in the same order:
    // kCryptGateRefresh is the second code and sets the second gate. Without a default layer no
    // code matches, so CryptInit has to come before CryptSetup.
    int at = 0;
    for (int c : codes) {
        if (c == code && encr_layer != nullptr) {
            encr_layer->*gates[at] = fn;
            QORTrace("%s", gateText(code));
            return kCryptSetupOk;
        }
        ++at;
    }
    QORTrace("Crypt: Invalid callback_id '%d' in CryptSetup", code);
    return kCryptSetupBadGate;
}

}  // namespace

// A second call keeps the existing layer and ignores its lifetime argument; a new lifetime takes
// effect only after CryptExit.
int CryptInit(uint32_t keyLifetime) {
    if (encr_layer != nullptr) return 0;
    encr_layer = new EncryptionLayer(keyLifetime);
    QOR_LOG(kLogModuleCrypt, kVersionText, 4, 0, 40, ID_LOG_CRYPT_STARTED_LNG42);
    return 0;
}

void CryptExit() {
    delete encr_layer;
    encr_layer = nullptr;
}

// The overloads differ in the type of the function, and each accepts only the codes that go with
// its type. kCryptGateReceive with a network function, for example, returns kCryptSetupBadGate.
int CryptSetup(int code, CryptNetworkGate fn) {
    using Gate = std::function<int(const char*, ObjVal*)>;
    static constexpr Gate EncryptionLayer::*gates[] = {&EncryptionLayer::network};
    return setGate(code, {kCryptGateNetwork}, fn, gates);
}

int CryptSetup(int code, CryptReceiveGate fn) {
    using Gate = std::function<int(const char*, ObjVal*, uint32_t, uint32_t)>;
    static constexpr Gate EncryptionLayer::*gates[] = {&EncryptionLayer::receive};
    return setGate(code, {kCryptGateReceive}, fn, gates);
}

int CryptSetup(int code, CryptKeyMgrGate fn) {
    using Gate = std::function<int(ObjVal*, const char*)>;
    static constexpr Gate EncryptionLayer::*gates[] = {&EncryptionLayer::bootstrap,
                                                       &EncryptionLayer::refresh};
    return setGate(code, {kCryptGateBootstrap, kCryptGateRefresh}, fn, gates);
}

int CryptSetup(int code, CryptAlertGate fn) {
    using Gate = std::function<int(ObjVal*, const char*, int)>;
    static constexpr Gate EncryptionLayer::*gates[] = {&EncryptionLayer::alert};
    return setGate(code, {kCryptGateAlert}, fn, gates);
}

int CryptSetup(int code, CryptNotifyGate fn) {
    using Gate = std::function<int(const char*, NotifyCallback, void*)>;
    static constexpr Gate EncryptionLayer::*gates[] = {&EncryptionLayer::notify};
    return setGate(code, {kCryptGateNotify}, fn, gates);
}

// The key manager is what the bootstrap, refresh and alert gates get as first argument. The
// returned list of suites belongs to the caller and is made even when there is no layer to
// register with.
ObjVal* CryptRegisterKeyMgr(ObjVal* keyMgr) {
    if (encr_layer != nullptr) encr_layer->keyMgr = keyMgr;
    UniquePtr<ObjVal> suites{_ObjValCreate()};
    ObjValGrowUInt(suites.get(), kCryptSuiteHmacMd5DesCbc);
    return suites.release();
}

int CryptSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind) {
    return encr_layer != nullptr ? encr_layer->Seal(peer, level, list, kind) : kCryptSealFailed;
}

int CryptUnseal(const char* origin, ObjVal* sealed) {
    return encr_layer != nullptr ? encr_layer->Unseal(origin, sealed) : kCryptUnsealRefused;
}

int CryptSetNotify(const char* peer, uint32_t level, NotifyCallback callback, void* data) {
    return encr_layer != nullptr ? encr_layer->SetNotify(peer, level, callback, data) : 1;
}

// The layer pointer may be stale, so it is looked up among the live layers by address before it is
// used. A null pointer stands for the default layer.
void CryptNotifyCallback(const char* peer, int, void* data, int status) {
    auto* layer = static_cast<EncryptionLayer*>(data);
    if (layer == nullptr) layer = encr_layer;
    if (layer != nullptr && peer != nullptr && liveLayers().count(layer) != 0)
        layer->RouteReady(peer, status);
}

// Like the session functions below, answers a missing layer in the same way as an unknown peer.
int CryptSessionLost(const char* peer) {
    return encr_layer != nullptr ? encr_layer->SessionLost(peer) : kCryptSessionNone;
}

int CryptSessionInit(const char* peer, int direction, uint32_t suite, uint32_t maxUses,
                     uint32_t maxBytes) {
    return encr_layer != nullptr
               ? encr_layer->SessionInit(peer, direction, suite, maxUses, maxBytes)
               : kCryptSessionNone;
}

int CryptSessionSetKeys(const char* peer, ObjVal* keys, int direction) {
    return encr_layer != nullptr ? encr_layer->SessionSetKeys(peer, keys, direction)
                                 : kCryptSessionNone;
}

int CryptSessionReset(const char* peer) {
    return encr_layer != nullptr ? encr_layer->SessionReset(peer) : kCryptSessionNone;
}

int CryptSessionHalt(const char* peer) {
    return encr_layer != nullptr ? encr_layer->SessionHalt(peer) : kCryptSessionNone;
}

int CryptSessionClose(const char* peer) {
    return encr_layer != nullptr ? encr_layer->SessionClose(peer) : kCryptSessionNone;
}
