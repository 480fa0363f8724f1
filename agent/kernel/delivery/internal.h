// Guaranteed delivery's shared state, for its units only (the protocol:
// gdprot, gdseq, gdrecv, gdretrans, gdrtt, gdheader; deliver, guaranty,
// gdstore, version, and the adapter gdser). Everything runs on the agent's one thread.
//
// A packet is one Message in transit. It can sit in several places at once:
//   - the retransmission queue (a request of ours to another agent),
//   - a receive queue (a request received, or one of our own agent's
//     requests, and later the reply kept for a repeat),
//   - a delivery queue (waiting for a hand-over pass).
// GDDeletePacket takes it out of every one of them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/gdstore.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qortimer.h"

namespace qor::gd {

// Guaranty levels as indexes of the acknowledgement triple.
int levelIndex(uint32_t level);  // 0, 1, 2, or -1
const char* levelName(uint32_t level);
constexpr uint32_t kLevels[3] = {kGuarantyNone, kGuarantyMinimal, kGuarantyGuaranteed};

// A sequence number: (second of creation, counter within that second), on the
// wire a TIME.
struct Seq {
    uint32_t s = 0;
    uint32_t c = 0;
    friend auto operator<=>(const Seq&, const Seq&) = default;
};
inline Seq seqOf(const TimeVal& t) {
    return {t.seconds, t.microseconds};
}
inline TimeVal timeOf(Seq q) {
    return {q.s, q.c};
}
// a lies below b within half the seconds' range (wrapping like unsigned
// arithmetic): the handled test.
bool seqBelow(Seq a, Seq b);

struct RecvQueue;
struct Buffer;

struct Packet : GDPacket {
    uint32_t id = 0;        // message id (msg may be null while an adapter works on it)
    std::string peer;       // the other agent: a request's destination, or its source
    uint32_t level = 0;     // guaranty level
    uint32_t security = 0;  // security level the request went at
    bool request = true;    // holds (or held) a request not yet answered
    // Where it is.
    bool inRetrans = false;
    RecvQueue* recv = nullptr;
    Buffer* buffer = nullptr;  // queued for a hand-over pass
    bool queuedReply = false;
    std::list<Packet*>::iterator node{};
    const Message* handedOut = nullptr;  // the request an adapter works on
    std::multimap<uint64_t, Packet*>::iterator due{};
    // A request of ours whose reply arrived: the acknowledgement and the
    // stored row wait until the reply is handed to the requester.
    bool answered = false;
    bool stored = false;             // its row is in MessageTable
    uint32_t lastSent = UINT32_MAX;  // retransmission count of the last send time kept
    // In another agent's receive queue: its share of the receive budget, and
    // its place among the kept replies (oldest first).
    size_t bytes = 0;
    bool inKept = false;
    std::list<Packet*>::iterator keptAt{};
};

// Sequence-number record of (destination agent, level).
struct SeqRecord {
    Seq last{};
    Seq ack{};
    std::set<Seq> outstanding;
};

// Receive queue of (source agent, level).
struct RecvQueue {
    std::string agent;
    uint32_t level = 0;
    Seq ack{};              // last acknowledgement the agent advertised
    bool received = false;  // highest below is set
    Seq highest{};          // highest number received (level-1 ack rule)
    std::map<Seq, Packet*> bySeq;
    std::unordered_multimap<uint32_t, Packet*> byId;
    size_t kept = 0;  // packets holding a reply
};

using Rtt = GDRtt;

// Delivery buffer of one requester (agent, adapter): its requests and the
// replies to them.
struct Buffer {
    std::string key;
    std::list<Packet*> requests;
    std::list<Packet*> replies;
    std::unordered_map<uint32_t, std::list<Packet*>::iterator> requestIds;
    bool servedRequest = false;  // the request queue was served last
    bool Empty() const { return requests.empty() && replies.empty(); }
};

using Key = std::pair<std::string, uint32_t>;  // (agent id text, level)

struct State {
    bool up = false;
    std::string own;           // own agent id text
    uint32_t startSecond = 0;  // second of the start: numbers of an earlier run may use it
    // Slots.
    GuarantySlot deliverRequest = nullptr;
    GuarantySlot deliverRequestDirect = nullptr;
    GuarantySlot deliverReply = nullptr;
    GuarantyNetworkSlot network = nullptr;
    GuarantyResetSlot resetSession = nullptr;
    GuarantyNotifySlot notify = nullptr;
    // Protocol.
    std::map<Key, SeqRecord> povSequenceNr;  // sequence-number records
    std::map<Key, RecvQueue> povRecvQueues;
    std::unordered_map<uint32_t, Packet*> povRetransQueue;  // by message id
    std::unordered_map<const Message*, Packet*> inWork;
    std::map<std::string, QorTimer*> povAgentDetectQueue;  // absence detectors
    std::map<std::string, Rtt> rtt;
    TimeVal globalRetrans{60, 0};
    TimeVal globalAbsent{300, 0};
    uint32_t uiLastId = 0;          // last message id given
    std::set<uint32_t> povIDQueue;  // ids of stored requests in use
    std::map<std::string, std::pair<uint32_t, uint32_t>> povAgentsVersion;
    // Retransmission timers: one timer-list entry for the earliest.
    std::multimap<uint64_t, Packet*> timers;
    QorTimer* wheel = nullptr;
    uint64_t wheelAt = 0;
    uint32_t clockSeen = 0;
    uint64_t clockHigh = 0;
    // Delivery queues.
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::unordered_map<std::string, Buffer*> bufferIndex;
    size_t messageBufferIndex = 0;  // round robin over buffers
    size_t queued = 0;
    std::set<uint32_t> povNotify;  // requests with a pending network notification
    // Ids of our GUARANTEED requests still in memory (waiting or answered).
    std::unordered_map<uint32_t, Packet*> guaranteed;
    // What other agents' receive queues hold, in encoded bytes, against one
    // budget for them all; the kept replies among it, oldest first.
    size_t recvBytes = 0;
    size_t recvBudget = kGDReceiveBudget;
    std::list<Packet*> keptOrder;
    size_t budgetDrops = 0;
    // Queue-size warning thresholds, by list name.
    std::map<std::string, size_t> thresholds;
};

State& gdState();
// Sets the layer up once (own agent, ids, RTT settings); every entry point
// calls it, so delivery works before the adapter's Init.
void ensureUp();
TimeVal gdNow();
bool isOwn(const std::string& agent);
std::string agentText(ObjId* id);

// Packets.
Packet* newPacket(Message* msg);
// Takes the packet out of every queue, stops its timer, frees it and, when
// freeMessage, its Message.
void GDDeletePacket(Packet* p, bool freeMessage);

// Sequence numbers and acknowledgements (gdseq.cpp).
SeqRecord& seqRecord(const std::string& agent, uint32_t level);
Seq GDSendGetSeqNr(const std::string& agent, uint32_t level);
int GDSendUpdateAck(const std::string& agent, uint32_t level, Seq seq);
int GDSendAddSeqNr(const std::string& agent, uint32_t level, Seq seq);
void sendDropSeqNr(const std::string& agent, uint32_t level, Seq seq);
Seq ackFor(const std::string& agent, uint32_t level);

// Receive queues (gdrecv.cpp).
RecvQueue* findRecvQueue(const std::string& agent, uint32_t level);
RecvQueue* makeRecvQueue(const std::string& agent, uint32_t level);
void recvAdd(RecvQueue* q, Packet* p);
void recvRemove(Packet* p);
// The packet now holds a reply (counts it as kept).
void recvMarkReply(Packet* p);
enum Classified : int { kNew = 0, kResend = 1, kInWork = 2, kHandled = 3, kFull = 4 };
int GDReceiveSetGDPacket(RecvQueue* q, Packet* p, Packet** kept);
void GDReceiveNewAck(RecvQueue* q, Seq ack);

// Retransmission (gdretrans.cpp).
int GDRetransAdd(Packet* p);
void GDRetransSetTimer(Packet* p);
void GDRetransResetTimer(Packet* p);
void retransStopTimer(Packet* p);
void retransRemove(Packet* p);
void recordSendTime(Packet* p);
// Stored requests reloaded: on command 3344 sent again unless in memory; at
// start-up first checked against the outstanding numbers (an error of the
// table is logged and the row skipped). Both take msg.
void GDRetransMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg);
void GDRetransNewMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg);

