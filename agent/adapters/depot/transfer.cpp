// Sending, receiving and recovering transfers of the file-transfer adapter.
#include <cstring>
#include <string>
#include <vector>

#include "agent/adapters/depot/depot.h"
#include "agent/adapters/depot/fta.h"
#include "agent/adapters/depot/internal.h"
#include "agent/kernel/crypt/sealhold.h"
#include "agent/kernel/delivery/guaranty.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;
using namespace qor::fta;

namespace {

UniquePtr<ObjId> copyId(const ObjId* id) {
    UniquePtr<ObjId> c{ObjIdCreate(nullptr)};
    if (id != nullptr) (void)ObjIdCpy(c.get(), id);
    return c;
}

// A callback's argument: the state's id and generation in one word, so that
// nothing is left to free when a reply never comes.
void* callbackArg(const TransferState* s) {
    return reinterpret_cast<void*>((uintptr_t{s->id} << 32) | s->generation);
}

void logTransferFailed(bool fatal, const TransferState* s) {
    const std::string agent = IdText(s->clientAgent.get()),
                      adapter = IdText(s->clientAdapter.get()), type = IdText(s->type.get());
    if (fatal)
        QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 4, 16, 25,
                ID_LOG_FTA_TRANSFERFAILED_FATAL_LNG24, agent.c_str(), adapter.c_str(), type.c_str(),
                s->name.c_str());
    else
        QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 4, 8, 30,
                ID_LOG_FTA_TRANSFERFAILED_RETRY_LNG24, agent.c_str(), adapter.c_str(), type.c_str(),
                s->name.c_str());
}

// ---- sending ----------------------------------------------------------------

// TransferCancelSend: the stream closes and the counters start again; the
// depot status and the client stay for a later restart.
void cancelSend(TransferState* s) {
    DropHeld(s);
    s->heldLast = s->aheadFailed = false;
    if (s->streamOpen) (void)StreamClose(s->stream.get());
    s->streamOpen = false;
    s->chunksDone = s->messagesHandled = s->chunkCount = 0;
    s->done = false;
    s->cancelled = true;
}

// The client row is written before the object is marked as being sent, so a
// stop between the two never leaves a send that cannot be taken up again. A
// state keeps its client from its start (a restored state has the stored
// one); a row of an earlier send to the same peer that never started is
// replaced.
bool writeClient(TransferState* s) {
    (void)DepotDeleteClient(s->depot, s->name.c_str(), s->type.get(), s->peer.get());
    return DepotSetClient(s->depot, s->name.c_str(), s->type.get(), s->peer.get(),
                          s->clientAgent.get(), s->clientAdapter.get()) == 0;
}

// TransferSendChunk: the next chunk into data. 0, 1 the depot refused the
// send, 2 the file could not be read.
int sendChunk(TransferState* s, Octstr* data) {
    if (!s->streamOpen) {
        if (!writeClient(s)) return 1;
        if (DepotSendObject(s->depot, s->name.c_str(), s->type.get(), s->peer.get(),
                            s->move ? 1 : 0) != 0) {
            if (!s->statusSet)
                (void)DepotDeleteClient(s->depot, s->name.c_str(), s->type.get(), s->peer.get());
            return 1;
        }
        s->statusSet = true;
        UniquePtr<ObjVal> entry{_ObjValCreate()};
        if (DepotGetEntry(s->depot, s->name.c_str(), s->type.get(), entry.get()) != 0) return 1;
        const char* file = ItemString(entry.get(), DEPOT_HASHEDNAME);
        bool exists = false;
        (void)FileSize(file, &exists);
        if (!exists || StreamOpen(s->stream.get(), file) != 0) return 2;
        s->streamOpen = true;
        if (StreamDim(s->stream.get()) > kFtaMaxChunks) return 2;
        s->chunkCount = static_cast<uint32_t>(StreamDim(s->stream.get()));
        s->chunksDone = s->messagesHandled = 0;
        s->sending = true;
    }
    UniquePtr<Octstr> raw{OctstrSetData(nullptr, "", 0)};
    if (StreamQueryChunk(s->stream.get(), s->chunksDone, raw.get()) != 0) return 2;
    s->lastBlock = CSDeflate(s->cs, raw.get(), data);
    ++s->chunksDone;
    ++s->messagesHandled;
    s->done = s->chunksDone == s->chunkCount;
    return 0;
}

