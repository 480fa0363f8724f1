/*
 * Runs the trailer check, the activation checks and the direct-request answer of the module
 * without an engine or a started program. Values are written as text and parsed, and results are
 * compared as text or as the code that a failed activation leaves at the end of the adapter
 * object. The fixture captures the log, keeps one adapter object at a time, and ends the instance
 * before the log is closed.
 */
#include "agent/adapters/ipc/ipcser.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/values/objvalascii.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

namespace {

std::string Text(const ObjVal* v) {
    const char* t = ObjValToString(v);
    return t != nullptr ? t : "<null>";
}

// For refused values the list must read the same afterwards as before. The fourth row has a
// well-formed trailer, type 3 and id 5, and fails only because the item before it is a UINT and
// not an ObjId.
TEST(IpcTakeTrailer, ChecksTheTrailerAndThePermissionAnswer) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t type, id;
        const char* rest;
    };
    const Case cases[] = {
        {"((string) \"x\"(uint) 1(uint) 9)", true, 1, 9, "((string) \"x\")"},
        {"((uint) 4(uint) 0)", true, 4, 0, "<empty>"},
        {"((objid) 1.2(uint) 3(uint) 5)", true, 3, 5, "((objid) 1.2)"},
        {"((uint) 1(uint) 3(uint) 5)", false, 0, 0, nullptr},  // no ObjId before type 3
        {"((uint) 9)", false, 0, 0, nullptr},
        {"((uint) 1(int) 9)", false, 0, 0, nullptr},
        {"((int) 1(uint) 9)", false, 0, 0, nullptr},
        {"()", false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        qor::UniquePtr<ObjVal> list{qortest::Parse(c.text)};
        const std::string before = Text(list.get());
        uint32_t type = 0, id = 0;
        EXPECT_EQ(qor::IpcTakeTrailer(list.get(), &type, &id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.text;
            EXPECT_EQ(id, c.id) << c.text;
            EXPECT_EQ(Text(list.get()), c.rest) << c.text;
        } else {
            EXPECT_EQ(Text(list.get()), before) << c.text;
        }
    }
}

class IpcInit : public ::testing::Test {
  protected:
    void SetUp() override { qortest::StartLogCapture(); }
    void TearDown() override {
        if (adapter_ != nullptr) (void)IpcServExit(adapter_.get(), nullptr);
        QORLogExit();
    }
    // Init with parameters given as text; the object afterwards.
    ObjVal* Init(const char* params) {
        adapter_.reset(_ObjValCreate());
        qor::UniquePtr<ObjVal> p{qortest::Parse(params)};
        EXPECT_EQ(IpcServInit(adapter_.get(), p.get()), 0);
        return adapter_.get();
    }
    // The inactive code appended to the object, or 0.
    int Inactive() {
        // Init has run on an empty object, so a lone item is not taken for a failure code; the
        // code has to be an INT behind at least one other item.
        const uint32_t n = ObjValDim(adapter_.get());
        return n >= 2 && ObjValQueryType(adapter_.get(), n - 1) == OV_INT
                   ? adapter_->items[n - 1].v.i
                   : 0;
    }
    qor::UniquePtr<ObjVal> adapter_;
};

TEST_F(IpcInit, BadParametersLeaveItInactive) {
    struct Case {
        const char* params;
        int code;
    };
    // The first two rows have three and six items and fail the count; rows with four or five items
    // get past it and fail on a type or on the protocol number.
    const Case cases[] = {
        {"((int) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\")", 31},
        {"((int) 0(string) \"P:1\"(string) \"p\"(objval) ()(objval) ()(objval) ())", 31},
        {"((uint) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\"(objval) ())", 33},
        {"((int) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\"(string) \"A\")", 33},
        {"((int) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\"(objval) ((uint) 1))", 33},
        {"((int) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\"(objval) ()(string) \"x\")", 33},
        {"((int) 2(string) \"P:127.0.0.1:1\"(string) \"/bin/true\"(objval) ())", 1803},
    };
    for (const Case& c : cases) {
        Init(c.params);
        EXPECT_EQ(Inactive(), c.code) << c.params;
        (void)IpcServExit(adapter_.get(), nullptr);
        // The instance has already been ended, so the object is dropped here to keep TearDown from
        // ending the last one again.
        adapter_.reset();
    }
}

TEST_F(IpcInit, NoFreePortUpTo65535FailsTheListenAndRewinds) {
    // Only port 65535 is left to try; after it fails, the counter must be back at 49152.
    qor::IpcSetPortCounter(65535);
    // Without an engine no listen can start: the one port left fails.
    Init("((int) 0(string) \"P:127.0.0.1:7003\"(string) \"/bin/true\"(objval) ())");
    EXPECT_EQ(Inactive(), qor::kIpcListenFailed);
    EXPECT_EQ(qor::IpcPortCounter(), qor::kIpcFirstPort);
    const std::vector<std::string> logged = qortest::Logged(qor::kLogModuleIpc);
    bool exhausted = false;
    for (const std::string& line : logged) exhausted |= line.rfind("65/6/8: ", 0) == 0;
    EXPECT_TRUE(exhausted);
}

TEST_F(IpcInit, DirectRequestsAreAnswered32) {
    // Three parameters leave the instance inactive with 31, so the 32 below does not depend on an
    // activation.
    Init("((int) 0(string) \"P:127.0.0.1:1\"(string) \"/bin/true\")");
    ObjVal* value = nullptr;
    qor::UniquePtr<Message> m{MessageRequestCreate(&value)};
    ASSERT_EQ(IpcServRequestDirect(adapter_.get(), m.get()), 0);
    EXPECT_EQ(MessageReplyGetStatus(m.get()), 32u);
}

}  // namespace
