// The ping half of the agent manager: an ordinary agent pings the central
// server every "Ping frequency (sec)"; the central server keeps a table of
// the agents it heard from ([agent, version, time of the last ping, alive]),
// stores the known agents in "PingDBase"/"PingTable" ([agent, version]) and
// answers queries on it.
#include <algorithm>

#include "agent/kernel/services/agentmgr.h"
#include "agent/kernel/services/internal.h"
#include "foundation/runtime/qordyntrace.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

using namespace qor;
using namespace qor::agentmgr;

namespace {

constexpr const char* kFrequencyKey = "Ping frequency (sec)";
constexpr int kDefaultFrequency = 120;
// The longest period the timer list takes, in seconds.
constexpr int kLongestFrequency = 2147483;
constexpr uint32_t kSecurityPing = kSecurityEncrypted;
constexpr uint32_t kTraceAnHour = 3600000;

// Positions inside one table row. appendEntry adds the elements in this order, so a change here
// must be made there too.
enum Entry : uint32_t { kAgent = 0, kVersion = 1, kLastPing = 2, kAlive = 3 };

ObjId* g_versionDefault = nullptr;  // a ping without a version
ObjId* g_versionCurrent = nullptr;  // what this agent sends and is
ObjId* g_versionAbsent = nullptr;   // an agent never heard of
QorTimer* g_timer = nullptr;
// Stays null until appendEntry records the first agent through table(); pingStop deletes it.
ObjVal* g_table = nullptr;
ObjVal* g_adapter = nullptr;  // the agent manager, for the timer's pings
// Status of the latest ping reply, kept so that pingReply can tell a change from a repeat.
uint32_t g_lastStatus = 0;

void now(TimeVal* out) {
    TimeValGetTime(out);
}

ObjId* centralServer() {
    return BaselibGetAgent(BASELIB_CENTRAL_SERVER);
}

bool isCentralServer() {
    return isLocal(centralServer());
}

// Reads the setting anew on each call, so markAbsent follows a changed value while the timer keeps
// the period it was armed with in pingStart.
int frequency() {
    const int seconds = BaselibGetInt(kFrequencyKey, kDefaultFrequency);
    // A period of 0 would ping on every pass of the main loop.
    if (seconds < 1) return kDefaultFrequency;
    // The cap keeps the period in milliseconds at 2147483000, just under the signed 32-bit limit
    // of 2147483647.
    return std::min(seconds, kLongestFrequency);
}

// Takes the pointer by reference and clears it, so calling it again on the same variable does
// nothing. pingStart and pingStop both rely on that.
void deleteId(ObjId*& id) {
    if (id != nullptr) ObjIdDelete(id);
    id = nullptr;
}

ObjVal* table() {
    if (g_table == nullptr) g_table = _ObjValCreate();
    return g_table;
}

ObjVal* entryAt(uint32_t i) {
    return ItemList(g_table, i);
}

// A new row counts as alive from the start. If the table or the row cannot be created, the agent
// is left out without an error to the caller.
void appendEntry(const ObjId* agent, const ObjId* version, const TimeVal* at) {
    ObjVal* entry = table() != nullptr ? ObjValExpand(g_table) : nullptr;
    if (entry == nullptr) return;
    ObjValGrowObjId(entry, agent);
    ObjValGrowObjId(entry, version);
    ObjValGrowTime(entry, at);
    ObjValGrowInt(entry, 1);
}

// ["PingDBase", "PingTable", ...] as the first elements of list.
void pingTablePath(ObjVal* list) {
    ObjValGrowString(list, "PingDBase");
    ObjValGrowString(list, "PingTable");
}

// Logs each kind of failure with its own message, then compares the outcome with the previous one
// to switch tracing.
int pingReply(ObjVal*, Message* reply, void*) {
    const uint32_t status = MessageReplyGetStatus(reply);
    const char* server = ObjIdTranslate(centralServer());
    switch (status) {
        case kReplyOk:
            break;
        case kReplyFailure:
            QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 7, 8, 50,
                    ID_LOG_AGENTMGR_PING_REPLY_ERROR_LNG14, server);
            break;
        case kReplyTimedOut:
            QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 7, 4, 55,
                    ID_LOG_AGENTMGR_PING_REPLY_TIMEOUT_LNG14, server);
            break;
        case kReplyIllegalDestination:
            QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 7, 8, 60,
                    ID_LOG_AGENTMGR_PING_REPLY_ILLEGAL_DEST_LNG14, server);
            break;
        default:
            QOR_LOG(kLogModuleAgentMgr, QOR_VERSION_KERNEL, 7, 8, 65,
                    ID_LOG_AGENTMGR_PING_REPLY_FAILURE_LNG14, server, status);
            break;
    }
    // Tracing stays on while the server cannot be reached, and for an hour
    // after it answers again. Only the change between reached and not
    // reached counts, so the count always comes back down.
    const bool failed = status != kReplyOk;
    // For the replies ok, timed out, failure, ok, tracing is raised once at the time-out, left
    // alone at the failure and lowered once at the last ok, which also starts the hour of tracing.
    if (failed != (g_lastStatus != kReplyOk)) {
        if (failed) {
            (void)AdjustStaticTracing(1);
        } else {
            (void)AdjustStaticTracing(0);
            (void)TraceForATime(kTraceAnHour);
        }
    }
    // Must come after the comparison above, which needs the previous status.
    g_lastStatus = status;
    return 0;
}

