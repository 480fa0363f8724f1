// The agent as its users run it: the real program in run folders that
// scripts/make-run-folder.sh makes (tobrel, then loftin) from the default
// agent's ini file (run/agent.ini), changed per test.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agentprocess.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using qortest::FreePort;
using qortest::ReadFile;
using qortest::WriteFile;
using namespace std::chrono_literals;

namespace {

const std::string kBin = QOR_BIN_DIR;
const std::string kDefaultIni = QOR_RUN_INI;
const std::string kScript = QOR_RUN_FOLDER_SCRIPT;

const char* const kUsage =
    "To run call as: agent <agent id> <logfilename>\n"
    "To install client: agent <agent id> <logfilename> <password>\n"
    "To install server: agent <agent id> <logfilename> caserver\n"
    "agent id: xxx.xxx.xxx.xxx\n"
    "password: XXXXXXXXXX\n";

// text with its first part from replaced by to; from must be there.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

bool Connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return ok;
}

class AgentProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "agent.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        agent_.SetDir(dir_);
        port_ = FreePort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        agent_.Kill();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    static std::string Listener(int port) {
        return "server=4.1.1.1,localhost," + std::to_string(port) + "\n";
    }
    // The default ini with its listener on this test's port.
    std::string DefaultIni() {
        return Replaced(ReadFile(kDefaultIni), "server=4.1.1.1,localhost,7000\n", Listener(port_));
    }

    // Makes the run folder from ini (the default one when empty) with the
    // script, with tracing on.
    void MakeRunFolder(std::string ini = "") {
        if (ini.empty()) ini = DefaultIni();
        ini_ = ini;
        const fs::path file = dir_ / "agent.ini";
        WriteFile(file, ini);
        ASSERT_EQ(Run({"/usr/bin/env", "QOR_BIN=" + kBin, kScript, file.string(), dir_.string()}),
                  0)
            << ReadFile(dir_ / "stderr.txt");
        WriteFile(dir_ / "tracing", "agent yes\n");
        fs::copy_file(kBin + "/appmsg.msg", dir_ / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
    }

    // Runs a program in the run folder to its end, standard output and error
    // in files there; env replaces the environment when given.
    int Run(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr) {
        qortest::AgentProcess program(dir_);
        qortest::AgentProcess::Launch launch;
        launch.args = args;
        launch.env = env;
        launch.separateErrors = true;
        program.Spawn(launch, true);
        return program.Wait();
    }

    // Runs the agent with the given words after the program name.
    int RunAgent(const std::vector<std::string>& words) {
        std::vector<std::string> args{kBin + "/agent"};
        args.insert(args.end(), words.begin(), words.end());
        return Run(args);
    }

    // Starts the agent and waits until its listener answers and its engine
    // runs (until then a signal is noticed only by the loop). When another
    // program took the port first, the run folder moves to another one.
    void StartAgent(const std::vector<std::string>& words, rlim_t softFiles = 0) {
        qortest::AgentProcess::Launch launch;
        launch.args = {kBin + "/agent"};
        launch.args.insert(launch.args.end(), words.begin(), words.end());
        launch.softFiles = softFiles;
        launch.separateErrors = true;
        auto ready = qortest::AgentProcess::kPortTaken;
        for (int tries = 0; tries < 5 && ready == qortest::AgentProcess::kPortTaken; ++tries) {
            if (tries > 0) {
                const int port = FreePort();
                ASSERT_GT(port, 0);
                MakeRunFolder(Replaced(ini_, Listener(port_), Listener(port)));
                port_ = port;
            }
            agent_.Spawn(launch, true);
            ready = agent_.WaitReady(port_, "Main: start engine", 10s);
        }
        ASSERT_EQ(ready, qortest::AgentProcess::kReady) << "the agent does not listen; log:\n"
                                                        << Log();
    }

    int StopAgent(int signo) { return agent_.Stop(signo); }

    std::string Log() { return ReadFile(dir_ / "agent.log"); }
    std::string Out() { return ReadFile(dir_ / "stdout.txt"); }

    // Every file of the run folder that contains text.
    std::vector<std::string> FilesContaining(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            if (entry.is_regular_file() && ReadFile(entry.path()).find(text) != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    fs::path dir_;
    int port_ = 0;
    std::string ini_;
    qortest::AgentProcess agent_;
};

TEST_F(AgentProgram, CommandLineFaultsPrintTheUsageAndEndWith255) {
    MakeRunFolder();
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const Case cases[] = {
        {{}, kUsage},
        {{"4.1.1.1"}, kUsage},
        {{"4.1.1.1", "agent.log", "-", "x", "y"}, kUsage},
        {{"", "agent.log"}, kUsage},
        {{"a.b", "agent.log"}, kUsage},
        {{"4.1.1.1", "no/such/folder/agent.log"}, "can't open log file. exit..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunAgent(c.words), 255) << c.words.size() << " words";
        EXPECT_EQ(Out(), c.out);
    }
}

TEST_F(AgentProgram, WithoutACatalogueItEndsWith255AndPrintsNothing) {
    // A copy of the program in a folder of its own, with no catalogue beside
    // it, in the working folder or on the path.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(kBin + "/agent", bin / "agent");
    const std::vector<std::string> env{"PATH=" + bin.string()};
    EXPECT_EQ(Run({(bin / "agent").string()}, &env), 255);
    EXPECT_EQ(Out(), "");
}

TEST_F(AgentProgram, SigtermStopsItInOrderWithTheSignalAsStatus) {
    MakeRunFolder();
    StartAgent({"4.1.1.1", "agent.log", "-", "ignored"});
    EXPECT_EQ(StopAgent(SIGTERM), 15);
    const std::string log = Log();
    EXPECT_NE(log.find("Agent: argv[4]: <ignored>"), std::string::npos);
    EXPECT_NE(log.find("A4S0E10:Agent: exit requested by SIGTERM (signal 15)"), std::string::npos);
    const size_t stop = log.find("Agent: terminateAgent() called");
    ASSERT_NE(stop, std::string::npos);
    // The last started first, the local database and the agent manager last.
    const size_t timer = log.find("adapter timer stopped", stop);
    const size_t route = log.find("adapter route stopped", stop);
    const size_t database = log.find("adapter localdatabase stopped", stop);
    const size_t manager = log.find("adapter dispatch stopped", stop);
    EXPECT_LT(timer, route);
    EXPECT_LT(route, database);
    EXPECT_LT(database, manager);
    EXPECT_NE(manager, std::string::npos);
    EXPECT_EQ(log.find("nstall"), std::string::npos) << "no installation with \"-\"";
    EXPECT_FALSE(Connects(port_)) << "the listener is closed";
}

// The harness itself: when another program holds the port first, the agent
// gives its listener up and the run folder moves to another port.
TEST_F(AgentProgram, TheHarnessMovesOffATakenPort) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port_));
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const int first = port_;
    MakeRunFolder();
    StartAgent({"4.1.1.1", "agent.log"});
    EXPECT_NE(port_, first);
    EXPECT_TRUE(Connects(port_));
    EXPECT_EQ(StopAgent(SIGTERM), 15);
    close(holder);
}

