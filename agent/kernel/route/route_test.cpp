#include "agent/kernel/route/route.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/connect/peerfold.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcppeer.h"
#include "tests/support/valuetext.h"

using namespace qor;
using qortest::LiveEngine;
using qortest::RawListener;
using qortest::RawPeer;
using qortest::Word;

namespace {

constexpr const char* kLocal = "12.1.1";

std::vector<std::string> g_delivered;

// The text form of a list, and of a list written as text.
std::string Text(const ObjVal* list) {
    return ObjValToString(list);
}
std::string Canon(const std::string& text) {
    UniquePtr<ObjVal> list{qortest::Parse(text)};
    return Text(list.get());
}

int Deliver(const char* origin, ObjVal* list) {
    g_delivered.push_back(std::string(origin) + " " + Text(list));
    return 0;
}

// A list with the trailer, as bytes of one frame.
std::string Trailed(const std::string& payload, const char* origin, const char* destination,
                    uint32_t command) {
    UniquePtr<ObjVal> list{qortest::Parse(payload)};
    ObjValGrowString(list.get(), origin);
    ObjValGrowString(list.get(), destination);
    ObjValGrowUInt(list.get(), command);
    return qortest::Frame(list.get());
}

std::string Open(const char* origin, const char* record) {
    return Trailed("()", origin, record, kRouteOpen);
}

// The print form of the next frame a raw peer reads ("" when none came).
std::string ReadList(RawPeer& peer, LiveEngine& live, int ms = 3000) {
    const std::string prefix = peer.Read(live, kTcpPrefixSize, ms);
    if (prefix.size() != kTcpPrefixSize) return "";
    const uint32_t length = GetBE32(reinterpret_cast<const uint8_t*>(prefix.data()) + 16);
    const std::string body = peer.Read(live, length);
    UniquePtr<ObjVal> list{_ObjValCreate()};
    if (body.size() != length || ObjValDecode(reinterpret_cast<const unsigned char*>(body.data()),
                                              body.size(), list.get()) == nullptr)
        return "";
    return Text(list.get());
}

std::string PrintOf(const std::string& payload, const char* origin, const char* destination,
                    uint32_t command) {
    UniquePtr<ObjVal> list{qortest::Parse(payload)};
    ObjValGrowString(list.get(), origin);
    ObjValGrowString(list.get(), destination);
    ObjValGrowUInt(list.get(), command);
    return Text(list.get());
}

ObjVal* Props(const std::string& name, int value) {
    return qortest::Parse("((string) \"" + name + "\" (objval) ((int) " + std::to_string(value) +
                          "))");
}

bool Logged(const std::vector<std::string>& events, const std::string& prefix) {
    for (const std::string& e : events)
        if (e.starts_with(prefix)) return true;
    return false;
}

class RouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        g_delivered.clear();
        TcpSetConnectSchedule(10, 100, 1000);
        ASSERT_EQ(RouteInit(), 0);
        ASSERT_EQ(RouteSetEngine(live.engine), 0);
        ASSERT_EQ(RouteSetLocal(kLocal), 0);
        ASSERT_EQ(RouteSetConnectTable(0), 0);
        ASSERT_EQ(RouteSetup(1, Deliver), 0);
        listenPort = qortest::FreePort();
        const std::string listen = "P:DEST_ANY:" + std::to_string(listenPort);
        ASSERT_EQ(RouteAddConnection(kRouteIncoming, "listen", "0", listen.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(RouteExit(), 0);
        TcpSetConnectSchedule(0, 0, 0);
        QORLogExit();
    }

    // An outgoing record for a peer at port (nobody need listen there).
    void AddPeer(const char* name, int port, int ipcheck = -1) {
        const std::string address = "A:127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(RouteAddConnection(kRouteOutgoing, name, "0", address.c_str()), 0);
        if (ipcheck >= 0) {
            UniquePtr<ObjVal> p{Props("ipcheck", ipcheck)};
            RouteConnectionPropertiesSet(kRouteOutgoing, name, p.get());
        }
    }
    // A raw peer that has connected to the listener and sent its OPEN.
    RawPeer Opened(const char* name, const char* from = "127.0.0.1") {
        RawPeer peer = RawPeer::Connect(listenPort, from);
        EXPECT_EQ(peer.Read(live, 4), Word(1));
        peer.Send(Word(1) + Open(name, kLocal));
        return peer;
    }

    LiveEngine live;
    int listenPort = 0;
};

TEST_F(RouteTest, LookupByAliasNameAndDefault) {
    AddPeer("12.1.1", 1);
    AddPeer("12.1.2", 2);
    AddPeer("12.1.5", 5);
    ASSERT_EQ(RouteAddAlias("default", "12.1.1"), 0);
    ASSERT_EQ(RouteAddAlias("12.1.9", "12.1.2"), 0);
    EXPECT_EQ(RouteAddAlias("12.1.9", "12.1.5"), kRouteExists);
    RouteConnection *via = nullptr, *r1 = nullptr, *r2 = nullptr, *r5 = nullptr;
    ASSERT_EQ(RouteFindHandler("12.1.1", &r1), 0);
    ASSERT_EQ(RouteFindHandler("12.1.2", &r2), 0);
    ASSERT_EQ(RouteFindHandler("12.1.5", &r5), 0);
    EXPECT_EQ(RouteFindHandler("12.1.9", &via), 0);
    EXPECT_EQ(via, r2);
    EXPECT_EQ(RouteFindHandler("12.1.7", &via), 0);
    EXPECT_EQ(via, r1);
    EXPECT_NE(r1, r5);

    ASSERT_EQ(RouteDeleteAlias("default", "12.1.1"), 0);
    EXPECT_EQ(RouteDeleteAlias("default", "12.1.1"), kRouteNotFound);
    EXPECT_EQ(RouteFindHandler("12.1.7", &via), kRouteNotFound);
    UniquePtr<ObjVal> list{qortest::Parse("((int) 1)")};
    EXPECT_EQ(RouteSend("12.1.7", list.get()), kRouteNoRoute);
    EXPECT_EQ(Text(list.get()), "((int) 1)");  // the caller's list is unchanged
}

TEST_F(RouteTest, HandshakeAndTrafficOverOneConnection) {
    AddPeer("12.1.2", qortest::FreePort());
    RawPeer peer = Opened("12.1.2");
    ASSERT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));
    EXPECT_EQ(RouteCount(kRouteOpening), 0);
    EXPECT_EQ(RouteStateOf(kRouteIncoming, "listen"), kRouteAccepting);

    peer.Send(Trailed("((objval) ((uint) 1) (string) \"sealed\")", "12.1.2", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 1; }));
    EXPECT_EQ(g_delivered[0], "12.1.2 " + Canon("((objval) ((uint) 1) (string) \"sealed\")"));

    // The answer goes back over the same connection.
    UniquePtr<ObjVal> answer{qortest::Parse("((string) \"answer\")")};
    EXPECT_EQ(RouteSend("12.1.2", answer.get()), 0);
    EXPECT_EQ(ReadList(peer, live), PrintOf("((string) \"answer\")", kLocal, "12.1.2", kRouteData));
    EXPECT_EQ(Text(answer.get()), "((string) \"answer\")");

    // A list without a trailer is refused; the connection stays.
    UniquePtr<ObjVal> untrailed{qortest::Parse("((string) \"a\" (string) \"b\" (int) 0)")};
    peer.Send(qortest::Frame(untrailed.get()));
    peer.Send(Trailed("((int) 2)", "12.1.2", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 2; }));
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "110/6/8:"));

    // Spoofed origins are dropped: our own name, and no agent name at all.
    peer.Send(Trailed("((int) 3)", kLocal, kLocal, kRouteData));
    peer.Send(Trailed("((int) 4)", "evil", kLocal, kRouteData));
    peer.Send(Trailed("((int) 5)", "12.1.2", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 3; }));
    EXPECT_EQ(g_delivered[2], "12.1.2 ((int) 5)");

    UniquePtr<ObjVal> props{_ObjValCreate()};
    RouteConnectionPropertiesGet(kRouteOutgoing, "12.1.2", props.get());
    EXPECT_EQ(Text(props.get()),
              Canon("((string) \"status\" (objval) ((string) \"Established\") (string) \"#recv\" "
                    "(objval) ((int) 5) (string) \"#send\" (objval) ((int) 1))"));
}

