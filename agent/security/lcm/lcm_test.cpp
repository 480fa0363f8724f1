// The certificate manager among the agent's own adapters: the real
// dispatcher, guaranteed delivery, local database (LCMdbase as the
// configuration generator describes it) and timer adapter, on a test clock.
#include "agent/security/lcm/lcm.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/certkit.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"
#include "tests/support/logcapture.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

using namespace qor;

using qortest::StepClock;

namespace {

using namespace qortest::certid;
using qortest::Id;
using qortest::Str;

// Runs the certificate manager against real neighbouring adapters and checks it from outside,
// through its answers, timer requests, log events and table rows. Requests enter through Send,
// pass the dispatcher's slots, which record them in the globals below before handing them on, and
// end in the manager's lists and tables. Manager sets up an agent with empty tables, and Populated
// adds rows. The rows have to be written before Start, because starting is what reads them. Tests
// that expect no change compare two Snapshot texts.
constexpr uint32_t kBase = StepClock::kBase;  // seconds at test time 0

// What went through the dispatcher's slots.
using qortest::TimerAsk;
// The slots are plain functions without an argument for the fixture, so what they record has to be
// global. SetUp clears it, or one test would see the requests of the one before.
std::vector<TimerAsk> g_timerAsks;
std::vector<uint32_t> g_removeAsks;
struct Answer {
    uint32_t status;
    std::string value;
    std::string to;  // destination adapter
};
std::vector<Answer> g_answers;
// Counts synchronous requests, including an erase that directSlot refuses itself. An unchanged
// count shows that an operation stopped before it reached the database.
int g_directCalls = 0;
// While true, directSlot refuses erases from the certificate table without asking the database, so
// the rows stay where they are.
bool g_failCertErase = false;
int g_interrupts = 0;

int requestSlot(Message* m) {
    // Recorded before the message is passed on, so the timer adapter still receives the request
    // and its timers really fire.
    qortest::NoteTimerRequest(m, &g_timerAsks, &g_removeAsks);
    return GuarantyRequest(m);
}

int directSlot(Message* m) {
    ++g_directCalls;
    ObjVal* v = MessageGetValue(m);
    // The table name is the second element of a database request. It may be missing, hence the
    // null test before the comparison.
    const char* table = ItemString(v, 1);
    if (g_failCertErase && MessageRequestGetCommand(m) == kDbErase && table != nullptr &&
        std::string(table) == kLcmTableCerts) {
        (void)MessageRequest2Reply(m, kDbErase, nullptr);
        (void)MessageReplySetVersion(m, 1);
        return 0;
    }
    return GuarantyRequestDirect(m);
}

int replySlot(Message* m) {
    ObjId* agent = nullptr;
    ObjId* adapter = nullptr;
    ObjId* from = nullptr;
    MessageGetDestination(m, &agent, &adapter);
    MessageGetSource(m, nullptr, &from);
    const std::string to = adapter != nullptr ? ObjIdRawString(adapter) : "";
    // Answers to the own timer adapter are left out, or each timer firing would add one. A request
    // sent as kOwn and kTimer therefore leaves nothing in g_answers, while one from kPeer and
    // kTimer does.
    const bool toOwnTimer =
        to == kTimer && agent != nullptr && std::string(ObjIdRawString(agent)) == kOwn;
    // Status and value are copied before the reply is handed to delivery, so the record does not
    // depend on the message afterwards.
    if (from != nullptr && std::string(ObjIdRawString(from)) == kLcm && !toOwnTimer)
        g_answers.push_back({MessageReplyGetStatus(m), Str(MessageGetValue(m)), to});
    return GuarantyReply(m);
}

void onInterrupt(int) {
    // Counting instead of ending lets a test go on after the manager has asked the agent to stop.
    ++g_interrupts;
}

// A complete certificate: begin and end relative to test time 0.
Certificate* FullCert(uint32_t serial, int64_t begin, int64_t end, uint32_t issuerSerial,
                      const char* subject, bool withKey = true) {
    Certificate* c = NewCertificate();
    const uint32_t version = kCertVersion;
    c->Version = VersionCopy(&version);
    // The sum is made in 64 bits and narrowed afterwards, so begin may be negative: -1000 gives
    // kBase - 1000, a time before the test starts.
    const TimeVal b{static_cast<uint32_t>(kBase + begin), 0};
    const TimeVal e{static_cast<uint32_t>(kBase + end), 0};
    const TimeVal s{serial, 0};
    const TimeVal is{issuerSerial, 0};
    c->BeginTime = TimeValCopy(&b);
    c->EndTime = TimeValCopy(&e);
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(&is);
    c->Subject = SubjectCopy(subject);
    c->Issuer = NameCopy("CA");
    c->SubjectAlgorithm = AlgorithmCopy("QORCRYPT_ELGAMAL_SIGNER");
    c->IssuerAlgorithm = AlgorithmCopy("QORCRYPT_ELGAMAL_SIGNER");
    c->SubjectParameters = CurrentPKCSSignerParmsCreate();
    CurrentPKCSSignerParmsSetStrength(c->SubjectParameters, 1024);
    // The issuer gets a copy, not the same pointer, because the certificate holds two separate
    // parameter objects.
    c->IssuerParameters = ParametersCopy(c->SubjectParameters);
    UniquePtr<ObjVal> vk{qortest::Parse("((octstr) :7665726b6579)")};
    c->VerifyKey = VerifyKeyCopy(vk.get());
    if (withKey) {
        // The decimal digits of the serial are used as hex digits, so each own certificate has a
        // different key: serial 10 gives 736b2d10. Serials here need an even number of digits to
        // fill whole bytes; the CA with serial 1 is made without a key.
        const std::string key =
            "((octstr) :" + std::string("736b2d") + std::to_string(serial) + ")";
        UniquePtr<ObjVal> sk{qortest::Parse(key)};
        c->SignKey = SignKeyCopy(sk.get());
    }
    c->Signature = OctstrSetStr("signature");
    return c;
}

std::string FlatText(const Certificate* c) {
    // The manager builds its own certificate objects from the rows, so tests compare this complete
    // text and not pointers.
    UniquePtr<ObjVal> flat{ObjValFromCertificate(c)};
    return Str(flat.get());
}

class Manager : public qortest::OwnAgentTest {
  protected:
    void SetUp() override {
        g_timerAsks.clear();
        g_removeAsks.clear();
        g_answers.clear();
        g_directCalls = 0;
        g_failCertErase = false;
        g_interrupts = 0;
        // A fatal failure inside OpenAgent would return from that function alone. The macro makes
        // SetUp return too, before anything is started on a half-open agent.
        ASSERT_NO_FATAL_FAILURE(
            OpenAgent({{"dicts", qortest::kLcmDicts}},
                      {{"Certificate Authority Agent", std::string("((objid) ") + kCaAgent + ")"}},
                      onInterrupt));
        // The slots are in place before the services, so the requests an adapter makes while
        // starting are recorded as well.
        StartDispatch(requestSlot, directSlot, replySlot, nullptr);
        StartServices("Local Certificate Manager", &LocalCertificateManagerService);
    }

