/*
 * Starts, stops and resets adapter instances and answers the requests that ask for this.
 * AgentMgrSetAdapter registers the types; AgentMgrInit then sets up the list of active instances
 * and starts what the start-up rows in the local database name. Each start goes through
 * AgentMgrStartAdapter, which installs the adapter, records its parameters for later resets and
 * sends it its own rows as commands. Requests pass through serve, which turns the request message
 * into its reply, and database carries the row queries and changes to the store. The known types,
 * active instances and queued starts are file-level lists that AgentMgrStopAgent frees.
 */
#include "agent/kernel/services/agentmgr.h"

#include <csignal>
#include <string>

#include "agent/kernel/dispatch/permformat.h"
#include "agent/kernel/engine/oveng.h"
#include "agent/kernel/services/internal.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::agentmgr;

const AdapterService AgentMgrService =
    MakeAdapterService<AgentMgrInit, AgentMgrExit, AgentMgrRequest, AgentMgrRequestDirect,
                       AgentMgrReply, AgentMgrPermissionFormat>();

namespace {

enum : uint32_t {
    kCmdMibNext = 10,
    kCmdMibGet = 20,
    kCmdMibNextValue = 30,
    kCmdStart = 100,
    kCmdStop = 101,
    kCmdReset = 102,
    kCmdStopAgent = 103,
    kCmdStartPersistent = 104,
    kCmdReplaceStartup = 108,
};

constexpr uint32_t kReplyVersion = 1;
constexpr uint32_t kSecurityLocal = 2;
// Instances whose id ends in a number up to this one (but 30) are the
// configured ones: their start-up and access rows are never erased by a stop.
constexpr int32_t kLastConfiguredInstance = 99;
constexpr int32_t kRemovableConfiguredInstance = 30;
// Compared as text with a type's raw string in configureAgent; starts of this type are put off
// until the engine calls AgentMgrStartFunction.
constexpr const char* kIpcType = "1.2.3.18";

ObjVal* g_known = nullptr;   // registered adapter types (ObjIds)
ObjVal* g_active = nullptr;  // [ObjId instance, list parameters], in start order
ObjVal* g_queue = nullptr;   // deferred starts: [pointer object, ObjId, ObjId, list]
// Set through AgentMgrSetup and called by AgentMgrInit only when it was given parameters, so it
// has to be set before that.
AgentMgrInstallFn g_install = nullptr;

UniquePtr<ObjVal> newList() {
    return UniquePtr<ObjVal>{_ObjValCreate()};
}

// Gives an empty pointer for a null id as well as for a failed copy, so callers test only the
// result.
UniquePtr<ObjId> copyId(const ObjId* id) {
    UniquePtr<ObjId> copy{ObjIdCreate(nullptr)};
    if (copy && (id == nullptr || ObjIdCpy(copy.get(), id) != 0)) copy.reset();
    return copy;
}

// With entries set, each element is a list whose first item is the id, as in g_active; otherwise
// the elements are the ids themselves, as in g_known. Elements without an id are skipped, and -1
// stands for a missing list, a null id or no match.
long indexIn(const ObjVal* list, const ObjId* id, bool entries) {
    if (list == nullptr || id == nullptr) return -1;
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        const ObjId* at = entries ? ItemId(ItemList(list, i), 0) : ItemId(list, i);
        if (at != nullptr && ObjIdCmp(at, id) == 0) return i;
    }
    return -1;
}

long activeIndex(const ObjId* instance) {
    return indexIn(g_active, instance, true);
}

// Both tests count: g_known holds what was registered since the last AgentMgrStopAgent, while a
// class can outlive that call.
bool knownType(const ObjId* type) {
    return indexIn(g_known, type, false) >= 0 &&
           ObjValClassExists(ObjIdRawString(const_cast<ObjId*>(type))) != 0;
}

// Gives 0 for an empty id or an unreadable field. configuredInstance counts 0 as configured, so
// such an instance keeps its rows.
int32_t lastComponent(const ObjId* id) {
    int32_t n = 0;
    const uint32_t length = ObjIdLength(id);
    if (length == 0 || ObjIdGetField(id, length - 1, &n) != 0) return 0;
    return n;
}