TEST_F(RouteTest, HandshakeRefusals) {
    AddPeer("12.1.2", qortest::FreePort());
    UniquePtr<ObjVal> quick{Props("openingtimeout", 300)};
    RouteConnectionPropertiesSet(kRouteDefaults, nullptr, quick.get());

    // An OPEN naming no configured peer: closed; the port keeps listening.
    RawPeer stranger = Opened("12.1.8");
    EXPECT_TRUE(stranger.Closed(live));
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "15/6/8:"));

    // Data before the OPEN ends the connection.
    RawPeer early = RawPeer::Connect(listenPort);
    early.Send(Word(1) + Trailed("((int) 1)", "12.1.2", kLocal, kRouteData));
    EXPECT_TRUE(early.Closed(live));
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "180/6/8:"));

    // The right name from the wrong host.
    RawPeer impostor = Opened("12.1.2", "127.0.0.2");
    EXPECT_TRUE(impostor.Closed(live));
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "182/4/8: Routing: 127.0.0.2 claims"));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.2"), kRouteClosed);
    EXPECT_EQ(RouteCount(kRouteOpening), 0);

    // ... which a record may allow (behind address translation).
    UniquePtr<ObjVal> off{Props("ipcheck", 0)};
    RouteConnectionPropertiesSet(kRouteOutgoing, "12.1.2", off.get());
    RawPeer translated = Opened("12.1.2", "127.0.0.2");
    EXPECT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));
}