TEST_F(AgentProgram, ItKeepsItsFileDepotInTheRunFolder) {
    MakeRunFolder();
    // What a stop in the middle of a copy into the depot leaves behind.
    WriteFile(dir_ / "fdepot_1.2.3_report#a1B2c3", "half");
    StartAgent({"4.1.1.1", "agent.log"});
    EXPECT_NE(Log().find("adapter FileTransfer started"), std::string::npos) << Log();
    for (const char* table : {"Fdepot.idx", "Fdepot.val", "CFdepot.idx", "CFdepot.val"})
        EXPECT_TRUE(fs::exists(dir_ / table)) << table;
    EXPECT_FALSE(fs::exists(dir_ / "fdepot_1.2.3_report#a1B2c3"));
    EXPECT_EQ(StopAgent(SIGTERM), 15);
    EXPECT_NE(Log().find("adapter FileTransfer stopped"), std::string::npos);
}

// The start-up table adds the default routes at every start; the route
// tables keep one copy of each row however often the agent starts.
TEST_F(AgentProgram, RestartsLeaveTheRouteTablesAsTheyAre) {
    MakeRunFolder();
    const auto sizes = [&] {
        std::map<std::string, uintmax_t> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            for (const char* table : {"outrec.", "inrec.", "routerec."})
                if (name.starts_with(table)) out[name] = entry.file_size();
        }
        return out;
    };
    const char* more = std::getenv("QOR_RESTARTS");
    const int restarts = more != nullptr ? std::max(2, std::atoi(more)) : 4;
    StartAgent({"4.1.1.1", "agent.log"});
    EXPECT_EQ(StopAgent(SIGTERM), 15);
    const std::map<std::string, uintmax_t> first = sizes();
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < restarts; ++i) {
        StartAgent({"4.1.1.1", "agent.log"});
        EXPECT_EQ(StopAgent(SIGTERM), 15);
    }
    EXPECT_EQ(sizes(), first);
    EXPECT_NE(Log().find("RouteSer: Record in Outgoing stored already"), std::string::npos);
}

TEST_F(AgentProgram, ASecondInterruptDuringShutdownIsIgnored) {
    MakeRunFolder();
    StartAgent({"4.1.1.1", "agent.log"});
    agent_.Signal(SIGINT);
    EXPECT_EQ(StopAgent(SIGINT), 2);
    EXPECT_NE(Log().find("Agent: exit requested by SIGINT (signal 2)"), std::string::npos);
}

TEST_F(AgentProgram, WithoutAListenerTheLoopEndsAndTheStatusIs0) {
    // Its start-up rows configure a listener for the route adapter, which is
    // not started.
    MakeRunFolder(Replaced(DefaultIni(), "[internal adapters]\nroute\n", "[internal adapters]\n"));
    EXPECT_EQ(RunAgent({"4.1.1.1", "agent.log"}), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("adapter timer started"), std::string::npos);
    EXPECT_NE(log.find("Agent: terminateAgent() called"), std::string::npos);
    EXPECT_EQ(log.find("exit requested"), std::string::npos);
}

