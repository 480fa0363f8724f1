#include "agent/adapters/depot/fta.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "agent/adapters/depot/depot.h"
#include "agent/adapters/depot/internal.h"
#include "agent/kernel/crypt/sealhold.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/dispatch/permformat.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

using namespace qor;
using namespace qor::fta;

const AdapterService FileTransferService =
    MakeAdapterService<FileTransferInit, FileTransferExit, FileTransferRequest,
                       FileTransferRequestDirect, FileTransferReply,
                       FileTransferPermissionFormat>();

namespace {

constexpr const char* kModuleName = "FileTransfer";
constexpr uint32_t kReplyVersion = 1;

enum AdapterItem : uint32_t { kItemDepot = 0, kItemChunkSize = 1, kItemStates = 2 };

uint32_t g_nextStateId = 1;

// Incoming requests forwarded to another agent, answered when its reply comes.
std::vector<std::pair<ObjVal*, Message*>> g_forwards;

const char* commandName(uint32_t command) {
    switch (command) {
        case kFtaNotify:
            return "FTA_NOTIFY";
        case kFtaAcceptChunk:
            return "FTA_ACCEPTCHUNK";
        case kFtaListDepot:
            return "FTA_LISTDEPOT";
        case kFtaCopyFileFromDepot:
            return "FTA_COPYFILE_FROM_DEPOT";
        case kFtaMoveFileFromDepot:
            return "FTA_MOVEFILE_FROM_DEPOT";
        case kFtaCopyFileToDepot:
            return "FTA_COPYFILE_TO_DEPOT";
        case kFtaMoveFileToDepot:
            return "FTA_MOVEFILE_TO_DEPOT";
        case kFtaMoveObject:
            return "FTA_MOVEOBJECT";
        case kFtaCopyObject:
            return "FTA_COPYOBJECT";
        case kFtaDeleteObject:
            return "FTA_DELETEOBJECT";
        default:
            return nullptr;
    }
}

bool typesAre(const ObjVal* v, std::initializer_list<int32_t> types) {
    uint32_t i = 0;
    for (int32_t t : types)
        if (ObjValQueryType(v, i++) != t) return false;
    return true;
}

bool pathCommand(uint32_t c) {
    return c == kFtaCopyFileFromDepot || c == kFtaMoveFileFromDepot || c == kFtaCopyFileToDepot ||
           c == kFtaMoveFileToDepot;
}

// FTCheckMessage: the shape of each command's arguments.
bool checkMessage(Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    const char* name = commandName(command);
    if (name == nullptr) {
        QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 6, 16, 40,
                ID_LOG_FTA_INVALIDCOMMANDRECEIVED_LNG24, static_cast<int>(command));
        return false;
    }
    QORTrace("FTA: message %s received", name);
    const ObjVal* v = MessageGetValue(request);
    const uint32_t n = ObjValDim(v);
    switch (command) {
        case kFtaNotify:
            return true;
        case kFtaAcceptChunk:
            return n == 5 && typesAre(v, {OV_STRING, OV_OBJID, OV_UINT, OV_UINT, OV_OCTSTR});
        case kFtaListDepot: {
            if (n < 1 || n > 3 || ObjValQueryType(v, 0) != OV_OBJID) return false;
            if (n >= 2 && ObjValQueryType(v, 1) != OV_OBJID && ObjValQueryType(v, 1) != OV_STRING)
                return false;
            return n < 3 || ObjValQueryType(v, 2) == OV_OBJID || ObjValQueryType(v, 1) == OV_STRING;
        }
        case kFtaMoveObject:
        case kFtaCopyObject: {
            if (n < 3 || n > 6 || !typesAre(v, {OV_STRING, OV_OBJID, OV_OBJID})) return false;
            if (n == 4)
                return ObjValQueryType(v, 3) == OV_OBJID &&
                       ObjIdCmp(ItemId(v, 2), ItemId(v, 3)) != 0;
            if (n == 6 && ObjValQueryType(v, 3) != OV_OBJID) return false;
            return n == 3 ||
                   (ObjValQueryType(v, n - 2) == OV_OBJID && ObjValQueryType(v, n - 1) == OV_OBJID);
        }
        case kFtaDeleteObject:
            return n == 3 && typesAre(v, {OV_STRING, OV_OBJID, OV_OBJID});
        default:  // the path commands
            return n == 3 && typesAre(v, {OV_STRING, OV_OBJID, OV_STRING});
    }
}

bool fromLocalAgent(Message* request) {
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    return agent != nullptr && IsLocal(agent);
}