// A connection must say OPEN first: anything else closes it at once (the
// opening timeout is not waited for), and what it makes the agent log is
// folded per peer.
TEST_F(RouteTest, AnythingButAnOpenFirstEndsTheConnection) {
    PeerEventFlush();
    qortest::Logged(kLogModuleRoute);
    const size_t traced = qortest::Traces().size();
    const std::string frames[] = {
        Trailed("((int) 1)", "12.1.2", kLocal, kRouteData),
        qortest::Frame(UniquePtr<ObjVal>{qortest::Parse("((int) 1)")}.get())};
    constexpr int kConnections = 6 * kFoldPerSecond;
    const uint32_t began = ClockMillis();
    for (int i = 0; i < kConnections; ++i) {
        RawPeer early = RawPeer::Connect(listenPort);
        early.Send(Word(1) + frames[i % 2] + frames[0]);
        ASSERT_TRUE(early.Closed(live)) << i;
    }
    EXPECT_EQ(RouteCount(kRouteOpening), 0);
    // One event per connection (the second frame is never read), each
    // logged or counted; what was counted stands in one record per kind.
    const size_t logged = qortest::Logged(kLogModuleRoute).size();
    const uint32_t seconds = (ClockMillis() - began) / 1000 + 1;
    PeerEventFlush();
    size_t folded = 0;
    const std::vector<std::string> traces = qortest::Traces();
    for (size_t i = traced; i < traces.size(); ++i) {
        unsigned long long times = 0;
        if (std::sscanf(traces[i].c_str(), "event %*d from 127.0.0.1 repeated %llu times",
                        &times) == 1)
            folded += times;
    }
    EXPECT_EQ(logged + folded, static_cast<size_t>(kConnections));
    EXPECT_LE(logged, 2u * kFoldPerSecond * seconds);
}