// An id ending in 99 is configured and one ending in 100 is not; 30 is below the limit but is
// excluded by the second test.
bool configuredInstance(const ObjId* instance) {
    const int32_t n = lastComponent(instance);
    return n <= kLastConfiguredInstance && n != kRemovableConfiguredInstance;
}

// The manager itself runs as "dispatch". Stop and reset requests use this to refuse to act on the
// adapter that is serving them.
bool isSelf(const ObjId* instance) {
    const ObjId* self = module("dispatch");
    return self != nullptr && instance != nullptr && ObjIdCmp(instance, self) == 0;
}

// [database, table] as the first elements of path.
void appendTable(ObjVal* path, const char* database, const char* table) {
    ObjValGrowString(path, database);
    ObjValGrowString(path, table);
}

// The start-up rows of addressee, in sequence order.
UniquePtr<ObjVal> startupRows(ObjVal* adapter, const ObjId* addressee) {
    UniquePtr<ObjVal> path = newList();
    UniquePtr<ObjVal> rows = newList();
    if (!path || !rows) return nullptr;
    appendTable(path.get(), "ConfigDBase", "StartupTable");
    ObjVal* pattern = ObjValExpand(path.get());
    if (pattern == nullptr) return nullptr;
    ObjValGrowObjId(pattern, addressee);
    (void)ObjValExpand(pattern);
    uint32_t status = 0;
    if (database(adapter, kDbSelectAll, path.get(), &status, rows.get()) != 0 || status != kReplyOk)
        return nullptr;
    AgentMgrOrderBySequence(rows.get());
    return rows;
}

// A row is [addressee, sequence, command, value]. Each one becomes a request from the local agent
// and is dispatched directly, so a command has been handled before the next is sent and the
// sequence order holds. A row with a missing or mistyped command or value is skipped without
// stopping the rest.
void sendConfiguration(ObjVal* adapter, const ObjId* instance) {
    UniquePtr<ObjVal> rows = startupRows(adapter, instance);
    if (!rows) return;
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        ObjVal* row = ItemList(rows.get(), i);
        if (row == nullptr || ObjValDim(row) < 4 || ObjValQueryType(row, 2) != OV_UINT) continue;
        ObjVal* commandValue = ItemList(row, 3);
        if (commandValue == nullptr) continue;
        ObjVal* value = nullptr;
        Message* request =
            newRequest(row->items[2].v.u, kSecurityLocal, localAgent(), instance, &value);
        if (request == nullptr) continue;
        ObjValCpy(value, commandValue);
        (void)DispatchRequestDirect(adapter, request);  // statuses are not looked at
        MessageDelete(request);
    }
}

// An entry keeps the bare adapter pointer, so that object has to live until the queue is run;
// AgentMgrExit drops the queue for this reason. Instance, type and parameters are stored in the
// entry itself, because the caller's rows are freed when configureAgent returns.
void queueStart(ObjVal* adapter, const ObjId* instance, const ObjId* type, const ObjVal* params) {
    if (g_queue == nullptr) g_queue = _ObjValCreate();
    ObjVal* entry = g_queue != nullptr ? ObjValExpand(g_queue) : nullptr;
    if (entry == nullptr) return;
    ObjValGrowPointer(entry, adapter);
    ObjValGrowObjId(entry, instance);
    ObjValGrowObjId(entry, type);
    if (ObjVal* p = ObjValExpand(entry); p != nullptr && params != nullptr) ObjValCpy(p, params);
    (void)OvEngineSetup(1, AgentMgrStartFunction);
}

// Starts what the rows of "dispatch" in the start-up table name.
void configureAgent(ObjVal* adapter) {
    UniquePtr<ObjVal> rows = startupRows(adapter, module("dispatch"));
    if (!rows) return;
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        // Column 3 holds [instance, type, parameters], the value that makePersistent stores. The
        // command column is not looked at, since these rows describe starts and are not sent as
        // commands.
        ObjVal* start = ItemList(ItemList(rows.get(), i), 3);
        const ObjId* instance = ItemId(start, 0);
        ObjId* type = ItemId(start, 1);
        if (instance == nullptr || type == nullptr) continue;
        const ObjVal* params = ItemList(start, 2);
        if (std::string(ObjIdRawString(type)) == kIpcType)
            queueStart(adapter, instance, type, params);
        else
            (void)AgentMgrStartAdapter(adapter, instance, type, params);
    }
}

