#include "agent/kernel/message/replycb.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"

namespace {

int g_calls = 0;

int count(ObjVal*, Message*, void*) {
    ++g_calls;
    return 0;
}

// A reply of that id and status, with a value item when given.
Message* replyOf(uint32_t id, uint32_t status, bool withValue) {
    ObjVal* value = nullptr;
    Message* m = MessageRequestCreate(&value);
    MessageSetId(m, id);
    if (withValue) ObjValGrowUInt(value, 5);
    (void)MessageRequest2Reply(m, status, withValue ? value : nullptr);
    (void)MessageReplySetVersion(m, 1);
    return m;
}

// The shared Reply entry: the callback takes a claimed reply; an unclaimed
// one is traced unless it is a bare success; every reply is freed (the
// sanitizer build sees a leak).
TEST(ReplyCallBackOrTrace, HandsOnOrTracesAndFrees) {
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    ASSERT_EQ(ReplyCallBackSet(41, count, nullptr), 0);
    EXPECT_EQ(qor::ReplyCallBackOrTrace(nullptr, replyOf(41, 7, true)), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(capture.Traces().empty());

    EXPECT_EQ(qor::ReplyCallBackOrTrace(nullptr, replyOf(42, 0, false)), 0);
    EXPECT_TRUE(capture.Traces().empty());
    EXPECT_EQ(qor::ReplyCallBackOrTrace(nullptr, replyOf(43, 3, false)), 0);
    EXPECT_EQ(qor::ReplyCallBackOrTrace(nullptr, replyOf(44, 0, true)), 0);
    const auto traces = capture.Traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].rfind("((uint) 43) = (\\\n", 0), 0u) << traces[0];
    EXPECT_EQ(traces[1].rfind("((uint) 44) = (\\\n", 0), 0u) << traces[1];
    EXPECT_EQ(g_calls, 1);
    qor::ReplyCallBackClear();
}

}  // namespace
