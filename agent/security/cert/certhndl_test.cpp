/*
 * Tests certificates and certificate sets against a clock fixed at one instant, so that limits
 * such as "ends now" can be hit exactly. Cases build certificates from a few fields, hand them to
 * a set, and read the result back as serial texts in list order or as the set's sort state. That
 * state matters because lookups and sorts reorder the set in place, while adding or removing a
 * member marks it unsorted. Ownership runs through the tests too: a set takes over what it
 * accepts, and a certificate that is refused or removed stays with the caller. The later cases
 * cover comparison, tracing, deep copies and the positional readers of list forms.
 */
#include "agent/security/cert/certhndl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "tests/support/certtest.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

namespace {

using qor::UniquePtr;
using qortest::CertFields;
using qortest::FixedCertificateClock;
using qortest::MakeCertificate;
using qortest::SerialOf;
using qortest::Shifted;

// The half second in the middle lets a case move by a microsecond either way without touching the
// seconds: At(0, -1) is 1700000000.499999 and At(0, 1) is 1700000000.500001.
constexpr TimeVal kNow{1700000000, 500000};

// Negative arguments give times before now. Both parts may be mixed: At(100, -400000) is
// 1700000100.100000, which is 99.6 s ahead.
TimeVal At(int64_t seconds, int64_t microseconds = 0) {
    return Shifted(kNow, seconds, microseconds);
}

// Whole-second value, used for serial numbers and, in the sort tests, for small begin and end
// times. SerialOf shows Serial(3) as "3.0".
TimeVal Serial(uint32_t s) {
    return TimeVal{s, 0};
}

// Serial numbers of the members in list order.
std::vector<std::string> Order(const Certificates* set) {
    std::vector<std::string> out;
    // The walk needs no count, because SelectCertificate gives null for the first index past the
    // end. The index is signed since the selector also takes, and refuses, negative ones.
    for (int32_t i = 0; Certificate* c = SelectCertificate(set, i); ++i) out.push_back(SerialOf(c));
    return out;
}

// Both limits are exclusive: begin must lie before now and end after it, so a certificate that
// begins or ends at this very microsecond is not valid. An absent limit makes it invalid rather
// than unlimited.
TEST(Certificate, ValidityChecksOwnTimesStrictly) {
    FixedCertificateClock clock(kNow);
    const struct {
        const char* name;
        std::optional<TimeVal> begin, end;
        int valid;
    } cases[] = {
        {"inside", At(-1), At(1), 1},
        {"one microsecond either side", At(0, -1), At(0, 1), 1},
        {"begins now", At(0), At(100), 0},
        {"ends now", At(-100), At(0), 0},
        {"not yet", At(1), At(100), 0},
        {"expired", At(-100), At(-1), 0},
        {"no begin", std::nullopt, At(100), 0},
        {"no end", At(-100), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        UniquePtr<Certificate> cert{MakeCertificate({.begin = c.begin, .end = c.end})};
        EXPECT_EQ(CurrentlyValid(cert.get(), nullptr), c.valid) << c.name;
    }
    // A null certificate is simply not valid, so callers may pass a failed lookup straight in.
    EXPECT_EQ(CurrentlyValid(nullptr, nullptr), 0);
}

// With a CA set, the certificate must also name an issuer serial that is found there, and that
// issuer must be in time itself. The issuer's limits are read differently from the certificate's
// own: an issuer without a begin time still counts, while one without an end time does not.
TEST(Certificate, ValidityWithCASetNeedsAValidIssuer) {
    FixedCertificateClock clock(kNow);
    const struct {
        const char* name;
        std::optional<TimeVal> issuer;          // the certificate's IssuerSerialNo
        std::optional<TimeVal> caBegin, caEnd;  // of CA certificate 7
        int valid;
    } cases[] = {
        {"valid issuer", Serial(7), At(-10), At(10), 1},
        {"issuer not in the set", Serial(8), At(-10), At(10), 0},
        {"no issuer serial", std::nullopt, At(-10), At(10), 0},
        {"issuer without begin", Serial(7), std::nullopt, At(10), 1},
        {"issuer without end", Serial(7), At(-10), std::nullopt, 0},
        {"issuer ends now", Serial(7), At(-10), At(0), 0},
        {"issuer begins now", Serial(7), At(0), At(10), 0},
    };
    for (const auto& c : cases) {
        UniquePtr<Certificates> cas{NewCertificates()};
        // A second member with no times at all, so the check has to pick the issuer by serial
        // number and not just take any member of the set.
        AddCertificate(cas.get(), MakeCertificate({.serial = Serial(3)}));
        AddCertificate(cas.get(),
                       MakeCertificate({.serial = Serial(7), .begin = c.caBegin, .end = c.caEnd}));
        // The certificate's own times always hold here, which leaves the issuer as the only thing
        // that decides the expected result.
        UniquePtr<Certificate> cert{
            MakeCertificate({.begin = At(-1), .end = At(1), .issuerSerial = c.issuer})};
        EXPECT_EQ(CurrentlyValid(cert.get(), cas.get()), c.valid) << c.name;
        EXPECT_EQ(CurrentlyValid(cert.get(), nullptr), 1) << c.name << ": own times only";
    }
    // An empty CA set knows no issuer.
    UniquePtr<Certificates> none{NewCertificates()};
    // An empty set is not the same as a null one: null skips the issuer check, while an empty set
    // makes it fail for every issuer.
    UniquePtr<Certificate> cert{
        MakeCertificate({.begin = At(-1), .end = At(1), .issuerSerial = Serial(7)})};
    EXPECT_EQ(CurrentlyValid(cert.get(), none.get()), 0);
}

// The time left is cut down to whole seconds and never goes below 0 for a certificate with an end
// time; -1 is kept for "no end time known". A result of 0 does not prove expiry: one microsecond
// before the end, the certificate has 0 s left and has not expired.
TEST(Certificate, ExpiryAndTimeToExpiration) {
    // The microseconds matter for the 99.6 s case: the end is 1700000100.100000, so subtracting
    // seconds alone would give 100, and the missing 0.4 s must be borrowed to reach 99.
    FixedCertificateClock clock(kNow);  // microseconds 500000
    const struct {
        const char* name;
        std::optional<TimeVal> end;
        int expired;
        int64_t left;
    } cases[] = {
        {"no end", std::nullopt, 1, -1},
        {"ended", At(-5), 1, 0},
        {"ends now", At(0), 1, 0},
        {"100 s left", At(100), 0, 100},
        {"99.6 s left", At(100, -400000), 0, 99},
        {"one microsecond left", At(0, 1), 0, 0},
    };
    for (const auto& c : cases) {
        UniquePtr<Certificate> cert{MakeCertificate({.end = c.end})};
        EXPECT_EQ(HasExpired(cert.get()), c.expired) << c.name;
        EXPECT_EQ(TimeToExpiration(cert.get()), c.left) << c.name;
    }
    // Null differs from a certificate without an end time: the first has not expired, the second
    // has. HasExpired returning 0 therefore does not mean that there is a certificate.
    EXPECT_EQ(HasExpired(nullptr), 0);
    EXPECT_EQ(TimeToExpiration(nullptr), -1);
}

// The check for a known serial is a lookup, and the lookup sorts by serial number first. A refused
// add therefore still changes the order of the set, and indexes taken before the call no longer
// hold.
TEST(Certificates, AddNoDupRefusesAKnownSerialAndLeavesTheSetSorted) {
    UniquePtr<Certificates> set{NewCertificates()};
    for (uint32_t s : {3u, 1u, 2u})
        AddCertificate(set.get(), MakeCertificate({.serial = Serial(s)}));
    EXPECT_EQ(set->sortState, qor::kCertsUnsorted);

    // Held by a smart pointer because a refused certificate is not taken over; the caller must
    // still free it.
    UniquePtr<Certificate> dup{MakeCertificate({.serial = Serial(2)})};
    EXPECT_EQ(AddCertificateNoDup(set.get(), dup.get()), 0);
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"1.0", "2.0", "3.0"}));
    EXPECT_EQ(set->sortState, qor::kCertsBySerialNo);

    // Differs from the member 2.0 only in the microseconds, so it is no duplicate. It is a raw
    // pointer because the set owns it once the add returns 1.
    Certificate* fresh = MakeCertificate({.serial = TimeVal{2, 1}});
    EXPECT_EQ(AddCertificateNoDup(set.get(), fresh), 1);
    EXPECT_EQ(qor::CertificateCount(set.get()), 4u);
    EXPECT_EQ(set->sortState, qor::kCertsUnsorted);

    // Null on either side returns 0, the same answer as for a duplicate, and changes nothing.
    EXPECT_EQ(AddCertificateNoDup(set.get(), nullptr), 0);
    EXPECT_EQ(AddCertificateNoDup(nullptr, dup.get()), 0);
    EXPECT_EQ(qor::CertificateCount(set.get()), 4u);
}