TEST_F(AgentProgram, TheOpenFileLimitIs1024WhileItRuns) {
    MakeRunFolder();
    StartAgent({"4.1.1.1", "agent.log"}, 256);
    const std::string limits = ReadFile("/proc/" + std::to_string(agent_.pid()) + "/limits");
    std::istringstream lines(limits);
    std::string soft;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(26)) >> soft;
    EXPECT_EQ(soft, "1024") << limits;
    EXPECT_EQ(StopAgent(SIGTERM), 15);
}

TEST_F(AgentProgram, AnInstallPasswordIsNeverWrittenAnywhere) {
    MakeRunFolder();
    const std::string password = "Pw4711secret";
    // Not hexadecimal: the certificate manager refuses the installation and
    // the agent stops with SIGINT's status, tracing all the way.
    EXPECT_EQ(RunAgent({"4.1.1.1", "agent.log", password, "ignored"}), 2);
    const std::string log = Log();
    EXPECT_NE(log.find("M1293V1.0"), std::string::npos);
    EXPECT_NE(log.find("A5S32E235:"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent: argv[4]: <ignored>"), std::string::npos);
    EXPECT_EQ(log.find("argv[3]"), std::string::npos);
    EXPECT_EQ(FilesContaining(password), std::vector<std::string>{});
}

TEST_F(AgentProgram, AnEmptyAccessTableStopsItAtStartUp) {
    // No permission rows: the access table is loaded, but holds none.
    std::string ini = DefaultIni();
    ini = Replaced(ini, "[local permissions]\nroute=timer\n", "");
    ini = Replaced(ini, "[client permissions]\ndispatch\n", "");
    MakeRunFolder(ini);
    EXPECT_EQ(ReadFile(dir_ / "agtacrec.asc").find("((objid)"), std::string::npos);
    EXPECT_EQ(RunAgent({"4.1.1.1", "agent.log"}), 2);
    const std::string log = Log();
    const size_t empty = log.find("M82V1.0");
    ASSERT_NE(empty, std::string::npos) << log;
    EXPECT_NE(log.find("A4S16E13:", empty), std::string::npos) << log;
    EXPECT_NE(log.find("A4S16E20:", empty), std::string::npos) << log;
    EXPECT_NE(log.find("Agent: exit requested by SIGINT (signal 2)"), std::string::npos);
    EXPECT_NE(log.find("Agent: terminateAgent() called"), std::string::npos);
}

TEST_F(AgentProgram, FaultSignalsEndItAtOnceWithTheSignalAsStatus) {
    MakeRunFolder();
    for (int signo : {SIGABRT, SIGILL, SIGSEGV}) {
        StartAgent({"4.1.1.1", "agent.log"});
        EXPECT_EQ(StopAgent(signo), signo) << strsignal(signo);
        EXPECT_EQ(Log().find("terminateAgent"), std::string::npos) << "no orderly stop";
        fs::remove(dir_ / "agent.log");
    }
}

}  // namespace

namespace {

// The authority's first key pair: mkcaroot in a run folder, then an agent
// that runs the authority.
TEST_F(AgentProgram, MkcarootMakesTheAuthoritysFirstRowOnce) {
    const std::string mkcaroot = kBin + "/mkcaroot";
    // Not in a run folder: no CAdbase description, and nothing created.
    EXPECT_EQ(Run({mkcaroot, "4.1.1.1"}), 2);
    EXPECT_FALSE(fs::exists(dir_ / "dicts.idx"));
    EXPECT_EQ(Run({mkcaroot}), 1);
    EXPECT_EQ(Run({mkcaroot, "4.1.1.1", "--lifetime", "x"}), 1);
    EXPECT_NE(ReadFile(dir_ / "stderr.txt").find("usage: mkcaroot"), std::string::npos);

    // An authority without its first row ends with status 1 at start-up,
    // its reason in the log.
    MakeRunFolder(Replaced(DefaultIni(), "Local Certificate Manager\n",
                           "Local Certificate Manager\nCertificate Authority\n"));
    EXPECT_EQ(RunAgent({"4.1.1.1", "agent.log"}), 1);
    EXPECT_NE(Log().find("TimeToNextCACertGeneration: Current CA Certificate is NULL"),
              std::string::npos)
        << Log();

    EXPECT_EQ(Run({mkcaroot, "4.1.1.1", "--lifetime", "3600"}), 0);
    const std::string serial = Out();
    EXPECT_NE(serial.find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(serial.find_first_not_of("0123456789.\n"), std::string::npos) << serial;
    EXPECT_EQ(Run({mkcaroot, "4.1.1.1"}), 3) << "a row exists";
    EXPECT_EQ(Run({mkcaroot, "4.1.1.1", "--force"}), 0);
    EXPECT_NE(Out(), serial);
    for (const char* file : {"cakeypairrec.idx", "cakeypairrec.val", "BBSstate"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir_ / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }

    // With its root, the authority starts and stays up.
    StartAgent({"4.1.1.1", "agent.log"});
    EXPECT_EQ(StopAgent(SIGTERM), 15);
    EXPECT_NE(Log().find("CA: Read certificate,"), std::string::npos);
}

}  // namespace
