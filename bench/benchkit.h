// Shared pieces of the benchmarks that run whole programs: the CPU time a
// process used, and, where librelp is installed (librelp-dev, a benchmark
// peer only), RELP peers to compare the agents with: a librelp server in a
// forked child counting the syslog messages it takes, and librelp clients,
// plain or over TLS (OpenSSL, both sides showing a self-signed certificate
// made for the run and checking the other's name), on loopback.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/files.h"

namespace benchkit {

// A process's CPU time (user + system) in clock ticks, 0 when it is gone.
inline long CpuTicks(pid_t pid) {
    if (pid <= 0) return 0;
    const std::string stat = qortest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; in >> field && i <= 15; ++i)
        if (i >= 14) ticks += std::atol(field.c_str());
    return ticks;
}

// Milliseconds of CPU per 1000 items from a difference of clock ticks.
inline double CpuMsPer1000(long ticks, double items) {
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return items > 0 ? static_cast<double>(ticks) * tick * 1000.0 / items : 0.0;
}

}  // namespace benchkit

#ifdef QOR_HAVE_RELP

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {  // the header declares C functions without saying so
#include <librelp.h>
}

#include "tests/support/gdagents.h"
#include "tests/support/process.h"

namespace benchkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared with the children on an anonymous shared page: the server set up
// (1) or failed (-1), the clients connected, the start, and the messages the
// server took.
struct RelpShared {
    std::atomic<int> ready;
    std::atomic<uint32_t> connected;
    std::atomic<int> go;
    std::atomic<uint64_t> received;
};

inline RelpShared* g_relp = nullptr;

inline bool RelpOk(relpRetVal r) {
    return r == RELP_RET_OK;
}

inline unsigned char* RelpBytes(const std::string& text) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str()));
}

// The certificate is its own authority, and the peer must show the name in it.
constexpr const char* kRelpName = "relp.bench";

struct RelpTls {
    std::string cert, key, peer = kRelpName;
};

// The engine calls its debug printer whether or not one was set.
inline void RelpQuiet(char*, ...) {}

inline void RelpError(void*, char* object, char* text, relpRetVal code) {
    std::fprintf(stderr, "librelp: %s (%s, %d)\n", text, object, code);
}

inline void RelpGenericError(char* object, char* text, relpRetVal code) {
    RelpError(nullptr, object, text, code);
}

inline relpRetVal RelpReceived(unsigned char*, unsigned char*, unsigned char*, size_t) {
    g_relp->received.fetch_add(1);
    return RELP_RET_OK;
}

// An engine for syslog messages, quiet, with no name lookups; null on failure.
inline relpEngine_t* RelpEngine(bool tls) {
    relpEngine_t* engine = nullptr;
    if (!RelpOk(relpEngineConstruct(&engine))) return nullptr;
    const bool ok =
        RelpOk(relpEngineSetDbgprint(engine, RelpQuiet)) &&
        RelpOk(relpEngineSetOnErr(engine, RelpError)) &&
        RelpOk(relpEngineSetOnGenericErr(engine, RelpGenericError)) &&
        RelpOk(relpEngineSetOnAuthErr(engine, RelpError)) &&
        RelpOk(relpEngineSetEnableCmd(engine, RelpBytes("syslog"), eRelpCmdState_Required)) &&
        RelpOk(relpEngineSetDnsLookupMode(engine, 0)) &&
        (!tls || RelpOk(relpEngineSetTLSLibByName(engine, "openssl")));
    if (!ok) (void)relpEngineDestruct(&engine);
    return engine;
}

// The server child: listens on port, counts each message, and runs until it
// is killed.
[[noreturn]] inline void RelpServe(std::string port, const RelpTls* tls) {
    relpEngine_t* engine = RelpEngine(tls != nullptr);
    relpSrv_t* server = nullptr;
    RelpTls t = tls != nullptr ? *tls : RelpTls{};
    bool ok = engine != nullptr && RelpOk(relpEngineSetSyslogRcv(engine, RelpReceived)) &&
              RelpOk(relpEngineListnerConstruct(engine, &server)) &&
              RelpOk(relpSrvSetLstnPort(server, RelpBytes(port)));
    if (ok && tls != nullptr)
        ok = RelpOk(relpSrvEnableTLS2(server)) &&
             RelpOk(relpSrvSetAuthMode(server, const_cast<char*>("name"))) &&
             RelpOk(relpSrvSetCACert(server, t.cert.data())) &&
             RelpOk(relpSrvSetOwnCert(server, t.cert.data())) &&
             RelpOk(relpSrvSetPrivKey(server, t.key.data())) &&
             RelpOk(relpSrvAddPermittedPeer(server, t.peer.data()));
    ok = ok && RelpOk(relpEngineListnerConstructFinalize(engine, server));
    g_relp->ready = ok ? 1 : -1;
    if (ok) (void)relpEngineRun(engine);
    _exit(ok ? 0 : 1);
}

