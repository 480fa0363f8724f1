// Requests per second that raw peers get answered by one agent process at
// level 1, and the agent's CPU per 1000 requests, beside a plain TCP echo of
// the same bytes in the same run:
//
//   BM_AgentRequests/1, /6   one or six peers (agents 12.1.9.k with their own
//                            connection), each keeping 64 level-1 requests
//                            for the agent manager outstanding; the agent's
//                            answer is its refusal (status 20)
//   BM_TcpEcho/1, /6         the same frames echoed by a thread of this
//                            program, as the floor of the socket work
//
// Counters: requests/s (items), agent_cpu_us_per_1000 (user and system time
// of the agent, or of the echo thread).
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/message/message.h"
#include "agent/kernel/route/route.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/values/objvalxdr.h"
#include "foundation/values/octstr.h"
#include "tests/support/gdagents.h"

namespace {

using namespace gdagents;
using namespace qor;

constexpr uint32_t kPerPeer = 20000;
constexpr uint32_t kWindow = 64;
constexpr const char* kAgentId = "12.2.1";

std::string PeerName(int k) {
    return "12.1.9." + std::to_string(k + 1);
}

// One framed list.
std::string Framed(const ObjVal* list) {
    const std::vector<uint8_t> frame = TcpFrameOf(list);
    return {frame.begin(), frame.end()};
}

void Trailer(ObjVal* list, const std::string& origin, const char* destination, uint32_t command) {
    ObjValGrowString(list, origin.c_str());
    ObjValGrowString(list, destination);
    ObjValGrowUInt(list, command);
}

// A level-1 request of peer `name` (guaranty NONE, with its delivery header)
// for the agent manager of the agent, as a frame. Its sequence number is
// (second, seq); its acknowledgement the lowest number that may still wait
// for its reply: a peer that acknowledged numbers whose replies it has not
// read yet would tell the agent to forget them before they go out.
std::string RequestFrame(const std::string& name, uint32_t id, uint32_t seq, uint32_t second) {
    ObjVal* value = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&value)};
    UniquePtr<ObjId> self{ObjIdCreate(name.c_str())};
    UniquePtr<ObjId> dest{ObjIdCreate(kAgentId)};
    UniquePtr<ObjId> manager{ObjIdCreate("1.2.3.1")};
    UniquePtr<ObjId> owner{ObjIdCreate(("2.1.1." + name + ".1.2.3.1").c_str())};
    MessageRequestSetVersion(m.get(), 1);
    MessageRequestSetCommand(m.get(), 109);
    MessageRequestSetOwner(m.get(), owner.get());
    MessageSetId(m.get(), id);
    MessageSetSource(m.get(), self.get(), manager.get());
    MessageSetDestination(m.get(), dest.get(), manager.get());
    TimeVal now{};
    TimeValGetTime(&now);
    const TimeVal ttl{60, 0};
    MessageSetCreateTime(m.get(), &now);
    MessageSetTimeToLive(m.get(), &ttl);
    MessageSetSendTime(m.get(), &now);
    MessageSetSecurityLvl(m.get(), kSecurityPlain);
    MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    UniquePtr<ObjId> arg{ObjIdCreate("12.1.77")};
    ObjValGrowObjId(value, arg.get());
    GDHeader gd;
    gd.seq = TimeVal{second, seq};
    gd.ack[0] = TimeVal{second, seq > kWindow ? seq - kWindow + 1 : 1};
    gd.ack[1] = gd.ack[2] = TimeVal{now.seconds, 0};
    ObjValGrowObjVal(m.get(), UniquePtr<ObjVal>{GDFillHeader(gd)}.get());
    ObjValGrowUInt(m.get(), 1);
    std::vector<uint8_t> bytes(ObjValEncodeSize(m.get()));
    ObjValEncode(bytes.data(), bytes.size(), m.get());
    UniquePtr<ObjVal> sealed{_ObjValCreate()};
    ObjVal* header = ObjValExpand(sealed.get());
    ObjValGrowUInt(header, 1);
    ObjValGrowUInt(header, 1);
    ObjValGrowUInt(header, 0);
    ObjVal* payload = ObjValExpand(sealed.get());
    UniquePtr<Octstr> o{OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()))};
    ObjValGrowOctstr(payload, o.get());
    Trailer(sealed.get(), name, kAgentId, kRouteData);
    return Framed(sealed.get());
}

