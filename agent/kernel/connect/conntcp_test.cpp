#include "agent/kernel/connect/conntcp.h"

#include <algorithm>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/connect.h"
#include "foundation/values/octstr.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcppeer.h"
#include "tests/support/valuetext.h"

using namespace qor;
using qortest::Frame;
using qortest::LiveEngine;
using qortest::RawPeer;
using qortest::Word;

namespace {

// One user of the protocol: its slot and what its callbacks saw.
struct User {
    Connection* conn = nullptr;
    int established = 0;
    int closed = 0;
    int drained = 0;
    std::vector<int> exceptions;
    std::vector<std::string> received;
    std::string bytes;
    // A listening user keeps its accepted connections here; its slot then
    // names the next waiting connection (Rearm), as routing does.
    bool listening = false;
    std::string address;
    std::vector<Connection*> accepted;
};

int OnEstablished(void* user, Connection* conn) {
    auto* u = static_cast<User*>(user);
    ++u->established;
    if (u->listening) u->accepted.push_back(conn);
    return 0;
}
int OnReceive(void* user, Connection*, ConnectionData* data) {
    static_cast<User*>(user)->received.push_back(qortest::Print(data->list));
    return 0;
}
int OnBytes(void* user, Connection*, const unsigned char* bytes, size_t length) {
    static_cast<User*>(user)->bytes.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
}
int OnClosed(void* user, Connection* conn) {
    auto* u = static_cast<User*>(user);
    ++u->closed;
    std::erase(u->accepted, conn);
    return 0;
}
int OnDrained(void* user, Connection*) {
    ++static_cast<User*>(user)->drained;
    return 0;
}
int OnException(void* user, int kind) {
    static_cast<User*>(user)->exceptions.push_back(kind);
    return 0;
}

// A list whose binary form is exactly n bytes (n >= 20, a multiple of 4):
// one byte string.
ObjVal* ListOfSize(size_t n) {
    ObjVal* list = _ObjValCreate();
    std::string data(n - 20, 'x');
    UniquePtr<Octstr> o{OctstrSetData(nullptr, data.data(), static_cast<int32_t>(data.size()))};
    ObjValGrowOctstr(list, o.get());
    EXPECT_EQ(ObjValEncodeSize(list), n);
    return list;
}

class TcpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        TcpSetConnectSchedule(10, 100, 1000);
        handle = ProtocolOpen(kProtocolTcp);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        for (User* u : users) {
            for (Connection* c : std::vector<Connection*>(u->accepted)) (void)TCPIPClose(c);
            if (u->conn != nullptr) {
                if (TCPIPClose(u->conn) != 0) (void)ConnectionCancelConnect(handle, u->conn);
            }
        }
        EXPECT_EQ(ProtocolClose(handle), 0);
        TcpSetConnectSchedule(0, 0, 0);
        TcpSetOutputLimits(0, 0);
        QORLogExit();
    }

    // Listens at P:<host>:port, waiting again after every accept.
    User& Listen(int port, const std::string& host = "127.0.0.1") {
        User& u = Track();
        u.address = "P:" + host + ":" + std::to_string(port);
        u.listening = true;
        EXPECT_EQ(ConnectionConnect(handle, live.engine, &u.conn, u.address.c_str(), OnEstablished,
                                    OnReceive, OnClosed, OnException, &u),
                  0);
        return u;
    }
    User& Dial(int port, const std::string& host = "127.0.0.1") {
        User& u = Track();
        u.address = "A:" + host + ":" + std::to_string(port);
        EXPECT_EQ(ConnectionConnect(handle, live.engine, &u.conn, u.address.c_str(), OnEstablished,
                                    OnReceive, OnClosed, OnException, &u),
                  0);
        return u;
    }
    User& Track() {
        owned.push_back(std::make_unique<User>());
        users.push_back(owned.back().get());
        return *owned.back();
    }
    // Waits for the next peer on the same port; the accepted connection
    // stays in `accepted` (its slot no longer names it).
    void Rearm(User& u) {
        EXPECT_EQ(ConnectionConnect(handle, live.engine, &u.conn, u.address.c_str(), OnEstablished,
                                    OnReceive, OnClosed, OnException, &u),
                  0);
    }

    LiveEngine live;
    ProtocolHandle* handle = nullptr;
    std::vector<std::unique_ptr<User>> owned;
    std::vector<User*> users;
};