void ping(ObjVal* adapter) {
    // The central server does not ping itself, and after pingStop there is no adapter to send
    // with.
    if (isCentralServer() || adapter == nullptr) return;
    ObjVal* value = nullptr;
    Message* request =
        newRequest(kCmdPing, kSecurityPing, centralServer(), module("dispatch"), &value);
    if (request == nullptr) return;
    // The version goes in as the first element, where pingReceive looks for it.
    ObjValGrowObjId(value, g_versionCurrent);
    const int sent = DispatchRequest(adapter, request);
    // A request that could not be sent is deleted here and gets no reply callback. The next timer
    // tick makes a new one.
    if (sent != 0) {
        QORTrace("AgentMgr: Couldn't send request. <%d>", sent);
        MessageDelete(request);
        return;
    }
    (void)ReplyCallBackSet(MessageGetId(request), pingReply, nullptr);
}

void pingTimer(QorTimer*, uint32_t, void*) {
    ping(g_adapter);
}

// Rebuilds the table in memory from the stored [agent, version] rows, asking with an empty key
// element after the table path.
void restoreTable(ObjVal* adapter) {
    UniquePtr<ObjVal> path{_ObjValCreate()};
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    if (!path || !rows) return;
    pingTablePath(path.get());
    if (ObjVal* anyKey = ObjValExpand(path.get()); anyKey != nullptr) (void)ObjValExpand(anyKey);
    uint32_t status = 0;
    if (database(adapter, kDbSelectAll, path.get(), &status, rows.get()) != 0 ||
        status != kReplyOk || ObjValDim(rows.get()) == 0) {
        QORTrace("AgentMgr: There are no records to restore the Agent Status Table");
        return;
    }
    // The database holds no ping times, so each restored agent gets the present time and counts as
    // alive until it has been silent for a full 2.5 periods from now.
    TimeVal at{};
    now(&at);
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        ObjVal* row = ItemList(rows.get(), i);
        const ObjId* agent = ItemId(row, 0);
        const ObjId* version = ItemId(row, 1);
        // A row without two ids is skipped and the rest are still restored.
        if (agent != nullptr && version != nullptr) appendEntry(agent, version, &at);
    }
    QORTrace("AgentMgr: Agent Status Table restored");
}

