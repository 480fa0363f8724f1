// The certificate authority among the agent's own adapters: the real
// dispatcher, guaranteed delivery, local database (CAdbase and the access
// table as the run folder describes them), timer adapter and routing, on a
// test clock. The first row comes from mkcaroot's function.
#include "agent/security/ca/ca.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/perm.h"
#include "agent/kernel/route/route.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/ca/internal.h"
#include "agent/security/cert/certproto.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/certkit.h"
#include "tests/support/certtest.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

using namespace qor;

using qortest::StepClock;

namespace {

// kPeer is routed, with an access row; kStranger routed, without.
using namespace qortest::certid;
using qortest::Id;
using qortest::Str;

// Runs the authority against the agent's real services and checks what it answers, sends, stores
// and logs. Two dispatcher slots copy timer requests, messages to certificate managers and the
// authority's replies into global lists, then pass each message on to the real delivery. The
// fixtures build on one another: Authority prepares the agent, CaInstallation adds a root and a
// pending password, and CaRenewal adds an installed certificate. A test makes a root before it
// starts the adapter, then moves the test clock to make timers fire. BestCertificate stands apart,
// with a hand-made state and no dispatcher.
constexpr uint32_t kBase = StepClock::kBase;  // seconds at test time 0
constexpr uint32_t kDay = 86400;

// The authority may be asked by the terminal server of 4.1.1.9.
const char* const kAccessRows = "((objid) 1.2.3.27 (objid) 4.1.1.9 (objid) 1.2.3.30) = (())\n";

// A timer request as the authority sent it: the delay in whole seconds, the command that is to
// come back, and its argument as text.
struct TimerAsk {
    uint32_t seconds;
    uint32_t command;
    std::string argument;
};
std::vector<TimerAsk> g_timerAsks;
using Value = std::shared_ptr<ObjVal>;
// Takes a deep copy that outlives the message it came from. The shared pointer carries the value's
// own delete function, so records holding it can be copied freely between vectors and tests.
Value Copy(const ObjVal* v) {
    Value out{_ObjValCreate(), _ObjValDelete};
    ObjValCpy(out.get(), v);
    return out;
}
// A message to a certificate manager, kept twice: value as text for simple comparisons, list as a
// structure for the protocol parsers, whose views point into it.
struct Sent {
    std::string agent;
    uint32_t command;
    std::string value;
    Value list;
};
std::vector<Sent> g_toLcm;
// A reply of the authority, again as text and as a structure. The structure is needed where the
// HMAC of a reply is checked.
struct Answer {
    uint32_t status;
    std::string value;
    Value list;
};
std::vector<Answer> g_answers;
std::vector<std::string> g_answerValues;  // every answer's value, for the secret check
int g_interrupts = 0;

// Sees each outgoing request before delivery. From a timer request it takes item 0 as the delay,
// item 2 as the command and item 3 as the argument. Other requests are kept only when addressed to
// a certificate manager. All of them go on to GuarantyRequest, so recording does not alter what
// happens.
int requestSlot(Message* m) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    MessageGetDestination(m, &agent, &adapter);
    const std::string to = adapter != nullptr ? ObjIdRawString(adapter) : "";
    ObjVal* v = MessageGetValue(m);
    if (to == kTimer && MessageRequestGetCommand(m) == kTimerSet) {
        TimeVal* delay = nullptr;
        uint32_t command = 0;
        ObjValQueryTime(v, 0, &delay);
        ObjValQueryUInt(v, 2, &command);
        g_timerAsks.push_back({delay->seconds, command, Str(ItemList(v, 3))});
    } else if (to == kLcm) {
        g_toLcm.push_back({ObjIdRawString(agent), MessageRequestGetCommand(m), Str(v), Copy(v)});
    }
    return GuarantyRequest(m);
}

// Replies to the timer adapter are left out, so that a timer firing while the clock advances does
// not push its answer in front of the one a test is waiting for. As a consequence, a request sent
// in the timer's name cannot be checked with Last().
int replySlot(Message* m) {
    ObjId* from = nullptr;
    ObjId* toAdapter = nullptr;
    MessageGetSource(m, nullptr, &from);
    MessageGetDestination(m, nullptr, &toAdapter);
    const std::string to = toAdapter != nullptr ? ObjIdRawString(toAdapter) : "";
    if (from != nullptr && std::string(ObjIdRawString(from)) == kCa && to != kTimer)
        g_answers.push_back(
            {MessageReplyGetStatus(m), Str(MessageGetValue(m)), Copy(MessageGetValue(m))});
    return GuarantyReply(m);
}

void onInterrupt(int) {
    ++g_interrupts;
}

// Two upper-case digits per byte, so 0x0A gives "0A"; the buffer has a third place for the
// terminator. A null string gives an empty text, which differs from the "0000000000" of a wiped
// password.
std::string HexOf(const Octstr* o) {
    std::string out;
    char b[3];
    for (int32_t i = 0; o != nullptr && i < o->length; ++i) {
        std::snprintf(b, sizeof b, "%02X", o->data[i]);
        out += b;
    }
    return out;
}

class Authority : public qortest::OwnAgentTest {
  protected:
    // The lists are global and would otherwise carry over from the test before. The order matters:
    // routing and the dispatcher are up before the services start, and the authority itself is not
    // started here, because its first row has to exist by then.
    void SetUp() override {
        g_timerAsks.clear();
        g_toLcm.clear();
        g_answers.clear();
        g_interrupts = 0;
        // A fatal failure inside OpenAgent returns only from OpenAgent. The wrapper makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(
            OpenAgent({{"dicts", std::string(qortest::kPermissionDicts) + qortest::kCaDicts},
                       {"agtacrec", kAccessRows}},
                      {}, onInterrupt));

        ASSERT_EQ(RouteInit(), 0);
        (void)RouteSetLocal(kOwn);
        (void)RouteSetConnectTable(0);
        // Both peers get a connection, so a refusal of kStranger comes from its missing access row
        // and not from a missing route.
        for (const char* peer : {kPeer, kStranger})
            ASSERT_EQ(RouteAddConnection(1, peer, "0", "127.0.0.1:9"), 0);