// Removal fills the gap with the last member instead of shifting the rest, so {1, 2, 3} without
// index 0 becomes {3, 2}. This breaks any sort order, and the state must say so or the next lookup
// would search an unordered list.
TEST(Certificates, RemovingMovesTheLastIntoThePlace) {
    UniquePtr<Certificates> set{NewCertificates()};
    std::vector<Certificate*> certs;
    for (uint32_t s : {1u, 2u, 3u}) {
        certs.push_back(MakeCertificate({.serial = Serial(s)}));
        AddCertificate(set.get(), certs.back());
    }
    // Sorting first puts serial 1 at index 0 and sets a sorted state, so the later check can see
    // that the removal cleared it.
    SortBySerialNo(set.get());
    DeleteFromCertificates(set.get(), 0);
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"3.0", "2.0"}));
    EXPECT_EQ(set->sortState, qor::kCertsUnsorted);
    DeleteCertificate(certs[0]);  // removal does not free

    // Below the range, exactly at the count of 2, and far beyond it. Removal ignores these indexes
    // and selection returns null.
    for (int32_t bad : {-1, 2, 100}) {
        DeleteFromCertificates(set.get(), bad);
        EXPECT_EQ(SelectCertificate(set.get(), bad), nullptr);
    }
    EXPECT_EQ(qor::CertificateCount(set.get()), 2u);
    EXPECT_EQ(SelectCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(qor::CertificateCount(nullptr), 0u);
}

