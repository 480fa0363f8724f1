// The certificate lists and the renewal schedule on a manager without a
// message path (its database requests find no slot and come back empty).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/lcm/lcm.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "tests/support/certkit.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"

using namespace qor;
using qortest::CertFields;
using qortest::Shifted;

namespace {

// The clock is fixed at this second and the certificate times below are offsets from it: a begin
// of -100 is 1699999900.
constexpr TimeVal kNow{1700000000, 0};

// A manager whose lists the test fills.
class Lists : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scratch directory comes first, so that the stores opened next work inside it.
        scratch_ = std::make_unique<qortest::ScratchWorkDir>();
        FireInit();
        FDQORIOInit();
        ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
        adapter_.reset(_ObjValCreate());
        ASSERT_EQ(LCMInit(adapter_.get(), nullptr), 0);
        // Drops what the start itself logged, so that a test sees only its own messages.
        capture_.Clear();
    }
    void TearDown() override {
        // The manager stops while the stores are still open; they are closed in the reverse order
        // of SetUp.
        LCMExit(adapter_.get(), nullptr);
        // LCMExit has to leave the adapter without elements.
        EXPECT_EQ(ObjValDim(adapter_.get()), 0u);
        DispatchExit();
        BaselibRefresh();
        ResetLocalRobot(nullptr);
        FDQORIOExit();
        FireExit();
        scratch_.reset();
    }

    // An own or CA certificate, begin and end relative to now.
    Certificate* Cert(uint32_t serial, int64_t begin, int64_t end,
                      std::optional<uint32_t> issuer = std::nullopt,
                      const char* subject = "4.1.1.2") {
        CertFields f;
        f.serial = TimeVal{serial, 0};
        f.begin = Shifted(kNow, begin);
        f.end = Shifted(kNow, end);
        // Without an issuer the field keeps the default of CertFields, which is enough for the CA
        // certificates made by Ca.
        if (issuer) f.issuerSerial = TimeVal{*issuer, 0};
        f.subject = subject;
        return qortest::MakeCertificate(f);
    }
    // Puts the certificate straight into the list, which then owns it; nothing is stored and no
    // timer is armed.
    void Ca(uint32_t serial, int64_t begin, int64_t end = 1000000) {
        AddCertificate(OurCACertificates(a()), Cert(serial, begin, end, std::nullopt, "CA"));
    }
    // The returned pointer is borrowed: My owns the certificate, and a reload frees it. Adding
    // does not choose a preferred one, so tests call SetMyBestLCMCertificate themselves.
    Certificate* Own(uint32_t serial, int64_t begin, int64_t end, uint32_t issuer) {
        Certificate* c = Cert(serial, begin, end, issuer);
        AddCertificate(MyLCMCertificates(a()), c);
        return c;
    }
    // The serial number as text, so TimeVal{10, 0} reads "10.0".
    std::string Preferred() { return qortest::SerialOf(PreferredLCMCertificate(a())); }
    // The texts logged with LCMLog since the last call.
    std::vector<std::string> Texts() {
        return qortest::LoggedTexts(kLogModuleLcm, "Certificate manager: ");
    }

    ObjVal* a() { return adapter_.get(); }

    qortest::LogCapture capture_;
    // As a member it is built before SetUp runs, so LCMInit already sees the fixed time.
    qortest::FixedCertificateClock clock_{kNow};
    std::unique_ptr<qortest::ScratchWorkDir> scratch_;
    UniquePtr<ObjVal> adapter_;
};

TEST_F(Lists, AnEmptyDatabaseGivesEmptyListsAndNoPreferredCertificate) {
    for (Certificates* set :
         {MyLCMCertificates(a()), YourLCMCertificates(a()), UncheckedLCMCertificates(a()),
          OurCACertificates(a()), OutgoingLCMCertificates(a()), IncomingLCMCertificates(a()),
          TempLCMCertificatesFromLCMAdapter(a()), VersionCertificates(a())}) {
        // An empty list and a missing one differ: the accessors give null only when there is no
        // state or no list, so after a start without rows each list must exist with no members.
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(CertificateCount(set), 0u);
    }
    EXPECT_EQ(PreferredLCMCertificate(a()), nullptr);
    EXPECT_EQ(ObjValDim(ProtocolTimersFromLCMAdapter(a())), 0u);
}