        // The gate lets everything through: the authority decides itself.
        StartDispatch(requestSlot, GuarantyRequestDirect, replySlot,
                      [](ObjVal*, Message*) { return 1; });
        // The authority looks up access rows for remote senders, so the permission service has to
        // run even though the dispatcher's own gate lets everything pass.
        ASSERT_EQ(PermissionInit(), 0);
        StartServices("Certificate Authority", &CertificateAuthorityService);
    }
    void StopOthers() override {
        (void)PermissionExit();
        (void)RouteExit();
    }
    // The first row, as mkcaroot makes it.
    TimeVal Root(CaRootOptions options = {}) {
        // The agent and the force flag are set here whatever the caller passed; tests vary the
        // lifetime, the begin and the issuer serial number.
        options.agent = kOwn;
        options.force = true;
        TimeVal serial{0, 0};
        EXPECT_EQ(MakeCaRoot(options, &serial), kCaRootOk);
        return serial;
    }
    // Call Root first: without a stored certificate the start ends the whole process, not just the
    // test.
    ObjVal* Start() { return ca_ = StartAdapter("Certificate Authority"); }

    // Builds a request from the given agent and adapter to the authority and delivers it. The
    // value stays with the caller, so a test can send the same one several times. The overload
    // below parses a text and frees the result itself.
    void Send(uint32_t command, ObjVal* value, const char* agent, const char* adapter,
              uint32_t security = kSecurityMac, bool moduleOwner = true) {
        Deliver(qortest::RequestFrom(agent, adapter, Id(kCa).get(), command, security,
                                     kGuarantyMinimal, value, moduleOwner ? nullptr : "7.7"));
    }
    void Send(uint32_t command, const std::string& value, const char* agent, const char* adapter,
              uint32_t security = kSecurityMac) {
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        Send(command, v.get(), agent, adapter, security);
    }
    // With no answer recorded it yields status 9999 and an empty value, so that the caller's
    // comparison fails instead of reading the end of an empty vector.
    Answer Last() {
        EXPECT_FALSE(g_answers.empty());
        return g_answers.empty() ? Answer{9999, "", nullptr} : g_answers.back();
    }
    // Counts the rows through the authority's own query; the two empty lists in the selection
    // leave both keys open and match every row. The text of the rows is left in rows_ for tests
    // that search it.
    size_t Rows() {
        UniquePtr<ObjVal> all{qortest::Parse("((objval) () (objval) ())")};
        UniquePtr<ObjVal> rows{_ObjValCreate()};
        EXPECT_EQ(GetKeyPairs(ca_, all.get(), rows.get()), 0u);
        rows_ = Str(rows.get());
        return ObjValDim(rows.get());
    }
    std::vector<std::string> Texts() {
        return qortest::LoggedTexts(kLogModuleCa, "Certificate authority: ");
    }
    // Pads the microseconds to six digits, as the text form of a TIME has them: 5 seconds and 7
    // microseconds become "((time) 5.000007)". Log texts write serial numbers without padding, as
    // in "12345.0", so the two forms must not be mixed in comparisons.
    static std::string Serial(const TimeVal& s) {
        char text[40];
        std::snprintf(text, sizeof text, "((time) %u.%06u)", s.seconds, s.microseconds);
        return text;
    }

    ObjVal* ca_ = nullptr;
    std::string rows_;
};

// Calls ComputeSerialNumber directly, without an agent. The rule under test is that the result is
// greater than last whatever the clock says. In the final row the clock stands at 90, behind last,
// and adding one microsecond to 100.999999 still has to carry into 101.0.
TEST(SerialNumbers, AlwaysIncrease) {
    struct Case {
        TimeVal last, now, want;
    } cases[] = {
        {{100, 5}, {200, 0}, {200, 0}},            // the clock is later: now
        {{100, 5}, {100, 5}, {100, 6}},            // the same microsecond: one on
        {{100, 5}, {50, 0}, {100, 6}},             // the clock set back: still one on
        {{100, 999999}, {100, 999999}, {101, 0}},  // the microseconds roll over
        {{100, 999999}, {90, 0}, {101, 0}},
    };
    for (const Case& c : cases) {
        const TimeVal got = ComputeSerialNumber(c.last, c.now);
        EXPECT_EQ(got.seconds, c.want.seconds) << c.last.seconds << "." << c.last.microseconds;
        EXPECT_EQ(got.microseconds, c.want.microseconds)
            << c.last.seconds << "." << c.last.microseconds;
    }
}

TEST_F(Authority, AnEmptyTableEndsTheProcessWithStatusOne) {
    // The threadsafe style starts the test program anew for the child process and runs this test
    // there from its beginning, rather than continuing in a fork of a process that may already
    // have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Start(), ::testing::ExitedWithCode(kCaExitNoCertificate), "");
}

// Start, not Root, is what arms the timers. The root begins a day before now, so one of the 91
// days of the renewal period is already used: 7862400 - 86400 = 7776000 seconds, or 90 days.
TEST_F(Authority, StartArmsTheTimersAndAnnouncesTheRoot) {
    const TimeVal root = Root();
    Start();
    ASSERT_NE(CurrentCACertificate(ca_), nullptr);
    EXPECT_EQ(qortest::SerialOf(CurrentCACertificate(ca_)),
              std::to_string(root.seconds) + "." + std::to_string(root.microseconds));
    // Keyed by command, so a later request for the same command replaces the earlier one, and
    // comparing the whole map also shows that no other timer was asked for.
    std::map<uint32_t, uint32_t> asked;
    for (const TimerAsk& t : g_timerAsks) asked[t.command] = t.seconds;
    // Begun a day back: renewal 90 days on; expiry at its end.
    EXPECT_EQ(asked, (std::map<uint32_t, uint32_t>{{kCaRenew, kCaRenewalPeriod - kDay},
                                                   {kCaCertExpired, kCaCertLifetime}}));
    ASSERT_EQ(g_toLcm.size(), 1u);
    EXPECT_EQ(g_toLcm[0].agent, kOwn);
    EXPECT_EQ(g_toLcm[0].command, kCaNcacp1);
    EXPECT_EQ(g_toLcm[0].value, Serial(root));
    // The key pair rows are the owner's only.
    for (const auto& f : std::filesystem::directory_iterator(".")) {
        // rfind with position 0 tests for a prefix: only files whose names start with
        // "cakeypairrec" are looked at.
        if (f.path().filename().string().rfind("cakeypairrec", 0) != 0) continue;
        struct stat st {};
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
    }
}

// An older row lacks the serial number of its issuer. The start has to find the certificate that
// verifies it, which for a self-signed root is the root itself, and write the completed row back
// to the table.
TEST_F(Authority, ARowWithoutIssuerSerialIsCompletedAndStoredAgain) {
    CaRootOptions old;
    old.withIssuerSerial = false;
    const TimeVal root = Root(old);
    Start();
    const Certificate* current = CurrentCACertificate(ca_);
    ASSERT_NE(current, nullptr);
    ASSERT_NE(current->IssuerSerialNo, nullptr);
    EXPECT_EQ(CompareTimeVal(current->IssuerSerialNo, &root), 0);
    ASSERT_EQ(Rows(), 1u);
    // Its serial number as key, in the Cert form and now as issuer serial.
    const std::string time = Serial(root).substr(1, Serial(root).size() - 2);
    // Counts the places where the serial number appears in the row text. The outer brackets were
    // cut off above because inside a row the time stands among other items, without a list of its
    // own.
    size_t found = 0;
    for (size_t at = rows_.find(time); at != std::string::npos; at = rows_.find(time, at + 1))
        ++found;
    EXPECT_EQ(found, 3u) << rows_;
}