    // Starts the manager and hands over what its start queued.
    ObjVal* Start() { return lcm_ = StartAdapter("Local Certificate Manager"); }

    // Rows written before the manager starts, as its own operations write them.
    void StoreOwn(Certificate* c) {
        // The manager does not run yet, so an empty object takes the place of its adapter as the
        // sender of the request.
        UniquePtr<ObjVal> writer{_ObjValCreate()};
        EXPECT_EQ(Store1997LCMCertificate(writer.get(), c), 0u);
        EXPECT_EQ(Store1997SignKeyOfCertificate(writer.get(), c), 0u);
    }
    void StoreCa(Certificate* c) {
        UniquePtr<ObjVal> writer{_ObjValCreate()};
        EXPECT_EQ(Store1997CACertificate(writer.get(), c), 0u);
    }

    // A request to the manager as (agent, adapter) sent it; handed over.
    void Send(uint32_t command, const std::string& value, const char* agent, const char* adapter) {
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        // Security and guaranty level are the same for every request sent this way, so differences
        // in the answers come from the command, the value or the sender.
        Deliver(qortest::RequestFrom(agent, adapter, Id(kLcm).get(), command, kSecuritySigned,
                                     kGuarantyMinimal, v.get()));
    }
    // Builds the one-element time value that the expiry commands expect: 10 gives ((time) 10.0).
    static std::string Serial(uint32_t s) { return "((time) " + std::to_string(s) + ".0)"; }

