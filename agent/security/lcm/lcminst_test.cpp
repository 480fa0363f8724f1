// Installation and renewal of the certificate manager against a test double
// of the authority: the manager runs among the agent's own adapters (the real
// dispatcher, guaranteed delivery, local database and timer adapter) on a test
// clock; what it sends to the authority's agent is taken from the network
// slot, and the double answers through guaranteed delivery's receive side
// with replies and requests built from the protocol forms and a fixture CA
// key.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/cert/certproto.h"
#include "agent/security/lcm/lcm.h"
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
#include "tests/support/cryptotest.h"
#include "tests/support/gdkit.h"
#include "tests/support/logcapture.h"
#include "tests/support/storetext.h"
#include "tests/support/valuetext.h"

using namespace qor;
using qortest::Bytes;
using qortest::Hex;

using qortest::StepClock;

namespace {

using namespace qortest::certid;
using qortest::Id;
using qortest::Str;

// Ten hex digits in mixed case, which KeyOf turns into the five bytes 0a f3 c4 d5 e6. The mixed
// case makes the typed text differ from both the lower-case and the upper-case spelling of the key
// bytes, so a leak test can look for all three.
constexpr const char* kPassword = "0aF3c4D5e6";
constexpr uint32_t kBase = StepClock::kBase;  // seconds at test time 0

using qortest::TimerAsk;
// Filled by requestSlot and emptied in SetUp. PendingRenewals weighs the two lists against each
// other, so a test that clears one has to clear the other as well.
std::vector<TimerAsk> g_timerAsks;
std::vector<uint32_t> g_removeAsks;
// One reply of the manager as replySlot saw it. The command is the value of g_lastCommand at that
// moment, not something read from the reply.
struct Answer {
    uint32_t command;  // of the request answered
    uint32_t status;
};
std::vector<Answer> g_answers;  // the manager's answers to the own installer and the CA
// While true, directSlot answers database store requests itself instead of passing them on. SetUp
// resets it, so a test may leave it set.
bool g_failStores = false;

// Notes requests that concern timers, then hands the message on unchanged in its route, so the
// real timer adapter still does the work.
int requestSlot(Message* m) {
    qortest::NoteTimerRequest(m, &g_timerAsks, &g_removeAsks);
    return GuarantyRequest(m);
}

// With g_failStores set, a store request is turned into its own reply in place, with a status and
// no value, and never reaches the database. Other direct requests pass through as usual.
int directSlot(Message* m) {
    if (g_failStores && MessageRequestGetCommand(m) == kDbStore) {
        (void)MessageRequest2Reply(m, kDbStore, nullptr);
        (void)MessageReplySetVersion(m, 1);
        return 0;
    }
    return GuarantyRequestDirect(m);
}

// The command a reply answers is not in it: the test remembers what it sent.
uint32_t g_lastCommand = 0;
// Records replies that come from the manager's adapter, except those to the timer adapter:
// g_lastCommand says nothing about a timer notice. A test expecting a late answer sets
// g_lastCommand again before it triggers that answer.
int replySlot(Message* m) {
    ObjId* from = nullptr;
    ObjId* to = nullptr;
    MessageGetSource(m, nullptr, &from);
    MessageGetDestination(m, nullptr, &to);
    if (from != nullptr && std::string(ObjIdRawString(from)) == kLcm && to != nullptr &&
        std::string(ObjIdRawString(to)) != kTimer)
        g_answers.push_back({g_lastCommand, MessageReplyGetStatus(m)});
    return GuarantyReply(m);
}

// The authority's fixture key: a self-signed CA certificate of kCaAgent,
// made once.
struct Fixture {
    UniquePtr<Certificate> ca;
    // Also self-signed, although its Issuer field names kCaAgent as MakeSigned writes it. It
    // serves as the wrong signer of an NCP4 and as the certificate installed earlier.
    UniquePtr<Certificate> stranger;  // a key the authority does not hold
};
Fixture* g_fixture = nullptr;

// Makes a certificate with its key and signs it. Without a signer it signs itself, and its issuer
// serial is then its own: the CA gets 1000 for both. The signature covers the form built from c,
// so the fields have to be set before that form is made.
Certificate* MakeSigned(QORCryptGen* gen, const char* subject, uint32_t serial,
                        const Certificate* signer) {
    Certificate* c = PartiallyFilledNewCertificate(gen, 200000000, subject, kAlgorithm, 1024);
    const TimeVal s{serial, 0};
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(signer != nullptr ? signer->SerialNo : &s);
    c->Issuer = NameCopy(kCaAgent);
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    c->IssuerParameters = _ObjValCreate();
    UniquePtr<ObjVal> form{Cert1997FromCertificate(c)};
    c->Signature = ObjValSignature(signer != nullptr ? signer : c, form.get());
    return c;
}

// What the double keeps of the network: the Messages sent to the authority's
// agent (without their delivery header) by command, and the header of each.
struct Outgoing {
    // A copy that stays valid on its own, whereas sent points into gdtest::g_sent and is lost once
    // that list is cleared or erased from.
    UniquePtr<Message> message;
    gdtest::Sent* sent;
};

// Brings up the agent around the manager and plays both of its partners, the own installer and the
// authority. A test calls Start(), sends a 261 with Install261, picks the 272 out with Sent,
// builds the answer with AuthorityReply and delivers it with Reply. What the manager did is then
// read from its answers, log events, tables and timer requests.
class Installation : public qortest::OwnAgentTest {
  protected:
    // Runs for Renewal too, which inherits it, so the two suites each get their own directory and
    // keys. The certificates are made under a clock set 100,000 s before test time 0, which puts
    // their making in the past of the tests.
    static void SetUpTestSuite() {
        suiteScratch_ = new qortest::ScratchWorkDir;
        qortest::FixedCertificateClock clock(TimeVal{kBase - 100000, 0});
        UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        g_fixture = new Fixture;
        g_fixture->ca.reset(MakeSigned(gen.get(), kCaAgent, 1000, nullptr));
        g_fixture->stranger.reset(MakeSigned(gen.get(), kStranger, 1001, nullptr));
    }
    static void TearDownTestSuite() {
        delete g_fixture;
        g_fixture = nullptr;
        delete suiteScratch_;
    }