int chunkReply(ObjVal* adapter, Message* reply, void* arg);

// A send given up for good: nothing will take it up again, so the object is
// no longer marked as being sent (it could never be sent elsewhere) and its
// client row goes.
void dropSend(ObjVal* adapter, TransferState* s) {
    cancelSend(s);
    if (s->statusSet) {
        (void)DepotClearStatus(s->depot, s->name.c_str(), s->type.get());
        (void)DepotDeleteClient(s->depot, s->name.c_str(), s->type.get(), s->peer.get());
    }
    (void)RemoveState(adapter, s);
}

// Prepares the next chunk and sends it to the peer with the callback
// registered; false when either failed. Ahead: the chunk is sealed in
// delivery's next pass but held back from routing (heldId) until the reply
// to the chunk in flight lets it go.
bool sendNext(ObjVal* adapter, TransferState* s, bool ahead) {
    UniquePtr<Octstr> data{OctstrSetData(nullptr, "", 0)};
    const uint32_t seq = s->messagesHandled;
    if (!data || sendChunk(s, data.get()) != 0) return false;
    ObjVal* value = nullptr;
    Message* m = NewRequest(kFtaAcceptChunk, s->peer.get(), &value);
    if (m == nullptr) return false;
    ObjValGrowString(value, s->name.c_str());
    ObjValGrowObjId(value, s->type.get());
    ObjValGrowUInt(value, seq);
    ObjValGrowUInt(value, s->chunkCount);
    ObjValGrowOctstr(value, data.get());
    const uint32_t id = Send(adapter, m);
    if (id == 0) return false;
    if (ahead) {
        // Delivery hands it over only in its next pass: the hold is in
        // place by then.
        SealHoldAsk(id);
        s->heldId = id;
        s->heldLast = s->done;
        s->done = false;
    } else {
        s->pendingId = id;
    }
    return ReplyCallBackSet(id, chunkReply, callbackArg(s)) == 0;
}

// While the peer works on the chunk in flight, the one after it is read and
// sealed, where the message path can hold a sealed request back.
void prepareAhead(ObjVal* adapter, TransferState* s) {
    if (s->done || s->heldId != 0 || s->aheadFailed || !SealHoldReady()) return;
    if (!sendNext(adapter, s, true)) s->aheadFailed = true;
}

// Lets the held chunk go: it is on its way as if sent now. Routing refusing
// it, delivery sends it again the usual way.
void releaseHeld(TransferState* s) {
    const uint32_t id = s->heldId;
    s->heldId = 0;
    s->pendingId = id;
    s->done = s->heldLast;
    s->heldLast = false;
    if (SealHoldRelease(id) != 0) (void)GuarantyResendMessage(s->peer.get(), id);
}

// TransferEndSend, then the client hears of it.
void endSend(TransferState* s) {
    if (s->streamOpen) (void)StreamClose(s->stream.get());
    s->streamOpen = false;
    (void)DepotClearStatus(s->depot, s->name.c_str(), s->type.get());
    if (s->move) (void)DepotDeleteObject(s->depot, s->name.c_str(), s->type.get());
    if (s->clientAgent == nullptr || s->clientAdapter == nullptr) return;
    ObjVal* value = nullptr;
    Message* m = NewRequest(kFtaNotify, s->clientAgent.get(), &value);
    if (m == nullptr) return;
    (void)MessageSetDestination(m, s->clientAgent.get(), s->clientAdapter.get());
    ObjValGrowString(value, s->name.c_str());
    ObjValGrowObjId(value, s->type.get());
    (void)Send(nullptr, m);
}

