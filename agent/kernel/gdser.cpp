/*
 * Runs the guaranty adapter and keeps undelivered messages in a table of the local database.
 * Storing, removing and loading each build a synchronous request, send it through
 * GuarantyRequestDirect and read the status from the same message, which has by then become the
 * reply. At start the stored rows are loaded and a repeating timer is requested; its command loads
 * them again. The other commands set two time limits or query a round-trip value, and each answer
 * is written into the request itself.
 */
#include "agent/kernel/gdser.h"

#include <algorithm>

#include "agent/kernel/gdint.h"
#include "agent/kernel/permformat.h"
#include "agent/kernel/timerser.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::gd;

const AdapterService GuarantyService =
    MakeAdapterService<serviceInit, serviceExit, serviceRequest, serviceRequestDirect, serviceReply,
                       servicePermissionFormat>();

namespace {

constexpr const char* kModule = "guaranty";
constexpr const char* kDatabase = "GuarantyDBase";
constexpr const char* kTable = "MessageTable";
constexpr uint32_t kReplyVersion = 1;
constexpr uint32_t kDbStore = 806;
constexpr uint32_t kDbErase = 805;
constexpr uint32_t kDbSelectAll = 802;

ObjVal* g_adapter = nullptr;

// A synchronous request of this module to an adapter of the own agent.
Message* moduleRequest(const char* to, uint32_t command, ObjVal** value) {
    // value is the request's value list, which the caller fills before sending. It lives as long
    // as the message, so it must not be used after the message is deleted.
    Message* m = MessageRequestCreate(value);
    if (m == nullptr) return nullptr;
    ObjId* owner = nullptr;
    // Both ids are released when this function returns; the message itself goes to the caller, who
    // has to delete it.
    UniquePtr<ObjId> ownerHeld;
    if (CreateModuleOwnerId(kModule, &owner) == 0) ownerHeld.reset(owner);
    UniquePtr<ObjId> own{ObjIdCreate(S().own.c_str())};
    (void)MessageRequestSetVersion(m, 1);
    (void)MessageRequestSetCommand(m, command);
    (void)MessageRequestSetOwner(m, owner);
    (void)MessageSetSecurityLvl(m, kSecurityMac);
    (void)MessageSetGuarantyLvl(m, kGuarantyNone);
    (void)MessageSetSource(m, own.get(), GetModule(kModule));
    (void)MessageSetDestination(m, own.get(), GetModule(to));
    return m;
}

// Hands a local-database request over at once; its reply status, or 1 when
// it could not be asked. The reply stays in m.
uint32_t askDatabase(Message* m) {
    // A zero result alone is not enough: the status can be read only once the receiver has turned
    // the request into a reply. A return of 1 can therefore mean a failed hand-over as well as a
    // database status of 1.
    if (GuarantyRequestDirect(m) != 0 || MessageGetType(m) != kMessageReply) return 1;
    return MessageReplyGetStatus(m);
}

// [agent, seq] as a key list appended to list.
bool growKey(ObjVal* list, const ObjId* agent, const TimeVal* seq) {
    ObjVal* key = ObjValExpand(list);
    if (key == nullptr) return false;
    ObjValGrowObjId(key, agent);
    ObjValGrowTime(key, seq);
    return true;
}

// One stored row read back: 0 and its fields, or 1 for another shape.
int readRow(ObjVal* row, std::string* agent, Seq* seq, uint32_t* count, ObjVal** msg) {
    // The four fields stand in the order DGSerStoreMsg writes them: agent, sequence time, count,
    // message. A change to one of the two functions needs the same change in the other.
    if (ObjValDim(row) != 4 || ObjValQueryType(row, 0) != OV_OBJID ||
        ObjValQueryType(row, 1) != OV_TIME || ObjValQueryType(row, 2) != OV_UINT ||
        ObjValQueryType(row, 3) != OV_OBJVAL)
        return 1;
    ObjId* id = nullptr;
    TimeVal* t = nullptr;
    ObjValQueryObjId(row, 0, &id);
    ObjValQueryTime(row, 1, &t);
    ObjValQueryUInt(row, 2, count);
    // msg points into the row and is not a separate message, so it is valid only while the row
    // exists.
    ObjValQueryObjVal(row, 3, msg);
    if (id == nullptr || t == nullptr || *msg == nullptr) return 1;
    *agent = AgentText(id);
    *seq = SeqOf(*t);
    return 0;
}

// The one TIME of a command's value: 0, or the reply status.
uint32_t readTime(Message* request, TimeVal* out) {
    ObjVal* value = MessageGetValue(request);
    if (ObjValDim(value) != 1) return kReplyWrongParamCount;
    TimeVal* t = nullptr;
    // The type is tested first, so the query in the comma expression runs only for a TIME; its
    // pointer is then tested for null. On failure out stays unchanged.
    if (ObjValQueryType(value, 0) != OV_TIME || (ObjValQueryTime(value, 0, &t), t == nullptr))
        return kReplyWrongParamType;
    *out = *t;
    return kReplyOk;
}

}  // namespace

