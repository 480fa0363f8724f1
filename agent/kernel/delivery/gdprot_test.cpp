#include "agent/kernel/delivery/gdprot.h"

#include <climits>

#include <gtest/gtest.h>

#include "agent/kernel/delivery/internal.h"
#include "tests/support/gdkit.h"

using namespace qor;
using namespace gdtest;

namespace {

TEST(GdArithmetic, RoundTripEstimateTruncatesTowardZero) {
    GDRtt rtt;
    const TimeVal global{60, 0};
    const TimeVal absent{300, 0};
    EXPECT_EQ(Str(GDRttTtl(rtt, global)), "60.0");  // no sample yet
    EXPECT_EQ(GDRttAbsence(rtt, absent), 300000u);
    const struct {
        int32_t sample;
        int32_t srtt;
        int32_t rttvar;
    } steps[] = {
        {2, 3, 1},    // first: srtt = rtt + 1, rttvar = srtt / 2
        {10, 3, 2},   // d = 7: 7 / 8 = 0, (7 - 1) / 4 = 1
        {0, 3, 2},    // d = -3: -3 / 8 = 0 (not -1), (3 - 2) / 4 = 0
        {3, 3, 2},    // d = 0: (0 - 2) / 4 = 0 (not -1)
        {-20, 1, 7},  // d = -23: -23 / 8 = -2 (not -3), (23 - 2) / 4 = 5
    };
    for (const auto& s : steps) {
        GDRttSample(&rtt, s.sample);
        EXPECT_EQ(rtt.srtt, s.srtt) << s.sample;
        EXPECT_EQ(rtt.rttvar, s.rttvar) << s.sample;
        EXPECT_FALSE(rtt.reset);
    }
    GDRtt first;
    GDRttSample(&first, 2);
    EXPECT_EQ(Str(GDRttTtl(first, global)), "60.0");        // max(3 + 4, 60)
    EXPECT_EQ(GDRttAbsence(first, absent), 300000u);        // max(32000 + 24000, 300000)
    EXPECT_EQ(Str(GDRttTtl(first, TimeVal{5, 0})), "7.0");  // srtt + 4 rttvar
    EXPECT_EQ(GDRttAbsence(first, TimeVal{1, 0}), 56000u);  // 32000 rttvar + 8000 srtt
    GDRtt huge;
    GDRttSample(&huge, INT32_MAX / 2);
    EXPECT_EQ(GDRttAbsence(huge, absent), static_cast<uint32_t>(INT32_MAX));
}

TEST(GdArithmetic, TimeoutsSaturateInsteadOfWrapping) {
    EXPECT_EQ(GDMilliseconds(TimeVal{60, 250000}), 60250);
    EXPECT_EQ(GDMilliseconds(TimeVal{3000000, 0}), INT32_MAX);  // 34 days
    // A TTL of 5 hours would go negative on its eighth try in 32 bits.
    int32_t t = GDMilliseconds(TimeVal{5 * 3600, 0});
    for (int i = 0; i < 7; ++i) t = GDDoubleTimeout(t);
    EXPECT_EQ(t, INT32_MAX);
    EXPECT_EQ(GDDoubleTimeout(1000), 2000);
}

TEST(GdArithmetic, CreateTimeMovesByTheClockDifference) {
    const struct {
        TimeVal create, sent, now;
        const char* moved;
    } rows[] = {
        {{100, 900000}, {200, 100000}, {150, 400000}, "51.200000"},  // the peer runs 49.7 s ahead
        {{10, 100000}, {20, 900000}, {30, 0}, "19.200000"},          // borrow: 30.0 - 20.9
        {{10, 600000}, {20, 0}, {29, 500000}, "20.100000"},          // carry: 10.6 + 9.5
        {{1, 0}, {100, 0}, {2, 0}, "0.000000"},                      // never before 0.0
    };
    for (const auto& r : rows) {
        const TimeVal t = GDCorrectCreateTime(r.create, r.sent, r.now);
        char text[32];
        snprintf(text, sizeof text, "%u.%06u", t.seconds, t.microseconds);
        EXPECT_STREQ(text, r.moved);
    }
}

TEST(GdArithmetic, HandledMeansBelowTheAcknowledgementWithinHalfTheRange) {
    const struct {
        TimeVal seq, ack;
        bool handled;
    } rows[] = {
        {{100, 0}, {100, 1}, true},
        {{100, 1}, {100, 1}, false},
        {{100, 5}, {101, 0}, true},
        {{101, 0}, {100, 9}, false},
        {{5, 0}, {0, 0}, false},                 // a fresh queue handles nothing
        {{UINT32_MAX, 0}, {3, 0}, true},         // across the wrap
        {{3, 0}, {3u + 2147483648u, 0}, false},  // more than 2^31 - 1 below
        {{3, 0}, {3u + 2147483647u, 0}, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GDReceiveIsMsgHandled(r.seq, r.ack), r.handled)
            << Str(r.seq) << " " << Str(r.ack);
}

TEST(GdArithmetic, HeaderShape) {
    GDHeader h;
    h.seq = {7, 3};
    h.count = 2;
    h.ack[0] = {1, 0};
    h.ack[1] = {2, 0};
    h.ack[2] = {3, 0};
    UniquePtr<ObjVal> list{GDFillHeader(h)};
    EXPECT_EQ(Str(list.get()),
              "((uint) 1(uint) 1(time) 7.000003(uint) 2(time) 1.000000(time) 2.000000"
              "(time) 3.000000(uint) 1)");
    GDHeader back;
    ASSERT_TRUE(GDHeaderRead(list.get(), &back));
    EXPECT_EQ(Str(back.seq), "7.3");
    EXPECT_EQ(Str(back.ack[2]), "3.0");
    ObjValShrink(list.get());
    EXPECT_FALSE(GDHeaderRead(list.get(), &back));  // seven items
    ObjValGrowInt(list.get(), 1);
    EXPECT_FALSE(GDHeaderRead(list.get(), &back));  // INT for UINT
    EXPECT_FALSE(GDHeaderRead(nullptr, &back));
}

class Protocol : public Layer {};

// Three requests in one second, answered in order: the acknowledgement moves
// along the outstanding numbers, and past the last one keeps its counter.
TEST_F(Protocol, NumbersAndAcknowledgements) {
    const uint32_t s = Second();
    for (int i = 0; i < 3; ++i) Ask(kGuarantyMinimal);
    Pump();
    ASSERT_EQ(g_sent.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Str(g_sent[i].header.seq), std::to_string(s) + "." + std::to_string(i));
        EXPECT_EQ(Str(g_sent[i].header.ack[1]), std::to_string(s) + ".0");  // MINIMAL
        EXPECT_EQ(g_sent[i].header.count, 0u);
    }
    const std::vector<std::string> acks = {std::to_string(s) + ".1", std::to_string(s) + ".2",
                                           std::to_string(s + 1) + ".2"};
    for (size_t i = 0; i < 3; ++i) {
        Receive(PeerReply(g_sent[i]), g_sent[i].header.seq, TimeVal{0, 0});
        // Taken when the reply reaches the requester, not before.
        EXPECT_EQ(Str(GDAckFor(kPeer, kGuarantyMinimal)),
                  i == 0 ? std::to_string(s) + ".0" : acks[i - 1]);
        Pump();
        EXPECT_EQ(Str(GDAckFor(kPeer, kGuarantyMinimal)), acks[i]) << i;
    }
    EXPECT_EQ(g_replies.size(), 3u);
    // A fourth in the same second lowers the acknowledgement to itself.
    Ask(kGuarantyMinimal);
    Pump();
    EXPECT_EQ(Str(g_sent[3].header.seq), std::to_string(s) + ".3");
    EXPECT_EQ(Str(g_sent[3].header.ack[1]), std::to_string(s) + ".3");
    // A new second starts a new count; the levels count apart.
    AddMs(1000);
    Ask(kGuarantyMinimal);
    Ask(kGuarantyNone);
    Pump();
    EXPECT_EQ(Str(g_sent[4].header.seq), std::to_string(s + 1) + ".0");
    EXPECT_EQ(Str(g_sent[5].header.seq), std::to_string(s + 1) + ".0");
    EXPECT_EQ(Str(g_sent[5].header.ack[1]), std::to_string(s) + ".3");
}

TEST_F(Protocol, OutOfOrderReplies) {
    const uint32_t s = Second();
    for (int i = 0; i < 3; ++i) Ask(kGuarantyGuaranteed);
    Pump();
    auto answer = [](size_t i) {
        Receive(PeerReply(g_sent[i]), g_sent[i].header.seq, TimeVal{0, 0});
        Pump();
        return Str(GDAckFor(kPeer, kGuarantyGuaranteed));
    };
    const std::string first = std::to_string(s) + ".0";
    EXPECT_EQ(answer(2), first);  // not the first outstanding: no move
    EXPECT_EQ(answer(1), first);
    EXPECT_EQ(answer(0), std::to_string(s + 1) + ".0");  // past the last one left
    EXPECT_EQ(GDOutstanding(kPeer, kGuarantyGuaranteed), 0u);
    EXPECT_EQ(g_replies.size(), 3u);
    EXPECT_TRUE(g_rows.empty());  // every stored request gone with its reply
    // An answer to a number no longer outstanding is a late copy: no effect.
    Receive(PeerReply(g_sent[1]), g_sent[1].header.seq, TimeVal{0, 0});
    Pump();
    EXPECT_EQ(g_replies.size(), 3u);
}

// Transmissions of a request the peer never answers, on the timeout T that
// doubles after each try.
TEST_F(Protocol, RetransmissionSchedule) {
    const uint64_t T = 2000;
    const struct {
        uint32_t level;
        size_t sends;
        bool timedOutReply;
    } rows[] = {
        {kGuarantyNone, 1, true},
        {kGuarantyMinimal, 8, true},
        {kGuarantyGuaranteed, 8, false},
    };
    for (const auto& r : rows) {
        g_sent.clear();
        g_order.clear();
        const uint64_t start = Ms();
        const uint32_t id = Ask(r.level, kPeer, static_cast<uint32_t>(T / 1000));
        Advance(300 * T);
        ASSERT_EQ(g_sent.size(), r.sends) << r.level;
        uint64_t due = 0;
        for (size_t i = 0; i < r.sends; ++i) {
            EXPECT_EQ(g_sent[i].at - start, due) << r.level << " try " << i;
            EXPECT_EQ(g_sent[i].header.count, i);
            due += T << i;
        }
        // The last try's timeout runs out at T * (2^n - 1).
        if (r.timedOutReply) {
            ASSERT_EQ(g_replies.size(), 1u) << r.level;
            EXPECT_EQ(MessageGetId(g_replies[0]), id);
            EXPECT_EQ(MessageGetType(g_replies[0]), kMessageReply);
            EXPECT_EQ(MessageReplyGetStatus(g_replies[0]), kReplyTimedOut);
            EXPECT_EQ(g_order.back(), "reply " + std::to_string(id));
            MessageDelete(g_replies[0]);
            g_replies.clear();
            // Given up, its number no longer holds the acknowledgement back.
            EXPECT_EQ(GDOutstanding(kPeer, r.level), 0u);
        } else {
            EXPECT_TRUE(g_replies.empty());
            EXPECT_EQ(GDRetransQueued(), 0u);  // out of memory
            ASSERT_EQ(g_rows.size(), 1u);      // still stored, with its last count
            UniquePtr<ObjVal> row{_ObjValCreate()};
            ObjValCpy(row.get(), g_rows.begin()->second.get());
            uint32_t count = 0;
            ObjValQueryUInt(row.get(), 2, &count);
            EXPECT_EQ(count, 7u);
            EXPECT_EQ(GDOutstanding(kPeer, kGuarantyGuaranteed), 1u);
        }
    }
    // Each try that ran out was logged.
    EXPECT_EQ(Events(65), 1u + 8u + 8u);
}

// A reply two seconds after the request went out gives the first sample.
TEST_F(Protocol, RoundTripSampleAndDefaultTtl) {
    Ask(kGuarantyMinimal);  // a zero time to live: the peer's default, which makes its record
    Pump();
    ASSERT_EQ(g_sent.size(), 1u);
    AddMs(2000);
    Receive(PeerReply(g_sent[0]), g_sent[0].header.seq, TimeVal{0, 0});
    GDRtt rtt;
    ASSERT_TRUE(GDAgentRtt(kPeer, &rtt));
    EXPECT_EQ(rtt.srtt, 3);
    EXPECT_EQ(rtt.rttvar, 1);
    // With a short global timeout the sample decides: 3 + 4 * 1 seconds.
    GDSetGlobalTtl(TimeVal{1, 0});
    Ask(kGuarantyMinimal);
    Pump();
    ASSERT_EQ(g_sent.size(), 2u);
    ObjValShrink(g_sent[1].list.get());
    EXPECT_EQ(Str(*MessageGetTimeToLive(g_sent[1].list.get())), "7.0");
    // An echoed count we never sent gives no sample.
    Receive(PeerReply(g_sent[1]), g_sent[1].header.seq, TimeVal{0, 0}, 3);
    ASSERT_TRUE(GDAgentRtt(kPeer, &rtt));
    EXPECT_EQ(rtt.srtt, 3);
    EXPECT_EQ(rtt.rttvar, 1);
}

TEST_F(Protocol, AbsentPeerResetsItsSession) {
    GDSetGlobalAbsent(TimeVal{20, 0});
    Ask(kGuarantyMinimal, kPeer, 1);  // tries run out at 1, 3, 7, 15, 31 ... s
    Advance(1000);                    // the first ran out: the detector starts
    EXPECT_TRUE(GDDetectorRunning(kPeer));
    Advance(19000);
    EXPECT_TRUE(g_resets.empty());
    Advance(1000);
    EXPECT_EQ(g_resets, std::vector<std::string>{kPeer});
    EXPECT_FALSE(GDDetectorRunning(kPeer));
    EXPECT_EQ(Events(80, kPeer), 1u);
    // Anything from the peer stops a running detector.
    Advance(20000);  // another try ran out meanwhile
    ASSERT_TRUE(GDDetectorRunning(kPeer));
    Receive(PeerRequest(77), TimeVal{Second(), 0}, TimeVal{Second(), 0});
    EXPECT_FALSE(GDDetectorRunning(kPeer));
}

}  // namespace

// A reloaded request of an earlier run may carry a number ahead of our clock:
// new numbers follow it, and the acknowledgement stays the first outstanding
// one (a peer would otherwise count the new requests as handled).
TEST_F(Protocol, NewNumbersFollowReloadedOnes) {
    const gd::Seq later{Second() + 5, 7};
    ASSERT_EQ(gd::GDSendAddSeqNr(kPeer, kGuarantyGuaranteed, later), 0);
    const gd::Seq fresh = gd::GDSendGetSeqNr(kPeer, kGuarantyGuaranteed);
    EXPECT_GT(fresh, later);
    EXPECT_EQ(gd::ackFor(kPeer, kGuarantyGuaranteed), later);
}
