/*
 * These tests check the sealing layer on two EncryptionLayer objects wired back to back, and test
 * the public channel, the sealed form codec, the DES text format and the default global layer by
 * themselves. In the paired tests a message goes through A's Seal, its network gate, B's Unseal
 * and B's receive gate, and the fixture records what passes each gate. Expected bytes are built
 * independently from hex text and direct OpenSSL calls, so they do not rely on the layer's own
 * sealing code. Sessions must exist before their limits are set, and limits are set before keys
 * are installed.
 */
#include "agent/kernel/crypt/crypt.h"

#include <cstring>
#include <functional>
#include <openssl/des.h>
#include <openssl/hmac.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/sealed.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"

namespace {

using qortest::Bytes;
using qortest::BytesFromHex;
using qortest::Hex;
using List = qor::UniquePtr<ObjVal>;
using qor::ItemList;
using qor::ItemString;

// Each layer names a session by the other side's id, so a_ is called with kB and b_ with kA.
constexpr const char* kA = "12.1.1";
constexpr const char* kB = "12.1.2";

// The returned pointer owns the root, and the tests treat items added below it as part of the same
// tree.
List NewList() {
    return List{_ObjValCreate()};
}

// The size is computed first and the encoder's end pointer must then land exactly on the buffer's
// end, so a size function that disagrees with the encoder fails the test here.
Bytes Encode(const ObjVal* list) {
    Bytes out(ObjValEncodeSize(list));
    EXPECT_EQ(ObjValEncode(out.data(), out.size(), list), out.data() + out.size());
    return out;
}

// The end pointer check also catches bytes left over after the list. It is an EXPECT, so on
// failure the caller still gets a list, possibly incomplete.
List Decode(const Bytes& bytes) {
    List list = NewList();
    EXPECT_EQ(ObjValDecode(bytes.data(), bytes.size(), list.get()), bytes.data() + bytes.size());
    return list;
}

// Hex text with spaces, to bytes.
Bytes H(std::string text) {
    // Only blanks are removed, which lets the expected forms be written in groups of one word
    // each.
    std::erase(text, ' ');
    return BytesFromHex(text);
}

// The binary form of an OCTSTR item of these bytes (type, length, bytes padded to 4).
std::string OctItem(const Bytes& b) {
    // Eight hex digits and the terminator, which gives one 32-bit length word.
    char length[9];
    std::snprintf(length, sizeof length, "%08zx", b.size());
    std::string hex = "00000007" + std::string(length) + Hex(b);
    // The length word holds the unpadded size and zeros fill up the last word. For 2 bytes pad
    // runs through 2 and 3 and adds two zero bytes; for 16 bytes the remainder is 0 and nothing is
    // added.
    for (size_t pad = b.size() % 4; pad != 0 && pad < 4; ++pad) hex += "00";
    return hex;
}

std::string ListHead(int items) {
    char count[9];
    // The head takes 12 bytes: type word, item count and a zero word. The items' own encodings
    // follow directly, so callers simply append them.
    std::snprintf(count, sizeof count, "%08x", items);
    return "00000005" + std::string(count) + "00000000";
}

// Key material: n MAC keys of 16 bytes and n DES keys of 8, each filled with
// its number and the seed.
Bytes MacKey(int seed, int i) {
    // Seed 1 gives sixteen bytes of 0x10 for i = 0 and of 0x11 for i = 1, so a wrong index shows
    // up as a wrong MAC.
    return Bytes(16, static_cast<uint8_t>(seed * 16 + i));
}
Bytes DesKey(int seed, int i) {
    // The 0x40 offset keeps these apart from the MAC keys of the same seed: seed 1 gives 0x50 for
    // i = 0 and 0x51 for i = 1.
    return Bytes(8, static_cast<uint8_t>(0x40 + seed * 16 + i));
}

// Builds [[MAC keys], [DES keys]], where equal positions form a pair. The layer counts index 1
// from the end, so with n pairs index k names i = n - k.
List KeyList(int seed, int n) {
    List keys = NewList();
    ObjVal* mac = ObjValExpand(keys.get());
    ObjVal* des = ObjValExpand(keys.get());
    for (int i = 0; i < n; ++i) {
        Bytes m = MacKey(seed, i), d = DesKey(seed, i);
        qor::UniquePtr<Octstr> mo{OctstrSetData(nullptr, m.data(), 16)};
        qor::UniquePtr<Octstr> dout{OctstrSetData(nullptr, d.data(), 8)};
        ObjValGrowOctstr(mac, mo.get());
        ObjValGrowOctstr(des, dout.get());
    }
    return keys;
}

// The buffer is sized for the largest digest and then cut to what HMAC reports, which is 16 bytes
// for MD5.
Bytes Hmac(const Bytes& key, const Bytes& data) {
    unsigned int n = 0;
    Bytes out(EVP_MAX_MD_SIZE);
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &n);
    out.resize(n);
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The text layout: IV, then DES-CBC of (P, data, P zeros) from that IV.
Bytes DesText(const Bytes& key, const Bytes& iv, const Bytes& data) {
    // The count byte is encrypted together with the data, so it is part of the sum. 7 data bytes
    // need no padding, while 8 make 9 with the count and need 7 zeros to reach 16.
    const size_t pad = (8 - (data.size() + 1) % 8) % 8;
    Bytes plain{static_cast<uint8_t>(pad)};
    plain.insert(plain.end(), data.begin(), data.end());
    plain.resize(plain.size() + pad, 0);
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    DES_key_schedule schedule;
    // The unchecked call is needed because the test keys are one repeated byte with no regard to
    // parity. 0x50, for instance, has two bits set, which is even, and a checked call would refuse
    // it.
    DES_set_key_unchecked(&k, &schedule);
    DES_cblock chain;
    // DES_ncbc_encrypt overwrites the chaining value it is given, so it works on a copy and the
    // caller's IV stays as it was.
    std::memcpy(chain, iv.data(), 8);
    // The IV goes in front in the clear, so the receiver can start decrypting from the text alone.
    Bytes out(iv);
    out.resize(8 + plain.size());
    DES_ncbc_encrypt(plain.data(), out.data() + 8, static_cast<long>(plain.size()), &schedule,
                     &chain, DES_ENCRYPT);
    return out;
}
// DES-CBC of whole blocks from the IV, behind the IV (no pad count added).
Bytes DesRaw(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // The plain text must already be a multiple of 8 bytes, since the output has room for just the
    // IV and that many bytes. The caller writes the leading pad count itself, which allows counts
    // that DesText cannot produce.
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&k, &schedule);
    DES_cblock chain;
    std::memcpy(chain, iv.data(), 8);
    Bytes out(iv);
    out.resize(8 + plain.size());
    DES_ncbc_encrypt(plain.data(), out.data() + 8, static_cast<long>(plain.size()), &schedule,
                     &chain, DES_ENCRYPT);
    return out;
}
#pragma GCC diagnostic pop