TEST_F(TcpTest, TwoEndsGreetAndExchangeLists) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    User& client = Dial(port);
    ASSERT_TRUE(live.Until([&] { return client.established == 1 && server.established == 1; }));
    ASSERT_EQ(server.accepted.size(), 1u);
    const std::vector<std::string> events = qortest::Logged(kLogModuleTcp);
    EXPECT_EQ(events, std::vector<std::string>{"1110/6/0: TCP: connected to 127.0.0.1:" +
                                               std::to_string(port)});

    UniquePtr<ObjVal> hello{qortest::Parse("((string) \"hello\" (uint) 7)")};
    EXPECT_EQ(TCPIPSend(client.conn, hello.get()), 0);
    EXPECT_EQ(TCPIPSend(server.accepted[0], hello.get()), 0);
    ASSERT_TRUE(
        live.Until([&] { return client.received.size() == 1 && server.received.size() == 1; }));
    EXPECT_EQ(server.received[0], qortest::Print(hello.get()));

    // A close runs the closed callback on both sides and nulls the slot.
    Connection* c = client.conn;
    EXPECT_EQ(ConnectionClose(handle, c), 0);
    EXPECT_EQ(client.conn, nullptr);
    EXPECT_EQ(client.closed, 1);
    ASSERT_TRUE(live.Until([&] { return server.closed == 1; }));
    EXPECT_TRUE(server.accepted.empty());
}

// Peers that connect all at once wait in the listener's backlog until the
// agent accepts them, not in the kernel's retries of refused handshakes.
TEST_F(TcpTest, ABurstOfConnectsCompletesWithoutTheAgent) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    ASSERT_TRUE(live.Until([&] { return server.conn != nullptr; }));
    constexpr int kBurst = 64;
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
    }
    // The engine does not run: only the kernel completes handshakes now. A
    // refused one is retried a second later at the earliest; these are all
    // done long before that.
    std::vector<pollfd> polls;
    for (const int fd : fds) polls.push_back(pollfd{fd, POLLOUT, 0});
    int done = 0;
    for (int round = 0; round < 20 && done < kBurst; ++round) {
        (void)poll(polls.data(), polls.size(), 10);
        done = 0;
        for (const pollfd& p : polls) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if ((p.revents & POLLOUT) != 0 && error == 0) ++done;
        }
    }
    EXPECT_EQ(done, kBurst);
    for (const int fd : fds) close(fd);
}

TEST_F(TcpTest, GoldenBytesOnTheWire) {
    // Accepting side: the greeting first.
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    EXPECT_EQ(peer.Read(live, 4), std::string("\0\0\0\1", 4));
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));

    // A list as sent: the 20-byte prefix and the binary form, exactly.
    UniquePtr<ObjVal> open{qortest::Parse("((string) \"12.1.1\" (string) \"12.1.2\" (uint) 1)")};
    EXPECT_EQ(TCPIPSend(server.accepted[0], open.get()), 0);
    const std::string expected =
        Word(5) + Word(1) + Word(0) + Word(2) + Word(52) +  // prefix: [UINT 52]
        Word(5) + Word(3) + Word(0) +                       // list of three, no class
        Word(6) + Word(7) + std::string("12.1.1\0\0", 8) +  // STRING with its NUL, padded
        Word(6) + Word(7) + std::string("12.1.2\0\0", 8) +  //
        Word(2) + Word(1);                                  // UINT 1
    EXPECT_EQ(expected.size(), 72u);
    EXPECT_EQ(peer.Read(live, expected.size()), expected);
}