// An empty set and a null set behave alike in every lookup here: null for a certificate, 0 for a
// removal by key.
TEST(Certificates, LookupsOnEmptyAndNullSets) {
    UniquePtr<Certificates> empty{NewCertificates()};
    const TimeVal serial = Serial(1);
    EXPECT_EQ(CertificateFromSubject(empty.get(), "a"), nullptr);
    EXPECT_EQ(CertificateFromSubject(nullptr, "a"), nullptr);
    EXPECT_EQ(CertificateFromSerialNo(empty.get(), &serial), nullptr);
    EXPECT_EQ(CertificateFromSerialNo(nullptr, &serial), nullptr);
    EXPECT_EQ(RemoveCertificateBySubject(empty.get(), "a"), nullptr);
    EXPECT_EQ(RemoveAndDeleteCertificateBySerialNo(nullptr, &serial), 0);
    EXPECT_EQ(MaxBeginTimeCertificate(empty.get(), nullptr), nullptr);
    EXPECT_EQ(MaxBeginTimeCertificate(nullptr, nullptr), nullptr);
}

// An absent serial or subject takes part in sorting, before all present values, but it can't be
// searched for: a null key finds nothing even when members without that field exist.
TEST(Certificates, AbsentKeysSortFirstAndAreNeverFound) {
    UniquePtr<Certificates> set{NewCertificates()};
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(5), .subject = "c"}));
    AddCertificate(set.get(), MakeCertificate({.subject = "b"}));       // no serial
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(4)}));  // no subject
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(9), .subject = "a"}));
    AddCertificate(set.get(), MakeCertificate({}));  // neither

    // Gives absent, absent, "a", "b", "c". The two members without a subject are equal under this
    // order, so only their null subjects are checked and not which comes first.
    SortBySubject(set.get());
    EXPECT_EQ(SelectCertificate(set.get(), 0)->Subject, nullptr);
    EXPECT_EQ(SelectCertificate(set.get(), 1)->Subject, nullptr);
    EXPECT_STREQ(SelectCertificate(set.get(), 2)->Subject, "a");
    EXPECT_STREQ(SelectCertificate(set.get(), 4)->Subject, "c");

    ASSERT_NE(CertificateFromSubject(set.get(), "b"), nullptr);
    // The certificate with subject "b" was added without a serial number, which SerialOf shows as
    // "-".
    EXPECT_EQ(SerialOf(CertificateFromSubject(set.get(), "b")), "-");
    EXPECT_EQ(CertificateFromSubject(set.get(), nullptr), nullptr);
    // An empty subject is a real value, distinct from an absent one, so it must not match the
    // members without a subject.
    EXPECT_EQ(CertificateFromSubject(set.get(), ""), nullptr);

    SortBySerialNo(set.get());
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"-", "-", "4.0", "5.0", "9.0"}));
    const TimeVal nine = Serial(9);
    EXPECT_STREQ(CertificateFromSerialNo(set.get(), &nine)->Subject, "a");
    EXPECT_EQ(CertificateFromSerialNo(set.get(), nullptr), nullptr);

    // Removal by key.
    Certificate* b = RemoveCertificateBySubject(set.get(), "b");
    // The plain removal hands the certificate back to the caller, who frees it. The
    // RemoveAndDelete forms free it themselves and return only 1 or 0.
    ASSERT_NE(b, nullptr);
    DeleteCertificate(b);
    EXPECT_EQ(RemoveAndDeleteCertificateBySubject(set.get(), "b"), 0);
    EXPECT_EQ(RemoveAndDeleteCertificateBySerialNo(set.get(), &nine), 1);
    EXPECT_EQ(CertificateFromSerialNo(set.get(), &nine), nullptr);
    // Five were added, and "b" and serial 9 were removed. The failed second removal of "b" must
    // not have taken another member.
    EXPECT_EQ(qor::CertificateCount(set.get()), 3u);
}