    // The recording globals outlive a test and are emptied first. The network double has to be in
    // place in guaranteed delivery before dispatching starts, because the slots pass messages
    // straight on to it.
    void SetUp() override {
        g_timerAsks.clear();
        g_removeAsks.clear();
        g_answers.clear();
        g_failStores = false;
        gdtest::g_sent.clear();
        nextSerial_ = 5000;
        ASSERT_NO_FATAL_FAILURE(
            OpenAgent({{"dicts", qortest::kLcmDicts}},
                      {{"Certificate Authority Agent", std::string("((objid) ") + kCaAgent + ")"},
                       {"Retransmission timeout", "((string) \"1\")"}},
                      [](int) {}));
        // These three calls replace the network side: what guaranteed delivery would transmit ends
        // up in gdtest::g_sent, from which Sent reads it.
        ASSERT_EQ(GuarantySetup(444, gdtest::Network), 0);
        ASSERT_EQ(GuarantySetup(555, gdtest::Reset), 0);
        ASSERT_EQ(GuarantySetup(666, gdtest::Notify), 0);
        GDProtInit();
        StepClock::Set(5000);
        // The access rows let the authority's agent reach the manager.
        StartDispatch(requestSlot, directSlot, replySlot, [](ObjVal*, Message*) { return 1; });
        // Registers the service but leaves lcm_ null. The test itself calls Start(), so it can
        // write rows to the tables first and have the manager find them.
        StartServices("Local Certificate Manager", &LocalCertificateManagerService);
    }
    // Outstanding notifications are called back with kNotifyFlush before the list is dropped, so
    // that whoever registered them learns that no other outcome will follow.
    void StopOthers() override {
        gdtest::g_sent.clear();
        for (auto& p : gdtest::g_notifies) p.callback(p.peer.c_str(), 0, p.data, kNotifyFlush);
        gdtest::g_notifies.clear();
    }

    // Sets lcm_, which Rows, Own and PendingRenewals read; they need a started manager. Calling it
    // again after the adapter was deleted replaces the old pointer.
    ObjVal* Start() { return lcm_ = StartAdapter("Local Certificate Manager"); }

    // A request to the manager from (agent, adapter), handed over.
    void Send(uint32_t command, const ObjVal* value, const char* agent, const char* adapter) {
        // Set before Deliver, because the manager may answer while the request is still being
        // handed over.
        g_lastCommand = command;
        Deliver(qortest::RequestFrom(agent, adapter, Id(kLcm).get(), command, kSecurityPlain,
                                     kGuarantyNone, value));
    }
    void SendText(uint32_t command, const std::string& value, const char* agent,
                  const char* adapter) {
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        Send(command, v.get(), agent, adapter);
    }
    // Sends a 261 as the own installer does: a value of two strings, the password and then a seed
    // text.
    void Install261(const std::string& password) {
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowString(v.get(), password.c_str());
        ObjValGrowString(v.get(), "seed");
        Send(kLcmInstall, v.get(), kOwn, kInstaller);
    }

    // Requests sent to the authority's agent since the last call, by
    // command; 200142 probes are answered 0 on the way.
    std::vector<Outgoing> Sent(uint32_t command) {
        // Reads gdtest::g_sent without emptying it or answering anything. A second call returns
        // the same messages again, and counts add up until the test clears the list; probes are
        // answered by AnswerProbes.
        std::vector<Outgoing> out;
        for (gdtest::Sent& s : gdtest::g_sent) {
            if (s.peer != kCaAgent || MessageGetType(s.Msg()) != kMessageRequest) continue;
            if (MessageRequestGetCommand(s.Msg()) != command) continue;
            Outgoing o{UniquePtr<Message>(_ObjValCreate()), &s};
            // The first three elements make up the message itself; the delivery header behind them
            // is left out, so the copy can be used like a received message.
            ObjValCpyPart(o.message.get(), s.list.get(), 0, 3);
            out.push_back(std::move(o));
        }
        return out;
    }
    size_t Count(uint32_t command) { return Sent(command).size(); }

    // The authority's reply to what went out in s, with status and value.
    void Reply(const gdtest::Sent& s, uint32_t status, const ObjVal* value) {
        // The reply is made from a copy of the request, which swaps its direction and leaves the
        // recorded message intact. It goes in under the request's sequence number, by which
        // guaranteed delivery finds the request it answers, and the pump then lets the manager act
        // on it.
        Message* m = _ObjValCreate();
        ObjValCpyPart(m, s.list.get(), 0, 3);
        ASSERT_EQ(MessageRequest2Reply(m, status, value), 0);
        MessageReplySetVersion(m, 1);
        ASSERT_EQ(gdtest::Receive(m, s.header.seq, TimeVal{0, 0}, 0, 1, kCaAgent), 0);
        StepClock::Pump();
    }
    // The probes stay in gdtest::g_sent, so a further call would answer the same ones again unless
    // the list was cleared in between.
    void AnswerProbes() {
        for (Outgoing& o : Sent(kLcmVersionProbe)) Reply(*o.sent, kReplyOk, nullptr);
    }

