#include "agent/kernel/engine/engine.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/engine/oveng.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "tests/support/logcapture.h"

using namespace qor;

namespace {

// A connected TCP pair on the loopback interface.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
        server = accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
        close(listener);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    void Send(const char* text) const {
        EXPECT_GT(send(client, text, strlen(text), 0), 0);
        // The data is on the server side before the test waits on it.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(server, &ready);
        timeval t{1, 0};
        select(server + 1, &ready, nullptr, nullptr, &t);
    }
};

// What a test handler does and saw; its user data.
struct Probe {
    std::string name;
    int socket = -1;     // named by init
    int initResult = 0;  // given by init
    std::vector<std::string>* log = nullptr;
    Engine* engine = nullptr;
    EngineHandler* block = nullptr;    // its own block
    EngineHandler** victim = nullptr;  // deleted from its callbacks
    bool consume = true;
};

void Note(Probe* p, const std::string& what) {
    if (p->log != nullptr) p->log->push_back(p->name + " " + what);
}

void DeleteVictim(Probe* p) {
    if (p->victim != nullptr && *p->victim != nullptr) {
        EXPECT_EQ(EngineDeleteHandler(p->engine, p->victim), kEngineOk);
    }
}

int ProbeInit(EngineHandler* block, void* user) {
    auto* p = static_cast<Probe*>(user);
    Note(p, "init");
    if (p->socket >= 0) EngineSetSocket(block, p->socket);
    DeleteVictim(p);
    return p->initResult;
}

int ProbeEvent(EngineHandler*, int kind, void* user) {
    auto* p = static_cast<Probe*>(user);
    Note(p, "event " + std::to_string(kind));
    if (p->consume) {
        char buf[64];
        (void)recv(p->socket, buf, sizeof buf, MSG_DONTWAIT);
    }
    DeleteVictim(p);
    return 0;
}

int ProbeExit(EngineHandler*, void* user) {
    auto* p = static_cast<Probe*>(user);
    Note(p, "exit");
    DeleteVictim(p);
    return 0;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        ASSERT_EQ(EngineCreateEngine(&engine), kEngineOk);
    }
    void TearDown() override {
        if (engine != nullptr) {
            // The probes are gone with the test body: no more callbacks.
            engine->state = 0;
            while (engine->handlers != nullptr) {
                EngineHandler* h = engine->handlers;
                EngineDeleteHandler(engine, &h);
            }
            EXPECT_EQ(EngineDeleteEngine(&engine), kEngineOk);
        }
        QORLogExit();
    }

    EngineHandler* Add(Probe& p) {
        p.log = &log;
        p.engine = engine;
        EngineHandler* block = nullptr;
        EXPECT_EQ(EngineCreateHandler(engine, &block, ProbeInit, ProbeEvent, ProbeExit, &p),
                  kEngineOk);
        p.block = block;
        return block;
    }

    Engine* engine = nullptr;
    std::vector<std::string> log;
};

TEST_F(EngineTest, LifeCycle) {
    // An empty engine does not start.
    EXPECT_EQ(EngineStartEngine(engine), kEngineEmpty);
    EXPECT_EQ(engine->state, 0);
    EXPECT_EQ(qortest::Logged(kLogModuleEngine),
              std::vector<std::string>{"41/6/8: Engine (queue): not started, engine empty"});

    TcpPair pair;
    Probe a{"a", pair.server};
    Probe b{"b", pair.client};
    EngineHandler* blockA = Add(a);
    EngineHandler* blockB = Add(b);
    EXPECT_EQ(blockA->id, 1);
    EXPECT_EQ(blockB->id, 2);
    EXPECT_TRUE(log.empty());  // init waits for the start
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"b init", "a init"}));  // newest first
    EXPECT_EQ(engine->sockHigh, std::max(pair.server, pair.client) + 1);
    EXPECT_EQ(EngineDeleteEngine(&engine), kEngineRunning);

    // Deleting while running calls exit and stops watching the socket.
    log.clear();
    EngineHandler* high = pair.server > pair.client ? blockA : blockB;
    Probe* highProbe = pair.server > pair.client ? &a : &b;
    EXPECT_EQ(EngineDeleteHandler(engine, &high), kEngineOk);
    EXPECT_EQ(high, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{highProbe->name + " exit"});
    EXPECT_EQ(engine->sockHigh, std::min(pair.server, pair.client) + 1);
    EXPECT_FALSE(FD_ISSET(highProbe->socket, &engine->readSet));

    // Stopping calls exit but keeps the handlers; a stopped delete skips exit.
    log.clear();
    EXPECT_EQ(EngineStopEngine(engine), kEngineOk);
    EXPECT_EQ(engine->sockHigh, 0);
    EXPECT_EQ(engine->count, 1);
    EXPECT_EQ(EngineDeleteEngine(&engine), kEngineNotEmpty);
    EngineHandler* last = engine->handlers;
    EXPECT_EQ(EngineDeleteHandler(engine, &last), kEngineOk);
    EXPECT_EQ(log.size(), 1u);  // only the stop's exit
    EngineHandler* none = blockA;
    EXPECT_EQ(EngineDeleteHandler(engine, &none), kEngineEmpty);
    EXPECT_EQ(EngineWaitHandleEvents(engine, 0), kEngineEmpty);
    EXPECT_EQ(
        qortest::Logged(kLogModuleEngine),
        (std::vector<std::string>{"39/6/8: Engine (queue): handler delete failed, engine empty",
                                  "42/6/8: Engine (queue): event handling failed, engine empty"}));
}