// Each order uses its own key, with absent times first. By begin time, 4 has none, 3 has 10, and 1
// and 2 tie at 20; the lower issuer serial then puts 2 (issuer 1) before 1 (issuer 2). By end
// time, 3 has none, followed by 30, 35 and 40.
TEST(Certificates, SortOrders) {
    UniquePtr<Certificates> set{NewCertificates()};
    // serial, begin, end, issuer serial
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(1),
                                               .begin = Serial(20),
                                               .end = Serial(40),
                                               .issuerSerial = Serial(2)}));
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(2),
                                               .begin = Serial(20),
                                               .end = Serial(30),
                                               .issuerSerial = Serial(1)}));
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(3), .begin = Serial(10)}));
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(4), .end = Serial(35)}));

    SortByBeginTime(set.get());  // ties by issuer serial
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"4.0", "3.0", "2.0", "1.0"}));
    EXPECT_EQ(set->sortState, qor::kCertsByBeginTime);
    SortByEndTime(set.get());
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"3.0", "2.0", "4.0", "1.0"}));
    EXPECT_EQ(set->sortState, qor::kCertsByEndTime);
    SortBySerialNo(set.get());
    EXPECT_EQ(Order(set.get()), (std::vector<std::string>{"1.0", "2.0", "3.0", "4.0"}));
}

TEST(Certificates, LookupSortsAnUnsortedSetBeforeSearching) {
    // Many members in falling order: a binary search without the sort misses.
    UniquePtr<Certificates> set{NewCertificates()};
    for (uint32_t s = 40; s > 0; --s)
        AddCertificate(set.get(), MakeCertificate({.serial = Serial(s)}));
    for (uint32_t s = 1; s <= 40; ++s) {
        const TimeVal key = Serial(s);
        // Appending s.5 behind larger serials breaks the order again before each lookup, so every
        // pass needs a fresh sort and not only the first. The new member also sits right beside
        // the key s.0, so a search that compared seconds alone could return the wrong one.
        AddCertificate(set.get(), MakeCertificate({.serial = TimeVal{s, 5}}));  // unsorts
        Certificate* found = CertificateFromSerialNo(set.get(), &key);
        ASSERT_NE(found, nullptr) << s;
        EXPECT_EQ(found->SerialNo->seconds, s);
        EXPECT_EQ(found->SerialNo->microseconds, 0u);
    }
}

