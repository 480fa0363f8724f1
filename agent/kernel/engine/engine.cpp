#include "agent/kernel/engine/engine.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;

namespace {

constexpr int kAudience = 6;
constexpr unsigned kSeverity = 8;
constexpr long kEventSetSize = 46;  // a socket select cannot watch

#define ENGINE_LOG(event, ...) \
    QOR_LOG(kLogModuleEngine, QOR_VERSION_KERNEL, kAudience, kSeverity, (event), __VA_ARGS__)

// A handler whose init is running while the engine runs: a delete from inside
// the callback marks it gone, so the creator never touches a freed block.
struct Watch {
    const EngineHandler* block;
    bool gone;
    Watch* outer;
};
Watch* g_watches = nullptr;

// The wake pipe's ends, -1 while closed (read from a signal handler).
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Empties the wake pipe: the wakes it held are all answered by one return.
void drainWakes(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Functions run before every wait (EngineAddBeforeWait).
std::vector<EngineBeforeWaitFn> g_beforeWait;

void runBeforeWait(bool polling) {
    for (size_t i = 0; i < g_beforeWait.size(); ++i) g_beforeWait[i](polling);
}

// Counts changes of any handler list: a dispatch walk that sees it unchanged
// after a callback goes on where it was instead of from the head.
unsigned long g_listChanges = 0;

bool watched(const EngineHandler* block) {
    return block->socket >= 0 && block->socket < FD_SETSIZE;
}

bool contains(const Engine* engine, const EngineHandler* block) {
    for (const EngineHandler* h = engine->handlers; h != nullptr; h = h->next)
        if (h == block) return true;
    return false;
}

void unlink(Engine* engine, EngineHandler* block) {
    for (EngineHandler** link = &engine->handlers; *link != nullptr; link = &(*link)->next) {
        if (*link != block) continue;
        *link = block->next;
        --engine->count;
        ++g_listChanges;
        return;
    }
}

// The sets of an engine and of every ancestor watch the same sockets.
void watch(Engine* engine, int socket) {
    for (Engine* e = engine; e != nullptr; e = e->parent) {
        FD_SET(socket, &e->readSet);
        FD_SET(socket, &e->exceptSet);
    }
}

void watchWrite(Engine* engine, int socket, bool on) {
    for (Engine* e = engine; e != nullptr; e = e->parent) {
        if (on)
            FD_SET(socket, &e->writeSet);
        else
            FD_CLR(socket, &e->writeSet);
    }
}

void unwatch(Engine* engine, int socket) {
    for (Engine* e = engine; e != nullptr; e = e->parent) {
        FD_CLR(socket, &e->readSet);
        FD_CLR(socket, &e->writeSet);
        FD_CLR(socket, &e->exceptSet);
    }
}

int findSockHigh(const Engine* engine) {
    int high = 0;
    for (const Engine* c = engine->firstChild; c != nullptr; c = c->sibling)
        if (c->sockHigh > high) high = c->sockHigh;
    for (const EngineHandler* h = engine->handlers; h != nullptr; h = h->next)
        if (watched(h) && h->socket + 1 > high) high = h->socket + 1;
    return high;
}

void updateSockHigh(Engine* engine) {
    for (Engine* e = engine; e != nullptr; e = e->parent) {
        e->sockHigh = findSockHigh(e);
        QORTrace("Engine: EngineUpdateSockHigh(): new sockhigh %d\n", e->sockHigh);
    }
}

// Watches the socket the init callback named, or says why it cannot.
bool takeSocket(Engine* engine, const EngineHandler* block) {
    if (block->socket < 0) return false;
    if (block->socket >= FD_SETSIZE) {
        ENGINE_LOG(kEventSetSize, ID_LOG_ENGINENT_FD_SETSIZE_LNG28, block->socket);
        return false;
    }
    watch(engine, block->socket);
    if (block->wantWrite != 0) watchWrite(engine, block->socket, true);
    return true;
}

// The handler after the one with id `after` in list order. Ids fall strictly
// from the head, so this holds however callbacks changed the list; handlers
// they created (higher ids) are not visited.
EngineHandler* nextBelow(const Engine* engine, int after) {
    for (EngineHandler* h = engine->handlers; h != nullptr; h = h->next)
        if (h->id < after) return h;
    return nullptr;
}

// Time of day in milliseconds on a clock that wraps at 32 bits.
long traceClock() {
    const TimeVal now = qor::ClockNow();
    return static_cast<long>(static_cast<uint32_t>(static_cast<long long>(now.seconds) * 1000LL +
                                                   now.microseconds / 1000));
}

unsigned lowBits(const fd_set* set) {
    unsigned bits = 0;
    for (int fd = 0; fd < 32 && fd < FD_SETSIZE; ++fd)
        if (FD_ISSET(fd, set)) bits |= 1u << fd;
    return bits;
}

}  // namespace

int EngineCreateEngine(Engine** engine) {
    if (engine == nullptr) return kEngineWrongArgs;
    Engine* e = QOR_NEW(Engine);
    *engine = e;
    if (e == nullptr) return kEngineNoMemory;
    FD_ZERO(&e->readSet);
    FD_ZERO(&e->writeSet);
    FD_ZERO(&e->exceptSet);
    return kEngineOk;
}

int EngineDeleteEngine(Engine** engine) {
    if (engine == nullptr || *engine == nullptr) return kEngineWrongArgs;
    Engine* e = *engine;
    if (e->state != 0) return kEngineRunning;
    if (e->handlers != nullptr || e->firstChild != nullptr) return kEngineNotEmpty;
    QOR_FREE(e);
    *engine = nullptr;
    return kEngineOk;
}

int EngineCreateHandler(Engine* engine, EngineHandler** block, EngineInitFn init,
                        EngineEventFn event, EngineExitFn exit, void* user) {
    if (block != nullptr) *block = nullptr;
    if (engine == nullptr || block == nullptr) return kEngineWrongArgs;
    EngineHandler* h = QOR_NEW(EngineHandler);
    if (h == nullptr) {
        ENGINE_LOG(37, ID_LOG_ENGINEQEX_MEMEROR_LNG28);
        return kEngineNoMemory;
    }
    h->id = engine->handlers != nullptr ? engine->handlers->id + 1 : 1;
    h->socket = -1;
    h->init = init;
    h->event = event;
    h->exit = exit;
    h->user = user;
    h->next = engine->handlers;
    engine->handlers = h;
    ++engine->count;
    ++g_listChanges;
    *block = h;
    if (engine->state == 0) return kEngineOk;

    Watch w{h, false, g_watches};
    g_watches = &w;
    const int result = init != nullptr ? init(h, user) : 0;
    g_watches = w.outer;
    if (w.gone) {  // the callback deleted it
        *block = nullptr;
        return kEngineOk;
    }
    if (result == 0 && takeSocket(engine, h)) {
        if (h->socket + 1 > engine->sockHigh) {
            engine->sockHigh = h->socket + 1;
            updateSockHigh(engine->parent);
        }
        return kEngineOk;
    }

    // Refused: the handler goes again. A socket the engine cannot watch was
    // still made by init, so exit (called unlinked) may release it.
    unlink(engine, h);
    int status = result;
    if (result == 0) {
        status = kEngineSocketError;
        if (h->socket < 0)
            ENGINE_LOG(38, ID_LOG_ENGINEQEX_SOCKETNOTSET_LNG28);
        else if (exit != nullptr)
            (void)exit(h, user);
    }
    QOR_FREE(h);
    *block = nullptr;
    return status;
}

int EngineDeleteHandler(Engine* engine, EngineHandler** block) {
    if (engine == nullptr || block == nullptr || *block == nullptr) return kEngineWrongArgs;
    EngineHandler* h = *block;
    if (engine->handlers == nullptr) {
        ENGINE_LOG(39, ID_LOG_ENGINEQEXEMPTY_HANDLERDELETE_ERROR_LNG28);
        return kEngineEmpty;
    }
    if (!contains(engine, h)) {
        ENGINE_LOG(40, ID_LOG_ENGINEQEX_HANDLERNOTFOUND_LNG28);
        return kEngineNotFound;
    }
    unlink(engine, h);
    *block = nullptr;  // before exit runs: it may delete through the same pointer
    for (Watch* w = g_watches; w != nullptr; w = w->outer)
        if (w->block == h) w->gone = true;
    if (engine->state != 0) {
        const bool had = watched(h);
        if (had) unwatch(engine, h->socket);
        if (h->exit != nullptr) h->exit(h, h->user);
        if (had && engine->sockHigh == h->socket + 1) updateSockHigh(engine);
    }
    QOR_FREE(h);
    return kEngineOk;
}

int qor::EngineWatchWrite(Engine* engine, EngineHandler* block, bool on) {
    if (engine == nullptr || block == nullptr) return kEngineWrongArgs;
    block->wantWrite = on ? 1 : 0;
    // Until the engine takes the socket, the flag alone is enough.
    if (engine->state != 0 && watched(block) && FD_ISSET(block->socket, &engine->readSet) &&
        contains(engine, block))
        watchWrite(engine, block->socket, on);
    return kEngineOk;
}

int EngineSetSocket(EngineHandler* block, int socket) {
    if (block == nullptr) return kEngineWrongArgs;
    block->socket = socket;
    return kEngineOk;
}

int EngineGetUser(EngineHandler* block, void** user) {
    if (block == nullptr || user == nullptr) return kEngineWrongArgs;
    *user = block->user;
    return kEngineOk;
}

int EngineStartEngine(Engine* engine) {
    if (engine == nullptr) return kEngineWrongArgs;
    if (engine->handlers == nullptr && engine->firstChild == nullptr) {
        ENGINE_LOG(41, ID_LOG_ENGINEQEXEMPTY_NOTSTARTED_LNG28);
        return kEngineEmpty;
    }
    engine->state = 1;
    // Init callbacks may delete any handler, the next one included: the walk
    // takes the next one by id after every callback.
    for (int cursor = INT_MAX; EngineHandler* h = nextBelow(engine, cursor);) {
        cursor = h->id;
        Watch w{h, false, g_watches};
        g_watches = &w;
        if (h->init != nullptr) (void)h->init(h, h->user);
        g_watches = w.outer;
        // A handler whose init failed stays, without a socket; never reported.
        if (!w.gone) (void)takeSocket(engine, h);
    }
    if (engine->firstChild != nullptr) (void)EngineStartEngine(engine->firstChild);
    if (engine->sibling != nullptr) (void)EngineStartEngine(engine->sibling);
    updateSockHigh(engine);
    return kEngineOk;
}

int EngineStopEngine(Engine* engine) {
    if (engine == nullptr) return kEngineWrongArgs;
    if (engine->parent == nullptr) runBeforeWait(false);
    if (engine->state != 0) {
        for (int cursor = INT_MAX; EngineHandler* h = nextBelow(engine, cursor);) {
            cursor = h->id;
            if (watched(h)) unwatch(engine, h->socket);
            if (h->exit != nullptr) (void)h->exit(h, h->user);
        }
    }
    if (engine->firstChild != nullptr) (void)EngineStopEngine(engine->firstChild);
    if (engine->sibling != nullptr) (void)EngineStopEngine(engine->sibling);
    engine->state = 0;
    engine->sockHigh = 0;
    return kEngineOk;
}

int EngineWaitHandleEvents(Engine* engine, uint32_t milliseconds) {
    if (engine == nullptr) return kEngineWrongArgs;
    runBeforeWait(milliseconds == 0);
    if (engine->sockHigh == 0) {
        ENGINE_LOG(42, ID_LOG_ENGINEQEXEMPTY_HANDLEEVENTERROR_LNG28);
        return kEngineEmpty;
    }
    fd_set readSet = engine->readSet;
    fd_set writeSet = engine->writeSet;
    fd_set exceptSet = engine->exceptSet;
    int high = engine->sockHigh;
    const int wake = g_wakeRead.load();
    if (wake >= 0) {
        FD_SET(wake, &readSet);
        if (wake >= high) high = wake + 1;
    }
    const uint32_t limit = qor::ClockWaitLimit(milliseconds);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limit / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(limit % 1000) * 1000;
    const int ready = select(high, &readSet, &writeSet, &exceptSet, &timeout);
    if (ready > 0 && wake >= 0 && FD_ISSET(wake, &readSet)) {
        // A wake is a signal that came before or during the wait.
        FD_CLR(wake, &readSet);
        drainWakes(wake);
        if (GetTracing()) QORTrace("Engine<%ld>: handle a wake", traceClock());
        return kEngineInterrupted;
    }
    if (ready < 0) {
        const int error = errno;
        if (error == EINTR) {
            if (GetTracing())
                QORTrace("Engine<%ld>: handle signal<%d><R%x><E%x>", traceClock(), ready,
                         lowBits(&readSet), lowBits(&exceptSet));
            return kEngineInterrupted;
        }
        ENGINE_LOG(43, ID_LOG_ENGINEQEX_SELECTERROR_LNG28, error);
        return kEngineSocketError;
    }
    if (ready == 0) {
        qor::ClockWaited(milliseconds);
        if (GetTracing())
            QORTrace("Engine<%ld>: handle timeout<%d><R%x><E%x>", traceClock(), ready,
                     lowBits(&readSet), lowBits(&exceptSet));
        return kEngineTimeout;
    }
    if (GetTracing())
        QORTrace("Engine<%ld>: handle an event<%d><R%x><E%x>", traceClock(), ready,
                 lowBits(&readSet), lowBits(&exceptSet));
    return EngineHandleEvent(engine, &readSet, &writeSet, &exceptSet);
}

bool qor::EngineWakeOpen() {
    if (g_wakeRead.load() >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (ends[0] >= FD_SETSIZE || ends[1] >= FD_SETSIZE) {  // select could not watch it
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    g_wakeWrite.store(ends[1]);
    g_wakeRead.store(ends[0]);
    return true;
}

void qor::EngineWakeClose() {
    const int r = g_wakeRead.exchange(-1);
    const int w = g_wakeWrite.exchange(-1);
    if (r >= 0) close(r);
    if (w >= 0) close(w);
}

void qor::EngineAddBeforeWait(EngineBeforeWaitFn fn) {
    if (fn == nullptr) return;
    for (EngineBeforeWaitFn f : g_beforeWait)
        if (f == fn) return;
    g_beforeWait.push_back(fn);
}

void qor::EngineWake() {
    const int saved = errno;
    const int w = g_wakeWrite.load();
    // A full pipe holds a wake already.
    if (w >= 0) (void)!write(w, "", 1);
    errno = saved;
}

int EngineHandleEvent(Engine* engine, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet) {
    if (engine == nullptr || readSet == nullptr || exceptSet == nullptr) return kEngineWrongArgs;
    // After a callback that changed the list the walk starts again at the
    // head. Otherwise it goes on at the handler just called: every handler
    // before it has no bit left in the sets (each socket is cleared before
    // its call), so a walk from the head would come back to the same place.
    // The walk ends because each call clears bits. A socket both readable and
    // writable gets two calls, the readable one first; the writable one only
    // while its handler still asks.
    for (EngineHandler* h = engine->handlers; h != nullptr;) {
        if (!watched(h)) {
            h = h->next;
            continue;
        }
        int kind = 0;
        if (FD_ISSET(h->socket, exceptSet)) {
            kind = kEngineException;
        } else if (FD_ISSET(h->socket, readSet)) {
            kind = kEngineReadable;
        } else if (writeSet != nullptr && FD_ISSET(h->socket, writeSet)) {
            FD_CLR(h->socket, writeSet);
            if (h->wantWrite == 0) continue;
            kind = kEngineWritable;
        } else {
            h = h->next;
            continue;
        }
        FD_CLR(h->socket, exceptSet);
        FD_CLR(h->socket, readSet);
        const unsigned long changes = g_listChanges;
        if (h->event != nullptr) (void)h->event(h, kind, h->user);
        if (changes != g_listChanges) h = engine->handlers;
    }
    if (engine->firstChild != nullptr)
        (void)EngineHandleEvent(engine->firstChild, readSet, writeSet, exceptSet);
    if (engine->sibling != nullptr)
        (void)EngineHandleEvent(engine->sibling, readSet, writeSet, exceptSet);
    return kEngineOk;
}

int EngineAddEngine(Engine* parent, EngineHandler** block, Engine* child) {
    if (block != nullptr) *block = nullptr;
    if (parent == nullptr || block == nullptr || child == nullptr || child == parent)
        return kEngineWrongArgs;
    EngineHandler* b = QOR_NEW(EngineHandler);
    if (b == nullptr) {
        ENGINE_LOG(37, ID_LOG_ENGINEQEX_MEMEROR_LNG28);
        return kEngineNoMemory;
    }
    b->socket = -1;
    b->user = child;
    child->sibling = parent->firstChild;
    parent->firstChild = child;
    child->parent = parent;
    child->block = b;
    // The parent watches what the child already watches.
    for (int fd = 0; fd < child->sockHigh; ++fd) {
        if (FD_ISSET(fd, &child->readSet)) watch(parent, fd);
        if (FD_ISSET(fd, &child->writeSet)) watchWrite(parent, fd, true);
    }
    if (child->sockHigh >= parent->sockHigh) {
        parent->sockHigh = child->sockHigh;
        updateSockHigh(parent->parent);
    }
    *block = b;
    return kEngineOk;
}

int EngineRemoveEngine(Engine* parent, EngineHandler** block) {
    if (parent == nullptr || block == nullptr || *block == nullptr) return kEngineWrongArgs;
    EngineHandler* b = *block;
    if (b->id != 0 || b->socket != -1 || b->init != nullptr || b->event != nullptr ||
        b->exit != nullptr || b->user == nullptr) {
        ENGINE_LOG(44, ID_LOG_ENGINEQEX_REMOVEFAILEDWRONGARGS_LNG28);
        return kEngineWrongArgs;
    }
    Engine* child = static_cast<Engine*>(b->user);
    Engine** link = &parent->firstChild;
    while (*link != nullptr && *link != child) link = &(*link)->sibling;
    if (*link == nullptr) {
        ENGINE_LOG(45, ID_LOG_ENGINEQEX_ENGINENOTFOUND_LNG28);
        return kEngineNotFound;
    }
    // Stopping an engine stops its younger siblings too: not here. The stop
    // also clears the child's sockets in the parent's sets.
    Engine* sibling = child->sibling;
    const int childHigh = child->sockHigh;
    child->sibling = nullptr;
    (void)EngineStopEngine(child);
    *link = sibling;
    child->parent = nullptr;
    child->block = nullptr;
    if (parent->sockHigh == childHigh) updateSockHigh(parent);
    return kEngineOk;
}