// One entry for each call of B's receive gate. The list is stored encoded, so it can be compared
// after the call without holding on to the pointer passed in.
struct Received {
    std::string origin;
    Bytes message;  // binary form of the list handed up
    uint32_t kind = 0;
    uint32_t level = 0;
};

// Two layers, A and B, with A's network gate feeding B's unseal (or kept,
// when a test wants the sealed list).
class TwoLayers : public ::testing::Test {
  protected:
    // The clock is fixed so that key lifetimes run out only when a test advances it. Both layers
    // share the bootstrap and refresh counters, so a count is the sum for the two sides.
    void SetUp() override {
        qor::ClockSet(TimeVal{1000000, 0});
        for (EncryptionLayer* l : {&a_, &b_}) {
            l->bootstrap = [this](ObjVal*, const char*) {
                ++bootstraps_;
                return 0;
            };
            l->refresh = [this](ObjVal*, const char*) {
                ++refreshes_;
                return 0;
            };
        }
        // The sealed list is encoded before delivery, so sent_ holds the bytes as they left A. The
        // gate itself reports 0 whatever B answers; B's result is kept in lastUnseal_, which tests
        // must check separately.
        a_.network = [this](const char* peer, ObjVal* sealed) {
            EXPECT_STREQ(peer, kB);
            sent_.push_back(Encode(sealed));
            return deliver_ ? (lastUnseal_ = b_.Unseal(kA, sealed), 0) : 0;
        };
        b_.receive = [this](const char* origin, ObjVal* list, uint32_t kind, uint32_t level) {
            received_.push_back({origin, Encode(list), kind, level});
            return 0;
        };
    }

    // Sessions on both sides, keyed with n pairs A -> B (and B -> A).
    void Keyed(int n, uint32_t maxUses = 10000, uint32_t maxBytes = 128000000) {
        List m = OneUInt(7);
        // A keyed level without a session creates one and returns pending. These two calls exist
        // for that effect, because the session calls below need a session to work on.
        EXPECT_EQ(a_.Seal(kB, 2, m.get(), 1), qor::kCryptSealPending);
        EXPECT_EQ(b_.Seal(kA, 2, m.get(), 1), qor::kCryptSealPending);
        for (auto [l, peer] : {std::pair{&a_, kB}, std::pair{&b_, kA}}) {
            EXPECT_EQ(l->SessionInit(peer, qor::kCryptIncoming, 1, maxUses, maxBytes), 0);
            EXPECT_EQ(l->SessionInit(peer, qor::kCryptOutgoing, 1, maxUses, maxBytes), 0);
        }
        // Two equal lists are built because SessionSetKeys empties the one it is given, as the
        // size check below shows. Only the A to B direction gets keys, so A ends active and B ends
        // in the incoming state.
        List in = KeyList(1, n), out = KeyList(1, n);
        EXPECT_EQ(b_.SessionSetKeys(kA, in.get(), qor::kCryptIncoming), 0);
        EXPECT_EQ(a_.SessionSetKeys(kB, out.get(), qor::kCryptOutgoing), 0);
        EXPECT_EQ(ObjValDim(out.get()), 0u);
        EXPECT_EQ(a_.SessionState(kB), qor::kCryptStateActive);
        EXPECT_EQ(b_.SessionState(kA), qor::kCryptStateIncoming);
    }

    static List OneUInt(uint32_t v) {
        List m = NewList();
        ObjValGrowUInt(m.get(), v);
        return m;
    }

    // The key index the last sealed list announced.
    uint32_t LastIndex() {
        // Reads the index from the recorded bytes, so it works with delivery on or off but needs
        // at least one message sent. The unpacked payload belongs to the caller and is deleted
        // here.
        List sealed = Decode(sent_.back());
        uint32_t level = 0, index = 0;
        ObjVal* payload = nullptr;
        EXPECT_EQ(MsgUnpackDefault(sealed.get(), &level, &index, &payload), 0);
        _ObjValDelete(payload);
        return index;
    }

    // The clock setting reaches beyond the fixture, so without the reset later tests would run on
    // the fixed time.
    void TearDown() override { qor::ClockReset(); }

    // Declared before the layers, so the capture is built first and destroyed last and covers
    // their whole life.
    qortest::LogCapture log_;
    EncryptionLayer a_, b_;
    int bootstraps_ = 0, refreshes_ = 0;
    // When false, A's gate only records, and the test hands the sealed list to B itself, if at
    // all.
    bool deliver_ = true;
    // Starts at -1, so a 0 proves that a delivery took place. Later it keeps the latest result
    // until the next delivery.
    int lastUnseal_ = -1;
    std::vector<Bytes> sent_;
    std::vector<Received> received_;
};