// Lists are taken only from the peer through which our own routes reach
// their origin, and only for destinations that are agent names.
TEST_F(RouteTest, ListsWeCouldNotAnswerAreDropped) {
    AddPeer("12.1.2", qortest::FreePort());
    AddPeer("12.1.3", qortest::FreePort());
    ASSERT_EQ(RouteAddAlias("default", "12.1.3"), 0);
    RawPeer peer = Opened("12.1.2");
    ASSERT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));
    struct Case {
        const char* origin;
        const char* destination;
        bool taken;
    };
    const Case cases[] = {
        {"12.1.2", kLocal, true},     // the peer itself
        {"12.1.50", kLocal, false},   // reached through the default route, another peer
        {"12.1.3", kLocal, false},    // a record of its own
        {"12.1.2", "12.1>2", false},  // no agent name: not relayed
        {"12.1.2", "default", false},
    };
    for (const Case& c : cases)
        peer.Send(Trailed("((int) 1)", c.origin, c.destination, kRouteData));
    peer.Send(Trailed("((int) 2)", "12.1.2", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 2; }));
    EXPECT_EQ(g_delivered, (std::vector<std::string>{"12.1.2 ((int) 1)", "12.1.2 ((int) 2)"}));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteClosed);  // nothing relayed
    EXPECT_EQ(RouteQueued("12.1>2"), 0);
    int dropped = 0;
    for (const std::string& e : qortest::Logged(kLogModuleRoute))
        dropped += e.starts_with("110/6/8:");
    EXPECT_EQ(dropped, 4);

    // An alias through the peer, or the default route through it, reaches it.
    ASSERT_EQ(RouteAddAlias("12.1.50", "12.1.2"), 0);
    peer.Send(Trailed("((int) 3)", "12.1.50", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 3; }));
    ASSERT_EQ(RouteDeleteAlias("default", "12.1.3"), 0);
    ASSERT_EQ(RouteAddAlias("default", "12.1.2"), 0);
    peer.Send(Trailed("((int) 4)", "12.1.60", kLocal, kRouteData));
    ASSERT_TRUE(live.Until([] { return g_delivered.size() == 4; }));
    EXPECT_EQ(g_delivered[3], "12.1.60 ((int) 4)");
}

TEST_F(RouteTest, OpenWhileEstablishedReplacesTheConnection) {
    AddPeer("12.1.2", qortest::FreePort());
    RawPeer first = Opened("12.1.2");
    ASSERT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));
    qortest::Logged(kLogModuleRoute);
    RawPeer second = Opened("12.1.2");
    EXPECT_TRUE(first.Closed(live));
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "183/4/0:"));
    UniquePtr<ObjVal> list{qortest::Parse("((int) 9)")};
    EXPECT_EQ(RouteSend("12.1.2", list.get()), 0);
    EXPECT_EQ(ReadList(second, live), PrintOf("((int) 9)", kLocal, "12.1.2", kRouteData));
}

// Sending to a closed record connects, says OPEN and then carries the lists;
// idle or told to CLOSE, the connection ends and the next send reconnects.
TEST_F(RouteTest, ConnectOnDemandIdleAndClose) {
    const int port = qortest::FreePort();
    RawListener peerSide(port);
    AddPeer("12.1.3", port);
    UniquePtr<ObjVal> idle{Props("idletimeout", 300)};
    RouteConnectionPropertiesSet(kRouteOutgoing, "12.1.3", idle.get());
    UniquePtr<ObjVal> list{qortest::Parse("((int) 1)")};
    EXPECT_EQ(RouteSend("12.1.3", list.get()), kRouteNotYet);
    RawPeer peer = peerSide.Accept(live);
    ASSERT_GE(peer.fd(), 0);
    EXPECT_EQ(peer.Read(live, 4), Word(1));
    EXPECT_EQ(ReadList(peer, live), PrintOf("()", kLocal, "12.1.3", kRouteOpen));
    ASSERT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteEstablished);
    EXPECT_EQ(RouteSend("12.1.3", list.get()), 0);
    EXPECT_EQ(ReadList(peer, live), PrintOf("((int) 1)", kLocal, "12.1.3", kRouteData));

    // Quiet for the idle time: closed.
    EXPECT_TRUE(peer.Closed(live, 2000));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteClosed);

    // Reconnects; then the peer says CLOSE and keeps its side open.
    EXPECT_EQ(RouteSend("12.1.3", list.get()), kRouteNotYet);
    RawPeer again = peerSide.Accept(live);
    ASSERT_GE(again.fd(), 0);
    EXPECT_EQ(again.Read(live, 4), Word(1));
    EXPECT_EQ(ReadList(again, live), PrintOf("()", kLocal, "12.1.3", kRouteOpen));
    again.Send(Word(1) + Trailed("()", "12.1.3", kLocal, kRouteClose));
    EXPECT_TRUE(again.Closed(live));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteClosed);
    EXPECT_EQ(RouteSend("12.1.3", list.get()), kRouteNotYet);
    RawPeer third = peerSide.Accept(live);
    EXPECT_GE(third.fd(), 0);
}