    // The double's answer to a 272: the submitted forms signed by the fixture
    // CA as the authority signs them, under the MAC of key and the header of
    // the reply (its agent replaced by headerAgent when given).
    UniquePtr<ObjVal> AuthorityReply(Message* request, const Bytes& key,
                                     const char* headerAgent = nullptr,
                                     const Bytes* replyKey = nullptr) {
        // Checks the MAC of the 272 with key, signs the submitted forms one after the other and
        // wraps them in a reply. It also leaves the text of the CA and issued rows in caRows_ and
        // issuedRows_, for comparison with the tables, and uses up one serial number per form.
        const Certificate* ca = g_fixture->ca.get();
        ObjId *srcAgent, *srcAdapter, *dstAgent, *dstAdapter;
        MessageGetSource(request, &srcAgent, &srcAdapter);
        MessageGetDestination(request, &dstAgent, &dstAdapter);
        ObjVal* forms = nullptr;
        // The parties are given sender first, as they stand in the request. The MAC depends on
        // them, so a swapped order would make the check fail.
        EXPECT_EQ(
            InitialCertRequestCheck(MessageGetValue(request), kInitialCertCommand,
                                    {srcAdapter, srcAgent, dstAdapter, dstAgent}, key, &forms),
            kCertProtoOk);
        UniquePtr<ObjVal> owned{forms};
        UniquePtr<ObjVal> issued{_ObjValCreate()};
        for (uint32_t i = 0; i < ObjValDim(forms); ++i) {
            // Works on a copy, since the item still belongs to forms.
            UniquePtr<ObjVal> form{ObjValCopy(ItemList(forms, i))};
            EXPECT_EQ(CertTestFormat(form.get()), 1);
            const TimeVal serial{nextSerial_++, 0};
            EXPECT_EQ(CertSetSerialNo(form.get(), &serial), 0);
            EXPECT_EQ(CertSetIssuer(form.get(), kCaAgent), 0);
            EXPECT_EQ(CertSetSignFunc(form.get(), ca->SubjectAlgorithm), 0);
            CurrentPKCSSignerParmsSetStrength(CertGetSignFuncParms(form.get()), 1024);
            UniquePtr<ObjVal> pair{_ObjValCreate()};
            ObjValGrowObjVal(pair.get(), form.get());
            // The signature covers the form as it is now. Serial, issuer, signing algorithm and
            // its strength must therefore all be set above; a later change would make the
            // certificate fail verification.
            UniquePtr<Octstr> sig{ObjValSignature(ca, form.get())};
            ObjValGrowOctstr(pair.get(), sig.get());
            EXPECT_EQ(AdapterMakeCertRec(ca, pair.get()), 0);
            // Every form gets a list of its own inside issued, so the first certificate is item 0
            // of item 0. The test of the stored rows reads issuedRows_ the same way.
            ObjVal* one = ObjValExpand(issued.get());
            ObjValGrowObjVal(one, pair.get());
        }
        UniquePtr<ObjVal> cas{_ObjValCreate()};
        UniquePtr<ObjVal> rec{CertRec1997FromCertificate(ca)};
        ObjValGrowObjVal(cas.get(), rec.get());
        caRows_ = Str(cas.get());
        issuedRows_ = Str(issued.get());
        UniquePtr<ObjId> other = Id(headerAgent != nullptr ? headerAgent : kOwn);
        // The reply's parties are those of the request turned round: the authority's adapter
        // first, the manager second. headerAgent replaces the receiving agent, which gives a reply
        // with a good MAC that is meant for somebody else.
        const CertProtoParties reply{dstAdapter, dstAgent, srcAdapter,
                                     headerAgent != nullptr ? other.get() : srcAgent};
        // The request is checked with key while the reply may be built with replyKey. A forged
        // reply can thus be made for a request that was itself correct.
        return UniquePtr<ObjVal>{InitialCertReplyBuild(reply, cas.get(), issued.get(),
                                                       replyKey != nullptr ? *replyKey : key)};
    }

    static Bytes KeyOf(const char* password) {
        // The bytes are copied out because the key object ends with this function.
        InstallKey key;
        EXPECT_TRUE(InstallKey::FromText(password, &key));
        return Bytes(key.Bytes().begin(), key.Bytes().end());
    }

    // 261 with kPassword, the probe answered, the 272 answered with value
    // (the double's correct reply when null).
    void Installs(const Bytes& key, const char* headerAgent = nullptr) {
        // A full installation in one call: key checks the 272 and also protects the reply, and
        // headerAgent is passed on to AuthorityReply. The own installer's answer is due only when
        // the 272 has been answered, which is why g_lastCommand is set to the 261 right before
        // Reply.
        Install261(kPassword);
        AnswerProbes();
        std::vector<Outgoing> sent = Sent(kInitialCertCommand);
        ASSERT_EQ(sent.size(), 1u);
        UniquePtr<ObjVal> value = AuthorityReply(sent[0].message.get(), key, headerAgent);
        g_lastCommand = kLcmInstall;
        Reply(*sent[0].sent, kReplyOk, value.get());
        // Ends the life of the sent pointers above, so it has to come after Reply.
        gdtest::g_sent.clear();
    }