// With the clock 5000 seconds behind the root, taking the time as the next serial number would go
// below one already issued. The start must raise its last serial number to the root's, so that the
// next one lies just above it.
TEST_F(Authority, SerialNumbersGoOnFromTheGreatestStoredOne) {
    const TimeVal root = Root();
    StepClock::Set(0);
    qor::ClockSet(TimeVal{kBase - 5000, 0});  // the clock set back across the restart
    Start();
    const TimeVal next = NextSerialNo(ca_);
    EXPECT_GT(CompareTimeVal(&next, &root), 0);
}

// The root began 91 days ago, so the renewal is already due at the start. It is then asked for
// after the fixed 300 seconds and not with a delay of zero, and the log mentions it once.
TEST_F(Authority, RenewalRunsWhenDueAndSignsTheNewCertificateOverItsCertForm) {
    CaRootOptions old;
    old.beginShift = -90 * static_cast<int64_t>(kDay);  // begun 91 days ago
    const TimeVal root = Root(old);
    Start();
    std::map<uint32_t, uint32_t> asked;
    for (const TimerAsk& t : g_timerAsks) asked[t.command] = t.seconds;
    EXPECT_EQ(asked[kCaRenew], kCaPastDue);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Certificate generation is past due"});

    g_timerAsks.clear();
    g_toLcm.clear();
    // The clock moves in milliseconds. This step makes the renewal timer fire, and the whole
    // renewal has run by the time the call returns.
    StepClock::Advance(kCaPastDue * 1000);
    Certificate* fresh = CurrentCACertificate(ca_);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(CompareTimeVal(fresh->SerialNo, &root), 0);
    EXPECT_EQ(CompareTimeVal(fresh->IssuerSerialNo, &root), 0);
    EXPECT_EQ(std::string(fresh->Issuer), kOwn);
    EXPECT_EQ(Rows(), 2u);
    // The renewal adds a certificate and does not replace one: the old root stays in the
    // collection, and the certificates it signed can still be checked.
    const Certificate* old1 = CertificateFromSerialNo(CACertificates(ca_), &root);
    ASSERT_NE(old1, nullptr);
    // Any manager can check it: the Cert form, no sign key needed.
    UniquePtr<Certificate> shown{CertificateCopy(fresh)};
    DeleteSignKey(shown->SignKey);
    // The sign key is taken off the copy to show that the signature does not cover it. The
    // authority signed the Cert form, which a manager can rebuild from public fields alone.
    shown->SignKey = nullptr;
    UniquePtr<ObjVal> form{Cert1997FromCertificate(shown.get())};
    UniquePtr<Certificate> verifier{CertificateCopy(old1)};
    // The old root must be the verifier here. The new certificate is signed with the key that was
    // current before it, not with its own.
    EXPECT_EQ(ObjValVerify(verifier.get(), form.get(), fresh->Signature), 1);

    asked.clear();
    for (const TimerAsk& t : g_timerAsks) asked[t.command] = t.seconds;
    EXPECT_EQ(asked[kCaRenew], kCaRenewalPeriod - kDay) << "90 days after the new begin";
    EXPECT_EQ(asked[kCaCertExpired], kCaCertLifetime);
    ASSERT_EQ(g_toLcm.size(), 1u);
    EXPECT_EQ(g_toLcm[0].value, Serial(*fresh->SerialNo));
}

// Covers three moments in the life of a root that lasts 1000 seconds: an expiry request that comes
// too early, requests from senders that are not the own timer, and the end itself.
TEST_F(Authority, ExpiryWaitsForTheEndAndOnlyTheOwnTimerMayAskIt) {
    CaRootOptions shortLived;
    shortLived.lifetime = 1000;
    const TimeVal root = Root(shortLived);
    Start();
    const std::string arg = Serial(root);

    // Early (a clock moved): set again for the rest, the key stays.
    g_timerAsks.clear();
    // The clock has not moved, so all 1000 seconds remain and the timer has to be set for exactly
    // that. The answer goes to the timer and is not recorded, hence the check on the timer
    // requests.
    Send(kCaCertExpired, arg, kOwn, kTimer);
    ASSERT_EQ(g_timerAsks.size(), 1u);
    EXPECT_EQ(g_timerAsks[0].command, kCaCertExpired);
    EXPECT_EQ(g_timerAsks[0].seconds, 1000u);
    EXPECT_EQ(Rows(), 1u);

    // From anyone else: refused.
    g_answers.clear();
    // The first sender is on the right agent but is the wrong adapter; the second has the timer's
    // adapter id on a foreign agent. Either half alone must not be enough.
    Send(kCaCertExpired, arg, kOwn, kUi);
    EXPECT_EQ(Last().status, kReplyNotPermitted);
    Send(kCaRenew, "()", kPeer, kTimer);
    EXPECT_EQ(Last().status, kReplyNotPermitted);
    EXPECT_EQ(Rows(), 1u);

    // At the end: the row goes and no current certificate is left.
    qortest::capturedEvents.clear();
    // Advances to exactly the end of the certificate, not past it, since an end equal to now
    // already counts as expired. The request comes from the timer armed earlier, so the whole path
    // through the timer adapter is exercised.
    StepClock::Advance(1000 * 1000);
    EXPECT_EQ(Rows(), 0u);
    EXPECT_EQ(CurrentCACertificate(ca_), nullptr);
    const auto texts = Texts();
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "No CA certificate left after RemoveCACertificate"),
        texts.end());
}

