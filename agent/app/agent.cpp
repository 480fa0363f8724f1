/*
 * Runs the agent process from its first allocation to its exit status. RunAgent opens the
 * foundation services, checks the arguments, links the adapters and layers, installs two built-in
 * adapters and starts the engine. It then repeats MainLoopPass until a signal has set ExitFlag or
 * the engine has nothing left to watch, and terminateAgent takes everything down. The signal
 * handlers and the main loop share only the two flags; tracing and logging of a signal happen
 * outside the handlers.
 */
#include "agent/app/agent.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "agent/app/install.h"
#include "agent/app/linkcomp.h"
#include "agent/app/mainloop.h"
#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/dispatch/perm.h"
#include "agent/kernel/engine/oveng.h"
#include "agent/kernel/route/route.h"
#include "agent/kernel/services/agentmgr.h"
#include "agent/unix/platlimits.h"
#include "foundation/runtime/qordyntrace.h"
#include "foundation/runtime/qorjob.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qoroom.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalclass.h"

using namespace qor;

namespace {

constexpr int kProduct = 261;
constexpr int kLogRecordsPerFile = 2000;
// Only the low eight bits of a process's status reach its parent, so -1 is seen there as 255.
constexpr int kStartupFailure = -1;

// The signal that asked for an orderly stop, 0 while running.
volatile sig_atomic_t ExitFlag = 0;
// 0 until a SIGPIPE arrives, 1 when the handler has seen one, 2 once the main loop has traced it.
volatile sig_atomic_t g_brokenPipe = 0;

QORLog* g_log = nullptr;
QorTimer* g_dynamicTracing = nullptr;

void ignore(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signo, &action, nullptr);
}

// The handlers only change dispositions and set flags (all they do is safe
// inside a signal handler); the main loop writes the traces.
extern "C" void signalExitSoon(int signo) {
    // A repeat of the same signal during the shutdown is dropped. The other stop signal keeps its
    // handler and may still overwrite ExitFlag.
    ignore(signo);
    ExitFlag = signo;
    // The main loop may have looked at the flag already and be about to
    // wait: the wake ends that wait too.
    EngineWake();
}

// Leaves without running destructors or exit handlers, because after a fault or an abort the
// program's state can't be relied on. The exit status is the signal number, for example 6 for
// SIGABRT.
extern "C" void signalExitNow(int signo) {
    ignore(signo);
    _exit(signo);
}

// With a handler or SIG_IGN in place, a write to a closed peer fails with EPIPE and does not end
// the process.
extern "C" void signalPipe(int signo) {
    ignore(signo);
    g_brokenPipe = 1;
}

void handle(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a signal ends the engine's wait at once
    (void)sigaction(signo, &action, nullptr);
}

void installSignalHandlers() {
    handle(SIGINT, signalExitSoon);
    handle(SIGTERM, signalExitSoon);
    handle(SIGABRT, signalExitNow);
    handle(SIGILL, signalExitNow);
    handle(SIGSEGV, signalExitNow);
    handle(SIGPIPE, signalPipe);
}

const char* signalName(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "";
    }
}

void printUsage() {
    fputs("To run call as: agent <agent id> <logfilename>\n", stdout);
    fputs("To install client: agent <agent id> <logfilename> <password>\n", stdout);
    fputs("To install server: agent <agent id> <logfilename> caserver\n", stdout);
    fputs("agent id: xxx.xxx.xxx.xxx\n", stdout);
    fputs("password: XXXXXXXXXX\n", stdout);
}

// What start-up opened before the agent's own services.
void closeFoundation() {
    // Used by the early failures of RunAgent as well as by terminateAgent. A log opened with
    // QORLogOpen has to be closed before this runs.
    QORLogExit();
    QORMsgFileClose();
    (void)FDQORIOExit();
    FireExit();
    ObjValClassTableDelete();
}