    // Every row of the three tables, in order.
    std::string Rows() {
        std::string out;
        for (const char* table : {kLcmTableCerts, kLcmTableCaCerts, kLcmTableSignKeys}) {
            std::vector<std::string> rows;
            // Three empty fields serve as a pattern that fits any row, so the whole table is
            // selected.
            UniquePtr<ObjVal> all{qortest::Parse("((objval) () (objval) () (objval) ())")};
            UniquePtr<ObjVal> found{_ObjValCreate()};
            EXPECT_EQ(LCMSelectRecords(lcm_, table, all.get(), found.get()), 0u);
            for (uint32_t i = 0; i < ObjValDim(found.get()); ++i)
                rows.push_back(Str(ItemList(found.get(), i)));
            // Sorted so that two snapshots compare equal whatever order the database returns the
            // rows in.
            std::sort(rows.begin(), rows.end());
            out += std::string(table) + ":\n";
            for (const std::string& r : rows) out += r + "\n";
        }
        return out;
    }
    // The bytes of the tables' files.
    static std::map<std::string, std::string> TableFiles() {
        // Compares more strictly than Rows: a table written anew with the same rows can still show
        // up as different bytes. It reads the current directory, where the test's tables lie.
        std::map<std::string, std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(".")) {
            const std::string name = f.path().filename().string();
            // rfind with position 0 can match only at the start, so this is a test for the three
            // name prefixes.
            if (name.rfind("lcmcertrec", 0) != 0 && name.rfind("cacertrec", 0) != 0 &&
                name.rfind("signkeyrec", 0) != 0)
                continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[name] = bytes.str();
        }
        return out;
    }
    std::vector<long> Events() {
        // Event numbers of the manager in the order they were logged, repeats included. Comparing
        // with a vector such as {45} therefore means that one event and no other.
        std::vector<long> out;
        for (const auto& e : qortest::capturedEvents)
            if (e.module == kLogModuleLcm) out.push_back(e.event);
        return out;
    }
    std::vector<std::string> Texts() {
        // Cuts the text after the first \": \" only, so a message that itself begins with \"NCP2:
        // \" keeps that part.
        std::vector<std::string> out;
        for (const auto& e : qortest::capturedEvents)
            if (e.module == kLogModuleLcm && e.event == 160)
                out.push_back(e.text.substr(e.text.find(": ") + 2));
        return out;
    }
    // The text has to match as a whole; a part of it is not enough.
    bool Logged(const std::string& text) {
        const std::vector<std::string> texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::vector<uint32_t> Statuses(uint32_t command) {
        std::vector<uint32_t> out;
        for (const Answer& a : g_answers)
            if (a.command == command) out.push_back(a.status);
        return out;
    }
    // Renewal timers pending: asked for and not removed, and noted.
    int PendingRenewals() {
        // Counts the renewal timers in two ways and expects them to agree: those in the manager's
        // own list, and those asked for less the remove requests. After the first timer fired and
        // a retry was set, two were asked for and one removed, which leaves 1. Remove requests are
        // counted whatever timer they concern, so the sum holds while renewal timers are the only
        // ones removed.
        int asked = 0;
        for (const TimerAsk& t : g_timerAsks) asked += t.command == kLcmNewCertificate;
        int noted = 0;
        ObjVal* timers = ProtocolTimersFromLCMAdapter(lcm_);
        for (uint32_t i = 0; i < ObjValDim(timers); ++i) {
            uint32_t command = 0;
            ObjValQueryUInt(ItemList(timers, i), 1, &command);
            noted += command == kLcmNewCertificate;
        }
        EXPECT_EQ(noted, asked - static_cast<int>(g_removeAsks.size()));
        return noted;
    }

    // The certificate belongs to the manager's list. Take what is needed from it, such as the
    // serial, before a message that may change the list.
    Certificate* Own(uint32_t i = 0) {
        return SelectCertificate(MyLCMCertificates(lcm_), static_cast<int32_t>(i));
    }

    ObjVal* lcm_ = nullptr;
    // Serial of the next certificate the double issues. It starts well above the fixture's 1000
    // and 1001, so issued certificates do not collide with them.
    uint32_t nextSerial_ = 5000;
    // Written by AuthorityReply, so they describe the last reply built, whether or not it was
    // delivered.
    std::string caRows_, issuedRows_;
    static inline qortest::ScratchWorkDir* suiteScratch_ = nullptr;
};

TEST_F(Installation, PasswordsOutsideTheFormAreRefusedWithoutA272) {
    Start();
    SetTracing(1);
    // In turn: four digits, none, nine digits, ten characters with a bad end, ten with a bad
    // start, and ten good digits with a space among them. Length and every position must be
    // checked to refuse them all.
    for (const char* password :
         {"0AF3", "", "0aF3c4D5e", "0aF3c4D5zz", "zz0aF3c4D5", "0aF3 c4D5e6"}) {
        g_answers.clear();
        qortest::capturedEvents.clear();
        Install261(password);
        EXPECT_EQ(Statuses(kLcmInstall), std::vector<uint32_t>{kReplyFailure}) << password;
        EXPECT_EQ(Count(kInitialCertCommand), 0u) << password;
        EXPECT_EQ(Events(), std::vector<long>{45}) << password;
        for (const auto& e : qortest::capturedEvents) {
            // An empty string is found in any text, so the search would fail for the empty
            // password without telling anything.
            if (*password != '\0') {
                EXPECT_EQ(e.text.find(password), std::string::npos) << e.text;
            }
        }
    }
    // Mixed case and 10 digits: the 272 goes, MACed with the 5 key bytes.
    qortest::capturedEvents.clear();
    g_answers.clear();
    Install261(kPassword);
    std::vector<Outgoing> sent = Sent(kInitialCertCommand);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(MessageGetSecurityLvl(sent[0].message.get()), kSecurityPlain);
    EXPECT_EQ(MessageGetGuarantyLvl(sent[0].message.get()), kGuarantyMinimal);
    EXPECT_EQ(Hex(KeyOf(kPassword)), "0af3c4d5e6");
    // Built only for the checks inside AuthorityReply, which prove that the 272 carries a MAC
    // under the five key bytes. It is not delivered, so the 261 stays unanswered.
    UniquePtr<ObjVal> reply = AuthorityReply(sent[0].message.get(), KeyOf(kPassword));
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(g_answers.empty()) << "261 waits for the reply";
    // The form: this agent, strength 1024, no issuer yet, a year from a day ago.
    ObjVal* forms = ItemList(ItemList(MessageGetValue(sent[0].message.get()), 0), 1);
    ASSERT_EQ(ObjValDim(forms), 1u);
    ObjVal* form = ItemList(forms, 0);
    EXPECT_STREQ(CertGetSubject(form), kOwn);
    EXPECT_EQ(CurrentPKCSSignerParmsGetStrength(CertGetSubjectParms(form)), 1024u);
    // The signing parameters are the authority's to fill in, so the form leaves them empty.
    EXPECT_EQ(ObjValDim(CertGetSignFuncParms(form)), 0u);
    // The back-dating is added to the length as well as taken off the start: begin is now less the
    // back-dating, so the end falls kLcmCertValidity after now.
    EXPECT_EQ(CertGetEndTime(form)->seconds - CertGetBeginTime(form)->seconds,
              kLcmCertValidity + kLcmBackDating);
    EXPECT_EQ(CertGetBeginTime(form)->seconds, ClockNow().seconds - kLcmBackDating);
    // Looks for the password as typed and for the key bytes written out in lower and in upper
    // case.
    for (const auto& e : qortest::capturedEvents) {
        EXPECT_EQ(e.text.find(kPassword), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("0af3c4d5e6"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("0AF3C4D5E6"), std::string::npos) << e.text;
    }
    SetTracing(0);
}

TEST_F(Installation, SuccessStoresExactlyTheNewRowsAndArmsTimers) {
    // Something installed before: it goes.
    {
        // Written straight to the database before the manager starts. The exact comparison with
        // Rows() below fails if any of these rows survives the installation.
        UniquePtr<ObjVal> writer{_ObjValCreate()};
        const Certificate* old = g_fixture->stranger.get();
        EXPECT_EQ(Store1997LCMCertificate(writer.get(), old), 0u);
        EXPECT_EQ(Store1997SignKeyOfCertificate(writer.get(), old), 0u);
        EXPECT_EQ(Store1997CACertificate(writer.get(), old), 0u);
    }
    Start();
    // Timers set while starting, such as those for the older certificate, lie before this index
    // and are left out of the tally below.
    const size_t from = g_timerAsks.size();
    Installs(KeyOf(kPassword));
    EXPECT_EQ(Statuses(kLcmInstall), std::vector<uint32_t>{kReplyOk});
    const std::vector<long> events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), 80L), 1);

    // Exactly the issued and CA rows, and one signkey row.
    UniquePtr<ObjVal> issued{qortest::Parse(issuedRows_)};
    UniquePtr<ObjVal> cas{qortest::Parse(caRows_)};
    ASSERT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 1u);
    Certificate* mine = Own();
    ASSERT_NE(mine->SignKey, nullptr);
    // The sign key row is the certificate's selection fields followed by the key, rebuilt here
    // from what the manager holds in memory.
    UniquePtr<ObjVal> keyRow{SelectionFromCertificate(mine)};
    ObjValGrowObjVal(keyRow.get(), mine->SignKey);
    // Follows the layout of Rows(): table name, colon, then the rows. With one row per table the
    // sorting there makes no difference.
    const std::string want = std::string("lcmcertificates:\n") +
                             Str(ItemList(ItemList(issued.get(), 0), 0)) + "\ncacertificates:\n" +
                             Str(ItemList(cas.get(), 0)) + "\nsignkey:\n" + Str(keyRow.get()) +
                             "\n";
    EXPECT_EQ(Rows(), want);

    // The stored key signs what the issued certificate verifies.
    ASSERT_EQ(CertificateCount(OurCACertificates(lcm_)), 1u);
    EXPECT_EQ(PreferredLCMCertificate(lcm_), mine);
    EXPECT_EQ(CertificateVerifiesCertificate(g_fixture->ca.get(), mine), 1);
    UniquePtr<ObjVal> data{qortest::Parse("((uint) 7)")};
    // Signs with the key the manager keeps for this serial and verifies with the certificate's
    // public half, which proves that the two belong together.
    UniquePtr<Octstr> sig{LCMSign(lcm_, mine->SerialNo, data.get())};
    EXPECT_EQ(ObjValVerify(mine, data.get(), sig.get()), 1);

    // The renewal after 3,000 s and the expiry timers of what was stored.
    std::map<uint32_t, std::vector<uint32_t>> asks;
    // Groups the delays by command, so that both the number of timers and their length can be
    // checked.
    for (size_t i = from; i < g_timerAsks.size(); ++i)
        asks[g_timerAsks[i].command].push_back(g_timerAsks[i].seconds);
    EXPECT_EQ(asks[kLcmNewCertificate], std::vector<uint32_t>{kLcmAfterInstall});
    EXPECT_EQ(asks[kLcmCertExpiry].size(), 1u);
    EXPECT_EQ(asks[kLcmCaCertExpiry].size(), 1u);
    EXPECT_EQ(asks[kLcmCertExpiry][0], static_cast<uint32_t>(TimeToExpiration(mine)));
    EXPECT_EQ(PendingRenewals(), 1);
}