// O for the message [UINT 7] and kind 1, written out by hand.
const std::string kO7 = ListHead(2) + "00000002 00000007 00000002 00000001";

TEST_F(TwoLayers, GoldenSealedForms) {
    deliver_ = false;
    Keyed(1);
    const Bytes o = H(kO7);
    // With a single pair, index 1 from the end is also entry 0, so these are the keys the sealed
    // forms must use.
    const Bytes macKey = MacKey(1, 0), desKey = DesKey(1, 0);
    const Bytes mac = Hmac(macKey, o);
    List m = OneUInt(7);

    // Level 1: [[1, 1, index], [O]].
    ASSERT_EQ(a_.Seal(kB, 1, m.get(), 1), 0);
    EXPECT_EQ(Hex(sent_.back()), Hex(H(ListHead(2) + "00000005" + ListHead(3) +
                                       "00000002 00000001 00000002 00000001"
                                       "00000002 00000000" +
                                       "00000005" + ListHead(1) + OctItem(o))));
    EXPECT_EQ(ObjValDim(m.get()), 1u);  // the kind is off the caller's list again

    // Level 2: [[1, 2, 1], [O, MAC]], the first pair taken from the end.
    ASSERT_EQ(a_.Seal(kB, 2, m.get(), 1), 0);
    const std::string header2 = "00000005" + ListHead(3) +
                                "00000002 00000001 00000002 00000002 "
                                "00000002 00000001";
    EXPECT_EQ(Hex(sent_.back()),
              Hex(H(ListHead(2) + header2 + "00000005" + ListHead(2) + OctItem(o) + OctItem(mac))));

    // Levels 4 and 8: [[1, 4, 1], [T]], T = DES-CBC of [O, MAC]; the chaining
    // value starts at zero and goes on from the last block of the text before.
    const Bytes inner = H(ListHead(2) + OctItem(o) + OctItem(mac));
    Bytes iv(8, 0);
    // Level 4 runs twice to show that the second text starts from the first one's last block.
    // Level 8 then goes on in the same chain under the same key, so apart from the text only the
    // level word in the header differs.
    for (uint32_t level : {4u, 4u, 8u}) {
        ASSERT_EQ(a_.Seal(kB, level, m.get(), 1), 0);
        const Bytes t = DesText(desKey, iv, inner);
        char header[80];
        std::snprintf(header, sizeof header, "00000002 00000001 00000002 %08x 00000002 00000001",
                      level);
        EXPECT_EQ(Hex(sent_.back()), Hex(H(ListHead(2) + "00000005" + ListHead(3) + header +
                                           "00000005" + ListHead(1) + OctItem(t))))
            << level;
        // The inner list is 12 + 36 + 24 = 72 bytes. With the count byte and 7 zeros that makes
        // 80, so the text is 88 bytes and its bytes 80 to 87 become the next IV.
        iv.assign(t.end() - 8, t.end());
    }

    // The version-error message: [[UINT 1, UINT 1]] with kind 0xFFFFFFFF.
    List versions = NewList();
    // The two numbers sit in a list of their own, so Seal appends the kind beside that list and
    // not inside it. The MAC must then cover the kind as well.
    ObjVal* pair = ObjValExpand(versions.get());
    ObjValGrowUInt(pair, 1);
    ObjValGrowUInt(pair, 1);
    ASSERT_EQ(a_.Seal(kB, 2, versions.get(), 0xFFFFFFFFu), 0);
    const Bytes ov = H(ListHead(2) + "00000005" + ListHead(2) +
                       "00000002 00000001 00000002 00000001"
                       "00000002 FFFFFFFF");
    EXPECT_EQ(Hex(sent_.back()), Hex(H(ListHead(2) + header2 + "00000005" + ListHead(2) +
                                       OctItem(ov) + OctItem(Hmac(macKey, ov)))));
}

// A stub signer: [data, OCTSTR "SG"]; the verifier accepts everything.
int StubSign(ObjVal*, const char*, const ObjVal* data, ObjVal** out) {
    *out = _ObjValCreate();
    // The input is const and stays with the caller, so the signed form carries a copy of it.
    ObjVal* copy = ObjValExpand(*out);
    ObjValCpy(copy, data);
    qor::UniquePtr<Octstr> sg{OctstrSetData(nullptr, "SG", 2)};
    ObjValGrowOctstr(*out, sg.get());
    return 0;
}

TEST_F(TwoLayers, GoldenSignedForm) {
    deliver_ = false;
    a_.channel->sign = StubSign;
    List m = OneUInt(7);
    // No session was keyed before this call: level 16 rests on the signature and announces index
    // 0, as level 1 does.
    ASSERT_EQ(a_.Seal(kB, 16, m.get(), 1), 0);
    EXPECT_EQ(Hex(sent_.back()), Hex(H(ListHead(2) + "00000005" + ListHead(3) +
                                       "00000002 00000001 00000002 00000010"
                                       "00000002 00000000" +
                                       "00000005" + ListHead(2) + "00000005" + ListHead(1) +
                                       OctItem(H(kO7)) + OctItem(Bytes{0x53, 0x47}))));
    // Without a signature the message waits.
    a_.channel->sign = nullptr;
    EXPECT_EQ(a_.Seal(kB, 16, m.get(), 1), qor::kCryptSealFailed);
}

TEST_F(TwoLayers, SealedFormsOpenOnTheOtherSide) {
    Keyed(2);
    List m = OneUInt(7);
    for (uint32_t level : {1u, 2u, 4u, 8u}) {
        // Clearing before each level makes the size check below count this level's message alone.
        received_.clear();
        ASSERT_EQ(a_.Seal(kB, level, m.get(), 1), 0) << level;
        EXPECT_EQ(lastUnseal_, 0) << level;
        ASSERT_EQ(received_.size(), 1u) << level;
        EXPECT_EQ(received_[0].origin, kA);
        EXPECT_EQ(received_[0].kind, 1u);
        EXPECT_EQ(received_[0].level, level);
        // The list handed up equals the caller's original. The kind that was appended for sealing
        // has been taken off again and arrives as a separate argument.
        EXPECT_EQ(Hex(received_[0].message), Hex(Encode(m.get())));
    }
}

