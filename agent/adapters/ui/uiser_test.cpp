/*
 * Tests the terminal side of the user interface adapter from the bottom up. Raw bytes are cut into
 * parenthesised commands, one command text is parsed into an id, a command number and arguments,
 * and notifications are paired with the sessions that wait for them. The pairing tests build their
 * sessions by hand in a UiServState, so they need no socket. The last test goes through the
 * adapter's own entry points, so it first sets the local robot id and brackets its requests with
 * UiServInit and UiServExit.
 */
#include "agent/adapters/ui/uiser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/adapters/ui/internal.h"
#include "foundation/store/baselib.h"
#include "tests/support/logcapture.h"
#include "tests/support/valuetext.h"

namespace {

using qor::TerminalFramer;

// Every command the framer hands out for the chunks, in order, and what it
// says last.
struct Framed {
    std::vector<std::string> commands;
    TerminalFramer::Result last = TerminalFramer::Result::kNeedMore;
};
// Drains the framer after each chunk, as a reader of a socket would, so a command split over
// chunks appears only once its closing parenthesis has been appended. Feeding stops at the first
// kTooLarge.
Framed Frame(const std::vector<std::string>& chunks, size_t limit = qor::kUiMaxCommand) {
    TerminalFramer framer;
    Framed out;
    for (const std::string& c : chunks) {
        framer.Append(reinterpret_cast<const unsigned char*>(c.data()), c.size());
        std::string text;
        // The assignment inside the condition keeps the result that ended the loop, so out.last is
        // never kCommand.
        while ((out.last = framer.Next(&text, limit)) == TerminalFramer::Result::kCommand)
            out.commands.push_back(text);
        if (out.last == TerminalFramer::Result::kTooLarge) break;
    }
    return out;
}

TEST(TerminalFramer, SplitsCommandsAsTheyCome) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> commands;
    };
    // The split cases show that nesting depth, being inside a string and a pending escape all
    // survive from one chunk to the next. In "escape split over chunks" the first chunk ends in a
    // backslash, so the quote that opens the second chunk is text, the parenthesis after it is
    // still inside the string, and only the next quote ends the string.
    const Case cases[] = {
        {"two in one chunk", {"(a)(b (c))"}, {"(a)", "(b (c))"}},
        {"split over chunks", {"(a (b", ") c", ")"}, {"(a (b) c)"}},
        {"junk before", {"\x01\x02junk(a)x"}, {"(a)"}},
        {"junk alone is dropped", {"junk", "(a)"}, {"(a)"}},
        {"paren in a string", {"(\"a)b\")"}, {"(\"a)b\")"}},
        {"escaped quote", {"(\"a\\\")\" )"}, {"(\"a\\\")\" )"}},
        {"escape split over chunks", {"(\"a\\", "\")\")"}, {"(\"a\\\")\")"}},
        {"byte by byte", {"(", "x", "\"", ")", "\"", ")"}, {"(x\")\")"}},
    };
    for (const Case& c : cases) {
        const Framed f = Frame(c.chunks);
        EXPECT_EQ(f.commands, c.commands) << c.name;
    }
}

TEST(TerminalFramer, AnUnfinishedCommandPastTheLimitIsTooLarge) {
    // The parenthesis and 99 letters make exactly 100 bytes: a command that fills the limit may
    // still wait for more.
    EXPECT_EQ(Frame({"(" + std::string(99, 'a')}, 100).last, TerminalFramer::Result::kNeedMore);
    // 51 bytes are within the limit, and the next chunk brings the unfinished command to 111.
    EXPECT_EQ(Frame({"(" + std::string(50, 'a'), std::string(60, 'a')}, 100).last,
              TerminalFramer::Result::kTooLarge);
    // Complete commands of any number do not add up.
    std::vector<std::string> many(50, "(aaaaaaaaa)");
    // Together the fifty commands are far longer than 100 bytes, but each is taken out before the
    // next chunk arrives.
    EXPECT_EQ(Frame(many, 100).commands.size(), 50u);
}