// Each malformed stream arrives on a fresh connection to a listener that
// keeps serving; good frames before the fault are delivered.
TEST_F(TcpTest, FramingTable) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    UniquePtr<ObjVal> small{qortest::Parse("((int) 42)")};
    const std::string good = Frame(small.get());
    UniquePtr<ObjVal> max{ListOfSize(65536)};
    std::string bodyOfTwo = Frame(small.get());
    bodyOfTwo[19] = 16;  // L says 16: the list of 12 and 4 stray bytes
    bodyOfTwo += "abcd";

    struct Case {
        const char* name;
        std::string bytes;
        size_t frames;
        bool closes;
    };
    const Case cases[] = {
        {"greeting 7 counts as 1", Word(7) + good, 1, false},
        {"largest frame", Word(1) + Frame(max.get()), 1, false},
        {"length 65537", Word(1) + Word(5) + Word(1) + Word(0) + Word(2) + Word(65537), 0, true},
        {"length 0", Word(1) + Word(5) + Word(1) + Word(0) + Word(2) + Word(0), 0, true},
        {"marker 4", Word(1) + Word(4) + good.substr(4), 0, true},
        {"class flag 1", Word(1) + good.substr(0, 8) + Word(1) + good.substr(12), 0, true},
        {"body not a list",
         Word(1) + Word(5) + Word(1) + Word(0) + Word(2) + Word(8) + Word(5) + Word(9), 0, true},
        {"stray bytes after the list", Word(1) + bodyOfTwo, 0, true},
        {"good, then a bad prefix", Word(1) + good + Word(3) + good.substr(4), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.received.clear();
        const size_t before = server.accepted.size();
        RawPeer peer = RawPeer::Connect(port);
        ASSERT_TRUE(live.Until([&] { return server.accepted.size() == before + 1; }));
        Rearm(server);
        peer.Send(c.bytes);
        if (c.closes) {
            EXPECT_TRUE(peer.Closed(live));
            EXPECT_FALSE(qortest::Logged(kLogModuleTcp).empty());
        } else {
            live.Until([&] { return server.received.size() >= c.frames; });
        }
        EXPECT_EQ(server.received.size(), c.frames);
        peer.Close();
        live.Until([&] { return server.accepted.size() == before; });
    }
}

TEST_F(TcpTest, FrameInPiecesGivesOneList) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    UniquePtr<ObjVal> list{qortest::Parse("((string) \"a longer text in five pieces\" (int) -3)")};
    const std::string bytes = Word(1) + Frame(list.get());
    // Greeting and prefix in three pieces, the body in five.
    const size_t cuts[] = {0, 3, 13, 24, 30, 38, 46, bytes.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        peer.Send(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]));
        live.For(5);
        EXPECT_EQ(server.received.size(), i + 2 == std::size(cuts) ? 1u : 0u);
    }
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0], qortest::Print(list.get()));
}

// A peer that stops in the middle of a frame holds up nobody.
TEST_F(TcpTest, StalledPeerDoesNotBlockOthers) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer staller = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Rearm(server);
    UniquePtr<ObjVal> list{qortest::Parse("((string) \"x\")")};
    staller.Send(Word(1) + Frame(list.get()).substr(0, 22));  // prefix and 2 body bytes

    User& client = Dial(port);
    ASSERT_TRUE(live.Until([&] { return client.established == 1 && server.accepted.size() == 2; }));
    EXPECT_EQ(TCPIPSend(client.conn, list.get()), 0);
    EXPECT_TRUE(live.Until([&] { return server.received.size() == 1; }, 1000));
    EXPECT_EQ(TCPIPSend(server.accepted[1], list.get()), 0);
    EXPECT_TRUE(live.Until([&] { return client.received.size() == 1; }, 1000));
}

