// The certificate authority and the real certificate manager of the same
// agent in one process, as an agent started with "caserver" runs them: the
// real dispatcher, guaranteed delivery, local database and timer adapter on
// a test clock. The manager installs with the password the authority issues
// (272 with the HMAC both ways), renews its certificate (NCP1 to NCP4), and
// follows the authority's own renewal (NCACP).
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/ca/ca.h"
#include "agent/security/lcm/lcm.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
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

using namespace qortest::certid;

// Replies to the installer, and the commands that went between the two.
struct Reply {
    uint32_t status;
    std::string value;
};
std::vector<Reply> g_toInstaller;
std::vector<uint32_t> g_commands;

int requestSlot(Message* m) {
    const uint32_t command = MessageRequestGetCommand(m);
    if (command != kTimerSet && command != kTimerSetNoSkip && command != kTimerRemove)
        g_commands.push_back(command);
    return GuarantyRequest(m);
}

int replySlot(Message* m) {
    ObjId* to = nullptr;
    MessageGetDestination(m, nullptr, &to);
    if (to != nullptr && std::string(ObjIdRawString(to)) == kInstaller) {
        const char* text = ObjValToString(MessageGetValue(m));
        g_toInstaller.push_back({MessageReplyGetStatus(m), text != nullptr ? text : ""});
    }
    return GuarantyReply(m);
}

void ignoreInterrupt(int) {}

class CaWithManager : public qortest::OwnAgentTest {
  protected:
    void SetUp() override {
        g_toInstaller.clear();
        g_commands.clear();
        ASSERT_NO_FATAL_FAILURE(
            OpenAgent({{"dicts", std::string(qortest::kLcmDicts) + qortest::kCaDicts}},
                      {{"Certificate Authority Agent", std::string("((objid) ") + kOwn + ")"}},
                      ignoreInterrupt));
        StartDispatch(requestSlot, GuarantyRequestDirect, replySlot,
                      [](ObjVal*, Message*) { return 1; });
        const char* const names[] = {"localdatabase", "timer", "Local Certificate Manager",
                                     "Certificate Authority"};
        ASSERT_NO_FATAL_FAILURE(RegisterAdapters({{names[0], &LocalDBaseService},
                                                  {names[1], &TimerService},
                                                  {names[2], &LocalCertificateManagerService},
                                                  {names[3], &CertificateAuthorityService}}));

        CaRootOptions root;
        root.agent = kOwn;
        ASSERT_EQ(MakeCaRoot(root, &root_), kCaRootOk);
        for (const char* name : names) ASSERT_NO_FATAL_FAILURE(StartAdapter(name));
        lcm_ = DispatchGetAdapter(GetModule("Local Certificate Manager"));
        ca_ = DispatchGetAdapter(GetModule("Certificate Authority"));
    }

    // A request of the own agent's adapter from to the module to.
    void Send(const char* to, uint32_t command, const std::string& value,
              const char* from = kInstaller) {
        UniquePtr<ObjVal> v{qortest::Parse(value)};
        Deliver(qortest::RequestFrom(kOwn, from, GetModule(to), command, kSecurityMac,
                                     kGuarantyMinimal, v.get()));
    }

    // The own certificates of the manager issued by the CA certificate of
    // that serial number, each verified by it.
    size_t OwnIssuedBy(const TimeVal& caSerial) {
        const Certificate* ca = CertificateFromSerialNo(CACertificates(ca_), &caSerial);
        EXPECT_NE(ca, nullptr);
        size_t n = 0;
        Certificates* my = MyLCMCertificates(lcm_);
        for (uint32_t i = 0; i < CertificateCount(my); ++i) {
            const Certificate* c = SelectCertificate(my, static_cast<int32_t>(i));
            if (CompareTimeVal(c->IssuerSerialNo, &caSerial) != 0) continue;
            EXPECT_NE(c->SignKey, nullptr);
            // As peers receive it: without its sign key.
            UniquePtr<Certificate> shown{CertificateCopy(c)};
            DeleteSignKey(shown->SignKey);
            shown->SignKey = nullptr;
            EXPECT_EQ(CertificateVerifiesCertificate(ca, shown.get()), 1);
            ++n;
        }
        return n;
    }

    TimeVal root_{};
    ObjVal* lcm_ = nullptr;
    ObjVal* ca_ = nullptr;
};

TEST_F(CaWithManager, InstallsRenewsAndFollowsTheAuthoritysRenewal) {
    // The authority announced its root to the empty manager at start: no
    // certificate to renew yet.
    EXPECT_EQ(CertificateCount(MyLCMCertificates(lcm_)), 0u);

    // "caserver": the password of the own agent, then the installation.
    Send("Certificate Authority", kCaInstallPassword, "((objid) 4.1.1.1)");
    ASSERT_EQ(g_toInstaller.size(), 1u);
    ASSERT_EQ(g_toInstaller[0].status, kReplyOk);
    const std::string password = g_toInstaller[0].value.substr(11, 10);
    Send("Local Certificate Manager", kLcmInstall,
         "((string) \"" + password + "\" (string) \"seed\")");
    ASSERT_EQ(g_toInstaller.size(), 2u);
    EXPECT_EQ(g_toInstaller[1].status, kReplyOk) << "installed";
    EXPECT_EQ(OwnIssuedBy(root_), 1u);
    ASSERT_EQ(CertificateCount(OurCACertificates(lcm_)), 1u);
    EXPECT_EQ(qortest::SerialOf(SelectCertificate(OurCACertificates(lcm_), 0)),
              qortest::SerialOf(CurrentCACertificate(ca_)));
    // The password is gone: a second installation with it is refused.
    Send("Local Certificate Manager", kLcmInstall,
         "((string) \"" + password + "\" (string) \"seed\")");
    ASSERT_EQ(g_toInstaller.size(), 3u);
    EXPECT_EQ(g_toInstaller[2].status, kReplyFailure);
    EXPECT_EQ(OwnIssuedBy(root_), 1u) << "the first certificate is kept";

    // The manager's renewal, armed at installation: NCP1 to NCP4.
    g_commands.clear();
    StepClock::Advance(kLcmAfterInstall * 1000ULL);
    EXPECT_EQ(g_commands,
              (std::vector<uint32_t>{kLcmNewCertificate, kCaNcp1, kCaNcp2, kCaNcp3, kCaNcp4}));
    EXPECT_EQ(OwnIssuedBy(root_), 2u);

    // The authority's renewal: the manager learns the new CA certificate
    // and gets a certificate issued by it.
    g_commands.clear();
    Send("Certificate Authority", kCaRenew, "()", kTimer);
    const Certificate* fresh = CurrentCACertificate(ca_);
    ASSERT_NE(fresh, nullptr);
    const TimeVal freshSerial = *fresh->SerialNo;
    ASSERT_NE(CompareTimeVal(&freshSerial, &root_), 0);
    EXPECT_EQ(g_commands, (std::vector<uint32_t>{kCaNcacp1, kCaNcp1, kCaNcp2, kCaNcp3, kCaNcp4}));
    EXPECT_EQ(OwnIssuedBy(freshSerial), 1u);
    EXPECT_NE(CertificateFromSerialNo(OurCACertificates(lcm_), &freshSerial), nullptr)
        << "the manager holds the new CA certificate";
    for (const auto& e : qortest::capturedEvents)
        EXPECT_EQ(e.text.find(password), std::string::npos) << e.text;
}

}  // namespace
