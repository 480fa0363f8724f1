// Guaranteed delivery between two real agent processes on loopback (the
// test build gdagent): agent A's gdsource sends numbered requests to agent
// B's gdsink, which logs every execution.
//
// QOR_GD_KILL_COUNT sets how many requests the kill -9 test sends (default
// 300; 10000 for the long run).
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/agentpair.h"

namespace {

using namespace gdagents;

class TwoAgents : public AgentPair {
  protected:
    TwoAgents() : AgentPair(QOR_GDAGENT, QOR_BIN_DIR, QOR_RUN_INI, "gd") {}

    // A with gdsource as given, B with gdsink.
    void Make(uint32_t total, uint32_t window, uint32_t level, const std::string& ttl,
              const std::map<std::string, std::string>& config = {}) {
        ASSERT_TRUE(a_->Make(
            portA_, kB, portB_,
            InsertAdapterRow(10, "9.9.2", SourceParams(kB, total, window, level, ttl)), config));
        ASSERT_TRUE(b_->Make(portB_, kA, portA_, InsertAdapterRow(10, "9.9.1", ""), config));
    }
    std::map<uint32_t, int> Executed() const { return Counts(b_->dir() / "exec.log"); }
    std::map<uint32_t, int> Answered(std::map<uint32_t, uint32_t>* statuses = nullptr) const {
        return Counts(a_->dir() / "answered.log", nullptr, statuses);
    }
};

// The harness: when another program holds B's port before B listens, both
// run folders are made again for new ports (A's tables name B's port), and
// the requests then go through.
TEST_F(TwoAgents, APortTakenFirstMovesBothAgents) {
    int holder = -1, makes = 0, taken = 0;
    ASSERT_TRUE(MakeAndStart([&] {
        Make(3, 3, 2, "0.0");
        if (++makes > 1) return;
        taken = portB_;
        holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(portB_));
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(holder, 1), 0);
    }));
    close(holder);
    EXPECT_EQ(makes, 2);
    EXPECT_NE(portB_, taken);
    ASSERT_TRUE(WaitFor([&] { return Answered().size() == 3; }, 30s)) << Logs();
    EXPECT_EQ(Executed().size(), 3u);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// kill -9 of B, then of A, at random points of a steady stream of
// GUARANTEED requests: nothing is lost, and what runs twice is only what a
// kill of B caught executed but not yet answered (B keeps its replies in
// memory), never more than once per kill.
TEST_F(TwoAgents, KillNineLosesNothing) {
    uint32_t total = 300;
    if (const char* n = std::getenv("QOR_GD_KILL_COUNT"); n != nullptr && std::atoi(n) > 0)
        total = static_cast<uint32_t>(std::atoi(n));
    constexpr uint32_t kWindow = 16;
    constexpr int kKills = 3;  // of each agent
    std::mt19937 random(std::random_device{}());
    ASSERT_TRUE(MakeAndStart([&] {
        Make(total, kWindow, 4, "0.250000");
        if (std::getenv("QOR_GD_TRACE") != nullptr) {
            WriteFile(a_->dir() / "tracing", "agent yes\n");
            WriteFile(b_->dir() / "tracing", "agent yes\n");
        }
    }));

    // Progress points (answered requests) at which the kills come, in order.
    std::vector<uint32_t> points;
    std::uniform_int_distribution<uint32_t> at(1, total - 1);
    for (int i = 0; i < 2 * kKills; ++i) points.push_back(at(random));
    std::sort(points.begin(), points.end());
    std::uniform_int_distribution<int> pause(0, 300);

    std::set<uint32_t> inFlightAtKillOfB;  // executed, not yet answered
    int answeredKills = 0;
    for (int i = 0; i < 2 * kKills; ++i) {
        ASSERT_TRUE(WaitFor([&] { return Answered().size() >= points[i]; }, 60s))
            << points[i] << "\n"
            << Logs();
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random) * 100));
        Agent& victim = i < kKills ? *b_ : *a_;
        victim.Kill();
        if (&victim == b_.get()) {
            const std::map<uint32_t, int> answered = Answered();
            for (const auto& [n, times] : Executed())
                if (answered.count(n) == 0) inFlightAtKillOfB.insert(n);
        } else {
            answeredKills += 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random) * 100));
        ASSERT_TRUE(victim.Start()) << victim.Log();
    }
    ASSERT_TRUE(WaitFor([&] { return Answered().size() >= total; }, 120s))
        << Answered().size() << " of " << total << "\n"
        << Logs();

    std::map<uint32_t, uint32_t> statuses;
    const std::map<uint32_t, int> answered = Answered(&statuses);
    const std::map<uint32_t, int> executed = Executed();
    int executedTwice = 0, answeredTwice = 0;
    for (uint32_t n = 1; n <= total; ++n) {
        ASSERT_EQ(statuses[n], 0u) << n;
        const auto e = executed.find(n);
        ASSERT_NE(e, executed.end()) << "request " << n << " never executed";
        if (e->second > 1) {
            executedTwice += 1;
            EXPECT_EQ(e->second, 2) << n;
            EXPECT_EQ(inFlightAtKillOfB.count(n), 1u) << n << " executed twice";
        }
        if (answered.at(n) > 1) answeredTwice += 1;
    }
    EXPECT_EQ(executed.rbegin()->first, total);
    // The requester may see an answer again only when A ended between taking
    // it and removing its stored request: one per kill of A at most.
    EXPECT_LE(answeredTwice, answeredKills);
    RecordProperty("executed_twice", executedTwice);
    RecordProperty("answered_twice", answeredTwice);
    std::printf(
        "%u requests, %d kills of each agent: 0 lost, %d executed twice (in flight at a "
        "kill of B), %d answered twice\n",
        total, kKills, executedTwice, answeredTwice);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// With a short configured retransmission timeout: MINIMAL requests to an