    // Every list, the preferred certificate, the protocol timers and the rows.
    std::string Snapshot() {
        std::string out;
        for (Certificates* set :
             {MyLCMCertificates(lcm_), YourLCMCertificates(lcm_), UncheckedLCMCertificates(lcm_),
              OurCACertificates(lcm_), OutgoingLCMCertificates(lcm_), IncomingLCMCertificates(lcm_),
              TempLCMCertificatesFromLCMAdapter(lcm_), VersionCertificates(lcm_)}) {
            std::vector<std::string> members;
            for (uint32_t i = 0; i < CertificateCount(set); ++i)
                members.push_back(FlatText(SelectCertificate(set, static_cast<int32_t>(i))));
            // Sorted, because the order within a list is not part of what the tests compare.
            std::sort(members.begin(), members.end());
            for (const std::string& m : members) out += m + "\n";
            // The separator keeps the lists apart, so a certificate that moved from one list to
            // another changes the text even though the members are the same.
            out += "--\n";
        }
        out += FlatText(PreferredLCMCertificate(lcm_)) + "\n";
        out += Str(ProtocolTimersFromLCMAdapter(lcm_)) + "\n";
        for (const char* table : {kLcmTableCerts, kLcmTableCaCerts, kLcmTableSignKeys}) {
            std::vector<std::string> rows;
            // Three empty elements leave version, serial number and issuer open, so the pattern
            // selects the whole table.
            UniquePtr<ObjVal> all{qortest::Parse("((objval) () (objval) () (objval) ())")};
            UniquePtr<ObjVal> found{_ObjValCreate()};
            // This read goes through directSlot too and raises g_directCalls. A test that counts
            // direct calls has to take its starting value after the snapshot.
            EXPECT_EQ(LCMSelectRecords(lcm_, table, all.get(), found.get()), 0u);
            for (uint32_t i = 0; i < ObjValDim(found.get()); ++i)
                rows.push_back(Str(ItemList(found.get(), i)));
            std::sort(rows.begin(), rows.end());
            for (const std::string& r : rows) out += r + "\n";
        }
        return out;
    }

    // Texts logged with LCMLog since the last call.
    std::vector<std::string> Texts() {
        // Reading takes the captured events away, so a call whose result is dropped serves to
        // discard what was logged so far.
        return qortest::LoggedTexts(kLogModuleLcm, "Certificate manager: ");
    }
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        // The events stay captured, unlike with Texts, so a test clears them before the next step.
        // An LCMLog text shows up here as event 160.
        for (const auto& e : qortest::capturedEvents)
            if (e.module == kLogModuleLcm) out.push_back(std::to_string(e.event));
        return out;
    }

    // Null until Start has run; Snapshot and the list checks need it set.
    ObjVal* lcm_ = nullptr;
};

// Renewal and expiry timers are derived from stored certificates, so with empty tables there is
// nothing to ask the timer adapter for.
TEST_F(Manager, StartingOverAnEmptyDatabaseArmsNoTimer) {
    Start();
    EXPECT_TRUE(g_timerAsks.empty());
    EXPECT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 0u);
    EXPECT_EQ(PreferredLCMCertificate(lcm_), nullptr);
}