// RTT and absence (gdrtt.cpp).
void RTTCalcRTT(Packet* p, uint32_t echoed);
TimeVal RTTGetDefaultTTL(const std::string& agent);
uint32_t RTTGetAgentDetectTimout(const std::string& agent);
void startDetector(const std::string& agent);
void stopDetector(const std::string& agent);

// Ids.
uint32_t getId();
int setUsedId(uint32_t id);
int GDStoreId(uint32_t id);
int removeId(uint32_t id);

// A Message of version 1 as far as the version check reads it: a first item
// that is a UINT and format version 1 (version.cpp).
bool localForm(const Message* m);

// Wire list with the header for a packet (new list, the caller's; gdheader.cpp).
ObjVal* GDCreateSendMsg(Packet* p);

// Delivery queues (deliver.cpp).
int DeliverQueue(Packet* p);
void unqueue(Packet* p);
Packet* DeliverQueueGet();
void DeliverNetworkSetNotify(Packet* p, uint32_t security);
// Hands a version-error message [[1, 1]] to the network (security level 2).
void DeliverErrorMsg(const std::string& agent);
void DeliverAgentDown(const std::string& agent);
// Empties the delivery queues and forgets the buffers.
void DeliverExit();

// Persistence (gdstore.cpp): 0 when the local database took it.
int storeMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg);
int removeMessage(const std::string& agent, Seq seq);
// Each stored row, in the database's order: fn(agent, seq, count, Message).
// 0, or 1 when the table cannot be read.
int loadMessages(void (*fn)(const std::string&, Seq, uint32_t, Message*));

// Size warnings.
void watchSize(const char* name, int line, size_t size);

}  // namespace qor::gd
