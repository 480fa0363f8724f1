// Level-16 messages between two encryption layers in one process, each
// signing and verifying through its own certificate manager.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/crypt/sealed.h"
#include "agent/kernel/crypt/valsig.h"
#include "agent/security/lcm/lcm.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/certkit.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"

using namespace qor;
using qortest::Bytes;
using qortest::Hex;

namespace {

constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
constexpr const char* kAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";
// Both the suite's key making and the tests run with the clock fixed here, so the validity of a
// certificate does not depend on the day of the run.
constexpr TimeVal kNow{1700000000, 0};

// The encoder must stop exactly at the end of a buffer of the size it announced. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
Bytes Encode(const ObjVal* list) {
    Bytes out(ObjValEncodeSize(list));
    EXPECT_EQ(ObjValEncode(out.data(), out.size(), list), out.data() + out.size());
    return out;
}

// Pieces of the binary value form, written out by hand.
std::string W(uint32_t v) {
    // Eight hex digits and the terminating zero: W(5) gives 00000005.
    char word[9];
    std::snprintf(word, sizeof word, "%08x", v);
    return word;
}
// Fills up to a whole 4-byte word, which is 8 hex digits: 766b becomes 766b0000. The input needs
// an even number of digits, or the loop would not end.
std::string Padded(const std::string& hex) {
    std::string out = hex;
    while (out.size() % 8 != 0) out += "00";
    return out;
}
// ListOf(2) gives 00000005 00000005 00000002 00000000. The outermost list has no leading type
// word, so the last test starts its body with W(5) + W(2) + W(0) instead.
std::string ListOf(uint32_t n) {  // a nested list item's head
    return "00000005" + W(5) + W(n) + W(0);
}
std::string U(uint32_t v) {
    return "00000002" + W(v);
}
std::string Time(uint32_t s, uint32_t us) {
    return "00000008" + W(s) + W(us);
}
// The length counts the terminating zero, which is written too: "CA" has length 3 and the bytes 43
// 41 00, padded to 43410000.
std::string Text(const std::string& t) {
    return "00000006" + W(static_cast<uint32_t>(t.size() + 1)) +
           Padded(Hex(reinterpret_cast<const uint8_t*>(t.c_str()), t.size() + 1));
}
// Unlike in Text, no terminating zero is counted: "abc" has length 3 and the bytes 61 62 63, and
// the 00 after them is padding.
std::string Octets(const std::string& t) {
    return "00000007" + W(static_cast<uint32_t>(t.size())) +
           Padded(Hex(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

// Keys made once: the CA's and two of agent A's.
struct Keys {
    UniquePtr<Certificate> ca, a10, a11;
};
// Lives from SetUpTestSuite to TearDownTestSuite and is shared by the tests. They work on copies,
// since a change made here would reach the tests that follow.
Keys* g_keys = nullptr;

// Serial numbers are times with zero microseconds, so serial 10 appears as 10.0 in the log. The
// issuer's parameters can be taken from the certificate itself because the CA's key is made with
// the same algorithm and strength.
void setSerials(Certificate* c, uint32_t serial, uint32_t issuer) {
    const TimeVal s{serial, 0};
    const TimeVal i{issuer, 0};
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(&i);
    c->Issuer = NameCopy("CA");
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    c->IssuerParameters = ParametersCopy(c->SubjectParameters);
}

// The CA's signature over the Cert form.
void signBy(const Certificate* ca, Certificate* c) {
    UniquePtr<ObjVal> form{Cert1997FromCertificate(c)};
    c->Signature = ObjValSignature(ca, form.get());
    ASSERT_NE(c->Signature, nullptr);
}

// One manager without a message path (its tables come back empty).
struct Manager {
    explicit Manager() : object(_ObjValCreate()) { EXPECT_EQ(LCMInit(object.get(), nullptr), 0); }
    // The destructor body runs before the members are destroyed, so LCMExit still finds the object
    // alive.
    ~Manager() { LCMExit(object.get(), nullptr); }
    ObjVal* a() { return object.get(); }
    UniquePtr<ObjVal> object;
};

// Seal on layerA_ signs through manager A and hands the result to the network lambda, which keeps
// it in sent_. Deliver gives sent_ to layerB_, which verifies through manager B and calls the
// receive lambda for an accepted message. A test can change sent_ between the two steps.
class Signed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suiteScratch_ = new qortest::ScratchWorkDir;
        qortest::FixedCertificateClock clock(kNow);
        UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        g_keys = new Keys;
        auto make = [&](const char* subject, uint32_t serial) {
            // The new certificate still lacks its serial numbers and issuer fields. setSerials
            // adds them, and signBy must come last.
            Certificate* c = PartiallyFilledNewCertificate(gen.get(), 1000000, subject, kAlgorithm,
                                                           kLcmKeyStrength);
            setSerials(c, serial, 1);
            return c;
        };
        // The CA comes first because its key signs the other two. With serial 1 and issuer serial
        // 1 it is its own issuer.
        g_keys->ca.reset(make("CA", 1));
        signBy(g_keys->ca.get(), g_keys->ca.get());
        g_keys->a10.reset(make(kA, 10));
        signBy(g_keys->ca.get(), g_keys->a10.get());
        g_keys->a11.reset(make(kA, 11));
        signBy(g_keys->ca.get(), g_keys->a11.get());
    }
    static void TearDownTestSuite() {
        delete g_keys;
        g_keys = nullptr;
        delete suiteScratch_;
    }

    void SetUp() override {
        FireInit();
        FDQORIOInit();
        ASSERT_EQ(SetLocalRobot(kA), 0);
        managerA_ = std::make_unique<Manager>();
        managerB_ = std::make_unique<Manager>();
        // Both managers get their own copy of the same CA certificate, against which B can check
        // the CA signature on what A sends.
        for (ObjVal* m : {A(), B()}) AddCertificate(OurCACertificates(m), Copy(g_keys->ca));
        // A signs with 10 for B; B verifies A's messages with 10 (no sign key).
        Certificate* mine = Copy(g_keys->a10);
        AddCertificate(MyLCMCertificates(A()), mine);
        SetMyBestLCMCertificate(A());
        // Pointers are compared: the list holds the very record that was added, not a copy, so the
        // test must not free it.
        ASSERT_EQ(PreferredLCMCertificate(A()), mine);
        (void)SetOutgoingLCMCertificate(A(), mine, kB);
        Certificate* version = NewCertificate();
        version->Subject = SubjectCopy(kB);
        version->Version = VersionCopy(&kCertVersion);
        AddCertificate(VersionCertificates(A()), version);
        ASSERT_EQ(SetIncomingLCMCertificate(B(), Public(g_keys->a10)), 1);

        // The registered channel is given the manager of its own side, so A signs from A's tables
        // and B verifies from B's. The returned value is not needed and is freed.
        _ObjValDelete(
            PubChnlRegister(layerA_.channel, A(), HandleCryptAlert, LCMSignMsg, LCMVerifiesMsg));
        _ObjValDelete(
            PubChnlRegister(layerB_.channel, B(), HandleCryptAlert, LCMSignMsg, LCMVerifiesMsg));
        // Keeps a deep copy, so the tests can read and alter the message after Seal has returned.
        // A later message replaces it.
        layerA_.network = [this](const char* peer, ObjVal* sealed) {
            EXPECT_STREQ(peer, kB);
            sent_.reset(_ObjValCreate());
            ObjValCpy(sent_.get(), sealed);
            return 0;
        };
        // An accepted message ends up here, so an empty received_ shows that B let nothing
        // through.
        layerB_.receive = [this](const char* origin, ObjVal* list, uint32_t, uint32_t level) {
            EXPECT_STREQ(origin, kA);
            EXPECT_EQ(level, 16u);
            received_.push_back(Encode(list));
            return 0;
        };
        // Drops what the setup logged, so Texts() returns what the test itself caused.
        capture_.Clear();
    }
    void TearDown() override {
        // The managers must go while the stores are still open, because their destructors call
        // LCMExit. Left to the fixture's own destructor, that would happen after FireExit.
        managerA_.reset();
        managerB_.reset();
        BaselibRefresh();
        ResetLocalRobot(nullptr);
        FDQORIOExit();
        FireExit();
    }

    static Certificate* Copy(const UniquePtr<Certificate>& c) { return CertificateCopy(c.get()); }
    // What a peer holds of a certificate: everything but the sign key.
    static Certificate* Public(const UniquePtr<Certificate>& c) {
        Certificate* p = CertificateCopy(c.get());
        // The pointer is cleared after the key is freed, so that deleting the certificate later
        // does not free the key a second time.
        DeleteSignKey(p->SignKey);
        p->SignKey = nullptr;
        return p;
    }
    ObjVal* A() { return managerA_->a(); }
    ObjVal* B() { return managerB_->a(); }

    // A seals [UINT 7] for B; the sealed list is kept in sent_.
    void SealForB() {
        // An ASSERT that fails here leaves this helper but not the calling test, which goes on to
        // its next line.
        UniquePtr<ObjVal> m{_ObjValCreate()};
        ObjValGrowUInt(m.get(), 7);
        ASSERT_EQ(layerA_.Seal(kB, 16, m.get(), 1), 0);
        ASSERT_TRUE(sent_);
    }
    int Deliver() { return layerB_.Unseal(kA, sent_.get()); }

  public:
    // Parts of the sealed list: the signed form's body, signature and the
    // attached Cert form.
    ObjVal* Payload() { return ItemList(sent_.get(), 1); }
    ObjVal* Body() { return ItemList(Payload(), 0); }
    Octstr* SignatureOf() {
        Octstr* o = nullptr;
        ObjValQueryOctstr(Payload(), 1, &o);
        return o;
    }
    // The path from the body is: item 1, the list of attached certificates; its item 0, a pair of
    // Cert form and CA signature; and item 0 of that pair, the form.
    ObjVal* AttachedForm() { return ItemList(ItemList(ItemList(Body(), 1), 0), 0); }

  protected:
    std::vector<std::string> Texts() {
        return qortest::LoggedTexts(kLogModuleLcm, "Certificate manager: ");
    }

    static inline qortest::ScratchWorkDir* suiteScratch_ = nullptr;
    qortest::LogCapture capture_;
    qortest::FixedCertificateClock clock_{kNow};
    std::unique_ptr<Manager> managerA_, managerB_;
    EncryptionLayer layerA_, layerB_;
    UniquePtr<ObjVal> sent_;
    std::vector<Bytes> received_;
};

TEST_F(Signed, AMessageSignedByOneManagerIsAcceptedByTheOther) {
    SealForB();
    EXPECT_EQ(Deliver(), 0);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_TRUE(Texts().empty()) << "no upgrade text for a 2001 peer";
    // The attached form names A, the same name that Deliver passes as origin.
    EXPECT_STREQ(CertGetSubject(AttachedForm()), kA);
}

TEST_F(Signed, OneChangedByteOfBodySignatureOrSerialNumberIsRefused) {
    struct Case {
        const char* name;
        // A plain function pointer that gets the fixture as an argument. The accessors it uses are
        // public because protected members cannot be reached through a Signed pointer.
        void (*change)(Signed*);
    };
    // One low bit is flipped per case. For the serial number this turns 10 into 11, which is
    // another certificate of A, but one that B has not been given in this test.
    const Case cases[] = {
        {"body",
         [](Signed* t) {
             Octstr* o = nullptr;
             ObjValQueryOctstr(ItemList(t->Body(), 0), 0, &o);
             o->data[o->length - 1] ^= 1;
         }},
        {"signature", [](Signed* t) { t->SignatureOf()->data[10] ^= 1; }},
        {"attached serial number",
         [](Signed* t) { CertGetSerialNo(t->AttachedForm())->seconds ^= 1; }},
    };
    for (const Case& c : cases) {
        // A new message for each case, so that a refusal comes from one change and not from those
        // made before.
        SealForB();
        c.change(this);
        EXPECT_EQ(Deliver(), kCryptUnsealBad) << c.name;
    }
    EXPECT_TRUE(received_.empty());
}

TEST_F(Signed, AfterTheAgreedCertificateExpiresAnotherOfYourWithTheSubjectVerifies) {
    // B also knows 11; A now signs with 11, and 10 has expired at B.
    AddCertificate(YourLCMCertificates(B()), Public(g_keys->a11));
    // From here A's messages are signed with the key of 11, which the agreed certificate 10 at B
    // cannot verify. Both have the subject kA, so the sender's name stays the same.
    Certificate* eleven = Copy(g_keys->a11);
    AddCertificate(MyLCMCertificates(A()), eleven);
    (void)SetOutgoingLCMCertificate(A(), eleven, kB);
    // Points at the record in B's own list, so moving its end time changes what B uses for
    // verifying.
    Certificate* agreed = CertificateFromSubject(IncomingLCMCertificates(B()), kA);
    ASSERT_NE(agreed, nullptr);
    *agreed->EndTime = kNow;  // expired: it verifies nothing any more

    SealForB();
    EXPECT_EQ(Deliver(), 0);
    EXPECT_EQ(received_.size(), 1u);
}

TEST_F(Signed, TheFirstUncheckedCertificateThatVerifiesDecides) {
    // B has no agreement with A and has seen two copies of 10: the first with
    // a CA signature that does not hold.
    LCMReadCertificates(B());
    // The reload has emptied B's tables, the CA list included. Without the CA again, even the good
    // copy could not be checked.
    AddCertificate(OurCACertificates(B()), Copy(g_keys->ca));
    Certificate* forged = Public(g_keys->a10);
    // The CA signature is damaged but the verify key is intact, so the forged copy still verifies
    // A's message. It is added first, and the good copy behind it must not rescue the message.
    forged->Signature->data[3] ^= 1;
    AddCertificate(UncheckedLCMCertificates(B()), forged);
    AddCertificate(UncheckedLCMCertificates(B()), Public(g_keys->a10));

    SealForB();
    EXPECT_EQ(Deliver(), kCryptUnsealBad);
    const std::vector<std::string> texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "LCMVerifiesMsg encountered wrong certificate 10.0");

    // Without the forged copy the good one passes and moves to Your.
    ASSERT_EQ(SelectCertificate(UncheckedLCMCertificates(B()), 0), forged);
    // Takes the entry out of the list without freeing the record, so the next line has to delete
    // it.
    DeleteFromCertificates(UncheckedLCMCertificates(B()), 0);
    DeleteCertificate(forged);
    SealForB();
    EXPECT_EQ(Deliver(), 0);
    // The good copy was moved, not duplicated: it is gone from the unchecked list and is the one
    // entry in Your.
    EXPECT_EQ(CertificateCount(UncheckedLCMCertificates(B())), 0u);
    EXPECT_EQ(CertificateCount(YourLCMCertificates(B())), 1u);
}

TEST_F(Signed, WithoutAnAgreementNothingIsSignedAndAnOldPeerIsNamed) {
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjVal* out = nullptr;
    EXPECT_EQ(LCMSignMsg(A(), "4.1.1.5", data.get(), &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Please upgrade agent 4.1.1.5 with old version 0",
                           "LCMSignMsg: There is no certificate to sign a message for 4.1.1.5"}));
}