// Serials 1 and 2 carry the same key, and the later one in the list is returned. A member without
// a key must be passed over without a match.
TEST(Certificates, VerifyKeyLookupTakesTheLastMatch) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    UniquePtr<ObjVal> key{qortest::Parse("((octstr) 01:02)")};
    UniquePtr<ObjVal> other{qortest::Parse("((octstr) 01:03)")};
    UniquePtr<Certificates> set{NewCertificates()};
    for (uint32_t s : {1u, 2u, 3u}) {
        Certificate* c = MakeCertificate({.serial = Serial(s)});
        // Each certificate gets its own copy, since it owns its key and the originals are freed
        // separately by their smart pointers.
        c->VerifyKey = ObjValCopy(s == 3 ? other.get() : key.get());
        AddCertificate(set.get(), c);
    }
    AddCertificate(set.get(), MakeCertificate({.serial = Serial(4)}));  // no key
    EXPECT_EQ(SerialOf(CertificateFromVerifyKey(set.get(), key.get())), "2.0");
    // Only a miss writes a trace line. A null set counts as a miss, which is why two lines are
    // expected further down.
    EXPECT_TRUE(capture.Traces().empty());
    UniquePtr<ObjVal> unknown{qortest::Parse("((octstr) ff)")};
    EXPECT_EQ(CertificateFromVerifyKey(set.get(), unknown.get()), nullptr);
    EXPECT_EQ(CertificateFromVerifyKey(nullptr, key.get()), nullptr);
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{"Cert: CertificateFromVerifyKey: no match found",
                                        "Cert: CertificateFromVerifyKey: no match found"}));
}

// The set is ordered by begin time with ties by issuer serial, and the last valid member wins.
// That order is 4, 3, 2, 5, 1: with the CA set, 1 has not begun and the issuer of 5 is unknown, so
// 2 wins over 3 because its issuer serial 200 sorts after 100. Without a CA set, 5 wins.
TEST(Certificates, MaxBeginTimeTakesTheNewestValid) {
    FixedCertificateClock clock(kNow);
    UniquePtr<Certificates> cas{NewCertificates()};
    AddCertificate(cas.get(),
                   MakeCertificate({.serial = Serial(100), .begin = At(-1000), .end = At(1000)}));
    AddCertificate(cas.get(),
                   MakeCertificate({.serial = Serial(200), .begin = At(-1000), .end = At(1000)}));
    UniquePtr<Certificates> set{NewCertificates()};
    // Newest overall but not yet valid; then a tie in begin time.
    AddCertificate(
        set.get(),
        MakeCertificate(
            {.serial = Serial(1), .begin = At(5), .end = At(50), .issuerSerial = Serial(100)}));
    AddCertificate(
        set.get(),
        MakeCertificate(
            {.serial = Serial(2), .begin = At(-5), .end = At(50), .issuerSerial = Serial(200)}));
    AddCertificate(
        set.get(),
        MakeCertificate(
            {.serial = Serial(3), .begin = At(-5), .end = At(50), .issuerSerial = Serial(100)}));
    AddCertificate(
        set.get(),
        MakeCertificate(
            {.serial = Serial(4), .begin = At(-50), .end = At(50), .issuerSerial = Serial(100)}));
    // An unknown issuer only counts without a CA set.
    AddCertificate(
        set.get(),
        MakeCertificate(
            {.serial = Serial(5), .begin = At(-4), .end = At(50), .issuerSerial = Serial(999)}));
    EXPECT_EQ(SerialOf(MaxBeginTimeCertificate(set.get(), cas.get())), "2.0");
    EXPECT_EQ(SerialOf(MaxBeginTimeCertificate(set.get(), nullptr)), "5.0");
    // The set stays in begin time order here because the issuer lookups sort the separate CA set,
    // if they happen at all.
    EXPECT_EQ(set->sortState, qor::kCertsByBeginTime);

    // A set that holds its own CA certificate, checked against itself: the
    // issuer lookups sort it by serial number in the middle of the walk.
    UniquePtr<Certificates> own{NewCertificates()};
    // By begin time the set is 100, 1, 2, 3, with serial 2 at index 2. The issuer lookup re-sorts
    // it to 1, 2, 3, 100, and index 2 then holds serial 3, which is not yet valid. The result must
    // therefore be the certificate that was checked, not whatever its index holds afterwards.
    // Certificate 100 is its own issuer.
    AddCertificate(own.get(), MakeCertificate({.serial = Serial(100),
                                               .begin = At(-1000),
                                               .end = At(1000),
                                               .issuerSerial = Serial(100)}));
    AddCertificate(
        own.get(),
        MakeCertificate(
            {.serial = Serial(1), .begin = At(-5), .end = At(50), .issuerSerial = Serial(100)}));
    AddCertificate(
        own.get(),
        MakeCertificate(
            {.serial = Serial(2), .begin = At(-3), .end = At(50), .issuerSerial = Serial(100)}));
    AddCertificate(
        own.get(),
        MakeCertificate(
            {.serial = Serial(3), .begin = At(5), .end = At(50), .issuerSerial = Serial(100)}));
    EXPECT_EQ(SerialOf(MaxBeginTimeCertificate(own.get(), own.get())), "2.0");
}