void deleteList(ObjVal*& list) {
    if (list != nullptr) _ObjValDelete(list);
    list = nullptr;
}

// ["PermissionDBase", "AgentAccess", ...] or [["PermissionDBase",
// "AgentAccess"], [[instance, agent, adapter]]].
UniquePtr<ObjVal> accessPath(const ObjId* instance, const ObjId* agent, const ObjId* source,
                             bool store) {
    UniquePtr<ObjVal> value = newList();
    if (!value) return nullptr;
    ObjVal* path = store ? ObjValExpand(value.get()) : value.get();
    ObjVal* rows = store ? ObjValExpand(value.get()) : nullptr;
    if (path == nullptr || (store && rows == nullptr)) return nullptr;
    appendTable(path, "PermissionDBase", "AgentAccess");
    ObjVal* row = ObjValExpand(store ? rows : path);
    if (row == nullptr) return nullptr;
    ObjValGrowObjId(row, instance);
    if (agent != nullptr)
        ObjValGrowObjId(row, agent);
    else
        (void)ObjValExpand(row);
    if (source != nullptr)
        ObjValGrowObjId(row, source);
    else
        (void)ObjValExpand(row);
    return value;
}

bool accessRowExists(ObjVal* adapter, const ObjId* instance, const ObjId* agent,
                     const ObjId* source) {
    UniquePtr<ObjVal> path = accessPath(instance, agent, source, false);
    UniquePtr<ObjVal> rows = newList();
    uint32_t status = 0;
    // A query that fails counts as no row, so startRequest then tries to store one.
    return path && rows && database(adapter, kDbSelectAll, path.get(), &status, rows.get()) == 0 &&
           status == kReplyOk && ObjValDim(rows.get()) > 0;
}

uint32_t storeAccessRow(ObjVal* adapter, const ObjId* instance, const ObjId* agent,
                        const ObjId* source) {
    UniquePtr<ObjVal> value = accessPath(instance, agent, source, true);
    if (!value) return kReplyFailure;
    return changeRows(adapter, kDbStore, value.get(), RowChange::AddPermission);
}

// Erases the access rows [instance, agent or any, adapter or any].
void eraseAccessRows(ObjVal* adapter, const ObjId* instance, const ObjId* agent,
                     const ObjId* source) {
    UniquePtr<ObjVal> path = accessPath(instance, agent, source, false);
    if (!path) return;
    (void)changeRows(adapter, kDbErase, path.get(), RowChange::DeletePermission);
}

// ["ConfigDBase", "StartupTable", [1.2.3.1, (int) n]].
UniquePtr<ObjVal> persistentRowPath(int32_t n) {
    UniquePtr<ObjVal> path = newList();
    if (!path) return nullptr;
    appendTable(path.get(), "ConfigDBase", "StartupTable");
    ObjVal* key = ObjValExpand(path.get());
    if (key == nullptr) return nullptr;
    ObjValGrowObjId(key, module("dispatch"));
    ObjValGrowInt(key, n);
    return path;
}

// Stores the start-up row [1.2.3.1, n, 0, value] of value [instance, type,
// parameters] unless a row with that key exists. 0, 1 when the request could
// not be sent, else the store's status.
uint32_t makePersistent(ObjVal* adapter, const ObjVal* value) {
    const int32_t n = lastComponent(ItemId(value, 0));
    UniquePtr<ObjVal> path = persistentRowPath(n);
    UniquePtr<ObjVal> existing = newList();
    if (!path || !existing) return kReplyFailure;
    // An existing row is left as it is and reported as success, so repeating a persistent start
    // does not add a second one. A failed lookup does not end the call; the store request below
    // then decides the result.
    uint32_t status = 0;
    if (database(adapter, kDbSelectAll, path.get(), &status, existing.get()) == 0 &&
        status == kReplyOk && ObjValDim(existing.get()) > 0)
        return kReplyOk;

    UniquePtr<ObjVal> store = newList();
    if (!store) return kReplyFailure;
    ObjVal* table = ObjValExpand(store.get());
    ObjVal* rows = ObjValExpand(store.get());
    ObjVal* row = rows != nullptr ? ObjValExpand(rows) : nullptr;
    if (table == nullptr || row == nullptr) return kReplyFailure;
    appendTable(table, "ConfigDBase", "StartupTable");
    ObjValGrowObjId(row, module("dispatch"));
    ObjValGrowInt(row, n);
    ObjValGrowUInt(row, 0);
    ObjValGrowObjVal(row, value);
    return changeRows(adapter, kDbStore, store.get(), RowChange::AddStartup);
}