TEST(UiParseCommand, ChecksTheShape) {
    struct Case {
        std::string text;
        uint32_t status, id, command;
    };
    // Status 32 goes with text that is a readable list of the wrong shape: a wrong type, a missing
    // command number or missing arguments. Status 2 goes with text that cannot be read as a list
    // at all, which includes the row with extra white space.
    const Case cases[] = {
        {"((objval) ((uint) 7(uint) 2010)(objval) ((string) \"a\"))", 0, 7, 2010},
        {"((objval) ((uint) 7(int) 2010)(objval) ())", 32, 0, 0},
        {"((objval) ((uint) 7)(objval) ())", 32, 0, 0},
        {"((objval) ((uint) 7(uint) 1)(string) \"x\")", 32, 0, 0},
        {"((objval) ((uint) 7(uint) 1))", 32, 0, 0},
        {"((objval) ((uint) 7 (uint) 1)(objval) (\n))", 2, 0, 0},
        {"((bogus) 1)", 2, 0, 0},
        {"(", 2, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from 99 shows that a refused command sets both numbers to 0 and does not leave
        // them as they were.
        uint32_t id = 99, command = 99;
        qor::UniquePtr<ObjVal> args{_ObjValCreate()};
        EXPECT_EQ(qor::UiParseCommand(c.text, &id, &command, args.get()), c.status) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(command, c.command) << c.text;
    }
}

// Mediators of sessions without a terminal connection: what they keep.
class Mediators : public ::testing::Test {
  protected:
    // The new session goes to the front of the server's list, so the first entry is the newest
    // one. The server holds plain pointers; sessions_ owns the objects, and their addresses stay
    // the same when that vector grows.
    UISession* AddSession() {
        sessions_.push_back(std::make_unique<UISession>());
        UISession* s = sessions_.back().get();
        s->server = &server_;
        server_.sessions.insert(server_.sessions.begin(), s);
        return s;
    }
    // Builds the well-formed shape [uint id, uint 0, objval ["result"]], which the tests below
    // then shorten or retype.
    static qor::UniquePtr<ObjVal> Notification(uint32_t id) {
        qor::UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowUInt(v.get(), id);
        ObjValGrowUInt(v.get(), 0);
        qor::UniquePtr<ObjVal> data{_ObjValCreate()};
        ObjValGrowString(data.get(), "result");
        ObjValGrowObjVal(v.get(), data.get());
        return v;
    }

    UiServState server_;
    std::vector<std::unique_ptr<UISession>> sessions_;
};

TEST_F(Mediators, BothOrdersPairAndLeaveNothing) {
    UISession* waiting = AddSession();
    UISession* newest = AddSession();
    SaveWFNData2Mediator(&server_, waiting, 5, 70);
    ASSERT_EQ(waiting->mediators.size(), 1u);
    // The waiter is found although a newer session stands before it in the list.
    EXPECT_EQ(SaveNData2Mediator(&server_, Notification(5).get()), 0u);
    EXPECT_TRUE(waiting->mediators.empty());

    // The notification first: parked with the newest session, then moved.
    EXPECT_EQ(SaveNData2Mediator(&server_, Notification(6).get()), 0u);
    ASSERT_EQ(newest->mediators.size(), 1u);
    SaveWFNData2Mediator(&server_, waiting, 6, 71);
    EXPECT_TRUE(newest->mediators.empty());
    EXPECT_TRUE(waiting->mediators.empty());
}

// A second wait for id 8 must not be taken for the notification that the first wait is missing, so
// both stay open.
TEST_F(Mediators, AWaitedIdIsNotTakenFromItsWaiter) {
    UISession* first = AddSession();
    UISession* second = AddSession();
    SaveWFNData2Mediator(&server_, first, 8, 1);
    SaveWFNData2Mediator(&server_, second, 8, 2);  // the id reused
    EXPECT_EQ(first->mediators.size(), 1u);
    EXPECT_EQ(second->mediators.size(), 1u);
    EXPECT_EQ(first->mediators[0]->requestId, 1u);
}

TEST_F(Mediators, BadNotificationsAndNoSessions) {
    qor::UniquePtr<ObjVal> shortOne{_ObjValCreate()};
    ObjValGrowUInt(shortOne.get(), 1);
    qor::UniquePtr<ObjVal> typed = Notification(1);
    ObjValUpdateType(typed.get(), 1, OV_INT);
    // No session: dropped, answered 0.
    EXPECT_EQ(SaveNData2Mediator(&server_, Notification(1).get()), 0u);
    UISession* s = AddSession();
    // One item is too few (31), and an int in place of the second uint is the wrong type (33).
    // Neither may be parked, even though a session is now there to hold it.
    EXPECT_EQ(SaveNData2Mediator(&server_, shortOne.get()), 31u);
    EXPECT_EQ(SaveNData2Mediator(&server_, typed.get()), 33u);
    EXPECT_TRUE(s->mediators.empty());
}

TEST_F(Mediators, ParkedNotificationsAreCapped) {
    UISession* s = AddSession();
    // Nobody waits for these ids, so each is parked with the only session. Ten more than the cap
    // push out ids 0 to 9, which leaves 10 at the front.
    for (uint32_t id = 0; id < qor::ui::kMaxParked + 10; ++id)
        EXPECT_EQ(SaveNData2Mediator(&server_, Notification(id).get()), 0u);
    ASSERT_EQ(s->mediators.size(), qor::ui::kMaxParked);
    EXPECT_EQ(s->mediators.front()->notifyId, 10u);  // the oldest went
    deleteMediators(s);
    EXPECT_TRUE(s->mediators.empty());
}

// Agent-side commands: who may send them and what shapes they take.
TEST(UiAgentCommands, AreCheckedBySenderAndShape) {
    qortest::StartLogCapture();
    ASSERT_EQ(SetLocalRobot("4.1.1.1"), 0);
    qor::UniquePtr<ObjVal> adapter{_ObjValCreate()};
    ASSERT_EQ(UiServInit(adapter.get(), nullptr), 0);
    struct Case {
        const char* source;
        uint32_t command;
        const char* value;
        uint32_t status;
    };
    const Case cases[] = {
        {"4.1.1.9", 2001, "((int) 0(string) \"P:DEST_ANY:7001\")", 20},
        {"4.1.1.9", 2002, "((int) 0(string) \"P:127.0.0.1:7001\")", 20},
        {"4.1.1.1", 2001, "((int) 0)", 31},
        {"4.1.1.1", 2001, "((uint) 0(string) \"P:127.0.0.1:7001\")", 33},
        {"4.1.1.1", 2002, "((int) 0(string) \"P:127.0.0.1:7001\")", 1},  // none such
        {"4.1.1.1", 2001, "((int) 7(string) \"P:127.0.0.1:7001\")", 1},  // no protocol 7
        // No central server is configured here: nobody may notify.
        {"4.1.1.1", 55, "((uint) 1(uint) 0(objval) ())", 20},
        {"4.1.1.1", 56, "()", 32},
    };
    for (const Case& c : cases) {
        ObjVal* value = nullptr;
        qor::UniquePtr<Message> m{MessageRequestCreate(&value)};
        qor::UniquePtr<ObjVal> v{qortest::Parse(c.value)};
        qor::UniquePtr<ObjId> source{ObjIdCreate(c.source)};
        qor::UniquePtr<ObjId> module{ObjIdCreate("1.2.3.1")};
        ASSERT_EQ(MessageRequestSetCommand(m.get(), c.command), 0);
        ASSERT_EQ(MessageSetSource(m.get(), source.get(), module.get()), 0);
        ASSERT_EQ(MessageSetValue(m.get(), v.get()), 0);
        // A refused command still returns 0 here: the message is answered in place, and the
        // outcome is the status read from it afterwards.
        ASSERT_EQ(UiServRequestDirect(adapter.get(), m.get()), 0);
        EXPECT_EQ(MessageReplyGetStatus(m.get()), c.status) << c.command << " " << c.value;
    }
    (void)UiServExit(adapter.get(), nullptr);
    QORLogExit();
}

}  // namespace