// Results are exactly -1, 0 or 1. Null sorts before any value and equals another null, which is
// what places members with absent fields first in a sorted set.
TEST(Certificate, ComparisonsAndSerialText) {
    const TimeVal a{5, 1}, b{5, 2}, c{6, 0};
    EXPECT_EQ(CompareTimeVal(&a, &b), -1);
    EXPECT_EQ(CompareTimeVal(&c, &b), 1);
    EXPECT_EQ(CompareTimeVal(&a, &a), 0);
    EXPECT_EQ(CompareTimeVal(nullptr, &a), -1);
    EXPECT_EQ(CompareTimeVal(&a, nullptr), 1);
    EXPECT_EQ(CompareTimeVal(nullptr, nullptr), 0);
    EXPECT_EQ(EqualSerialNumbers(&a, &a), 1);
    EXPECT_EQ(EqualSerialNumbers(&a, &b), 0);
    EXPECT_EQ(EqualSerialNumbers(nullptr, nullptr), 1);
    EXPECT_EQ(CompareSubject("abc", "abd"), -1);
    EXPECT_EQ(CompareSubject("b", "abc"), 1);
    EXPECT_EQ(CompareSubject("\xff", "a"), 1);  // bytes are unsigned
    // Null comes before even the empty string, so the two never compare as equal.
    EXPECT_EQ(CompareSubject(nullptr, ""), -1);

    const TimeVal max{4294967295u, 999999};
    qor::Text text{StringFromSerialNumber(&max)};
    EXPECT_STREQ(text.get(), "4294967295.999999");
    // The microseconds are not limited to 999999, so the text buffer must allow for ten digits on
    // each side: 10 + 1 + 10 = 21 characters, plus the terminator.
    const TimeVal widest{4294967295u, 4294967295u};
    qor::Text wide{StringFromSerialNumber(&widest)};
    EXPECT_EQ(std::string(wide.get()).size(), 21u);
    EXPECT_EQ(StringFromSerialNumber(nullptr), nullptr);
}

// Keys, parameters and the signature appear only as "..." when present, so a trace shows that they
// exist without giving their bytes. An absent field is "-", and a null certificate prints the same
// line as an empty one.
TEST(Certificate, TraceLineShowsAbsentFieldsAndHidesValues) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    UniquePtr<Certificate> empty{NewCertificate()};
    PrintCertificate("CA: Read certificate,", empty.get());
    PrintCertificate("null:", nullptr);
    const std::string dashes =
        " Version -, Begin Time -, End Time -, Serial Number -, Subject -, Subject Algorithm -, "
        "Subject Parameters -, Verify Key -, Sign Key -, Issuer Serial Number -, Issuer -, "
        "Issuer Algorithm -, Issuer Parameters -, Signature -";
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{"CA: Read certificate," + dashes, "null:" + dashes}));
    // Drops the first two lines so that the next comparison sees only the line of the full
    // certificate.
    capture.Clear();

    UniquePtr<ObjVal> key{qortest::Parse("((octstr) 5e:c2:e7:5e:c2:e7)")};
    UniquePtr<ObjVal> parms{CurrentPKCSSignerParmsCreate()};
    const uint32_t version = 2001;
    const TimeVal begin{10, 20}, end{30, 40}, serial{50, 60}, issuerSerial{70, 80};
    UniquePtr<Certificate> full{NewCertificate()};
    full->Version = VersionCopy(&version);
    full->BeginTime = TimeValCopy(&begin);
    full->EndTime = TimeValCopy(&end);
    full->SerialNo = SerialNoCopy(&serial);
    full->Subject = SubjectCopy("4.1.1.2");
    full->SubjectAlgorithm = AlgorithmCopy("QORCRYPT_ELGAMAL_SIGNER");
    full->SubjectParameters = ParametersCopy(parms.get());
    full->VerifyKey = VerifyKeyCopy(key.get());
    full->SignKey = SignKeyCopy(key.get());
    full->IssuerSerialNo = SerialNoCopy(&issuerSerial);
    full->Issuer = NameCopy("4.1.1.1");
    full->IssuerAlgorithm = AlgorithmCopy("QORCRYPT_ELGAMAL_SIGNER");
    full->IssuerParameters = ParametersCopy(parms.get());
    Octstr* sig = OctstrSetData(nullptr, "\x5e\xc2", 2);
    // The certificate takes over the octet string itself, unlike the other fields, which are
    // filled with copies of values the test keeps.
    full->Signature = sig;
    PrintCertificate("LCMSign: ", full.get());
    EXPECT_EQ(
        capture.Traces(),
        (std::vector<std::string>{
            "LCMSign:  Version 2001, Begin Time 10.20, End Time 30.40, Serial Number 50.60, "
            "Subject 4.1.1.2, Subject Algorithm QORCRYPT_ELGAMAL_SIGNER, Subject Parameters "
            "..., Verify Key ..., Sign Key ..., Issuer Serial Number 70.80, Issuer 4.1.1.1, "
            "Issuer Algorithm QORCRYPT_ELGAMAL_SIGNER, Issuer Parameters ..., Signature ..."}));

    // Not written while tracing is off.
    SetTracing(0);
    capture.Clear();
    PrintCertificate("x", full.get());
    EXPECT_TRUE(capture.Traces().empty());
}