// Erases the persistent start-up row of instance, unless it is a configured
// one.
void removeStartupRow(ObjVal* adapter, ObjId* instance) {
    const char* name = ObjIdRawString(instance);
    if (configuredInstance(instance)) {
        QORTrace("AgentMgr: Unexpected Vigilor ObjectId (%s) to remove from startup database.",
                 name);
        return;
    }
    UniquePtr<ObjVal> path = persistentRowPath(lastComponent(instance));
    if (!path) return;
    uint32_t status = 0;
    const int sent = database(adapter, kDbErase, path.get(), &status, nullptr);
    if (sent != 0)
        QORTrace("AgentMgr: AgentMgrDeleteAdapterFromStartup: Couldn't send request. <%d>", sent);
    else if (status != kReplyOk)
        QORTrace("AgentMgr: removal of adapter %s from startup failed with error %d", name, status);
    else
        QORTrace("AgentMgr: removed adapter %s from startup database", name);
}

// The value's first element must be an ObjId: 31 when it is missing, 33 when
// it is something else, else 0.
uint32_t firstIsId(const ObjVal* value) {
    if (ObjValDim(value) < 1) return kReplyWrongParamCount;
    return ObjValQueryType(value, 0) == OV_OBJID ? kReplyOk : kReplyWrongParamType;
}

// [ObjId instance, ObjId type, list parameters].
uint32_t startForm(const ObjVal* value) {
    if (ObjValDim(value) < 3) return kReplyWrongParamCount;
    if (ObjValQueryType(value, 0) != OV_OBJID || ObjValQueryType(value, 1) != OV_OBJID ||
        ObjValQueryType(value, 2) != OV_OBJVAL)
        return kReplyWrongParamType;
    return kReplyOk;
}

uint32_t managementQuery(uint32_t command, const ObjVal* value, ObjVal* data) {
    if (const uint32_t form = firstIsId(value); form != kReplyOk) return form;
    const ObjId* key = ItemId(value, 0);
    MibList* store = DispatchGetMibList();
    for (MibEntry* e = store != nullptr ? store->first : nullptr; e != nullptr; e = e->next) {
        const int order = ObjIdCmp(e->key, key);
        if (command == kCmdMibGet) {
            if (order != 0) continue;
            ObjValAppend(data, e->value);
            return kReplyOk;
        }
        if (order <= 0) continue;
        ObjValGrowObjId(data, e->key);
        if (command == kCmdMibNextValue) ObjValGrowObjVal(data, e->value);
        return kReplyOk;
    }
    return kReplyFailure;
}

// A start for another agent needs an access row as well, and the order matters: check that the
// start can work, store the row, start, and take the row back if the start fails. A local request
// skips the row and relies on the checks in AgentMgrStartAdapter.
uint32_t startRequest(ObjVal* adapter, Message* request, bool persistent) {
    ObjVal* value = MessageGetValue(request);
    if (const uint32_t form = startForm(value); form != kReplyOk) return form;
    const ObjId* instance = ItemId(value, 0);
    const ObjId* type = ItemId(value, 1);
    ObjId* agent = nullptr;
    ObjId* source = nullptr;
    MessageGetSource(request, &agent, &source);
    const bool remote = !isLocal(agent);
    bool rowAdded = false;
    if (remote) {
        // A peer gets rights only on what it really starts.
        if (activeIndex(instance) >= 0 || !knownType(type)) return kReplyFailure;
        if (!accessRowExists(adapter, instance, agent, source)) {
            if (storeAccessRow(adapter, instance, agent, source) != kReplyOk)
                return kReplyRemoteStartRefused;
            // Remembered so that a failed start erases only a row this request added; rights that
            // were already there stay.
            rowAdded = true;
        }
    }
    if (AgentMgrStartAdapter(adapter, instance, type, ItemList(value, 2)) != 0) {
        if (rowAdded) eraseAccessRows(adapter, instance, agent, source);
        return kReplyFailure;
    }
    // Runs only after a successful start. A failure to store the row is not reported, because the
    // adapter is running by then.
    if (persistent) (void)makePersistent(adapter, value);
    return kReplyOk;
}

