/*
 * Pins the certification messages to exact bytes and checks what the parsers refuse. Expected
 * encodings are written by hand with Form and compared with what the builders and the encoder
 * produce, and the 272 MACs are compared with both a fixed value and OpenSSL's result. The golden
 * values are then reused in tables that change one thing at a time, such as key, party, command or
 * shape, to tell malformed from refused. Renewal messages go through build, encode, decode and
 * parse, and short shape strings supply the malformed ones.
 */
#include "agent/security/cert/certproto.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/opensslref.h"

namespace {

using qor::CertProtoParties;
using qor::InstallKey;
using qor::UniquePtr;
using qortest::Bytes;
using qortest::BytesFromHex;
using qortest::Hex;

// The nonzero microseconds make a serial or validity that loses them differ from the golden bytes.
constexpr TimeVal kNow{1600000000, 123456};

// Owns the ids; Request and Reply hand out bare pointers into it, so an Ids must outlive the
// parties made from it.
struct Ids {
    UniquePtr<ObjId> lcm{ObjIdCreate("1.2.3.26")};
    UniquePtr<ObjId> ca{ObjIdCreate("1.2.3.27")};
    UniquePtr<ObjId> agent{ObjIdCreate("4.1.1.2")};
    UniquePtr<ObjId> caAgent{ObjIdCreate("4.1.1.1")};
    UniquePtr<ObjId> other{ObjIdCreate("4.1.1.3")};
    CertProtoParties Request() const { return {lcm.get(), agent.get(), ca.get(), caAgent.get()}; }
    // The authority sends the reply, so its module and agent move to the source places and the
    // manager's to the destination.
    CertProtoParties Reply() const { return {ca.get(), caAgent.get(), lcm.get(), agent.get()}; }
};

// The binary value form written word by word, independently of the encoder.
struct Form {
    Bytes b;
    // Writes the most significant byte first: 272 becomes 00 00 01 10. The other writers are built
    // on this one and return the Form for chaining.
    Form& W(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // The count is the length before padding. Padding goes by the whole buffer's size, which works
    // because everything written earlier ends on a multiple of 4: bytes 1, 2, 3 give 00 00 00 03
    // 01 02 03 00.
    Form& Counted(const uint8_t* p, size_t n) {
        W(static_cast<uint32_t>(n));
        b.insert(b.end(), p, p + n);
        while (b.size() % 4 != 0) b.push_back(0);
        return *this;
    }
    Form& Text(const char* s) {
        return Counted(reinterpret_cast<const uint8_t*>(s), std::strlen(s) + 1);
    }
    Form& List(uint32_t n) { return W(5).W(n).W(0); }  // marker, count, no class
    // The first 5 is the item's type and the second is the list's own marker, so even Obj(0) takes
    // four words. The n items are whatever the caller chains next; nothing checks that the count
    // fits them.
    Form& Obj(uint32_t n) { return W(5).List(n); }     // an OBJVAL item
    Form& UInt(uint32_t v) { return W(2).W(v); }
    Form& Id(const char* s) { return W(4).Text(s); }
    Form& Str(const char* s) { return W(6).Text(s); }
    Form& Time(TimeVal t) { return W(8).W(t.seconds).W(t.microseconds); }
    Form& Oct(const Bytes& o) { return W(7).Counted(o.data(), o.size()); }
};

// The encoder must end exactly where ObjValEncodeSize said, so a disagreement between the two
// fails here and not later as odd bytes.
Bytes Encode(const ObjVal* list) {
    Bytes out(ObjValEncodeSize(list));
    EXPECT_EQ(ObjValEncode(out.data(), out.size(), list), out.data() + out.size());
    return out;
}

// Treats bytes as a received value: the whole input must be used up, then pointers are converted
// as the parsers require. EXPECT does not stop, so a list comes back even after a failed decode.
UniquePtr<ObjVal> Decode(const Bytes& bytes) {
    UniquePtr<ObjVal> list(_ObjValCreate());
    EXPECT_EQ(ObjValDecode(bytes.data(), bytes.size(), list.get()), bytes.data() + bytes.size());
    ConvertOnePointersToNullPointers(list.get());
    return list;
}

// Copies the bytes out, because the InstallKey wipes its own when it leaves this scope.
Bytes KeyOf(const char* text) {
    InstallKey key;
    EXPECT_TRUE(InstallKey::FromText(text, &key)) << text;
    return Bytes(key.Bytes().begin(), key.Bytes().end());
}

// The 272 test vector: one Cert form for agent 4.1.1.2 with a 3-byte verify
// key, made on the clock at kNow.
UniquePtr<ObjVal> GoldenForms() {
    // Must be in place before the form is built: the fresh Cert's serial is expected to be kNow in
    // the golden bytes.
    qortest::FixedCertificateClock clock(kNow);
    UniquePtr<ObjVal> key(_ObjValCreate());
    const Bytes k{1, 2, 3};
    UniquePtr<Octstr> o(OctstrSetData(nullptr, k.data(), 3));
    ObjValGrowOctstr(key.get(), o.get());
    // Valid from one day before kNow to 365 days after it. GoldenSignedPart repeats both offsets,
    // so change them together.
    const TimeVal begin{kNow.seconds - 86400, kNow.microseconds};
    const TimeVal end{kNow.seconds + 31536000, kNow.microseconds};
    UniquePtr<ObjVal> form(qor::InitialCertFormBuild("4.1.1.2", "QORCRYPT_ELGAMAL_SIGNER",
                                                     key.get(), begin, end, 1024));
    EXPECT_NE(form, nullptr);
    EXPECT_EQ(CertTestFormat(form.get()), 1);
    UniquePtr<ObjVal> forms(_ObjValCreate());
    ObjValGrowObjVal(forms.get(), form.get());
    return forms;
}

// Each Obj(n) must be followed by exactly n items. Any change to a value here also changes the MAC
// fixed in Golden272.
Bytes GoldenSignedPart() {
    Form f;
    f.List(2);
    f.Obj(5).UInt(272).Id("1.2.3.26").Id("4.1.1.2").Id("1.2.3.27").Id("4.1.1.1");
    f.Obj(1);                                                          // body: one form
    f.Obj(7).UInt(2001).Time(kNow).Str("Anonymous");                   // version, serial, issuer
    // Issuer and sign function hold the fresh Cert's placeholders; the empty parameter list is
    // still written as a full item.
    f.Obj(2).Str("Undefined").Obj(0);                                  // sign function
    f.Str("4.1.1.2");                                                  // subject
    // The outer Obj(2) is a single item holding [alg, parms] and the verify key of the next line.
    // That makes the seven of the form: version, serial, issuer, sign function, subject, this one
    // and validity.
    f.Obj(2).Obj(2).Str("QORCRYPT_ELGAMAL_SIGNER").Obj(1).UInt(1024);  // [alg, parms]
    f.Obj(1).Oct({1, 2, 3});                                           // verify key
    f.Obj(2).Time({kNow.seconds - 86400, kNow.microseconds});          // validity
    f.Time({kNow.seconds + 31536000, kNow.microseconds});
    return f.b;
}

// CA CertRecs and issued lists stand in as small lists: the checks read
// their shape only.
Bytes GoldenReplySignedPart() {
    // Unlike the request's header, this one has no command word, so it counts four items and not
    // five.
    Form f;
    f.List(2);
    f.Obj(4).Id("1.2.3.27").Id("4.1.1.1").Id("1.2.3.26").Id("4.1.1.2");
    f.Obj(2);
    f.Obj(1).Obj(1).UInt(2001);         // CA CertRecs
    // One level deeper than the CA part: issued, then the list for the one form, then its CertRec.
    f.Obj(1).Obj(1).Obj(1).UInt(2002);  // issued, one list per form
    return f.b;
}

// Builds through the API the same content GoldenReplySignedPart writes by hand. The key is a
// parameter so that ReplyCheckTable can make a well-formed reply under another password.
UniquePtr<ObjVal> GoldenReplyValue(const Ids& ids, const Bytes& key) {
    UniquePtr<ObjVal> ca(_ObjValCreate()), rec(_ObjValCreate()), issued(_ObjValCreate()),
        one(_ObjValCreate()), rec2(_ObjValCreate());
    ObjValGrowUInt(rec.get(), 2001);
    ObjValGrowObjVal(ca.get(), rec.get());
    ObjValGrowUInt(rec2.get(), 2002);
    ObjValGrowObjVal(one.get(), rec2.get());
    ObjValGrowObjVal(issued.get(), one.get());
    return UniquePtr<ObjVal>(qor::InitialCertReplyBuild(ids.Reply(), ca.get(), issued.get(), key));
}

// Ten digits give five bytes: "0aF3123456" becomes 0a f3 12 34 56. The refused texts with a
// non-digit at exactly ten characters pass the length and parity rules, so the digit check alone
// must catch them; "0x12345678" shows that no prefix is accepted.
TEST(CertProto, PasswordTable) {
    struct Case {
        const char* text;
        const char* key;  // hex, or null when refused
    } cases[] = {
        {"0aF3123456", "0af3123456"},
        {"ABCDEF0123456789", "abcdef0123456789"},
        {"0aF3", nullptr},         // shorter than the authority issues
        {"", nullptr},             // empty: would key the HMAC with nothing
        {"0aF312345", nullptr},    // odd length
        {"0aF312345zz", nullptr},  // odd and not hex
        {"zz23456789", nullptr},   // not hex
        {"0aF3 23456", nullptr},
        {"0x12345678", nullptr},
    };
    for (const Case& c : cases) {
        InstallKey key;
        const bool ok = InstallKey::FromText(c.text, &key);
        EXPECT_EQ(ok, c.key != nullptr) << c.text;
        if (c.key != nullptr) {
            EXPECT_EQ(Hex(key.Bytes().data(), key.Bytes().size()), c.key);
        } else {
            // A refused text must leave no partial key behind, even when its first pairs were
            // good.
            EXPECT_TRUE(key.Empty()) << c.text;
        }
    }
    InstallKey key;
    // Twenty digits give ten bytes; the leading 00 is a key byte like the others and does not end
    // the key.
    ASSERT_TRUE(InstallKey::FromText("00112233445566778899", &key));
    EXPECT_EQ(key.Bytes().size(), 10u);
    key.Wipe();
    EXPECT_TRUE(key.Empty());
}

// The primitive the MACs rest on, against RFC 2202's HMAC-MD5 cases 1, 2 and 6.
TEST(CertProto, HmacMd5IsRfc2202) {
    // The 80-byte key is longer than MD5's 64-byte block, so HMAC hashes it first. The last two
    // data fields start empty and are filled below from text.
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {Bytes(16, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {Bytes{'J', 'e', 'f', 'e'}, Bytes{}, "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(80, 0xaa), Bytes{}, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    const char* what = "what do ya want for nothing?";
    // Taken by strlen, so the terminating zero stays out of the MACed data.
    cases[1].data.assign(what, what + std::strlen(what));
    const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
    cases[2].data.assign(big, big + std::strlen(big));
    for (const Case& c : cases) {
        uint8_t* mac = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(
            QORCryptHmacMD5Compute(c.data.data(), static_cast<uint32_t>(c.data.size()),
                                   c.key.data(), static_cast<uint32_t>(c.key.size()), &mac, &len),
            0);
        EXPECT_EQ(Hex(mac, len), c.mac);
        // The digest is allocated by the compute call and has to be released with its own delete
        // function.
        QORCryptDigestDelete(mac);
    }
}

TEST(CertProto, Golden272) {
    const Ids ids;
    const Bytes key = KeyOf("0aF3123456");
    UniquePtr<ObjVal> forms = GoldenForms();
    UniquePtr<ObjVal> value(qor::InitialCertRequestBuild(ids.Request(), forms.get(), key));
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(ObjValDim(value.get()), 2u);

    const Bytes signedPart = GoldenSignedPart();
    // Both sides are compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(Hex(Encode(qor::ItemList(value.get(), 0))), Hex(signedPart));
    const char* kMac = "d87cf17300824784a054d7c9982f3673";
    // OpenSSL MACs the handwritten bytes, so the fixed value is confirmed without using the
    // builder or the encoder.
    EXPECT_EQ(qortest::OpenSslHmacMd5(key, signedPart), kMac);
    const Octstr* code = static_cast<Octstr*>(ObjValQueryVal(value.get(), 1)->v.p);
    EXPECT_EQ(Hex(OctstrGetData(code), static_cast<size_t>(OctstrGetLen(code))), kMac);

    // The whole value is [OBJVAL signed part, OCTSTR mac] on the wire.
    Form whole;
    // The 5 written here is the item type of the signed part. It lies outside signedPart, which
    // starts at the list's own marker, so the MAC does not cover it.
    whole.List(2).W(5);
    whole.b.insert(whole.b.end(), signedPart.begin(), signedPart.end());
    whole.Oct(BytesFromHex(kMac));
    EXPECT_EQ(Hex(Encode(value.get())), Hex(whole.b));

    // The authority's check of what arrived.
    UniquePtr<ObjVal> got = Decode(whole.b);
    // Starts null because the check leaves it untouched unless it returns Ok; ownership is taken
    // only after the ASSERT has passed.
    ObjVal* body = nullptr;
    ASSERT_EQ(qor::InitialCertRequestCheck(got.get(), 272, ids.Request(), key, &body),
              qor::kCertProtoOk);
    UniquePtr<ObjVal> bodyOwner(body);
    EXPECT_EQ(ObjValCmp(body, forms.get()), 0);
}

TEST(CertProto, RequestCheckRefusals) {
    const Ids ids;
    const Bytes key = KeyOf("0aF3123456");
    UniquePtr<ObjVal> forms = GoldenForms();
    UniquePtr<ObjVal> good(qor::InitialCertRequestBuild(ids.Request(), forms.get(), key));
    // Differs from the header in the source agent alone. The MAC still matches, so the refusal
    // must come from comparing ids.
    const CertProtoParties otherSender{ids.lcm.get(), ids.other.get(), ids.ca.get(),
                                       ids.caAgent.get()};
    // Holds the signed part without its MAC: one item where the check needs two.
    UniquePtr<ObjVal> twoItemsLess(_ObjValCreate());
    ObjValGrowObjVal(twoItemsLess.get(), qor::ItemList(good.get(), 0));
    struct Case {
        const char* what;
        const ObjVal* value;
        uint32_t command;
        CertProtoParties parties;
        Bytes key;
        qor::CertProtoCheck want;
    } cases[] = {
        {"another password", good.get(), 272, ids.Request(), KeyOf("0aF3123457"),
         qor::kCertProtoRefused},
        {"another sender", good.get(), 272, otherSender, key, qor::kCertProtoRefused},
        {"another command", good.get(), 273, ids.Request(), key, qor::kCertProtoRefused},
        {"no code", twoItemsLess.get(), 272, ids.Request(), key, qor::kCertProtoMalformed},
        {"empty key", good.get(), 272, ids.Request(), Bytes{}, qor::kCertProtoRefused},
    };
    for (const Case& c : cases) {
        ObjVal* body = nullptr;
        EXPECT_EQ(qor::InitialCertRequestCheck(c.value, c.command, c.parties, c.key, &body), c.want)
            << c.what;
        // No refusal may hand out a body, whichever step it came from.
        EXPECT_EQ(body, nullptr) << c.what;
    }
    // The builder turns down an empty key as well, so no request goes out with a MAC anyone could
    // compute.
    EXPECT_EQ(qor::InitialCertRequestBuild(ids.Request(), forms.get(), Bytes{}), nullptr);
}

TEST(CertProto, GoldenReply) {
    const Ids ids;
    const Bytes key = KeyOf("0aF3123456");
    UniquePtr<ObjVal> value = GoldenReplyValue(ids, key);
    ASSERT_NE(value, nullptr);
    const Bytes signedPart = GoldenReplySignedPart();
    EXPECT_EQ(Hex(Encode(qor::ItemList(value.get(), 0))), Hex(signedPart));
    const char* kMac = "6cd0ba473285b02337655e59998590d0";
    EXPECT_EQ(qortest::OpenSslHmacMd5(key, signedPart), kMac);
    const Octstr* code = static_cast<Octstr*>(ObjValQueryVal(value.get(), 1)->v.p);
    EXPECT_EQ(Hex(OctstrGetData(code), static_cast<size_t>(OctstrGetLen(code))), kMac);

    // Checks a decoded copy, not the built value, so the reply passes through its wire form as it
    // would on arrival.
    UniquePtr<ObjVal> got = Decode(Encode(value.get()));
    ObjVal* body = nullptr;
    ASSERT_EQ(qor::InitialCertReplyCheck(got.get(), ids.Reply(), key, &body), qor::kCertProtoOk);
    UniquePtr<ObjVal> bodyOwner(body);
    EXPECT_EQ(ObjValDim(body), 2u);
    // Item 1 of the body is issued and its item 0 the list for the first form, which holds one
    // CertRec.
    EXPECT_EQ(ObjValDim(qor::ItemList(qor::ItemList(body, 1), 0)), 1u);
}

TEST(CertProto, ReplyCheckTable) {
    const Ids ids;
    const Bytes key = KeyOf("0aF3123456");
    UniquePtr<ObjVal> good = GoldenReplyValue(ids, key);
    const Bytes otherKey = KeyOf("0aF3123457");
    // Correct in shape and header but MACed under a password differing in the last digit; the
    // table checks it with the first key.
    UniquePtr<ObjVal> otherPassword = GoldenReplyValue(ids, otherKey);
    // This and otherCa each change one agent id, the destination's here and the source's there,
    // while the MAC stays right.
    const CertProtoParties otherAgent{ids.ca.get(), ids.caAgent.get(), ids.lcm.get(),
                                      ids.other.get()};
    const CertProtoParties otherCa{ids.ca.get(), ids.other.get(), ids.lcm.get(), ids.agent.get()};

    // Mutations of the good value's bytes that keep it decodable.
    auto mutated = [&](const std::function<void(ObjVal*)>& change) {
        UniquePtr<ObjVal> v(ObjValCopy(good.get()));
        change(v.get());
        return v;
    };
    UniquePtr<ObjVal> extra = mutated([](ObjVal* v) { ObjValGrowUInt(v, 1); });
    // The text has 16 characters, as many as the MAC has bytes, so the item's type is what gives
    // it away.
    UniquePtr<ObjVal> macAsText =
        mutated([](ObjVal* v) { ObjValUpdateString(v, 1, "0123456789abcdef"); });
    // ItemList gives the list inside v, so shrinking it changes v itself: four ids become three.
    UniquePtr<ObjVal> threeIds = mutated([](ObjVal* v) {
        ObjVal* header = qor::ItemList(qor::ItemList(v, 0), 0);
        ObjValShrink(header);
    });
    UniquePtr<ObjVal> flatBody = mutated([](ObjVal* v) {
        ObjVal* body = qor::ItemList(qor::ItemList(v, 0), 1);
        ObjValShrink(body);
    });
    struct Case {
        const char* what;
        const ObjVal* value;
        CertProtoParties parties;
        qor::CertProtoCheck want;
    } cases[] = {
        {"good", good.get(), ids.Reply(), qor::kCertProtoOk},
        {"another password's HMAC", otherPassword.get(), ids.Reply(), qor::kCertProtoRefused},
        {"header names another agent", good.get(), otherAgent, qor::kCertProtoRefused},
        {"header names another CA", good.get(), otherCa, qor::kCertProtoRefused},
        {"three items", extra.get(), ids.Reply(), qor::kCertProtoMalformed},
        {"code not OCTSTR", macAsText.get(), ids.Reply(), qor::kCertProtoMalformed},
        {"header of three", threeIds.get(), ids.Reply(), qor::kCertProtoMalformed},
        {"body of one", flatBody.get(), ids.Reply(), qor::kCertProtoMalformed},
        {"null", nullptr, ids.Reply(), qor::kCertProtoMalformed},
    };
    for (const Case& c : cases) {
        ObjVal* body = nullptr;
        EXPECT_EQ(qor::InitialCertReplyCheck(c.value, c.parties, key, &body), c.want) << c.what;
        // A body comes out exactly when the check is Ok; the loop then owns it and deletes it.
        EXPECT_EQ(body != nullptr, c.want == qor::kCertProtoOk) << c.what;
        if (body != nullptr) _ObjValDelete(body);
    }
}

TEST(CertProto, RenewalFormsRoundTrip) {
    // Seconds and microseconds differ between the two serials, so a parser that swapped them would
    // be noticed.
    const TimeVal cj{1600000001, 2}, ca{1600000003, 4};
    UniquePtr<ObjVal> certs(_ObjValCreate()), flat(_ObjValCreate());
    ObjValGrowUInt(flat.get(), 2001);
    ObjValGrowObjVal(certs.get(), flat.get());
    UniquePtr<Octstr> sig(OctstrSetData(nullptr, "sig", 3));

    // The first pass leaves the optional CA serial out, the second sends it. The cast is needed
    // because a bare nullptr and &ca would give the braced list no common type.
    for (const TimeVal* caSerial : {static_cast<const TimeVal*>(nullptr), &ca}) {
        // The built value is a temporary that lives until the full expression ends, long enough
        // for Encode. The view borrows from n1, which therefore stays in scope for the checks.
        UniquePtr<ObjVal> n1 =
            Decode(Encode(UniquePtr<ObjVal>(qor::Ncp1Build(certs.get(), caSerial)).get()));
        qor::Ncp1View v1{};
        ASSERT_EQ(qor::Ncp1Parse(n1.get(), &v1), nullptr);
        EXPECT_EQ(ObjValCmp(v1.certs, certs.get()), 0);
        EXPECT_EQ(v1.caSerial != nullptr, caSerial != nullptr);

        UniquePtr<ObjVal> n2 =
            Decode(Encode(UniquePtr<ObjVal>(qor::Ncp2Build(cj, caSerial)).get()));
        qor::Ncp2View v2{};
        ASSERT_EQ(qor::Ncp2Parse(n2.get(), &v2), nullptr);
        EXPECT_EQ(CompareSerialNo(v2.cjSerial, &cj), 0);
        // In the first pass both arguments are null, and two absent serials must compare equal.
        EXPECT_EQ(CompareSerialNo(v2.caSerial, caSerial), 0);

        UniquePtr<ObjVal> n3 = Decode(Encode(
            UniquePtr<ObjVal>(qor::Ncp3Build(flat.get(), flat.get(), sig.get(), caSerial)).get()));
        qor::Ncp3View v3{};
        ASSERT_EQ(qor::Ncp3Parse(n3.get(), &v3), nullptr);
        EXPECT_EQ(OctstrCmp(v3.signature, sig.get()), 0);
        EXPECT_EQ(CompareSerialNo(v3.caSerial, caSerial), 0);
    }
    // The two parts differ in nesting, [UINT] against [OBJVAL [UINT]], so an exchange of Cn and
    // the CA certificate would show.
    UniquePtr<ObjVal> part(qor::Ncp4SignedPartBuild(flat.get(), certs.get()));
    UniquePtr<ObjVal> n4 =
        Decode(Encode(UniquePtr<ObjVal>(qor::Ncp4Build(ca, part.get(), sig.get())).get()));
    qor::Ncp4View v4{};
    ASSERT_EQ(qor::Ncp4Parse(n4.get(), &v4), nullptr);
    EXPECT_EQ(ObjValCmp(v4.signedPart, part.get()), 0);
    EXPECT_EQ(ObjValCmp(v4.cn, flat.get()), 0);
    EXPECT_EQ(ObjValCmp(v4.caCert, certs.get()), 0);
    EXPECT_EQ(CompareSerialNo(v4.issuerSerial, &ca), 0);

    UniquePtr<ObjVal> c1 = Decode(Encode(UniquePtr<ObjVal>(qor::Ncacp1Build(ca)).get()));
    TimeVal* serial = nullptr;
    ASSERT_EQ(qor::Ncacp1Parse(c1.get(), &serial), nullptr);
    EXPECT_EQ(CompareSerialNo(serial, &ca), 0);
}

// Values built from text-like descriptions: each must be refused by its parser.
TEST(CertProto, MalformedRenewalMessages) {
    const TimeVal t{1, 2};
    UniquePtr<Octstr> sig(OctstrSetData(nullptr, "s", 1));
    UniquePtr<ObjVal> empty(_ObjValCreate());
    // Each letter appends one item: T a TIME, L an empty OBJVAL, O an OCTSTR, U a UINT, P a null
    // POINTER. "LTT" is thus an NCP1 with one serial too many.
    auto make = [&](const char* shape) {
        UniquePtr<ObjVal> v(_ObjValCreate());
        for (const char* p = shape; *p != '\0'; ++p) switch (*p) {
                case 'T':
                    ObjValGrowTime(v.get(), &t);
                    break;
                case 'L':
                    ObjValGrowObjVal(v.get(), empty.get());
                    break;
                case 'O':
                    ObjValGrowOctstr(v.get(), sig.get());
                    break;
                case 'U':
                    ObjValGrowUInt(v.get(), 7);
                    break;
                case 'P':
                    ObjValGrowPointer(v.get(), nullptr);
                    break;
            }
        return v;
    };
    // NCP1 accepts the shapes L and LT, so these cover missing, surplus and wrongly typed items.
    for (const char* shape : {"", "T", "TT", "LLL", "U", "LU", "LTT", "P"}) {
        qor::Ncp1View v{};
        EXPECT_NE(qor::Ncp1Parse(make(shape).get(), &v), nullptr) << shape;
    }
    // T and TT are the valid shapes; "PT" shows that the first serial may not be absent.
    for (const char* shape : {"", "U", "TU", "TTT", "L", "P", "PT"}) {
        qor::Ncp2View v{};
        EXPECT_NE(qor::Ncp2Parse(make(shape).get(), &v), nullptr) << shape;
    }
    // LLO and LLOT are valid; "TLO" has the right number of items but a TIME where Cj belongs.
    for (const char* shape : {"", "LL", "LLU", "LLOU", "LLOTT", "TLO"}) {
        qor::Ncp3View v{};
        EXPECT_NE(qor::Ncp3Parse(make(shape).get(), &v), nullptr) << shape;
    }
    // TLO is the right outer shape and is left for the block below, since its L is empty and fails
    // for another reason.
    for (const char* shape : {"", "TL", "LLO", "TLOT", "TOO"}) {
        qor::Ncp4View v{};
        EXPECT_NE(qor::Ncp4Parse(make(shape).get(), &v), nullptr) << shape;
    }
    // The signed part must be [OBJVAL, OBJVAL].
    {
        qor::Ncp4View v{};
        // The value is a temporary gone after this statement, so v must not be read afterwards.
        // The reason stays valid because it is static text.
        const char* why = qor::Ncp4Parse(make("TLO").get(), &v);
        ASSERT_NE(why, nullptr);
        // rfind from position 0 returns 0 only when the text begins with the prefix.
        EXPECT_EQ(std::string(why).rfind("second field", 0), 0u);
    }
    // A single T is the whole message; "TT", valid as an NCP2, must be refused here.
    for (const char* shape : {"", "TT", "U", "P"}) {
        TimeVal* serial = nullptr;
        EXPECT_NE(qor::Ncacp1Parse(make(shape).get(), &serial), nullptr) << shape;
    }
}

}  // namespace