// A peer that never reads: sends queue up to the bound, then the connection
// closes as a send failure; other connections are served throughout.
TEST_F(TcpTest, PeerThatNeverReads) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer sink = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Rearm(server);
    Connection* toSink = server.accepted[0];
    User& client = Dial(port);
    ASSERT_TRUE(live.Until([&] { return client.established == 1; }));

    UniquePtr<ObjVal> big{ListOfSize(65536)};
    UniquePtr<ObjVal> ping{qortest::Parse("((int) 1)")};
    int result = 0;
    size_t sent = 0;
    while (sent < 10u << 20 && result == 0) {
        result = TCPIPSend(toSink, big.get());
        sent += 65556;
        // Meanwhile the other connection works.
        if (result == 0 && sent % (1u << 20) < 65556) {
            const size_t seen = server.received.size();
            EXPECT_EQ(TCPIPSend(client.conn, ping.get()), 0);
            EXPECT_TRUE(live.Until([&] { return server.received.size() == seen + 1; }, 1000));
        }
    }
    EXPECT_EQ(result, kTcpSend);
    EXPECT_EQ(server.closed, 1);
    EXPECT_LT(sent, 10u << 20) << "closed at the output limit, not after everything was sent";
    EXPECT_FALSE(qortest::Logged(kLogModuleTcp).empty());

    // With room to spare but no progress, the stall time closes it.
    TcpSetOutputLimits(64u << 20, 200);
    Rearm(server);
    RawPeer sink2 = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 2; }));
    Connection* toSink2 = server.accepted[1];
    while (TcpPendingOutput(toSink2) == 0) ASSERT_EQ(TCPIPSend(toSink2, big.get()), 0);
    EXPECT_TRUE(live.Until([&] { return server.closed == 2; }, 2000));
}

// A user that hears of the drain keeps its connection to a peer that stops
// reading: sends past the limit are refused, nothing is lost or cut, and
// once the peer reads again the drain is told (once) and sends go out again.
TEST_F(TcpTest, PeerThatStopsReadingAndReadsAgain) {
    constexpr size_t kLimit = 256u << 10;
    TcpSetOutputLimits(kLimit, 60000);
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer sink = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Rearm(server);
    Connection* toSink = server.accepted[0];
    ASSERT_EQ(ConnectionSetDrained(handle, toSink, OnDrained), 0);

    UniquePtr<ObjVal> big{ListOfSize(65536)};
    const size_t frame = kTcpPrefixSize + 65536;
    int result = 0;
    size_t taken = 0;
    while (taken < 256 && (result = TCPIPSend(toSink, big.get())) == 0) ++taken;
    ASSERT_EQ(result, kTcpFull) << "the socket took " << taken << " frames";
    EXPECT_LE(TcpPendingOutput(toSink), kLimit);
    EXPECT_EQ(TCPIPSend(toSink, big.get()), kTcpFull);
    live.For(50);
    EXPECT_EQ(server.drained, 0);
    EXPECT_EQ(server.closed, 0);

    // Reading again: every frame taken arrives whole, the drain is told once.
    const std::string got = sink.Read(live, 4 + taken * frame, 10000);
    ASSERT_EQ(got.size(), 4 + taken * frame);
    for (size_t i = 0; i < taken; ++i)
        EXPECT_EQ(GetBE32(reinterpret_cast<const uint8_t*>(got.data()) + 4 + i * frame + 16),
                  65536u);
    ASSERT_TRUE(live.Until([&] { return server.drained == 1; }));
    EXPECT_EQ(TCPIPSend(toSink, big.get()), 0);
    EXPECT_EQ(sink.Read(live, frame).size(), frame);
    live.For(50);
    EXPECT_EQ(server.drained, 1);
    EXPECT_EQ(server.closed, 0);
    EXPECT_TRUE(qortest::Logged(kLogModuleTcp).empty());
}