// Walks through the steps in order, and later steps rely on earlier ones: the second request for
// kPeer is refused because the first is still pending, and a new password can be drawn only after
// the cancellation.
TEST_F(Authority, PasswordsAreIssuedOnceCancelledAndRefusedToStrangers) {
    Root();
    Start();
    auto ask = [&](uint32_t command, const char* agent, const char* from, const char* adapter,
                   uint32_t security) {
        UniquePtr<ObjVal> v{qortest::Parse(std::string("((objid) ") + agent + ")")};
        Send(command, v.get(), from, adapter, security, true);
        return Last();
    };
    // One request and its expected answer. A null value marks the steps that must yield a
    // password; there are three of them, which the count after the loop confirms.
    struct Step {
        uint32_t command;
        const char* agent;
        const char* from;
        const char* adapter;
        uint32_t security;
        uint32_t status;
        const char* value;  // null: a fresh password
    } steps[] = {
        {kCaInstallPassword, kPeer, kPeer, kUi, kSecurityPlain, kReplyNotPermitted,
         "((string) \"No Password\")"},
        {kCaInstallPassword, kPeer, kStranger, kUi, kSecurityEncrypted, kReplyNotPermitted,
         "((string) \"No Password\")"},
        {kCaInstallPassword, kPeer, kPeer, kUi, kSecurityMac, kReplyNotPermitted,
         "((string) \"No Password\")"},
        {kCaCancelInstall, kPeer, kPeer, kUi, kSecurityPlain, kReplyNotPermitted, "<empty>"},
        {kCaCancelInstall, kPeer, kOwn, kUi, kSecurityMac, kReplyFailure,
         "<empty>"},  // none pending
        {kCaInstallPassword, kPeer, kOwn, kUi, kSecurityMac, kReplyOk, nullptr},
        {kCaInstallPassword, kPeer, kOwn, kUi, kSecurityMac, kReplyInstallPending,
         "((string) \"No Password\")"},
        {kCaCancelInstall, kPeer, kPeer, kUi, kSecurityEncrypted, kReplyOk, "<empty>"},
        {kCaInstallPassword, kPeer, kPeer, kUi, kSecurityEncrypted, kReplyOk, nullptr},
        {kCaInstallPassword, kOwn, kOwn, kUi, kSecurityMac, kReplyOk, nullptr},
        {kCaInstallPassword, "4.1.1.77", kOwn, kUi, kSecurityMac, kReplyOk,
         "((string) \"the agent has not been added with A or AP\")"},
    };
    std::vector<std::string> passwords;
    for (const Step& s : steps) {
        const size_t before = AdapterInstallCount(ca_);
        const Answer a = ask(s.command, s.agent, s.from, s.adapter, s.security);
        EXPECT_EQ(a.status, s.status) << s.command << " " << s.from << " " << s.security;
        if (s.value != nullptr) {
            EXPECT_EQ(a.value, s.value) << s.command << " " << s.from;
            // Compares the number of pending records for refused requests and for installation
            // requests answered with a fixed text. A successful cancellation is left out, because
            // it does remove a record.
            if (s.status != kReplyOk || s.command == kCaInstallPassword) {
                EXPECT_EQ(AdapterInstallCount(ca_), before) << "no record made";
            }
            continue;
        }
        const std::string prefix = "((string) \"";
        ASSERT_EQ(a.value.rfind(prefix, 0), 0u) << a.value;
        // The ten digits follow directly after the prefix. Putting prefix, digits and closing
        // characters together again on the next line shows that the value holds nothing else.
        const std::string text = a.value.substr(prefix.size(), 10);
        EXPECT_EQ(a.value, prefix + text + "\")");
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        passwords.push_back(text);
        // The record holds the bytes the text shows.
        const ::Install* r = AdapterFindInstallParty(ca_, Id(s.agent).get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(HexOf(r->password), text);
    }
    ASSERT_EQ(passwords.size(), 3u);
    // The first two were drawn for the same agent with a cancellation between them, so a repeat
    // would mean that the old password came back.
    EXPECT_NE(passwords[0], passwords[1]);
    EXPECT_NE(passwords[1], passwords[2]);
    EXPECT_NE(passwords[0], passwords[2]);
    // Malformed values.
    Send(kCaInstallPassword, "((string) \"4.1.1.9\")", kOwn, kUi);
    // A value of the wrong type gets the general failure status and the "No Password" text. For
    // the cancellation below, two ids are as malformed as none of the right type.
    EXPECT_EQ(Last().status, kReplyFailure);
    EXPECT_EQ(Last().value, "((string) \"No Password\")");
    Send(kCaCancelInstall, "((objid) 4.1.1.9 (objid) 4.1.1.8)", kOwn, kUi);
    EXPECT_EQ(Last().status, kReplyFailure);
    // No password in a log record or trace.
    for (const auto& e : qortest::capturedEvents)
        for (const std::string& p : passwords) EXPECT_EQ(e.text.find(p), std::string::npos);
}

// Expiry wipes the password but does not free the place: the pending record goes on refusing new
// passwords for this agent until someone cancels it.
TEST_F(Authority, AnExpiredPasswordIsWipedAndStillBlocksUntilCancelled) {
    Root();
    Start();
    Send(kCaInstallPassword, "((objid) 4.1.1.9)", kOwn, kUi);
    ASSERT_EQ(Last().status, kReplyOk);
    const ::Install* r = AdapterFindInstallParty(ca_, Id(kPeer).get());
    ASSERT_NE(r, nullptr);
    TimeVal expiry{};
    StepClock::Advance((kInstallLifetime - 1) * 1000ULL);
    // One second before the end, at 604799 of 604800 seconds, the record is still valid. After the
    // next step the expiry equals now, and the check asks for an expiry later than now, so it
    // gives 0.
    EXPECT_EQ(InstallCheckValidTime(r, &expiry), 1);
    EXPECT_EQ(expiry.seconds, kBase + kInstallLifetime);
    StepClock::Advance(1000);
    EXPECT_EQ(InstallCheckValidTime(r, nullptr), 0) << "expiry not after now";
    Send(kCaInstallPassword, "((objid) 4.1.1.9)", kOwn, kUi);
    EXPECT_EQ(Last().status, kReplyInstallPending);
    // All five bytes read as zero. Looking through r is allowed here because the refused request
    // kept the record; after the cancellation below, r points to freed memory and must not be
    // used.
    EXPECT_EQ(HexOf(r->password), "0000000000");
    Send(kCaCancelInstall, "((objid) 4.1.1.9)", kOwn, kUi);
    EXPECT_EQ(Last().status, kReplyOk);
    Send(kCaInstallPassword, "((objid) 4.1.1.9)", kOwn, kUi);
    EXPECT_EQ(Last().status, kReplyOk);
}

// A Cert form as a manager submits it, with a fresh key pair.
UniquePtr<ObjVal> SubmittedForm(const char* subject) {
    // The generator and the certificate are freed on return, and with them the sign key. Use
    // Submit where a test has to sign with the key afterwards.
    UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    UniquePtr<Certificate> c{
        PartiallyFilledNewCertificate(gen.get(), kCaCertLifetime, subject, kCaAlgorithm, 1024)};
    // The issuer fields and the serial number are filled with placeholders. The authority replaces
    // them when it issues the certificate.
    c->Issuer = NameCopy("Anonymous");
    c->IssuerAlgorithm = AlgorithmCopy("Undefined");
    c->IssuerParameters = _ObjValCreate();
    const TimeVal serial{1, 0};
    c->SerialNo = SerialNoCopy(&serial);
    return UniquePtr<ObjVal>{Cert1997FromCertificate(c.get())};
}

// Tries the refusals first and the accepted request last. Sender checks come before form checks,
// so the first two requests fail on the level and on the access row although their form is good.
TEST_F(Authority, CertifyingKeysChecksTheSenderAndTheFormAndOverwritesTheIssuer) {
    const TimeVal root = Root();
    Start();
    UniquePtr<ObjVal> form = SubmittedForm(kPeer);
    // Preset issuer fields and a validity far too long.
    const TimeVal preset{root.seconds, root.microseconds};
    // The form asks for ten years from now, and below for a begin ten days back. Both lie outside
    // what the authority grants, so both ends have to be cut.
    const TimeVal farEnd{kBase + 10 * kCaCertLifetime, 0};
    const TimeVal farBegin{kBase - 10 * kDay, 0};
    ASSERT_EQ(CertSetSerialNo(form.get(), &preset), 0);
    ASSERT_EQ(CertSetIssuer(form.get(), "6.6.6.6"), 0);
    ASSERT_EQ(CertSetEndTime(form.get(), &farEnd), 0);
    ASSERT_EQ(CertSetBeginTime(form.get(), &farBegin), 0);
    UniquePtr<ObjVal> request{_ObjValCreate()};
    ObjValGrowObjVal(request.get(), form.get());

    Send(kCaCertifyKeys, request.get(), kPeer, kUi, kSecurityPlain, true);
    EXPECT_EQ(Last().status, kReplyNotPermitted) << "a remote module owner at level 1";
    Send(kCaCertifyKeys, request.get(), kStranger, kUi, kSecurityEncrypted, true);
    EXPECT_EQ(Last().status, kReplyNotPermitted) << "no access row";

    UniquePtr<ObjVal> bad{_ObjValCreate()};
    ObjValCpy(bad.get(), request.get());
    // Two byte strings where a verify key of this algorithm has three, so the form is refused
    // although the sender is the own agent.
    UniquePtr<ObjVal> shortKey{qortest::Parse("((octstr) :01 (octstr) :0b)")};
    ASSERT_EQ(CertSetSubjectPubKey(ItemList(bad.get(), 0), shortKey.get()), 0);
    Send(kCaCertifyKeys, bad.get(), kOwn, kUi, kSecurityMac, true);
    EXPECT_EQ(Last().status, kReplyWrongParamType);
    UniquePtr<ObjVal> notACert{qortest::Parse("((objval) ((uint) 1))")};
    Send(kCaCertifyKeys, notACert.get(), kPeer, kUi, kSecurityMac, true);
    EXPECT_EQ(Last().status, kReplyWrongParamType);

    g_answers.clear();
    // The same request that was refused at plain level passes at kSecurityMac, the lowest level
    // accepted from a remote agent with an access row.
    Send(kCaCertifyKeys, request.get(), kPeer, kUi, kSecurityMac, true);
    ASSERT_EQ(Last().status, kReplyOk);
    UniquePtr<ObjVal> issued{qortest::Parse(Last().value)};
    ASSERT_EQ(ObjValDim(issued.get()), 1u);
    // Two steps down: the answer has one list per submitted form, and each of these lists has the
    // issued record as its first item.
    const ObjVal* rec = ItemList(ItemList(issued.get(), 0), 0);
    ASSERT_NE(rec, nullptr);
    UniquePtr<Certificate> c{NewCertificate()};
    ASSERT_EQ(FillCertificateWithCertRecFields(c.get(), rec), 0);
    EXPECT_GT(CompareTimeVal(c->SerialNo, &root), 0);
    EXPECT_EQ(std::string(c->Issuer), kOwn);
    EXPECT_EQ(CompareTimeVal(c->IssuerSerialNo, &root), 0);
    EXPECT_EQ(std::string(c->Subject), kPeer);
    // The validity was cut at both ends: the begin to one day before now instead of ten, the end
    // to 365 days after now instead of ten years.
    EXPECT_EQ(c->BeginTime->seconds, kBase - kDay);
    EXPECT_EQ(c->EndTime->seconds, kBase + kCaCertLifetime);
    EXPECT_EQ(CAVerifyCertificate(ca_, c.get()), 1);
}

// The empty list of answers proves something only because it is cleared just before. The
// no-operation request is deleted without a reply, while an unknown command gets one.
TEST_F(Authority, OtherCommandsGet32AndANoOperationNoAnswer) {
    Root();
    Start();
    g_answers.clear();
    Send(kCaNoOperation, "()", kPeer, kUi);
    EXPECT_TRUE(g_answers.empty());
    Send(999, "()", kPeer, kUi);
    EXPECT_EQ(Last().status, kReplyUnknownCommand);
}

// ---- Installation (272) and renewal (NCP1 to NCP4) -------------------------------

// A manager's key pair and the Cert form it submits for subject.
struct Submitted {
    UniquePtr<Certificate> cert;  // with its sign key
    UniquePtr<ObjVal> form;
};
// Keeps the certificate next to the form made from it. The form holds just the public half of the
// key pair; the sign key in cert is what lets a test act as the manager later and sign an NCP3.
Submitted Submit(const char* subject) {
    UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    Submitted s;
    s.cert.reset(
        PartiallyFilledNewCertificate(gen.get(), kCaCertLifetime, subject, kCaAlgorithm, 1024));
    s.form.reset(InitialCertFormBuild(subject, kCaAlgorithm, s.cert->VerifyKey, *s.cert->BeginTime,
                                      *s.cert->EndTime, 1024));
    return s;
}

class CaInstallation : public Authority {
  protected:
    void SetUp() override {
        Authority::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it is asked for
        // here before the root and the start depend on it.
        if (HasFatalFailure()) return;
        root_ = Root();
        Start();
        // The password of kPeer, as the operator hands it over.
        Send(kCaInstallPassword, "((objid) 4.1.1.9)", kOwn, kUi);
        ASSERT_EQ(Last().status, kReplyOk);
        // The answer reads ((string) "XXXXXXXXXX"). Its first eleven characters are the prefix up
        // to and including the quotation mark, and the next ten are the hex digits of the
        // password.
        password_ = Last().value.substr(11, 10);
        ASSERT_TRUE(InstallKey::FromText(password_, &key_));
    }
    // 272 as kPeer's manager sends it, keyed with key, naming dstAgent.
    void Request(const std::vector<const ObjVal*>& forms, const InstallKey& key,
                 const char* dstAgent = kOwn, const char* from = kPeer) {
        UniquePtr<ObjVal> list{_ObjValCreate()};
        for (const ObjVal* f : forms) ObjValGrowObjVal(list.get(), f);
        // The parties go into the protected header in the order source adapter, source agent,
        // destination adapter, destination agent. Changing dstAgent alters only this header; the
        // message itself still reaches the authority under test, which has to notice the
        // difference.
        UniquePtr<ObjId> lcm = Id(kLcm), agent = Id(from), ca = Id(kCa), dst = Id(dstAgent);
        const CertProtoParties p{lcm.get(), agent.get(), ca.get(), dst.get()};
        UniquePtr<ObjVal> value{InitialCertRequestBuild(p, list.get(), key.Bytes())};
        ASSERT_TRUE(value);
        Send(kCaInitialCertify, value.get(), from, kLcm, kSecurityPlain);
    }
    // The body of a valid reply to kPeer.
    UniquePtr<ObjVal> Body() {
        const Answer a = Last();
        EXPECT_EQ(a.status, kReplyOk);
        if (a.status != kReplyOk) return UniquePtr<ObjVal>{};
        // The parties are those of the request with source and destination exchanged. The check
        // also recomputes the HMAC with the installation password, so a body comes back only from
        // a reply made with the same key. If the status is wrong, the result is empty.
        UniquePtr<ObjId> ca = Id(kCa), own = Id(kOwn), lcm = Id(kLcm), peer = Id(kPeer);
        ObjVal* body = nullptr;
        EXPECT_EQ(InitialCertReplyCheck(a.list.get(), {ca.get(), own.get(), lcm.get(), peer.get()},
                                        key_.Bytes(), &body),
                  kCertProtoOk);
        return UniquePtr<ObjVal>{body};
    }
    // The certificate issued in a reply body's list i, with the sign key.
    UniquePtr<Certificate> Issued(const ObjVal* body, uint32_t i, const Certificate* keys) {
        // Item 1 of the body holds the issued certificates, one list per form, with the record as
        // first item of each. A reply carries no sign key, so the manager's own is copied in to
        // make the certificate usable for signing.
        const ObjVal* rec = ItemList(ItemList(ItemList(body, 1), i), 0);
        UniquePtr<Certificate> c{NewCertificate()};
        EXPECT_EQ(FillCertificateWithCertRecFields(c.get(), rec), 0);
        c->SignKey = SignKeyCopy(keys->SignKey);
        return c;
    }

    TimeVal root_{};
    std::string password_;
    InstallKey key_;
};

// Every refused attempt must leave the pending record untouched, so that a mistake or a stranger's
// request cannot use up the password. Only the valid request removes it.
TEST_F(CaInstallation, TheRightPasswordInstallsTwoFormsOnceAndWrongOnesLeaveItPending) {
    Submitted first = Submit(kPeer), second = Submit(kPeer), other = Submit(kStranger);
    InstallKey wrong;
    ASSERT_TRUE(InstallKey::FromText("0102030405", &wrong));
    // Refused, the password still pending: another key, another addressee,
    // a form for another subject, a form that is no Cert.
    Request({first.form.get()}, wrong);
    EXPECT_EQ(Last().status, kReplyFailure);
    Request({first.form.get()}, key_, kStranger);
    EXPECT_EQ(Last().status, kReplyFailure);
    // The first form is good and the second names another subject. The request is refused as a
    // whole, and no certificate is issued for the good one.
    Request({first.form.get(), other.form.get()}, key_);
    EXPECT_EQ(Last().status, kReplyFailure);
    UniquePtr<ObjVal> notACert{qortest::Parse("((uint) 1)")};
    Request({notACert.get()}, key_);
    EXPECT_EQ(Last().status, kReplyFailure);
    UniquePtr<ObjVal> malformed{qortest::Parse("((string) \"x\")")};
    Send(kCaInitialCertify, malformed.get(), kPeer, kLcm, kSecurityPlain);
    EXPECT_EQ(Last().status, kReplyFailure);
    // kStranger sends under its own name with a key that belongs to kPeer. The record is looked up
    // by the sending agent, and none is pending for this one.
    Request({first.form.get()}, key_, kOwn, kStranger);  // no password for it
    EXPECT_EQ(Last().status, kReplyFailure);
    EXPECT_NE(AdapterFindInstallParty(ca_, Id(kPeer).get()), nullptr);

    Request({first.form.get(), second.form.get()}, key_);
    UniquePtr<ObjVal> body = Body();
    ASSERT_TRUE(body);
    ASSERT_EQ(ObjValDim(ItemList(body.get(), 0)), 1u);
    UniquePtr<Certificate> ca{NewCertificate()};
    ASSERT_EQ(FillCertificateWithCertRecFields(ca.get(), ItemList(ItemList(body.get(), 0), 0)), 0);
    EXPECT_EQ(CompareTimeVal(ca->SerialNo, &root_), 0);
    ASSERT_EQ(ObjValDim(ItemList(body.get(), 1)), 2u) << "one list per form, in order";
    for (uint32_t i = 0; i < 2; ++i) {
        UniquePtr<Certificate> c =
            Issued(body.get(), i, i == 0 ? first.cert.get() : second.cert.get());
        // The two verify keys differ, so comparing each with its own form shows that the answer
        // keeps the order of the request.
        EXPECT_EQ(ObjValCmp(c->VerifyKey, (i == 0 ? first : second).cert->VerifyKey), 0) << i;
        EXPECT_EQ(CertificateVerifies(ca.get(), c.get()), 1) << i;
        EXPECT_EQ(std::string(c->Issuer), kOwn);
    }
    EXPECT_EQ(AdapterFindInstallParty(ca_, Id(kPeer).get()), nullptr) << "used once";
    // The same form and key that were accepted a moment ago are now refused, since the record that
    // held the password is gone.
    Request({first.form.get()}, key_);
    EXPECT_EQ(Last().status, kReplyFailure);
    for (const auto& e : qortest::capturedEvents)
        EXPECT_EQ(e.text.find(password_), std::string::npos) << e.text;
}

TEST_F(CaInstallation, APasswordIsRefusedAtItsExpiryAndWiped) {
    Submitted s = Submit(kPeer);
    // Exactly the lifetime, not a second more: the password is refused from the moment its expiry
    // is reached. The test after this one stays a second below and must succeed, so together they
    // fix the boundary.
    StepClock::Advance(kInstallLifetime * 1000ULL);
    qortest::capturedEvents.clear();
    Request({s.form.get()}, key_);
    EXPECT_EQ(Last().status, kReplyFailure);
    const auto events = qortest::Logged(kLogModuleCa);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("57/", 0), 0u) << events.back();
    ASSERT_NE(AdapterFindInstallParty(ca_, Id(kPeer).get()), nullptr) << "the record stays";
    EXPECT_EQ(HexOf(AdapterFindInstallParty(ca_, Id(kPeer).get())->password), "0000000000");
}