// The adapter is stopped first, so a refused stop leaves its access and start-up rows untouched.
// The two null arguments make the erase match the instance's rows for every agent and adapter.
uint32_t stopRequest(ObjVal* adapter, const ObjVal* value) {
    if (const uint32_t form = firstIsId(value); form != kReplyOk) return form;
    UniquePtr<ObjId> instance = copyId(ItemId(value, 0));
    if (!instance || isSelf(instance.get())) return kReplyFailure;
    if (AgentMgrStopAdapter(instance.get()) != 0) return kReplyFailure;
    if (!configuredInstance(instance.get()))
        eraseAccessRows(adapter, instance.get(), nullptr, nullptr);
    removeStartupRow(adapter, instance.get());
    return kReplyOk;
}

uint32_t resetRequest(ObjVal* adapter, const ObjVal* value) {
    if (const uint32_t form = firstIsId(value); form != kReplyOk) return form;
    const ObjId* instance = ItemId(value, 0);
    if (isSelf(instance)) return kReplyFailure;
    return AgentMgrResetAdapter(adapter, instance) == 0 ? kReplyOk : kReplyFailure;
}

// Changes only the stored row; a running instance keeps its present parameters.
uint32_t replaceStartupRequest(ObjVal* adapter, const ObjVal* value) {
    if (ObjValDim(value) != 3) return kReplyWrongParamCount;
    // The count is known to be three here, so startForm can fail only on a type.
    if (startForm(value) != kReplyOk) return kReplyWrongParamType;
    UniquePtr<ObjId> instance = copyId(ItemId(value, 0));
    if (!instance) return kReplyFailure;
    removeStartupRow(adapter, instance.get());
    return makePersistent(adapter, value);
}

// Answers request in place (reply version 1); *stopAgent is set for 103.
void serve(ObjVal* adapter, Message* request, bool* stopAgent) {
    UniquePtr<ObjVal> data = newList();
    ObjVal* value = MessageGetValue(request);
    uint32_t status = kReplyUnknownCommand;
    if (data) {
        switch (MessageRequestGetCommand(request)) {
            case kCmdMibNext:
            case kCmdMibGet:
            case kCmdMibNextValue:
                status = managementQuery(MessageRequestGetCommand(request), value, data.get());
                break;
            case kCmdStart:
                status = startRequest(adapter, request, false);
                break;
            case kCmdStartPersistent:
                status = startRequest(adapter, request, true);
                break;
            case kCmdStop:
                status = stopRequest(adapter, value);
                break;
            case kCmdReset:
                status = resetRequest(adapter, value);
                break;
            case kCmdStopAgent:
                status = kReplyOk;
                *stopAgent = true;
                break;
            case kCmdPing:
                status = pingReceive(adapter, request, data.get());
                break;
            case kCmdPingTable:
                status = pingTableAnswer(data.get());
                break;
            case kCmdPingForget:
                status = pingForget(adapter, request, data.get());
                break;
            case kCmdReplaceStartup:
                status = replaceStartupRequest(adapter, value);
                break;
            case kCmdPingVersion:
                status = pingVersion(request, data.get());
                break;
            default:
                break;
        }
    } else {
        status = kReplyFailure;
    }
    // A handler may have added something before it failed; an error reply must not carry it.
    if (status != kReplyOk) ObjValClear(data.get());
    (void)MessageRequest2Reply(request, status, data.get());
    (void)MessageReplySetVersion(request, kReplyVersion);
}

}  // namespace

// Shared with the ping half.

ObjId* qor::agentmgr::module(const char* name) {
    return GetModule(name);
}

ObjId* qor::agentmgr::localAgent() {
    return BaselibGetAgent(BASELIB_LOCAL_AGENT);
}

// A null agent or an unset local id gives false, so such a request is treated as remote.
bool qor::agentmgr::isLocal(const ObjId* agent) {
    const ObjId* local = localAgent();
    return agent != nullptr && local != nullptr && ObjIdCmp(agent, local) == 0;
}