// Lists for a peer that is not up wait, ten at most, and go out in order
// once it is; a relay never goes back where the list came from.
TEST_F(RouteTest, RelayQueue) {
    AddPeer("12.1.2", qortest::FreePort());
    const int farPort = qortest::FreePort();
    AddPeer("12.1.3", farPort);
    RawPeer a = Opened("12.1.2");
    ASSERT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));

    for (int i = 0; i < 11; ++i)
        a.Send(Trailed("((int) " + std::to_string(i) + ")", "12.1.2", "12.1.3", kRouteData));
    ASSERT_TRUE(live.Until([] { return RouteQueued("12.1.3") == 10; }));
    live.For(50);
    EXPECT_EQ(RouteQueued("12.1.3"), 10);

    RawListener farSide(farPort);
    RawPeer c = farSide.Accept(live);
    ASSERT_GE(c.fd(), 0);
    EXPECT_EQ(c.Read(live, 4), Word(1));
    EXPECT_EQ(ReadList(c, live), PrintOf("()", kLocal, "12.1.3", kRouteOpen));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ReadList(c, live),
                  PrintOf("((int) " + std::to_string(i) + ")", "12.1.2", "12.1.3", kRouteData));
    EXPECT_EQ(ReadList(c, live, 100), "");  // exactly once
    EXPECT_EQ(RouteQueued("12.1.3"), 0);

    // The default route leads back to the sender: dropped, not bounced.
    ASSERT_EQ(RouteAddAlias("default", "12.1.2"), 0);
    qortest::Logged(kLogModuleRoute);
    a.Send(Trailed("((int) 99)", "12.1.2", "12.1.77", kRouteData));
    ASSERT_TRUE(live.Until([] { return Logged(qortest::Logged(kLogModuleRoute), "10/6/8:"); }));
    EXPECT_EQ(ReadList(a, live, 100), "");

    // Behind a default route to a peer that is not up, every destination
    // text gets a queue: all of them together stay bounded.
    AddPeer("12.1.4", qortest::FreePort());
    ASSERT_EQ(RouteDeleteAlias("default", "12.1.2"), 0);
    ASSERT_EQ(RouteAddAlias("default", "12.1.4"), 0);
    const int destinations = kRouteRelayTotal / kRouteRelayQueue + 1;
    std::string bytes;
    for (int d = 0; d < destinations; ++d)
        for (int i = 0; i < kRouteRelayQueue; ++i)
            bytes +=
                Trailed("((int) 1)", "12.1.2", ("12.2." + std::to_string(d)).c_str(), kRouteData);
    a.Send(bytes);
    const auto queued = [&] {
        int total = 0;
        for (int d = 0; d < destinations; ++d)
            total += RouteQueued(("12.2." + std::to_string(d)).c_str());
        return total;
    };
    ASSERT_TRUE(live.Until([&] { return queued() == kRouteRelayTotal; }));
    live.For(50);
    EXPECT_EQ(queued(), kRouteRelayTotal);
}