TEST_F(Installation, AForgedOrMisaddressedReplyIs20AndChangesNoTable) {
    // The first case differs from kPassword in its last digit only, so just the MAC is wrong. The
    // second has the right key and fails on the addressee alone.
    struct Case {
        const char* what;
        const char* password;     // the double's key
        const char* headerAgent;  // the reply's header names this agent
    } cases[] = {
        {"another password's HMAC", "0aF3c4D5e7", nullptr},
        {"another agent in the header", kPassword, kStranger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second case runs on the same manager, which shows that a refused reply does not keep
        // a later 261 from working.
        if (lcm_ == nullptr) Start();
        Install261(kPassword);
        AnswerProbes();
        // Has to come before Sent(): erasing shifts the elements of g_sent, to which the results
        // of Sent() point.
        gdtest::g_sent.erase(std::remove_if(gdtest::g_sent.begin(), gdtest::g_sent.end(),
                                            [](const gdtest::Sent& s) {
                                                return MessageGetType(s.Msg()) == kMessageRequest &&
                                                       MessageRequestGetCommand(s.Msg()) ==
                                                           kLcmVersionProbe;
                                            }),
                             gdtest::g_sent.end());
        std::vector<Outgoing> sent = Sent(kInitialCertCommand);
        ASSERT_EQ(sent.size(), 1u);
        // Taken after the 272 went out and before the reply, so that any difference later is due
        // to the reply.
        const std::string rows = Rows();
        const auto files = TableFiles();
        qortest::capturedEvents.clear();
        g_answers.clear();
        const Bytes replyKey = KeyOf(c.password);
        // The request is checked with the true password and the reply protected with the case's
        // own, so AuthorityReply's expectations hold in both cases.
        UniquePtr<ObjVal> value =
            AuthorityReply(sent[0].message.get(), KeyOf(kPassword), c.headerAgent, &replyKey);
        g_lastCommand = kLcmInstall;
        Reply(*sent[0].sent, kReplyOk, value.get());
        EXPECT_EQ(Statuses(kLcmInstall), std::vector<uint32_t>{kReplyNotPermitted});
        EXPECT_EQ(Events(), std::vector<long>{85});
        EXPECT_EQ(Rows(), rows);
        EXPECT_EQ(TableFiles(), files);
        EXPECT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 0u);
        gdtest::g_sent.clear();
    }
}

TEST_F(Installation, AnAuthorityThatNeverAnswersGives1) {
    Start();
    Install261(kPassword);
    ASSERT_EQ(Count(kInitialCertCommand), 1u);
    qortest::capturedEvents.clear();
    // The answer comes from inside Advance, once guaranteed delivery has given up on the 272, and
    // is then booked under the 261.
    g_lastCommand = kLcmInstall;
    StepClock::Advance(600000);  // every try of guaranteed delivery, at a 1-s time to live
    EXPECT_EQ(Statuses(kLcmInstall), std::vector<uint32_t>{kReplyFailure});
    const std::vector<long> events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), 90L), 1);
    EXPECT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 0u);
    // A failed installation must not arm a renewal, since there is no certificate to renew.
    EXPECT_EQ(PendingRenewals(), 0);
}

TEST_F(Installation, AFailingStoreIsAnEvent) {
    Start();
    Install261(kPassword);
    AnswerProbes();
    std::vector<Outgoing> sent = Sent(kInitialCertCommand);
    ASSERT_EQ(sent.size(), 1u);
    UniquePtr<ObjVal> value = AuthorityReply(sent[0].message.get(), KeyOf(kPassword));
    qortest::capturedEvents.clear();
    // Switched on only after the reply is built and before it is delivered, so the stores that
    // fail are the ones the manager makes for this reply.
    g_failStores = true;
    g_lastCommand = kLcmInstall;
    Reply(*sent[0].sent, kReplyOk, value.get());
    const std::vector<long> events = Events();
    // All three events are expected once each, so the manager has to go on reporting after the
    // first failure.
    for (long e : {95L, 100L, 105L}) EXPECT_EQ(std::count(events.begin(), events.end(), e), 1) << e;
}