TEST_F(CaInstallation, APasswordWorksASecondBeforeItsExpiry) {
    Submitted s = Submit(kPeer);
    StepClock::Advance((kInstallLifetime - 1) * 1000ULL);
    Request({s.form.get()}, key_);
    EXPECT_TRUE(Body());
}

// Starts where an installed manager stands: cj_ is its valid certificate from the authority, with
// the sign key, and mine_ keeps the material it was made from. The recorded traffic of the
// installation is cleared, so a test sees only its own.
class CaRenewal : public CaInstallation {
  protected:
    void SetUp() override {
        CaInstallation::SetUp();
        if (HasFatalFailure()) return;
        mine_ = Submit(kPeer);
        Request({mine_.form.get()}, key_);
        UniquePtr<ObjVal> body = Body();
        ASSERT_TRUE(body);
        cj_ = Issued(body.get(), 0, mine_.cert.get());
        g_toLcm.clear();
        g_answers.clear();
        qortest::capturedEvents.clear();
    }
    // The form in which certificates travel in the renewal messages: all fields, but the sign key
    // left empty, so that no private key is put into a message.
    UniquePtr<ObjVal> Flat(const Certificate* c) {
        return UniquePtr<ObjVal>{ObjValWithEmptySignKeyFromCertificate(c)};
    }
    // NCP3 from kPeer: Cj, a new certificate, signed by signer.
    void Ncp3(const Certificate* cn, const Certificate* signer, const TimeVal* caSerial = nullptr,
              const char* from = kPeer) {
        UniquePtr<ObjVal> cjForm = Flat(cj_.get()), cnForm = Flat(cn);
        // The signature covers the flat form of the new certificate. Proof of identity rests on
        // signer, normally Cj, the certificate the authority already knows how to verify; passing
        // another one produces a wrong signature.
        UniquePtr<Octstr> signature{ObjValSignature(signer, cnForm.get())};
        UniquePtr<ObjVal> value{Ncp3Build(cjForm.get(), cnForm.get(), signature.get(), caSerial)};
        Send(kCaNcp3, value.get(), from, kLcm, kSecurityPlain);
        // The status says only that the message arrived. Whether the checks succeeded shows in
        // g_toLcm, which receives an NCP4 on success and stays empty otherwise.
        EXPECT_EQ(Last().status, kReplyOk) << "answered at once";
    }

