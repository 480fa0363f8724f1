/*
 * Tests the connection layer's rules on row counting, handle ownership and user slots, mainly
 * through a fake protocol put into row 1. The fake answers from one global record, which the
 * fixture resets before each test and which the tests read back to see what reached the protocol.
 * The fixture fills the row before a test and empties it afterwards. One case uses the TCP row, to
 * see a real parser refuse an address.
 */
#include "agent/kernel/connect/connect.h"

#include <gtest/gtest.h>

#include "agent/kernel/connect/conntcp.h"
#include "tests/support/logcapture.h"

using namespace qor;

namespace {

// A fake protocol for row 1 that counts what it is asked.
struct Fake {
    int inits = 0;
    int exits = 0;
    int sends = 0;
    int connectResult = 0;
    Connection* connected = nullptr;
};
// Global because the protocol functions are plain function pointers and carry no context of their
// own.
Fake g_fake;

int FakeConnect(Engine*, Connection* conn, const char*, ConnEstablishedFn, ConnReceiveFn,
                ConnClosedFn, ConnExceptionFn, void*) {
    // Kept so that a test can compare the handle the protocol saw with the one in the user's slot.
    g_fake.connected = conn;
    return g_fake.connectResult;
}
int FakeCancel(Connection*) {
    return 0;
}
// After a close the handle is the protocol's to free, so the fake does it here; ConnDelete also
// nulls the user's slot.
int FakeClose(Connection* conn) {
    ConnDelete(conn);
    return 0;
}
int FakeSend(Connection*, const ObjVal*) {
    ++g_fake.sends;
    return 0;
}
int FakeInit() {
    ++g_fake.inits;
    return 0;
}
int FakeExit() {
    ++g_fake.exits;
    return 0;
}
void FakeSetter(ProtocolHandle* h) {
    h->connect = FakeConnect;
    h->cancelConnect = FakeCancel;
    h->close = FakeClose;
    h->send = FakeSend;
    h->init = FakeInit;
    h->exit = FakeExit;
}

class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        g_fake = Fake{};
        ASSERT_EQ(setProtocolFunctions(1, FakeSetter, nullptr), 0);
    }
    void TearDown() override {
        // An open row cannot be emptied, so this also fails a test that left a handle of row 1
        // open.
        EXPECT_EQ(setProtocolFunctions(1, nullptr, nullptr), 0);
        QORLogExit();
    }
};

TEST_F(ConnectTest, OpenCountsDecideInitAndExit) {
    ProtocolHandle* a = ProtocolOpen(1);
    ProtocolHandle* b = ProtocolOpen(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->protocol, 1);
    EXPECT_EQ(g_fake.inits, 1);
    EXPECT_EQ(setProtocolFunctions(1, nullptr, nullptr), 1);  // open: stays
    EXPECT_EQ(ProtocolClose(a), 0);
    EXPECT_EQ(g_fake.exits, 0);
    EXPECT_EQ(ProtocolClose(b), 0);
    EXPECT_EQ(g_fake.exits, 1);
    // The row has no byte-mode setter.
    EXPECT_EQ(ProtocolOpenByte(1), nullptr);
}

TEST_F(ConnectTest, EmptyRowsAndForeignHandles) {
    // Row 2 and rows outside the table give no handle; every operation on
    // the missing handle gives 3050.
    EXPECT_EQ(ProtocolOpen(2), nullptr);
    EXPECT_EQ(ProtocolOpen(3), nullptr);
    EXPECT_EQ(ProtocolOpen(-1), nullptr);
    ProtocolHandle* none = ProtocolOpen(2);
    // Any value but null will do: the check below shows that the slot is cleared even when there
    // is no protocol handle.
    Connection* conn = reinterpret_cast<Connection*>(0x1);
    EXPECT_EQ(ConnectionConnect(none, nullptr, &conn, "A:127.0.0.1:1", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              kConnNullProtocol);
    EXPECT_EQ(conn, nullptr);
    // Lives on the stack with no record, so the calls below must refuse it without freeing it.
    Connection other{kProtocolTcp, nullptr, nullptr};
    EXPECT_EQ(ConnectionSend(none, &other, nullptr), kConnNullProtocol);
    EXPECT_EQ(ConnectionClose(none, &other), kConnNullProtocol);
    EXPECT_EQ(ConnectionCancelConnect(none, &other), kConnNullProtocol);
    EXPECT_EQ(ConnectionHasValidPeer(none, &other, "A:1.2.3.4:5", nullptr), 0);
    EXPECT_EQ(ConnectionSendByte(nullptr, &other, nullptr, 0), kConnNullProtocol);

    // A connection of row 0 on the row-1 handle: 3070 and nothing is sent.
    ProtocolHandle* fake = ProtocolOpen(1);
    EXPECT_EQ(ConnectionSend(fake, &other, nullptr), kConnOtherProtocol);
    EXPECT_EQ(ConnectionClose(fake, &other), kConnOtherProtocol);
    EXPECT_EQ(ConnectionCancelConnect(fake, &other), kConnOtherProtocol);
    EXPECT_EQ(g_fake.sends, 0);
    EXPECT_EQ(ProtocolClose(fake), 0);
}

TEST_F(ConnectTest, FailedConnectLeavesNothing) {
    ProtocolHandle* fake = ProtocolOpen(1);
    // An arbitrary result that must come back unchanged, with the handle freed by the layer and
    // not by the fake.
    g_fake.connectResult = 2900;
    Connection* conn = nullptr;
    EXPECT_EQ(ConnectionConnect(fake, nullptr, &conn, "whatever", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              2900);
    EXPECT_EQ(conn, nullptr);  // freed once (the sanitizer build checks)

    // A started connection: the slot holds it until the protocol frees it.
    g_fake.connectResult = 0;
    EXPECT_EQ(ConnectionConnect(fake, nullptr, &conn, "whatever", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              0);
    EXPECT_EQ(conn, g_fake.connected);
    EXPECT_EQ(conn->protocol, 1);
    EXPECT_EQ(ConnectionClose(fake, conn), 0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(ProtocolClose(fake), 0);

    // The real TCP row refuses a malformed address the same way.
    ProtocolHandle* tcp = ProtocolOpen(kProtocolTcp);
    ASSERT_NE(tcp, nullptr);
    Engine* engine = nullptr;
    ASSERT_EQ(EngineCreateEngine(&engine), 0);
    // Q is neither A nor P, so the address is refused before any record exists and the null
    // callbacks are not needed.
    EXPECT_EQ(ConnectionConnect(tcp, engine, &conn, "Q:127.0.0.1:1", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              kTcpBadAddress);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(ProtocolClose(tcp), 0);
    EXPECT_EQ(EngineDeleteEngine(&engine), 0);
}

TEST_F(ConnectTest, SlotIsNulledOnlyWhileItNamesTheHandle) {
    Connection* slot = nullptr;
    Connection* a = ConnCreate(1);
    a->slot = &slot;
    slot = a;
    Connection* b = ConnCreate(1);
    slot = b;  // the user moved on to another handle
    // a still points at the slot, but the slot now names b, so freeing a must leave it alone.
    ConnDelete(a);
    EXPECT_EQ(slot, b);
    b->slot = &slot;
    ConnDelete(b);
    EXPECT_EQ(slot, nullptr);
}

}  // namespace