TEST_F(TwoLayers, BootstrapAsksTheKeyManagerOnce) {
    List m = OneUInt(7);
    EXPECT_EQ(a_.Seal(kB, 2, m.get(), 1), qor::kCryptSealPending);
    EXPECT_EQ(a_.SessionState(kB), qor::kCryptStateStarting);
    EXPECT_EQ(bootstraps_, 1);
    // The session is already starting, so another level waits for the same key exchange and the
    // key manager is not asked again.
    EXPECT_EQ(a_.Seal(kB, 4, m.get(), 1), qor::kCryptSealPending);
    EXPECT_EQ(bootstraps_, 1);
    // A failing key manager: 1024.
    a_.bootstrap = [](ObjVal*, const char*) { return 3; };
    // A fresh peer is needed here, because the session for kB is already starting and would not
    // call bootstrap again.
    EXPECT_EQ(a_.Seal("12.1.9", 2, m.get(), 1), qor::kCryptSealFailed);

    // Level 1 makes no session in either direction; nor does an unkeyed
    // level 2 from an unknown origin.
    a_.network = [this](const char*, ObjVal* sealed) {
        sent_.push_back(Encode(sealed));
        return 0;
    };
    EXPECT_EQ(a_.Seal("12.1.7", 1, m.get(), 1), 0);
    EXPECT_EQ(a_.SessionState("12.1.7"), -1);
    List sealed = Decode(sent_.back());
    EXPECT_EQ(b_.Unseal("12.1.7", sealed.get()), 0);
    EXPECT_EQ(b_.SessionState("12.1.7"), -1);
    EXPECT_EQ(b_.Sessions(), 0u);
    ObjVal* header = ItemList(sealed.get(), 0);
    // Header slot 1 is the level. Raising it from 1 to 2 makes the same list claim a MAC, and B
    // has no keys to check it with.
    ObjValUpdateUInt(header, 1, 2);
    EXPECT_EQ(b_.Unseal("12.1.7", sealed.get()), qor::kCryptUnsealNoKeys);
    EXPECT_EQ(b_.Sessions(), 0u);
}

TEST_F(TwoLayers, KeysWalkFromTheEndOfTheLists) {
    Keyed(3, 0);  // every key serves one message
    List m = OneUInt(7);
    // Index 1 uses entry i = 2, index 2 uses i = 1 and index 3 uses i = 0. B must count from the
    // same end, which the unseal result confirms for each message.
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);
        EXPECT_EQ(LastIndex(), i);
        EXPECT_EQ(lastUnseal_, 0) << i;
    }
    // The fourth message finds no pair left. It is refused, the state changes and a refresh is
    // requested; the next attempt only reports pending.
    EXPECT_EQ(a_.Seal(kB, 4, m.get(), 1), qor::kCryptSealRefresh);
    EXPECT_EQ(a_.SessionState(kB), qor::kCryptStateExhausted);
    EXPECT_EQ(refreshes_, 1);
    EXPECT_EQ(a_.Seal(kB, 2, m.get(), 1), qor::kCryptSealPending);
    EXPECT_EQ(received_.size(), 3u);

    // Indices outside 1..N give 8.
    List sealed = Decode(sent_.back());
    // With three pairs, 0 and 4 are the nearest values outside the range.
    for (uint32_t index : {0u, 4u}) {
        ObjValUpdateUInt(ItemList(sealed.get(), 0), 2, index);
        EXPECT_EQ(b_.Unseal(kA, sealed.get()), qor::kCryptUnsealNoKeys) << index;
    }

    // New outgoing keys: the walk starts again at index 1.
    List more = KeyList(1, 3);
    ASSERT_EQ(a_.SessionSetKeys(kB, more.get(), qor::kCryptOutgoing), 0);
    ASSERT_EQ(a_.Seal(kB, 2, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 1u);
    EXPECT_EQ(lastUnseal_, 0);
}

TEST_F(TwoLayers, KeyServesMaximumPlusOneMessagesAndItsLifetime) {
    Keyed(3, 2);
    List m = OneUInt(7);
    std::vector<uint32_t> indices;
    // A maximum of 2 lets a key serve three messages, so the fourth is the first to go out under
    // index 2.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);
        indices.push_back(LastIndex());
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{1, 1, 1, 2}));
    // Uses left, but the lifetime is over.
    qor::ClockAdvance((qor::kCryptKeyLifetime - 1) * 1000);
    ASSERT_EQ(a_.Seal(kB, 2, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 2u);
    qor::ClockAdvance(1000);
    ASSERT_EQ(a_.Seal(kB, 2, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 3u);
    EXPECT_EQ(lastUnseal_, 0);
}

TEST_F(TwoLayers, ByteLimitReplacesTheCipherKey) {
    // The use limit is far out of reach at 10000, so only the byte count can force the change to
    // index 2.
    Keyed(2, 10000, 100);
    List m = OneUInt(7);
    ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);  // about 60 bytes: within the limit
    ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);  // over it now
    ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 2u);
}