TEST(Certificate, CopyIsDeep) {
    UniquePtr<ObjVal> key{qortest::Parse("((octstr) 01:02 (octstr) 03:04)")};
    // Two different numbers, so a copy that mixed up Version and SecondVersion would show.
    const uint32_t version = 2001, second = 7;
    const TimeVal t{1, 2};
    UniquePtr<Certificate> cert{MakeCertificate({.serial = t, .begin = t, .subject = "s"})};
    cert->Version = VersionCopy(&version);
    cert->SecondVersion = VersionCopy(&second);
    cert->SignKey = SignKeyCopy(key.get());
    cert->Signature = OctstrSetData(nullptr, "ab", 2);
    UniquePtr<Certificate> copy{CertificateCopy(cert.get())};
    ASSERT_NE(copy, nullptr);
    // A different pointer with equal content proves a real copy. Sharing the pointer would free
    // the same value twice, as both certificates own their fields.
    EXPECT_NE(copy->SignKey, cert->SignKey);
    EXPECT_EQ(ObjValCmp(copy->SignKey, cert->SignKey), 0);
    EXPECT_NE(copy->Subject, cert->Subject);
    EXPECT_STREQ(copy->Subject, "s");
    EXPECT_EQ(*copy->Version, 2001u);
    EXPECT_EQ(*copy->SecondVersion, 7u);
    EXPECT_EQ(OctstrCmp(copy->Signature, cert->Signature), 0);
    // Absent fields stay null in the copy rather than becoming zero times or empty strings.
    EXPECT_EQ(copy->EndTime, nullptr);
    EXPECT_EQ(copy->Issuer, nullptr);
    EXPECT_EQ(CertificateCopy(nullptr), nullptr);
}

