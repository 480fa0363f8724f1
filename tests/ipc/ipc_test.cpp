// The IPC adapter in the real agent: child programs started from start-up
// rows (tobrel's [external adapters], loaded with loftin) register, answer
// and send requests, and are restarted by the adapter's rules.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/ipc/agentrun.h"

namespace {

using ipctest::AgentRun;
using ipctest::Count;

class IpcProgram : public AgentRun {
  protected:
    // The port the children were told, from a child's log.
    int ChildPort(const std::string& log) {
        const std::string text = Read(log);
        const std::string start = "start A:127.0.0.1:";
        const size_t at = text.find(start);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + start.size());
    }
    // Runs the child program as a process of the test's own (not the
    // agent's child) with the given first argument and words.
    int RunIntruder(const std::string& first, const std::vector<std::string>& words) {
        std::vector<std::string> args{ipctest::kChild, first};
        args.insert(args.end(), words.begin(), words.end());
        return qortest::RunQuiet(args, dir_);
    }
};

TEST_F(IpcProgram, RequestsRepliesAndPermissionQuestionsCrossBothWays) {
    Start("[external adapters]\n" + Row("ovusrverd", "log," + ChildLog("echo.log")) +
          Row("AuditVigilor", "refuse,log," + ChildLog("refuser.log")) +
          // A module request of its own: straight to the echo program.
          Row("AuditController", "request,1.2.4.24,700,log," + ChildLog("module.log")) +
          // Not a module: the echo program answers the permission question.
          Row("Plox", "request,1.2.4.24,701,2,1.1.1,log," + ChildLog("asker.log")) +
          // The refuser's permission answer has no format: 32.
          Row("Realtime Mapper", "request,1.2.4.20,702,2,1.1.1,log," + ChildLog("refused.log")) +
          // Another module's owner id: 20 without reaching the timer.
          Row("ipcworm",
              "request,1.2.3.9,1001,1,2.1.1.4.1.1.1.1.2.3.9,log," + ChildLog("forger.log")));
    EXPECT_TRUE(LogHas("module.log", "reply 77 status 0 ((string) \"ping\")")) << Log();
    EXPECT_TRUE(LogHas("asker.log", "reply 77 status 0 ((string) \"ping\")")) << Log();
    EXPECT_TRUE(LogHas("refused.log", "reply 77 status 32 ")) << Log();
    EXPECT_TRUE(LogHas("forger.log", "reply 77 status 20 ")) << Log();

    const std::string echo = Read("echo.log");
    EXPECT_EQ(Count(echo, "(uint) 700(objid)"), 1u) << echo;
    // 701 came as a permission question first, then as the request.
    EXPECT_EQ(Count(echo, "(uint) 701(objid)"), 2u) << echo;
    EXPECT_EQ(Count(Read("refuser.log"), "(uint) 702(objid)"), 1u);
    // Every child got its port and its instance id in its first argument,
    // and all of them share one listening address.
    const int port = ChildPort("echo.log");
    EXPECT_GE(port, 49152);
    EXPECT_NE(echo.find(":" + std::to_string(port) + ":1.2.4.24"), std::string::npos);
    EXPECT_NE(Read("forger.log").find(":" + std::to_string(port) + ":1.2.3.16"), std::string::npos);

    EXPECT_EQ(Stop(), 2);
    // Exit sends each program the close value [[], 5, 0]; the programs write
    // it down after the agent has gone.
    for (const char* log : {"echo.log", "refuser.log", "module.log", "forger.log"})
        EXPECT_TRUE(LogHas(log, "recv ((objval) ()(uint) 5(uint) 0)")) << log << ":\n" << Read(log);
}

TEST_F(IpcProgram, ProgramsAreRestartedByTheRules) {
    Start("[external adapters]\n" +
          // Ends before it connects, the first time only: listened for and
          // started again.
          Row("AuditController",
              "exit-before-connect," + ChildLog("early.marker") + ",log," + ChildLog("early.log")) +
          // Ends after registering: the connection closes, nothing restarts.
          Row("ovusrverd", "exit-after-register,log," + ChildLog("late.log")) +
          // Drops the connection after registering, the first time only: it
          // is killed and both start again.
          Row("Plox",
              "drop-after-register," + ChildLog("drop.marker") + ",log," + ChildLog("drop.log")) +
          Row("Realtime Mapper", "log," + ChildLog("plain.log")));
    EXPECT_TRUE(LogHas("early.log", "registered")) << Log();
    EXPECT_EQ(Count(Read("early.log"), "exit-before-connect"), 1u);
    EXPECT_EQ(Count(Read("early.log"), " start "), 2u);
    EXPECT_TRUE(LogHas("drop.log", "registered", 2)) << Log();
    EXPECT_EQ(Count(Read("drop.log"), "dropped"), 1u);
    EXPECT_TRUE(LogHas("late.log", "registered")) << Log();
    EXPECT_TRUE(LogHas("plain.log", "registered")) << Log();
    EXPECT_TRUE(Until([&] {
        return Log().find("IPCSER:jobcallback->kill con") != std::string::npos;
    })) << Log();

    EXPECT_EQ(Stop(), 2);
    EXPECT_EQ(Count(Read("late.log"), " start "), 1u) << Read("late.log");
    EXPECT_EQ(Count(Read("drop.log"), " start "), 2u) << Read("drop.log");
    // The programs write down the close after the agent has gone.
    EXPECT_TRUE(LogHas("plain.log", "closed by agent"));
    // The dropping program was ended by the agent; nothing of it is left.
    EXPECT_TRUE(LogHas("drop.log", "closed by agent"));
    EXPECT_EQ(Count(Read("drop.log"), "closed by agent"), 1u);
}