namespace qor::gd {

// The sequence number is stored as a time value, and readRow converts it back with SeqOf. Gives 1
// when the agent text yields no id, otherwise the result of the store request.
int StoreMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg) {
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    const TimeVal t = TimeOf(seq);
    return id ? DGSerStoreMsg(id.get(), &t, count, msg) : 1;
}

int RemoveMessage(const std::string& agent, Seq seq) {
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    const TimeVal t = TimeOf(seq);
    return id ? DGSerRemoveMsg(id.get(), &t) : 1;
}

// Calls fn once for each usable row and passes it a message of its own, which fn then has to keep
// or delete. Rows of a wrong shape or with an unusable message are skipped without changing the
// result, so 0 means that the table was read, not that every row was loaded.
int LoadMessages(void (*fn)(const std::string&, Seq, uint32_t, Message*)) {
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    if (!rows || GDSerGetMsg(rows.get()) != 0) return 1;
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        ObjVal* row = ItemList(rows.get(), i);
        std::string agent;
        Seq seq;
        uint32_t count = 0;
        ObjVal* stored = nullptr;
        if (row == nullptr || readRow(row, &agent, &seq, &count, &stored) != 0) continue;
        Message* msg = _ObjValCreate();
        if (msg == nullptr) continue;
        // The stored message belongs to rows, which is freed on return, so fn gets a copy.
        ObjValCpy(msg, stored);
        // Only requests are passed on; a stored reply or a damaged message is freed here because
        // fn never sees it.
        if (MessageCheckMessage(msg) != 0 || MessageGetType(msg) != kMessageRequest) {
            MessageDelete(msg);
            continue;
        }
        fn(agent, seq, count, msg);
    }
    return 0;
}

}  // namespace qor::gd

// Builds the value [[database, table], [[agent, seq, count, message]]]. The outer list around the
// row is needed because the command takes a list of rows, here with one entry.
int DGSerStoreMsg(const ObjId* agent, const TimeVal* seq, uint32_t count, Message* msg) {
    EnsureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{moduleRequest("localdatabase", kDbStore, &value)};
    if (!m) return 1;
    ObjVal* path = ObjValExpand(value);
    ObjVal* rows = ObjValExpand(value);
    ObjVal* row = rows != nullptr ? ObjValExpand(rows) : nullptr;
    if (path == nullptr || row == nullptr) return 1;
    ObjValGrowString(path, kDatabase);
    ObjValGrowString(path, kTable);
    ObjValGrowObjId(row, agent);
    ObjValGrowTime(row, seq);
    ObjValGrowUInt(row, count);
    ObjValGrowObjVal(row, msg);
    return static_cast<int>(askDatabase(m.get()));
}

// Here database and table stand directly in the value, followed by the key [agent, seq], unlike
// the nested path of the store request. Only a failed database request is logged; a message that
// could not be built gives 1 silently.
int DGSerRemoveMsg(const ObjId* agent, const TimeVal* seq) {
    EnsureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{moduleRequest("localdatabase", kDbErase, &value)};
    if (!m) return 1;
    ObjValGrowString(value, kDatabase);
    ObjValGrowString(value, kTable);
    if (!growKey(value, agent, seq)) return 1;
    const uint32_t status = askDatabase(m.get());
    if (status != 0)
        QOR_LOG(kLogModule, kVersionText, 6, 8, 35, ID_LOG_GD_MSGDELETEDFROMDISKERROR_LNG4,
                static_cast<int>(seq->seconds), static_cast<int>(seq->microseconds),
                static_cast<int>(status));
    return static_cast<int>(status);
}

int GDSerGetMsg(ObjVal* rows) {
    EnsureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{moduleRequest("localdatabase", kDbSelectAll, &value)};
    if (!m) return 1;
    ObjValGrowString(value, kDatabase);
    ObjValGrowString(value, kTable);
    ObjVal* key = ObjValExpand(value);
    // The key gets two empty elements in the places of agent and sequence, so it names no
    // particular row.
    if (key == nullptr || ObjValExpand(key) == nullptr || ObjValExpand(key) == nullptr) return 1;
    const uint32_t status = askDatabase(m.get());
    if (status != 0) return static_cast<int>(status);
    // The reply dies with m, so its contents are added to the caller's list before returning.
    // LoadMessages then reads each element of that list as one row.
    ObjValAppend(rows, MessageGetValue(m.get()));
    return 0;
}

// Reports growth at doubling steps. With a threshold of 1000, a size of 900 gives 0, while 1500 is
// traced, raises the threshold to 2000 and gives 1. A null threshold turns the check off.
int TraceBufferSize(const char* name, int line, size_t size, size_t* threshold) {
    if (threshold == nullptr || size < *threshold) return 0;
    *threshold *= 2;
    QORTrace("%s(%d): size=%zu, next warning at size>%zu", name, line, size, *threshold);
    return 1;
}