// The depot commands of the direct path: the reply's status; list output in out.
uint32_t runDirect(ObjVal* adapter, Message* request, ObjVal* out) {
    const uint32_t command = MessageRequestGetCommand(request);
    const char* cname = commandName(command);
    ObjVal* v = MessageGetValue(request);
    ObjVal* depot = Depot(adapter);
    const char* name = ItemString(v, 0);
    ObjId* type = ItemId(v, 1);
    const char* path = ItemString(v, 2);
    int rc = 0;
    const char* op = "";
    switch (command) {
        case kFtaListDepot: {
            const char* n = nullptr;
            ObjId* t = nullptr;
            for (uint32_t i = ObjValDim(v); i-- > 1;) {  // item 1 wins over item 2
                if (const char* s = ItemString(v, i)) n = s;
                if (ObjId* id = ItemId(v, i)) t = id;
            }
            rc = DepotList(depot, n, t, out);
            op = "DepotList";
            break;
        }
        case kFtaCopyFileFromDepot:
            rc = DepotCopyFileFrom(depot, name, type, path);
            op = "DepotCopyFileFrom";
            break;
        case kFtaMoveFileFromDepot:
            rc = DepotMoveFileFrom(depot, name, type, path);
            op = "DepotMoveFileFrom";
            break;
        case kFtaCopyFileToDepot:
        case kFtaMoveFileToDepot:
            // An object that could never travel is not taken in.
            if (!NameTravels(name, type)) return command + kFtaNameTooLong;
            rc = command == kFtaCopyFileToDepot ? DepotCopyFileTo(depot, name, type, path)
                                                : DepotMoveFileTo(depot, name, type, path);
            op = command == kFtaCopyFileToDepot ? "DepotCopyFileTo" : "DepotMoveFileTo";
            break;
        case kFtaDeleteObject:
            rc = DepotDeleteObject(depot, name, type);
            op = "DepotDeleteObject";
            break;
        default:
            return 0;
    }
    QORTrace("FileTransferRequestDirect(): command %s; %s() returned code %d", cname, op, rc);
    return rc == 0 ? 0 : command + static_cast<uint32_t>(rc);
}

// The direct path's work; the status to answer with.
uint32_t direct(ObjVal* adapter, Message* request, ObjVal* out, uint32_t malformed, bool checked) {
    if (!checked && !checkMessage(request)) return malformed;
    // Paths outside the depot are named only by this agent's own adapters
    // and programs.
    if (pathCommand(MessageRequestGetCommand(request)) && !fromLocalAgent(request))
        return kReplyNotPermitted;
    return runDirect(adapter, request, out);
}

int forwardReply(ObjVal* adapter, Message* reply, void* arg) {
    auto* incoming = static_cast<Message*>(arg);
    for (auto it = g_forwards.begin(); it != g_forwards.end(); ++it)
        if (it->second == incoming) {
            g_forwards.erase(it);
            break;
        }
    Answer(adapter, incoming, MessageReplyGetStatus(reply), MessageGetValue(reply));
    return 0;
}

// FTHandleDeferredRequest: the request goes to the agent that can answer it.
void forward(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* v = MessageGetValue(request);
    const uint32_t n = ObjValDim(v);
    ObjId* target = command == kFtaListDepot ? ItemId(v, 0) : ItemId(v, 2);
    UniquePtr<ObjVal> args{_ObjValCreate()};
    ObjValCpy(args.get(), v);
    if (command == kFtaMoveObject || command == kFtaCopyObject) {
        ObjId* dest = n == 4 || n == 6 ? ItemId(v, 3) : LocalAgent();
        const char* name = ItemString(v, 0);
        ObjId* type = ItemId(v, 1);
        UniquePtr<ObjVal> entry{_ObjValCreate()};
        if (dest != nullptr && IsLocal(dest) &&
            DepotGetEntry(Depot(adapter), name, type, entry.get()) == 0) {
            Answer(adapter, request, command + kFtaAlreadyHere);
            return;
        }
        if (!NameTravels(name, type)) {
            Answer(adapter, request, command + kFtaNotStarted);
            return;
        }
        // The requester is the client told when the transfer ends.
        if (n <= 4) {
            ObjId *agent = nullptr, *from = nullptr;
            MessageGetSource(request, &agent, &from);
            ObjValGrowObjId(args.get(), agent);
            ObjValGrowObjId(args.get(), from);
        }
    }
    ObjVal* value = nullptr;
    Message* out = NewRequest(command, target, &value);
    ObjValCpy(value, args.get());
    const uint32_t id = Send(adapter, out);
    if (id == 0 || ReplyCallBackSet(id, forwardReply, request) != 0) {
        Answer(adapter, request, kReplyFailure);
        return;
    }
    g_forwards.emplace_back(adapter, request);
}

}  // namespace