// FTCallBackCopyObject.
int chunkReply(ObjVal* adapter, Message* reply, void* arg) {
    const auto word = reinterpret_cast<uintptr_t>(arg);
    TransferState* s = StateById(adapter, static_cast<uint32_t>(word >> 32));
    if (s == nullptr || !s->sending || s->generation != static_cast<uint32_t>(word & 0xFFFFFFFFu))
        return 0;  // a reply to a transfer that is gone or was restarted
    const uint32_t id = MessageGetId(reply);
    const uint32_t status = MessageReplyGetStatus(reply);
    if (s->heldId != 0 && id == s->heldId) {
        // Delivery gave up on the held chunk, which never left: the
        // transfer stops as for the chunk in flight.
        if (status == 0) return 0;
        SealHoldDrop(id);
        s->heldId = 0;
    } else if (id != s->pendingId) {
        return 0;  // not the reply awaited: nothing goes on
    }
    s->pendingId = 0;
    if (status != 0) {
        const bool refused = status >= kFtaRefusalFirst && status <= kFtaRefusalLast;
        logTransferFailed(refused, s);
        if (refused)
            dropSend(adapter, s);
        else
            cancelSend(s);
        return 0;
    }
    if (s->heldId != 0) {
        releaseHeld(s);
        prepareAhead(adapter, s);
        return 0;
    }
    if (s->done) {
        endSend(s);
        (void)RemoveState(adapter, s);
        return 0;
    }
    if (s->aheadFailed || !sendNext(adapter, s, false)) {
        logTransferFailed(true, s);
        dropSend(adapter, s);
        return 0;
    }
    prepareAhead(adapter, s);
    return 0;
}

// ---- receiving --------------------------------------------------------------

// TransferCancelReceive: the partial object this state made goes.
void cancelReceive(TransferState* s) {
    if (s->streamOpen) (void)StreamClose(s->stream.get());
    s->streamOpen = false;
    if (s->ownsEntry) (void)DepotDeleteObject(s->depot, s->name.c_str(), s->type.get());
    s->ownsEntry = false;
    s->chunksDone = s->messagesHandled = 0;
    s->done = false;
}

// TransferReceiveChunk: 0, or the refusal.
uint32_t receiveChunk(TransferState* s, const Octstr* data) {
    if (!s->streamOpen) {
        const int rc = DepotReceiveObject(s->depot, s->name.c_str(), s->type.get(), s->peer.get(),
                                          s->move ? 1 : 0);
        QORTrace("FTA: TransferReceiveChunk(): returncode from DepotReceiveObject(): %d", rc);
        if (rc != 0) return kFtaChunkReceiveFailed;
        s->ownsEntry = true;
        UniquePtr<ObjVal> entry{_ObjValCreate()};
        if (DepotGetEntry(s->depot, s->name.c_str(), s->type.get(), entry.get()) != 0)
            return kFtaChunkReceiveFailed;
        const std::string side = DepotSideName(ItemString(entry.get(), DEPOT_HASHEDNAME));
        if (StreamOpen(s->stream.get(), side.c_str()) != 0) return kFtaChunkReceiveFailed;
        s->streamOpen = true;
        s->sending = false;
    }
    UniquePtr<Octstr> raw{OctstrSetData(nullptr, "", 0)};
    s->lastBlock = CSInflate(s->cs, data, raw.get());
    if (StreamSize(s->stream.get()) + static_cast<uint64_t>(OctstrGetLen(raw.get())) >
        kDepotMaxFile)
        return kFtaChunkCountInvalid;
    if (StreamGrowChunk(s->stream.get(), raw.get()) != 0) return kFtaChunkReceiveFailed;
    ++s->chunksDone;
    ++s->messagesHandled;
    s->done = s->chunksDone == s->chunkCount;
    return 0;
}