Message* qor::agentmgr::newRequest(uint32_t command, uint32_t security, const ObjId* destAgent,
                                   const ObjId* destAdapter, ObjVal** value) {
    return NewModuleRequest("dispatch", command, security, destAgent, destAdapter, value);
}

// Passes on the store's status, or gives kReplyFailure when the request could not be sent. The
// change argument selects the trace text only and has no effect on the rows.
uint32_t qor::agentmgr::changeRows(ObjVal* adapter, uint32_t command, const ObjVal* value,
                                   RowChange change) {
    uint32_t status = 0;
    const int sent = database(adapter, command, value, &status, nullptr);
    if (sent != 0) {
        QORTrace("AgentMgr: Couldn't send request. <%d>", sent);
        return kReplyFailure;
    }
    if (status != kReplyOk) {
        switch (change) {
            case RowChange::AddPermission:
                QORTrace("AgentMgr: Couldn't add permissions error code %d", status);
                break;
            case RowChange::DeletePermission:
                QORTrace("AgentMgr: Couldn't delete permissions error code %d", status);
                break;
            case RowChange::AddStartup:
                QORTrace("AgentMgr: Couldn't add persistent adapter to startup database: error %d",
                         status);
                break;
            case RowChange::AddPing:
                QORTrace("AgentMgr: Couldn't add agentstatus error code %d", status);
                break;
            case RowChange::RemovePing:
                QORTrace("AgentMgr: Couldn't remove agentstatus error code %d", status);
                break;
        }
        return status;
    }
    switch (change) {
        case RowChange::AddPermission:
        case RowChange::DeletePermission:
            QORTrace("AgentMgr: Updated the permission database");
            break;
        case RowChange::AddStartup:
            QORTrace("AgentMgr: Updated the startup database");
            break;
        case RowChange::AddPing:
        case RowChange::RemovePing:
            QORTrace("AgentMgr: Updated the agentstatus database");
            break;
    }
    return kReplyOk;
}

// There are two results: the return value tells whether the request was dispatched, and *status is
// what the store answered. *status is written only when the return value is 0, so callers must
// test that first. The dispatch is direct, so the answer is already in the same message when the
// call returns.
int qor::agentmgr::database(ObjVal* adapter, uint32_t command, const ObjVal* value,
                            uint32_t* status, ObjVal* reply) {
    ObjVal* requestValue = nullptr;
    Message* request =
        newRequest(command, kSecurityLocal, localAgent(), module("localdatabase"), &requestValue);
    if (request == nullptr) return 1;
    ObjValCpy(requestValue, value);
    const int sent = DispatchRequestDirect(adapter, request);
    if (sent == 0) {
        *status = MessageGetType(request) == kMessageReply ? MessageReplyGetStatus(request)
                                                           : kReplyFailure;
        // Copied out before the message and its value are deleted below; reply stays unchanged
        // unless the status is kReplyOk.
        if (reply != nullptr && *status == kReplyOk) ObjValCpy(reply, MessageGetValue(request));
    }
    MessageDelete(request);
    return sent;
}

// The adapter contract.

int AgentMgrInit(ObjVal* adapter, ObjVal* params) {
    // The list must exist before configureAgent runs, since AgentMgrStartAdapter refuses every
    // start without it.
    deleteList(g_active);
    g_active = _ObjValCreate();
    if (g_active == nullptr) return 0;
    // These two are listed without being started here, so that a request to start either again is
    // refused. Each entry gets an empty parameter list to keep the same form as the others.
    for (const char* name : {"dispatch", "localdatabase"}) {
        ObjVal* entry = ObjValExpand(g_active);
        if (entry == nullptr) continue;
        ObjValGrowObjId(entry, module(name));
        (void)ObjValExpand(entry);
    }
    configureAgent(adapter);
    const bool installing = params != nullptr && ObjValDim(params) > 0;
    if (installing && g_install != nullptr) (void)g_install(adapter, params);
    pingStart(adapter, installing);
    return 0;
}

// Leaves g_active and g_known alone; AgentMgrStopAgent frees them after its last adapter is
// deleted.
int AgentMgrExit(ObjVal*, ObjVal*) {
    pingStop();
    deleteList(g_queue);
    return 0;
}