// Own certificates 10 (preferred), 12 and 13 valid, 11 expired; CA 1.
class Populated : public Manager {
  protected:
    void SetUp() override {
        Manager::SetUp();
        // A failed assertion in the base SetUp returns from that function but not from this one,
        // and the stores below need a running agent.
        if (HasFatalFailure()) return;
        ca_.reset(FullCert(1, -5000, 100000000, 1, "CA", false));
        StoreCa(ca_.get());
        own_.emplace_back(FullCert(10, -1000, 100000000, 1, kOwn));
        // Ended 10 seconds before test time 0, so it has expired at start but its rows are still
        // there to be loaded.
        own_.emplace_back(FullCert(11, -3000, -10, 1, kOwn));
        own_.emplace_back(FullCert(12, -2000, 50000000, 1, kOwn));
        for (auto& c : own_) StoreOwn(c.get());
        // A second sign key row for 10 replaces the first.
        UniquePtr<ObjVal> newer{qortest::Parse("((octstr) :6e65776572)")};
        // The old key is freed before the pointer is replaced. Changing own_ itself also makes it
        // the expected value, since later tests compare the reloaded certificates with it.
        DeleteSignKey(own_[0]->SignKey);
        own_[0]->SignKey = SignKeyCopy(newer.get());
        UniquePtr<ObjVal> writer{_ObjValCreate()};
        // Version, serial number and issuer are the same as in the first row and only the key
        // differs, which makes this a replacement and not an additional row.
        EXPECT_EQ(Store1997SignKeyOfCertificate(writer.get(), own_[0].get()), 0u);
        // 13 comes with a two-element row, which is left out.
        own_.emplace_back(FullCert(13, -1500, 60000000, 1, kOwn));
        UniquePtr<ObjVal> rows{_ObjValCreate()};
        UniquePtr<ObjVal> two{_ObjValCreate()};
        // Form and signature make a row of exactly two elements, which LCMChangeRequest drops. The
        // full record of the same certificate follows in the same request and has to arrive alone.
        UniquePtr<ObjVal> form{Cert1997FromCertificate(own_[3].get())};
        ObjValGrowObjVal(two.get(), form.get());
        ObjValGrowOctstr(two.get(), own_[3]->Signature);
        ObjValGrowObjVal(rows.get(), two.get());
        UniquePtr<ObjVal> rec{CertRec1997FromCertificate(own_[3].get())};
        ObjValGrowObjVal(rows.get(), rec.get());
        EXPECT_EQ(LCMChangeRequest(writer.get(), kLcmTableCerts, rows.get()), 0u);
        // Three selection elements and the key make four, so this row passes the filter for
        // two-element rows.
        UniquePtr<ObjVal> key{SelectionFromCertificate(own_[3].get())};
        ObjValGrowObjVal(key.get(), own_[3]->SignKey);
        UniquePtr<ObjVal> keyRows{_ObjValCreate()};
        ObjValGrowObjVal(keyRows.get(), key.get());
        EXPECT_EQ(LCMChangeRequest(writer.get(), kLcmTableSignKeys, keyRows.get()), 0u);
        // Setting up logs as well; cleared so that a test sees just its own events.
        qortest::capturedEvents.clear();
    }

    UniquePtr<Certificate> ca_;
    std::vector<UniquePtr<Certificate>> own_;
};