    Submitted mine_;
    UniquePtr<Certificate> cj_;
};

// Follows one renewal from end to end: the authority picks a certificate in NCP2, the manager
// signs a new one with it in NCP3, and the authority returns that one issued in NCP4.
TEST_F(CaRenewal, Ncp1ChoosesTheCertificateAndNcp3IsSignedIntoNcp4) {
    // NCP1: the valid certificate issued at installation, not one without
    // issuer serial number.
    UniquePtr<Certificate> orphan{CertificateCopy(cj_.get())};
    // Without an issuer serial number the authority cannot tell which of its certificates should
    // verify this one, so it is no candidate. Sent alone it yields no NCP2; sent together with cj_
    // it must be passed over.
    DeleteSerialNo(orphan->IssuerSerialNo);
    orphan->IssuerSerialNo = nullptr;
    UniquePtr<ObjVal> certs{_ObjValCreate()};
    UniquePtr<ObjVal> f1 = Flat(orphan.get()), f2 = Flat(cj_.get());
    ObjValGrowObjVal(certs.get(), f1.get());
    UniquePtr<ObjVal> ncp1{Ncp1Build(certs.get(), &root_)};
    Send(kCaNcp1, ncp1.get(), kPeer, kLcm, kSecurityPlain);
    EXPECT_EQ(Last().status, kReplyOk);
    EXPECT_TRUE(g_toLcm.empty()) << "no valid certificate: no NCP2";
    ObjValGrowObjVal(certs.get(), f2.get());
    ncp1.reset(Ncp1Build(certs.get(), &root_));
    Send(kCaNcp1, ncp1.get(), kPeer, kLcm, kSecurityPlain);
    ASSERT_EQ(g_toLcm.size(), 1u);
    EXPECT_EQ(g_toLcm[0].agent, kPeer);
    EXPECT_EQ(g_toLcm[0].command, kCaNcp2);
    Ncp2View ncp2{};
    ASSERT_EQ(Ncp2Parse(g_toLcm[0].list.get(), &ncp2), nullptr);
    EXPECT_EQ(CompareTimeVal(ncp2.cjSerial, cj_->SerialNo), 0);
    ASSERT_NE(ncp2.caSerial, nullptr);
    EXPECT_EQ(CompareTimeVal(ncp2.caSerial, &root_), 0);

    // NCP3 with a new key whose issuer fields and validity are preset.
    Submitted next = Submit(kPeer);
    // A serial number of 1.0, a foreign issuer and an end five years away are claimed by the
    // manager itself. None of them may survive into the issued certificate.
    const TimeVal forged{1, 0};
    next.cert->IssuerSerialNo = SerialNoCopy(&forged);
    next.cert->SerialNo = SerialNoCopy(&forged);
    next.cert->Issuer = NameCopy("6.6.6.6");
    // The old end time is freed before the pointer is replaced, as the certificate owns its
    // fields.
    DeleteTimeVal(next.cert->EndTime);
    const TimeVal farEnd{kBase + 5 * kCaCertLifetime, 0};
    next.cert->EndTime = TimeValCopy(&farEnd);
    g_toLcm.clear();
    Ncp3(next.cert.get(), cj_.get());
    ASSERT_EQ(g_toLcm.size(), 1u) << Texts().size();
    EXPECT_EQ(g_toLcm[0].command, kCaNcp4);
    Ncp4View ncp4{};
    ASSERT_EQ(Ncp4Parse(g_toLcm[0].list.get(), &ncp4), nullptr);
    EXPECT_EQ(CompareTimeVal(ncp4.issuerSerial, &root_), 0);
    const Certificate* root = CertificateFromSerialNo(CACertificates(ca_), &root_);
    // Checked with the root's public key over the signed part as a whole, and below once more for
    // the certificate inside it.
    EXPECT_EQ(ObjValVerify(root, ncp4.signedPart, ncp4.signature), 1);
    UniquePtr<Certificate> cn{CertificateFromObjVal(ncp4.cn)};
    ASSERT_TRUE(cn);
    EXPECT_EQ(CompareTimeVal(cn->IssuerSerialNo, &root_), 0) << "overwritten";
    EXPECT_GT(CompareTimeVal(cn->SerialNo, cj_->SerialNo), 0);
    EXPECT_EQ(std::string(cn->Issuer), kOwn);
    // The claimed five years are cut to 365 days from now. Comparing with ClockNow works because
    // the test clock stands still between the request and this line.
    EXPECT_EQ(cn->EndTime->seconds, ClockNow().seconds + kCaCertLifetime);
    EXPECT_EQ(cn->SignKey, nullptr);
    EXPECT_EQ(CertificateVerifiesCertificate(root, cn.get()), 1);
    UniquePtr<Certificate> sentCa{CertificateFromObjVal(ncp4.caCert)};
    ASSERT_TRUE(sentCa);
    EXPECT_EQ(sentCa->SignKey, nullptr);
    EXPECT_EQ(CompareTimeVal(sentCa->SerialNo, &root_), 0);
}