int AgentMgrRequest(ObjVal* adapter, Message* request) {
    bool stopAgent = false;
    serve(adapter, request, &stopAgent);
    // If the reply cannot be dispatched, the message is still owned here and has to be deleted.
    // The signal comes afterwards, so a stop request is answered before the agent is told to end.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    if (stopAgent) (void)raise(SIGINT);
    return 0;
}

// The caller keeps the message and reads the reply from it, so it is neither sent nor deleted
// here.
int AgentMgrRequestDirect(ObjVal* adapter, Message* request) {
    bool stopAgent = false;
    serve(adapter, request, &stopAgent);
    if (stopAgent) (void)raise(SIGINT);
    return 0;
}

int AgentMgrReply(ObjVal* adapter, Message* reply) {
    const uint32_t id = MessageGetId(reply);
    int result = 0;
    // The return value tells whether a callback was registered for this id, and result is what
    // that callback reported. The reply is deleted below in all three cases, so a callback must
    // not keep it.
    if (ReplyCallBack(adapter, id, reply, &result) != 0)
        QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 6, 4, 10,
                ID_LOG_AGENTMGR_REPLYNOCALLBACK_LNG14, id);
    else if (result != 0)
        QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 6, 8, 15,
                ID_LOG_AGENTMGR_REPLYERROROCCURED_LNG14, result, id, MessageReplyGetStatus(reply));
    else
        QORTrace("AgentMgr: Reply %d, successfully processed", id);
    MessageDelete(reply);
    return 0;
}

int AgentMgrPermissionFormat(ObjVal*, Message* request) {
    (void)PermissionFormatStandard("dispatch", request);
    return 0;
}

// Types, instances and start-up.

int AgentMgrSetAdapter(ObjId* module, const AdapterService* service) {
    if (module == nullptr || service == nullptr || indexIn(g_known, module, false) >= 0) return 1;
    if (g_known == nullptr) g_known = _ObjValCreate();
    if (g_known == nullptr) return 1;
    // A class left from an earlier run of the process keeps its methods.
    if (AdapterTypeRegister(module, service) != 0 && ObjValClassExists(ObjIdRawString(module)) == 0)
        return 1;
    ObjValGrowObjId(g_known, module);
    return 0;
}

// Codes other than 1 are ignored and still give 0.
int AgentMgrSetup(int code, AgentMgrInstallFn fn) {
    if (code == 1) g_install = fn;
    return 0;
}

int AgentMgrStartAdapter(ObjVal* adapter, const ObjId* instance, const ObjId* type,
                         const ObjVal* params) {
    if (instance == nullptr || type == nullptr || g_active == nullptr) return 1;
    if (activeIndex(instance) >= 0 || !knownType(type)) return 1;
    UniquePtr<ObjVal> object = newList();
    UniquePtr<ObjVal> startParams = newList();
    if (!object || !startParams ||
        ObjValAddClass(object.get(), ObjIdRawString(const_cast<ObjId*>(type))) != 0)
        return 1;
    if (params != nullptr) ObjValCpy(startParams.get(), params);
    // The adapter's init gets a copy of its own, so whatever it does to the list cannot alter the
    // parameters kept in g_active for a reset.
    UniquePtr<ObjVal> initParams = newList();
    if (!initParams) return 1;
    ObjValCpy(initParams.get(), startParams.get());
    // An adapter that fails to install is never listed, so the same instance can be tried again.
    if (DispatchInstallAdapter(instance, object.get(), initParams.get()) != 0) return 1;
    if (ObjVal* entry = ObjValExpand(g_active); entry != nullptr) {
        ObjValGrowObjId(entry, instance);
        ObjValGrowObjVal(entry, startParams.get());
    }
    // Comes last because the rows are sent as requests to the instance, which has to be installed
    // to receive them.
    sendConfiguration(adapter, instance);
    return 0;
}