TEST_F(Populated, StartingReloadsTheTablesAndArmsRenewalAndExpiry) {
    // Tracing is switched on for the start, when the sign keys are read, so a key written to a
    // trace would be among the captured events checked below.
    SetTracing(1);
    Start();
    SetTracing(0);

    std::vector<std::string> want, got;
    for (auto& c : own_) want.push_back(FlatText(c.get()));
    Certificates* my = MyLCMCertificates(lcm_);
    for (uint32_t i = 0; i < CertificateCount(my); ++i)
        got.push_back(FlatText(SelectCertificate(my, static_cast<int32_t>(i))));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "sign keys included; the second row of 10 won";
    ASSERT_EQ(CertificateCount(OurCACertificates(lcm_)), 1u);
    EXPECT_EQ(FlatText(SelectCertificate(OurCACertificates(lcm_), 0)), FlatText(ca_.get()));
    ASSERT_NE(PreferredLCMCertificate(lcm_), nullptr);
    EXPECT_EQ(FlatText(PreferredLCMCertificate(lcm_)), FlatText(own_[0].get()));

    // A map is used because the order in which the timers are asked for does not matter.
    std::map<std::string, uint32_t> asked;  // "command argument" -> seconds
    for (const TimerAsk& t : g_timerAsks)
        asked[std::to_string(t.command) + " " + t.argument] = t.seconds;
    // The times left at test time 0. Certificate 10 began 1000 seconds earlier, so that much of
    // the renewal period is used up; 12 ends at 50000000, so its timer runs for 50000000 seconds.
    const std::map<std::string, uint32_t> expected = {
        {"200100 ", kLcmRenewalPeriod - 1000}, {"264 ((time) 10.000000)", 100000000},
        {"264 ((time) 11.000000)", 5},  // expired already: the 5-second floor
        {"264 ((time) 12.000000)", 50000000},  {"264 ((time) 13.000000)", 60000000},
        {"265 ((time) 1.000000)", 100000000},
    };
    EXPECT_EQ(asked, expected);
    // The map would hide a timer asked for twice under the same command and argument; the equal
    // count rules that out.
    EXPECT_EQ(g_timerAsks.size(), expected.size());

    // No sign key in a trace or log; the sign key files are the owner's only.
    for (const auto& e : qortest::capturedEvents) {
        // The keys are searched for in the hex form in which the fixture wrote them, the replaced
        // key of 10 as well as its newer one.
        EXPECT_EQ(e.text.find("736b2d"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("6e65776572"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("sk-1"), std::string::npos) << e.text;
    }
    int keyFiles = 0;
    for (const auto& f : std::filesystem::directory_iterator(".")) {
        // With start position 0, rfind matches at the beginning of the name or not at all, so this
        // skips files that do not start with signkeyrec.
        if (f.path().filename().string().rfind("signkeyrec", 0) != 0) continue;
        struct stat st {};
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        // The low nine mode bits have to be exactly read and write for the owner, with nothing for
        // group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
        ++keyFiles;
    }
    // Without this count the loop would also pass if no sign key file had been found.
    EXPECT_GE(keyFiles, 2);
}

TEST_F(Populated, ExpiryRemovesCertificatesAndChoosesThePreferredOneAgain) {
    Start();
    // Drops what the start logged.
    Texts();
    const TimeVal eleven{11, 0};
    ASSERT_NE(CertificateFromSerialNo(MyLCMCertificates(lcm_), &eleven), nullptr);
    // Certificate 11 got the 5-second floor as its timer, and 5000 on the test clock is just
    // enough to reach it.
    StepClock::Advance(5000);  // 11's timer fires
    EXPECT_EQ(CertificateFromSerialNo(MyLCMCertificates(lcm_), &eleven), nullptr);
    EXPECT_EQ(Events(), std::vector<std::string>{"131"});
    const std::string afterFirst = Snapshot();
    // The snapshot also holds the rows of the certificate and sign key tables, so this covers the
    // lists and the tables at once.
    EXPECT_EQ(afterFirst.find("((time) 11.0"), std::string::npos) << "rows erased too";
    qortest::capturedEvents.clear();

    // Once more for 11: already removed, no database request.
    const int calls = g_directCalls;
    Send(kLcmCertExpiry, Serial(11), kOwn, kTimer);
    EXPECT_EQ(g_directCalls, calls);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "RemoveLCMCertificate: certificate 11.0 has already been removed"});
    EXPECT_EQ(Snapshot(), afterFirst);

    // The preferred 10 before its time: removed all the same, 13 preferred.
    Send(kLcmCertExpiry, Serial(10), kOwn, kTimer);
    // The time of expiry decides which text is logged, not whether the certificate is removed.
    EXPECT_EQ(Texts().front(), "Removing LCM certificate 10.0, which has not yet expired");
    const TimeVal ten{10, 0};
    EXPECT_EQ(CertificateFromSerialNo(MyLCMCertificates(lcm_), &ten), nullptr);
    // Of the two left besides the removed ones, 13 begins later than 12 (-1500 against -2000) and
    // also ends later (60000000 against 50000000).
    EXPECT_EQ(qortest::SerialOf(PreferredLCMCertificate(lcm_)), "13.0");

    // The table refuses the erase: event 130 and one interrupt; 13 stays.
    g_failCertErase = true;
    Send(kLcmCertExpiry, Serial(13), kOwn, kTimer);
    // 160 is the text about removing a certificate before its time, logged ahead of the erase; 130
    // reports that the erase failed.
    EXPECT_EQ(Events(), (std::vector<std::string>{"160", "130"}));
    EXPECT_EQ(g_interrupts, 1);
    // A refused erase returns before the list is touched, so 13 is still listed and still
    // preferred.
    EXPECT_EQ(qortest::SerialOf(PreferredLCMCertificate(lcm_)), "13.0");

    // The CA certificate's own expiry (265): its row goes, nothing else.
    g_failCertErase = false;
    qortest::capturedEvents.clear();
    // This removal uses the table of CA certificates and the list of CAs, and leaves the own
    // certificates as they are.
    Send(kLcmCaCertExpiry, Serial(1), kOwn, kTimer);
    EXPECT_EQ(CertificateCount(OurCACertificates(lcm_)), 0u);
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"Removing certificate 1.0, which has not yet expired"});
}