// ---- Renewal ---------------------------------------------------------------

class Renewal : public Installation {
  protected:
    // Each renewal test starts with one own certificate, the CA certificate and one renewal timer
    // pending. g_timerAsks is kept on purpose, as PendingRenewals needs the timer set by the
    // installation; g_answers still holds the answer to the 261, which Statuses filters out by
    // command.
    void SetUp() override {
        Installation::SetUp();
        if (HasFatalFailure()) return;
        Start();
        Installs(KeyOf(kPassword));
        ASSERT_EQ(Statuses(kLcmInstall), std::vector<uint32_t>{kReplyOk});
        ASSERT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 1u);
        // The reload after installation starts the Version list empty: the
        // authority's manager is known to speak the protocol as a probe's
        // answer would record it.
        Certificate* version = NewCertificate();
        version->Subject = SubjectCopy(kCaAgent);
        version->Version = VersionCopy(&kLcmVersion2001);
        AddCertificate(VersionCertificates(lcm_), version);
        qortest::capturedEvents.clear();
        gdtest::g_sent.clear();
    }
    void FromCa(uint32_t command, const ObjVal* value) { Send(command, value, kCaAgent, kCa); }
    // Without caSerial the value is a single time, the serial of the certificate to renew; with it
    // a second time follows.
    void Ncp2(const TimeVal& serial, const TimeVal* caSerial = nullptr) {
        UniquePtr<ObjVal> v{Ncp2Build(serial, caSerial)};
        FromCa(kLcmNcp2, v.get());
    }

    // The double's NCP4 for an NCP3: Cn signed by the fixture CA; the
    // message signed by signer (the CA when null).
    UniquePtr<ObjVal> Ncp4For(Message* ncp3, const Certificate* signer = nullptr) {
        const Certificate* ca = g_fixture->ca.get();
        // Works on a copy, so the recorded NCP3 stays as it was sent and can be answered more than
        // once.
        UniquePtr<ObjVal> value{ObjValCopy(MessageGetValue(ncp3))};
        ConvertOnePointersToNullPointers(value.get());
        Ncp3View view{};
        EXPECT_EQ(Ncp3Parse(value.get(), &view), nullptr);
        UniquePtr<Certificate> cj{CertificateFromObjVal(view.cj)};
        UniquePtr<Certificate> cn{CertificateFromObjVal(view.cn)};
        // The request for the new certificate Cn must be signed with the key of the current one,
        // Cj.
        EXPECT_EQ(ObjValVerify(cj.get(), view.cn, view.signature), 1);
        const TimeVal serial{nextSerial_++, 0};
        // What the authority adds to Cn. It must all be in place before the form is flattened,
        // because the signature covers that flat form.
        cn->SerialNo = SerialNoCopy(&serial);
        cn->IssuerSerialNo = SerialNoCopy(ca->SerialNo);
        cn->Issuer = NameCopy(ca->Subject);
        cn->IssuerAlgorithm = AlgorithmCopy(ca->SubjectAlgorithm);
        cn->IssuerParameters = _ObjValCreate();
        UniquePtr<ObjVal> flat{ObjValFromCertificate(cn.get())};
        cn->Signature = ObjValSignature(ca, flat.get());
        // Flattened a second time, since the first form was made before the signature existed.
        UniquePtr<ObjVal> signedCn{ObjValFromCertificate(cn.get())};
        // The CA certificate travels with an empty sign key, so the fixture's private key does not
        // enter the message.
        UniquePtr<ObjVal> caForm{ObjValWithEmptySignKeyFromCertificate(ca)};
        UniquePtr<ObjVal> part{Ncp4SignedPartBuild(signedCn.get(), caForm.get())};
        // Covers Cn and the CA form together. Another signer spoils only this outer signature; Cn
        // inside is still properly signed by the CA.
        UniquePtr<Octstr> sig{ObjValSignature(signer != nullptr ? signer : ca, part.get())};
        // The leading time names the CA certificate with which the manager is to check the
        // message, here the one that issued Cj. It stands outside the signed part.
        return UniquePtr<ObjVal>{Ncp4Build(*cj->IssuerSerialNo, part.get(), sig.get())};
    }
    // NCP2 for the own certificate; the NCP3 it brought.
    Outgoing Ncp3() {
        // Cleared first, so that the one NCP3 counted belongs to this NCP2. If none was sent, the
        // returned message is null, which callers assert before using it.
        gdtest::g_sent.clear();
        Ncp2(*Own()->SerialNo);
        std::vector<Outgoing> sent = Sent(kLcmNcp3);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Outgoing{} : std::move(sent[0]);
    }
};