TEST_F(EngineTest, CreateWhileRunning) {
    TcpPair pair;
    Probe a{"a", pair.server};
    Add(a);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    log.clear();

    // Init at once; its socket is watched from now on.
    Probe b{"b", pair.client};
    EngineHandler* blockB = Add(b);
    EXPECT_NE(blockB, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"b init"});
    EXPECT_TRUE(FD_ISSET(pair.client, &engine->readSet));

    // Init that names no socket: 1050, the handler goes again.
    Probe c{"c"};
    c.log = &log;
    EngineHandler dummy{};
    EngineHandler* blockC = &dummy;
    EXPECT_EQ(EngineCreateHandler(engine, &blockC, ProbeInit, ProbeEvent, ProbeExit, &c),
              kEngineSocketError);
    EXPECT_EQ(blockC, nullptr);
    EXPECT_EQ(engine->count, 2);
    EXPECT_EQ(qortest::Logged(kLogModuleEngine),
              std::vector<std::string>{"38/6/8: Engine (queue): socket not set"});

    // Init that fails: its result, nothing logged.
    Probe d{"d", pair.client};
    d.initResult = 77;
    d.log = &log;
    EngineHandler* blockD = nullptr;
    EXPECT_EQ(EngineCreateHandler(engine, &blockD, ProbeInit, ProbeEvent, ProbeExit, &d), 77);
    EXPECT_EQ(blockD, nullptr);
    EXPECT_EQ(engine->count, 2);

    // Init that deletes its own handler.
    Probe e{"e", pair.client};
    e.log = &log;
    e.engine = engine;
    EngineHandler* blockE = nullptr;
    e.victim = &blockE;
    EXPECT_EQ(EngineCreateHandler(engine, &blockE, ProbeInit, ProbeEvent, ProbeExit, &e),
              kEngineOk);
    EXPECT_EQ(blockE, nullptr);
    EXPECT_EQ(engine->count, 2);
}

// Urgent data puts the socket into the exception set as well as the read set:
// one call, for the exception, in that round.
TEST_F(EngineTest, ExceptionWinsOverReadable) {
    TcpPair pair;
    Probe a{"a", pair.server};
    a.consume = false;
    Add(a);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    log.clear();
    ASSERT_EQ(send(pair.client, "normal", 6, 0), 6);
    ASSERT_EQ(send(pair.client, "!", 1, MSG_OOB), 1);
    pair.Send("more");
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, std::vector<std::string>{"a event 3"});
}

TEST_F(EngineTest, CallbackDeletesAnotherHandler) {
    TcpPair one, two;
    Probe a{"a", one.server};
    Probe b{"b", two.server};
    EngineHandler* blockA = Add(a);
    Add(b);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    log.clear();
    b.victim = &blockA;  // b is at the head: called first, deletes a
    one.Send("x");
    two.Send("y");
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"b event 1", "a exit"}));
    EXPECT_EQ(blockA, nullptr);
    EXPECT_EQ(engine->count, 1);
    EXPECT_EQ(engine->sockHigh, two.server + 1);
}

TEST_F(EngineTest, StartAndStopWalksSurviveDeletedHandlers) {
    TcpPair one, two, three;
    Probe a{"a", one.server}, b{"b", two.server}, c{"c", three.server};
    EngineHandler* blockA = Add(a);
    EngineHandler* blockB = Add(b);
    Add(c);
    c.victim = &blockB;  // c's init deletes b, the next in the walk
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"c init", "b exit", "a init"}));
    EXPECT_EQ(engine->count, 2);

    log.clear();
    c.victim = &blockA;  // and c's exit deletes a
    ASSERT_EQ(EngineStopEngine(engine), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"c exit", "a exit"}));
    EXPECT_EQ(engine->count, 1);
    EXPECT_EQ(blockA, nullptr);
}

