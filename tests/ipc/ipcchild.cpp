// A child program of the agent's IPC adapter, for the tests. It reads its
// connect address and instance id from its first argument
// ("A:host:port:instance"), connects, registers and answers what comes:
// requests are replied to (status 0, the request's own value), permission
// questions are answered with a standard format (or refused), and the close
// value, end of stream or SIGINT end it.
//
// Further words choose a behaviour:
//   log <file>              append every value received, in text form
//   agent <id>              the agent to address own requests to
//   request <adapter> <cmd> [<security>] [<owner>]
//                           send one request after registering (again,
//                           a few times, while it is answered 40)
//   delay <ms>              wait that long before sending the request
//   refuse                  refuse permission questions
//   exit-before-connect [<marker>]   exit at once (once: only when the
//                           marker file is missing; it is then made)
//   wait-before-connect     never connect (wait for the end)
//   exit-after-register     exit right after the registration answer
//   drop-after-register [<marker>]   close the connection after registering
//                           and wait for the end (once, as above)
//   no-instance-id          register without an id
//   register-as <id>        register with that id instead of its own
//   send-type9              send a value of type 9 after registering
//   bad-trailer             send a value without a trailer after registering
//   stall-after-prefix      send a frame prefix and no body after registering
//   bench <adapter> <n> <bytes> <file>
//                           send n requests of a string of that many bytes
//                           one after the other (each when the last is
//                           answered) and write "<requests> <seconds>" of the
//                           last nine tenths to the file
//   exit-on-request         end, unanswering, when a request comes
//   usrverd                 answer as the central server's user module:
//                           4990 logs alice on (password below) and bob
//                           (password "pw"), answers mallory as bob and
//                           shapeless without an id; 4991 refuses "refuse";
//                           3001 / 3002 answer later through request 55
//                           (wait reply first / notification first); 3003
//                           [n] answers n large numbers; 3005 answers late;
//                           3006 waits forever; 3007 [id] notifies that id;
//                           3008 / 3009 [kind, address] ask the terminal
//                           server to add / delete that listen (2001/2002);
//                           other commands echo their value
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace {

using qor::UniquePtr;

struct Options {
    std::string host;
    int port = 0;
    std::string instance;
    std::string log;
    std::string agent = "4.1.1.1";
    std::string requestAdapter;
    uint32_t requestCommand = 0;
    uint32_t requestSecurity = 1;
    std::string requestOwner;
    int delayMs = 0;
    bool refuse = false;
    bool exitBeforeConnect = false;
    bool waitBeforeConnect = false;
    bool exitAfterRegister = false;
    bool dropAfterRegister = false;
    bool noInstanceId = false;
    std::string registerAs;
    bool sendType9 = false;
    bool badTrailer = false;
    bool stallAfterPrefix = false;
    bool usrverd = false;
    bool exitOnRequest = false;
    std::string benchAdapter;
    uint32_t benchCount = 0;
    size_t benchBytes = 0;
    std::string benchResult;
};

// Round trips of the bench mode.
struct Bench {
    uint32_t done = 0;
    std::chrono::steady_clock::time_point start;
    UniquePtr<Message> request;
};
Bench g_bench;
// The request of the request mode, sent again while its instance is not
// connected yet (status 40), a few times.
UniquePtr<Message> g_request;
int g_retries = 0;
constexpr int kMaxRetries = 50;

Options g_options;
int g_fd = -1;
volatile sig_atomic_t g_stop = 0;
uint32_t g_nextId = 1;
uint32_t g_notify = 100;
constexpr const char* kAlicePassword = "Zebra-Secret-42";

void logLine(const std::string& line) {
    if (g_options.log.empty()) return;
    FILE* f = std::fopen(g_options.log.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%d %s\n", static_cast<int>(getpid()), line.c_str());
    std::fclose(f);
}

std::string text(const ObjVal* v) {
    const char* t = ObjValToString(v);
    return t != nullptr ? t : "<null>";
}

// Once-only behaviours: true the first time (the marker is then made).
bool firstTime(const std::string& marker) {
    if (marker.empty()) return true;
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool writeAll(const void* data, size_t n) {
    return qor::SendAll(g_fd, data, n);
}

bool sendList(ObjVal* list, uint32_t type, uint32_t id) {
    ObjValGrowUInt(list, type);
    ObjValGrowUInt(list, id);
    const std::vector<uint8_t> frame = qor::TcpFrameOf(list);
    ObjValShrink(list);
    ObjValShrink(list);
    return writeAll(frame.data(), frame.size());
}

Message* newRequest(const std::string& adapter, uint32_t command, uint32_t security,
                    const std::string& owner, const ObjVal* value) {
    ObjVal* v = nullptr;
    Message* m = MessageRequestCreate(&v);
    UniquePtr<ObjId> agent{ObjIdCreate(g_options.agent.c_str())};
    UniquePtr<ObjId> dest{ObjIdCreate(adapter.c_str())};
    UniquePtr<ObjId> own{ObjIdCreate(owner.c_str())};
    (void)MessageRequestSetVersion(m, 1);
    (void)MessageRequestSetCommand(m, command);
    (void)MessageRequestSetOwner(m, own.get());
    (void)MessageSetDestination(m, agent.get(), dest.get());
    (void)MessageSetSecurityLvl(m, security);
    (void)MessageSetGuarantyLvl(m, 1);
    if (value != nullptr) (void)MessageSetValue(m, value);
    return m;
}

std::string ownOwner() {
    return "2.1.1." + g_options.agent + "." + g_options.instance;
}

void sendNotification(uint32_t notify, uint32_t status, const char* data) {
    UniquePtr<ObjVal> value{_ObjValCreate()};
    ObjValGrowUInt(value.get(), notify);
    ObjValGrowUInt(value.get(), status);
    UniquePtr<ObjVal> inner{_ObjValCreate()};
    ObjValGrowString(inner.get(), data);
    ObjValGrowObjVal(value.get(), inner.get());
    UniquePtr<Message> m{newRequest("1.2.3.13", 55, 1, ownOwner(), value.get())};
    (void)sendList(m.get(), 1, g_nextId++);
}

// The user module's answer to a request: status and value.
uint32_t userModule(Message* request, ObjVal* out) {
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* v = MessageGetValue(request);
    const auto str = [&](uint32_t i) -> std::string {
        return ObjValQueryType(v, i) == OV_STRING ? qor::ItemString(v, i) : "";
    };
    switch (command) {
        case 4990: {
            const std::string user = str(0);
            if (user == "alice" && str(1) == kAlicePassword) {
                UniquePtr<ObjId> id{ObjIdCreate("5.5.5.1")};
                ObjValGrowObjId(out, id.get());
                ObjValGrowString(out, "alice");
                return 0;
            }
            if (user == "bob" && str(1) == "pw") {
                UniquePtr<ObjId> id{ObjIdCreate("5.5.5.2")};
                ObjValGrowObjId(out, id.get());
                ObjValGrowString(out, "bob");
                return 0;
            }
            if (user == "mallory") {  // answers for someone else
                UniquePtr<ObjId> id{ObjIdCreate("5.5.5.2")};
                ObjValGrowObjId(out, id.get());
                ObjValGrowString(out, "bob");
                return 0;
            }
            if (user == "shapeless") {
                ObjValGrowString(out, "alice");
                return 0;
            }
            return 1;
        }
        case 4991:
            return str(0) == "refuse" ? 1 : 0;
        case 3003: {  // a large result: many items whose text is long
            const uint32_t n = ObjValQueryType(v, 0) == OV_UINT ? v->items[0].v.u : 0;
            for (uint32_t i = 0; i < n; ++i) ObjValGrowUInt(out, 4000000000u + i);
            return 0;
        }
        default:
            ObjValAppend(out, v);
            return 0;
    }
}

void answerRequest(ObjVal* payload, uint32_t id) {
    UniquePtr<Message> m{_ObjValCreate()};
    ObjValCpy(m.get(), payload);
    UniquePtr<ObjVal> out{_ObjValCreate()};
    uint32_t status = 0;
    const uint32_t command = MessageRequestGetCommand(m.get());
    if (g_options.usrverd && command == 3005) usleep(300000);  // answers late
    if (g_options.usrverd && command == 3006) {                // "wait", and never notifies
        UniquePtr<ObjVal> wait{_ObjValCreate()};
        ObjValGrowUInt(wait.get(), 900);
        (void)MessageRequest2Reply(m.get(), 50, wait.get());
        (void)MessageReplySetVersion(m.get(), 1);
        (void)sendList(m.get(), 2, id);
        return;
    }
    if (g_options.usrverd && command == 3007) {  // notifies the id given
        ObjVal* v = MessageGetValue(m.get());
        if (ObjValQueryType(v, 0) == OV_UINT) sendNotification(v->items[0].v.u, 0, "stale");
    }
    if (g_options.usrverd && (command == 3008 || command == 3009)) {
        // Asks the terminal server to listen on / stop listening on an address.
        UniquePtr<Message> ask{newRequest("1.2.3.13", command == 3008 ? 2001 : 2002, 1, ownOwner(),
                                          MessageGetValue(m.get()))};
        (void)sendList(ask.get(), 1, g_nextId++);
    }
    if (g_options.usrverd && (command == 3001 || command == 3002)) {
        // Deferred: 3001 replies "wait" first, 3002 notifies first.
        const uint32_t notify = g_notify++;
        UniquePtr<ObjVal> wait{_ObjValCreate()};
        ObjValGrowUInt(wait.get(), notify);
        if (command == 3002) sendNotification(notify, 7, "late result");
        (void)MessageRequest2Reply(m.get(), 50, wait.get());
        (void)MessageReplySetVersion(m.get(), 1);
        (void)sendList(m.get(), 2, id);
        if (command == 3001) sendNotification(notify, 7, "late result");
        return;
    }
    if (g_options.usrverd)
        status = userModule(m.get(), out.get());
    else
        ObjValAppend(out.get(), MessageGetValue(m.get()));
    (void)MessageRequest2Reply(m.get(), status, out.get());
    (void)MessageReplySetVersion(m.get(), 1);
    (void)sendList(m.get(), 2, id);
}

void answerPermission(ObjVal* payload, uint32_t id) {
    ObjId* source = nullptr;
    MessageGetSource(payload, &source, nullptr);
    UniquePtr<ObjVal> answer{_ObjValCreate()};
    if (!g_options.refuse) {
        UniquePtr<ObjId> cls{ObjIdCreate("3.2.1.2.4.23")};
        ObjValGrowObjId(answer.get(), cls.get());
        UniquePtr<ObjVal> name{_ObjValCreate()};
        ObjValGrowString(name.get(), "test");
        ObjValGrowObjVal(answer.get(), name.get());
        ObjValGrowUInt(answer.get(), 0x7FFFFFFF);
    }
    ObjValGrowObjId(answer.get(), source);
    (void)sendList(answer.get(), 3, id);
}

bool parseArgs(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string first = argv[1];
    const size_t a = first.find(':');
    const size_t b = a == std::string::npos ? a : first.find(':', a + 1);
    const size_t c = b == std::string::npos ? b : first.find(':', b + 1);
    if (first.rfind("A:", 0) != 0 || c == std::string::npos) return false;
    g_options.host = first.substr(a + 1, b - a - 1);
    g_options.port = std::atoi(first.substr(b + 1, c - b - 1).c_str());
    g_options.instance = first.substr(c + 1);
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        std::string w = argv[i];
        w.erase(0, w.find_first_not_of(' '));  // the ini keeps leading blanks
        words.push_back(w);
    }
    const auto next = [&](size_t& i) { return i + 1 < words.size() ? words[++i] : std::string(); };
    const auto optional = [&](size_t& i) {
        return i + 1 < words.size() && !words[i + 1].empty() &&
                       (words[i + 1][0] == '/' ||
                        std::isdigit(static_cast<unsigned char>(words[i + 1][0])))
                   ? words[++i]
                   : std::string();
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "log") {
            g_options.log = next(i);
        } else if (w == "agent") {
            g_options.agent = next(i);
        } else if (w == "request") {
            g_options.requestAdapter = next(i);
            g_options.requestCommand = static_cast<uint32_t>(std::atoi(next(i).c_str()));
            const std::string security = optional(i);
            if (!security.empty())
                g_options.requestSecurity = static_cast<uint32_t>(std::atoi(security.c_str()));
            const std::string owner = optional(i);
            if (!owner.empty()) g_options.requestOwner = owner;
        } else if (w == "delay") {
            g_options.delayMs = std::atoi(next(i).c_str());
        } else if (w == "refuse") {
            g_options.refuse = true;
        } else if (w == "exit-before-connect") {
            g_options.exitBeforeConnect = firstTime(optional(i));
        } else if (w == "wait-before-connect") {
            g_options.waitBeforeConnect = true;
        } else if (w == "exit-after-register") {
            g_options.exitAfterRegister = true;
        } else if (w == "drop-after-register") {
            g_options.dropAfterRegister = firstTime(optional(i));
        } else if (w == "no-instance-id") {
            g_options.noInstanceId = true;
        } else if (w == "register-as") {
            g_options.registerAs = next(i);
        } else if (w == "send-type9") {
            g_options.sendType9 = true;
        } else if (w == "bad-trailer") {
            g_options.badTrailer = true;
        } else if (w == "stall-after-prefix") {
            g_options.stallAfterPrefix = true;
        } else if (w == "bench") {
            g_options.benchAdapter = next(i);
            g_options.benchCount = static_cast<uint32_t>(std::atoi(next(i).c_str()));
            g_options.benchBytes = static_cast<size_t>(std::atoi(next(i).c_str()));
            g_options.benchResult = next(i);
        } else if (w == "exit-on-request") {
            g_options.exitOnRequest = true;
        } else if (w == "usrverd") {
            g_options.usrverd = true;
        }
    }
    return true;
}

bool connectBack() {
    g_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(g_options.port));
    if (inet_pton(AF_INET, g_options.host.c_str(), &to.sin_addr) != 1) return false;
    return connect(g_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

void benchNext() {
    (void)sendList(g_bench.request.get(), 1, 78);
}

void benchReply() {
    const uint32_t total = g_options.benchCount;
    ++g_bench.done;
    if (g_bench.done == total / 10) g_bench.start = std::chrono::steady_clock::now();
    if (g_bench.done < total) {
        benchNext();
        return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - g_bench.start;
    FILE* f = std::fopen(g_options.benchResult.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "%u %.6f\n", total - total / 10, took.count());
    std::fclose(f);
}

void afterRegistration() {
    if (!g_options.benchAdapter.empty() && g_options.benchCount >= 10) {
        UniquePtr<ObjVal> value{_ObjValCreate()};
        const std::string payload(g_options.benchBytes, 'x');
        ObjValGrowString(value.get(), payload.c_str());
        g_bench.request.reset(newRequest(g_options.benchAdapter, 700, 1, ownOwner(), value.get()));
        benchNext();
    }
    if (g_options.sendType9) {
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowString(v.get(), "nine");
        (void)sendList(v.get(), 9, 1);
    }
    if (g_options.badTrailer) {
        UniquePtr<ObjVal> v{_ObjValCreate()};
        ObjValGrowString(v.get(), "no trailer");
        const std::vector<uint8_t> frame = qor::TcpFrameOf(v.get());
        (void)writeAll(frame.data(), frame.size());
    }
    if (g_options.stallAfterPrefix) {
        uint8_t prefix[qor::kTcpPrefixSize];
        qor::TcpPutPrefix(std::span<uint8_t, qor::kTcpPrefixSize>{prefix, qor::kTcpPrefixSize},
                          100);
        (void)writeAll(prefix, sizeof prefix);
    }
    if (!g_options.requestAdapter.empty()) {
        if (g_options.delayMs > 0) usleep(static_cast<useconds_t>(g_options.delayMs) * 1000);
        UniquePtr<ObjVal> value{_ObjValCreate()};
        ObjValGrowString(value.get(), "ping");
        const std::string owner =
            g_options.requestOwner.empty() ? ownOwner() : g_options.requestOwner;
        g_request.reset(newRequest(g_options.requestAdapter, g_options.requestCommand,
                                   g_options.requestSecurity, owner, value.get()));
        (void)sendList(g_request.get(), 1, 77);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // SIGINT ends the program once what has arrived is read (the agent
    // sends its close value just before it interrupts its programs).
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGINT, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGINT);  // no program outlives a killed agent
    if (!parseArgs(argc, argv)) {
        std::fprintf(stderr, "usage: ipcchild A:host:port:instance [words...]\n");
        return 2;
    }
    logLine("start " + std::string(argv[1]));
    if (g_options.exitBeforeConnect) {
        logLine("exit-before-connect");
        return 0;
    }
    if (g_options.waitBeforeConnect) {
        logLine("waiting");
        while (!g_stop) usleep(50000);
        return 0;
    }
    if (!connectBack()) {
        logLine("connect failed");
        return 1;
    }
    uint8_t greeting[qor::kTcpGreetingSize];
    qor::TcpPutGreeting(greeting);
    if (!writeAll(greeting, sizeof greeting)) return 1;

    UniquePtr<ObjVal> reg{_ObjValCreate()};
    const std::string as = g_options.registerAs.empty() ? g_options.instance : g_options.registerAs;
    if (!g_options.noInstanceId) {
        UniquePtr<ObjId> id{ObjIdCreate(as.c_str())};
        ObjValGrowObjId(reg.get(), id.get());
    }
    (void)sendList(reg.get(), 4, 0);

    qor::FrameReader reader;
    bool registered = false;
    for (;;) {
        std::span<uint8_t> room = reader.space();
        const ssize_t n = recv(g_fd, room.data(), room.size(), g_stop ? MSG_DONTWAIT : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && g_stop) {
            logLine("sigint");
            return 0;
        }
        if (n <= 0) {
            logLine("eof");
            return 0;
        }
        reader.commit(static_cast<size_t>(n));
        for (;;) {
            UniquePtr<ObjVal> list{_ObjValCreate()};
            const auto item = reader.next(list.get());
            if (item == qor::FrameReader::Item::kNeedMore) break;
            if (item == qor::FrameReader::Item::kGreeting) continue;
            if (item != qor::FrameReader::Item::kFrame) {
                logLine("bad frame");
                return 1;
            }
            if (!g_options.log.empty()) logLine("recv " + text(list.get()));
            const uint32_t dim = ObjValDim(list.get());
            if (dim < 2) continue;
            const uint32_t type = list->items[dim - 2].v.u;
            const uint32_t id = list->items[dim - 1].v.u;
            ObjValShrink(list.get());
            ObjValShrink(list.get());
            switch (type) {
                case 1:
                    if (g_options.exitOnRequest) return 0;
                    answerRequest(list.get(), id);
                    break;
                case 2:
                    if (id == 78 && g_bench.request != nullptr) {
                        benchReply();
                        break;
                    }
                    logLine("reply " + std::to_string(id) + " status " +
                            std::to_string(MessageReplyGetStatus(list.get())) + " " +
                            text(MessageGetValue(list.get())));
                    if (id == 77 && g_request != nullptr &&
                        MessageReplyGetStatus(list.get()) == 40 && g_retries++ < kMaxRetries) {
                        usleep(100000);
                        (void)sendList(g_request.get(), 1, 77);
                    }
                    break;
                case 3:
                    answerPermission(list.get(), id);
                    break;
                case 4:
                    if (!registered) {
                        registered = true;
                        logLine("registered");
                        if (g_options.exitAfterRegister) return 0;
                        if (g_options.dropAfterRegister) {
                            close(g_fd);
                            logLine("dropped");
                            while (!g_stop) usleep(50000);
                            logLine("sigint");
                            return 0;
                        }
                        afterRegistration();
                    }
                    break;
                case 5:
                    logLine("closed by agent");
                    return 0;
                default:
                    break;
            }
        }
    }
}