TEST_F(TcpTest, OverlongListIsRefusedAndTheConnectionStays) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    User& client = Dial(port);
    ASSERT_TRUE(live.Until([&] { return client.established == 1 && server.accepted.size() == 1; }));
    UniquePtr<ObjVal> tooBig{ListOfSize(65540)};
    UniquePtr<ObjVal> max{ListOfSize(65536)};
    EXPECT_EQ(TCPIPSend(client.conn, tooBig.get()), kTcpTooLong);
    EXPECT_EQ(qortest::Logged(kLogModuleTcp).back().substr(0, 7), "20/6/4:");
    EXPECT_EQ(TCPIPSend(client.conn, max.get()), 0);
    EXPECT_TRUE(live.Until([&] { return server.received.size() == 1; }));
    EXPECT_EQ(client.closed, 0);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(TcpTest, ConnectToAClosedPortReportsOnceThenGivesUp) {
    TcpSetConnectSchedule(10, 30, 1000);
    const int port = qortest::FreePort();
    const double cpu = CpuSeconds();
    User& client = Dial(port);
    ASSERT_TRUE(live.Until([&] { return !client.exceptions.empty(); }));
    EXPECT_LT(CpuSeconds() - cpu, 0.15);  // the tries wait in the engine, never spin
    EXPECT_EQ(client.exceptions, std::vector<int>{CONN_EXC_CONNECT});
    EXPECT_EQ(client.conn, nullptr);
    std::vector<std::string> events = qortest::Logged(kLogModuleTcp);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("215/6/8:"); }),
              1);

    // A success in between makes the next failure worth reporting again.
    User& server = Listen(port);
    User& ok = Dial(port);
    ASSERT_TRUE(live.Until([&] { return ok.established == 1; }));
    (void)server;
    qortest::Logged(kLogModuleTcp);
    User& again = Dial(qortest::FreePort());
    ASSERT_TRUE(live.Until([&] { return !again.exceptions.empty(); }));
    events = qortest::Logged(kLogModuleTcp);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("215/6/8:"); }),
              1);
}

TEST_F(TcpTest, CancelStopsTheTries) {
    const int port = qortest::FreePort();
    User& client = Dial(port);
    live.For(30);
    Connection* c = client.conn;
    EXPECT_EQ(ConnectionCancelConnect(handle, c), 0);
    EXPECT_EQ(client.conn, nullptr);
    User& server = Listen(port);
    live.For(100);
    EXPECT_EQ(server.established, 0);  // no late try connected
    EXPECT_TRUE(client.exceptions.empty());

    // A listen wait is cancelled through its port; a stranger's cancel fails.
    Connection* waiting = server.conn;
    EXPECT_EQ(ConnectionCancelConnect(handle, waiting), 0);
    EXPECT_EQ(server.conn, nullptr);
    User& second = Listen(port);
    EXPECT_NE(second.conn, nullptr);
    Connection* another = nullptr;
    EXPECT_EQ(ConnectionConnect(handle, live.engine, &another,
                                ("P:DEST_ANY:" + std::to_string(port)).c_str(), OnEstablished,
                                OnReceive, OnClosed, OnException, &second),
              kTcpBusy);
    EXPECT_EQ(another, nullptr);
}

// Between tries the engine still has the phase's placeholder to watch: an
// agent whose only business is a connect does not run out of sockets.
TEST_F(TcpTest, AConnectPhaseKeepsTheEngineBusy) {
    Engine* engine = nullptr;
    ASSERT_EQ(EngineCreateEngine(&engine), 0);
    User u;
    const std::string address = "A:127.0.0.1:" + std::to_string(qortest::FreePort());
    ASSERT_EQ(ConnectionConnect(handle, engine, &u.conn, address.c_str(), OnEstablished, OnReceive,
                                OnClosed, OnException, &u),
              0);
    ASSERT_EQ(EngineStartEngine(engine), 0);
    EXPECT_EQ(EngineWaitHandleEvents(engine, 30), kEngineTimeout);  // no timer runs here
    EXPECT_EQ(ConnectionCancelConnect(handle, u.conn), 0);
    EXPECT_EQ(EngineWaitHandleEvents(engine, 30), kEngineEmpty);
    EngineStopEngine(engine);
    EXPECT_EQ(EngineDeleteEngine(&engine), 0);
}

TEST_F(TcpTest, HostBoundListenerTakesItsHostOnly) {
    const int port = qortest::FreePort();
    User& server = Listen(port, "127.0.0.1");
    RawPeer stranger = RawPeer::Connect(port, "127.0.0.2");
    EXPECT_TRUE(stranger.Closed(live));
    EXPECT_EQ(server.established, 0);
    RawPeer local = RawPeer::Connect(port, "127.0.0.1");
    EXPECT_TRUE(live.Until([&] { return server.established == 1; }));
}

