// The user-interface server in the real agent, which is its own central
// server: terminals (the test terminal) log on at a stand-in user module
// ("ovusrverd", the test child program as an IPC child) and call it.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/ipc/agentrun.h"
#include "tests/ipc/terminal.h"

namespace {

using ipctest::AgentRun;
using ipctest::Count;
using ipctest::Event;
using ipctest::Terminal;

constexpr const char* kPassword = "Zebra-Secret-42";

std::string Str(const std::string& s) {
    return "(string) \"" + s + "\"";
}

class UiProgram : public AgentRun {
  protected:
    void StartServer() {
        // The terminal server's port is in the agent's tables too: when
        // either is taken, both go to new ones.
        const std::string extra =
            "[external adapters]\n" + Row("ovusrverd", "usrverd,log," + ChildLog("usrverd.log"));
        const int port = qortest::StartOnFreePort([&](int port) {
            uiPort_ = qortest::FreePort();
            if (uiPort_ < 0) return qortest::AgentProcess::kEnded;
            return TryStart(port, extra, "userinterface\n",
                            "uiport=" + std::to_string(uiPort_) + "\n", {uiPort_});
        });
        ASSERT_GT(port, 0) << Log();
        ASSERT_TRUE(Until([&] { return ipctest::Connects(uiPort_); })) << Log();
        ASSERT_TRUE(LogHas("usrverd.log", "registered")) << Log();
    }
    void LogOn(Terminal& t, uint32_t id, const std::string& user, const std::string& password) {
        ASSERT_TRUE(t.Send(id, 2010, "(" + Str(user) + Str(password) + ")"));
        const Event e = t.NextFor(id);
        ASSERT_TRUE(e.valid);
        ASSERT_EQ(e.status, 0u) << e.data;
        ASSERT_EQ(e.data, "((string) \"Logon successful\")");
    }