// agent that is not there are sent 8 times and then answered 3 by our own
// agent; the absence timer runs out on the configured clock too.
TEST_F(TwoAgents, MinimalRequestsToAnAbsentAgentTimeOut) {
    ASSERT_TRUE(MakeAndStart(
        [&] {
            Make(2, 2, 2, "0.0",
                 {{"Retransmission timeout", "0.005"}, {"Agent absent timeout", "0.2"}});
            WriteFile(a_->dir() / "tracing", "agent yes\n");
        },
        false));
    std::map<uint32_t, uint32_t> statuses;
    // 8 tries at 5 ms doubling: 1.275 s.
    ASSERT_TRUE(WaitFor([&] { return Answered(&statuses).size() == 2; }, 30s)) << a_->Log();
    EXPECT_EQ(statuses[1], 3u);
    EXPECT_EQ(statuses[2], 3u);
    const std::string log = a_->Log();
    size_t retransmissions = 0;
    for (size_t at = 0; (at = log.find("GD: TIMEOUT: Retransmitting", at)) != std::string::npos;
         ++at)
        retransmissions += 1;
    EXPECT_EQ(retransmissions, 2u * 7u) << log;
    EXPECT_NE(log.find("GD: Reset RTT calculation for agent: " + std::string(kB)),
              std::string::npos)
        << log;
    EXPECT_EQ(a_->Stop(), 15);
}