TEST_F(Populated, TheCommandTableAnswersAsItSays) {
    Start();
    const std::string before = Snapshot();
    qortest::capturedEvents.clear();
    struct Case {
        uint32_t command;
        uint32_t status;
        std::vector<std::string> events;
    };
    // Each case gives command, status and logged events. Commands 262 and 7 are answered with
    // status 32 and event 35, the others with status 0.
    for (const Case& c : {Case{262, 32, {"35"}}, Case{263, 0, {"160"}}, Case{200142, 0, {}},
                          // "PKEPn...", the malformed value, "PKEPn."
                          Case{200121, 0, {"160", "160", "160"}},
                          Case{200124, 0, {"160", "160", "160"}}, Case{7, 32, {"35"}}}) {
        g_answers.clear();
        Send(c.command, "((uint) 1)", kPeer, kLcm);
        ASSERT_EQ(g_answers.size(), 1u) << c.command;
        EXPECT_EQ(g_answers[0].status, c.status) << c.command;
        EXPECT_EQ(g_answers[0].value, "<empty>") << c.command;
        EXPECT_EQ(Events(), c.events) << c.command;
        qortest::capturedEvents.clear();
    }
    // Compared once after the loop, so it covers the six commands together.
    EXPECT_EQ(Snapshot(), before);

    // A synchronous request stays a request.
    Message* m = MessageRequestCreate(nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, kLcmVersionProbe);
    MessageRequestSetOwner(m, Id("2.1.1.4.1.1.1.1.2.3.1").get());
    MessageSetDestination(m, Id(kOwn).get(), Id(kLcm).get());
    MessageSetSecurityLvl(m, kSecuritySigned);
    MessageSetGuarantyLvl(m, kGuarantyMinimal);
    EXPECT_EQ(DispatchModuleRequestDirect(m), 0);
    // The message is still a request when the call returns, so it stays with the test, which
    // deletes it below.
    EXPECT_EQ(MessageGetType(m), kMessageRequest);
    EXPECT_EQ(Events(), std::vector<std::string>{"30"});
    MessageDelete(m);
}

TEST_F(Manager, AVersionProbeIsAnsweredWithoutCertificates) {
    Start();
    Send(kLcmVersionProbe, "()", kPeer, kLcm);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].status, 0u);
    EXPECT_EQ(g_answers[0].value, "<empty>");
}

TEST_F(Populated, GuardedCommandsFromTheWrongSenderChangeNothing) {
    Start();
    const std::string before = Snapshot();
    struct Case {
        uint32_t command;
        std::string value;
        const char* agent;
        const char* adapter;
        uint32_t status;
    };
    const std::string ten = Serial(10);
    const std::string one = Serial(1);
    // Most commands appear with the right adapter on a wrong agent and with a wrong adapter on the
    // right agent, since both have to match. The few cases with status 0 are there to show that an
    // accepted sender changes nothing here either.
    const Case cases[] = {
        {kLcmCertExpiry, ten, kPeer, kTimer, 20},
        {kLcmCertExpiry, ten, kOwn, kRoute, 20},
        {kLcmCaCertExpiry, one, kPeer, kTimer, 20},
        {kLcmCaCertExpiry, one, kOwn, kRoute, 20},
        {kLcmNewCertificate, "()", kPeer, kTimer, 20},
        {kLcmNewCertificate, "()", kOwn, kRoute, 20},
        {kLcmInstall, "((string) \"00\" (string) \"\")", kPeer, "1.2.3.1", 20},
        {kLcmInstall, "((string) \"00\" (string) \"\")", kOwn, "1.2.3.1", 1},  // too short
        {kLcmPkep0, "((uint) 1)", kPeer, kKeyExchange, 20},
        {kLcmPkep0, "((uint) 1)", kOwn, kKeyExchange, 20},  // no known continuation
        {kLcmPkep0, "((uint) 1)", kOwn, kRoute, 20},
        {kLcmNcacp1, one, kPeer, kCa, 20},
        {kLcmNcacp1, one, kOwn, kRoute, 20},
        {kLcmNcacp1, one, kOwn, kCa, 0},
        {kLcmNcp2, ten, kOwn, kCa, 20},
        {kLcmNcp2, ten, kPeer, kCa, 20},
        {kLcmNcp2, ten, kCaAgent, kRoute, 20},
        {kLcmNcp2, Serial(99), kCaAgent, kCa, 0},  // unknown: nothing made
        {kLcmNcp4, ten, kOwn, kCa, 20},
    };
    for (const Case& c : cases) {
        g_answers.clear();
        Send(c.command, c.value, c.agent, c.adapter);
        // No case comes from kOwn and kTimer, because replySlot does not record answers to the own
        // timer and this count would be 0.
        ASSERT_EQ(g_answers.size(), 1u) << c.command << " from " << c.agent << "/" << c.adapter;
        EXPECT_EQ(g_answers[0].status, c.status)
            << c.command << " from " << c.agent << "/" << c.adapter;
        EXPECT_EQ(Snapshot(), before) << c.command << " from " << c.agent << "/" << c.adapter;
    }
}