// A client on engine keeping window messages unacknowledged, connected to
// port on loopback; null on failure (the engine's destruction frees it).
inline relpClt_t* RelpConnect(relpEngine_t* engine, const std::string& port, int window,
                              const RelpTls* tls) {
    relpClt_t* client = nullptr;
    if (engine == nullptr || !RelpOk(relpEngineCltConstruct(engine, &client))) return nullptr;
    RelpTls t = tls != nullptr ? *tls : RelpTls{};
    bool ok = RelpOk(relpCltSetWindowSize(client, window));
    if (ok && tls != nullptr)
        ok = RelpOk(relpCltEnableTLS(client)) &&
             RelpOk(relpCltSetAuthMode(client, const_cast<char*>("name"))) &&
             RelpOk(relpCltSetCACert(client, t.cert.data())) &&
             RelpOk(relpCltSetOwnCert(client, t.cert.data())) &&
             RelpOk(relpCltSetPrivKey(client, t.key.data())) &&
             RelpOk(relpCltAddPermittedPeer(client, t.peer.data()));
    ok = ok && RelpOk(relpCltConnect(client, AF_INET, RelpBytes(port), RelpBytes("127.0.0.1")));
    if (!ok) (void)relpEngineCltDestruct(engine, &client);
    return ok ? client : nullptr;
}

inline bool RelpSend(relpClt_t* client, const std::string& message) {
    return RelpOk(relpCltSendSyslog(client, RelpBytes(message), message.size()));
}

// One benchmark's RELP set-up: a scratch folder, the certificate (over TLS)
// and the shared page, all gone with the object.
class RelpRun {
  public:
    RelpRun() = default;
    RelpRun(const RelpRun&) = delete;
    RelpRun& operator=(const RelpRun&) = delete;
    ~RelpRun() {
        if (g_relp != nullptr) {
            g_relp->~RelpShared();
            munmap(g_relp, sizeof(RelpShared));
            g_relp = nullptr;
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // False and why when a part of the set-up failed.
    bool Setup(bool tls, std::string* why) {
        std::string dir = (fs::temp_directory_path() / "relpbench.XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) return fail(why, "no scratch folder");
        dir_ = dir;
        if (tls) {
            tls_ = RelpTls{(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
            if (qortest::RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-keyout", tls_.key, "-out", tls_.cert, "-days", "1", "-subj",
                                   std::string("/CN=") + kRelpName, "-addext",
                                   std::string("subjectAltName=DNS:") + kRelpName}) != 0)
                return fail(why, "openssl could not make a certificate");
        }
        useTls_ = tls;
        void* page = mmap(nullptr, sizeof(RelpShared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return fail(why, "no shared page");
        g_relp = new (page) RelpShared{};
        signal(SIGPIPE, SIG_IGN);
        return true;
    }

    const RelpTls* tls() const { return useTls_ ? &tls_ : nullptr; }
    RelpShared& shared() { return *g_relp; }

    // Clears the shared counters and forks a server listening on port;
    // its pid once it is set up, else -1 (nothing left running).
    pid_t StartServer(const std::string& port) {
        g_relp->ready = 0;
        g_relp->connected = 0;
        g_relp->go = 0;
        g_relp->received = 0;
        const pid_t server = fork();
        if (server == 0) RelpServe(port, tls());
        if (server < 0) return -1;
        if (!gdagents::WaitFor([] { return g_relp->ready != 0; }, 10s) || g_relp->ready != 1) {
            qortest::KillChild(server);
            return -1;
        }
        return server;
    }

  private:
    static bool fail(std::string* why, const char* text) {
        *why = text;
        return false;
    }

    fs::path dir_;
    RelpTls tls_;
    bool useTls_ = false;
};

}  // namespace benchkit

#endif