TEST_F(EngineTest, ChildEngines) {
    TcpPair pair;
    Engine* child = nullptr;
    ASSERT_EQ(EngineCreateEngine(&child), kEngineOk);
    Probe a{"a", pair.server};
    a.log = &log;
    a.engine = child;
    EngineHandler* blockA = nullptr;
    ASSERT_EQ(EngineCreateHandler(child, &blockA, ProbeInit, ProbeEvent, ProbeExit, &a), kEngineOk);
    EngineHandler* childBlock = nullptr;
    ASSERT_EQ(EngineAddEngine(engine, &childBlock, child), kEngineOk);
    EXPECT_EQ(childBlock->id, 0);

    // Starting the parent starts the child; its socket is the parent's too.
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EXPECT_EQ(child->state, 1);
    EXPECT_EQ(engine->sockHigh, pair.server + 1);
    EXPECT_TRUE(FD_ISSET(pair.server, &engine->readSet));
    pair.Send("x");
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"a init", "a event 1"}));

    // Only engine blocks remove engines.
    EngineHandler* wrong = blockA;
    EXPECT_EQ(EngineRemoveEngine(engine, &wrong), kEngineWrongArgs);
    Engine* stranger = nullptr;
    ASSERT_EQ(EngineCreateEngine(&stranger), kEngineOk);
    EngineHandler fake{};
    fake.socket = -1;
    fake.user = stranger;
    EngineHandler* fakeBlock = &fake;
    EXPECT_EQ(EngineRemoveEngine(engine, &fakeBlock), kEngineNotFound);
    EXPECT_EQ(qortest::Logged(kLogModuleEngine),
              (std::vector<std::string>{"44/6/8: Engine (queue): remove failed, wrong arguments",
                                        "45/6/8: Engine (queue): engine not found"}));
    EXPECT_EQ(EngineDeleteEngine(&stranger), kEngineOk);

    log.clear();
    EXPECT_EQ(EngineDeleteEngine(&engine), kEngineRunning);
    ASSERT_EQ(EngineRemoveEngine(engine, &childBlock), kEngineOk);
    EXPECT_EQ(log, std::vector<std::string>{"a exit"});
    EXPECT_EQ(child->state, 0);
    EXPECT_EQ(engine->firstChild, nullptr);
    EXPECT_EQ(engine->sockHigh, 0);
    EXPECT_FALSE(FD_ISSET(pair.server, &engine->readSet));
    QOR_FREE(childBlock);
    ASSERT_EQ(EngineDeleteHandler(child, &blockA), kEngineOk);
    EXPECT_EQ(EngineDeleteEngine(&child), kEngineOk);
}

// A socket number select cannot watch is refused, never put in a set: the
// sanitizer build would report the write past the set.
TEST_F(EngineTest, SocketAboveTheSetSizeIsRefused) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t want = FD_SETSIZE + 8;
    if (limit.rlim_cur < want) {
        if (limit.rlim_max < want) GTEST_SKIP() << "the open-file limit is below " << want;
        rlimit raised = limit;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    TcpPair pair;
    const int big = FD_SETSIZE + 4;
    ASSERT_EQ(dup2(pair.server, big), big);

    // Registered before the start: stays without a socket, never reported.
    Probe early{"early", big};
    Add(early);
    TcpPair other;
    Probe normal{"normal", other.server};
    Add(normal);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EXPECT_EQ(engine->sockHigh, other.server + 1);

    // While running: refused like an init failure; exit may close it.
    Probe late{"late", big};
    late.log = &log;
    EngineHandler* block = nullptr;
    EXPECT_EQ(EngineCreateHandler(engine, &block, ProbeInit, ProbeEvent, ProbeExit, &late),
              kEngineSocketError);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(log.back(), "late exit");
    EXPECT_EQ(engine->count, 2);
    EXPECT_EQ(
        qortest::Logged(kLogModuleEngine),
        (std::vector<std::string>{
            "46/6/8: Engine: too many descriptors for select (" + std::to_string(big) + ")",
            "46/6/8: Engine: too many descriptors for select (" + std::to_string(big) + ")"}));

    log.clear();
    pair.Send("x");
    other.Send("y");
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, std::vector<std::string>{"normal event 1"});
    EngineStopEngine(engine);
    close(big);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The agent's engine with the timer list.
