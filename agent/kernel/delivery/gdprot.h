// Guaranteed-delivery protocol: sequence numbers, acknowledgements,
// retransmission, kept replies, round-trip times and the header that every
// Message crossing the network carries as its last item:
//
//   [UINT 1, UINT 1,           the sender's two versions
//    TIME seq,                 the request's sequence number (a reply: its request's)
//    UINT count,               retransmission count of this copy (a reply: of the
//                              request copy first received)
//    TIME ackNONE, TIME ackMINIMAL, TIME ackGUARANTEED,
//                              the sender's acknowledgements towards the receiver
//    UINT 1]                   message version
//
// A sequence number is (second of creation, counter within that second). An
// acknowledgement is the sender's first outstanding number, or (s + 1, c)
// once the last outstanding (s, c) is answered: the receiver keeps every
// reply at or above it, so that a repeated request is answered again instead
// of being executed twice, and drops a request below it as handled.
//
// Levels: NONE (1 try), MINIMAL (8 tries), GUARANTEED (8 tries, and kept in
// the message table until its reply arrives; 5 tries after a reload). The
// timeout starts at the Message's time to live and doubles after each try.
// NONE and MINIMAL requests whose tries run out reach their requester as a
// reply with status 3.
//
// The entry points and delivery queues that use this are in guaranty.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/kernel/message/message.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"

constexpr int kGDSendTimes = 16;

// One Message in transit.
struct GDPacket {
    Message* msg = nullptr;  // owned; null while an adapter works on the delivered request
    TimeVal seq{};
    TimeVal ack[3]{};  // NONE, MINIMAL, GUARANTEED, from the received header
    bool timerRunning = false;
    int32_t timeout = 0;  // ms
    int32_t tries = 0;
    uint32_t retrans = 0;
    int32_t sendTimes[kGDSendTimes]{};  // seconds, of the last 16 transmissions
};

namespace qor {

constexpr uint32_t kGDVersion1 = 1;
constexpr uint32_t kGDVersion2 = 1;
constexpr uint32_t kGDMessageVersion = 1;
constexpr uint32_t kGDKindMessage = 1;
constexpr uint32_t kGDKindVersionError = 0xFFFFFFFF;
constexpr uint32_t kGDHeaderItems = 8;

// Tries per level, and after a reload.
constexpr int32_t kGDTriesNone = 1;
constexpr int32_t kGDTriesMinimal = 8;
constexpr int32_t kGDTriesGuaranteed = 8;
constexpr int32_t kGDTriesReloaded = 5;

// Kept replies (and packets altogether) per receive queue of another agent;
// past the first, the oldest kept reply goes; past the second, a new request
// is dropped (its sender tries again).
constexpr size_t kGDKeptRepliesMax = 4096;
constexpr size_t kGDReceivePacketsMax = 8192;
// Receive queues of other agents; past it, an empty one is forgotten, or the
// message is dropped.
constexpr size_t kGDReceiveQueuesMax = 3072;
// What all receive queues of other agents hold together, in encoded bytes
// (configuration key "Receive queue budget"): past it the oldest kept
// replies go, and a new request is dropped when only requests in work fill it.
constexpr size_t kGDReceiveBudget = 64u << 20;

struct GDHeader {
    uint32_t version1 = kGDVersion1;
    uint32_t version2 = kGDVersion2;
    TimeVal seq{};
    uint32_t count = 0;
    TimeVal ack[3]{};
    uint32_t messageVersion = kGDMessageVersion;
};

// The eight-item header list (the caller's), or null when memory runs out.
ObjVal* GDFillHeader(const GDHeader& header);
// True, and the fields, when list is exactly the header's shape.
bool GDHeaderRead(const ObjVal* list, GDHeader* header);

// True when seq counts as handled under ack: below it, within 2^31 - 1
// seconds (wrapping like unsigned arithmetic).
bool GDReceiveIsMsgHandled(const TimeVal& seq, const TimeVal& ack);

// Round-trip estimate of one agent, in whole seconds.
struct GDRtt {
    bool reset = true;  // no sample yet (or the agent was absent)
    int32_t last = 0;
    int32_t srtt = 0;
    int32_t rttvar = 0;
};
// Takes a sample: the first gives srtt = rtt + 1 and rttvar = srtt / 2; later
// ones d = rtt - srtt, srtt += d / 8, rttvar += (|d| - rttvar) / 4 (integer
// division truncating toward zero).
void GDRttSample(GDRtt* rtt, int32_t sample);
// Time to live of a new request: srtt + 4 * rttvar seconds, at least the
// global retransmission timeout; the global value without a sample.
TimeVal GDRttTtl(const GDRtt& rtt, const TimeVal& global);
// Absence timeout in ms: 32000 * rttvar + 8000 * srtt, at least the global
// value; the global value without a sample. Saturates at INT32_MAX.
uint32_t GDRttAbsence(const GDRtt& rtt, const TimeVal& global);
// Milliseconds of a time value (seconds * 1000 + microseconds / 1000),
// saturated at INT32_MAX; and twice a timeout, saturated the same way.
int32_t GDMilliseconds(const TimeVal& t);
int32_t GDDoubleTimeout(int32_t ms);
// Create time of a received request moved by (now - sent), signed, with a
// microsecond borrow or carry; a result before 0.0 becomes 0.0.
TimeVal GDCorrectCreateTime(const TimeVal& create, const TimeVal& sent, const TimeVal& now);

// Inspection, for the adapter's commands and for tests.
TimeVal GDAckFor(const char* agent, uint32_t level);
size_t GDOutstanding(const char* agent, uint32_t level);
size_t GDRetransQueued();
size_t GDReceiveQueued(const char* agent, uint32_t level);
size_t GDReceiveQueues();
bool GDAgentRtt(const char* agent, GDRtt* rtt);
bool GDDetectorRunning(const char* agent);
uint32_t GDLastId();
// The global retransmission and absence timeouts (commands 3333 and 3355).
void GDSetGlobalTtl(const TimeVal& t);
void GDSetGlobalAbsent(const TimeVal& t);
TimeVal GDGlobalTtl();
TimeVal GDGlobalAbsent();
// The receive budget in bytes (0 restores the default), what the receive
// queues of other agents hold now, and the kept replies dropped for it.
void GDSetReceiveBudget(size_t bytes);
size_t GDReceiveBytes();
size_t GDBudgetDrops();

}  // namespace qor

// Message ids: the next free one after the last given, skipping ids of stored
// requests still in use.
uint32_t GDGetId();
// Marks an id as in use (1 when it was) and raises the last id to it.
int GDSetUsedId(uint32_t id);
// Releases an id (1 when it was not in use).
int GDRemoveID(uint32_t id);

// Reads the configuration keys "Retransmission timeout" and "Agent absent
// timeout" (decimal seconds as text, or a TIME; 0 or missing gives 60 and
// 300 s) and "Receive queue budget" (bytes as decimal text; missing or not
// above 0 gives 64 MiB), and sets the ids up. Called by the layer on first
// use and again by the adapter's Init.
void GDProtInit();
// Frees every packet, timer and record.
void GDProtExit();
