// Two agent processes with the agent's own certificate manager (pkepagent)
// on loopback. The test makes a CA key and the agents' certificates, seeds
// their LCMdbase tables with loftin and starts them: the first level-4
// request asks for a session, the key exchange hands over to the certificate
// manager, the managers agree (two messages when both certificates have the
// same issuer, four when they meet on an older common issuer), the exchange
// then runs signed at level 16 with the agreed certificates, and the
// requests go sealed at level 4.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/security/cert/certhndl.h"
#include "agent/security/lcm/lcm.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/agentpair.h"
#include "tests/support/certtest.h"
#include "tests/support/cryptotest.h"

namespace {

using namespace gdagents;

const fs::path kBin = QOR_BIN_DIR;
constexpr const char* kAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";

// CA1 signs itself, CA2 (begun later) and the certificates a1 and b1; CA2
// signs a2.
struct Keys {
    qor::UniquePtr<Certificate> ca1, ca2, a1, a2, b1;
};
Keys* g_keys = nullptr;

Certificate* make(QORCryptGen* gen, TimeVal at, const char* subject, uint32_t serial,
                  uint32_t issuer) {
    qortest::FixedCertificateClock clock(at);
    Certificate* c =
        PartiallyFilledNewCertificate(gen, 10 * 86400, subject, kAlgorithm, qor::kLcmKeyStrength);
    const TimeVal s{serial, 0};
    const TimeVal i{issuer, 0};
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(&i);
    c->Issuer = NameCopy("CA");
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    c->IssuerParameters = ParametersCopy(c->SubjectParameters);
    return c;
}

void sign(const Certificate* by, Certificate* c) {
    qor::UniquePtr<ObjVal> form{Cert1997FromCertificate(c)};
    c->Signature = ObjValSignature(by, form.get());
}

// "key = (fields)" of a row whose first three items are its key.
std::string Line(const ObjVal* row) {
    qor::UniquePtr<ObjVal> key{_ObjValCreate()};
    qor::UniquePtr<ObjVal> fields{_ObjValCreate()};
    ObjValCpyPart(key.get(), row, 0, 3);
    ObjValCpyPart(fields.get(), row, 3, ObjValDim(row) - 3);
    // The text form's buffer is reused by the next call.
    const std::string keyText = ObjValToString(key.get());
    const std::string fieldsText = ObjValToString(fields.get());
    return keyText + " = (" + fieldsText + ")\n";
}

class TwoManagers : public AgentPair {
  protected:
    TwoManagers() : AgentPair(QOR_PKEPAGENT, QOR_BIN_DIR, QOR_RUN_INI, "pkep") {}

    static void SetUpTestSuite() {
        qortest::ScratchWorkDir scratch;  // the random generator's state
        const TimeVal now = qor::ClockNow();
        qor::UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        g_keys = new Keys;
        Keys& k = *g_keys;
        k.ca1.reset(make(gen.get(), qortest::Shifted(now, -2000), "CA", 1, 1));
        sign(k.ca1.get(), k.ca1.get());
        k.ca2.reset(make(gen.get(), qortest::Shifted(now, -1000), "CA", 2, 1));
        sign(k.ca1.get(), k.ca2.get());
        k.a1.reset(make(gen.get(), qortest::Shifted(now, -900), kA, 10, 1));
        sign(k.ca1.get(), k.a1.get());
        k.a2.reset(make(gen.get(), qortest::Shifted(now, -800), kA, 11, 2));
        sign(k.ca2.get(), k.a2.get());
        k.b1.reset(make(gen.get(), qortest::Shifted(now, -700), kB, 20, 1));
        sign(k.ca1.get(), k.b1.get());
    }
    static void TearDownTestSuite() {
        delete g_keys;
        g_keys = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(g_keys->b1->Signature, nullptr);
        AgentPair::SetUp();
    }

    // Loads the agent's CA certificates and own certificates with their keys.
    static void Seed(const Agent& agent, std::initializer_list<const Certificate*> cas,
                     std::initializer_list<const Certificate*> own) {
        std::string caText, ownText, keyText;
        for (const Certificate* c : cas) {
            qor::UniquePtr<ObjVal> row{CertRec1997FromCertificate(c)};
            caText += Line(row.get());
        }
        for (const Certificate* c : own) {
            qor::UniquePtr<ObjVal> row{CertRec1997FromCertificate(c)};
            ownText += Line(row.get());
            qor::UniquePtr<ObjVal> key{SelectionFromCertificate(c)};
            ObjValGrowObjVal(key.get(), c->SignKey);
            keyText += Line(key.get());
        }
        for (const auto& [table, text] : {std::pair<const char*, std::string>{"cacertrec", caText},
                                          {"lcmcertrec", ownText},
                                          {"signkeyrec", keyText}}) {
            const fs::path asc = agent.dir() / (std::string(table) + ".asc");
            WriteFile(asc, text);
            ASSERT_EQ(RunQuiet({(kBin / "loftin").string(), table, asc.string()}, agent.dir()), 0)
                << table;
        }
    }