// Two agents opening to each other at once keep the connection opened by
// the lower id.
TEST_F(RouteTest, SimultaneousOpenKeepsTheLowerIdsConnection) {
    const int port = qortest::FreePort();
    RawListener peerSide(port);
    AddPeer("12.1.2", port);
    UniquePtr<ObjVal> list{qortest::Parse("((int) 1)")};
    EXPECT_EQ(RouteSend("12.1.2", list.get()), kRouteNotYet);
    RawPeer ours = peerSide.Accept(live);
    ASSERT_TRUE(
        live.Until([] { return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished; }));
    // The peer's own connection arrives now: ours (12.1.1 < 12.1.2) wins.
    RawPeer theirs = Opened("12.1.2");
    EXPECT_TRUE(theirs.Closed(live));
    EXPECT_TRUE(Logged(qortest::Logged(kLogModuleRoute), "75/6/4:"));
    EXPECT_EQ(RouteSend("12.1.2", list.get()), 0);
    EXPECT_EQ(ours.Read(live, 4), Word(1));
    EXPECT_EQ(ReadList(ours, live), PrintOf("()", kLocal, "12.1.2", kRouteOpen));
    EXPECT_EQ(ReadList(ours, live), PrintOf("((int) 1)", kLocal, "12.1.2", kRouteData));

    // Seen from the higher id, the lower id's connection is adopted.
    RouteSetLocal("12.1.9");
    RawPeer lower = Opened("12.1.2");
    EXPECT_TRUE(ours.Closed(live));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.2"), kRouteEstablished);
}

TEST_F(RouteTest, AcceptedConnectionsWaitingForOpenAreBounded) {
    std::vector<RawPeer> silent;
    for (int i = 0; i < kRouteOpeningCap + 1; ++i) {
        silent.push_back(RawPeer::Connect(listenPort));
        const int waiting = std::min(i + 1, kRouteOpeningCap);
        ASSERT_TRUE(live.Until([&] { return RouteCount(kRouteOpening) == waiting; }));
    }
    // The oldest went to make room.
    EXPECT_TRUE(silent[0].Closed(live));
    EXPECT_EQ(RouteCount(kRouteOpening), kRouteOpeningCap);
}

void Noted(const char* destination, int level, void* data, int status) {
    static_cast<std::vector<std::string>*>(data)->push_back(
        std::string(destination) + " " + std::to_string(level) + " " + std::to_string(status));
}

TEST_F(RouteTest, NotificationsAndProperties) {
    AddPeer("12.1.2", qortest::FreePort());
    ASSERT_EQ(RouteAddAlias("default", "12.1.2"), 0);
    std::vector<std::string> seen;
    EXPECT_EQ(RouteSetNotifyEstablished("12.1.2", Noted, &seen), 0);
    EXPECT_EQ(RouteSetNotifyEstablished("12.1.40", Noted, &seen), 0);  // through "default"
    EXPECT_EQ(RouteSetNotifyClosed("12.1.2", Noted, &seen), 0);        // not up: at once
    RouteDeleteAlias("default", "12.1.2");
    EXPECT_EQ(RouteSetNotifyEstablished("12.1.66", Noted, &seen), 0);  // no route
    RouteAddAlias("default", "12.1.2");
    EXPECT_EQ(seen, (std::vector<std::string>{"12.1.2 1 0", "12.1.66 0 30"}));
    seen.clear();
    RawPeer peer = Opened("12.1.2");
    ASSERT_TRUE(live.Until([&] { return seen.size() == 2; }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"12.1.2 0 0", "12.1.40 0 0"}));
    seen.clear();
    EXPECT_EQ(RouteSetNotifyClosed("12.1.2", Noted, &seen), 0);
    peer.Close();
    ASSERT_TRUE(live.Until([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], "12.1.2 1 0");

    // The defaults show the address check on; odd shapes change nothing.
    UniquePtr<ObjVal> odd{qortest::Parse(
        "((string) \"idletimeout\" (int) 5 (string) \"openingtimeout\" (objval) ((string) \"x\") "
        "(int) 3 (string) \"idletimeout\" (string) \"idletimeout\" (objval) ((int) 700))")};
    RouteConnectionPropertiesSet(kRouteDefaults, nullptr, odd.get());
    UniquePtr<ObjVal> defaults{_ObjValCreate()};
    RouteConnectionPropertiesGet(kRouteDefaults, nullptr, defaults.get());
    EXPECT_EQ(
        Text(defaults.get()),
        Canon("((string) \"idletimeout\" (objval) ((int) 700) (string) \"openingtimeout\" (objval) "
              "((int) 30000) (string) \"ipcheck\" (objval) ((int) 1))"));
}

