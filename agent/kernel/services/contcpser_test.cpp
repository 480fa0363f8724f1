/*
 * Sends three command numbers through both request entry points and checks that the very same
 * message comes back as an empty "unknown command" reply. KeepReply, set in the reply slot before
 * DispatchInit, parks replies in g_replies for inspection.
 */
#include "agent/kernel/services/contcpser.h"

#include <deque>

#include <gtest/gtest.h>

#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "tests/support/logcapture.h"

using namespace qor;

namespace {

std::deque<Message*> g_replies;
// Returning 0 claims the message, so TCPConnRequest does not delete it and the test has to.
int KeepReply(Message* m) {
    g_replies.push_back(m);
    return 0;
}

UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

TEST(TcpConnAdapter, EveryCommandIsUnrecognised) {
    qortest::StartLogCapture();
    ASSERT_EQ(SetLocalRobot("4.1.1.2"), 0);
    (void)AdapterTypeRegister(Id("1.2.3.5").get(), &TCPConnService);
    ASSERT_EQ(DispatchSetup(kDispatchSlotReply, KeepReply), 0);
    DispatchInit();
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ASSERT_EQ(ObjValAddClass(object.get(), "1.2.3.5"), 0);
    ASSERT_EQ(DispatchInstallAdapter(Id("1.2.3.5").get(), object.get(), nullptr), 0);
    ObjVal* adapter = DispatchGetAdapter(Id("1.2.3.5").get());

    // Both ends of the uint32_t range and one number between them.
    for (uint32_t command : {0u, 1300u, 4294967295u}) {
        for (bool direct : {false, true}) {
            SCOPED_TRACE(std::to_string(command) + (direct ? " direct" : " request"));
            ObjVal* value = nullptr;
            Message* m = MessageRequestCreate(&value);
            // Differs from the expected reply version 1, so a version left over from the request
            // would fail the check.
            MessageRequestSetVersion(m, 3);
            MessageRequestSetCommand(m, command);
            MessageRequestSetOwner(m, Id("2.1.1.4.1.1.2.1.2.3.4").get());
            MessageSetSource(m, Id("4.1.1.2").get(), Id("1.2.3.4").get());
            MessageSetDestination(m, Id("4.1.1.2").get(), Id("1.2.3.5").get());
            // Gives the request one element, so the final count of 0 proves it was not echoed.
            ObjValGrowInt(value, 7);
            if (direct) {
                ASSERT_EQ(TCPConnRequestDirect(adapter, m), 0);
            } else {
                ASSERT_EQ(TCPConnRequest(adapter, m), 0);
                ASSERT_EQ(g_replies.size(), 1u);
                EXPECT_EQ(g_replies.front(), m);
                // Frees nothing: m is still read below, and the next round again expects exactly
                // one entry.
                g_replies.clear();
            }
            EXPECT_EQ(MessageGetType(m), 2u);
            EXPECT_EQ(MessageReplyGetStatus(m), kReplyUnknownCommand);
            EXPECT_EQ(MessageReplyGetVersion(m), 1u);
            EXPECT_EQ(ObjValDim(MessageGetValue(m)), 0u);
            MessageDelete(m);
        }
    }
    DispatchDeleteAdapter(Id("1.2.3.5").get());
    DispatchExit();
    ResetLocalRobot(nullptr);
    QORLogExit();
}

}  // namespace
