/*
 * Decides whether an event caused by a peer may be logged or is only counted, using one
 * process-wide map of one-second windows keyed by module, event and peer. The first event of a key
 * opens its window and, if none runs, starts a shared repeating timer. That timer's sweep reports
 * and erases windows that are over and removes itself once the map is empty. A flush reports and
 * drops the windows without waiting for their second to end.
 */
#include "agent/kernel/connect/peerfold.h"

#include <map>
#include <string>
#include <tuple>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;

namespace {

constexpr uint32_t kWindowMs = 1000;

struct Key {
    int module;
    long event;
    std::string peer;
    friend auto operator<=>(const Key&, const Key&) = default;
};

struct Window {
    uint32_t start = 0;
    int logged = 0;
    uint64_t held = 0;
};

std::map<Key, Window> g_windows;
QorTimer* g_sweep = nullptr;

// One record for what a window held. It is written whatever the tracing
// setting, as a trace that is always on.
void report(const Key& key, Window& w) {
    if (w.held == 0) return;
    QorTrace("event %ld from %s repeated %llu times", key.event, key.peer.c_str(),
             static_cast<unsigned long long>(w.held));
    w.held = 0;
}

// Once a second while anything is counted: windows that are over report
// what they held and are forgotten.
void sweep(QorTimer*, uint32_t, void*) {
    const uint32_t now = ClockMillis();
    for (auto it = g_windows.begin(); it != g_windows.end();) {
        // Unsigned subtraction keeps the age right when the millisecond clock wraps: start
        // 4294967000 and now 704 give 1000, so the window is over.
        if (now - it->second.start < kWindowMs) {
            ++it;
            continue;
        }
        report(it->first, it->second);
        it = g_windows.erase(it);
    }
    if (g_windows.empty() && g_sweep != nullptr) {
        (void)TimerRemove(g_sweep);
        g_sweep = nullptr;
    }
}

}  // namespace

bool qor::PeerEventAllowed(int module, long event, const char* peer) {
    const uint32_t now = ClockMillis();
    Key key{module, event, peer != nullptr ? peer : ""};
    auto at = g_windows.find(key);
    // Only new keys meet the bound; a known peer keeps its own window. The "*" entry itself is
    // added past the 512, one for each module and event.
    if (at == g_windows.end() && g_windows.size() >= kFoldPeers) {
        key.peer.assign(1, '*');
        at = g_windows.find(key);
    }
    if (at == g_windows.end()) {
        at = g_windows.emplace(std::move(key), Window{now, 0, 0}).first;
        if (g_sweep == nullptr) g_sweep = TimerRegister(sweep, nullptr, kWindowMs, -1, 1);
    }
    Window& w = at->second;
    // An event can arrive before the sweep has seen that the window is over, so the old count is
    // reported here and the window restarts in place.
    if (now - w.start >= kWindowMs) {
        report(at->first, w);
        w.start = now;
        w.logged = 0;
    }
    if (w.logged < kFoldPerSecond) {
        ++w.logged;
        return true;
    }
    ++w.held;
    return false;
}

void qor::PeerEventFlush() {
    for (auto& [key, w] : g_windows) report(key, w);
    g_windows.clear();
    if (g_sweep != nullptr) (void)TimerRemove(g_sweep);
    g_sweep = nullptr;
}

uint64_t qor::PeerEventsHeld() {
    uint64_t held = 0;
    for (const auto& [key, w] : g_windows) held += w.held;
    return held;
}