TEST_F(Renewal, TheTimerSendsNcp1AndAFullRoundRenews) {
    ASSERT_EQ(PendingRenewals(), 1);
    // Delays are kept in seconds and the test clock advances in milliseconds; the product is
    // formed in 64 bits.
    StepClock::Advance(uint64_t{kLcmAfterInstall} * 1000);
    std::vector<Outgoing> ncp1 = Sent(kLcmNcp1);
    ASSERT_EQ(ncp1.size(), 1u);
    Ncp1View v1{};
    ASSERT_EQ(Ncp1Parse(MessageGetValue(ncp1[0].message.get()), &v1), nullptr);
    ASSERT_EQ(ObjValDim(v1.certs), 1u);
    EXPECT_EQ(ObjValQueryType(ItemList(v1.certs, 0), kCertFlatSignKey), OV_POINTER)
        << "no sign key leaves";
    // A round begun by the timer has no new CA certificate to name, unlike one begun by an NCACP1.
    EXPECT_EQ(v1.caSerial, nullptr);
    EXPECT_EQ(PendingRenewals(), 1) << "the NCP1 retry";

    Outgoing ncp3 = Ncp3();
    ASSERT_TRUE(ncp3.message);
    // The new certificate and its private key wait in Temp until the NCP4 brings the signed form.
    EXPECT_EQ(CertificateCount(TempLCMCertificatesFromLCMAdapter(lcm_)), 1u);
    EXPECT_EQ(Statuses(kLcmNcp2), std::vector<uint32_t>{kReplyOk});
    UniquePtr<ObjVal> ncp4 = Ncp4For(ncp3.message.get());
    const Certificate* old = Own();
    // Kept as text before the NCP4 is delivered, because that changes the list old belongs to.
    const std::string oldSerial = qortest::SerialOf(old);
    const size_t from = g_timerAsks.size();
    FromCa(kLcmNcp4, ncp4.get());
    // The old certificate stays beside the new one, but the new one becomes the preferred one.
    ASSERT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 2u);
    EXPECT_EQ(CertificateCount(TempLCMCertificatesFromLCMAdapter(lcm_)), 0u) << "used once";
    Certificate* renewed = PreferredLCMCertificate(lcm_);
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(qortest::SerialOf(renewed), oldSerial);
    UniquePtr<ObjVal> data{qortest::Parse("((uint) 7)")};
    UniquePtr<Octstr> sig{LCMSign(lcm_, renewed->SerialNo, data.get())};
    EXPECT_EQ(ObjValVerify(renewed, data.get(), sig.get()), 1) << "Temp's key went with it";
    // The installation used serial 5000, so the renewed certificate has 5001 and the text looked
    // for is \"(time) 5001.\".
    const std::string stored = "(time) " + std::to_string(renewed->SerialNo->seconds) + ".";
    const std::string rows = Rows();
    // The certificate table comes first in Rows(), so a first hit before the next heading lies in
    // it. A missing row gives npos, which is not less and fails.
    EXPECT_LT(rows.find(stored), rows.find("cacertificates:")) << "its certificate row";
    EXPECT_NE(rows.find(stored, rows.find("signkey:")), std::string::npos) << "its sign key row";
    std::map<uint32_t, std::vector<uint32_t>> asks;
    for (size_t i = from; i < g_timerAsks.size(); ++i)
        asks[g_timerAsks[i].command].push_back(g_timerAsks[i].seconds);
    EXPECT_EQ(asks[kLcmCertExpiry].size(), 1u);
    // The next renewal is counted from the certificate's BeginTime, not from the moment it
    // arrived.
    EXPECT_EQ(asks[kLcmNewCertificate],
              std::vector<uint32_t>{renewed->BeginTime->seconds + kLcmRenewalPeriod -
                                    ClockNow().seconds});
    EXPECT_TRUE(Logged("NCP4."));
    EXPECT_EQ(PendingRenewals(), 1);
    EXPECT_EQ(Count(kLcmPkep1), 1u) << "the renewed certificate is agreed with the authority";
}

TEST_F(Renewal, NothingIsSentOrMadeForAStrayOrMalformedNcp2) {
    const std::string rows = Rows();
    struct Case {
        const char* what;
        std::string value;
        const char* log;
    } cases[] = {
        {"unknown serial", "((time) 42.0)",
         "NCP2: Received serial number of unknown certificate from 4.1.1.7"},
        {"UINT", "((uint) 1)", "NCP2 message from 4.1.1.7: expected [TIME] or [TIME, TIME]"},
        {"three times", "((time) 42.0 (time) 1.0 (time) 1.0)",
         "NCP2 message from 4.1.1.7: expected [TIME] or [TIME, TIME]"},
        {"empty", "()", "NCP2 message from 4.1.1.7: expected [TIME] or [TIME, TIME]"},
    };
    for (const Case& c : cases) {
        g_answers.clear();
        qortest::capturedEvents.clear();
        SendText(kLcmNcp2, c.value, kCaAgent, kCa);
        // The NCP2 is answered with success even when its content is useless; the complaint goes
        // to the log only.
        EXPECT_EQ(Statuses(kLcmNcp2), std::vector<uint32_t>{kReplyOk}) << c.what;
        EXPECT_EQ(Count(kLcmNcp3), 0u) << c.what;
        EXPECT_EQ(CertificateCount(TempLCMCertificatesFromLCMAdapter(lcm_)), 0u) << c.what;
        EXPECT_TRUE(Logged(c.log)) << c.what;
    }
    // From anyone but the authority: refused before anything is read.
    g_answers.clear();
    // The same serial comes first from the authority and then from another agent using the same
    // adapter name. Only the first brings an NCP3, so the count stays 1.
    Ncp2(*Own()->SerialNo);
    SendText(kLcmNcp2, "((time) " + qortest::SerialOf(Own()) + ")", kStranger, kCa);
    EXPECT_EQ(Statuses(kLcmNcp2), (std::vector<uint32_t>{kReplyOk, kReplyNotPermitted}));
    EXPECT_EQ(Count(kLcmNcp3), 1u);
    // Even the accepted NCP2 changes only Temp, not the tables.
    EXPECT_EQ(Rows(), rows);
}

TEST_F(Renewal, TempKeepsTheFourNewest) {
    for (int i = 0; i < 6; ++i) {
        Ncp2(*Own()->SerialNo);
        StepClock::Advance(1000);
    }
    EXPECT_EQ(Count(kLcmNcp3), 6u);
    Certificates* temp = TempLCMCertificatesFromLCMAdapter(lcm_);
    ASSERT_EQ(CertificateCount(temp), kLcmTempMax);
    // The six are made at seconds 0 to 5 and the clock now stands at 6. The newest four are 1 to 4
    // s old; the dropped ones, 5 and 6 s old, would fail this bound.
    for (uint32_t i = 0; i < CertificateCount(temp); ++i)
        EXPECT_GE(SelectCertificate(temp, static_cast<int32_t>(i))->BeginTime->seconds,
                  ClockNow().seconds - kLcmBackDating - 4);
}