TEST_F(TwoLayers, TamperedMessagesAreDropped) {
    // The default limits keep every case on the first pair, which is index 1 and entry i = 1. The
    // keys written out in the cases below depend on that.
    Keyed(2);
    deliver_ = false;
    List m = OneUInt(7);
    struct Case {
        const char* name;
        uint32_t level;
        std::function<void(ObjVal* sealed)> tamper;
        int expected;
    };
    // Returns the octet string inside the sealed list itself, not a copy, so changes to its bytes
    // or length alter the message under test.
    auto payloadOctets = [](ObjVal* sealed, uint32_t i) {
        Octstr* o = nullptr;
        ObjValQueryOctstr(ItemList(sealed, 1), i, &o);
        return o;
    };
    auto reseal = [this](ObjVal* sealed, const Bytes& inner) {
        // A text under B's incoming key for index 1 of another content.
        Octstr* t = nullptr;
        ObjValQueryOctstr(ItemList(sealed, 1), 0, &t);
        // The IV of nines is unrelated to the session's chaining value. The case "resealed good"
        // opens all the same, so B takes the IV from the text.
        const Bytes text = DesText(DesKey(1, 1), Bytes(8, 9), inner);
        OctstrSetData(t, text.data(), static_cast<int32_t>(text.size()));
    };
    // The valid O and its MAC under pair 1 serve as a control: they show that resealing alone does
    // not cause a refusal, so the bad reseals fail because of their content.
    const Bytes o = H(kO7);
    const Bytes mac = Hmac(MacKey(1, 1), o);
    // Each case names a change and the result expected from Unseal. Faults in the outer shape or
    // version give 12, while a bad level, payload, text or MAC gives 16.
    const Case cases[] = {
        {"untouched 2", 2, [](ObjVal*) {}, 0},
        {"untouched 4", 4, [](ObjVal*) {}, 0},
        {"MAC byte", 2, [&](ObjVal* s) { payloadOctets(s, 1)->data[5] ^= 1; }, 16},
        {"short MAC", 2, [&](ObjVal* s) { payloadOctets(s, 1)->length = 15; }, 16},
        {"O byte", 2, [&](ObjVal* s) { payloadOctets(s, 0)->data[3] ^= 1; }, 16},
        {"text byte", 4, [&](ObjVal* s) { payloadOctets(s, 0)->data[20] ^= 1; }, 16},
        {"text of 15", 4, [&](ObjVal* s) { payloadOctets(s, 0)->length = 15; }, 16},
        {"text of 17", 4, [&](ObjVal* s) { payloadOctets(s, 0)->length = 17; }, 16},
        {"garbage text", 4,
         [&](ObjVal* s) {
             Octstr* t = payloadOctets(s, 0);
             // The IV and the length stay valid, so the refusal has to come from what the text
             // decrypts to.
             for (int32_t i = 8; i < t->length; ++i) t->data[i] = 0x55;
         },
         16},
        {"pad count 8", 4,
         [&](ObjVal* s) {
             // Two blocks starting with a count of 8, where real padding never exceeds 7. DesRaw
             // is used because DesText would put its own count in front.
             Bytes plain(16, 0);
             plain[0] = 8;
             const Bytes text = DesRaw(DesKey(1, 1), Bytes(8, 0), plain);
             OctstrSetData(payloadOctets(s, 0), text.data(), static_cast<int32_t>(text.size()));
         },
         16},
        {"M of one item", 4,
         [&](ObjVal* s) {
             // The MAC is computed correctly over the short list, so the check of the list's shape
             // has to refuse it and not the MAC check.
             const Bytes one = H(ListHead(1) + "00000002 00000001");
             reseal(s, H(ListHead(2) + OctItem(one) + OctItem(Hmac(MacKey(1, 1), one))));
         },
         16},
        {"M ending in an INT", 4,
         [&](ObjVal* s) {
             // The last item has type word 1 instead of 2. The MAC is again correct, so only the
             // type of the kind can cause the refusal.
             const Bytes bad = H(ListHead(2) + "00000002 00000007 00000001 00000001");
             reseal(s, H(ListHead(2) + OctItem(bad) + OctItem(Hmac(MacKey(1, 1), bad))));
         },
         16},
        {"resealed good", 4,
         [&](ObjVal* s) { reseal(s, H(ListHead(2) + OctItem(o) + OctItem(mac))); }, 0},
        {"header of two", 2, [](ObjVal* s) { ObjValShrink(ItemList(s, 0)); }, 12},
        {"header of four", 2, [](ObjVal* s) { ObjValGrowUInt(ItemList(s, 0), 0); }, 12},
        {"version 2", 2, [](ObjVal* s) { ObjValUpdateUInt(ItemList(s, 0), 0, 2); }, 12},
        {"version 0", 2, [](ObjVal* s) { ObjValUpdateUInt(ItemList(s, 0), 0, 0); }, 0},
        {"third item", 2, [](ObjVal* s) { ObjValGrowUInt(s, 0); }, 12},
        {"level 3", 2, [](ObjVal* s) { ObjValUpdateUInt(ItemList(s, 0), 1, 3); }, 16},
        {"level 1 payload of two", 1, [](ObjVal* s) { ObjValGrowUInt(ItemList(s, 1), 0); }, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(a_.Seal(kB, c.level, m.get(), 1), 0);
        // Each case decodes its own list from the recorded bytes, so a change made in one case
        // does not carry over to the next.
        List sealed = Decode(sent_.back());
        c.tamper(sealed.get());
        received_.clear();
        EXPECT_EQ(b_.Unseal(kA, sealed.get()), c.expected);
        // A refused message must not reach the receive gate at all, whatever error code it gives.
        EXPECT_EQ(received_.size(), c.expected == 0 ? 1u : 0u);
    }
}

TEST_F(TwoLayers, HaltedSessionRefusesOutgoingAndKeyedIncoming) {
    Keyed(2);
    deliver_ = false;
    List m = OneUInt(7);
    std::vector<Bytes> sealedAt;
    // These are sealed while both sessions still work, because A refuses every level once halted
    // and could not produce them later.
    for (uint32_t level : {1u, 2u, 4u}) {
        ASSERT_EQ(a_.Seal(kB, level, m.get(), 1), 0);
        sealedAt.push_back(sent_.back());
    }
    a_.channel->sign = StubSign;
    ASSERT_EQ(a_.Seal(kB, 16, m.get(), 1), 0);
    ASSERT_EQ(b_.SessionHalt(kA), 0);
    ASSERT_EQ(a_.SessionHalt(kB), 0);
    for (uint32_t level : {1u, 2u, 4u, 8u, 16u})
        EXPECT_EQ(a_.Seal(kB, level, m.get(), 1), qor::kCryptSealHalted) << level;
    // On a halted session B still opens level 1, which uses no keys, but refuses levels 2 and 4.
    const int expected[] = {0, qor::kCryptUnsealNoKeys, qor::kCryptUnsealNoKeys};
    for (size_t i = 0; i < sealedAt.size(); ++i) {
        List sealed = Decode(sealedAt[i]);
        EXPECT_EQ(b_.Unseal(kA, sealed.get()), expected[i]) << i;
    }
}

TEST_F(TwoLayers, RefreshRequestGoesWithTheCurrentPair) {
    Keyed(1);
    List m = OneUInt(7);
    // Before any pair is in use, level 8 takes the first one.
    ASSERT_EQ(a_.Seal(kB, 8, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 1u);
    EXPECT_EQ(lastUnseal_, 0);
    // Used up: the state is 6 and level 8 still goes with pair 1.
    ASSERT_EQ(a_.SessionInit(kB, qor::kCryptOutgoing, 1, 0, 128000000), 0);
    List keys = KeyList(1, 1);
    ASSERT_EQ(a_.SessionSetKeys(kB, keys.get(), qor::kCryptOutgoing), 0);
    ASSERT_EQ(a_.Seal(kB, 4, m.get(), 1), 0);
    EXPECT_EQ(a_.Seal(kB, 4, m.get(), 1), qor::kCryptSealRefresh);
    EXPECT_EQ(a_.SessionState(kB), qor::kCryptStateExhausted);
    ASSERT_EQ(a_.Seal(kB, 8, m.get(), 1), 0);
    EXPECT_EQ(LastIndex(), 1u);
    EXPECT_EQ(lastUnseal_, 0);
}

TEST_F(TwoLayers, SettingKeysFiresWaitingSenders) {
    List m = OneUInt(7);
    EXPECT_EQ(a_.Seal(kB, 2, m.get(), 1), qor::kCryptSealPending);
    // The callback captures nothing, so its results go to a static vector. That vector outlives
    // the test body and is cleared first in case the test is run again.
    static std::vector<int> fired;
    fired.clear();
    auto cb = [](const char*, int level, void*, int status) {
        // Level and status are packed into one number: level 16 with status 0 gives 16000, and
        // level 4 with status 30 gives 4030.
        fired.push_back(level * 1000 + status);
    };
    ASSERT_EQ(a_.SetNotify(kB, 2, cb, nullptr), 0);
    ASSERT_EQ(a_.SetNotify(kB, 16, cb, nullptr), 0);
    // The route comes up: level 16 may go, level 2 still waits for keys.
    a_.RouteReady(kB, 0);
    EXPECT_EQ(fired, std::vector<int>{16000});
    ASSERT_EQ(a_.SessionInit(kB, qor::kCryptOutgoing, 1, 10000, 128000000), 0);
    List keys = KeyList(1, 2);
    ASSERT_EQ(a_.SessionSetKeys(kB, keys.get(), qor::kCryptOutgoing), 0);
    // Level 16 does not appear a second time, so a waiting sender is told once and then dropped.
    EXPECT_EQ(fired, (std::vector<int>{16000, 2000}));
    // No route: every level hears it.
    ASSERT_EQ(a_.SetNotify(kB, 4, cb, nullptr), 0);
    a_.RouteReady(kB, 30);
    EXPECT_EQ(fired.back(), 4030);

    // A key list of another shape changes nothing and is emptied.
    List bad = NewList();
    // A single number stands where two lists of keys are expected.
    ObjValGrowUInt(bad.get(), 1);
    EXPECT_EQ(a_.SessionSetKeys(kB, bad.get(), qor::kCryptOutgoing), qor::kCryptSessionBadKeys);
    EXPECT_EQ(ObjValDim(bad.get()), 0u);
    EXPECT_EQ(a_.SessionSetKeys("12.1.9", bad.get(), 1), qor::kCryptSessionNone);
    EXPECT_EQ(a_.SessionLost("12.1.9"), qor::kCryptSessionNone);
    EXPECT_EQ(a_.SessionReset(kB), 0);
    EXPECT_EQ(a_.SessionState(kB), qor::kCryptStateNone);
}

// ---- Level 16 ----------------------------------------------------------------

int g_verifies = 0;
// The verdict CountingVerify returns: 1 accepts and 0 refuses. It keeps its value between tests,
// so a test sets it before relying on it.
int g_verdict = 1;

int CountingVerify(ObjVal*, Certificate*, const ObjVal*, const Octstr*) {
    ++g_verifies;
    return g_verdict;
}

// A signed form for the data with an attached certificate of that subject.
List SignedForm(const ObjVal* data, const char* subject, bool goodForm = true) {
    List form{CertCreate()};
    EXPECT_EQ(CertSetSubject(form.get(), subject), 0);
    // Dropping the last item after the subject was set leaves a form that still has items but is
    // no longer complete.
    if (!goodForm) ObjValShrink(form.get());
    List out = NewList();
    // The result is [[data, [[form, "cs"]]], "sig"]: the signed part holds the data and a list
    // with one certificate entry, and the outer signature stands beside it.
    ObjVal* inner = ObjValExpand(out.get());
    ObjValCpy(ObjValExpand(inner), data);
    ObjVal* entry = ObjValExpand(ObjValExpand(inner));
    ObjValCpy(ObjValExpand(entry), form.get());
    qor::UniquePtr<Octstr> certSig{OctstrSetData(nullptr, "cs", 2)};
    ObjValGrowOctstr(entry, certSig.get());
    qor::UniquePtr<Octstr> sig{OctstrSetData(nullptr, "sig", 3)};
    ObjValGrowOctstr(out.get(), sig.get());
    return out;
}

TEST(PublicChannel, VerifiesShapeSignerAndSignature) {
    qortest::LogCapture log;
    PubChnl channel;
    channel.verify = CountingVerify;
    List data = NewList();
    qor::UniquePtr<Octstr> o{OctstrSetData(nullptr, "O", 1)};
    ObjValGrowOctstr(data.get(), o.get());
    struct Case {
        const char* name;
        List form;
        const char* origin;
        int verdict;
        int expected;
        int verifies;
    };
    List shapeless = NewList();
    ObjValGrowUInt(shapeless.get(), 1);
    // The expected verifier counts fix the order of checks. Shape, certificate form and signer are
    // settled first, and the verifier runs only for the cases that pass them. The id 12.01.1
    // matches 12.1.1, so ids are compared by value and not by spelling.
    Case cases[] = {
        {"good", SignedForm(data.get(), kA), kA, 1, qor::kVerifyOk, 1},
        {"same id other spelling", SignedForm(data.get(), "12.01.1"), kA, 1, qor::kVerifyOk, 1},
        {"bad signature", SignedForm(data.get(), kA), kA, 0, qor::kVerifyBadSignature, 1},
        {"bad certificate form", SignedForm(data.get(), kA, false), kA, 1,
         qor::kVerifyBadCertificate, 0},
        {"another signer", SignedForm(data.get(), "12.1.3"), kA, 1, qor::kVerifyNotOrigin, 0},
        {"unknown signer", SignedForm(data.get(), "<unknown>"), kA, 1, qor::kVerifyNotOrigin, 0},
        {"bad shape", std::move(shapeless), kA, 1, qor::kVerifyBadShape, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_verifies = 0;
        g_verdict = c.verdict;
        // The captured log is emptied for each case, because the bad signature case expects
        // exactly one event.
        log.Clear();
        ObjVal* out = nullptr;
        EXPECT_EQ(PubChnlVerifyMsg(&channel, c.origin, c.form.get(), &out), c.expected);
        EXPECT_EQ(g_verifies, c.verifies);
        if (c.expected == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(ObjValCmp(out, data.get()), 0);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        if (c.expected == qor::kVerifyBadSignature) {
            const auto events = log.Logged(qor::kLogModuleCrypt);
            ASSERT_EQ(events.size(), 1u);
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix and leaves the rest of the text open.
            EXPECT_EQ(events[0].rfind("27/5/8:", 0), 0u) << events[0];
        }
    }
}

TEST_F(TwoLayers, SignedMessagesBindTheSignerAndMakeTheSession) {
    a_.channel->sign = [](ObjVal*, const char*, const ObjVal* data, ObjVal** out) {
        *out = SignedForm(data, kA).release();
        return 0;
    };
    b_.channel->verify = CountingVerify;
    g_verdict = 1;
    g_verifies = 0;
    List m = OneUInt(7);
    ASSERT_EQ(a_.Seal(kB, 16, m.get(), 1), 0);
    EXPECT_EQ(lastUnseal_, 0);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].level, 16u);
    EXPECT_EQ(b_.SessionState(kA), qor::kCryptStateNone);  // made for the key exchange

    // C's message relabelled as from B: refused before the verifier runs,
    // and no session is made for the claimed origin.
    deliver_ = false;
    a_.channel->sign = [](ObjVal*, const char*, const ObjVal* data, ObjVal** out) {
        *out = SignedForm(data, "12.1.3").release();
        return 0;
    };
    ASSERT_EQ(a_.Seal(kB, 16, m.get(), 1), 0);
    // The certificate names 12.1.3. Claiming 12.1.4 therefore fails on the signer, while claiming
    // 12.1.3 further down gets as far as the verifier and fails on its verdict.
    List sealed = Decode(sent_.back());
    g_verifies = 0;
    EXPECT_EQ(b_.Unseal("12.1.4", sealed.get()), qor::kCryptUnsealBad);
    EXPECT_EQ(g_verifies, 0);
    EXPECT_EQ(b_.SessionState("12.1.4"), -1);
    // A bad signature: 16, no session.
    g_verdict = 0;
    EXPECT_EQ(b_.Unseal("12.1.3", sealed.get()), qor::kCryptUnsealBad);
    EXPECT_EQ(b_.SessionState("12.1.3"), -1);
}

// ---- Forms -----------------------------------------------------------------------

TEST(SealedForm, UnpackShapes) {
    qortest::LogCapture log;
    struct Case {
        const char* name;
        std::function<void(ObjVal*)> build;
        int expected;
    };
    auto sealed = [](std::vector<uint32_t> header) {
        // The header is captured by value, because the builder is stored in the case table and
        // runs after the outer call has returned.
        return [header](ObjVal* s) {
            // The order is version, level, index, so {1, 2, 3} must unpack to level 2 and index 3.
            // The empty list added last is the payload.
            ObjVal* h = ObjValExpand(s);
            for (uint32_t v : header) ObjValGrowUInt(h, v);
            ObjValExpand(s);
        };
    };
    const Case cases[] = {
        {"good", sealed({1, 2, 3}), 0},
        {"version 0", sealed({0, 2, 3}), 0},
        {"version 2", sealed({2, 2, 3}), 2},
        {"two UINTs", sealed({1, 2}), 1},
        {"four UINTs", sealed({1, 2, 3, 4}), 1},
        {"third item",
         [&](ObjVal* s) {
             sealed({1, 2, 3})(s);
             ObjValGrowUInt(s, 0);
         },
         1},
        {"payload not a list",
         [](ObjVal* s) {
             ObjVal* h = ObjValExpand(s);
             for (uint32_t v : {1, 2, 3}) ObjValGrowUInt(h, v);
             ObjValGrowUInt(s, 0);
         },
         1},
        {"empty", [](ObjVal*) {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List s = NewList();
        c.build(s.get());
        uint32_t level = 0, index = 0;
        ObjVal* payload = nullptr;
        EXPECT_EQ(MsgUnpackDefault(s.get(), &level, &index, &payload), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(level, 2u);
            EXPECT_EQ(index, 3u);
            EXPECT_NE(payload, nullptr);
        }
        _ObjValDelete(payload);
    }
}

TEST(SealedForm, DesTextLengths) {
    const Bytes key(8, 0x13);
    qor::UniquePtr<QORCryptDes> des{DesInit(key.data(), 8)};
    ASSERT_NE(des, nullptr);
    EXPECT_EQ(DesInit(key.data(), 7), nullptr);
    // These lengths lie on both sides of the block limits: 0 and 7 both give 16 bytes of text, and
    // 8 and 15 both give 24.
    for (uint32_t n : {0u, 7u, 8u, 15u}) {
        const Bytes data(n, 0xAB);
        uint8_t* text = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(DesCbcEncrypt(des.get(), data.data(), n, &text, &length), 0);
        const uint32_t pad = (8 - (n + 1) % 8) % 8;
        EXPECT_EQ(length, n + pad + 9) << n;
        uint8_t* back = nullptr;
        uint32_t backLength = 0;
        // The same object encrypts and decrypts in turn. Decryption has to start from the IV in
        // the text, or the chaining value left by earlier rounds would spoil the result.
        ASSERT_EQ(DesCbcDecrypt(des.get(), text, length, &back, &backLength), 0);
        EXPECT_EQ(Bytes(back, back + backLength), data);
        // Both buffers were allocated by the cipher calls and belong to the caller.
        QOR_FREE(back);
        QOR_FREE(text);
    }
    // Lengths 15 and 17, and 24 with a pad count of 8, are refused.
    const Bytes text24 = DesText(key, Bytes(8, 0), Bytes(15, 0));
    Bytes plain(16, 0);
    plain[0] = 8;
    const Bytes eight = DesRaw(key, Bytes(8, 0), plain);
    for (const Bytes& bad : {Bytes(text24.begin(), text24.begin() + 15),
                             Bytes(text24.begin(), text24.begin() + 17), eight}) {
        uint8_t* back = nullptr;
        uint32_t backLength = 0;
        EXPECT_NE(DesCbcDecrypt(des.get(), bad.data(), static_cast<uint32_t>(bad.size()), &back,
                                &backLength),
                  0)
            << bad.size();
        // On refusal no buffer is handed out, so the caller has nothing to free.
        EXPECT_EQ(back, nullptr);
    }
}

// ---- The default layer -----------------------------------------------------------

int NetworkGate(const char*, ObjVal*) {
    return 0;
}
int KeyMgrGate(ObjVal*, const char*) {
    return 0;
}

TEST(DefaultLayer, SetupAndRegistration) {
    qortest::LogCapture log;
    ASSERT_EQ(CryptInit(qor::kCryptKeyLifetime), 0);
    ASSERT_NE(encr_layer, nullptr);
    EXPECT_EQ(CryptSetup(11, NetworkGate), 0);
    EXPECT_EQ(CryptSetup(33, KeyMgrGate), 0);
    EXPECT_EQ(CryptSetup(44, KeyMgrGate), 0);
    // Numbers 12 and 22 are refused with these functions, and the checks below show that the
    // network gate stays set while the receive gate stays empty.
    EXPECT_EQ(CryptSetup(12, NetworkGate), qor::kCryptSetupBadGate);
    EXPECT_EQ(CryptSetup(22, KeyMgrGate), qor::kCryptSetupBadGate);
    EXPECT_TRUE(static_cast<bool>(encr_layer->network));
    EXPECT_FALSE(static_cast<bool>(encr_layer->receive));

    // The caller owns the lists that the registration calls return.
    List suites{CryptRegisterKeyMgr(nullptr)};
    ASSERT_EQ(ObjValDim(suites.get()), 1u);
    EXPECT_EQ(ObjValQueryVal(suites.get(), 0)->v.u, 1u);
    List signers{CryptRegisterCertMgr(nullptr, nullptr, StubSign, CountingVerify)};
    ASSERT_EQ(ObjValDim(signers.get()), 1u);
    ObjVal* pair = ItemList(signers.get(), 0);
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(ItemString(pair, 0), "QORCRYPT_ELGAMAL_SIGNER");
    EXPECT_EQ(ObjValQueryVal(pair, 1)->v.u, 1024u);
    EXPECT_EQ(encr_layer->channel->sign, StubSign);

    List m = NewList();
    ObjValGrowUInt(m.get(), 1);
    EXPECT_EQ(CryptSeal(kB, 16, m.get(), 1), 0);
    EXPECT_EQ(CryptSeal(kB, 3, m.get(), 1), qor::kCryptSealBadLevel);
    EXPECT_EQ(CryptSessionHalt(kB), 0);
    // Level 1 needs no keys, yet a halted session refuses it too.
    EXPECT_EQ(CryptSeal(kB, 1, m.get(), 1), qor::kCryptSealHalted);
    CryptExit();
    EXPECT_EQ(encr_layer, nullptr);

    // Routing may report a route after its layer is gone: data that is no
    // live layer is ignored.
    int notALayer = 0;
    CryptNotifyCallback(kB, 0, &notALayer, 0);
}

}  // namespace