    int uiPort_ = 0;
};

TEST_F(UiProgram, LogonCallsAndLogoff) {
    StartServer();
    Terminal t(uiPort_);
    ASSERT_TRUE(t.Connected());

    // Before logon nothing is forwarded.
    ASSERT_TRUE(t.Send(7, 3000, "(" + Str("early") + ")"));
    Event e = t.Next();
    EXPECT_EQ(e.requestId, 7u);
    EXPECT_EQ(e.status, 20u);
    EXPECT_EQ(e.data, "((string) \"No user logged on\")");

    struct Case {
        std::string user, password;
        uint32_t status;
        std::string text;
    };
    const Case refused[] = {
        {"alice", "wrong", 13004, "Logon failed"},
        {"mallory", "x", 13002, "Reply for a different user received"},
        {"shapeless", "x", 13001, "Illegal reply received"},
    };
    uint32_t id = 10;
    for (const Case& c : refused) {
        ASSERT_TRUE(t.Send(++id, 2010, "(" + Str(c.user) + Str(c.password) + ")"));
        e = t.NextFor(id);
        EXPECT_EQ(e.status, c.status) << c.user;
        EXPECT_EQ(e.data, "((string) \"" + c.text + "\")") << c.user;
    }
    LogOn(t, 20, "alice", kPassword);

    // A forwarded call carries the user's id, security 4 and guaranty 2 to
    // ovusrverd of the central server (this agent).
    ASSERT_TRUE(t.Send(21, 3000, "(" + Str("hello") + ")"));
    e = t.NextFor(21);
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(e.data, "((string) \"hello\")");
    const std::string calls = Read("usrverd.log");
    EXPECT_NE(calls.find("(uint) 3000(objid) 5.5.5.1)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("(objid) 4.1.1.1(objid) 1.2.4.24(time)"), std::string::npos);
    EXPECT_NE(calls.find("(uint) 4(uint) 2)(objval) ((string) \"hello\")"), std::string::npos);
    EXPECT_EQ(calls.find("early"), std::string::npos);

    // Deferred results, the wait reply first and the notification first.
    for (const uint32_t command : {3001u, 3002u}) {
        ASSERT_TRUE(t.Send(command, command));
        e = t.NextFor(command);
        EXPECT_EQ(e.status, 7u) << command;
        EXPECT_EQ(e.data, "((string) \"late result\")") << command;
    }

    // A result far larger than one piece arrives whole.
    ASSERT_TRUE(t.Send(22, 3003, "((uint) 7000)"));
    e = t.NextFor(22);
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.status, 0u);
    EXPECT_GT(e.bytes, size_t{100000});
    EXPECT_EQ(Count(e.data, "(uint) "), 7000u);

    // Commands the server refuses itself.
    ASSERT_TRUE(t.Send(23, 2020, "((objid) 4.1.1.2(objid) 1.2.3.9)"));
    e = t.NextFor(23);
    EXPECT_EQ(e.status, 32u);
    ASSERT_TRUE(t.Send(24, 2025, "((objid) 5.5.5.9)"));
    e = t.NextFor(24);
    EXPECT_EQ(e.status, 32u);
    ASSERT_TRUE(t.Send(25, 2025, "((string) \"x\")"));
    e = t.NextFor(25);
    EXPECT_EQ(e.status, 13001u);

    // Logoff answers the user's name and id; then nothing is forwarded.
    ASSERT_TRUE(t.Send(26, 2015));
    e = t.NextFor(26);
    EXPECT_EQ(e.status, 0u);
    EXPECT_EQ(e.data, "((string) \"alice\"(objid) 5.5.5.1)");
    ASSERT_TRUE(t.Send(27, 3000, "(" + Str("late") + ")"));
    e = t.NextFor(27);
    EXPECT_EQ(e.status, 20u);
    ASSERT_TRUE(t.Send(28, 2015));
    e = t.NextFor(28);
    EXPECT_EQ(e.status, 13005u);
    EXPECT_EQ(e.data, "((string) \"No user, unable to logoff\")");

    EXPECT_EQ(Stop(), 2);
    // The password is in no file the agent wrote (the log with its traces
    // included); only the stand-in user module saw it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
        if (!entry.is_regular_file() || entry.path().filename() == "usrverd.log") continue;
        EXPECT_EQ(qortest::ReadFile(entry.path()).find(kPassword), std::string::npos)
            << entry.path();
    }
    EXPECT_NE(Read("usrverd.log").find(kPassword), std::string::npos);
}

TEST_F(UiProgram, TerminalTextIsFramedAndChecked) {
    StartServer();
    Terminal t(uiPort_);
    ASSERT_TRUE(t.Connected());
    // Two commands in one chunk, junk before a command, a command split over
    // two writes, ')' and an escaped quote inside strings.
    ASSERT_TRUE(t.Raw(Terminal::Command(1, 2015) + "junk" + Terminal::Command(2, 2015)));
    EXPECT_EQ(t.Next().requestId, 1u);
    EXPECT_EQ(t.Next().requestId, 2u);
    const std::string split = Terminal::Command(3, 3000, "((string) \"a)b\\\"c\")");
    ASSERT_TRUE(t.Raw(split.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(t.Raw(split.substr(20)));
    Event e = t.Next();
    EXPECT_EQ(e.requestId, 3u);
    EXPECT_EQ(e.status, 20u);  // parsed whole: not logged on

    struct Case {
        std::string text;
        uint32_t status;
        std::string data;
    };
    const Case cases[] = {
        {"((objval) ((uint) 4(int) 2010)(objval) ())", 32, "Illegal command issued"},
        {Terminal::Command(5, 2010, "((string) \"a\"(string) \"b\"(string) \"c\")"), 31,
         "Illegal command issued"},
        {Terminal::Command(6, 2010, "((uint) 1(uint) 2)"), 33, "Illegal command issued"},
        {"((objval) ((uint) 7 (bogus) 2)(objval) ())", 2, "Illegal data received"},
        {"((objval) ((uint) 8\n(uint) 3000)(objval) ())", 2, "Illegal data received"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(t.Raw(c.text));
        e = t.Next();
        EXPECT_EQ(e.requestId, 0u) << c.text;
        EXPECT_EQ(e.status, c.status) << c.text;
        EXPECT_EQ(e.data, "((string) \"" + c.data + "\")") << c.text;
    }
    // The session goes on after them.
    ASSERT_TRUE(t.Send(9, 2015));
    EXPECT_EQ(t.Next().requestId, 9u);
    EXPECT_EQ(Stop(), 2);
}

TEST_F(UiProgram, SessionsEndCleanly) {
    StartServer();
    // A 2 MiB command that never ends is cut off while another terminal is
    // served.
    Terminal flood(uiPort_);
    Terminal other(uiPort_);
    ASSERT_TRUE(flood.Connected() && other.Connected());
    ASSERT_TRUE(flood.Raw("(" + std::string(size_t{2} << 20, 'a')));
    Event e = flood.Next();
    EXPECT_EQ(e.requestId, 0u);
    EXPECT_EQ(e.status, 2u);
    EXPECT_EQ(e.data, "((string) \"Illegal data received\")");
    EXPECT_TRUE(flood.ClosedByPeer());
    LogOn(other, 1, "bob", "pw");

    // A deferred result of one user never reaches the next user of the
    // connection: bob waits for notification 900, logs off, alice logs on,
    // and 900 is notified.
    ASSERT_TRUE(other.Send(2, 3006));
    ASSERT_TRUE(other.Send(3, 2015));
    EXPECT_EQ(other.NextFor(3).status, 0u);
    LogOn(other, 4, "alice", kPassword);
    ASSERT_TRUE(other.Send(5, 3007, "((uint) 900)"));
    e = other.NextFor(5);
    EXPECT_EQ(e.status, 0u);
    ASSERT_TRUE(other.Send(6, 3000, "(" + Str("after") + ")"));
    EXPECT_EQ(other.NextFor(6).status, 0u);
    for (const Event& skipped : other.Skipped()) EXPECT_NE(skipped.requestId, 2u) << skipped.data;

    // A terminal closed with a call pending: the call is cancelled and its
    // late reply only logged.
    {
        Terminal leaving(uiPort_);
        LogOn(leaving, 1, "bob", "pw");
        ASSERT_TRUE(leaving.Send(2, 3005));
    }
    EXPECT_TRUE(Until([&] {
        return Log().find("User interface: unexpected reply") != std::string::npos;
    })) << Log();
    EXPECT_NE(Log().find("User interface: request"), std::string::npos);
    // The server still answers.
    ASSERT_TRUE(other.Send(7, 3000, "(" + Str("still") + ")"));
    EXPECT_EQ(other.NextFor(7).data, "((string) \"still\")");
    EXPECT_EQ(Stop(), 2);
}

TEST_F(UiProgram, DeletingAProtocolBreaksOnlyItsSessions) {
    StartServer();
    Terminal t(uiPort_);
    LogOn(t, 1, "bob", "pw");
    const int second = qortest::FreePort();
    const std::string address = "((int) 0(string) \"P:127.0.0.1:" + std::to_string(second) + "\")";
    // The user module asks the agent (its own) to listen on a second port.
    ASSERT_TRUE(t.Send(2, 3008, address));
    EXPECT_EQ(t.NextFor(2).status, 0u);
    ASSERT_TRUE(Until([&] { return ipctest::Connects(second); })) << Log();
    Terminal there(second);
    Terminal here(uiPort_);
    ASSERT_TRUE(there.Send(1, 2015));
    EXPECT_EQ(there.Next().status, 13005u);
    ASSERT_TRUE(t.Send(3, 3009, address));
    EXPECT_EQ(t.NextFor(3).status, 0u);
    const Event broken = there.Next();
    EXPECT_EQ(broken.requestId, 0u);
    EXPECT_EQ(broken.status, 60u);
    EXPECT_EQ(broken.data, "((string) \"Session broken\")");
    EXPECT_TRUE(there.ClosedByPeer());
    // The first protocol's sessions go on.
    ASSERT_TRUE(here.Send(4, 2015));
    EXPECT_EQ(here.Next().status, 13005u);
    ASSERT_TRUE(t.Send(5, 3000, "(" + Str("on") + ")"));
    EXPECT_EQ(t.NextFor(5).status, 0u);
    EXPECT_NE(Log().find("UI: Delete Protocol request valid"), std::string::npos);
    EXPECT_EQ(Stop(), 2);
}

}  // namespace