// Four failures, each with a single thing wrong: an unknown CA serial number, a signature by the
// wrong key, a new certificate for another subject, and a sender that is not the owner of Cj. All
// are answered, and none leads to an NCP4.
TEST_F(CaRenewal, Ncp3ThatFailsACheckIsAnsweredAndSendsNothing) {
    Submitted next = Submit(kPeer);
    const TimeVal unknown{12345, 0};
    Ncp3(next.cert.get(), cj_.get(), &unknown);
    const auto texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "NCP3: CA certificate 12345.0 not in database"),
              texts.end());
    // Signed with the new key in place of Cj's: a wrong signature, logged
    // without a key.
    Ncp3(next.cert.get(), next.cert.get());
    const std::string logged = [&] {
        std::string all;
        for (const std::string& t : Texts()) all += t + "\n";
        return all;
    }();
    EXPECT_NE(logged.find("NCP3: Wrong signature of new certificate from 4.1.1.9 encountered"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("NCP3: The following ObjVal was checked: "), std::string::npos);
    UniquePtr<ObjVal> keyText{_ObjValCreate()};
    ObjValGrowObjVal(keyText.get(), next.cert->SignKey);
    // Forty characters from inside the text of the sign key. The start is skipped so that the
    // sample does not consist of the opening type marks. The log prints the checked value after a
    // wrong signature, and this piece must not appear in it.
    const std::string key = Str(keyText.get()).substr(30, 40);
    EXPECT_EQ(logged.find(key), std::string::npos);
    // A new certificate for another agent, or Cj sent by another agent.
    Submitted foreign = Submit(kStranger);
    Ncp3(foreign.cert.get(), cj_.get());
    Ncp3(next.cert.get(), cj_.get(), nullptr, kStranger);
    EXPECT_TRUE(g_toLcm.empty());
}