int AgentMgrStopAdapter(const ObjId* instance) {
    const long at = activeIndex(instance);
    if (at < 0) return 1;
    const uint32_t last = ObjValDim(g_active) - 1;
    // ObjValShrink removes only the last entry, so the one to stop is moved there by neighbour
    // swaps that keep the others in start order. Stopping B in [A, B, C, D] has at 1 and last 3:
    // the list becomes [A, C, B, D], then [A, C, D, B].
    for (uint32_t i = static_cast<uint32_t>(at); i < last; ++i) ObjValSwap(g_active, i, i + 1);
    // Copied because the entry holding the id is gone after the shrink, while
    // DispatchDeleteAdapter still needs it.
    UniquePtr<ObjId> id = copyId(ItemId(ItemList(g_active, last), 0));
    if (!id || ObjIdCmp(id.get(), instance) != 0) return 1;
    ObjValShrink(g_active);
    DispatchDeleteAdapter(id.get());
    return 0;
}

// Uses the parameters recorded at the start and sends the start-up rows again, as after a first
// start. The instance keeps its place in g_active, and therefore its turn when the agent stops.
int AgentMgrResetAdapter(ObjVal* adapter, const ObjId* instance) {
    const long at = activeIndex(instance);
    if (at < 0) return 1;
    UniquePtr<ObjVal> params = newList();
    UniquePtr<ObjId> id = copyId(instance);
    if (!params || !id) return 1;
    if (ObjVal* kept = ItemList(ItemList(g_active, static_cast<uint32_t>(at)), 1); kept != nullptr)
        ObjValCpy(params.get(), kept);
    DispatchResetAdapter(id.get(), params.get());
    sendConfiguration(adapter, id.get());
    return 0;
}

// Deletes adapters from the last started to the first, so "localdatabase" and then "dispatch",
// which AgentMgrInit lists first, go at the end and the others can still use them. The entry is
// removed even if its id could not be copied; otherwise the loop would not end.
void AgentMgrStopAgent() {
    while (g_active != nullptr && ObjValDim(g_active) > 0) {
        UniquePtr<ObjId> id = copyId(ItemId(ItemList(g_active, ObjValDim(g_active) - 1), 0));
        ObjValShrink(g_active);
        if (id) DispatchDeleteAdapter(id.get());
    }
    deleteList(g_active);
    deleteList(g_known);
    deleteList(g_queue);
}

int AgentMgrStartFunction(int) {
    // The queue is detached before it is walked, so a start queued while an adapter is being
    // started goes into a new list and not into the one being read. If the engine calls again with
    // nothing queued, the null queue makes the call do nothing.
    ObjVal* queue = g_queue;
    g_queue = nullptr;
    for (uint32_t i = 0; queue != nullptr && i < ObjValDim(queue); ++i) {
        ObjVal* entry = ItemList(queue, i);
        if (entry == nullptr || ObjValQueryType(entry, 0) != OV_POINTER) continue;
        auto* adapter = static_cast<ObjVal*>(entry->items[0].v.p);
        (void)AgentMgrStartAdapter(adapter, ItemId(entry, 1), ItemId(entry, 2), ItemList(entry, 3));
    }
    deleteList(queue);
    return 0;
}

ObjVal* AgentMgrDoInstall(ObjVal* object) {
    return object;
}

// Selection by exchange with a shortcut: a row that has the expected next number is taken without
// looking further, and a gap falls back to the smallest number left. For 3, 1, 2 the first pass
// finds 1 and swaps to 1, 3, 2; the second expects 2 and swaps to 1, 2, 3.
void qor::AgentMgrOrderBySequence(ObjVal* rows) {
    const uint32_t n = ObjValDim(rows);
    auto sequence = [rows](uint32_t i) -> int64_t {
        const ObjVal* row = ItemList(rows, i);
        if (row == nullptr || ObjValDim(row) < 2 || ObjValQueryType(row, 1) != OV_INT)
            return INT64_MAX;
        return row->items[1].v.i;
    };
    int64_t expected = 1;
    // Written as position + 1 < n because n - 1 would wrap to a huge unsigned value for an empty
    // list.
    for (uint32_t position = 0; position + 1 < n; ++position) {
        uint32_t taken = position;
        for (uint32_t j = position; j < n; ++j) {
            if (sequence(j) == expected) {
                taken = j;
                break;
            }
            if (sequence(j) < sequence(taken)) taken = j;
        }
        if (taken != position) ObjValSwap(rows, position, taken);
        expected = sequence(position) + 1;
    }
}