TEST_F(Lists, ThePreferredCertificateFollowsTheIssuerThenItsOwnBeginTime) {
    struct Case {
        const char* name;
        std::vector<std::vector<int64_t>> cas;   // serial, begin
        std::vector<std::vector<int64_t>> mine;  // serial, begin, end, issuer
        std::string preferred;
    };
    // In the first case 10 wins, as its CA 2 began at -4000 and CA 1 at -5000, although 11 itself
    // began later. In the fourth, 10 ended at -1 and 11 starts only at 5, which leaves 12 despite
    // its early begin.
    const Case cases[] = {
        {"the later CA wins over the later own begin",
         {{1, -5000}, {2, -4000}},
         {{10, -100, 100, 2}, {11, -50, 100, 1}},
         "10.0"},
        {"same issuer: the later begin wins",
         {{1, -5000}},
         {{10, -100, 100, 1}, {11, -50, 100, 1}},
         "11.0"},
        {"equal issuer begin times and own begin times: the earlier in begin order (then issuer "
         "serial number) stays",
         {{1, -5000}, {2, -5000}},
         {{10, -100, 100, 2}, {11, -100, 100, 1}},
         "11.0"},
        {"expired and not yet begun are skipped",
         {{1, -5000}},
         {{10, -100, -1, 1}, {11, 5, 100, 1}, {12, -200, 100, 1}},
         "12.0"},
        {"a certificate whose CA is unknown is not valid",
         {{1, -5000}},
         {{10, -100, 100, 7}, {11, -200, 100, 1}},
         "11.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reload also clears the preferred certificate, so a case cannot pass on the choice of
        // the case before it.
        LCMReadCertificates(a());  // fresh, empty lists
        for (const auto& ca : c.cas) Ca(static_cast<uint32_t>(ca[0]), ca[1]);
        for (const auto& m : c.mine)
            Own(static_cast<uint32_t>(m[0]), m[1], m[2], static_cast<uint32_t>(m[3]));
        SetMyBestLCMCertificate(a());
        EXPECT_EQ(Preferred(), c.preferred);
    }
}

TEST_F(Lists, WhenNoCertificateIsValidThePreferredOneStaysWhileItsIssuerIsKnown) {
    Ca(1, -5000);
    Own(10, -100, 100, 1);
    SetMyBestLCMCertificate(a());
    ASSERT_EQ(Preferred(), "10.0");
    // Empties the log, so the next comparison sees only what follows.
    Texts();
    // The certificate ends at 100, so at 200 nothing in My is valid and the choice fails without
    // touching the preferred one.
    qor::ClockSet(Shifted(kNow, 200));  // all expired
    SetMyBestLCMCertificate(a());
    EXPECT_EQ(Preferred(), "10.0");
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"SetMyBestLCMCertificate failed because there is no valid "
                                       "certificate with a valid issuer"});
    // The issuer is still in the CA list, so the expired certificate is returned and nothing is
    // logged.
    EXPECT_EQ(qortest::SerialOf(MyLatestLCMCertificate(a())), "10.0");
    EXPECT_TRUE(Texts().empty());

    // Its issuer gone: chosen again, nothing valid; the old one stays.
    const TimeVal one{1, 0};
    // The preferred certificate lies in My and stays alive; only its issuer is removed.
    ASSERT_EQ(RemoveAndDeleteCertificateBySerialNo(OurCACertificates(a()), &one), 1);
    EXPECT_EQ(qortest::SerialOf(MyLatestLCMCertificate(a())), "10.0");
    const std::vector<std::string> texts = Texts();
    // One text comes from MyLatestLCMCertificate and one from the failed new choice. The advice to
    // reconfigure is absent because a preferred certificate is still set.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "The signer certificate of the latest LCM certificate 10.0 has gone");
    EXPECT_EQ(texts[1],
              "SetMyBestLCMCertificate failed because there is no valid certificate "
              "with a valid issuer");
}