// ---- ChooseBestCertificate -------------------------------------------------------

class BestCertificate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The state is a member of the fixture and the adapter holds just a pointer to it. Only
        // the collection was allocated, so TearDown frees that alone and CAExit is not needed.
        state_.cas = NewCertificates();
        ObjValGrowPointer(adapter_.get(), &state_);
    }
    void TearDown() override { DeleteCertificates(state_.cas); }
    // A CA certificate of serial s, begun at begin, with or without an issuer
    // serial number.
    void CaCert(uint32_t s, int64_t begin, bool withIssuerSerial, int64_t end = 1000) {
        Certificate* c = qortest::MakeCertificate({.serial = TimeVal{s, 0},
                                                   .begin = qortest::Shifted(kNow, begin),
                                                   .end = qortest::Shifted(kNow, end)});
        // A certificate with an issuer serial number gets its own, as a self-signed root has it.
        // Those without stand for the older rows, which the choice ranks lower.
        if (withIssuerSerial) c->IssuerSerialNo = SerialNoCopy(c->SerialNo);
        AddCertificate(state_.cas, c);
    }
    // A received certificate: serial s, signed by the CA certificate with serial issuerSerial.
    // Begin and end are seconds relative to kNow, so by default it began 10 seconds ago and ends
    // in 100.
    Certificate* Cert(uint32_t s, uint32_t issuerSerial, const char* issuer, int64_t begin = -10,
                      int64_t end = 100) {
        Certificate* c = qortest::MakeCertificate({.serial = TimeVal{s, 0},
                                                   .begin = qortest::Shifted(kNow, begin),
                                                   .end = qortest::Shifted(kNow, end),
                                                   .issuerSerial = TimeVal{issuerSerial, 0}});
        c->Issuer = NameCopy(issuer);
        return c;
    }
    std::string Best(std::vector<Certificate*> received) {
        Certificates* set = NewCertificates();
        for (Certificate* c : received) AddCertificate(set, c);
        const std::string best =
            qortest::SerialOf(ChooseBestCertificate(adapter_.get(), set, kOwn, kPeer));
        // Frees the collection but not its members, which the test still owns. The result is
        // already a text by then and does not depend on the collection.
        DeleteCertificatesSpine(set);
        return best;
    }
    static constexpr TimeVal kNow{kBase, 0};
    qortest::FixedCertificateClock clock_{kNow};
    qortest::LogCapture log_;
    CAState state_{};
    UniquePtr<ObjVal> adapter_{_ObjValCreate()};
};

// Each case changes one rule at a time, often giving the losing certificate an advantage under a
// weaker rule. In 20 against 21 the loser began later, yet 21 wins because CA 1 has an issuer
// serial number and CA 3 has none. In 24 against 25 both CAs lack one, and CA 4, begun at -400,
// beats CA 3 at -300.
TEST_F(BestCertificate, Table) {
    CaCert(1, -100, true);
    CaCert(2, -200, true);
    CaCert(3, -300, false);
    CaCert(4, -400, false);
    CaCert(5, -500, true, -1);  // expired
    Certificate* missing = Cert(10, 1, kOwn);
    DeleteSerialNo(missing->IssuerSerialNo);
    missing->IssuerSerialNo = nullptr;
    struct Case {
        const char* name;
        std::vector<Certificate*> received;
        const char* best;
    } cases[] = {
        {"missing fields are skipped", {missing, Cert(11, 1, kOwn)}, "11.0"},
        {"an expired CA is skipped", {Cert(12, 5, kOwn), Cert(13, 2, kOwn)}, "13.0"},
        {"an own expired certificate is skipped", {Cert(14, 1, kOwn, -10, -1)}, "-"},
        {"an unknown CA is skipped", {Cert(15, 99, kOwn)}, "-"},
        {"the preferred issuer wins", {Cert(16, 1, "6.6.6.6", -1), Cert(17, 2, kOwn, -50)}, "17.0"},
        {"and is kept", {Cert(18, 2, kOwn, -50), Cert(19, 1, "6.6.6.6", -1)}, "18.0"},
        {"a CA with issuer serial beats one without",
         {Cert(20, 3, kOwn, -1), Cert(21, 1, kOwn, -50)},
         "21.0"},
        {"and is not replaced by one without",
         {Cert(22, 1, kOwn, -50), Cert(23, 3, kOwn, -1)},
         "22.0"},
        {"both CAs without: the earlier CA begin wins",
         {Cert(24, 3, kOwn, -1), Cert(25, 4, kOwn, -50)},
         "25.0"},
        {"both CAs with: the later own begin wins",
         {Cert(26, 1, kOwn, -50), Cert(27, 2, kOwn, -1)},
         "27.0"},
        {"nothing received", {}, "-"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(Best(c.received), c.best) << c.name;
        // Frees what the case listed. Each certificate therefore belongs to exactly one case;
        // using one in two cases would free it twice.
        for (Certificate* r : c.received) DeleteCertificate(r);
    }
}

}  // namespace
