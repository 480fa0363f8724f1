// Lists between two agents' network layers on loopback, next to plain TCP
// carrying the same bytes in the same run.
//
// Two processes: this one is agent 12.1.1, a forked child is agent 12.1.2
// whose delivery callback sends every list straight back to its origin. Each
// list is a level-1 sealed message ([[1, 1, 0], [OCTSTR O]], O of 1 KB or
// 30 KB) travelling with the route trailer in one length frame, through
// routing, the connection layer and TCP on both sides.
//
//   BM_RouteRoundTrip   stop-and-wait: send, wait for the answer (latency)
//   BM_RouteWindow      32 lists in flight at a time (lists per second)
//   BM_TcpEcho          a plain TCP stop-and-wait echo of the same frame bytes
//                       (a second child echoes whatever it reads)
//
// Items per second is lists (or echoes) per second; a round trip's time is
// the time per iteration.
#include "agent/kernel/route/route.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/engine/engine.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/values/objvalxdr.h"

namespace {

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    (void)getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// An engine that runs: a pipe nobody writes keeps it from being empty.
struct Loop {
    Engine* engine = nullptr;
    int idle[2] = {-1, -1};
    EngineHandler* block = nullptr;
    Loop() {
        (void)EngineCreateEngine(&engine);
        (void)pipe(idle);
        (void)EngineCreateHandler(
            engine, &block,
            [](EngineHandler* b, void* fd) { return EngineSetSocket(b, *static_cast<int*>(fd)); },
            nullptr, nullptr, &idle[0]);
        (void)EngineStartEngine(engine);
    }
    void Step(uint32_t ms) {
        const uint32_t due = TimerRemaining();
        (void)EngineWaitHandleEvents(engine, due < ms ? due : ms);
        (void)TimerCheck();
    }
};

void SetUpRouting(Loop& loop, const char* local, const char* peer, int peerPort, int listenPort,
                  RouteDeliverFn deliver) {
    (void)RouteInit();
    (void)RouteSetEngine(loop.engine);
    (void)RouteSetLocal(local);
    (void)RouteSetConnectTable(0);
    (void)RouteSetup(1, deliver);
    qor::TcpSetConnectSchedule(5, 1000, 1000);
    const std::string out = "A:127.0.0.1:" + std::to_string(peerPort);
    (void)RouteAddConnection(qor::kRouteOutgoing, peer, "0", out.c_str());
    if (listenPort != 0) {
        const std::string in = "P:127.0.0.1:" + std::to_string(listenPort);
        (void)RouteAddConnection(qor::kRouteIncoming, "listen", "0", in.c_str());
    }
}

// Agent 12.1.2: answers every list by sending it back. Ends when its
// parent goes (the pipe's other end closes).
int EchoBack(const char* origin, ObjVal* list) {
    return RouteSend(origin, list);
}
[[noreturn]] void RunAgentB(int listenPort, int parentGone) {
    Loop loop;
    SetUpRouting(loop, "12.1.2", "12.1.1", 1, listenPort, EchoBack);
    for (;;) {
        loop.Step(50);
        char c;
        if (recv(parentGone, &c, 1, MSG_DONTWAIT) == 0) _exit(0);
    }
}

// A plain TCP echo: whatever comes in goes back out.
[[noreturn]] void RunEcho(int listener) {
    const int fd = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) _exit(0);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                send(fd, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) _exit(0);
            done += w;
        }
    }
}

struct Peers {
    pid_t agent = -1;
    pid_t echo = -1;
    int gone[2] = {-1, -1};
    int echoSocket = -1;
    Loop loop;
    uint64_t answers = 0;

