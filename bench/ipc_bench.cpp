// Request/reply round trips between two programs through the agent's IPC
// adapter, next to the same framed bytes echoed by socat over loopback TCP,
// in the same run:
//
//   BM_IpcRoundTrip/<bytes>   a child program sends requests carrying a
//                             string of that many bytes to the echo child's
//                             instance, one after the other; each crosses
//                             both IPC connections and the dispatcher twice
//   BM_SocatEcho/<bytes>      the request's frame written to socat (PIPE)
//                             and read back, one after the other
//
// items/s are round trips per second, bytes/s the payload carried each way.
// The agent's start-up is left out (timed by the child from the tenth
// request on).
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objvalxdr.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The number the child is asked to run, passed on its command line. The rates use the count the
// child writes back, so changing this changes the length of a run and not the arithmetic.
constexpr uint32_t kRequests = 4000;

// Polls done every 10 ms. The deadline is looked at after a failed poll, so done runs at least
// once even with a zero limit, and the wait may overshoot by a sleep and one poll. The steady
// clock keeps a change of system time from shortening or stretching it.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns the child's pid, or -1 when fork fails; stopping and reaping the child is left to the
// caller. A failed exec shows only as exit status 127 of the child, so callers find out by waiting
// for some effect of the program.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The folder is changed before exec so that relative arguments such as agent.log resolve
        // inside dir. _exit leaves without flushing the stdio buffers or running the exit handlers
        // the child inherited from the benchmark.
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp needs the closing null pointer. It searches PATH for a name without a slash,
        // which is how socat is found, while the agent is given by its full path.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void BM_IpcRoundTrip(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::string made = (fs::temp_directory_path() / "ipcbench.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so made holds the real folder from
    // here on.
    if (mkdtemp(made.data()) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path dir = made;
    const fs::path result = dir / "result.txt";
    for (auto _ : state) {
        std::string ini = qortest::ReadFile(QOR_RUN_INI);
        const std::string server = "server=4.1.1.1,localhost,7000\n";
        // The template must hold exactly this server line: with no match find returns npos and
        // replace throws. The free port lets the run go on beside another agent that holds 7000.
        ini.replace(ini.find(server), server.size(),
                    "server=4.1.1.1,localhost," + std::to_string(qortest::FreePort()) + "\n");
        ini += "[external adapters]\novusrverd=" + std::string(QOR_IPC_CHILD) + "\n" +
               "AuditController=" + QOR_IPC_CHILD + ",bench,1.2.4.24," + std::to_string(kRequests) +
               "," + std::to_string(bytes) + "," + result.string() + "\n";
        qortest::WriteFile(dir / "agent.ini", ini);
        // env sets QOR_BIN for the script alone and leaves the benchmark's own environment as it
        // was.
        if (qortest::RunQuiet({"/usr/bin/env", std::string("QOR_BIN=") + QOR_BIN_DIR,
                               QOR_RUN_FOLDER_SCRIPT, (dir / "agent.ini").string(),
                               dir.string()}) != 0) {
            state.SkipWithError("no run folder");
            break;
        }
        fs::copy_file(std::string(QOR_BIN_DIR) + "/appmsg.msg", dir / "appmsg.msg",
                      fs::copy_options::overwrite_existing);
        const pid_t agent =
            Spawn({std::string(QOR_BIN_DIR) + "/agent", "4.1.1.1", "agent.log"}, dir);
        // The appearance of the result file is the sign that the child has finished; its contents
        // are read after the agent has been stopped.
        const bool done = WaitFor([&] { return fs::exists(result); }, 120s);
        // The agent is stopped before done is looked at, so a run that timed out does not leave it
        // behind.
        kill(agent, SIGINT);
        (void)qortest::WaitChild(agent, 20s);
        if (!done) {
            state.SkipWithError("the round trips did not finish");
            break;
        }
        unsigned counted = 0;
        double seconds = 0;
        std::ifstream in(result);
        in >> counted >> seconds;
        // A file left here would satisfy the next iteration's wait at once.
        fs::remove(result);
        // The child's own measure stands in for the wall time of the iteration, which would
        // include the start-up, the 10 ms polling and the shutdown.
        state.SetIterationTime(seconds);
        state.SetItemsProcessed(state.items_processed() + counted);
        // Doubled because the payload travels out and back: 1000 counted round trips of 1024 bytes
        // make 2,048,000 bytes.
        state.SetBytesProcessed(state.bytes_processed() +
                                static_cast<int64_t>(counted) * static_cast<int64_t>(bytes) * 2);
    }
    fs::remove_all(dir);
}
// One iteration already runs the whole batch of requests, so the library is kept from repeating it
// to reach its minimum time.
BENCHMARK(BM_IpcRoundTrip)
    ->Arg(1024)
    ->Arg(30 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The frame of a request like the child's, trailer included.
std::string RequestFrame(size_t bytes) {
    // The pointer filled in here is the value inside the message, so it is not freed on its own; m
    // owns the whole.
    ObjVal* value = nullptr;
    qor::UniquePtr<Message> m{MessageRequestCreate(&value)};
    ObjValGrowString(value, std::string(bytes, 'x').c_str());
    ObjValGrowUInt(m.get(), 1);
    ObjValGrowUInt(m.get(), 78);
    const std::vector<uint8_t> frame = qor::TcpFrameOf(m.get());
    return {frame.begin(), frame.end()};
}

void BM_SocatEcho(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const int port = qortest::FreePort();
    const pid_t socat =
        Spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"},
              fs::temp_directory_path());
    int fd = -1;
    const bool up = WaitFor(
        [&] {
            // A new socket for each try, since the state of one whose connect failed is
            // unspecified. The connection that succeeds is kept for the whole benchmark: without
            // its fork option socat serves a single connection, so a separate probe would use it
            // up.
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
            close(fd);
            return false;
        },
        5s);
    if (!up) {
        qortest::KillChild(socat);
        state.SkipWithError("socat is not there");
        return;
    }
    const int on = 1;
    // Without this Nagle's algorithm could hold back the short last segment of a frame until
    // earlier data is acknowledged, and the delay would be measured as echo time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string frame = RequestFrame(bytes);
    std::string back(frame.size(), '\0');
    for (auto _ : state) {
        size_t done = 0;
        // send may take part of the frame. All of it is written before any is read back, so the
        // socket and pipe buffers on the way must have room for it; keep that in mind when adding
        // larger sizes. MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE.
        while (done < frame.size()) {
            const ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        size_t got = 0;
        // TCP keeps no frame boundaries, so the echo may come in pieces; the loop counts bytes up
        // to the length that was sent.
        while (got < back.size()) {
            const ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != back.size()) {
            state.SkipWithError("socat stopped echoing");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes) *
                            2);
    close(fd);
    qortest::KillChild(socat);
}
BENCHMARK(BM_SocatEcho)->Arg(1024)->Arg(30 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