TEST_F(IpcProgram, RequestsWaitingOnAProgramThatEndsAreAnswered40) {
    Start("[external adapters]\n" +
          Row("ovusrverd", "exit-on-request,log," + ChildLog("ends.log")) +
          Row("AuditController", "request,1.2.4.24,700,log," + ChildLog("asker.log")));
    EXPECT_TRUE(LogHas("asker.log", "reply 77 status 40 ")) << Log();
    EXPECT_EQ(Stop(), 2);
}

TEST_F(IpcProgram, BadFramesAreDroppedAndAStalledFrameBlocksNobody) {
    Start("[external adapters]\n" +
          Row("AuditVigilor",
              "send-type9,bad-trailer,stall-after-prefix,log," + ChildLog("bad.log")) +
          Row("ovusrverd", "log," + ChildLog("echo.log")) +
          Row("AuditController", "request,1.2.4.24,700,delay,1500,log," + ChildLog("asker.log")));
    EXPECT_TRUE(LogHas("bad.log", "registered")) << Log();
    EXPECT_TRUE(LogHas("asker.log", "reply 77 status 0")) << Log();
    EXPECT_TRUE(Until([&] { return Count(Log(), "IPC: unknown message type") >= 2; })) << Log();
    EXPECT_EQ(Stop(), 2);
    EXPECT_TRUE(LogHas("echo.log", "closed by agent"));
}

TEST_F(IpcProgram, OnlyTheInstancesOwnWaitingProgramMayRegister) {
    Start("[external adapters]\n" +
          Row("ovusrverd", "wait-before-connect,log," + ChildLog("waiting.log")) +
          Row("Plox", "log," + ChildLog("echo.log")) +
          Row("AuditController", "request,1.2.4.29,700,delay,3000,log," + ChildLog("asker.log")));
    ASSERT_TRUE(LogHas("echo.log", "registered")) << Log();
    ASSERT_TRUE(LogHas("waiting.log", "waiting")) << Log();
    const int port = ChildPort("echo.log");
    ASSERT_GT(port, 0);
    const std::string address = "A:127.0.0.1:" + std::to_string(port) + ":";
    // The waiting instance's id from a process that is not its program, a
    // registered instance's id, a module that is no IPC instance, and no id.
    EXPECT_EQ(RunIntruder(address + "1.2.4.24", {"log", ChildLog("intruder1.log")}), 0);
    EXPECT_EQ(RunIntruder(address + "1.2.4.29", {"log", ChildLog("intruder2.log")}), 0);
    EXPECT_EQ(RunIntruder(address + "1.2.3.9", {"log", ChildLog("intruder3.log")}), 0);
    EXPECT_EQ(
        RunIntruder(address + "1.2.4.24", {"no-instance-id", "log", ChildLog("intruder4.log")}), 0);
    for (const char* log : {"intruder1.log", "intruder2.log", "intruder3.log", "intruder4.log"}) {
        EXPECT_EQ(Read(log).find("registered"), std::string::npos) << log;
        EXPECT_NE(Read(log).find("eof"), std::string::npos) << log;
    }
    const std::string log = Log();
    EXPECT_NE(log.find("IPC: registration refused from process"), std::string::npos) << log;
    EXPECT_NE(log.find("(peer is not the instance's program)"), std::string::npos);
    EXPECT_NE(log.find("(instance not waiting on this address)"), std::string::npos);
    EXPECT_NE(log.find("(not an IPC instance)"), std::string::npos);
    EXPECT_NE(log.find("(no instance id)"), std::string::npos);
    // The registered program goes on working.
    EXPECT_TRUE(LogHas("asker.log", "reply 77 status 0")) << Log();
    EXPECT_EQ(Stop(), 2);
}

TEST_F(IpcProgram, ThePortSearchSkipsTakenPorts) {
    // Take the first three ports of the search (skip when something else
    // holds one of them).
    std::vector<int> taken;
    for (int port = 49152; port < 49155; ++port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            for (int t : taken) close(t);
            GTEST_SKIP() << "port " << port << " is in use";
        }
        taken.push_back(fd);
    }
    Start("[external adapters]\n" + Row("ovusrverd", "log," + ChildLog("one.log")) +
          Row("Plox", "log," + ChildLog("two.log")));
    EXPECT_TRUE(LogHas("one.log", "registered")) << Log();
    EXPECT_TRUE(LogHas("two.log", "registered")) << Log();
    EXPECT_GE(ChildPort("one.log"), 49155);
    EXPECT_EQ(ChildPort("one.log"), ChildPort("two.log"));
    EXPECT_GE(Count(Log(), "IPC: connection failed"), 3u);
    EXPECT_EQ(Stop(), 2);
    for (int t : taken) close(t);
}

}  // namespace