    static int Count(const char*, ObjVal*) {
        ++Get().answers;
        return 0;
    }
    static Peers& Get() {
        static Peers peers;
        return peers;
    }
    Peers() {
        signal(SIGPIPE, SIG_IGN);
        (void)socketpair(AF_UNIX, SOCK_STREAM, 0, gone);
        const int portB = FreePort();
        agent = fork();
        if (agent == 0) {
            close(gone[0]);
            RunAgentB(portB, gone[1]);
        }
        close(gone[1]);
        SetUpRouting(loop, "12.1.1", "12.1.2", portB, 0, Count);

        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        (void)bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        (void)listen(listener, 1);
        (void)getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        echo = fork();
        if (echo == 0) RunEcho(listener);
        close(listener);
        echoSocket = socket(AF_INET, SOCK_STREAM, 0);
        (void)connect(echoSocket, reinterpret_cast<sockaddr*>(&a), len);
        const int on = 1;
        setsockopt(echoSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Peers() {
        (void)RouteExit();
        close(echoSocket);
        close(gone[0]);
        if (agent > 0) (void)waitpid(agent, nullptr, 0);
        if (echo > 0) (void)waitpid(echo, nullptr, 0);
    }
    // Waits for the answers count to reach target; false after 100 quiet waits.
    bool WaitFor(uint64_t target) {
        for (int i = 0; answers < target && i < 100; ++i) loop.Step(50);
        return answers >= target;
    }
};

// A level-1 sealed message with size bytes of content.
ObjVal* Sealed(size_t size) {
    ObjVal* sealed = _ObjValCreate();
    ObjVal* header = ObjValExpand(sealed);
    ObjValGrowUInt(header, 1);
    ObjValGrowUInt(header, 1);
    ObjValGrowUInt(header, 0);
    ObjVal* payload = ObjValExpand(sealed);
    std::string content(size, 'm');
    Octstr* o = OctstrSetData(nullptr, content.data(), static_cast<int32_t>(size));
    ObjValGrowOctstr(payload, o);
    OctstrFree(o);
    return sealed;
}

void BM_RouteRoundTrip(benchmark::State& state) {
    Peers& p = Peers::Get();
    ObjVal* list = Sealed(static_cast<size_t>(state.range(0)));
    // The first list only connects (and says OPEN); it is not sent.
    if (RouteSend("12.1.2", list) == qor::kRouteNotYet) {
        for (int i = 0; i < 2000 && qor::RouteStateOf(qor::kRouteOutgoing, "12.1.2") != 1; ++i)
            p.loop.Step(5);
    } else {
        p.WaitFor(p.answers + 1);
    }
    for (auto _ : state) {
        const uint64_t target = p.answers + 1;
        if (RouteSend("12.1.2", list) != 0 || !p.WaitFor(target)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    _ObjValDelete(list);
}
BENCHMARK(BM_RouteRoundTrip)->Arg(1024)->Arg(30 * 1024)->UseRealTime();

void BM_RouteWindow(benchmark::State& state) {
    Peers& p = Peers::Get();
    ObjVal* list = Sealed(static_cast<size_t>(state.range(0)));
    constexpr uint64_t kWindow = 32;
    uint64_t sent = p.answers;
    for (auto _ : state) {
        while (sent - p.answers >= kWindow) p.loop.Step(50);
        if (RouteSend("12.1.2", list) != 0) {
            state.SkipWithError("not sent");
            break;
        }
        ++sent;
    }
    p.WaitFor(sent);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    _ObjValDelete(list);
}
BENCHMARK(BM_RouteWindow)->Arg(1024)->Arg(30 * 1024)->UseRealTime();

void BM_TcpEcho(benchmark::State& state) {
    Peers& p = Peers::Get();
    // The same bytes routing puts on the wire: prefix, sealed list, trailer.
    ObjVal* list = Sealed(static_cast<size_t>(state.range(0)));
    ObjValGrowString(list, "12.1.1");
    ObjValGrowString(list, "12.1.2");
    ObjValGrowUInt(list, 0);
    const std::vector<uint8_t> frame = qor::TcpFrameOf(list);
    _ObjValDelete(list);
    std::vector<uint8_t> back(frame.size());
    for (auto _ : state) {
        if (send(p.echoSocket, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("send");
            break;
        }
        size_t got = 0;
        while (got < back.size()) {
            const ssize_t r = recv(p.echoSocket, back.data() + got, back.size() - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != back.size()) {
            state.SkipWithError("recv");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TcpEcho)->Arg(1024)->Arg(30 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
