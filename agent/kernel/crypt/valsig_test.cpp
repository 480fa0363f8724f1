/*
 * Tests signing and checking against real ElGamal keys under a clock fixed at kNow. Keys makes two
 * key pairs once, Own builds a certificate around one of them, and Issued makes a certificate for
 * pair 0 signed by pair 1, which plays the CA. Value returns an equal list on each call, so a test
 * can sign one and change another. The cases cover altered data, the edges of the validity window,
 * absent parts, both signed forms of a certificate and the issuer serial variants.
 */
#include "agent/kernel/crypt/valsig.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qormem.h"
#include "foundation/values/objid.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"

namespace {

using List = qor::UniquePtr<ObjVal>;
using Cert = qor::UniquePtr<Certificate>;
using qortest::Shifted;

constexpr TimeVal kNow{2000000000, 0};

// One ElGamal key pair shared by the tests (making one is slow).
struct KeyPair {
    List signKey;
    List verifyKey;
};

// Both pairs are made on the first call and live until the program ends. Callers get a reference
// and must copy the lists they put into a certificate, as Own does.
const KeyPair& Keys(int which) {
    static KeyPair pairs[2];
    static bool made = false;
    if (!made) {
        // Key generation uses the random generator too, and gets a work folder of its own for the
        // time it runs.
        qortest::ScratchWorkDir dir;
        qor::UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        for (KeyPair& k : pairs) {
            qor::UniquePtr<QORCryptPKCS> signer{QORCryptPKCSCreate(QORCRYPT_ELGAMAL_SIGNER, 1)};
            PackedKey *priv = nullptr, *pub = nullptr;
            EXPECT_EQ(QORCryptPKCSKeyPairGen(signer.get(), gen.get(), 512, &priv, &pub), 0);
            k.signKey.reset(PackedToObjVal(priv));
            k.verifyKey.reset(PackedToObjVal(pub));
            // The packed keys are separate objects from the lists made of them and are destroyed
            // here by hand, as no UniquePtr holds them.
            PackedKeyDestroy(priv);
            PackedKeyDestroy(pub);
        }
        made = true;
    }
    return pairs[which];
}

// The serial tells the two owners apart: pair 0 gets second 100, pair 1 gets 101. The subject is
// the same for both. By default the window runs from 10 before kNow to 10 after, so the
// certificate is valid under the fixture's clock.
Cert Own(int which, TimeVal begin = Shifted(kNow, -10), TimeVal end = Shifted(kNow, 10)) {
    Cert c{qortest::MakeCertificate(
        {.serial = TimeVal{100u + which, 0}, .begin = begin, .end = end, .subject = "12.1.1"})};
    c->SubjectAlgorithm = qor_strdup("QORCRYPT_ELGAMAL_SIGNER");
    c->SignKey = ObjValCopy(Keys(which).signKey.get());
    c->VerifyKey = ObjValCopy(Keys(which).verifyKey.get());
    return c;
}

// The positions matter to the changes in OneChangedItemFails: 0 is the INT -5, 1 the string, 2 the
// two octets, 3 the nested list holding 7.
List Value() {
    List v{_ObjValCreate()};
    ObjValGrowInt(v.get(), -5);
    ObjValGrowString(v.get(), "text");
    qor::UniquePtr<Octstr> o{OctstrSetData(nullptr, "\x01\x02", 2)};
    ObjValGrowOctstr(v.get(), o.get());
    ObjVal* inner = ObjValExpand(v.get());
    ObjValGrowUInt(inner, 7);
    return v;
}

class ValueSignatures : public ::testing::Test {
  protected:
    // Signing draws from the random generator, whose state file goes beside
    // the working folder.
    qortest::ScratchWorkDir dir_;
    qortest::FixedCertificateClock clock_{kNow};
    qortest::LogCapture log_;
};

TEST_F(ValueSignatures, OneChangedItemFails) {
    Cert c = Own(0);
    List v = Value();
    qor::UniquePtr<Octstr> sig{ObjValSignature(c.get(), v.get())};
    ASSERT_NE(sig, nullptr);
    // The unchanged list has to pass first, or the failures below would prove nothing.
    EXPECT_EQ(ObjValVerify(c.get(), v.get(), sig.get()), 1);
    EXPECT_EQ(ObjValVerify(Own(1).get(), v.get(), sig.get()), 0);  // another key

    struct Change {
        const char* name;
        std::function<void(ObjVal*)> apply;
    };
    // Each entry makes one small change. INT to UINT keeps the 32 bits (-5 becomes 4294967291) and
    // alters only the item's type, so it shows that the type is covered by the signature.
    const Change changes[] = {
        {"INT", [](ObjVal* l) { ObjValUpdateInt(l, 0, 5); }},
        {"INT to UINT", [](ObjVal* l) { ObjValUpdateUInt(l, 0, static_cast<uint32_t>(-5)); }},
        {"STRING", [](ObjVal* l) { ObjValUpdateString(l, 1, "texT"); }},
        {"OCTSTR",
         [](ObjVal* l) {
             qor::UniquePtr<Octstr> o{OctstrSetData(nullptr, "\x01\x03", 2)};
             ObjValUpdateOctstr(l, 2, o.get());
         }},
        {"nested", [](ObjVal* l) { ObjValUpdateUInt(qor::ItemList(l, 3), 0, 8); }},
        {"one more item", [](ObjVal* l) { ObjValGrowUInt(l, 0); }},
        {"one item less", [](ObjVal* l) { ObjValShrink(l); }},
    };
    for (const Change& c2 : changes) {
        SCOPED_TRACE(c2.name);
        // A fresh list each time, so that changes don't add up and each failure belongs to the
        // named change alone.
        List changed = Value();
        c2.apply(changed.get());
        EXPECT_EQ(ObjValVerify(c.get(), changed.get(), sig.get()), 0);
    }
}

// Both ends of the window are exclusive: a certificate that begins or ends exactly at kNow is
// refused, one step to either side of it is accepted.
TEST_F(ValueSignatures, ValidityEdgesAndMissingParts) {
    List v = Value();
    Cert signer = Own(0);
    qor::UniquePtr<Octstr> sig{ObjValSignature(signer.get(), v.get())};
    ASSERT_NE(sig, nullptr);
    struct Case {
        const char* name;
        TimeVal begin, end;
        int expected;
    };
    const Case cases[] = {
        {"inside", Shifted(kNow, -1), Shifted(kNow, 1), 1},
        {"begins now", kNow, Shifted(kNow, 1), 0},
        {"ends now", Shifted(kNow, -1), kNow, 0},
        {"expired", Shifted(kNow, -20), Shifted(kNow, -10), 0},
        {"not yet valid", Shifted(kNow, 10), Shifted(kNow, 20), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Key pair 0 is used throughout and the signature covers only the list, so the window
        // alone decides the result.
        EXPECT_EQ(ObjValVerify(Own(0, c.begin, c.end).get(), v.get(), sig.get()), c.expected);
    }
    EXPECT_EQ(ObjValVerify(nullptr, v.get(), sig.get()), 0);
    EXPECT_EQ(ObjValVerify(signer.get(), nullptr, sig.get()), 0);
    EXPECT_EQ(ObjValVerify(signer.get(), v.get(), nullptr), 0);

    // No sign key, or an algorithm the table lacks: no signature; verifying
    // under an unknown algorithm logs event 26.
    Cert bare = Own(0);
    DeleteSignKey(bare->SignKey);
    // Cleared after the delete so that the certificate's cleanup does not free the key again.
    bare->SignKey = nullptr;
    EXPECT_EQ(ObjValSignature(bare.get(), v.get()), nullptr);
    Cert unknown = Own(0);
    QOR_FREE(unknown->SubjectAlgorithm);
    unknown->SubjectAlgorithm = qor_strdup("RSA");
    EXPECT_EQ(ObjValSignature(unknown.get(), v.get()), nullptr);
    // Events from the steps above are dropped, so the single event expected below must come from
    // ObjValVerify.
    log_.Clear();
    EXPECT_EQ(ObjValVerify(unknown.get(), v.get(), sig.get()), 0);
    const auto events = log_.Logged(QOR_MODULE_ENCRYPTION);
    ASSERT_EQ(events.size(), 1u);
    // The text starts with the event number 26, then the 5 and 4 that verifiesBytes passes to
    // QOR_LOG ahead of it.
    EXPECT_EQ(events[0].rfind("26/5/4:", 0), 0u) << events[0];
}

// A certificate the CA (key pair 1) signs over the given form.
Cert Issued(const std::function<List(const Certificate*)>& form) {
    // The subject is changed before form runs, and Signature is set only afterwards, so the list
    // that gets signed is built from a certificate without this signature. CertificateVerifies
    // rebuilds the same state by removing it from a copy.
    Cert c = Own(0);
    DeleteSignKey(c->SignKey);
    c->SignKey = nullptr;
    QOR_FREE(c->Subject);
    c->Subject = qor_strdup("12.1.5");
    Cert ca = Own(1);
    List f = form(c.get());
    c->Signature = ObjValSignature(ca.get(), f.get());
    return c;
}

TEST_F(ValueSignatures, CertificatesSignedOverEitherForm) {
    Cert ca = Own(1);
    Cert over1997 = Issued([](const Certificate* c) { return List{Cert1997FromCertificate(c)}; });
    Cert overFlat = Issued([](const Certificate* c) { return List{ObjValFromCertificate(c)}; });
    EXPECT_EQ(CertificateVerifies(ca.get(), over1997.get()), 1);
    // This one passes on the second attempt, after the check over the Cert form has failed.
    EXPECT_EQ(CertificateVerifies(ca.get(), overFlat.get()), 1);
    EXPECT_NE(overFlat->Signature, nullptr);  // unchanged
    EXPECT_EQ(CertificateVerifies(Own(0).get(), over1997.get()), 0);
    EXPECT_EQ(CertificateVerifies(nullptr, over1997.get()), 0);
    EXPECT_EQ(CertificateVerifies(ca.get(), nullptr), 0);
}

TEST_F(ValueSignatures, IssuerSerialVariantsLeaveTheCertificateAlone) {
    Cert ca = Own(1);
    // Signed (over the flat form, which holds the issuer serial) with the
    // CA's serial as its issuer serial, stored without it.
    Cert c = Issued([&](const Certificate* cert) {
        Cert copy{CertificateCopy(cert)};
        copy->IssuerSerialNo = SerialNoCopy(ca->SerialNo);
        return List{ObjValFromCertificate(copy.get())};
    });
    ASSERT_EQ(c->IssuerSerialNo, nullptr);
    // The plain check fails because the flat form of the stored certificate lacks the serial that
    // was signed. The next call fills in the verifier's serial, 101 here, and gets the signed list
    // back.
    EXPECT_EQ(CertificateVerifies(ca.get(), c.get()), 0);
    EXPECT_EQ(CertificateVerifiesCertificate(ca.get(), c.get()), 1);
    EXPECT_EQ(c->IssuerSerialNo, nullptr);

    // Signed without an issuer serial, stored with one.
    Cert d = Issued([](const Certificate* cert) { return List{ObjValFromCertificate(cert)}; });
    const TimeVal other{555, 1};
    d->IssuerSerialNo = SerialNoCopy(&other);
    // The opposite case: the copy drops serial 555 and so matches what was signed.
    EXPECT_EQ(CertificateVerifiesCertificate(ca.get(), d.get()), 1);
    ASSERT_NE(d->IssuerSerialNo, nullptr);
    EXPECT_EQ(EqualSerialNumbers(d->IssuerSerialNo, &other), 1);
    // With the wrong key no variant of the serial helps.
    EXPECT_EQ(CertificateVerifiesCertificate(Own(0).get(), d.get()), 0);
    EXPECT_EQ(CertificateVerifiesCertificate(nullptr, d.get()), 0);
}

}  // namespace
