/*
 * Builds certificate records, turns them into the flat, Cert, CertRec and CA key row lists, and
 * checks items, encoded bytes, printed texts and the way back into a record. Malformed input is
 * mostly made by changing one item of a good form; the tests then expect a null or nonzero result
 * and, where a function writes into an existing object, an unchanged target. One test searches the
 * forms meant for others, the texts and the traces for the sign key, and a fixture checks which
 * certificates an announcement picks and in what order. Tests that depend on the current time set
 * up FixedCertificateClock before the calls that read it.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/cert/certhndl.h"
#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

namespace {

using qor::UniquePtr;
using qortest::Bytes;
using qortest::FixedCertificateClock;
using qortest::MakeCertificate;
using qortest::SerialOf;
using qortest::Shifted;

// The same moment shows up as 5f5e1000 0001e240 in the expected bytes below: 1600000000 seconds
// and 123456 microseconds in hex.
constexpr TimeVal kNow{1600000000, 123456};  // Sun Sep 13 12:26:40 2020 UTC
constexpr char kAlgorithm[] = "QORCRYPT_ELGAMAL_SIGNER";

// The buffer gets exactly the size that was announced, and the encoder must stop exactly at its
// end, so a disagreement between sizing and writing fails in whichever test calls this. EXPECT is
// used because ASSERT cannot return from a function that has a result.
Bytes Encode(const ObjVal* list) {
    Bytes out(ObjValEncodeSize(list));
    EXPECT_EQ(ObjValEncode(out.data(), out.size(), list), out.data() + out.size());
    return out;
}

// The caller owns the returned list and wraps it in a UniquePtr. The decoder must use up the whole
// input, so trailing bytes count as a failure too.
ObjVal* Decode(const Bytes& bytes) {
    ObjVal* list = _ObjValCreate();
    EXPECT_EQ(ObjValDecode(bytes.data(), bytes.size(), list), bytes.data() + bytes.size());
    return list;
}

// Hex of the form with the spaces and line breaks of the expectation removed.
std::string Hex(const ObjVal* list) {
    return qortest::Hex(Encode(list));
}
// Drops spaces and line feeds only, so expected bytes can be laid out and indented by nesting
// level without changing what is compared.
std::string Squeeze(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

// Two lists count as the same only if the comparison function and the encoded bytes agree. A null
// on either side gives false, even when both are null, so a conversion that failed twice cannot
// pass as a match.
bool Same(const ObjVal* a, const ObjVal* b) {
    return a != nullptr && b != nullptr && ObjValCmp(a, b) == 0 && Encode(a) == Encode(b);
}

// A certificate with every field of the flat form present.
Certificate* FullCertificate() {
    const uint32_t version = qor::kCertVersion;
    // The four times differ, and their microseconds run from 1 to 4, so a field that lands in
    // another's place shows up as a wrong value.
    const TimeVal begin{1599000000, 1}, end{1630000000, 2}, serial{1599000000, 3},
        issuerSerial{1500000000, 4};
    UniquePtr<ObjVal> parms{CurrentPKCSSignerParmsCreate()};
    CurrentPKCSSignerParmsSetStrength(parms.get(), 1024);
    // The two key lists differ in their first element alone. The three 51 bytes of the sign key
    // are what HoldsSignKey searches for later, so no other field may contain that run.
    UniquePtr<ObjVal> verify{qortest::Parse("((octstr) 0a:0b:0c (octstr) 0b (octstr) 0c)")};
    UniquePtr<ObjVal> sign{qortest::Parse("((octstr) 51:51:51 (octstr) 0b (octstr) 0c)")};
    Certificate* c = NewCertificate();
    // Fields are set from copies because the locals and the UniquePtr lists here are gone when the
    // function returns, while the certificate lives on with the caller.
    c->Version = VersionCopy(&version);
    c->BeginTime = TimeValCopy(&begin);
    c->EndTime = TimeValCopy(&end);
    c->SerialNo = SerialNoCopy(&serial);
    c->Subject = SubjectCopy("4.1.1.2");
    c->SubjectAlgorithm = AlgorithmCopy(kAlgorithm);
    c->SubjectParameters = ParametersCopy(parms.get());
    c->VerifyKey = VerifyKeyCopy(verify.get());
    c->SignKey = SignKeyCopy(sign.get());
    c->IssuerSerialNo = SerialNoCopy(&issuerSerial);
    c->Issuer = NameCopy("4.1.1.1");
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    c->IssuerParameters = ParametersCopy(parms.get());
    c->Signature = OctstrSetData(nullptr, "\x01\x02\x03\x04\x05", 5);
    return c;
}

// A blank record still gives all its places: the head says 0e, which is 14 items, and each absent
// field is a POINTER item of type 9, length 4 and value zero. Absence therefore never shifts the
// index of a later field.
TEST(FlatForm, NewCertificateIsFourteenNullPointers) {
    UniquePtr<Certificate> empty{NewCertificate()};
    UniquePtr<ObjVal> flat{ObjValFromCertificate(empty.get())};
    std::string expected = "00000005 0000000e 00000000";
    for (int i = 0; i < 14; ++i) expected += " 00000009 00000004 00000000";
    EXPECT_EQ(Hex(flat.get()), Squeeze(expected));

    UniquePtr<Certificate> back{CertificateFromObjVal(flat.get())};
    ASSERT_NE(back, nullptr);
    const Certificate none{};
    // Comparing the raw memory with a zeroed struct also covers fields that the test does not
    // name.
    EXPECT_EQ(std::memcmp(back.get(), &none, sizeof none), 0);  // every field absent
    EXPECT_EQ(ObjValFromCertificate(nullptr), nullptr);
    EXPECT_EQ(ObjValWithEmptySignKeyFromCertificate(nullptr), nullptr);
}

// Runs a certificate with many fields and one with just a serial number and a subject through
// encode, decode and conversion back, because present and absent places take different paths.
TEST(FlatForm, RoundTripThroughTheBinaryForm) {
    UniquePtr<Certificate> full{FullCertificate()};
    UniquePtr<Certificate> sparse{MakeCertificate({.serial = TimeVal{5, 6}, .subject = "x"})};
    for (Certificate* cert : {full.get(), sparse.get()}) {
        UniquePtr<ObjVal> flat{ObjValFromCertificate(cert)};
        // These bytes are the yardstick for the next two checks: encoding the decoded list again
        // must give them back, both before and after the pointer conversion.
        const Bytes sent = Encode(flat.get());
        UniquePtr<ObjVal> received{Decode(sent)};
        // The binary form brings a null pointer back as null (an absent
        // field), any other as 1; the conversion leaves the nulls alone.
        EXPECT_EQ(Encode(received.get()), sent);
        ConvertOnePointersToNullPointers(received.get());
        EXPECT_EQ(Encode(received.get()), sent);

        UniquePtr<Certificate> back{CertificateFromObjVal(received.get())};
        ASSERT_NE(back, nullptr);
        UniquePtr<ObjVal> again{ObjValFromCertificate(back.get())};
        EXPECT_TRUE(Same(again.get(), flat.get())) << qortest::Print(again.get());
        // A signature is made over the bytes of the Cert form, so a certificate that went through
        // the flat form must produce the very same bytes or its signature would no longer verify.
        UniquePtr<ObjVal> signedForm{Cert1997FromCertificate(cert)};
        UniquePtr<ObjVal> signedAgain{Cert1997FromCertificate(back.get())};
        EXPECT_EQ(Encode(signedAgain.get()), Encode(signedForm.get()));
    }
}

TEST(FlatForm, ReceivedPointersNeverBecomeFieldsOrNestedAddresses) {
    // Pointers that were not converted read as absent fields, and the lists
    // copied out of the form carry no pointer 1.
    UniquePtr<Certificate> sparse{MakeCertificate({.serial = TimeVal{5, 6}})};
    // The list is put into the record directly, so the record owns it and the next line can add to
    // it through the field. It ends up as a parameter list holding one null pointer, which is a
    // pointer nested one level below the flat form.
    sparse->SubjectParameters = _ObjValCreate();
    ObjValGrowPointer(sparse->SubjectParameters, nullptr);
    UniquePtr<ObjVal> flat{ObjValFromCertificate(sparse.get())};
    UniquePtr<ObjVal> received{Decode(Encode(flat.get()))};
    // ConvertOnePointersToNullPointers is left out on purpose here: the reader has to cope with a
    // decoded list as it arrives.
    UniquePtr<Certificate> back{CertificateFromObjVal(received.get())};
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Subject, nullptr);
    EXPECT_EQ(back->BeginTime, nullptr);
    ASSERT_NE(back->SubjectParameters, nullptr);
    // The parameter list itself must survive with its item, since dropping the nested pointer
    // would change the Cert bytes compared below.
    EXPECT_EQ(qor::ItemPointer(back->SubjectParameters, 0), nullptr);
    UniquePtr<ObjVal> signedForm{Cert1997FromCertificate(sparse.get())};
    UniquePtr<ObjVal> signedAgain{Cert1997FromCertificate(back.get())};
    EXPECT_EQ(Encode(signedAgain.get()), Encode(signedForm.get()));
}

TEST(FlatForm, MalformedFormsGiveNull) {
    UniquePtr<Certificate> full{FullCertificate()};
    EXPECT_EQ(CertificateFromObjVal(nullptr), nullptr);

    UniquePtr<ObjVal> shorter{ObjValFromCertificate(full.get())};
    // Shrinking removes the last item, leaving 13. Together with the 15 items made below this pins
    // the count: a flat form has exactly 14 items, and neither a short nor a long one is read in
    // part.
    ObjValShrink(shorter.get());
    EXPECT_EQ(CertificateFromObjVal(shorter.get()), nullptr);
    UniquePtr<ObjVal> longer{ObjValFromCertificate(full.get())};
    ObjValGrowPointer(longer.get(), nullptr);
    EXPECT_EQ(CertificateFromObjVal(longer.get()), nullptr);

    // Each item in turn of a type that does not belong there.
    for (uint32_t i = 0; i < qor::kCertFlatItems; ++i) {
        for (int32_t wrong : {OV_INT, OV_STRING, OV_TIME}) {
            // A fresh form for each try keeps the replaced item the single thing wrong with it.
            UniquePtr<ObjVal> flat{ObjValFromCertificate(full.get())};
            const int32_t right = ObjValQueryType(flat.get(), i);
            // An item that already has the type would stay valid after the replacement, so that
            // pair is skipped. The true type matches at most one of the three, which leaves at
            // least two wrong types tried at each index.
            if (wrong == right) continue;
            if (wrong == OV_INT) ObjValUpdateInt(flat.get(), i, 7);
            if (wrong == OV_STRING) ObjValUpdateString(flat.get(), i, "7");
            if (wrong == OV_TIME) ObjValUpdateTime(flat.get(), i, &kNow);
            EXPECT_EQ(CertificateFromObjVal(flat.get()), nullptr) << i << " as " << wrong;
        }
    }

    // A collection keeps what reads and skips the rest.
    UniquePtr<ObjVal> many{_ObjValCreate()};
    UniquePtr<ObjVal> flat{ObjValFromCertificate(full.get())};
    UniquePtr<Certificate> empty{NewCertificate()};
    UniquePtr<ObjVal> emptyFlat{ObjValFromCertificate(empty.get())};
    ObjValGrowObjVal(many.get(), flat.get());
    ObjValGrowInt(many.get(), 5);
    ObjValGrowObjVal(many.get(), shorter.get());
    // A form with 14 null pointers is well formed, so it counts as a certificate although it has
    // no content.
    ObjValGrowObjVal(many.get(), emptyFlat.get());
    UniquePtr<Certificates> set{CertificatesFromObjVal(many.get())};
    ASSERT_NE(set, nullptr);
    // Four items went in: the full form, an INT, the form cut to 13 items and the empty form. The
    // first and the last can be read, which makes 2, and the bad ones between them do not stop the
    // reading.
    EXPECT_EQ(qor::CertificateCount(set.get()), 2u);
    // SerialOf writes the microseconds without leading zeros, so 1599000000 seconds and 3
    // microseconds read as 1599000000.3. Index 0 also shows that the order of the list is kept.
    EXPECT_EQ(SerialOf(SelectCertificate(set.get(), 0)), "1599000000.3");
    EXPECT_EQ(CertificatesFromObjVal(nullptr), nullptr);
}

TEST(CertForm, GoldenBytesOfASignedFormWithAbsentFields) {
    // Built from the layout by hand: these are the bytes an issuer signs.
    const uint32_t version = 2001;
    const TimeVal serial{1600000000, 123456}, begin{1600000000, 0};
    UniquePtr<ObjVal> parms{qortest::Parse("((uint) 1024)")};
    UniquePtr<ObjVal> key{qortest::Parse("((octstr) 0a:0b:0c)")};
    UniquePtr<Certificate> cert{NewCertificate()};
    cert->Version = VersionCopy(&version);
    cert->SerialNo = SerialNoCopy(&serial);
    cert->Subject = SubjectCopy("4.1.1.2");
    // A two-letter name is used because it needs padding: with its terminating zero it takes 3
    // bytes, and the encoding fills up to 4.
    cert->SubjectAlgorithm = AlgorithmCopy("ab");
    cert->SubjectParameters = ParametersCopy(parms.get());
    cert->VerifyKey = VerifyKeyCopy(key.get());
    cert->BeginTime = TimeValCopy(&begin);
    // Fields outside the Cert form change nothing.
    cert->SignKey = SignKeyCopy(key.get());
    cert->Signature = OctstrSetData(nullptr, "zz", 2);
    cert->IssuerSerialNo = SerialNoCopy(&serial);

    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert.get())};
    EXPECT_EQ(Hex(form.get()), Squeeze(R"(
        00000005 00000007 00000000
        00000002 000007d1
        00000008 5f5e1000 0001e240
        00000009 00000004 00000000
        00000005 00000005 00000002 00000000
            00000009 00000004 00000000
            00000009 00000004 00000000
        00000006 00000008 342e312e 312e3200
        00000005 00000005 00000002 00000000
            00000005 00000005 00000002 00000000
                00000006 00000003 61620000
                00000005 00000005 00000001 00000000 00000002 00000400
            00000005 00000005 00000001 00000000 00000007 00000003 0a0b0c00
        00000005 00000005 00000002 00000000
            00000008 5f5e1000 00000000
            00000009 00000004 00000000)"));
    // Building and encoding a form does not depend on this test, so a form can be made from a
    // sparse certificate and still be refused here.
    EXPECT_EQ(CertTestFormat(form.get()), 0);  // absent values are POINTERs
    EXPECT_EQ(Cert1997FromCertificate(nullptr), nullptr);
}

TEST(CertForm, GoldenBytesOfCertCreate) {
    FixedCertificateClock clock(kNow);
    // The blank form takes its serial number and both ends of its validity from the clock, which
    // is why the clock must be fixed first and why the same time occurs three times in the bytes.
    UniquePtr<ObjVal> form{CertCreate()};
    // "Anonymous" and "Undefined" have nine letters, so the length is 0a with the terminator and
    // two zero bytes of padding follow. Parameters and public key are empty lists with count 0,
    // not null pointers.
    EXPECT_EQ(Hex(form.get()), Squeeze(R"(
        00000005 00000007 00000000
        00000002 000007d1
        00000008 5f5e1000 0001e240
        00000006 0000000a 416e6f6e 796d6f75 73000000
        00000005 00000005 00000002 00000000
            00000006 0000000a 556e6465 66696e65 64000000
            00000005 00000005 00000000 00000000
        00000006 0000000a 416e6f6e 796d6f75 73000000
        00000005 00000005 00000002 00000000
            00000005 00000005 00000002 00000000
                00000006 0000000a 556e6465 66696e65 64000000
                00000005 00000005 00000000 00000000
            00000005 00000005 00000000 00000000
        00000005 00000005 00000002 00000000
            00000008 5f5e1000 0001e240
            00000008 5f5e1000 0001e240)"));
    // Placeholder texts and empty lists have the right types in the right places, and types and
    // counts are what the format test looks at; it does not ask for real names or keys.
    EXPECT_EQ(CertTestFormat(form.get()), 1);
}

// Starts each case from a form that passes and spoils one thing, so a refusal can be put down to
// that change. The cases reach down to the third level of nesting.
TEST(CertForm, FormatTest) {
    using Change = std::function<void(ObjVal*)>;
    // The indexes in the changes follow the Cert layout: 0 version, 1 serial number, 2 issuer, 3
    // sign function with its parameters, 4 subject, 5 subject key, 6 validity. Item 5 holds
    // another pair at index 0, the algorithm with its parameters, and the public key at index 1.
    const struct {
        const char* name;
        // Works on the form in place: ItemList gives the list inside the form and not a copy, so
        // shrinking it changes the form under test.
        Change change;
    } cases[] = {
        {"validity with one TIME", [](ObjVal* f) { ObjValShrink(qor::ItemList(f, 6)); }},
        {"validity with three TIMEs",
         [](ObjVal* f) { ObjValGrowTime(qor::ItemList(f, 6), &kNow); }},
        {"validity not a list", [](ObjVal* f) { ObjValUpdateTime(f, 6, &kNow); }},
        {"sign function with one item", [](ObjVal* f) { ObjValShrink(qor::ItemList(f, 3)); }},
        {"sign function parameters a TIME",
         [](ObjVal* f) { ObjValUpdateTime(qor::ItemList(f, 3), 1, &kNow); }},
        {"subject key with three items", [](ObjVal* f) { ObjValGrowUInt(qor::ItemList(f, 5), 1); }},
        {"subject algorithm list with one item",
         [](ObjVal* f) { ObjValShrink(qor::ItemList(qor::ItemList(f, 5), 0)); }},
        {"public key a STRING", [](ObjVal* f) { ObjValUpdateString(qor::ItemList(f, 5), 1, "k"); }},
        {"version an INT", [](ObjVal* f) { ObjValUpdateInt(f, 0, 2001); }},
        {"serial absent", [](ObjVal* f) { ObjValUpdatePointer(f, 1, nullptr); }},
        {"subject absent", [](ObjVal* f) { ObjValUpdatePointer(f, 4, nullptr); }},
        {"six items", [](ObjVal* f) { ObjValShrink(f); }},
        {"eight items", [](ObjVal* f) { ObjValGrowUInt(f, 1); }},
    };
    for (const auto& c : cases) {
        UniquePtr<ObjVal> form{CertCreate()};
        c.change(form.get());
        EXPECT_EQ(CertTestFormat(form.get()), 0) << c.name;
    }
    EXPECT_EQ(CertTestFormat(nullptr), 0);
}

// Reads each field of a blank form, sets every field but the version, then checks the result as
// one text. Setters return 0 on success and 1 when the form has no such place.
TEST(CertForm, ReadersAndSetters) {
    FixedCertificateClock clock(kNow);
    UniquePtr<ObjVal> form{CertCreate()};
    EXPECT_EQ(*CertGetVersion(form.get()), 2001u);
    EXPECT_EQ(CompareTimeVal(CertGetSerialNo(form.get()), &kNow), 0);
    EXPECT_STREQ(CertGetIssuer(form.get()), "Anonymous");
    EXPECT_STREQ(CertGetSignFunc(form.get()), "Undefined");
    EXPECT_EQ(ObjValDim(CertGetSignFuncParms(form.get())), 0u);
    EXPECT_STREQ(CertGetSubject(form.get()), "Anonymous");
    EXPECT_STREQ(CertGetSubjectAlgorithm(form.get()), "Undefined");
    EXPECT_EQ(ObjValDim(CertGetSubjectParms(form.get())), 0u);
    EXPECT_EQ(ObjValDim(CertGetSubjectPubKey(form.get())), 0u);
    EXPECT_EQ(CompareTimeVal(CertGetBeginTime(form.get()), &kNow), 0);
    EXPECT_EQ(CompareTimeVal(CertGetEndTime(form.get()), &kNow), 0);

    // Six different small numbers make it visible if a setter writes to the wrong TIME.
    const TimeVal serial{7, 8}, begin{9, 10}, end{11, 12};
    UniquePtr<ObjVal> parms{qortest::Parse("((uint) 1024)")};
    UniquePtr<ObjVal> key{qortest::Parse("((octstr) 01:02)")};
    EXPECT_EQ(CertSetSerialNo(form.get(), &serial), 0);
    EXPECT_EQ(CertSetIssuer(form.get(), "4.1.1.1"), 0);
    EXPECT_EQ(CertSetSignFunc(form.get(), kAlgorithm), 0);
    EXPECT_EQ(CertSetSignFuncParms(form.get(), parms.get()), 0);
    EXPECT_EQ(CertSetSubject(form.get(), "4.1.1.2"), 0);
    EXPECT_EQ(CertSetSubjectAlgorithm(form.get(), kAlgorithm), 0);
    EXPECT_EQ(CertSetSubjectParms(form.get(), parms.get()), 0);
    EXPECT_EQ(CertSetSubjectPubKey(form.get(), key.get()), 0);
    EXPECT_EQ(CertSetBeginTime(form.get(), &begin), 0);
    EXPECT_EQ(CertSetEndTime(form.get(), &end), 0);
    EXPECT_EQ(CertTestFormat(form.get()), 1);
    // The whole form is compared at once, so a setter that also disturbs a neighbouring field is
    // caught. Printed times pad the microseconds to six digits: 7 seconds and 8 microseconds
    // become 7.000008.
    EXPECT_EQ(qortest::Print(form.get()),
              qortest::Print(UniquePtr<ObjVal>{
                  qortest::Parse("((uint) 2001 (time) 7.000008 (string) \"4.1.1.1\" (objval) "
                                 "((string) \"QORCRYPT_ELGAMAL_SIGNER\" (objval) ((uint) 1024)) "
                                 "(string) \"4.1.1.2\" (objval) ((objval) ((string) "
                                 "\"QORCRYPT_ELGAMAL_SIGNER\" (objval) ((uint) 1024)) (objval) "
                                 "((octstr) 01:02)) (objval) ((time) 9.000010 (time) 11.000012))")}
                                 .get()));

    // A null value makes the field absent; the reader then gives null.
    EXPECT_EQ(CertSetIssuer(form.get(), nullptr), 0);
    EXPECT_EQ(CertGetIssuer(form.get()), nullptr);
    // The item is not removed but turned into a POINTER in place, so the fields after it keep
    // their indexes.
    EXPECT_EQ(ObjValQueryType(form.get(), 2), OV_POINTER);
    EXPECT_EQ(CertSetEndTime(form.get(), nullptr), 0);
    EXPECT_EQ(CertGetEndTime(form.get()), nullptr);

    // A form without the place: nothing read, nothing changed.
    UniquePtr<ObjVal> bad{qortest::Parse("((uint) 2001 (time) 1.000000)")};
    // This form stops after the serial number, so index 2 and up do not exist. The text taken now
    // shows later that a refused setter neither added items nor changed the two that are there.
    const std::string before = qortest::Print(bad.get());
    EXPECT_EQ(CertSetIssuer(bad.get(), "x"), 1);
    EXPECT_EQ(CertSetSignFunc(bad.get(), "x"), 1);
    EXPECT_EQ(CertSetSubjectPubKey(bad.get(), key.get()), 1);
    EXPECT_EQ(CertSetEndTime(bad.get(), &end), 1);
    EXPECT_EQ(CertSetSerialNo(nullptr, &end), 1);
    EXPECT_EQ(qortest::Print(bad.get()), before);
    // The casts give both entries one type, without which the loop's list could not be formed from
    // a pointer and a plain nullptr. Version and serial number are left out of the loop because
    // the short form does have items 0 and 1.
    for (const ObjVal* f :
         {static_cast<const ObjVal*>(bad.get()), static_cast<const ObjVal*>(nullptr)}) {
        EXPECT_EQ(CertGetIssuer(f), nullptr);
        EXPECT_EQ(CertGetSignFunc(f), nullptr);
        EXPECT_EQ(CertGetSignFuncParms(f), nullptr);
        EXPECT_EQ(CertGetSubject(f), nullptr);
        EXPECT_EQ(CertGetSubjectAlgorithm(f), nullptr);
        EXPECT_EQ(CertGetSubjectParms(f), nullptr);
        EXPECT_EQ(CertGetSubjectPubKey(f), nullptr);
        EXPECT_EQ(CertGetBeginTime(f), nullptr);
        EXPECT_EQ(CertGetEndTime(f), nullptr);
    }
    EXPECT_EQ(CertGetVersion(nullptr), nullptr);
}

// Filling overwrites what the Cert form describes and leaves what belongs to the owner of the
// record, such as the private key. The target starts with different values in both groups so that
// each side of this rule can be seen.
TEST(CertForm, FillReplacesTheCertFieldsOnly) {
    UniquePtr<Certificate> source{FullCertificate()};
    UniquePtr<ObjVal> form{Cert1997FromCertificate(source.get())};

    const uint32_t second = 5;
    const TimeVal issuerSerial{42, 0};
    UniquePtr<ObjVal> ownKey{qortest::Parse("((octstr) ee)")};
    UniquePtr<Certificate> target{MakeCertificate({.serial = TimeVal{1, 1}, .subject = "old"})};
    target->SignKey = SignKeyCopy(ownKey.get());
    // The source has 1500000000.4 here, so a value taken from the wrong certificate would not pass
    // for 42.0.
    target->IssuerSerialNo = SerialNoCopy(&issuerSerial);
    target->Signature = OctstrSetData(nullptr, "s", 1);
    target->SecondVersion = VersionCopy(&second);
    ASSERT_EQ(FillCertificateWithCertFields(target.get(), form.get()), 0);

    // Building the form again from the filled target checks all Cert fields in one comparison,
    // including those that were absent before.
    UniquePtr<ObjVal> filled{Cert1997FromCertificate(target.get())};
    EXPECT_TRUE(Same(filled.get(), form.get()));
    EXPECT_EQ(ObjValCmp(target->SignKey, ownKey.get()), 0);
    EXPECT_EQ(CompareSerialNo(target->IssuerSerialNo, &issuerSerial), 0);
    EXPECT_EQ(OctstrGetLen(target->Signature), 1);
    // This field is not kept like the three above: a successful fill leaves it null.
    EXPECT_EQ(target->SecondVersion, nullptr);

    // Absent values in the form make absent fields.
    UniquePtr<Certificate> sparse{MakeCertificate({.serial = TimeVal{3, 0}})};
    UniquePtr<ObjVal> sparseForm{Cert1997FromCertificate(sparse.get())};
    // Forms with POINTER items are accepted here although CertTestFormat refuses them. The target
    // must lose its old values too, or it would mix fields of two certificates.
    ASSERT_EQ(FillCertificateWithCertFields(target.get(), sparseForm.get()), 0);
    EXPECT_EQ(target->Subject, nullptr);
    EXPECT_EQ(target->VerifyKey, nullptr);
    EXPECT_EQ(target->Version, nullptr);

    // A malformed form changes nothing.
    UniquePtr<ObjVal> before{ObjValFromCertificate(target.get())};
    // The flat form taken just before is the record of the target's state, and it includes the
    // sign key and the signature that the Cert form would not show.
    UniquePtr<ObjVal> bad{CertCreate()};
    // The fault sits in the last item, so a fill that copied fields while still checking would
    // already have changed the earlier ones.
    ObjValShrink(qor::ItemList(bad.get(), 6));
    EXPECT_EQ(FillCertificateWithCertFields(target.get(), bad.get()), 1);
    EXPECT_EQ(FillCertificateWithCertFields(target.get(), nullptr), 1);
    EXPECT_EQ(FillCertificateWithCertFields(nullptr, form.get()), 1);
    UniquePtr<ObjVal> after{ObjValFromCertificate(target.get())};
    EXPECT_TRUE(Same(before.get(), after.get()));
}

TEST(CertForm, Texts) {
    FixedCertificateClock clock(kNow);
    UniquePtr<ObjVal> form{CertCreate()};
    qor::Text serial{PrintableSerialNoFromCert(form.get())};
    EXPECT_STREQ(serial.get(), "1600000000.123456 of Anonymous");
    qor::Text line{StringFromCertificate(form.get())};
    // The order is version, serial number, issuer, subject, the two algorithms, begin and end. The
    // dates are in UTC and drop the microseconds, while the serial number keeps them.
    EXPECT_STREQ(line.get(),
                 "2001, 1600000000.123456, Anonymous, Anonymous, Undefined, Undefined, Sun Sep 13 "
                 "12:26:40 2020, Sun Sep 13 12:26:40 2020");

    UniquePtr<Certificate> empty{NewCertificate()};
    UniquePtr<ObjVal> absent{Cert1997FromCertificate(empty.get())};
    // Each absent value is written as a dash, so the number of parts in the text stays the same; a
    // null form reads like one with nothing in it.
    qor::Text noSerial{PrintableSerialNoFromCert(absent.get())};
    EXPECT_STREQ(noSerial.get(), "- of -");
    qor::Text noLine{StringFromCertificate(absent.get())};
    EXPECT_STREQ(noLine.get(), "-, -, -, -, -, -, -, -");
    qor::Text nullLine{StringFromCertificate(nullptr)};
    EXPECT_STREQ(nullLine.get(), "-, -, -, -, -, -, -, -");
}

TEST(CertRec, FromCertificateAndBack) {
    // Capturing starts before the first conversion, so the empty trace list further down shows
    // that a complete certificate is converted silently.
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    UniquePtr<Certificate> full{FullCertificate()};
    UniquePtr<ObjVal> rec{CertRec1997FromCertificate(full.get())};
    ASSERT_NE(rec, nullptr);
    // The seven items are subject version, subject serial number, issuer, the Cert form,
    // signature, signer version and signer serial number. The first three repeat what is in the
    // Cert, and the readers below take them from the record itself.
    ASSERT_EQ(ObjValDim(rec.get()), 7u);
    UniquePtr<ObjVal> form{Cert1997FromCertificate(full.get())};
    EXPECT_EQ(*SubjectVersionFromCertRec(rec.get()), 2001u);
    EXPECT_EQ(CompareSerialNo(SubjectSerialNoFromCertRec(rec.get()), full->SerialNo), 0);
    EXPECT_STREQ(IssuerFromCertRec(rec.get()), "4.1.1.1");
    EXPECT_TRUE(Same(CertFromCertRec(rec.get()), form.get()));
    EXPECT_EQ(OctstrCmp(SignatureFromCertRec(rec.get()), full->Signature), 0);
    EXPECT_EQ(*SignerVersionFromCertRec(rec.get()), 2001u);
    EXPECT_EQ(CompareSerialNo(SignerSerialNoFromCertRec(rec.get()), full->IssuerSerialNo), 0);
    EXPECT_TRUE(capture.Traces().empty());

    UniquePtr<Certificate> back{NewCertificate()};
    ASSERT_EQ(FillCertificateWithCertRecFields(back.get(), rec.get()), 0);
    // A CertRec has no place for the private key, so the record read back is compared with the
    // flat form that leaves the sign key empty. The plain flat form would differ in that one item.
    UniquePtr<ObjVal> expected{ObjValWithEmptySignKeyFromCertificate(full.get())};
    UniquePtr<ObjVal> got{ObjValFromCertificate(back.get())};
    EXPECT_TRUE(Same(got.get(), expected.get()));

    // Without an issuer serial number the signer serial is 0.0.
    DeleteSerialNo(full->IssuerSerialNo);
    // Without this the field would still point to the freed serial number, which the conversion
    // would read and the certificate's own deletion would free again.
    full->IssuerSerialNo = nullptr;
    UniquePtr<ObjVal> unknown{CertRec1997FromCertificate(full.get())};
    const TimeVal zero{0, 0};
    // Zero keeps the item a TIME, which matters because a CertRec with another type in this place
    // is refused by the fill function.
    EXPECT_EQ(CompareSerialNo(SignerSerialNoFromCertRec(unknown.get()), &zero), 0);
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{
                  "Cert: CertRec1997FromCertificate: unknown issuer serial number"}));
    EXPECT_EQ(CertRec1997FromCertificate(nullptr), nullptr);
}

TEST(CertRec, MalformedRecordsAreRefused) {
    UniquePtr<Certificate> full{FullCertificate()};
    using Change = std::function<void(ObjVal*)>;
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"six items", [](ObjVal* r) { ObjValShrink(r); }},
        {"Cert a STRING", [](ObjVal* r) { ObjValUpdateString(r, 3, "c"); }},
        {"Cert with six items", [](ObjVal* r) { ObjValShrink(qor::ItemList(r, 3)); }},
        {"signature a STRING", [](ObjVal* r) { ObjValUpdateString(r, 4, "s"); }},
        {"signer serial a UINT", [](ObjVal* r) { ObjValUpdateUInt(r, 6, 1); }},
    };
    for (const auto& c : cases) {
        UniquePtr<ObjVal> rec{CertRec1997FromCertificate(full.get())};
        c.change(rec.get());
        // The known subject shows whether anything was written before the record was refused.
        UniquePtr<Certificate> target{MakeCertificate({.subject = "kept"})};
        EXPECT_EQ(FillCertificateWithCertRecFields(target.get(), rec.get()), 1) << c.name;
        EXPECT_STREQ(target->Subject, "kept") << c.name;
    }
    UniquePtr<ObjVal> rec{CertRec1997FromCertificate(full.get())};
    ObjValUpdateString(rec.get(), 4, "s");
    // The single readers check the type of their item as well, so a caller who has not tested the
    // record gets null and not a string taken for an octet string.
    EXPECT_EQ(SignatureFromCertRec(rec.get()), nullptr);
    EXPECT_EQ(SignerVersionFromCertRec(nullptr), nullptr);
}

// An authority's answer starts as a pair of Cert form and signature. AdapterMakeCertRec turns that
// same list into the seven-item record, taking the subject's values from the Cert and the signer's
// from the signing certificate.
TEST(CertRec, SignedCertBecomesACertRecInPlace) {
    FixedCertificateClock clock(kNow);
    UniquePtr<Certificate> signer{FullCertificate()};
    UniquePtr<ObjVal> pair{_ObjValCreate()};
    UniquePtr<ObjVal> form{CertCreate()};
    // Differs from the clock's time and from both serial numbers of the signer, so the check below
    // proves that the subject serial comes out of the Cert form.
    const TimeVal serial{1600000001, 0};
    ASSERT_EQ(CertSetSerialNo(form.get(), &serial), 0);
    ASSERT_EQ(CertSetIssuer(form.get(), "4.1.1.1"), 0);
    ObjValGrowObjVal(pair.get(), form.get());
    UniquePtr<Octstr> signature{OctstrSetData(nullptr, "sig", 3)};
    ObjValGrowOctstr(pair.get(), signature.get());
    EXPECT_TRUE(Same(CertFromSignedCert(pair.get()), form.get()));

    ASSERT_EQ(AdapterMakeCertRec(signer.get(), pair.get()), 0);
    ASSERT_EQ(ObjValDim(pair.get()), 7u);
    EXPECT_EQ(*SubjectVersionFromCertRec(pair.get()), 2001u);
    EXPECT_EQ(CompareSerialNo(SubjectSerialNoFromCertRec(pair.get()), &serial), 0);
    EXPECT_STREQ(IssuerFromCertRec(pair.get()), "4.1.1.1");
    EXPECT_TRUE(Same(CertFromCertRec(pair.get()), form.get()));
    EXPECT_EQ(OctstrCmp(SignatureFromCertRec(pair.get()), signature.get()), 0);
    EXPECT_EQ(*SignerVersionFromCertRec(pair.get()), 2001u);
    // The signer is identified by its own serial number, 1599000000.3, and not by that of its
    // issuer, 1500000000.4. CertRec1997FromCertificate differs in this: it converts the subject's
    // certificate and so takes the issuer serial number.
    EXPECT_EQ(CompareSerialNo(SignerSerialNoFromCertRec(pair.get()), signer->SerialNo), 0);
    UniquePtr<Certificate> back{NewCertificate()};
    EXPECT_EQ(FillCertificateWithCertRecFields(back.get(), pair.get()), 0);

    // Pairs of another shape stay as they are.
    const struct {
        const char* name;
        // Written in the text form that Parse reads, where a type in parentheses comes before each
        // value. The last case has a list in the Cert's place, so looking at the item type alone
        // would let it through.
        const char* text;
    } bad[] = {
        {"one item", "((objval) ())"},
        {"signature a UINT", "((objval) () (uint) 1)"},
        {"Cert an INT", "((int) 1 (octstr) 01)"},
        {"Cert of the wrong shape", "((objval) ((uint) 2001) (octstr) 01)"},
    };
    for (const auto& b : bad) {
        UniquePtr<ObjVal> p{qortest::Parse(b.text)};
        // The conversion works in place, so the pair must be checked before anything is added;
        // this text shows a list left half converted.
        const std::string before = qortest::Print(p.get());
        EXPECT_EQ(AdapterMakeCertRec(signer.get(), p.get()), 1) << b.name;
        EXPECT_EQ(qortest::Print(p.get()), before) << b.name;
    }
    // A new pair is needed since the first one now has seven items. This one is well formed, so
    // the missing signer is the sole reason for the refusal.
    UniquePtr<ObjVal> fresh{_ObjValCreate()};
    ObjValGrowObjVal(fresh.get(), form.get());
    ObjValGrowOctstr(fresh.get(), signature.get());
    EXPECT_EQ(AdapterMakeCertRec(nullptr, fresh.get()), 1);
    EXPECT_EQ(CertFromSignedCert(nullptr), nullptr);
}

TEST(CertRec, CAKeyPairRow) {
    UniquePtr<Certificate> full{FullCertificate()};
    UniquePtr<ObjVal> row{CACertRec1997FromCertificate(full.get())};
    // The row holds version, serial number, an inner list and the sign key. The inner list has the
    // Cert form, the signature and the issuer's serial number.
    ASSERT_EQ(ObjValDim(row.get()), 4u);
    UniquePtr<ObjVal> form{Cert1997FromCertificate(full.get())};
    const ObjVal* inner = qor::ItemList(row.get(), 2);
    ASSERT_EQ(ObjValDim(inner), 3u);
    EXPECT_TRUE(Same(qor::ItemList(inner, 0), form.get()));
    EXPECT_EQ(ObjValQueryType(inner, 1), OV_OCTSTR);
    // The serial number read from a list belongs to the caller and has to be deleted below.
    TimeVal* issuer = SerialNoFromObjVal(inner, 2);
    EXPECT_EQ(CompareSerialNo(issuer, full->IssuerSerialNo), 0);
    DeleteSerialNo(issuer);
    EXPECT_TRUE(Same(qor::ItemList(row.get(), 3), full->SignKey));
    ASSERT_EQ(ObjValQueryType(row.get(), 0), OV_UINT);
    EXPECT_EQ(ObjValQueryVal(row.get(), 0)->v.u, 2001u);
    ASSERT_EQ(ObjValQueryType(row.get(), 1), OV_TIME);

    DeleteSerialNo(full->IssuerSerialNo);
    full->IssuerSerialNo = nullptr;
    UniquePtr<ObjVal> older{CACertRec1997FromCertificate(full.get())};
    // Here an unknown issuer serial number stays absent as a POINTER, while a CertRec puts 0.0 in
    // its place.
    EXPECT_EQ(ObjValQueryType(qor::ItemList(older.get(), 2), 2), OV_POINTER);
    EXPECT_EQ(CACertRec1997FromCertificate(nullptr), nullptr);
}

// The key bytes of FullCertificate's sign key, raw and as the two hex spellings
// of the text forms.
bool HoldsSignKey(const std::string& text) {
    // 51 is the code of the letter Q, so the raw bytes read as QQQ and the two text spellings are
    // 515151 and 51:51:51.
    return text.find("QQQ") != std::string::npos || text.find("515151") != std::string::npos ||
           text.find("51:51:51") != std::string::npos;
}
// Looks at the list in three ways because the key appears differently in each: the binary encoding
// has the raw bytes, and the two text forms write them in hex.
bool HoldsSignKey(const ObjVal* list) {
    const Bytes b = Encode(list);
    const std::string raw(b.begin(), b.end());
    // The string is filled with zeros and has one byte more than the reported size. Zeros left
    // over at the end do not disturb the search.
    std::string text(ObjValToAsciiSize(list) + 1, '\0');
    ObjValToAscii(text.data(), text.size(), list);
    return HoldsSignKey(raw) || HoldsSignKey(text) || HoldsSignKey(qortest::Print(list));
}

TEST(SignKey, NoOutwardFormCarriesIt) {
    // This moment lies between the certificate's begin at 1599000000 and its end at 1630000000.
    // Outside that range the announcements would be empty and the search would have nothing to
    // look at.
    FixedCertificateClock clock(Shifted(TimeVal{1600000000, 0}, 0));
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    UniquePtr<Certificate> cert{FullCertificate()};
    UniquePtr<ObjVal> keyBefore{SignKeyCopy(cert->SignKey)};

    // The owner's own forms hold it: the search below finds it.
    UniquePtr<ObjVal> own{ObjValFromCertificate(cert.get())};
    EXPECT_TRUE(HoldsSignKey(own.get()));
    UniquePtr<ObjVal> caRow{CACertRec1997FromCertificate(cert.get())};
    EXPECT_TRUE(HoldsSignKey(caRow.get()));

    std::vector<std::pair<const char*, UniquePtr<ObjVal>>> outward;
    outward.emplace_back("flat form for a peer", ObjValWithEmptySignKeyFromCertificate(cert.get()));
    outward.emplace_back("Cert", Cert1997FromCertificate(cert.get()));
    outward.emplace_back("CertRec", CertRec1997FromCertificate(cert.get()));
    {
        UniquePtr<ObjVal> pair{_ObjValCreate()};
        UniquePtr<ObjVal> form{Cert1997FromCertificate(cert.get())};
        ObjValGrowObjVal(pair.get(), form.get());
        ObjValGrowOctstr(pair.get(), cert->Signature);
        EXPECT_EQ(AdapterMakeCertRec(cert.get(), pair.get()), 0);  // signer holds a key
        // Ownership moves to the entry in the vector; without the release the list would be
        // deleted at the end of this block.
        outward.emplace_back("CertRec made by the authority", pair.release());
    }
    // One certificate goes out in collection order, while eleven are more than an announcement may
    // hold and start the choice per CA.
    for (uint32_t n : {1u, 11u}) {  // both ways of choosing
        UniquePtr<Certificates> mine{NewCertificates()};
        // These pointers own the certificates, while the collection made above refers to the same
        // objects.
        std::vector<UniquePtr<Certificate>> copies;
        for (uint32_t i = 0; i < n; ++i) {
            copies.emplace_back(CertificateCopy(cert.get()));
            // Gives each copy its own serial number, since they all come from one certificate.
            copies.back()->SerialNo->microseconds = i;
            AddCertificate(mine.get(), copies.back().get());
        }
        UniquePtr<ObjVal> announced{ObjValFromCurrentlyValidCertificates(mine.get(), nullptr)};
        // One certificate gives a list of 1 and eleven are cut to the maximum. The exact count
        // also makes sure that there is something to search.
        EXPECT_EQ(ObjValDim(announced.get()), std::min(n, qor::kCertAnnounceMax));
        outward.emplace_back("announcement", announced.release());
        // Deletes the collection without its certificates, which the copies still own. Letting the
        // UniquePtr delete the collection would free them twice.
        DeleteCertificatesSpine(mine.release());
    }
    for (const auto& [name, list] : outward) {
        // Checked first because the search encodes the list and needs a real one.
        ASSERT_NE(list, nullptr) << name;
        EXPECT_FALSE(HoldsSignKey(list.get())) << name << ": " << qortest::Print(list.get());
    }

    // Texts and traces.
    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert.get())};
    qor::Text line{StringFromCertificate(form.get())};
    qor::Text serial{PrintableSerialNoFromCert(form.get())};
    EXPECT_FALSE(HoldsSignKey(line.get()));
    EXPECT_FALSE(HoldsSignKey(serial.get()));
    PrintCertificate("LCMSign: ", cert.get());
    // With no traces the loop below would run zero times and pass without checking anything.
    ASSERT_FALSE(capture.Traces().empty());
    for (const std::string& trace : capture.Traces()) EXPECT_FALSE(HoldsSignKey(trace)) << trace;

    // Building the forms for others left the record's key in place.
    EXPECT_TRUE(Same(cert->SignKey, keyBefore.get()));
}

// Sets up a fixed time, two CA certificates with serials 100.0 and 200.0 that are valid then, and
// an empty collection of own certificates. Each test fills that with Own and reads the choice
// through Announced, which gives serial numbers in the order they would be sent.
class Announce : public ::testing::Test {
  protected:
    static constexpr TimeVal kAnnounceNow{1700000000, 0};
    // Times are given in seconds relative to the fixed now, so a negative end means expired.
    TimeVal At(int64_t s) { return Shifted(kAnnounceNow, s); }

    FixedCertificateClock clock_{kAnnounceNow};
    UniquePtr<Certificates> cas_{NewCertificates()};
    UniquePtr<Certificates> own_{NewCertificates()};

    void SetUp() override {
        for (uint32_t ca : {100u, 200u})
            AddCertificate(cas_.get(), MakeCertificate({.serial = TimeVal{ca, 0},
                                                        .begin = At(-100000),
                                                        .end = At(100000)}));
    }
    // The issuer number is the link to a CA: it must match the serial number of a certificate in
    // cas_, so 100 and 200 are known and 300 is not.
    void Own(uint32_t serial, int64_t begin, int64_t end, uint32_t issuer) {
        AddCertificate(own_.get(), MakeCertificate({.serial = TimeVal{serial, 0},
                                                    .begin = At(begin),
                                                    .end = At(end),
                                                    .issuerSerial = TimeVal{issuer, 0}}));
    }
    std::vector<std::string> Announced() {
        UniquePtr<ObjVal> list{ObjValFromCurrentlyValidCertificates(own_.get(), cas_.get())};
        std::vector<std::string> out;
        for (uint32_t i = 0; i < ObjValDim(list.get()); ++i) {
            const ObjVal* flat = qor::ItemList(list.get(), i);
            // Each announced entry must have its sign key place empty. The entry is then read back
            // like a peer would do it, so it must also be a well-formed flat form.
            EXPECT_EQ(ObjValQueryType(flat, qor::kCertFlatSignKey), OV_POINTER);
            UniquePtr<Certificate> c{CertificateFromObjVal(flat)};
            out.push_back(SerialOf(c.get()));
        }
        return out;
    }
};

TEST_F(Announce, TenOrFewerGoInCollectionOrder) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    Own(3, -50, 50, 100);
    Own(1, -50, -1, 100);  // expired
    Own(2, -60, 50, 200);
    Own(4, -60, 50, 300);  // unknown CA certificate
    // Serial 3 was added first and stays first, so nothing is sorted by serial number. Serial 1
    // ended one second ago and serial 4 names an issuer that is not in the CA collection, so both
    // drop out.
    EXPECT_EQ(Announced(), (std::vector<std::string>{"3.0", "2.0"}));
    EXPECT_TRUE(capture.Traces().empty());
    // No collection of own certificates is treated as an empty one.
    UniquePtr<ObjVal> none{ObjValFromCurrentlyValidCertificates(nullptr, cas_.get())};
    EXPECT_EQ(ObjValDim(none.get()), 0u);
}

TEST_F(Announce, MoreThanTenAlternateBetweenNewestAndOldestPerCA) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    // Serial i begins at -1000 + 10 i; CA 100 issued all but 10 and 11.
    for (uint32_t i = 1; i <= 12; ++i)
        Own(i, -1000 + 10 * int64_t{i}, 5000, i == 10 || i == 11 ? 200 : 100);
    // This one and the next begin later than all others, so they would be picked first if validity
    // and issuer were not checked before the choice.
    Own(13, -5, -1, 100);    // newest, expired
    Own(14, -4, 5000, 300);  // unknown CA certificate
    // Each round takes the newest remaining certificate of each CA, and the next round the oldest.
    // Round one gives 12 for CA 100 and 11 for CA 200, round two gives 1 and 10. CA 200 then has
    // none left, so CA 100 goes on alone with 9, 2, 8, 3, 7 and 4 until ten are chosen; 5 and 6
    // are left out.
    const std::vector<std::string> expected = {"12.0", "11.0", "1.0", "10.0", "9.0",
                                               "2.0",  "8.0",  "3.0", "7.0",  "4.0"};
    EXPECT_EQ(Announced(), expected);
    // One line says that a choice was needed, followed by one line for each pick in order, counted
    // from 1.
    std::vector<std::string> traces = {"Number of LCM certificate is greater than 10"};
    for (size_t i = 0; i < expected.size(); ++i)
        traces.push_back("Cert: Selected certificate " + std::to_string(i + 1) + ": " +
                         expected[i]);
    EXPECT_EQ(capture.Traces(), traces);
}

TEST_F(Announce, TwelveFromTwoCAsStartWithTheNewestOfEach) {
    // Even serials belong to CA 200, so the newest certificate, 12, is from the CA that was added
    // second. It still comes first, which shows that the first round does not simply follow the
    // order of the CA collection.
    for (uint32_t i = 1; i <= 12; ++i) Own(i, -1000 + 10 * int64_t{i}, 5000, i % 2 ? 100 : 200);
    const std::vector<std::string> got = Announced();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], "12.0");
    EXPECT_EQ(got[1], "11.0");
}

TEST(Keys, PackedListsKeepTheirOrder) {
    PackedKey* packed = PackedKeyCreate();
    // Each call puts the new element at the head and returns the new head, so the result must be
    // assigned back or the added element is lost.
    for (const char* s : {"p", "g", "x"})
        packed = PackedKeyPut(packed, reinterpret_cast<const uint8_t*>(s), 1);
    // Ownership is taken only after the last element, when the head no longer changes.
    UniquePtr<PackedKey> owned{packed};  // reads x, g, p
    UniquePtr<ObjVal> list{PackedToObjVal(packed)};
    // 78, 67 and 70 are the codes of x, g and p: the list follows the chain from its head and does
    // not undo the reversed order of insertion.
    EXPECT_EQ(
        qortest::Print(list.get()),
        qortest::Print(
            UniquePtr<ObjVal>{qortest::Parse("((octstr) 78 (octstr) 67 (octstr) 70)")}.get()));
    UniquePtr<PackedKey> back{ObjValToPacked(list.get())};
    const PackedKey* a = packed;
    const PackedKey* b = back.get();
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        ASSERT_EQ(a->length, b->length);
        EXPECT_EQ(std::memcmp(a->bytes, b->bytes, a->length), 0);
    }
    // Both chains must end together; if one were longer, its pointer would not be null here.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);

    for (const char* text : {"()", "((octstr) 01 (uint) 2)", "((string) \"k\")"}) {
        UniquePtr<ObjVal> bad{qortest::Parse(text)};
        // One wrong item spoils the whole list, even after a good first one, so a caller never
        // gets a key with elements missing. An empty list gives null as well, since a chain
        // without elements has no head.
        EXPECT_EQ(ObjValToPacked(bad.get()), nullptr) << text;
    }
    EXPECT_EQ(ObjValToPacked(nullptr), nullptr);
    EXPECT_EQ(PackedToObjVal(nullptr), nullptr);

    // An empty byte string is a key element like any other.
    UniquePtr<ObjVal> withEmpty{qortest::Parse("((octstr) : (octstr) 01)")};
    UniquePtr<PackedKey> p{ObjValToPacked(withEmpty.get())};
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->length, 0u);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->length, 1u);
}

TEST(Keys, UnknownAlgorithmMakesNoObject) {
    EXPECT_EQ(QORCryptPKCSCreateOutgoing("QORCRYPT_ELGAMAL_CYPHER"), nullptr);
    EXPECT_EQ(QORCryptPKCSCreateOutgoing(nullptr), nullptr);
    ObjVal* sign = nullptr;
    ObjVal* verify = nullptr;
    // A failed generation leaves both outputs null, so the caller has nothing to release.
    EXPECT_NE(QORCryptPKCSKeyPairObjValGen(nullptr, nullptr, 1024, &sign, &verify), 0);
    EXPECT_EQ(sign, nullptr);
    EXPECT_EQ(verify, nullptr);
    EXPECT_EQ(PartiallyFilledNewCertificate(nullptr, 100, "4.1.1.2", "RSA", 1024), nullptr);
}

TEST(Keys, NewCertificateCarriesAWorkingKeyPair) {
    qortest::ScratchWorkDir work;  // the generator's state file lands here
    UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    ASSERT_NE(gen, nullptr);
    FixedCertificateClock clock(kNow);
    // 365 days of 86400 seconds.
    const uint32_t lifetime = 31536000;
    UniquePtr<Certificate> cert{
        PartiallyFilledNewCertificate(gen.get(), lifetime, "4.1.1.2", kAlgorithm, 1024)};
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(*cert->Version, 2001u);
    // The validity starts one day before now, while the lifetime counts from now. The whole span
    // is therefore 31536000 + 86400 = 31622400 seconds, a day longer than the lifetime asked for.
    const TimeVal begin = Shifted(kNow, -86400), end = Shifted(kNow, lifetime);
    EXPECT_EQ(CompareTimeVal(cert->BeginTime, &begin), 0);
    EXPECT_EQ(CompareTimeVal(cert->EndTime, &end), 0);
    EXPECT_EQ(cert->EndTime->seconds - cert->BeginTime->seconds, lifetime + 86400u);
    EXPECT_STREQ(cert->Subject, "4.1.1.2");
    EXPECT_STREQ(cert->SubjectAlgorithm, kAlgorithm);
    EXPECT_EQ(CurrentPKCSSignerParmsTestFormat(cert->SubjectParameters), 1);
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(cert->SubjectParameters), 1024u);
    // Serial number, issuer, issuer serial number and signature stay null: this certificate is not
    // signed yet, and these are values that come with the issuing.
    EXPECT_EQ(cert->SerialNo, nullptr);
    EXPECT_EQ(cert->Issuer, nullptr);
    EXPECT_EQ(cert->IssuerSerialNo, nullptr);
    EXPECT_EQ(cert->Signature, nullptr);
    ASSERT_EQ(ObjValDim(cert->SignKey), 3u);
    ASSERT_EQ(ObjValDim(cert->VerifyKey), 3u);

    // The key lists sign and verify through the public-key objects.
    UniquePtr<PackedKey> signKey{ObjValToPacked(cert->SignKey)};
    // The two lists go into separate objects, so the check below shows that the verify key works
    // without the sign key at hand.
    UniquePtr<PackedKey> verifyKey{ObjValToPacked(cert->VerifyKey)};
    UniquePtr<QORCryptPKCS> signer{QORCryptPKCSCreateOutgoing(kAlgorithm)};
    UniquePtr<QORCryptPKCS> verifier{QORCryptPKCSCreate(QORCRYPT_ELGAMAL_SIGNER, 0)};
    ASSERT_EQ(QORCryptPKCSImportKey(signer.get(), signKey.get()), 0);
    ASSERT_EQ(QORCryptPKCSImportKey(verifier.get(), verifyKey.get()), 0);
    // The size used for signing and for verifying includes the terminating zero. Both calls must
    // be given the same length.
    const uint8_t data[] = "the Cert form";
    uint8_t* sig = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(QORCryptPKCSSign(signer.get(), data, sizeof data, &sig, &len), 0);
    // Here 1 means that the signature is good, unlike the calls around it, where 0 means success.
    EXPECT_EQ(QORCryptPKCSVerify(verifier.get(), data, sizeof data, sig, len), 1);
    // Signing allocates the buffer behind sig, and it is released with its own function once the
    // verification is done.
    QORCryptSignatureDel(sig);

    // The exported key goes through a key list unchanged.
    UniquePtr<PackedKey> exported{QORCryptPKCSExportKey(signer.get())};
    UniquePtr<ObjVal> list{PackedToObjVal(exported.get())};
    EXPECT_TRUE(Same(list.get(), cert->SignKey));
}

TEST(Received, OnePointersBecomeNullEverywhere) {
    int local = 0;
    // Address 1 is never followed; it is just the mark that decoding leaves for a pointer that was
    // not null on the sending side.
    void* one = reinterpret_cast<void*>(uintptr_t{1});
    UniquePtr<ObjVal> list{_ObjValCreate()};
    ObjValGrowPointer(list.get(), one);
    ObjValGrowPointer(list.get(), &local);  // a real address stays
    // Adds a nested list at the end and returns it, so nested is part of the outer list and must
    // not be deleted separately.
    ObjVal* nested = ObjValExpand(list.get());
    ObjValGrowPointer(nested, one);
    // A third level shows that the conversion goes all the way down and not just into direct
    // children.
    ObjValGrowPointer(ObjValExpand(nested), one);
    // An INT with the value 1 must stay: the item's type decides, not its bits.
    ObjValGrowInt(list.get(), 1);
    ConvertOnePointersToNullPointers(list.get());
    EXPECT_EQ(qor::ItemPointer(list.get(), 0), nullptr);
    EXPECT_EQ(qor::ItemPointer(list.get(), 1), &local);
    EXPECT_EQ(qor::ItemPointer(nested, 0), nullptr);
    EXPECT_EQ(qor::ItemPointer(qor::ItemList(nested, 1), 0), nullptr);
    EXPECT_EQ(ObjValQueryType(list.get(), 3), OV_INT);
    ConvertOnePointersToNullPointers(nullptr);
}

}  // namespace