TEST_F(TcpTest, PeerCheck) {
    const int port = qortest::FreePort();
    User& server = Listen(port, "DEST_ANY");
    RawPeer near = RawPeer::Connect(port, "127.0.0.1");
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Rearm(server);
    RawPeer far = RawPeer::Connect(port, "127.0.0.2");
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 2; }));
    char name[256];
    const std::string expected = "A:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(ConnectionHasValidPeer(handle, server.accepted[0], expected.c_str(), name), 1);
    EXPECT_STREQ(name, "127.0.0.1");
    EXPECT_EQ(ConnectionHasValidPeer(handle, server.accepted[1], expected.c_str(), name), 0);
    EXPECT_STREQ(name, "127.0.0.2");
    Rearm(server);
    EXPECT_EQ(TCPIPHasValidPeer(server.conn, expected.c_str(), name), 0);  // not connected
    EXPECT_STREQ(name, "unknown");
}

TEST_F(TcpTest, Addresses) {
    struct Case {
        const char* address;
        bool byteMode;
        int result;
        const char* host;
        int port;
        const char* event;  // logged event prefix, or ""
    };
    const Case cases[] = {
        {"A:127.0.0.1:80", false, 0, "127.0.0.1", 80, ""},
        {"a:127.1:80", false, 0, "127.0.0.1", 80, ""},
        {"p:DEST_ANY:81", false, 0, "255.255.255.255", 81, ""},
        {"a:127.0.0.1:80", true, kTcpBadAddress, nullptr, 0, ""},
        {"X:127.0.0.1:80", false, kTcpBadAddress, nullptr, 0, ""},
        {"A127.0.0.1:80", false, kTcpBadAddress, nullptr, 0, ""},
        {"", false, kTcpBadAddress, nullptr, 0, ""},
        {"A:127.0.0.1", false, 0, "127.0.0.1", 6000, "1090/6/8:"},
        {"A:127.0.0.1:0", false, 0, "127.0.0.1", 6000, "1100/6/8:"},
        {"A:127.0.0.1:99999", false, 0, "127.0.0.1", 6000, "1100/6/8:"},
        {"A:255.255.255.255:1", false, kTcpHost, nullptr, 0, "500/6/8:"},
        {"A::1", false, kTcpHost, nullptr, 0, "500/6/8:"},
        {"A:localhost:7", false, 0, "127.0.0.1", 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TcpAddress a{};
        EXPECT_EQ(TCPIPGetHostAddress(c.address, c.byteMode, &a), c.result);
        const std::vector<std::string> events = qortest::Logged(kLogModuleTcp);
        if (*c.event != '\0') {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(events[0].starts_with(c.event)) << events[0];
        } else {
            EXPECT_TRUE(events.empty());
        }
        if (c.result != 0) continue;
        in_addr host{a.host};
        EXPECT_STREQ(inet_ntoa(host), c.host);
        EXPECT_EQ(a.port, c.port);
    }
    // Connecting to "any peer" is no address.
    Connection* conn = nullptr;
    User u;
    EXPECT_EQ(ConnectionConnect(handle, live.engine, &conn, "A:DEST_ANY:5", OnEstablished,
                                OnReceive, OnClosed, OnException, &u),
              kTcpHost);
    EXPECT_EQ(conn, nullptr);
}

TEST_F(TcpTest, ListenSetUpFailures) {
    // The port is taken: with the engine running the result says so at once.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string address = "P:DEST_ANY:" + std::to_string(ntohs(a.sin_port));
    User u;
    Connection* conn = nullptr;
    EXPECT_EQ(ConnectionConnect(handle, live.engine, &conn, address.c_str(), OnEstablished,
                                OnReceive, OnClosed, OnException, &u),
              kTcpListen);
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(u.exceptions.empty());

    // Set up when a stopped engine starts: the exception callback tells.
    Engine* stopped = nullptr;
    ASSERT_EQ(EngineCreateEngine(&stopped), 0);
    EXPECT_EQ(ConnectionConnect(handle, stopped, &conn, address.c_str(), OnEstablished, OnReceive,
                                OnClosed, OnException, &u),
              0);
    EXPECT_NE(conn, nullptr);
    EXPECT_EQ(EngineStartEngine(stopped), 0);
    EXPECT_EQ(u.exceptions, std::vector<int>{CONN_EXC_BIND});
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(stopped->handlers, nullptr);
    EngineStopEngine(stopped);
    EXPECT_EQ(EngineDeleteEngine(&stopped), 0);
    close(taken);
}

// Out of descriptors, the listener rests instead of spinning, and accepts
// again afterwards.
TEST_F(TcpTest, ListenerOutOfDescriptorsRestsAndRecovers) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor above the current highest one can be made.
    const int probe = dup(0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const double cpu = CpuSeconds();
    live.For(300);
    EXPECT_LT(CpuSeconds() - cpu, 0.15);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(server.established, 0);
    EXPECT_TRUE(live.Until([&] { return server.established == 1; }, 3000));
}

TEST_F(TcpTest, ByteMode) {
    ByteProtocolHandle* bytes = ProtocolOpenByte(kProtocolTcp);
    ASSERT_NE(bytes, nullptr);
    const int port = qortest::FreePort();
    User server;
    const std::string listen = "P:127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(
        ConnectionConnectByte(bytes, live.engine, &server.conn, ("p" + listen.substr(1)).c_str(),
                              OnEstablished, OnBytes, OnClosed, OnException, &server),
        kTcpBadAddress);
    ASSERT_EQ(ConnectionConnectByte(bytes, live.engine, &server.conn, listen.c_str(), OnEstablished,
                                    OnBytes, OnClosed, OnException, &server),
              0);
    RawPeer peer = RawPeer::Connect(port);
    EXPECT_EQ(peer.Read(live, 4), Word(1));
    ASSERT_TRUE(live.Until([&] { return server.established == 1; }));
    peer.Send(Word(3) + "raw bytes");
    EXPECT_TRUE(live.Until([&] { return server.bytes == "raw bytes"; }));
    const std::string reply = "answer";
    EXPECT_EQ(
        ConnectionSendByte(bytes, server.conn, reinterpret_cast<const unsigned char*>(reply.data()),
                           reply.size()),
        0);
    EXPECT_EQ(peer.Read(live, reply.size()), reply);
    std::vector<unsigned char> tooMany(65537);
    EXPECT_EQ(ConnectionSendByte(bytes, server.conn, tooMany.data(), tooMany.size()), kTcpTooLong);
    EXPECT_EQ(ConnectionCloseByte(bytes, server.conn), 0);
    EXPECT_EQ(server.conn, nullptr);
    EXPECT_TRUE(peer.Closed(live));

    // The byte mode's last close leaves message mode's listeners alone.
    const int other = qortest::FreePort();
    User& lists = Listen(other);
    EXPECT_EQ(ProtocolCloseByte(bytes), 0);
    RawPeer late = RawPeer::Connect(other);
    EXPECT_TRUE(live.Until([&] { return lists.established == 1; }));
}

}  // namespace