TEST_F(Renewal, AnNcp4ThatFailsItsChecksSavesNothingAndSetsTheTimerAgain) {
    Outgoing ncp3 = Ncp3();
    ASSERT_TRUE(ncp3.message);
    // Two variants of an answer to the same NCP3. The second is correctly signed and gets only its
    // leading serial replaced, which the signature does not cover.
    UniquePtr<ObjVal> badSig = Ncp4For(ncp3.message.get(), g_fixture->stranger.get());
    UniquePtr<ObjVal> unknownCa = Ncp4For(ncp3.message.get());
    const TimeVal nowhere{999, 0};
    ObjValUpdateTime(unknownCa.get(), 0, &nowhere);
    struct Case {
        const char* what;
        const ObjVal* value;
        const char* log;
    } cases[] = {
        {"signed by another key", badSig.get(),
         "Verification of signature of NCP4 message from 4.1.1.7 failed"},
        {"unknown CA serial", unknownCa.get(),
         "NCP4 message from 4.1.1.7 has unknown CA certificate 999.0"},
    };
    const std::string rows = Rows();
    for (const Case& c : cases) {
        const size_t from = g_timerAsks.size();
        qortest::capturedEvents.clear();
        FromCa(kLcmNcp4, c.value);
        EXPECT_TRUE(Logged(c.log)) << c.what;
        EXPECT_EQ(Rows(), rows) << c.what;
        EXPECT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 1u) << c.what;
        EXPECT_EQ(CertificateCount(OurCACertificates(lcm_)), 1u) << c.what;
        // Exactly one new request for the renewal timer, and one pending afterwards: the earlier
        // timer has to be withdrawn, or each bad NCP4 would add another.
        ASSERT_EQ(g_timerAsks.size(), from + 1) << c.what;
        EXPECT_EQ(g_timerAsks[from].command, kLcmNewCertificate);
        EXPECT_EQ(PendingRenewals(), 1) << c.what;
    }
    // The second field should hold two lists and has a number instead, so the message is refused
    // by its form.
    SendText(kLcmNcp4, "((time) 1.0 (objval) ((uint) 1) (octstr) :00)", kCaAgent, kCa);
    EXPECT_TRUE(
        Logged("Second field of NCP4 message from 4.1.1.7: second field: expected "
               "[OBJVAL, OBJVAL]"));
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(PendingRenewals(), 1);
}

TEST_F(Renewal, Ncacp1StartsRenewalOnlyForANewCaCertificate) {
    const TimeVal known = *g_fixture->ca->SerialNo;
    // The serial of the CA certificate already installed: acknowledged, but there is nothing to
    // renew.
    UniquePtr<ObjVal> v{Ncacp1Build(known)};
    Send(kLcmNcacp1, v.get(), kOwn, kCa);
    EXPECT_EQ(Statuses(kLcmNcacp1), std::vector<uint32_t>{kReplyOk});
    EXPECT_EQ(Count(kLcmNcp1), 0u);

    const TimeVal fresh{7777, 0};
    UniquePtr<ObjVal> w{Ncacp1Build(fresh)};
    g_answers.clear();
    Send(kLcmNcacp1, w.get(), kOwn, kCa);
    EXPECT_EQ(Statuses(kLcmNcacp1), std::vector<uint32_t>{kReplyOk});
    std::vector<Outgoing> ncp1 = Sent(kLcmNcp1);
    ASSERT_EQ(ncp1.size(), 1u);
    Ncp1View view{};
    ASSERT_EQ(Ncp1Parse(MessageGetValue(ncp1[0].message.get()), &view), nullptr);
    // The NCP1 carries the announced serial, so the authority learns which CA certificate the
    // round is about.
    ASSERT_NE(view.caSerial, nullptr);
    EXPECT_EQ(CompareSerialNo(view.caSerial, &fresh), 0);
    EXPECT_EQ(PendingRenewals(), 1);

    // Malformed: logged, refused.
    g_answers.clear();
    SendText(kLcmNcacp1, "((uint) 3)", kOwn, kCa);
    EXPECT_TRUE(Logged("ProcessNCACP1: expected [TIME]"));
    // A malformed NCACP1 is refused to its sender, whereas a malformed NCP2 is acknowledged.
    EXPECT_EQ(Statuses(kLcmNcacp1), std::vector<uint32_t>{kReplyWrongParamType});
}

// A retraction while a set request is still on its way to the timer adapter
// removes that timer once its id comes back.
TEST_F(Renewal, ARetractionOvertakingItsSetRequestLeavesOneTimer) {
    ASSERT_EQ(PendingRenewals(), 1);
    // There is no pump between these three calls, so the timer adapter has not yet returned an id
    // when the retraction comes and the manager has to remember it.
    TimerSetProtocolTimeoutMaybeRetract(lcm_, kLcmNewCertificate, 100);
    RetractProtocolTimers(lcm_, kLcmNewCertificate);
    TimerSetProtocolTimeoutMaybeRetract(lcm_, kLcmNewCertificate, 200);
    StepClock::Pump();
    EXPECT_EQ(PendingRenewals(), 1);
    // Only the last one fires.
    const int before = static_cast<int>(Count(kLcmNcp1));
    // 150 s is past the retracted 100 s timer and short of the 200 s one, so nothing may go out.
    // The next 100 s reach 250 s, and exactly one NCP1 is due.
    StepClock::Advance(150000);
    EXPECT_EQ(static_cast<int>(Count(kLcmNcp1)), before);
    StepClock::Advance(100000);
    EXPECT_EQ(static_cast<int>(Count(kLcmNcp1)), before + 1);
    EXPECT_EQ(PendingRenewals(), 1);
}

TEST_F(Renewal, WithTheCaVersionUnknownOnlyTheProbeGoes) {
    // A manager that starts again knows no version.
    DispatchDeleteAdapter(GetModule("Local Certificate Manager"));
    // Both timer lists are emptied together, so PendingRenewals counts the new manager's timers
    // from zero. The tables stay, and the restarted manager takes its certificates from them.
    gdtest::g_sent.clear();
    g_timerAsks.clear();
    g_removeAsks.clear();
    Start();
    ASSERT_EQ(PendingRenewals(), 1);
    // The installation's renewal timer comes first.
    StepClock::Advance(uint64_t{kLcmAfterInstall} * 1000);
    EXPECT_EQ(Count(kLcmNcp1), 0u);
    EXPECT_EQ(Count(kLcmVersionProbe), 1u);
    EXPECT_TRUE(Logged("CA not known to have a new version yet"));
    ASSERT_FALSE(g_timerAsks.empty());
    // The renewal is not dropped but put off by this delay, which gives the probe time to be
    // answered.
    EXPECT_EQ(g_timerAsks.back().seconds, kLcmCaVersionUnknown);
    EXPECT_EQ(PendingRenewals(), 1);
    // Once it answered, the next round sends NCP1.
    AnswerProbes();
    // The answered probe is removed too, so that what is counted below comes from the next round.
    gdtest::g_sent.clear();
    StepClock::Advance(uint64_t{kLcmCaVersionUnknown} * 1000);
    EXPECT_EQ(Count(kLcmNcp1), 1u);
    EXPECT_EQ(PendingRenewals(), 1);
}

}  // namespace