TEST_F(Lists, TheRenewalIsDueAPeriodAfterThePreferredCertificateBegan) {
    // Nothing has been chosen yet, which has a result of its own, apart from being past due.
    EXPECT_EQ(TimeToNextLCMCertGeneration(a()), kLcmNoPreferred);
    Ca(1, -5000);
    Certificate* own = Own(10, -1000, 100000000, 1);
    SetMyBestLCMCertificate(a());
    ASSERT_EQ(PreferredLCMCertificate(a()), own);
    Texts();

    struct Case {
        int64_t at;  // seconds after kNow, microseconds ignored
        uint32_t seconds;
    };
    // The period counts from the begin of the certificate, which lies 1000 s before kNow, so seen
    // from kNow it is due 1000 s early.
    const int64_t due = -1000 + kLcmRenewalPeriod;
    for (const Case& c : {Case{0, static_cast<uint32_t>(due)}, Case{due - 1, 1},
                          Case{due, kLcmPastDue}, Case{due + 86400, kLcmPastDue}}) {
        // The 999999 microseconds show that fractions are dropped: at due - 1 the true rest is a
        // microsecond, yet the answer is 1 second. At due itself it is already past due.
        qor::ClockSet(Shifted(kNow, c.at, 999999));
        EXPECT_EQ(TimeToNextLCMCertGeneration(a()), c.seconds) << c.at;
    }
    // Two of the four cases are past due, and each logs the text once.
    EXPECT_EQ(Texts(), std::vector<std::string>(2, "Certificate generation is past due"));

    // The issuer gone from the CA list: 120 s.
    qor::ClockSet(kNow);
    const TimeVal one{1, 0};
    ASSERT_EQ(RemoveAndDeleteCertificateBySerialNo(OurCACertificates(a()), &one), 1);
    Ca(2, -5000);  // another CA keeps the list non-empty
    // CA 2 does not help, because the issuer is looked up by the serial number 1 that the
    // certificate names.
    EXPECT_EQ(TimeToNextLCMCertGeneration(a()), kLcmIssuerMissing);
    EXPECT_EQ(Texts().back(), "Issuer certificate of current certificate has disappeared");
}

TEST_F(Lists, AnOutgoingCertificateIsOnePerPeerAndCarriesThePeersId) {
    Ca(1, -5000);
    Certificate* own = Own(10, -100, 100, 1);
    // Gives the own certificate a key, so that the check further down can show that the copy has
    // one too.
    own->SignKey = _ObjValCreate();
    // My already holds serial number 10, so the result is 0 although the outgoing copy is made.
    EXPECT_EQ(SetOutgoingLCMCertificate(a(), own, "4.1.1.9"), 0) << "already in My";
    EXPECT_EQ(SetOutgoingLCMCertificate(a(), own, "4.1.1.9"), 0);
    Certificate* renewed = Cert(11, -50, 100, 1);
    // Serial number 11 is new to My, which becomes the owner; the test must not free renewed.
    EXPECT_EQ(SetOutgoingLCMCertificate(a(), renewed, "4.1.1.9"), 1) << "My takes it";
    (void)SetOutgoingLCMCertificate(a(), own, "4.1.1.8");

    Certificates* out = OutgoingLCMCertificates(a());
    EXPECT_EQ(CertificateCount(out), 2u);
    Certificate* to9 = CertificateFromSubject(out, "4.1.1.9");
    ASSERT_NE(to9, nullptr);
    EXPECT_EQ(qortest::SerialOf(to9), "11.0");
    EXPECT_NE(to9, renewed) << "a copy";
    EXPECT_STREQ(CertificateFromSubject(out, "4.1.1.8")->Subject, "4.1.1.8");
    EXPECT_NE(CertificateFromSubject(out, "4.1.1.8")->SignKey, nullptr);
    // The certificates 10 and 11; the copies in the outgoing list do not count here.
    EXPECT_EQ(CertificateCount(MyLCMCertificates(a())), 2u);
    EXPECT_STREQ(own->Subject, "4.1.1.2") << "the own record keeps its subject";
}

TEST_F(Lists, AReplacedIncomingCertificateThatYourHoldsIsNotFreed) {
    Certificate* first = Cert(20, -100, 100, 1, "4.1.1.9");
    // A result of 1 means that Your owns the certificate now, so the test holds only a borrowed
    // pointer.
    EXPECT_EQ(SetIncomingLCMCertificate(a(), first), 1);
    Certificate* second = Cert(21, -100, 100, 1, "4.1.1.9");
    // This pushes first out of Incoming. Your still lists it, so it must not be deleted.
    EXPECT_EQ(SetIncomingLCMCertificate(a(), second), 1);
    // The same serial number again: Your's member is used, the caller keeps its copy.
    UniquePtr<Certificate> again{Cert(21, -100, 100, 1, "4.1.1.9")};
    // Here the replaced certificate and Your's member are the same object, second, which is taken
    // out and put back. The result 0 leaves again with its UniquePtr, which frees it.
    EXPECT_EQ(SetIncomingLCMCertificate(a(), again.get()), 0);

    EXPECT_EQ(CertificateCount(IncomingLCMCertificates(a())), 1u);
    EXPECT_EQ(CertificateFromSubject(IncomingLCMCertificates(a()), "4.1.1.9"), second);
    // Serial numbers 20 and 21; the repeated 21 was not added.
    EXPECT_EQ(CertificateCount(YourLCMCertificates(a())), 2u);
    // first is still Your's: reading it is fine under AddressSanitizer.
    const TimeVal serial{20, 0};
    EXPECT_EQ(CertificateFromSerialNo(YourLCMCertificates(a()), &serial), first);
    EXPECT_STREQ(first->Subject, "4.1.1.9");
}