// TransferEndReceive: the side file becomes the depot file, then the entry
// records the size and loses its status in one write. 0 or 1.
int endReceive(TransferState* s) {
    UniquePtr<ObjVal> entry{_ObjValCreate()};
    if (DepotGetEntry(s->depot, s->name.c_str(), s->type.get(), entry.get()) != 0) return 1;
    const std::string file = ItemString(entry.get(), DEPOT_HASHEDNAME);
    const uint64_t size = StreamSize(s->stream.get());
    const bool synced = StreamSync(s->stream.get()) == 0;
    (void)StreamClose(s->stream.get());
    s->streamOpen = false;
    if (!synced || RenameNoReplace(DepotSideName(file).c_str(), file.c_str()) != 0) return 1;
    ObjValUpdateUInt(entry.get(), DEPOT_SIZE, static_cast<uint32_t>(size));
    UniquePtr<ObjVal> empty{_ObjValCreate()};
    ObjValUpdateObjVal(entry.get(), DEPOT_STATE, empty.get());
    if (DepotSetEntry(s->depot, entry.get()) != 0) return 1;
    const uint64_t total = uint64_t{DepotGetSize(s->depot)} + size;
    DepotSetSize(s->depot, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total));
    s->ownsEntry = false;
    return 0;
}

// ---- recovery ---------------------------------------------------------------

void requestRestart(ObjVal* adapter, const TransferState* s, const ObjId* to, bool withPeer) {
    ObjVal* value = nullptr;
    Message* m = NewRequest(s->move ? kFtaMoveObject : kFtaCopyObject, to, &value);
    if (m == nullptr) return;
    ObjValGrowString(value, s->name.c_str());
    ObjValGrowObjId(value, s->type.get());
    if (withPeer) {
        ObjValGrowObjId(value, LocalAgent());
        ObjValGrowObjId(value, s->peer.get());
    } else {
        ObjValGrowObjId(value, s->peer.get());
    }
    if (Send(adapter, m) == 0)
        QORTrace("FTA: the restart of %s could not be asked for", s->name.c_str());
}

}  // namespace

namespace qor::fta {

// FTHandleCopyObject and FTHandleMoveObject: the holder starts sending.
void HandleCopyObject(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* v = MessageGetValue(request);
    const uint32_t n = ObjValDim(v);
    ObjId *sourceAgent = nullptr, *sourceAdapter = nullptr;
    MessageGetSource(request, &sourceAgent, &sourceAdapter);
    ObjId* dest = n == 4 || n == 6 ? ItemId(v, 3) : sourceAgent;
    const char* name = ItemString(v, 0);
    ObjId* type = ItemId(v, 1);
    if (dest == nullptr || !NameTravels(name, type)) {
        Answer(adapter, request, command + kFtaNotStarted);
        return;
    }
    TransferState* s = FindState(adapter, name, type, true, dest);
    if (s != nullptr) {
        cancelSend(s);
        if (s->pendingId != 0) (void)ReplyCallBackCancelOnId(s->pendingId);
        s->pendingId = 0;
        ++s->generation;
        s->done = s->cancelled = false;
    } else {
        s = CreateState(adapter, name, type, command == kFtaMoveObject, dest, true);
        const bool named = n >= 5;
        s->clientAgent = copyId(named ? ItemId(v, n - 2) : sourceAgent);
        s->clientAdapter = copyId(named ? ItemId(v, n - 1) : sourceAdapter);
    }
    if (!sendNext(adapter, s, false)) {
        dropSend(adapter, s);
        Answer(adapter, request, command + kFtaNotStarted);
        return;
    }
    prepareAhead(adapter, s);
    Answer(adapter, request, 0);
}

// FTHandleAcceptChunk.
void HandleAcceptChunk(ObjVal* adapter, Message* request) {
    ObjVal* v = MessageGetValue(request);
    const char* name = ItemString(v, 0);
    ObjId* type = ItemId(v, 1);
    const uint32_t seq = ItemUInt(v, 2).value_or(0), count = ItemUInt(v, 3).value_or(0);
    const ObjValItem* item = ObjValQueryVal(v, 4);
    const auto* data = static_cast<const Octstr*>(item->v.p);
    ObjId* source = nullptr;
    MessageGetSource(request, &source, nullptr);
    TransferState* s = FindState(adapter, name, type, false, source);

    auto refuse = [&](uint32_t status) {
        if (s != nullptr) {
            QORTrace("FTA: FTHandleAcceptChunk(): TransferReceiveChunk() went wrong");
            cancelReceive(s);
            (void)RemoveState(adapter, s);
        }
        const std::string from = IdText(source), t = IdText(type);
        QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 4, 8, 35,
                ID_LOG_FTA_CHUNKRECEIVEFAILED_LNG24, from.c_str(), t.c_str(), name);
        Answer(adapter, request, status);
    };

