// Inside the TCP protocol: the records shared by its two units (conntcp:
// addresses, operations, peer check, events; contcp_d: the engine and timer
// handlers for connecting, accepting, receiving and writing).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "agent/kernel/connect/conntcp.h"
#include "agent/kernel/connect/peerfold.h"
#include "agent/kernel/connect/tcpframe.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"

namespace qor::tcp {

constexpr const char* kVersion = "0.0.150.3";
constexpr int kAudience = 6;

#define TCP_LOG(severity, event, ...)                                                      \
    QOR_LOG(::qor::kLogModuleTcp, ::qor::tcp::kVersion, ::qor::tcp::kAudience, (severity), \
            (event), __VA_ARGS__)

struct ListenNode;

// One connection: connecting, waiting in a listener, or connected.
struct TCPIPHandler {
    Connection* conn = nullptr;
    bool byteMode = false;
    bool passive = false;
    std::string address;  // without its "A:"/"P:" prefix
    in_addr_t host = INADDR_NONE;
    uint16_t port = 0;
    Engine* engine = nullptr;
    void* user = nullptr;
    ConnEstablishedFn established = nullptr;
    ConnReceiveFn receive = nullptr;
    ConnByteReceiveFn byteReceive = nullptr;
    ConnClosedFn closed = nullptr;
    ConnExceptionFn exception = nullptr;
    ConnDrainedFn drained = nullptr;

    // Connected.
    int socket = -1;
    std::string peer;                // dotted address, for events the peer causes
    EngineHandler* block = nullptr;  // the receive handler
    FrameReader reader;              // message mode
    std::vector<uint8_t> bytes;      // byte mode: greeting, then read buffer
    size_t greetingHeld = 0;         // byte mode
    bool greeted = false;            // byte mode
    std::vector<uint8_t> out;        // waiting to be written, from outStart
    size_t outStart = 0;
    QorTimer* stallTimer = nullptr;
    size_t written = 0;  // bytes written since the stall timer was armed
    bool full = false;   // a send was refused: drained is due
    // Frames of this pass not yet offered to the socket: all of out from
    // outStart. They leave together before the engine waits (writeAllHeld).
    bool held = false;
    bool listed = false;  // in the list of connections that hold frames

    // Connect phase. The placeholder keeps the engine watching something
    // for the whole phase, also between tries; it never becomes readable.
    QorTimer* connectTimer = nullptr;
    int placeholder = -1;
    EngineHandler* phaseBlock = nullptr;
    sockaddr_in target{};
    int attemptsLeft = 0;
    int attemptSocket = -1;
    EngineHandler* attemptBlock = nullptr;
    uint32_t attemptStarted = 0;

    // Waiting in a listener.
    ListenNode* node = nullptr;

    // Callbacks may close the connection they are called for: the record
    // and the handle are then freed once the outermost call returns.
    int depth = 0;
    bool dead = false;
};

// One listening port.
struct ListenNode {
    uint16_t port = 0;
    in_addr_t bindHost = INADDR_ANY;
    int socket = -1;
    TCPIPHandler* waiting = nullptr;
    Engine* engine = nullptr;
    EngineHandler* block = nullptr;
    QorTimer* pauseTimer = nullptr;
    bool keepSocket = false;  // the handler goes, the socket stays (pause)
    bool setupNow = false;    // set up inside startListening: its result tells
    bool setupFailed = false;
    int setupError = 0;  // exception kind of a failed set-up
};

struct Settings {
    uint32_t intervalMs;
    int attempts;
    uint32_t attemptMs;
    size_t maxPending;
    uint32_t stallMs;
};
Settings& settings();

// Holds a record alive across user callbacks.
class Hold {
  public:
    explicit Hold(TCPIPHandler* h) : h_(h) { ++h_->depth; }
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    TCPIPHandler* h_;
};

TCPIPHandler* handlerOf(const Connection* conn);
// Frees the record and its handle, now or when the last Hold ends.
void release(TCPIPHandler* h);

// Connected: register the receive handler, send the greeting, call
// established. The socket belongs to the record from now on.
void becomeConnected(TCPIPHandler* h, int socket);
// Closes a connected record: closed callback, then release. 0, or 2900 when
// it is not connected.
int closeConnection(TCPIPHandler* h);
// Ends a connect phase or a listen wait with an exception callback, then
// releases the record.
void fail(TCPIPHandler* h, int kind);
// Queues bytes for writing and writes what the socket takes now. 0, 2650
// when it would overflow and the user waits for drained, or 2600 after
// closing the connection (send error or buffer overflow).
int queueOutput(TCPIPHandler* h, const uint8_t* data, size_t length, bool logAsBody);
// Writes what waits, and calls drained when it is due. false when the
// connection was closed.
bool flushOutput(TCPIPHandler* h);

// Frames sent while the agent is busy leave together, in one write per
// connection: before the engine waits (kHeldPolls polls at most while the
// main loop only polls), at once when a connection holds holdLimit() bytes,
// and at once while the engine does not run. A message-mode send that may be
// held: its frame (prefix and body) is encoded straight into the
// connection's output. 0, or 2600 after closing the connection.
bool mayHold(const TCPIPHandler* h);
int holdFrame(TCPIPHandler* h, const ObjVal* list, size_t size);
// Offers held frames to the socket now; what it does not take waits for
// writability as any other output. false when the connection was closed.
bool writeHeld(TCPIPHandler* h);
// Every connection's held frames (the engine's before-wait work); a poll
// writes them only every kHeldPolls-th time.
constexpr int kHeldPolls = 8;
void writeAllHeld(bool polling);
// Forgets a record that goes away.
void forgetHeld(TCPIPHandler* h);

// Connect phase (contcp_d): the placeholder and the try timer; 0, or 2400
// when the placeholder cannot be made (nothing started). And its end.
int genericTCPIPConnectInit(TCPIPHandler* h);
void endConnectPhase(TCPIPHandler* h);
// Listening (contcp_d). 0, or 2500 (engine running, set-up failed now).
int startListening(ListenNode* node);
void stopListening(ListenNode* node);

// Listen nodes (conntcp).
ListenNode* findNode(uint16_t port);
void dropNode(ListenNode* node);

// Connect failures since the last success are reported once per process.
extern bool g_failureReported;

// Logs the event of a failed socket() for an address.
void logSocketErrorMessage(int error, const char* address);

}  // namespace qor::tcp