// Marks the agents silent for longer than 2.5 periods as absent; agents
// that sent no version are never marked.
void markAbsent() {
    TimeVal limit{};
    now(&limit);
    // With the default of 120 seconds this gives 300; an odd period rounds down, so 121 gives 302.
    const auto silence = static_cast<uint32_t>(frequency() * 5 / 2);
    // The seconds are guarded at 0 because an unsigned subtraction would otherwise wrap to a huge
    // limit and mark agents that are still alive.
    limit.seconds = limit.seconds > silence ? limit.seconds - silence : 0;
    for (uint32_t i = 0; i < ObjValDim(g_table); ++i) {
        ObjVal* entry = entryAt(i);
        // The type is checked before the element's pointer is read as a TimeVal.
        if (entry == nullptr || ObjValQueryType(entry, kLastPing) != OV_TIME) continue;
        const auto* last = static_cast<const TimeVal*>(entry->items[kLastPing].v.p);
        const ObjId* version = ItemId(entry, kVersion);
        // A last ping exactly at the limit still counts as alive. The version must be above "1.0",
        // the value given to pings without one.
        if (version != nullptr && TimeValCmp(last, &limit) < 0 &&
            ObjIdCmp(version, g_versionDefault) > 0)
            entry->items[kAlive].v.i = 0;
    }
}

}  // namespace

// The version ids are created before the first ping, because ping sends the current one. Deleting
// the old ids first lets this run again without leaking them.
void qor::agentmgr::pingStart(ObjVal* adapter, bool installing) {
    g_adapter = adapter;
    g_lastStatus = kReplyOk;
    deleteId(g_versionDefault);
    deleteId(g_versionCurrent);
    deleteId(g_versionAbsent);
    g_versionDefault = ObjIdCreate("1.0");
    g_versionCurrent = ObjIdCreate("8.0");
    g_versionAbsent = ObjIdCreate("0.0");
    // During an installation the immediate ping is left out; an ordinary agent then first pings
    // when the timer fires.
    if (!installing) ping(adapter);
    // The central server receives pings, so it restores its table and arms no timer.
    if (isCentralServer()) {
        restoreTable(adapter);
        return;
    }
    const uint32_t period = static_cast<uint32_t>(frequency()) * 1000u;
    g_timer = TimerRegister(pingTimer, nullptr, period, -1, 1);
}

// Removes the timer first, since its callback uses the adapter and the version id that are cleared
// below.
void qor::agentmgr::pingStop() {
    if (g_timer != nullptr) (void)TimerRemove(g_timer);
    g_timer = nullptr;
    if (g_table != nullptr) _ObjValDelete(g_table);
    g_table = nullptr;
    g_adapter = nullptr;
    deleteId(g_versionDefault);
    deleteId(g_versionCurrent);
    deleteId(g_versionAbsent);
}

// Refreshes the row of a known agent, or adds a row and stores it for a new one. The database is
// written only for a new agent, so routine pings cost no database work.
uint32_t qor::agentmgr::pingReceive(ObjVal* adapter, Message* request, ObjVal*) {
    ObjVal* value = MessageGetValue(request);
    const ObjId* version = g_versionDefault;
    // An empty value is a valid ping and keeps the default version; a first element that is not an
    // id is refused.
    if (ObjValDim(value) > 0) {
        version = ItemId(value, 0);
        if (version == nullptr) return kReplyWrongParamType;
    }
    ObjId* agent = nullptr;
    MessageGetSource(request, &agent, nullptr);
    if (agent == nullptr || version == nullptr) return kReplyFailure;
    QORTrace("AgentMgr: Received ping from agent %s.", ObjIdRawString(agent));
    TimeVal at{};
    now(&at);
    bool known = false;
    for (uint32_t i = 0; i < ObjValDim(g_table); ++i) {
        ObjVal* entry = entryAt(i);
        const ObjId* id = ItemId(entry, kAgent);
        if (id == nullptr || ObjIdCmp(id, agent) != 0) continue;
        ObjValUpdateTime(entry, kLastPing, &at);
        // Brings back an agent that markAbsent had marked as absent.
        entry->items[kAlive].v.i = 1;
        known = true;
    }
    if (known) return kReplyOk;
    // The row in memory comes first: the ping is answered with ok even if the store request below
    // cannot be built or fails.
    appendEntry(agent, version, &at);
    // Builds [["PingDBase", "PingTable"], [[agent, version]]]: the table path, then a list holding
    // the one new row.
    UniquePtr<ObjVal> store{_ObjValCreate()};
    ObjVal* path = store ? ObjValExpand(store.get()) : nullptr;
    ObjVal* rows = store ? ObjValExpand(store.get()) : nullptr;
    ObjVal* row = rows != nullptr ? ObjValExpand(rows) : nullptr;
    if (path == nullptr || row == nullptr) return kReplyOk;
    pingTablePath(path);
    ObjValGrowObjId(row, agent);
    ObjValGrowObjId(row, version);
    (void)changeRows(adapter, kDbStore, store.get(), RowChange::AddPing);
    return kReplyOk;
}