// Certificate 20 is in both Your and Incoming, so the reload must free it once, not once per list.
TEST_F(Lists, AReloadFreesTheListsItReplaces) {
    Ca(1, -5000);
    Own(10, -100, 100, 1);
    (void)SetIncomingLCMCertificate(a(), Cert(20, -100, 100, 1, "4.1.1.9"));
    AddCertificate(UncheckedLCMCertificates(a()), Cert(21, -100, 100, 1, "4.1.1.9"));
    SetMyBestLCMCertificate(a());
    LCMReadCertificates(a());  // the sanitizer build finds any leak or double free
    // The old choice pointed into the freed My list. The database gives no rows, so there is
    // nothing to choose again and the pointer must be null.
    EXPECT_EQ(PreferredLCMCertificate(a()), nullptr);
    EXPECT_EQ(CertificateCount(YourLCMCertificates(a())), 0u);
    EXPECT_EQ(CertificateCount(IncomingLCMCertificates(a())), 0u);
}

TEST_F(Lists, KeyExchangeParametersAreKeptOnePerPeer) {
    UniquePtr<ObjVal> first{_ObjValCreate()};
    ObjValGrowUInt(first.get(), 1);
    UniquePtr<ObjVal> second{_ObjValCreate()};
    ObjValGrowUInt(second.get(), 2);
    EXPECT_EQ(LCMFindPkepParameters(a(), "4.1.1.9"), nullptr);
    LCMAddPkepParameters(a(), "4.1.1.9", first.get());
    // The same object is passed for a second peer while the test goes on owning it, so the manager
    // must not take it over.
    LCMAddPkepParameters(a(), "4.1.1.8", first.get());
    LCMAddPkepParameters(a(), "4.1.1.9", second.get());
    ObjVal* found = LCMFindPkepParameters(a(), "4.1.1.9");
    ASSERT_NE(found, nullptr);
    // The second call for the same peer replaced the first value, so 2 is found and not 1.
    EXPECT_EQ(ObjValCmp(found, second.get()), 0);
    // Deleting returns 0 when an entry was removed and 1 when there was none, and other peers keep
    // theirs.
    EXPECT_EQ(LCMDeletePkepParameters(a(), "4.1.1.9"), 0);
    EXPECT_EQ(LCMDeletePkepParameters(a(), "4.1.1.9"), 1);
    EXPECT_NE(LCMFindPkepParameters(a(), "4.1.1.8"), nullptr);
}

TEST_F(Lists, AlertsAndRepliesWithoutACallbackAreLogged) {
    EXPECT_EQ(HandleCryptAlert(1, 2), 0);
    Message* reply = MessageRequestCreate(nullptr);
    ASSERT_EQ(MessageRequest2Reply(reply, 0, nullptr), 0);
    // The ID is set only so that it can be recognised in the logged text.
    ASSERT_EQ(MessageSetId(reply, 4711), 0);
    // The call consumes the reply even though nobody waits for it, so the test must not delete it.
    EXPECT_EQ(LCMReply(a(), reply), 0);  // deletes it
    EXPECT_EQ(capture_.Logged(kLogModuleLcm),
              (std::vector<std::string>{"125/4/8: Certificate manager: crypto alert 2 for 1",
                                        "40/6/8: Certificate manager: unexpected reply 4711"}));
}

// Needs no manager, hence no fixture. The pairs stand on both sides of the limit: 4 is raised to
// 5, while 5 and 6 pass unchanged, as does a whole hour.
TEST(LcmTimerDelay, WholeSecondsNeverBelowFive) {
    for (const auto& [asked, given] :
         std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {4, 5}, {5, 5}, {6, 6}, {3600, 3600}})
        EXPECT_EQ(LCMTimerDelay(asked), given) << asked;
}

}  // namespace