// A copy of the install password, wiped from the argument vector at once so
// that the process list never shows it.
class Password {
  public:
    Password(int argc, char** argv) {
        if (argc < 4 || strcmp(argv[3], "-") == 0) return;
        given_ = true;
        text_ = argv[3];
        // The copy has to be taken first, since this clears the caller's bytes. Unlike memset,
        // explicit_bzero is not removed by the optimiser.
        explicit_bzero(argv[3], strlen(argv[3]));
    }
    ~Password() { explicit_bzero(text_.data(), text_.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    bool given() const { return given_; }
    const char* text() const { return text_.c_str(); }

  private:
    bool given_ = false;
    std::string text_;
};

// An unknown module name or a failed allocation skips the adapter, and start-up goes on. params
// may be null.
void installBuiltIn(const char* name, ObjVal* params) {
    UniquePtr<ObjVal> object{_ObjValCreate()};
    ObjId* id = GetModule(name);
    if (!object || id == nullptr || ObjValAddClass(object.get(), ObjIdRawString(id)) != 0) return;
    (void)DispatchInstallAdapter(id, object.get(), params);
}

void runMainLoop() {
    // At least one pass runs, even when a signal came during start-up. ExitFlag is then set
    // already, so that pass only polls the engine and the loop ends after it.
    bool more = true;
    do {
        // A stop asked for during the pass (an adapter raised SIGINT) ends
        // the loop without a wait.
        more = MainLoopPass(ExitFlag != 0);
        if (g_brokenPipe == 1) {
            g_brokenPipe = 2;
            QORTrace("Agent: signal_pipe called, signal SIGPIPE");
        }
    } while (ExitFlag == 0 && more);
}

// The order matters: the agent manager is stopped first, while routes, delivery and the engine are
// still up. The log is closed close to the end, so the steps before it can still write to it.
void terminateAgent() {
    QORTrace("Agent: terminateAgent() called");
    AgentMgrStopAgent();
    qor::RouteCloseSlots();
    CryptExit();
    GuarantyLayerExit();
    (void)OvEngineStopEngine();
    (void)QorJobExit();
    (void)PermissionExit();
    (void)OvEngineExit(0);
    StopDynamicalTracing(g_dynamicTracing);
    ReplyCallBackClear();
    DispatchExit();
    QORLogClose(g_log, 0, nullptr);
    g_log = nullptr;
    closeFoundation();
}

}  // namespace

int qor::RunAgent(int argc, char** argv) {
    SetOutOfMemoryRule();
    SetHeapRule();
    // Taken before any service starts, so the password is gone from argv before anything else
    // reads the arguments.
    const Password password(argc, argv);
    UniquePtr<ObjVal> startParams{_ObjValCreate()};
    tzset();
    installSignalHandlers();
    if (QORMsgFileOpen(QORMsgFileFind(argc, argv, "DovServer"), kProduct, 1) != 0)
        return kStartupFailure;
    checkLimits();
    (void)QORLogInit();
    (void)CryptInit(qor::kCryptKeyLifetime);
    FireInit();
    (void)FDQORIOInit();

    // argc counts the program name, so two to four arguments are accepted. The foundation is open
    // by now, which is why this failure has to close it again.
    if (argc < 3 || argc > 5 || !startParams) {
        printUsage();
        closeFoundation();
        return kStartupFailure;
    }
    // Without a password the list stays empty, and the "dispatch" adapter is installed with no
    // start parameters in it.
    if (password.given()) ObjValGrowString(startParams.get(), password.text());

    QORBinLogArgs binLog{argv[2], kLogRecordsPerFile};
    if (QORLogOpen(&g_log, argv[2], 0, &binLog, OpenBinLog, WriteToBinLog, CloseBinLog) != 0) {
        fputs("can't open log file. exit...", stdout);
        closeFoundation();
        return kStartupFailure;
    }
    if (SetLocalRobot(argv[1]) != 0) {
        printUsage();
        QORLogClose(g_log, 0, nullptr);
        closeFoundation();
        return kStartupFailure;
    }
    SetApplicationTracingName("agent");
    g_dynamicTracing = StartDynamicalTracing();
    // Position 3 is the password's, so it is left out of the trace.
    for (int i = 1; i < argc; ++i)
        if (i != 3) QORTrace("Agent: argv[%d]: <%s>", i, argv[i]);

    (void)OvEngineInit();
    LinkAdapters();
    LinkLayers();
    LinkAdapters();
    DispatchInit();
    (void)PermissionInit();  // a missing or empty access table stops the agent (SIGINT)
    (void)QorJobInit();
    // The local database first: the agent manager reads its tables through it.
    installBuiltIn("localdatabase", nullptr);
    installBuiltIn("dispatch", startParams.get());
    // The list can hold only the password string added above, which is what makes the cast to
    // char* valid. The text must be wiped before reset() frees it.
    for (uint32_t i = 0; i < ObjValDim(startParams.get()); ++i)
        if (auto* text = static_cast<char*>(startParams->items[i].v.p); text != nullptr)
            explicit_bzero(text, strlen(text));
    startParams.reset();
    QORTrace("Main: start engine");
    (void)OvEngineStartEngine();

    runMainLoop();

    // Copied before the shutdown, so a second, different signal during terminateAgent can't change
    // the exit status. 0 means that the loop ended because the engine was empty.
    const int signo = ExitFlag;
    if (signo != 0) {
        QORTrace("Agent: signal_exit_soon() called, signal %d", signo);
        QOR_LOG(kLogModuleAgent, QOR_VERSION_AGENT, 4, 0, 10, ID_LOG_AGENT_EXITFLAGSET_LNG16,
                signalName(signo), signo);
    }
    terminateAgent();
    return signo;
}
