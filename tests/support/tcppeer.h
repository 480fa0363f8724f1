// Test helpers for the network layers: an engine that runs with the timer
// list, free ports, a raw TCP peer that speaks bytes to the agent's sockets
// from the same thread (every wait pumps the engine), and a peer that speaks
// the agents' wire to an agent program.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/engine/engine.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/process.h"

namespace qortest {

// A running engine that has something to watch from the start (a pipe that
// never becomes readable), so handlers are set up as they are created.
class LiveEngine {
  public:
    LiveEngine() {
        EXPECT_EQ(EngineCreateEngine(&engine), 0);
        EXPECT_EQ(pipe(pipe_), 0);
        EXPECT_EQ(EngineCreateHandler(engine, &idle_, IdleInit, nullptr, nullptr, this), 0);
        EXPECT_EQ(EngineStartEngine(engine), 0);
    }
    ~LiveEngine() {
        (void)EngineStopEngine(engine);
        while (engine->handlers != nullptr) {
            EngineHandler* h = engine->handlers;
            (void)EngineDeleteHandler(engine, &h);
        }
        (void)EngineDeleteEngine(&engine);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // One round: socket events for at most ms, then the due timers.
    void Step(uint32_t ms = 10) {
        const uint32_t due = TimerRemaining();
        (void)EngineWaitHandleEvents(engine, due < ms ? due : ms);
        (void)TimerCheck();
    }
    // Steps until done() or ms have passed; done()'s last answer.
    bool Until(const std::function<bool()>& done, int ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Step();
        }
        return true;
    }
    void For(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) Step();
    }

    Engine* engine = nullptr;

  private:
    static int IdleInit(EngineHandler* block, void* user) {
        return EngineSetSocket(block, static_cast<LiveEngine*>(user)->pipe_[0]);
    }
    int pipe_[2] = {-1, -1};
    EngineHandler* idle_ = nullptr;
};

// The bytes of one frame around the list's binary form.
inline std::string Frame(const ObjVal* list) {
    const std::vector<uint8_t> frame = qor::TcpFrameOf(list);
    return {frame.begin(), frame.end()};
}

inline std::string Word(uint32_t v) {
    std::string w(4, '\0');
    w[0] = static_cast<char>(v >> 24);
    w[1] = static_cast<char>(v >> 16);
    w[2] = static_cast<char>(v >> 8);
    w[3] = static_cast<char>(v);
    return w;
}

// A raw TCP socket of the test, non-blocking, talking to the agent's side.
class RawPeer {
  public:
    RawPeer() = default;
    explicit RawPeer(int fd) : fd_(fd) {}
    RawPeer(RawPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawPeer& operator=(RawPeer&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~RawPeer() { Close(); }

    // Connects to 127.0.0.1:port from the given local address.
    static RawPeer Connect(int port, const char* from = "127.0.0.1") {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return RawPeer(fd);
    }

    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }
    // Reads n bytes while the engine runs; fewer when the time is up.
    std::string Read(LiveEngine& live, size_t n, int ms = 3000) {
        live.Until(
            [&] {
                Pull();
                return in_.size() >= n || eof_;
            },
            ms);
        const std::string got = in_.substr(0, n);
        in_.erase(0, got.size());
        return got;
    }
    // True when the agent closed its side (end of stream or reset).
    bool Closed(LiveEngine& live, int ms = 3000) {
        return live.Until(
            [&] {
                Pull();
                return eof_;
            },
            ms);
    }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    void Pull() {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
            return;
        }
    }
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

}  // namespace qortest

namespace qortest {

// A socket of the given type (SOCK_STREAM, maybe with SOCK_NONBLOCK)
// listening on 127.0.0.1:port, or -1 when the port is taken.
inline int ListenOnLoopback(int port, int type, int backlog) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A raw listening socket of the test on 127.0.0.1:port.
class RawListener {
  public:
    explicit RawListener(int port) : fd_(ListenOnLoopback(port, SOCK_STREAM | SOCK_NONBLOCK, 8)) {
        EXPECT_GE(fd_, 0) << "port " << port;
    }
    ~RawListener() {
        if (fd_ >= 0) close(fd_);
    }
    // The next accepted peer while the engine runs; an empty peer (fd -1)
    // when none came in time.
    RawPeer Accept(LiveEngine& live, int ms = 3000) {
        int fd = -1;
        live.Until(
            [&] {
                fd = accept(fd_, nullptr, nullptr);
                return fd >= 0;
            },
            ms);
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
        return RawPeer(fd);
    }

  private:
    int fd_ = -1;
};

}  // namespace qortest

namespace qortest {

// A blocking socket of the test that speaks the agents' wire as another agent
// would: the greeting, then frames of lists with the routing trailer. Reads
// wait a tenth of a second at most.
class WirePeer {
  public:
    WirePeer() = default;
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;
    ~WirePeer() { Close(); }

    // Connects the socket fd (made by the caller, which may pick its network
    // namespace) to host:port and greets.
    bool Connect(int fd, const std::string& host, int port) {
        Close();
        fd_ = fd;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        Greet();
        return true;
    }
    // Takes a connection accepted from the agent and greets.
    void Adopt(int fd) {
        Close();
        fd_ = fd;
        Greet();
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        in_.clear();
        greeted_ = false;
    }
    int fd() const { return fd_; }

    // Raw bytes, for malformed frames.
    void Send(const std::string& bytes) const {
        (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // A frame of the list with the trailer (origin, destination, command).
    void SendList(const ObjVal* list, const char* origin, const char* destination,
                  uint32_t command) const {
        qor::UniquePtr<ObjVal> framed{_ObjValCreate()};
        ObjValCpy(framed.get(), list);
        ObjValGrowString(framed.get(), origin);
        ObjValGrowString(framed.get(), destination);
        ObjValGrowUInt(framed.get(), command);
        Send(Frame(framed.get()));
    }
    // The next list from the agent, trailer and all, or null after a short
    // wait (or when the agent closed).
    ObjVal* NextList() {
        for (;;) {
            const size_t skip = greeted_ ? 0 : qor::kTcpGreetingSize;
            if (in_.size() >= skip + qor::kTcpPrefixSize) {
                const auto* p = reinterpret_cast<const uint8_t*>(in_.data()) + skip;
                const uint32_t length = qor::GetBE32(p + 16);
                if (in_.size() >= skip + qor::kTcpPrefixSize + length) {
                    ObjVal* list = _ObjValCreate();
                    ObjValDecode(p + qor::kTcpPrefixSize, length, list);
                    in_.erase(0, skip + qor::kTcpPrefixSize + length);
                    greeted_ = true;
                    return list;
                }
            }
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return nullptr;
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    // True once the agent has closed the connection (within the limit).
    bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[256];
        do {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

  private:
    void Greet() {
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval t{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        uint8_t greeting[qor::kTcpGreetingSize];
        qor::TcpPutGreeting(greeting);
        Send(std::string(reinterpret_cast<char*>(greeting), sizeof greeting));
    }

    int fd_ = -1;
    std::string in_;
    bool greeted_ = false;
};

}  // namespace qortest
