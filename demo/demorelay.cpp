// The demo driver's relay: started by an agent's IPC adapter as its child
// ("demorelay A:host:port:instance <socket> <agent id>"), it connects to
// the agent's IPC port and to the driver's local socket, tells the driver the
// agent and instance ids on one line and then copies bytes both ways, so the driver speaks the
// IPC protocol itself. The agent accepts the registration only from its own
// child, which is why the relay exists. It ends when either side closes.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/runtime/qorfile.h"

namespace {

int connectAgent(const std::string& address, std::string* instance) {
    // "A:host:port:instance"
    const size_t a = address.find(':');
    const size_t b = a == std::string::npos ? a : address.find(':', a + 1);
    const size_t c = b == std::string::npos ? b : address.find(':', b + 1);
    if (address.rfind("A:", 0) != 0 || c == std::string::npos) return -1;
    const std::string host = address.substr(a + 1, b - a - 1);
    const int port = std::atoi(address.substr(b + 1, c - b - 1).c_str());
    *instance = address.substr(c + 1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int connectDriver(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof to.sun_path) return -1;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // no relay outlives its agent
    if (argc < 4) {
        std::fprintf(stderr, "usage: demorelay A:host:port:instance <socket> <agent id>\n");
        return 2;
    }
    // The ini keeps leading blanks.
    std::string socketPath = argv[2];
    socketPath.erase(0, socketPath.find_first_not_of(' '));
    std::string agentId = argv[3];
    agentId.erase(0, agentId.find_first_not_of(' '));
    std::string instance;
    const int agent = connectAgent(argv[1], &instance);
    const int driver = agent < 0 ? -1 : connectDriver(socketPath);
    if (agent < 0 || driver < 0) {
        std::fprintf(stderr, "demorelay: cannot connect\n");
        return 1;
    }
    const std::string hello = agentId + " " + instance + "\n";
    if (!qor::SendAll(driver, hello.data(), hello.size())) return 1;
    pollfd fds[2] = {{agent, POLLIN, 0}, {driver, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            if (!qor::SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return 0;
        }
    }
}