// The protocol state is set up before the rows are loaded, since loading calls into it at once. A
// failed load or a missing timer does not stop the adapter: every path gives 0.
int serviceInit(ObjVal* adapter, ObjVal*) {
    g_adapter = adapter;
    GDProtInit();
    (void)LoadMessages(GDRetransNewMessage);
    // Every 8 hours without end the timer adapter sends us 3344.
    ObjVal* value = nullptr;
    UniquePtr<Message> m{moduleRequest("timer", kTimerSet, &value)};
    if (!m) return 0;
    const TimeVal period{kGuarantyReloadSeconds, 0};
    // The timer value is [period, repeat count, command, empty list]. The reload command below
    // accepts only a request with an empty value.
    ObjValGrowTime(value, &period);
    ObjValGrowUInt(value, kTimerRepeatForever);
    ObjValGrowUInt(value, kGuarantyReload);
    (void)ObjValExpand(value);
    const int delivered = DispatchRequestDirect(adapter, m.get());
    // If no reply came back there is no status to read, so illegal destination stands in for it in
    // the log.
    const uint32_t status = delivered == 0 && MessageGetType(m.get()) == kMessageReply
                                ? MessageReplyGetStatus(m.get())
                                : kReplyIllegalDestination;
    if (status != kReplyOk) {
        QOR_LOG(kLogModule, kVersionText, 6, 4, 25, ID_LOG_GD_SAVEDRETRANSQUEUETIMERNOTSET_LNG4,
                static_cast<int>(status), ObjIdTranslate(GetModule("timer")));
        return 0;
    }
    ObjVal* reply = MessageGetValue(m.get());
    if (ObjValDim(reply) >= 1 && ObjValQueryType(reply, 0) == OV_UINT) {
        uint32_t timer = 0;
        ObjValQueryUInt(reply, 0, &timer);
        // The first number of the timer's reply is appended to the adapter's own value; a reply
        // without one is accepted and nothing is appended.
        ObjValGrowUInt(adapter, timer);
    }
    return 0;
}

int serviceExit(ObjVal*, ObjVal*) {
    g_adapter = nullptr;
    GDProtExit();
    DeliverExit();
    return 0;
}

// Turns the request into its reply in place and leaves it with the caller. The result is 0 even
// for a refused command, so the outcome has to be read from the reply status. The data list is
// attached only when that status is kReplyOk.
int serviceRequestDirect(ObjVal*, Message* request) {
    uint32_t status = kReplyUnknownCommand;
    UniquePtr<ObjVal> data{_ObjValCreate()};
    ObjVal* value = MessageGetValue(request);
    switch (MessageRequestGetCommand(request)) {
        case kGuarantySetTtl: {
            TimeVal t{};
            status = readTime(request, &t);
            if (status != kReplyOk) break;
            GDSetGlobalTtl(t);
            QORTrace("GD: TTL is set to %u.%u", t.seconds, t.microseconds);
            break;
        }
        case kGuarantySetAbsent: {
            TimeVal t{};
            status = readTime(request, &t);
            if (status != kReplyOk) break;
            GDSetGlobalAbsent(t);
            QORTrace("GD: AgentDetect timeout is set to %d msec", GDMilliseconds(t));
            break;
        }
        case kGuarantyReload:
            if (ObjValDim(value) != 0) {
                status = kReplyWrongParamCount;
                break;
            }
            status = LoadMessages(GDRetransMessage) == 0 ? kReplyOk : kReplyDatabaseError;
            break;
        case kGuarantyQueryRtt: {
            if (ObjValDim(value) != 1) {
                status = kReplyWrongParamCount;
                break;
            }
            ObjId* agent = nullptr;
            if (ObjValQueryType(value, 0) != OV_OBJID ||
                (ObjValQueryObjId(value, 0, &agent), agent == nullptr)) {
                status = kReplyWrongParamType;
                break;
            }
            GDRtt rtt;
            // An unknown agent, a reset estimate and a negative srtt all answer kReplyOk with 0.
            // An srtt of 120 is returned as 120 in the seconds field.
            const bool known = GDAgentRtt(ObjIdRawString(agent), &rtt) && !rtt.reset;
            const TimeVal srtt{known ? static_cast<uint32_t>(std::max(rtt.srtt, 0)) : 0u, 0};
            ObjValGrowTime(data.get(), &srtt);
            status = kReplyOk;
            break;
        }
        default:
            break;
    }
    (void)MessageRequest2Reply(request, status, status == kReplyOk ? data.get() : nullptr);
    (void)MessageReplySetVersion(request, kReplyVersion);
    return 0;
}

int serviceRequest(ObjVal* adapter, Message* request) {
    (void)serviceRequestDirect(adapter, request);
    // A nonzero result means the reply was not taken over and still belongs to this function, so
    // it is freed here. After a zero result it must not be touched.
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    return 0;
}

// Replies to the synchronous requests above come back in the request message itself and do not
// pass through here. This entry owns the reply it gets and frees it after logging a bad status.
int serviceReply(ObjVal*, Message* reply) {
    const uint32_t status = MessageReplyGetStatus(reply);
    if (status != kReplyOk)
        QOR_LOG(kLogModule, kVersionText, 6, 4, 30, ID_LOG_GD_REPLYSTATUS_LNG4,
                static_cast<int>(status));
    MessageDelete(reply);
    return 0;
}

int servicePermissionFormat(ObjVal*, Message* request) {
    return PermissionFormatStandard(kModule, request);
}
