// Event engine: the one place where the single-threaded agent waits.
//
// An engine watches the sockets of its handlers with select on the read and
// exception sets and calls each ready handler's event callback. Engines nest:
// a child engine's sockets are watched by its parent too. A handler's init
// callback names its socket with EngineSetSocket; it runs when the engine
// starts, or at once when the handler is created while the engine runs. Exit
// callbacks run when the engine stops or a handler is deleted while it runs.
//
// Callbacks may create and delete handlers. After every event callback the
// dispatch walk starts again at the head of the list; each ready socket is
// reported at most once per wait, an exception condition before readability.
//
// Socket numbers must be below FD_SETSIZE (what select can watch): a handler
// whose init names a larger one is refused like an init failure.
//
// A handler may also ask to hear when its socket can take more data
// (qor::EngineWatchWrite): select is then given that socket in its write set
// and the handler gets kind 2 calls until it stops asking. Handlers that never
// ask get kinds 1 and 3 only.
#pragma once

#include <cstdint>
#include <sys/select.h>

#include "foundation/runtime/qorcodes.h"

struct EngineHandler;

using EngineInitFn = int (*)(EngineHandler* block, void* user);
// kind: 1 readable, 3 exception condition.
using EngineEventFn = int (*)(EngineHandler* block, int kind, void* user);
using EngineExitFn = int (*)(EngineHandler* block, void* user);

struct EngineHandler {
    int id;      // one more than the head's id at creation; 0 for an engine block
    int socket;  // -1 until the init callback sets one
    EngineInitFn init;
    EngineEventFn event;
    EngineExitFn exit;
    void* user;  // not owned; the child engine for an engine block
    EngineHandler* next;
    int wantWrite;  // 1 while the handler asks for kind 2 (writable) calls
};

struct Engine {
    int state;                // 0 stopped, 1 running
    EngineHandler* handlers;  // newest first
    int sockHigh;             // highest watched socket + 1 here or in a child; 0 for none
    int count;                // handlers in the list
    fd_set readSet;
    fd_set writeSet;  // sockets whose handlers asked for writability
    fd_set exceptSet;
    Engine* firstChild;
    Engine* sibling;
    Engine* parent;
    EngineHandler* block;  // the block under which the parent knows this engine
};

namespace qor {

constexpr int kLogModuleEngine = QOR_MODULE_EVENT_ENGINE;

enum EngineStatus : int {
    kEngineOk = 0,
    kEngineSocketError = 1050,  // no socket after init, a socket select cannot watch, select failed
    kEngineEmpty = 1100,        // nothing to watch / start / delete
    kEngineNoMemory = 1200,
    kEngineRunning = 1500,
    kEngineNotFound = 1600,
    kEngineNotEmpty = 1700,
    kEngineTimeout = 1800,
    kEngineWrongArgs = 1900,
    kEngineInterrupted = 2000,
};

enum EngineEventKind : int {
    kEngineReadable = 1,
    kEngineWritable = 2,  // only for handlers that asked (EngineWatchWrite)
    kEngineException = 3,
};

// Starts (on) or stops asking for kind 2 calls when the handler's socket can
// take more data; callable from the handler's own callbacks, init included.
// 0, or 1900 for a null engine or block.
int EngineWatchWrite(Engine* engine, EngineHandler* block, bool on);

// The wake pipe: while it is open, every wait also watches it, and a wait
// that finds it written ends at once with 2000 (interrupted), even when the
// write came before the wait began. So a signal handler that sets a flag and
// calls EngineWake is never held up by a wait that started just after the
// loop looked at the flag. Open gives false when no pipe could be made.
bool EngineWakeOpen();
void EngineWakeClose();
// Safe inside a signal handler.
void EngineWake();

// Work that must be done before the agent waits: every registered function
// runs at the start of each wait and when an engine stops, so output held
// back while the agent is busy leaves before it sleeps. polling is true for
// a wait of 0 ms (the main loop polls while messages are queued), when a
// little more may be held; false for any longer wait and at a stop. Adding
// the same function again changes nothing.
using EngineBeforeWaitFn = void (*)(bool polling);
void EngineAddBeforeWait(EngineBeforeWaitFn fn);

}  // namespace qor

// 0, or 1200. The engine is stopped and empty; delete it with
// EngineDeleteEngine.
int EngineCreateEngine(Engine** engine);
// 1500 while running, 1700 while it has handlers or children; else frees it,
// sets *engine to null and gives 0.
int EngineDeleteEngine(Engine** engine);
// Puts a new handler at the head of the list (*block). While the engine runs
// its init is called at once: a nonzero result is returned, no socket gives
// 1050, and in both cases the handler is removed again and *block is null.
int EngineCreateHandler(Engine* engine, EngineHandler** block, EngineInitFn init,
                        EngineEventFn event, EngineExitFn exit, void* user);
// Unlinks and frees the handler (*block becomes null), calling its exit when
// the engine runs. 1100 for an empty list, 1600 for a block not in it.
int EngineDeleteHandler(Engine* engine, EngineHandler** block);
// The init callback's way to name its socket. 0.
int EngineSetSocket(EngineHandler* block, int socket);
int EngineGetUser(EngineHandler* block, void** user);
// Calls every handler's init and watches the sockets they name; starts the
// first child and the younger siblings too. 1100 with neither handlers nor
// children (the engine stays stopped).
int EngineStartEngine(Engine* engine);
// Calls every handler's exit (the handlers stay); stops children and younger
// siblings. 0.
int EngineStopEngine(Engine* engine);
// Waits up to milliseconds and dispatches what is ready: 0 events handled,
// 1800 timed out, 1100 nothing to watch, 2000 interrupted, 1050 select failed.
int EngineWaitHandleEvents(Engine* engine, uint32_t milliseconds);
// Dispatches the ready sockets of the result sets (which it clears as it goes).
int EngineHandleEvent(Engine* engine, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet);
// Makes child the first child of parent; *block is the engine block the
// parent knows it by (the caller's, freed with QOR_FREE after the remove).
int EngineAddEngine(Engine* parent, EngineHandler** block, Engine* child);
// Stops the child named by the engine block and unlinks it. 1900 for a block
// that is no engine block, 1600 for an engine that is no child of parent.
int EngineRemoveEngine(Engine* parent, EngineHandler** block);