// A reader returns a new value for the caller to free, or null when the item is not of its type.
// Nothing is converted: the INT 3 at place 7 is not accepted as a version, although it would fit.
TEST(Certificate, FieldReadersRefuseAbsentAndMistypedItems) {
    // [UINT, TIME, STRING, OBJVAL, OCTSTR, null POINTER, POINTER 1, INT]
    UniquePtr<ObjVal> list{qortest::Parse(
        "((uint) 2001 (time) 5.000006 (string) \"x\" (objval) ((uint) 1) (octstr) 0a:0b)")};
    ObjValGrowPointer(list.get(), nullptr);
    // A pointer of value 1 must be treated like any other pointer item, as an absent field, and
    // never be followed.
    ObjValGrowPointer(list.get(), reinterpret_cast<void*>(uintptr_t{1}));
    ObjValGrowInt(list.get(), 3);

    uint32_t* v = VersionFromObjVal(list.get(), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2001u);
    DeleteVersion(v);
    TimeVal* t = TimeValFromObjVal(list.get(), 1);
    ASSERT_NE(t, nullptr);
    // The fraction in the list text is in decimal places, so 5.000006 means 6 microseconds.
    EXPECT_EQ(t->microseconds, 6u);
    DeleteTimeVal(t);
    char* s = NameFromObjVal(list.get(), 2);
    EXPECT_STREQ(s, "x");
    DeleteName(s);
    ObjVal* l = ParametersFromObjVal(list.get(), 3);
    // The strength is the single number in the nested list ((uint) 1), so reading it back shows
    // that the inner list was copied whole.
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(l), 1u);
    DeleteParameters(l);
    Octstr* o = SignatureFromObjVal(list.get(), 4);
    EXPECT_EQ(OctstrGetLen(o), 2);
    DeleteSignature(o);

    // Every reader at every other place: absent (POINTER), another type, or
    // beyond the end gives null.
    for (uint32_t i = 0; i < 10; ++i) {
        // The list has eight items, so places 8 and 9 lie beyond its end. Each reader skips only
        // the one place that holds its own type.
        if (i != 0) {
            EXPECT_EQ(VersionFromObjVal(list.get(), i), nullptr) << i;
        }
        if (i != 1) {
            EXPECT_EQ(SerialNoFromObjVal(list.get(), i), nullptr) << i;
        }
        if (i != 2) {
            EXPECT_EQ(SubjectFromObjVal(list.get(), i), nullptr) << i;
        }
        if (i != 3) {
            EXPECT_EQ(VerifyKeyFromObjVal(list.get(), i), nullptr) << i;
        }
        if (i != 3) {
            EXPECT_EQ(SignKeyFromObjVal(list.get(), i), nullptr) << i;
        }
        if (i != 4) {
            EXPECT_EQ(SignatureFromObjVal(list.get(), i), nullptr) << i;
        }
    }
    EXPECT_EQ(AlgorithmFromObjVal(nullptr, 0), nullptr);

    // An absent field grows a null POINTER; the copies keep null.
    UniquePtr<ObjVal> grown{_ObjValCreate()};
    // An absent field must still take up a place, because fields are read back by position.
    // Leaving it out would shift all later fields by one.
    ObjValGrowVersion(grown.get(), nullptr);
    ObjValGrowTimeVal(grown.get(), nullptr);
    ObjValGrowName(grown.get(), nullptr);
    ObjValGrowOV(grown.get(), nullptr);
    ObjValGrowSignature(grown.get(), nullptr);
    ASSERT_EQ(ObjValDim(grown.get()), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ObjValQueryType(grown.get(), i), OV_POINTER) << i;
        EXPECT_EQ(qor::ItemPointer(grown.get(), i), nullptr) << i;
    }
    EXPECT_EQ(TimeValCopy(nullptr), nullptr);
    EXPECT_EQ(ObjValCopy(nullptr), nullptr);
    EXPECT_EQ(SignatureCopy(nullptr), nullptr);
}

// The parameters are a list of exactly one unsigned number, the strength, which is 0 until it is
// set.
TEST(Certificate, SignerParameters) {
    UniquePtr<ObjVal> parms{CurrentPKCSSignerParmsCreate()};
    EXPECT_EQ(CurrentPKCSSignerParmsTestFormat(parms.get()), 1);
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(parms.get()), 0u);
    CurrentPKCSSignerParmsSetStrength(parms.get(), 1024);
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(parms.get()), 1024u);

    UniquePtr<ObjVal> empty{_ObjValCreate()};
    // The setter only overwrites an existing item. It does not grow the list, so the strength of
    // an empty list still reads as 0.
    CurrentPKCSSignerParmsSetStrength(empty.get(), 1024);  // stays empty
    EXPECT_EQ(ObjValDim(empty.get()), 0u);
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(empty.get()), 0u);

    // No item, one too many, a signed number and a string: the format check demands both the exact
    // count and the exact type.
    for (const char* text : {"()", "((uint) 1 (uint) 2)", "((int) 1024)", "((string) \"1024\")"}) {
        UniquePtr<ObjVal> bad{qortest::Parse(text)};
        EXPECT_EQ(CurrentPKCSSignerParmsTestFormat(bad.get()), 0) << text;
    }
    EXPECT_EQ(CurrentPKCSSignerParmsTestFormat(nullptr), 0);
}

}  // namespace