class AgentWait : public EngineTest {
  protected:
    void SetUp() override {
        qortest::StartLogCapture();
        ASSERT_EQ(OvEngineInit(), kEngineOk);
        ASSERT_EQ(OvEngineGetEngine(&engine), 0);
        fired = 0;
        qor::ClockSetMillis(0);  // the engine's waits move the clock
    }
    void TearDown() override {
        TimerRemove(timer);
        qor::ClockReset();
        engine->state = 0;  // the probes are gone: no exit callbacks
        OvEngineStopEngine();
        while (engine->handlers != nullptr) {
            EngineHandler* h = engine->handlers;
            EngineDeleteHandler(engine, &h);
        }
        EXPECT_EQ(OvEngineExit(5), 5);
        EXPECT_EQ(OvEngineGetEngine(&engine), 1);
        engine = nullptr;
        QORLogExit();
    }
    static void Fire(QorTimer*, uint32_t, void* data) { ++*static_cast<int*>(data); }

    // Milliseconds the call waited on the clock, and its result.
    std::pair<long, int> Timed(uint32_t maximum) {
        const uint32_t start = qor::ClockMillis();
        const int result = OvEngineHandleEvent(maximum);
        return {static_cast<long>(qor::ClockMillis() - start), result};
    }

    int fired = 0;
    QorTimer* timer = nullptr;
};

TEST_F(AgentWait, TimerDueBeforeTheMaximum) {
    TcpPair pair;
    Probe a{"a", pair.server};
    Add(a);
    static int started = -1;
    OvEngineSetup(1, [](int code) {
        started = code;
        return 0;
    });
    ASSERT_EQ(OvEngineStartEngine(), kEngineOk);
    EXPECT_EQ(started, 0);
    OvEngineSetup(1, nullptr);

    timer = TimerRegister(Fire, &fired, 30, 1, 0);
    const auto [took, result] = Timed(20000);
    EXPECT_EQ(result, kEngineTimeout);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(took, 30) << "waited for the timer, not the maximum";
    timer = nullptr;  // a one-shot timer leaves the list when it fires

    // No timer: the maximum is the wait; a zero maximum polls.
    EXPECT_EQ(Timed(0).second, kEngineTimeout);
}

TEST_F(AgentWait, ReadySocketComesBeforeDueTimers) {
    TcpPair pair;
    Probe a{"a", pair.server};
    Add(a);
    ASSERT_EQ(OvEngineStartEngine(), kEngineOk);
    log.clear();
    timer = TimerRegister(Fire, &fired, 40, 1, 0);
    pair.Send("x");
    EXPECT_EQ(Timed(20000).second, kEngineOk);
    EXPECT_EQ(log, std::vector<std::string>{"a event 1"});
    EXPECT_EQ(fired, 0);  // not checked in a call that handled events
    EXPECT_EQ(Timed(20000).second, kEngineTimeout);
    EXPECT_EQ(fired, 1);
    timer = nullptr;
}

TEST_F(AgentWait, NoSocketSleepsUntilThePendingTimer) {
    timer = TimerRegister(Fire, &fired, 20, 1, 0);
    const auto [took, result] = Timed(20000);
    EXPECT_EQ(result, kEngineEmpty);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(took, 1000) << "whole seconds past the timer";
    timer = nullptr;
    EXPECT_EQ(
        qortest::Logged(kLogModuleEngine),
        std::vector<std::string>{"42/6/8: Engine (queue): event handling failed, engine empty"});
    // Without a timer nothing is waited for.
    EXPECT_EQ(Timed(20000).second, kEngineEmpty);
}

// A stop signal that arrives after the main loop looked at its flag and
// before the engine's wait begins: the handler's wake ends the wait at once,
// with no timer to end it, and one wait answers every wake that came.
TEST_F(AgentWait, AWakeBeforeTheWaitEndsIt) {
    TcpPair pair;
    Probe a{"a", pair.server};
    Add(a);
    ASSERT_EQ(OvEngineStartEngine(), kEngineOk);
    struct sigaction wake {
    }, old{};
    wake.sa_handler = [](int) { EngineWake(); };
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &old), 0);
    for (int signals : {1, 3}) {
        SCOPED_TRACE(signals);
        for (int i = 0; i < signals; ++i)
            ASSERT_EQ(raise(SIGUSR1), 0);  // handled before it returns
        const auto [took, result] = Timed(20000);
        EXPECT_EQ(result, kEngineInterrupted);
        EXPECT_EQ(took, 0) << "waited for the maximum though a signal came";
        EXPECT_EQ(Timed(20000), std::make_pair(20000L, int{kEngineTimeout}));
    }
    // Events that are ready go on as before.
    pair.Send("x");
    EXPECT_EQ(Timed(20000).second, kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"a init", "a event 1"}));
    ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
}

}  // namespace