    if (source == nullptr || static_cast<uint32_t>(OctstrGetLen(data)) > ChunkSize(adapter))
        return refuse(kFtaChunkTooLarge);
    if (count == 0 || count > kFtaMaxChunks) return refuse(kFtaChunkCountInvalid);
    if (s == nullptr) {
        if (seq != 0) return refuse(kFtaChunkOutOfOrder);
        s = CreateState(adapter, name, type, false, source, false);
        s->chunkCount = count;
    } else {
        if (s->chunkCount == 0) s->chunkCount = count;  // restored at start
        if (seq == 0 && s->messagesHandled != 0) {
            // The sender started again from its first chunk.
            cancelReceive(s);
            s->cancelled = false;
            s->chunkCount = count;
        } else if (seq != s->messagesHandled) {
            return refuse(kFtaChunkOutOfOrder);
        }
        if (count != s->chunkCount) return refuse(kFtaChunkCountInvalid);
    }
    if (s->chunksDone >= s->chunkCount) return refuse(kFtaChunkCountInvalid);
    if (const uint32_t rc = receiveChunk(s, data); rc != 0) return refuse(rc);
    if (s->done) {
        if (endReceive(s) != 0) return refuse(kFtaChunkReceiveFailed);
        (void)RemoveState(adapter, s);
    }
    Answer(adapter, request, 0);
}

// TransferRecoverReceiveStates, FTRecoverInterruptedReceives,
// TransferRecoverSendStates and FTRecoverInterruptedSends.
void RecoverInterrupted(ObjVal* adapter) {
    ObjVal* depot = Depot(adapter);
    UniquePtr<ObjVal> all{_ObjValCreate()};
    (void)DepotList(depot, nullptr, nullptr, all.get());
    std::vector<TransferState*> receives, sends;
    for (uint32_t i = 0; i < ObjValDim(all.get()); ++i) {
        ObjVal* e = ItemList(all.get(), i);
        ObjVal* state = ItemList(e, DEPOT_STATE);
        const char* text = ItemString(state, 0);
        ObjId* peer = ItemId(state, 1);
        const char* name = ItemString(e, DEPOT_NAME);
        ObjId* type = ItemId(e, DEPOT_TYPE);
        if (text == nullptr || peer == nullptr || name == nullptr || type == nullptr) continue;
        const bool move = ItemUInt(state, 2).value_or(0) != 0;
        if (std::strcmp(text, DEPOT_RECEIVING) == 0) {
            // The partial object goes; the peer is asked to send it again.
            QORTrace("FTA: receive of %s cut short; asked for again", name);
            (void)DepotDeleteObject(depot, name, type);
            receives.push_back(CreateState(adapter, name, type, move, peer, false));
        } else if (std::strcmp(text, DEPOT_SENDING) == 0) {
            UniquePtr<ObjVal> row{_ObjValCreate()};
            if (DepotGetClient(depot, name, type, peer, row.get()) != 0) {
                const std::string t = IdText(type), p = IdText(peer);
                QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 4, 8, 45,
                        ID_LOG_FTA_TRANSFERCOULDNOTRECOVERCLIENT_LNG24, name, t.c_str(), p.c_str());
                continue;
            }
            TransferState* s = CreateState(adapter, name, type, move, peer, true);
            s->statusSet = true;
            s->clientAgent = copyId(ItemId(row.get(), 0));
            s->clientAdapter = copyId(ItemId(row.get(), 1));
            sends.push_back(s);
        }
    }
    for (const TransferState* s : receives) requestRestart(adapter, s, s->peer.get(), false);
    for (const TransferState* s : sends) requestRestart(adapter, s, LocalAgent(), true);
}

}  // namespace qor::fta