// Lists sent while the agent is busy are held, then leave in one write, in
// order: before the engine waits, or after a few polls.
TEST_F(TcpTest, HeldFramesLeaveInOneWriteBeforeTheEngineWaits) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Connection* toPeer = server.accepted[0];
    ASSERT_EQ(peer.Read(live, 4), Word(1));

    std::string expected;
    for (int i = 1; i <= 3; ++i) {
        UniquePtr<ObjVal> list{qortest::Parse("((uint) " + std::to_string(i) + ")")};
        ASSERT_EQ(TCPIPSend(toPeer, list.get()), 0);
        expected += Frame(list.get());
    }
    EXPECT_EQ(TcpPendingOutput(toPeer), expected.size());
    char byte = 0;
    EXPECT_EQ(recv(peer.fd(), &byte, 1, MSG_DONTWAIT), -1) << "nothing leaves before the wait";
    live.Step(0);  // a poll may hold them
    EXPECT_EQ(TcpPendingOutput(toPeer), expected.size());
    live.Step(1);
    EXPECT_EQ(TcpPendingOutput(toPeer), 0u);
    // One write: one read takes the three frames whole.
    std::string got(expected.size() + 64, '\0');
    const ssize_t n = recv(peer.fd(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(expected.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, expected);

    // While the engine only polls, they wait a few polls at most.
    UniquePtr<ObjVal> polled{qortest::Parse("((uint) 5)")};
    ASSERT_EQ(TCPIPSend(toPeer, polled.get()), 0);
    int polls = 0;
    while (TcpPendingOutput(toPeer) != 0 && polls < 100) {
        live.Step(0);
        ++polls;
    }
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 8);
    EXPECT_EQ(peer.Read(live, Frame(polled.get()).size()), Frame(polled.get()));

    // A run of a few KB leaves as soon as it is sent.
    std::string run;
    while (run.size() < (16u << 10)) {
        UniquePtr<ObjVal> list{ListOfSize(1000)};
        ASSERT_EQ(TCPIPSend(toPeer, list.get()), 0);
        run += Frame(list.get());
    }
    EXPECT_EQ(TcpPendingOutput(toPeer), 0u);
    std::string ran(run.size(), '\0');
    EXPECT_EQ(recv(peer.fd(), ran.data(), ran.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(run.size()));
    EXPECT_EQ(ran, run);

    // A close right after a send still lets the frame go first.
    UniquePtr<ObjVal> last{qortest::Parse("((uint) 4)")};
    ASSERT_EQ(TCPIPSend(toPeer, last.get()), 0);
    EXPECT_EQ(ConnectionClose(handle, toPeer), 0);
    EXPECT_EQ(peer.Read(live, Frame(last.get()).size()), Frame(last.get()));
    EXPECT_TRUE(peer.Closed(live));
}

// A held run that the socket takes only in part: the rest waits for
// writability and arrives whole and in order once the peer reads.
TEST_F(TcpTest, AHeldRunTheSocketTakesInPartKeepsTheRest) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    const int small = 4096;
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    Connection* toPeer = server.accepted[0];
    ASSERT_EQ(setsockopt(TcpSocket(toPeer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(peer.Read(live, 4), Word(1));

    // Runs of 12 frames, each held and then written before a wait, until
    // the socket is full.
    std::string expected;
    uint32_t number = 0;
    for (int pass = 0; pass < 1000 && TcpPendingOutput(toPeer) == 0; ++pass) {
        for (int i = 0; i < 12; ++i) {
            UniquePtr<ObjVal> list{ListOfSize(1000)};
            ObjValGrowUInt(list.get(), ++number);
            ASSERT_EQ(TCPIPSend(toPeer, list.get()), 0);
            expected += Frame(list.get());
        }
        ASSERT_GE(TcpPendingOutput(toPeer), 12u * 1024u);
        live.Step(1);
    }
    ASSERT_GT(TcpPendingOutput(toPeer), 0u) << "the socket never filled";
    EXPECT_LE(TcpPendingOutput(toPeer), 12u * 1028u);
    EXPECT_EQ(peer.Read(live, expected.size(), 10000), expected);
    EXPECT_TRUE(live.Until([&] { return TcpPendingOutput(toPeer) == 0; }));
    EXPECT_EQ(server.closed, 0);
}

// Frames that come in one read are all delivered in the wait that read them.
TEST_F(TcpTest, FramesOfOneReadAreDeliveredInOneWait) {
    const int port = qortest::FreePort();
    User& server = Listen(port);
    RawPeer peer = RawPeer::Connect(port);
    ASSERT_TRUE(live.Until([&] { return server.accepted.size() == 1; }));
    std::string bytes = Word(1);
    std::vector<std::string> sent;
    for (int i = 1; i <= 5; ++i) {
        UniquePtr<ObjVal> list{qortest::Parse("((uint) " + std::to_string(i) + ")")};
        bytes += Frame(list.get());
        sent.push_back(qortest::Print(list.get()));
    }
    peer.Send(bytes);
    ASSERT_TRUE(live.Until([&] { return !server.received.empty(); }));
    EXPECT_EQ(server.received, sent);
}