TEST_F(EngineTest, WritableOnlyWhileAsked) {
    TcpPair pair;
    Probe a{"a", pair.server};
    a.consume = false;
    EngineHandler* block = Add(a);
    // Asked before the start: the flag waits for the socket to be taken.
    ASSERT_EQ(EngineWatchWrite(engine, block, true), kEngineOk);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EXPECT_TRUE(FD_ISSET(pair.server, &engine->writeSet));
    log.clear();
    EXPECT_EQ(EngineWaitHandleEvents(engine, 1000), kEngineOk);
    EXPECT_EQ(log, std::vector<std::string>{"a event 2"});

    // Readable and writable: the readable call first, then the writable one.
    log.clear();
    pair.Send("x");
    EXPECT_EQ(EngineWaitHandleEvents(engine, 1000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"a event 1", "a event 2"}));
    char byte;
    EXPECT_EQ(recv(pair.server, &byte, 1, 0), 1);

    // No longer asked: an idle, writable socket is not reported.
    log.clear();
    ASSERT_EQ(EngineWatchWrite(engine, block, false), kEngineOk);
    EXPECT_FALSE(FD_ISSET(pair.server, &engine->writeSet));
    EXPECT_EQ(EngineWaitHandleEvents(engine, 50), kEngineTimeout);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(EngineWatchWrite(engine, nullptr, true), kEngineWrongArgs);
}

namespace {

// An event callback that makes a handler for another probe.
struct MakeOnEvent {
    Engine* engine;
    Probe* made;
    Probe* self;
};
int MakeEvent(EngineHandler* block, int kind, void* user) {
    auto* m = static_cast<MakeOnEvent*>(user);
    (void)ProbeEvent(block, kind, m->self);
    if (m->made->block == nullptr) {
        EXPECT_EQ(EngineCreateHandler(m->engine, &m->made->block, ProbeInit, ProbeEvent, ProbeExit,
                                      m->made),
                  kEngineOk);
    }
    return 0;
}

}  // namespace

// Every ready socket of a wait is reported once and in list order, whether
// the callbacks leave the list alone or create a handler on the way.
TEST_F(EngineTest, EveryReadySocketOnceInListOrder) {
    TcpPair one, two, three, four;
    Probe a{"a", one.server}, b{"b", two.server}, c{"c", three.server};
    Probe d{"d", four.server};
    Add(a);
    Add(b);
    Add(c);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    log.clear();
    one.Send("x");
    two.Send("y");
    three.Send("z");
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"c event 1", "b event 1", "a event 1"}));

    // b's event makes d (readable already): the walk starts again at the
    // head, where d now is, and still calls each ready socket once.
    log.clear();
    one.Send("x");
    two.Send("y");
    three.Send("z");
    four.Send("w");
    MakeOnEvent maker{engine, &d, &b};
    d.log = &log;
    d.engine = engine;
    b.block->event = MakeEvent;
    b.block->user = &maker;
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"c event 1", "b event 1", "d init", "a event 1"}));
    // d was not watched in that wait; the next one reports it.
    log.clear();
    ASSERT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(log, (std::vector<std::string>{"d event 1"}));
}

namespace {

int g_beforeWaits = 0;
int g_beforePolls = 0;
void CountBeforeWait(bool polling) {
    ++(polling ? g_beforePolls : g_beforeWaits);
}

}  // namespace

// Work registered to run before waits runs before each wait, told whether
// it is a poll, and when the engine stops.
TEST_F(EngineTest, BeforeWaitRunsBeforeEveryWaitAndAtStop) {
    TcpPair pair;
    Probe a{"a", pair.server};
    Add(a);
    ASSERT_EQ(EngineStartEngine(engine), kEngineOk);
    EngineAddBeforeWait(CountBeforeWait);
    EngineAddBeforeWait(CountBeforeWait);  // once is enough
    g_beforeWaits = g_beforePolls = 0;
    EXPECT_EQ(EngineWaitHandleEvents(engine, 0), kEngineTimeout);
    EXPECT_EQ(g_beforePolls, 1);
    EXPECT_EQ(g_beforeWaits, 0);
    pair.Send("x");
    EXPECT_EQ(EngineWaitHandleEvents(engine, 2000), kEngineOk);
    EXPECT_EQ(g_beforeWaits, 1);
    EXPECT_EQ(EngineStopEngine(engine), kEngineOk);
    EXPECT_EQ(g_beforeWaits, 2);
    EXPECT_EQ(g_beforePolls, 1);
}