    // A sends total level-4 requests to B's sink; both run the certificate
    // manager and the key exchange.
    void MakeAgents(uint32_t total) {
        const std::string both =
            InsertAdapterRow(7, "1.2.3.26", "") + InsertAdapterRow(8, "1.2.3.21", "");
        ASSERT_TRUE(a_->Make(
            portA_, kB, portB_,
            both +
                InsertAdapterRow(10, "9.9.2", SourceParams(kB, total, 4, 2, "0.0") + " (uint) 4")));
        ASSERT_TRUE(b_->Make(portB_, kA, portA_, both + InsertAdapterRow(10, "9.9.1", "")));
        WriteFile(a_->dir() / "tracing", "agent yes\n");
        WriteFile(b_->dir() / "tracing", "agent yes\n");
    }

    // Waits until every request is answered 0 and executed.
    void RunAll(uint32_t total) {
        ASSERT_TRUE(
            WaitFor([&] { return Counts(a_->dir() / "answered.log").size() >= total; }, 60s))
            << Logs();
        std::map<uint32_t, uint32_t> statuses;
        (void)Counts(a_->dir() / "answered.log", nullptr, &statuses);
        for (uint32_t n = 1; n <= total; ++n) EXPECT_EQ(statuses[n], 0u) << n;
        EXPECT_EQ(Counts(b_->dir() / "exec.log").size(), total);
    }

    static size_t Count(const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(TwoManagers, SameIssuerAgreesInTwoMessagesThenKeysAndRequestsFollow) {
    constexpr uint32_t kTotal = 20;
    ASSERT_TRUE(MakeAndStart([&] {
        MakeAgents(kTotal);
        Seed(*a_, {g_keys->ca1.get()}, {g_keys->a1.get()});
        Seed(*b_, {g_keys->ca1.get()}, {g_keys->b1.get()});
    }));
    RunAll(kTotal);
    const std::string logA = a_->Log(), logB = b_->Log();
    EXPECT_EQ(Count(logA, "LCM: Sending PKEP1 message to " + std::string(kB)), 1u) << Logs();
    EXPECT_EQ(Count(logB, "LCM: PKEP1: Immediate match found. Sending PKEP2 message to"), 1u);
    EXPECT_EQ(Count(logA, "LCM: GoToLock"), 1u);
    EXPECT_EQ(Count(logA, "Sending PKEP3"), 0u);
    // The exchange's level-16 messages were signed and verified with them.
    EXPECT_NE(
        logA.find("LCM: Signing a message for " + std::string(kB) + " with serial number 10.0"),
        std::string::npos);
    EXPECT_NE(
        logB.find("LCM: Signing a message for " + std::string(kA) + " with serial number 20.0"),
        std::string::npos);
    EXPECT_NE(logA.find("Lock: " + std::string(kB) + ": confirm sent -> established"),
              std::string::npos);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

TEST_F(TwoManagers, DifferentIssuersMeetOnTheOlderOneInFourMessages) {
    constexpr uint32_t kTotal = 20;
    ASSERT_TRUE(MakeAndStart([&] {
        MakeAgents(kTotal);
        Seed(*a_, {g_keys->ca1.get(), g_keys->ca2.get()}, {g_keys->a1.get(), g_keys->a2.get()});
        Seed(*b_, {g_keys->ca1.get()}, {g_keys->b1.get()});
    }));
    RunAll(kTotal);
    const std::string logA = a_->Log(), logB = b_->Log();
    EXPECT_EQ(Count(logB, "LCM: PKEP1: No immediate match found."), 1u) << Logs();
    EXPECT_EQ(Count(logA, "LCM: Sending PKEP3 message to " + std::string(kB)), 1u);
    EXPECT_EQ(Count(logB, "LCM: Sending PKEP4 message to " + std::string(kA)), 1u);
    EXPECT_EQ(Count(logB, "LCM: Storing new CA certificate with serial number 2.0"), 1u);
    EXPECT_EQ(Count(logA, "LCM: GoToLock"), 1u);
    // A signs with its preferred a2, which B now verifies through CA2.
    EXPECT_NE(
        logA.find("LCM: Signing a message for " + std::string(kB) + " with serial number 11.0"),
        std::string::npos);
    EXPECT_NE(logA.find("Lock: " + std::string(kB) + ": confirm sent -> established"),
              std::string::npos);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
