/*
 * Runs PlainSeal and PlainUnseal on top of the real route layer. The first test lets a raw socket
 * on the loopback address play the peer: lists sealed before the connection exists must wait, then
 * arrive as frames in order behind the OPEN. The second feeds hand-written sealed lists to
 * PlainUnseal and compares the result codes. Receive notes what gets through in g_received, and
 * the fixture resets that state and the route layer around each test.
 */
#include "agent/kernel/route/plainseal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/route/route.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcppeer.h"
#include "tests/support/valuetext.h"

using namespace qor;
using qortest::Word;

namespace {

std::vector<std::string> g_received;
int g_receiveResult = 0;

// Writes origin, kind and list into one line, so that a single comparison covers all three:
// "12.1.2 1 " and then the list's text.
int Receive(const char* origin, ObjVal* list, uint32_t kind) {
    g_received.push_back(std::string(origin) + " " + std::to_string(kind) + " " +
                         ObjValToString(list));
    return g_receiveResult;
}

std::string Canon(const std::string& text) {
    // Parsing and printing again gives the library's own spelling, so expected texts need not
    // match its spacing.
    UniquePtr<ObjVal> v{qortest::Parse(text)};
    return ObjValToString(v.get());
}

// The binary form of a list, as the text of a byte-string item.
std::string Encoded(const std::string& text) {
    UniquePtr<ObjVal> v{qortest::Parse(text)};
    std::vector<uint8_t> bytes(ObjValEncodeSize(v.get()));
    ObjValEncode(bytes.data(), bytes.size(), v.get());
    std::string hex;
    for (uint8_t b : bytes) {
        // Two digits per byte, joined by colons: 0x5a becomes "5a", its high half 5 first and its
        // low half a second.
        static const char* const digits = "0123456789abcdef";
        if (!hex.empty()) hex += ':';
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

class PlainSealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        g_received.clear();
        g_receiveResult = 0;
        TcpSetConnectSchedule(10, 100, 1000);
        // RouteInit resets the tables and must come before the calls that fill them; the engine
        // and the protocol slot must be there before a record can connect.
        ASSERT_EQ(RouteInit(), 0);
        ASSERT_EQ(RouteSetEngine(live.engine), 0);
        ASSERT_EQ(RouteSetLocal("12.1.1"), 0);
        ASSERT_EQ(RouteSetConnectTable(0), 0);
        ASSERT_EQ(RouteSetup(1, PlainUnseal), 0);
        PlainSealSetReceive(Receive);
    }
    void TearDown() override {
        // Routing ends first, while the queues still exist for callbacks that closing may cause;
        // PlainSealExit then frees what is left.
        EXPECT_EQ(RouteExit(), 0);
        PlainSealExit();
        TcpSetConnectSchedule(0, 0, 0);
        QORLogExit();
    }
    qortest::LiveEngine live;
};

TEST_F(PlainSealTest, SealedListsWaitForTheRouteThenGoInOrder) {
    const int port = qortest::FreePort();
    // The listener exists before the first send, so that the connect started by PlainSeal finds
    // someone to accept it.
    qortest::RawListener peerSide(port);
    const std::string address = "A:127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(RouteAddConnection(kRouteOutgoing, "12.1.2", "0", address.c_str()), 0);

    UniquePtr<ObjVal> first{qortest::Parse("((uint) 1 (string) \"first\")")};
    UniquePtr<ObjVal> second{qortest::Parse("((uint) 2 (string) \"second\")")};
    // The record is still Closed: this send starts the connect and gets kRouteNotYet, so the list
    // is queued, which counts as success.
    EXPECT_EQ(PlainSeal("12.1.2", 1, first.get(), kKindMessage), kSealOk);
    // This one finds the queue in use and joins it without trying a send.
    EXPECT_EQ(PlainSeal("12.1.2", 1, second.get(), kKindMessage), kSealOk);
    EXPECT_EQ(PlainSealWaiting("12.1.2"), 2);
    // Sealing added the kind to the list for a moment; it must be gone again.
    EXPECT_EQ(ObjValToString(first.get()), Canon("((uint) 1 (string) \"first\")"));

    qortest::RawPeer peer = peerSide.Accept(live);
    ASSERT_GE(peer.fd(), 0);
    EXPECT_EQ(peer.Read(live, 4), Word(1));
    std::vector<std::string> frames;
    // Three frames are expected: the OPEN that the connecting side sends first, then the two
    // sealed lists.
    for (int i = 0; i < 3; ++i) {
        const std::string prefix = peer.Read(live, kTcpPrefixSize);
        ASSERT_EQ(prefix.size(), kTcpPrefixSize);
        // The body length stands big-endian at offset 16 of the prefix.
        const uint32_t length = GetBE32(reinterpret_cast<const uint8_t*>(prefix.data()) + 16);
        const std::string body = peer.Read(live, length);
        UniquePtr<ObjVal> list{_ObjValCreate()};
        ASSERT_NE(ObjValDecode(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                               list.get()),
                  nullptr);
        frames.push_back(ObjValToString(list.get()));
    }
    // Behind the two sealed parts comes the trailer of RouteSend: the local name, the destination
    // and the command. Inside the payload the kind follows the message as its last item.
    EXPECT_EQ(frames[1], Canon("((objval) ((uint) 1 (uint) 1 (uint) 0) (objval) ((octstr) " +
                               Encoded("((uint) 1 (string) \"first\" (uint) 1)") +
                               ") (string) \"12.1.1\" (string) \"12.1.2\" (uint) 0)"));
    EXPECT_NE(frames[2].find(
                  Canon("((octstr) " + Encoded("((uint) 2 (string) \"second\" (uint) 1)") + ")")),
              std::string::npos);
    EXPECT_EQ(PlainSealWaiting("12.1.2"), 0);

    // Other levels need keys; an unknown peer has no route.
    EXPECT_EQ(PlainSeal("12.1.2", 2, first.get(), kKindMessage), kSealBadLevel);
    EXPECT_EQ(PlainSeal("12.1.99", 1, first.get(), kKindMessage), kSealRefused);
}

TEST_F(PlainSealTest, UnsealChecksTheForm) {
    const std::string header = "(objval) ((uint) 1 (uint) 1 (uint) 0)";
    const std::string good = "(objval) ((octstr) " + Encoded("((int) 5 (uint) 1)") + ")";
    struct Case {
        std::string sealed;
        int result;
    };
    // The rows go from the outside in: header shape, version, outer length, then level and
    // payload. The last two payloads decode well but end in a kind of the wrong type, or hold
    // nothing besides the kind.
    const Case cases[] = {
        {"(" + header + " " + good + ")", kUnsealOk},
        {"((objval) ((uint) 0 (uint) 1 (uint) 0) " + good + ")", kUnsealOk},  // version 0
        {"((objval) ((uint) 1 (uint) 1) " + good + ")", kUnsealNotSealed},
        {"((objval) ((uint) 1 (uint) 1 (uint) 0 (uint) 0) " + good + ")", kUnsealNotSealed},
        {"((objval) ((uint) 2 (uint) 1 (uint) 0) " + good + ")", kUnsealNotSealed},
        {"(" + header + " " + good + " (int) 3)", kUnsealNotSealed},
        {"((objval) ((uint) 1 (uint) 2 (uint) 0) " + good + ")", kUnsealBadForm},
        {"(" + header + " (objval) ((string) \"x\"))", kUnsealBadForm},
        {"(" + header + " (objval) ((octstr) 00:00:00:05))", kUnsealBadForm},
        {"(" + header + " (objval) ((octstr) " + Encoded("((int) 5 (int) 1)") + "))",
         kUnsealBadForm},
        {"(" + header + " (objval) ((octstr) " + Encoded("((uint) 1)") + "))", kUnsealBadForm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sealed);
        UniquePtr<ObjVal> sealed{qortest::Parse(c.sealed)};
        EXPECT_EQ(PlainUnseal("12.1.2", sealed.get()), c.result);
    }
    // Two entries for the whole table: only the rows with version 1 and version 0 reach the
    // receiver.
    EXPECT_EQ(g_received, (std::vector<std::string>{"12.1.2 1 " + Canon("((int) 5)"),
                                                    "12.1.2 1 " + Canon("((int) 5)")}));
    // A receiver that answers nonzero turns a well-formed message into kUnsealRefused.
    g_receiveResult = 1;
    UniquePtr<ObjVal> sealed{qortest::Parse("(" + header + " " + good + ")")};
    EXPECT_EQ(PlainUnseal("12.1.2", sealed.get()), kUnsealRefused);
}

}  // namespace