namespace qor::fta {

ObjVal* Depot(ObjVal* adapter) {
    return ItemList(adapter, kItemDepot);
}

uint32_t ChunkSize(ObjVal* adapter) {
    return ItemUInt(adapter, kItemChunkSize).value_or(kFtaChunkSize);
}

ObjVal* StateList(ObjVal* adapter) {
    return ItemList(adapter, kItemStates);
}

namespace {

TransferState* stateAt(ObjVal* list, uint32_t i) {
    auto* s = static_cast<TransferState*>(ItemPointer(list, i));
    return s != nullptr && s->guard == kGuard ? s : nullptr;
}

void removeAt(ObjVal* list, uint32_t i) {
    for (uint32_t k = i; k + 1 < ObjValDim(list); ++k) ObjValSwap(list, k, k + 1);
    ObjValShrink(list);
}

}  // namespace

TransferState* FindState(ObjVal* adapter, const char* name, const ObjId* type, bool sending,
                         const ObjId* peer) {
    ObjVal* list = StateList(adapter);
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        TransferState* s = stateAt(list, i);
        if (s == nullptr || s->sending != sending || s->name != name ||
            ObjIdCmp(s->type.get(), type) != 0 || ObjIdCmp(s->peer.get(), peer) != 0)
            continue;
        // The one found last is kept at the end of the list.
        removeAt(list, i);
        ObjValGrowPointer(list, s);
        return s;
    }
    return nullptr;
}

TransferState* StateById(ObjVal* adapter, uint32_t id) {
    ObjVal* list = StateList(adapter);
    for (uint32_t i = 0; i < ObjValDim(list); ++i)
        if (TransferState* s = stateAt(list, i); s != nullptr && s->id == id) return s;
    return nullptr;
}

TransferState* CreateState(ObjVal* adapter, const char* name, ObjId* type, bool move, ObjId* peer,
                           bool sending) {
    auto* s = new TransferState;
    s->id = g_nextStateId++;
    if (g_nextStateId == 0) g_nextStateId = 1;
    s->name = name;
    s->type.reset(ObjIdCreate(nullptr));
    (void)ObjIdCpy(s->type.get(), type);
    s->peer.reset(ObjIdCreate(nullptr));
    (void)ObjIdCpy(s->peer.get(), peer);
    s->stream.reset(StreamCreate(ChunkSize(adapter)));
    s->cs = CSCreate();
    s->depot = Depot(adapter);
    s->move = move;
    s->sending = sending;
    ObjValGrowPointer(StateList(adapter), s);
    return s;
}

int RemoveState(ObjVal* adapter, TransferState* state) {
    ObjVal* list = StateList(adapter);
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        if (stateAt(list, i) != state) continue;
        removeAt(list, i);
        DropHeld(state);
        if (state->pendingId != 0) (void)ReplyCallBackCancelOnId(state->pendingId);
        if (state->sending && state->done && !state->cancelled)
            (void)DepotDeleteClient(state->depot, state->name.c_str(), state->type.get(),
                                    state->peer.get());
        const int open = StreamDelete(state->stream.release());
        CSDelete(state->cs);
        state->guard = 0;
        delete state;
        return open != 0 ? 2 : 0;
    }
    return 1;
}

void DropHeld(TransferState* state) {
    if (state->heldId == 0) return;
    const uint32_t id = state->heldId;
    state->heldId = 0;
    SealHoldDrop(id);
    (void)ReplyCallBackCancelOnId(id);
    // Else delivery would send it once its timer ran out.
    (void)GuarantyDeleteMessage(state->peer.get(), id);
}

void RemoveAllStates(ObjVal* adapter) {
    ObjVal* list = StateList(adapter);
    while (ObjValDim(list) > 0) {
        TransferState* s = stateAt(list, ObjValDim(list) - 1);
        if (s == nullptr || RemoveState(adapter, s) == 1) ObjValShrink(list);
    }
}

ObjId* LocalAgent() {
    return BaselibGetAgent(BASELIB_LOCAL_AGENT);
}

ObjId* Module() {
    return GetModule(kModuleName);
}

bool IsLocal(const ObjId* agent) {
    ObjId* local = LocalAgent();
    return agent != nullptr && local != nullptr && ObjIdCmp(agent, local) == 0;
}