int Dial(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A reply that never comes ends the run instead of holding it.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads whole frames (after skip bytes of greeting); the number read.
class FrameCounter {
  public:
    explicit FrameCounter(size_t skip) : skip_(skip) {}
    // Blocks for at least one frame; -1 when the connection ended.
    int Read(int fd) {
        int frames = 0;
        while (frames == 0) {
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            in_.append(buf, static_cast<size_t>(n));
            for (;;) {
                if (in_.size() < skip_ + kTcpPrefixSize) break;
                const uint32_t length =
                    GetBE32(reinterpret_cast<const uint8_t*>(in_.data()) + skip_ + 16);
                if (in_.size() < skip_ + kTcpPrefixSize + length) break;
                in_.erase(0, skip_ + kTcpPrefixSize + length);
                skip_ = 0;
                ++frames;
            }
        }
        return frames;
    }

  private:
    size_t skip_;
    std::string in_;
};

// One peer's run: kPerPeer requests, kWindow outstanding. The frames are made
// before the clock starts. false when the connection ended early.
bool Drive(int fd, const std::vector<std::string>& frames, size_t skip) {
    FrameCounter counter(skip);
    uint32_t sent = 0, answered = 0;
    while (answered < frames.size()) {
        std::string batch;
        while (sent < frames.size() && sent - answered < kWindow) batch += frames[sent++];
        if (!batch.empty() && !SendAll(fd, batch)) return false;
        const int got = counter.Read(fd);
        if (got < 0) {
            std::fprintf(stderr, "%u of %zu answered\n", answered, frames.size());
            return false;
        }
        answered += static_cast<uint32_t>(got);
    }
    return true;
}

// Run several peers at once; wall seconds, or a negative number on failure.
double RunPeers(const std::vector<int>& fds, const std::vector<std::vector<std::string>>& frames,
                size_t skip) {
    std::atomic<bool> ok{true};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < fds.size(); ++k)
        threads.emplace_back([&, k] {
            if (!Drive(fds[k], frames[k], skip)) ok = false;
        });
    for (std::thread& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? seconds : -1;
}

// User and system time of a process, in microseconds.
double CpuMicros(pid_t pid) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_AgentRequests(benchmark::State& state) {
    const int peers = static_cast<int>(state.range(0));
    fs::path base = fs::temp_directory_path() / "peerload.XXXXXX";
    std::string dir = base.string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    for (auto _ : state) {
        Agent agent(fs::path(QOR_BIN_DIR) / "agent", QOR_BIN_DIR, QOR_RUN_INI, dir, kAgentId);
        std::string outgoing;
        for (int k = 0; k < peers; ++k)
            outgoing +=
                "((string) \"" + PeerName(k) +
                "\") = (((string) \"0\" (string) \"A:127.0.0.1:" + std::to_string(FreePort()) +
                "\" (objval) ()))\n";
        // Made again on another port when the one it was given is taken.
        const int port = qortest::StartOnFreePort([&](int p) {
            if (!agent.Make(p, PeerName(0), FreePort(), "") ||
                (WriteFile(agent.dir() / "outrec.asc", outgoing),
                 RunQuiet({std::string(QOR_BIN_DIR) + "/loftin", "outrec",
                           (agent.dir() / "outrec.asc").string()},
                          agent.dir()) != 0))
                return qortest::AgentProcess::kEnded;
            (void)agent.Start();
            return agent.LastStart();
        });
        if (port < 0) {
            state.SkipWithError("the agent did not start");
            break;
        }
        std::vector<int> fds;
        std::vector<std::vector<std::string>> frames(static_cast<size_t>(peers));
        for (int k = 0; k < peers; ++k) {
            const int fd = Dial(port);
            UniquePtr<ObjVal> open{_ObjValCreate()};
            Trailer(open.get(), PeerName(k), kAgentId, kRouteOpen);
            uint8_t word[kTcpGreetingSize];
            TcpPutGreeting(word);
            const std::string greeting(reinterpret_cast<const char*>(word), sizeof word);
            if (fd < 0 || !SendAll(fd, greeting + Framed(open.get()))) {
                state.SkipWithError("no connection");
                break;
            }
            fds.push_back(fd);
            TimeVal now{};
            TimeValGetTime(&now);
            for (uint32_t i = 0; i < kPerPeer; ++i)
                frames[static_cast<size_t>(k)].push_back(RequestFrame(
                    PeerName(k), static_cast<uint32_t>(k) * kPerPeer + i + 1, i + 1, now.seconds));
        }
        const double cpu0 = CpuMicros(agent.pid());
        const double seconds = RunPeers(fds, frames, kTcpGreetingSize);
        const double cpu = CpuMicros(agent.pid()) - cpu0;
        for (const int fd : fds) close(fd);
        agent.Stop();
        if (seconds <= 0) {
            state.SkipWithError("a peer's connection ended or its replies stopped coming");
            break;
        }
        const double requests = static_cast<double>(kPerPeer) * peers;
        state.SetIterationTime(seconds);
        state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(requests));
        state.counters["agent_cpu_us_per_1000"] = cpu / requests * 1000;
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AgentRequests)
    ->Arg(1)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An echo thread per connection, as the floor of the same socket traffic.
void BM_TcpEcho(benchmark::State& state) {
    const int peers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener, SOMAXCONN) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            state.SkipWithError("no listener");
            close(listener);
            break;
        }
        std::atomic<double> echoCpu{0};
        std::thread server([&] {
            std::vector<std::thread> echoes;
            for (int k = 0; k < peers; ++k) {
                const int fd = accept(listener, nullptr, nullptr);
                echoes.emplace_back([&, fd] {
                    char buf[65536];
                    for (;;) {
                        const ssize_t n = recv(fd, buf, sizeof buf, 0);
                        if (n <= 0 || !SendAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
                    }
                    rusage used{};
                    getrusage(RUSAGE_THREAD, &used);
                    const double us =
                        static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
                    double seen = echoCpu.load();
                    while (!echoCpu.compare_exchange_weak(seen, seen + us)) {
                    }
                    close(fd);
                });
            }
            for (std::thread& t : echoes) t.join();
        });
        std::vector<int> fds;
        std::vector<std::vector<std::string>> frames(static_cast<size_t>(peers));
        for (int k = 0; k < peers; ++k) {
            fds.push_back(Dial(ntohs(at.sin_port)));
            TimeVal now{};
            TimeValGetTime(&now);
            for (uint32_t i = 0; i < kPerPeer; ++i)
                frames[static_cast<size_t>(k)].push_back(RequestFrame(
                    PeerName(k), static_cast<uint32_t>(k) * kPerPeer + i + 1, i + 1, now.seconds));
        }
        const double seconds = RunPeers(fds, frames, 0);
        for (const int fd : fds) shutdown(fd, SHUT_RDWR);
        server.join();
        for (const int fd : fds) close(fd);
        close(listener);
        if (seconds <= 0) {
            state.SkipWithError("a connection ended");
            break;
        }
        const double requests = static_cast<double>(kPerPeer) * peers;
        state.SetIterationTime(seconds);
        state.SetItemsProcessed(state.items_processed() + static_cast<int64_t>(requests));
        state.counters["agent_cpu_us_per_1000"] = echoCpu.load() / requests * 1000;
    }
}
BENCHMARK(BM_TcpEcho)
    ->Arg(1)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