TEST_F(Manager, RetractingRemovesEveryTimerOfTheProtocolLastFirst) {
    Start();
    SetTracing(1);
    // Asking twice for the same command does not replace the first timer: the three calls leave
    // three entries.
    TimerSetProtocolTimeoutMaybeRetract(lcm_, kLcmNewCertificate, 100);
    TimerSetProtocolTimeoutMaybeRetract(lcm_, kLcmCertExpiry, 100);
    TimerSetProtocolTimeoutMaybeRetract(lcm_, kLcmNewCertificate, 100);
    // The timer adapter answers through the queue; pumping lets its answers arrive before the
    // entries are read.
    StepClock::Pump();
    ObjVal* timers = ProtocolTimersFromLCMAdapter(lcm_);
    ASSERT_EQ(ObjValDim(timers), 3u);
    uint32_t ids[3] = {};
    // Element 0 of an entry is the timer's id and element 1 the command it was set for.
    for (uint32_t i = 0; i < 3; ++i) ObjValQueryUInt(ItemList(timers, i), 0, &ids[i]);
    RetractProtocolTimers(lcm_, kLcmNewCertificate);
    StepClock::Pump();
    // The first and third timers belong to the retracted command and are asked for in reverse
    // order. The second, set for the expiry command, remains.
    EXPECT_EQ(g_removeAsks, (std::vector<uint32_t>{ids[2], ids[0]}));
    ASSERT_EQ(ObjValDim(timers), 1u);
    uint32_t left = 0, command = 0;
    ObjValQueryUInt(ItemList(timers, 0), 0, &left);
    ObjValQueryUInt(ItemList(timers, 0), 1, &command);
    EXPECT_EQ(left, ids[1]);
    EXPECT_EQ(command, kLcmCertExpiry);
    // The timer adapter forgot the two: removing them again finds nothing.
    const int answered = static_cast<int>(g_removeAsks.size());
    LCMTimerRemoveTimer(lcm_, ids[0]);
    StepClock::Pump();
    // The manager does send the request for a timer already gone, hence one more entry; the trace
    // below shows that the timer adapter had none to remove.
    EXPECT_EQ(static_cast<int>(g_removeAsks.size()), answered + 1);
    const std::vector<std::string> traces = qortest::Traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), "LCM: No timer set, so no timer removed."),
              traces.end());
    SetTracing(0);
}

TEST_F(Manager, AThousandTimerFiringsLeaveNothingBehind) {
    Start();
    for (int i = 0; i < 1000; ++i) TimerSetProtocolTimeout(lcm_, kLcmNewCertificate, 0);
    StepClock::Pump();
    ASSERT_EQ(g_timerAsks.size(), 1000u);
    // Zero seconds were asked for, and the request carries the floor of 5.
    EXPECT_EQ(g_timerAsks[0].seconds, 5u);
    StepClock::Advance(5000);
    EXPECT_EQ(GuarantyQueued(), 0u);
    // A message left over at one of the three levels would show that a firing was not fully
    // answered or freed.
    for (uint32_t level : {kGuarantyNone, kGuarantyMinimal, kGuarantyGuaranteed})
        EXPECT_EQ(GDReceiveQueued(kOwn, level), 0u) << level;
    EXPECT_TRUE(g_answers.empty()) << "nothing answered beyond the timer adapter";
}

}  // namespace
