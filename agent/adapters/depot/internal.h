// What the two halves of the file-transfer adapter share: fta.cpp (checks,
// direct commands, forwarding) and transfer.cpp (sending, receiving,
// recovery). Not for other units.
#pragma once

#include <cstdint>
#include <string>

#include "agent/adapters/depot/streams.h"
#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorown.h"

namespace qor::fta {

constexpr uint32_t kGuard = 0xFFFEFDFC;

// One object in transfer. Reply callbacks name it by id and generation; a
// restart of the transfer moves to the next generation, so replies to the
// chunks of an earlier run are ignored.
struct TransferState {
    uint32_t id = 0;
    uint32_t generation = 0;
    std::string name;
    UniquePtr<ObjId> type;
    uint32_t messagesHandled = 0;  // the sequence number of the next chunk
    uint32_t chunksDone = 0;
    uint32_t chunkCount = 0;
    UniquePtr<Stream> stream;
    int cs = 0;
    ObjVal* depot = nullptr;  // the adapter's, not owned
    bool move = false, done = false, sending = false, cancelled = false;
    bool ownsEntry = false;  // receiving: this state made the depot entry
    bool statusSet = false;  // sending: the depot entry says "Sending To:" the peer
    bool streamOpen = false;
    int lastBlock = 1;
    UniquePtr<ObjId> peer, clientAgent, clientAdapter;
    uint32_t pendingId = 0;  // the id of the chunk request awaiting its reply
    // Sending: the next chunk's request, sealed ahead and held back from
    // routing until the reply to pendingId lets it go.
    uint32_t heldId = 0;
    bool heldLast = false;     // the held chunk is the last: done once it goes
    bool aheadFailed = false;  // the next chunk could not be prepared ahead
    uint32_t guard = kGuard;
};

// The adapter value's parts.
ObjVal* Depot(ObjVal* adapter);
uint32_t ChunkSize(ObjVal* adapter);
ObjVal* StateList(ObjVal* adapter);

// States of the adapter.
TransferState* FindState(ObjVal* adapter, const char* name, const ObjId* type, bool sending,
                         const ObjId* peer);
TransferState* StateById(ObjVal* adapter, uint32_t id);
TransferState* CreateState(ObjVal* adapter, const char* name, ObjId* type, bool move, ObjId* peer,
                           bool sending);
// 1 not in the list, 2 its stream was still open, else 0; the state is freed
// (a chunk held back is dropped unsent).
int RemoveState(ObjVal* adapter, TransferState* state);
// Drops the chunk request held back, if any: it never reaches the wire, and
// delivery forgets it.
void DropHeld(TransferState* state);
void RemoveAllStates(ObjVal* adapter);

// The local agent and the adapter's own module id.
ObjId* LocalAgent();
ObjId* Module();
bool IsLocal(const ObjId* agent);

// A new request of this module to the "FileTransfer" of agent: version 1,
// security level 4, guaranty level 2. value receives its value list.
Message* NewRequest(uint32_t command, const ObjId* agent, ObjVal** value);
// Hands a request over; its id (for a callback), or 0 when it was refused
// (then deleted).
uint32_t Send(ObjVal* adapter, Message* request);
// Answers a request (turned into its reply) through the dispatcher.
void Answer(ObjVal* adapter, Message* request, uint32_t status, const ObjVal* data = nullptr);

// True when a chunk message of this name and type fits a remote message.
bool NameTravels(const char* name, const ObjId* type);

// Sending and receiving (transfer.cpp).
void HandleCopyObject(ObjVal* adapter, Message* request);
void HandleAcceptChunk(ObjVal* adapter, Message* request);
void RecoverInterrupted(ObjVal* adapter);

std::string IdText(const ObjId* id);

}  // namespace qor::fta