Message* NewRequest(uint32_t command, const ObjId* agent, ObjVal** value) {
    Message* m = NewModuleRequest(kModuleName, command, kSecurityEncrypted, agent, Module(), value);
    if (m == nullptr) return nullptr;
    (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    (void)MessageSetSource(m, LocalAgent(), Module());
    return m;
}

uint32_t Send(ObjVal* adapter, Message* request) {
    if (request == nullptr) return 0;
    if (DispatchRequest(adapter, request) != 0) {
        MessageDelete(request);
        return 0;
    }
    return MessageGetId(request);
}

void Answer(ObjVal* adapter, Message* request, uint32_t status, const ObjVal* data) {
    (void)MessageRequest2Reply(request, status, data);
    (void)MessageReplySetVersion(request, kReplyVersion);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
}

bool NameTravels(const char* name, const ObjId* type) {
    if (name == nullptr || type == nullptr) return false;
    ObjVal* value = nullptr;
    UniquePtr<Message> m{NewRequest(kFtaAcceptChunk, LocalAgent(), &value)};
    if (!m) return false;
    const std::string data(kFtaChunkSize, '\0');
    UniquePtr<Octstr> chunk{OctstrSetData(nullptr, data.data(), kFtaChunkSize)};
    ObjValGrowString(value, name);
    ObjValGrowObjId(value, type);
    ObjValGrowUInt(value, 0xFFFFFFFFu);
    ObjValGrowUInt(value, 0xFFFFFFFFu);
    ObjValGrowOctstr(value, chunk.get());
    (void)MessageSetId(m.get(), 0xFFFFFFFFu);
    return ObjValEncodeSize(m.get()) <= kMessageRemoteMaxBytes;
}

std::string IdText(const ObjId* id) {
    return id != nullptr ? ObjIdRawString(const_cast<ObjId*>(id)) : "";
}

}  // namespace qor::fta

int FileTransferInit(ObjVal* adapter, ObjVal* params) {
    if (adapter == nullptr) return 0;
    UniquePtr<ObjVal> depot{_ObjValCreate()};
    const char* start = ObjValDim(params) == 1 ? ItemString(params, 0) : nullptr;
    if (start != nullptr) {
        std::string name = "F";
        for (const char* p = start; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
        ObjValGrowString(depot.get(), name.c_str());
    }
    ObjValGrowObjVal(adapter, depot.get());
    ObjValGrowUInt(adapter, kFtaChunkSize);
    ObjValExpand(adapter);
    if (DepotInit(Depot(adapter)) == nullptr) {
        QORTrace("FTA: the depot could not be opened");
        return 0;
    }
    RecoverInterrupted(adapter);
    return 0;
}

int FileTransferExit(ObjVal* adapter, ObjVal*) {
    if (adapter == nullptr || ObjValDim(adapter) < 3) return 0;
    RemoveAllStates(adapter);
    for (auto it = g_forwards.begin(); it != g_forwards.end();) {
        if (it->first != adapter) {
            ++it;
            continue;
        }
        (void)ReplyCallBackCancelOnArg(it->second);
        MessageDelete(it->second);
        it = g_forwards.erase(it);
    }
    DepotExit(Depot(adapter));
    while (ObjValDim(adapter) > 0) ObjValShrink(adapter);
    return 0;
}

int FileTransferRequestDirect(ObjVal* adapter, Message* request) {
    UniquePtr<ObjVal> out{_ObjValCreate()};
    const uint32_t status = direct(adapter, request, out.get(), kReplyNoSuchItem, false);
    (void)MessageRequest2Reply(request, status, status == 0 ? out.get() : nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    return 0;
}

int FileTransferRequest(ObjVal* adapter, Message* request) {
    if (!checkMessage(request)) {
        Answer(adapter, request, kReplyWrongParamType);
        return 0;
    }
    const uint32_t command = MessageRequestGetCommand(request);
    ObjVal* v = MessageGetValue(request);
    switch (command) {
        case kFtaNotify: {
            const char* name = ItemString(v, 0);
            QOR_LOG(kLogModuleFileTransfer, QOR_VERSION_ADAPTERS, 4, 0, 20,
                    ID_LOG_FTA_NOTIFYREQUESTRECEIVED_LNG24, name != nullptr ? name : "");
            Answer(adapter, request, 0);
            return 0;
        }
        case kFtaAcceptChunk:
            HandleAcceptChunk(adapter, request);
            return 0;
        case kFtaListDepot:
        case kFtaDeleteObject:
            if (!IsLocal(ItemId(v, command == kFtaListDepot ? 0 : 2))) {
                forward(adapter, request);
                return 0;
            }
            break;
        case kFtaMoveObject:
        case kFtaCopyObject:
            if (IsLocal(ItemId(v, 2)))
                HandleCopyObject(adapter, request);
            else
                forward(adapter, request);
            return 0;
        default:
            break;
    }
    UniquePtr<ObjVal> out{_ObjValCreate()};
    const uint32_t status = direct(adapter, request, out.get(), kReplyWrongParamType, true);
    Answer(adapter, request, status, status == 0 ? out.get() : nullptr);
    return 0;
}

int FileTransferReply(ObjVal* adapter, Message* reply) {
    return ReplyCallBackOrTrace(adapter, reply);
}

int FileTransferPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard(kModuleName, request);
    return 0;
}