uint32_t qor::agentmgr::pingTableAnswer(ObjVal* data) {
    // Absence is worked out only when somebody asks, so the alive flags must be brought up to date
    // before the table is handed out.
    markAbsent();
    if (g_table != nullptr) ObjValAppend(data, g_table);
    return kReplyOk;
}

// Erases the stored row and then the row in memory, so a restart does not bring the agent back. An
// unknown agent also gets ok, and a later ping adds a forgotten agent again.
uint32_t qor::agentmgr::pingForget(ObjVal* adapter, Message* request, ObjVal*) {
    ObjVal* value = MessageGetValue(request);
    if (ObjValDim(value) < 1) return kReplyWrongParamCount;
    const ObjId* agent = ItemId(value, 0);
    if (agent == nullptr) return kReplyWrongParamType;
    UniquePtr<ObjVal> path{_ObjValCreate()};
    if (path) {
        pingTablePath(path.get());
        if (ObjVal* key = ObjValExpand(path.get()); key != nullptr) {
            ObjValGrowObjId(key, agent);
            (void)changeRows(adapter, kDbErase, path.get(), RowChange::RemovePing);
        }
    }
    for (uint32_t i = 0; i < ObjValDim(g_table); ++i) {
        const ObjId* id = ItemId(entryAt(i), kAgent);
        if (id == nullptr || ObjIdCmp(id, agent) != 0) continue;
        const uint32_t last = ObjValDim(g_table) - 1;
        // Only the last row can be cut off, so the row to remove is swapped there first.
        // Forgetting A in [A, B, C] leaves [C, B]: the order is not kept.
        if (i != last) ObjValSwap(g_table, i, last);
        ObjValShrink(g_table);
        break;
    }
    return kReplyOk;
}

// Answers "8.0" for this agent itself, the recorded version for an agent in the table and "0.0"
// for one that is not there.
uint32_t qor::agentmgr::pingVersion(Message* request, ObjVal* data) {
    ObjVal* value = MessageGetValue(request);
    if (ObjValDim(value) != 1) return kReplyWrongParamCount;
    const ObjId* agent = ItemId(value, 0);
    if (agent == nullptr) return kReplyWrongParamType;
    markAbsent();
    const ObjId* version = g_versionAbsent;
    if (isLocal(agent)) {
        version = g_versionCurrent;
    } else {
        for (uint32_t i = 0; i < ObjValDim(g_table); ++i) {
            ObjVal* entry = entryAt(i);
            const ObjId* id = ItemId(entry, kAgent);
            if (id != nullptr && ObjIdCmp(id, agent) == 0) {
                version = ItemId(entry, kVersion);
                break;
            }
        }
    }
    // Covers a version id that could not be created and a table row whose version element is not
    // an id.
    if (version == nullptr) return kReplyFailure;
    ObjValGrowObjId(data, version);
    return kReplyOk;
}