// GUARANTEED requests to a stopped agent are stored; the requester is
// restarted, then the peer started, and each request runs exactly once,
// after the reload.
TEST_F(TwoAgents, StoredRequestsGoAfterARestart) {
    ASSERT_TRUE(MakeAndStart(
        [&] {
            Make(3, 3, 4, "0.200000");
            WriteFile(a_->dir() / "tracing", "agent yes\n");
        },
        false));
    ASSERT_TRUE(WaitFor(
        [&] { return a_->Log().find("GD: TIMEOUT: Retransmitting") != std::string::npos; }, 10s));
    a_->Kill();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    std::map<uint32_t, uint32_t> statuses;
    ASSERT_TRUE(WaitFor([&] { return Answered(&statuses).size() == 3; }, 30s)) << Logs();
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(statuses[n], 0u) << n;
    const std::map<uint32_t, int> executed = Executed();
    EXPECT_EQ(executed, (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}})) << Logs();
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// Session keys for both agents from 0600 files: A's outgoing pairs are B's
// incoming ones and the other way round, each pair serving `uses` + 1
// messages.
void WriteKeys(Agent& a, Agent& b, int pairs, uint32_t uses) {
    std::mt19937 random(7);
    auto hex = [&](int bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 2 * bytes; ++i) out += digits[random() % 16];
        return out;
    };
    std::string forA, forB;
    for (const char* direction : {"ab", "ba"})
        for (int i = 0; i < pairs; ++i) {
            const std::string pair = hex(16) + " " + hex(8) + "\n";
            const bool ab = direction[0] == 'a';
            forA += b.id() + " " + std::to_string(uses) + (ab ? " out " : " in ") + pair;
            forB += a.id() + " " + std::to_string(uses) + (ab ? " in " : " out ") + pair;
        }
    for (auto [agent, text] : {std::pair{&a, forA}, std::pair{&b, forB}}) {
        WriteFile(agent->dir() / "keys", text);
        fs::permissions(agent->dir() / "keys", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
}

// Requests sealed at levels 2 and 4 between two agents, their keys taken one
// pair after another from the end of the lists on both sides.
TEST_F(TwoAgents, SealedRequestsWalkTheKeyPairs) {
    constexpr uint32_t kTotal = 20;
    for (uint32_t security : {2u, 4u}) {
        SCOPED_TRACE(security);
        TearDown();
        SetUp();
        ASSERT_TRUE(MakeAndStart([&] {
            ASSERT_TRUE(a_->Make(portA_, kB, portB_,
                                 InsertAdapterRow(9, "9.9.3", "") +
                                     InsertAdapterRow(10, "9.9.2",
                                                      SourceParams(kB, kTotal, 4, 2, "0.0") +
                                                          " (uint) " + std::to_string(security))));
            ASSERT_TRUE(
                b_->Make(portB_, kA, portA_,
                         InsertAdapterRow(9, "9.9.3", "") + InsertAdapterRow(10, "9.9.1", "")));
            WriteKeys(*a_, *b_, 64, 1);
            WriteFile(a_->dir() / "tracing", "agent yes\n");
            WriteFile(b_->dir() / "tracing", "agent yes\n");
        }));
        ASSERT_TRUE(WaitFor([&] { return Answered().size() >= kTotal; }, 60s)) << Logs();
        std::map<uint32_t, uint32_t> statuses;
        (void)Answered(&statuses);
        for (uint32_t n = 1; n <= kTotal; ++n) EXPECT_EQ(statuses[n], 0u) << n;
        EXPECT_EQ(Executed().size(), kTotal);
        // Each side took at least ten pairs, and the other side read with them.
        for (Agent* agent : {a_.get(), b_.get()}) {
            const std::string log = agent->Log();
            EXPECT_NE(log.find("Key_index used for crypting outgoing message: 10"),
                      std::string::npos);
            EXPECT_NE(log.find("Key_index 10 used for incoming msg"), std::string::npos);
            EXPECT_EQ(log.find("Crypt: message from agent " +
                               (agent == a_.get() ? std::string(kB) : std::string(kA)) +
                               " successfully validated") == std::string::npos,
                      false);
        }
        EXPECT_EQ(a_->Stop(), 15);
        EXPECT_EQ(b_->Stop(), 15);
    }
}

// Keys agreed on the wire: the first level-4 request asks for a session, the
// key-exchange adapters of both agents run the exchange (signed at level 16
// by the certificate manager's stand-in), and the requests then go sealed.
TEST_F(TwoAgents, KeyExchangeKeysTheSessions) {
    constexpr uint32_t kTotal = 20;
    const std::string both =
        InsertAdapterRow(7, "1.2.3.26", "") + InsertAdapterRow(8, "1.2.3.21", "");
    ASSERT_TRUE(MakeAndStart([&] {
        ASSERT_TRUE(
            a_->Make(portA_, kB, portB_,
                     both + InsertAdapterRow(10, "9.9.2",
                                             SourceParams(kB, kTotal, 4, 2, "0.0") + " (uint) 4")));
        ASSERT_TRUE(b_->Make(portB_, kA, portA_, both + InsertAdapterRow(10, "9.9.1", "")));
        WriteFile(a_->dir() / "tracing", "agent yes\n");
        WriteFile(b_->dir() / "tracing", "agent yes\n");
    }));
    ASSERT_TRUE(WaitFor([&] { return Answered().size() >= kTotal; }, 60s)) << Logs();
    std::map<uint32_t, uint32_t> statuses;
    (void)Answered(&statuses);
    for (uint32_t n = 1; n <= kTotal; ++n) EXPECT_EQ(statuses[n], 0u) << n;
    EXPECT_EQ(Executed().size(), kTotal);
    const std::string logA = a_->Log(), logB = b_->Log();
    EXPECT_NE(logA.find("Lock: " + std::string(kB) + ": confirm sent -> established"),
              std::string::npos);
    EXPECT_NE(logB.find("Lock: " + std::string(kA) + ": engage answered -> established"),
              std::string::npos);
    EXPECT_NE(logB.find("Key_index 1 used for incoming msg"), std::string::npos);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// A kill -9 of B in the middle of a stream of GUARANTEED level-4 requests: the
// restarted B has no keys; A's session is reset when delivery reports B lost,
// a new exchange runs and every request is executed.
TEST_F(TwoAgents, KeyExchangeRunsAgainAfterARestart) {
    constexpr uint32_t kTotal = 120;
    const std::string both =
        InsertAdapterRow(7, "1.2.3.26", "") + InsertAdapterRow(8, "1.2.3.21", "");
    // B's silence after its restart is noticed soon: A's session is then reset;
    // an agreement that a kill cut short is given up soon too, and tried again.
    // Absence is noticed after a time that grows with the round trips measured
    // (whole seconds, so a loaded machine measures several); the requests' own
    // time-out of 2 s keeps their eight tries (255 x 2 s) going past it, so a
    // retry after the reset starts the new exchange.
    const std::map<std::string, std::string> config{{"Agent absent timeout", "2"},
                                                    {"Key exchange agreement guard (sec)", "10"}};
    ASSERT_TRUE(MakeAndStart([&] {
        ASSERT_TRUE(a_->Make(
            portA_, kB, portB_,
            both + InsertAdapterRow(10, "9.9.2",
                                    SourceParams(kB, kTotal, 4, 4, "2.000000") + " (uint) 4"),
            config));
        ASSERT_TRUE(b_->Make(portB_, kA, portA_, both + InsertAdapterRow(10, "9.9.1", ""), config));
        WriteFile(a_->dir() / "tracing", "agent yes\n");
        WriteFile(b_->dir() / "tracing", "agent yes\n");
    }));
    // B dies soon after the first answer, so that most of the stream needs
    // its second life's keys however fast a free machine runs it.
    ASSERT_TRUE(WaitFor([&] { return !Answered().empty(); }, 60s)) << Logs();
    b_->Kill();
    ASSERT_LT(Answered().size(), kTotal) << "the kill came after the whole stream";
    ASSERT_TRUE(b_->Start()) << b_->Log();
    ASSERT_TRUE(WaitFor([&] { return Answered().size() >= kTotal; }, 300s))
        << Answered().size() << " of " << kTotal << "\n"
        << Logs();
    std::map<uint32_t, uint32_t> statuses;
    (void)Answered(&statuses);
    const std::map<uint32_t, int> executed = Executed();
    for (uint32_t n = 1; n <= kTotal; ++n) {
        EXPECT_EQ(statuses[n], 0u) << n;
        EXPECT_EQ(executed.count(n), 1u) << "request " << n << " never executed";
    }
    // B's second life agreed keys again.
    EXPECT_NE(b_->Log().find("Lock: " + std::string(kA) + ": engage answered -> established"),
              std::string::npos);
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

// With a low use limit on the agreed keys (the test build's file "key-uses"),
// both sides run out of key pairs again and again: refresh requests go on the
// wire, each side takes the fresh pairs, and every request is answered. A
// reply that meets used-up keys is not sent; it goes again when its request
// is repeated, so the requests are repeated soon here.
TEST_F(TwoAgents, KeyRefreshRunsOnTheWire) {
    constexpr uint32_t kTotal = 150;
    const std::string both =
        InsertAdapterRow(7, "1.2.3.26", "") + InsertAdapterRow(8, "1.2.3.21", "");
    const std::map<std::string, std::string> config{{"Retransmission timeout", "0.2"}};
    ASSERT_TRUE(MakeAndStart([&] {
        ASSERT_TRUE(a_->Make(
            portA_, kB, portB_,
            both +
                InsertAdapterRow(10, "9.9.2", SourceParams(kB, kTotal, 4, 2, "0.0") + " (uint) 4"),
            config));
        ASSERT_TRUE(b_->Make(portB_, kA, portA_, both + InsertAdapterRow(10, "9.9.1", ""), config));
        for (Agent* agent : {a_.get(), b_.get()}) {
            WriteFile(agent->dir() / "key-uses", "2\n");
            WriteFile(agent->dir() / "tracing", "agent yes\n");
        }
    }));
    ASSERT_TRUE(WaitFor([&] { return Answered().size() >= kTotal; }, 120s))
        << Answered().size() << " of " << kTotal << "\n"
        << Logs();
    std::map<uint32_t, uint32_t> statuses;
    (void)Answered(&statuses);
    const std::map<uint32_t, int> executed = Executed();
    for (uint32_t n = 1; n <= kTotal; ++n) {
        EXPECT_EQ(statuses[n], 0u) << n;
        EXPECT_EQ(executed.count(n), 1u) << "request " << n << " never executed";
    }
    // 16 pairs of 3 messages each last for fewer than 50 messages a way: each
    // side sent refreshes, and the other took each one's keys for input.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n += 1;
        return n;
    };
    for (auto [from, to] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
        const size_t refreshes = count(from->Log(), "Lock adapter. Key Refresh Request (");
        EXPECT_GE(refreshes, 2u) << from->id();
        EXPECT_EQ(count(to->Log(), "Encryption: session with " + from->id() + " ready for input"),
                  1 + refreshes)
            << to->id();
    }
    EXPECT_EQ(a_->Stop(), 15);
    EXPECT_EQ(b_->Stop(), 15);
}

}  // namespace