// A peer that stops reading is held, not dropped: past the output limit our
// sends to it are refused, relayed lists for it wait in order and so does a
// notification asked meanwhile. Once it reads again, all of it follows over
// the same connection.
TEST_F(RouteTest, PeerThatStopsReadingIsHeldUntilItReadsAgain) {
    TcpSetOutputLimits(64u << 10, 60000);
    AddPeer("12.1.2", qortest::FreePort());
    AddPeer("12.1.3", qortest::FreePort());
    RawPeer slow = Opened("12.1.3");
    RawPeer a = Opened("12.1.2");
    ASSERT_TRUE(live.Until([] {
        return RouteStateOf(kRouteOutgoing, "12.1.2") == kRouteEstablished &&
               RouteStateOf(kRouteOutgoing, "12.1.3") == kRouteEstablished;
    }));

    UniquePtr<ObjVal> big{_ObjValCreate()};
    ObjValGrowString(big.get(), std::string(60000, 'x').c_str());
    const std::string bigText = PrintOf(Text(big.get()), kLocal, "12.1.3", kRouteData);
    int result = 0;
    int sent = 0;
    while (sent < 1000 && (result = RouteSend("12.1.3", big.get())) == 0) ++sent;
    ASSERT_EQ(result, kRouteBusy) << "after " << sent;
    EXPECT_EQ(RouteSend("12.1.3", big.get()), kRouteBusy);
    for (int i = 0; i < 3; ++i)
        a.Send(Trailed("((int) " + std::to_string(i) + ")", "12.1.2", "12.1.3", kRouteData));
    ASSERT_TRUE(live.Until([] { return RouteQueued("12.1.3") == 3; }));
    std::vector<std::string> seen;
    EXPECT_EQ(RouteSetNotifyEstablished("12.1.3", Noted, &seen), 0);
    live.For(50);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteEstablished);

    for (int i = 0; i < sent; ++i) ASSERT_EQ(ReadList(slow, live, 10000), bigText) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadList(slow, live),
                  PrintOf("((int) " + std::to_string(i) + ")", "12.1.2", "12.1.3", kRouteData));
    EXPECT_EQ(seen, std::vector<std::string>{"12.1.3 0 0"});
    EXPECT_EQ(RouteQueued("12.1.3"), 0);
    UniquePtr<ObjVal> small{qortest::Parse("((int) 7)")};
    EXPECT_EQ(RouteSend("12.1.3", small.get()), 0);
    EXPECT_EQ(ReadList(slow, live), PrintOf("((int) 7)", kLocal, "12.1.3", kRouteData));
    EXPECT_EQ(RouteStateOf(kRouteOutgoing, "12.1.3"), kRouteEstablished);
    TcpSetOutputLimits(0, 0);
}

TEST(RouteNames, TrailerAndAgentNames) {
    UniquePtr<ObjVal> good{
        qortest::Parse("((int) 1 (string) \"12.1.1\" (string) \"12.1.2\" (uint) 0)")};
    const char* origin = nullptr;
    const char* destination = nullptr;
    uint32_t command = 9;
    EXPECT_EQ(RouteCheckTrailer(good.get(), &origin, &destination, &command), 0);
    EXPECT_STREQ(origin, "12.1.1");
    EXPECT_STREQ(destination, "12.1.2");
    EXPECT_EQ(command, 0u);
    for (const char* bad :
         {"()", "((string) \"a\" (uint) 1)", "((string) \"a\" (string) \"b\" (int) 1)",
          "((uint) 1 (string) \"b\" (uint) 1)"}) {
        UniquePtr<ObjVal> list{qortest::Parse(bad)};
        EXPECT_EQ(RouteCheckTrailer(list.get(), nullptr, nullptr, nullptr), kRouteBadTrailer)
            << bad;
    }
    EXPECT_TRUE(RouteIsAgentName("12.1.5"));
    EXPECT_TRUE(RouteIsAgentName("7"));
    for (const char* bad : {"", "12..1", "12.1.", ".12", "012.1.1", "12.a", "99999999999.1"})
        EXPECT_FALSE(RouteIsAgentName(bad)) << bad;
    EXPECT_STREQ(RouteStateName(10), "Accept Error");
    EXPECT_STREQ(RouteStateName(12), "Unknown");
}

}  // namespace
