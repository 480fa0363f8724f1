// A user-interface terminal for the tests: connects to the agent's terminal
// port, sends the greeting, writes commands in the text value form and
// frames the events that come back by their parentheses (outside strings).
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorown.h"
#include "foundation/values/objval.h"
#include "foundation/values/objvalascii.h"

namespace ipctest {

struct Event {
    uint32_t requestId = 0;
    uint32_t status = 0;
    std::string data;  // the data list in text form
    size_t bytes = 0;  // length of the whole event text
    bool valid = false;
};

class Terminal {
  public:
    explicit Terminal(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const unsigned char greeting[4] = {0, 0, 0, 1};
        if (connected_) connected_ = Raw(std::string(reinterpret_cast<const char*>(greeting), 4));
    }
    ~Terminal() { Close(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Connected() const { return connected_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // The text form of [[UINT id, UINT command], args] where args is the
    // text form of a list ("((string) \"a\")").
    static std::string Command(uint32_t id, uint32_t command, const std::string& args = "()") {
        return "((objval) ((uint) " + std::to_string(id) + "(uint) " + std::to_string(command) +
               ")(objval) " + args + ")";
    }

    bool Raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(uint32_t id, uint32_t command, const std::string& args = "()") {
        return Raw(Command(id, command, args));
    }

    // The next event, waiting at most limit; invalid when none came (closed
    // or time out).
    Event Next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string text;
            if (Frame(&text)) return Parse(text);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return Event{};
        }
    }
    // The next event with that request id; others are skipped.
    Event NextFor(uint32_t id) {
        for (;;) {
            Event e = Next();
            if (!e.valid || e.requestId == id) return e;
            skipped_.push_back(e);
        }
    }
    // True when the agent closed the connection (within limit).
    bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            (void)Fill(static_cast<int>(left.count()));
        }
        return true;
    }
    const std::vector<Event>& Skipped() const { return skipped_; }

  private:
    bool Fill(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // One event text out of what came; bytes before its '(' (the agent's
    // greeting) are skipped.
    bool Frame(std::string* text) {
        const size_t start = in_.find('(');
        if (start == std::string::npos) return false;
        int depth = 0;
        bool quoted = false;
        bool escaped = false;
        for (size_t i = start; i < in_.size(); ++i) {
            const char c = in_[i];
            if (quoted) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                *text = in_.substr(start, i + 1 - start);
                in_.erase(0, i + 1);
                return true;
            }
        }
        return false;
    }
    static Event Parse(const std::string& text) {
        Event e;
        e.bytes = text.size();
        qor::UniquePtr<ObjVal> list{_ObjValCreate()};
        if (ObjValFromAscii(text.data(), text.size(), list.get()) != 0) return e;
        ObjVal* header = ObjValDim(list.get()) == 2 ? qor::ItemList(list.get(), 0) : nullptr;
        ObjVal* data = ObjValDim(list.get()) == 2 ? qor::ItemList(list.get(), 1) : nullptr;
        if (header == nullptr || data == nullptr || ObjValDim(header) != 2) return e;
        e.requestId = header->items[0].v.u;
        e.status = header->items[1].v.u;
        e.data.assign(ObjValToAsciiSize(data) + 1, '\0');
        e.data.resize(ObjValToAscii(e.data.data(), e.data.size(), data));
        e.valid = true;
        return e;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string in_;
    std::vector<Event> skipped_;
};

}  // namespace ipctest