TEST_F(Signed, WithoutAPreferredCertificateTheSenderIsUnknown) {
    // A reload leaves A with no own certificate; the agreement is put back.
    LCMReadCertificates(A());
    // Not freed here: after the reload My does not hold serial 10, so the manager takes the
    // record. In the next test My has it already and the caller must delete its own.
    Certificate* mine = Copy(g_keys->a10);
    (void)SetOutgoingLCMCertificate(A(), mine, kB);
    // Making an agreement does not choose a preferred certificate.
    ASSERT_EQ(PreferredLCMCertificate(A()), nullptr);
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjVal* out = nullptr;
    ASSERT_EQ(LCMSignMsg(A(), kB, data.get(), &out), 0);
    UniquePtr<ObjVal> signedForm{out};
    // The same path as AttachedForm, starting one level higher at the signed form, whose item 0 is
    // the body.
    ObjVal* form = ItemList(ItemList(ItemList(ItemList(out, 0), 1), 0), 0);
    EXPECT_STREQ(CertGetSubject(form), "<unknown>");
    // The channel refuses it: the subject is not the origin.
    sent_.reset();
    // Sealing still succeeds at A; the message is refused when B unseals it.
    SealForB();
    EXPECT_NE(Deliver(), 0);
}

TEST_F(Signed, TheSignedBytesAreTheBodyAsWrittenOutByHand) {
    // An outgoing certificate with short fields, and the real sign key of 10.
    Certificate* out = Copy(g_keys->a10);
    UniquePtr<ObjVal> vk{_ObjValCreate()};
    UniquePtr<Octstr> vkBytes{OctstrSetData(nullptr, "vk", 2)};
    ObjValGrowOctstr(vk.get(), vkBytes.get());
    DeleteVerifyKey(out->VerifyKey);
    out->VerifyKey = VerifyKeyCopy(vk.get());
    DeleteSignature(out->Signature);
    out->Signature = OctstrSetData(nullptr, "cs", 2);
    *out->BeginTime = TimeVal{1600000000, 5};
    *out->EndTime = TimeVal{1800000000, 0};
    DeleteSubject(out->Subject);
    out->Subject = SubjectCopy("someone else");  // replaced by the preferred one's
    (void)SetOutgoingLCMCertificate(A(), out, kB);
    DeleteCertificate(out);  // My has 10 already: the caller keeps its record

    UniquePtr<ObjVal> data{_ObjValCreate()};
    UniquePtr<Octstr> o{OctstrSetData(nullptr, "abc", 3)};
    ObjValGrowOctstr(data.get(), o.get());
    ObjVal* made = nullptr;
    ASSERT_EQ(LCMSignMsg(A(), kB, data.get(), &made), 0);
    UniquePtr<ObjVal> signedForm{made};

    const std::string alg = kAlgorithm;
    // One list serves for both issuer and subject, because setSerials copied the subject's
    // parameters to the issuer.
    const std::string params = ListOf(1) + U(1024);
    // Seven items: version, serial number, issuer, issuer algorithm with parameters, subject,
    // verify key with its algorithm, and the pair of begin and end time. The subject is kA
    // although the certificate said "someone else".
    const std::string form = ListOf(7) + U(2001) + Time(10, 0) + Text("CA") + ListOf(2) +
                             Text(alg) + params + Text(kA) + ListOf(2) + ListOf(2) + Text(alg) +
                             params + ListOf(1) + Octets("vk") + ListOf(2) + Time(1600000000, 5) +
                             Time(1800000000, 0);
    // Two items: the data list with "abc", and a list of one attached certificate, itself the pair
    // of form and CA signature.
    const std::string body = W(5) + W(2) + W(0) + ListOf(1) + Octets("abc") + ListOf(1) +
                             ListOf(2) + form + Octets("cs");
    ASSERT_EQ(ObjValDim(signedForm.get()), 2u);
    EXPECT_EQ(Hex(Encode(ItemList(signedForm.get(), 0))), body);

    // The signature is over exactly those bytes, by 10's key.
    UniquePtr<ObjVal> decoded{_ObjValCreate()};
    // Verification runs on a list decoded from the handwritten bytes, not on the one LCMSignMsg
    // returned, so it ties the signature to these bytes.
    const Bytes bytes = qortest::BytesFromHex(body);
    ASSERT_NE(ObjValDecode(bytes.data(), bytes.size(), decoded.get()), nullptr);
    Octstr* signature = nullptr;
    ObjValQueryOctstr(signedForm.get(), 1, &signature);
    // The untouched certificate 10 is needed here, since the outgoing copy had its verify key
    // replaced.
    UniquePtr<Certificate> ten{Public(g_keys->a10)};
    EXPECT_EQ(ObjValVerify(ten.get(), decoded.get(), signature), 1);
}

}  // namespace
