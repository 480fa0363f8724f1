/*
 * Keeps guaranteed requests in a database table by sending synchronous requests to the
 * local-database adapter and reading the status from the same Message, which comes back as the
 * reply. Storing, erasing and selecting each get a fresh request copied from a cached form, append
 * their own arguments to its value list and hand it over. The functions in qor::gd wrap these
 * calls for callers that hold agent names and Seq values. Reloading selects all rows, skips those
 * that do not read back as a valid request, and passes a copy of each remaining one to a
 * retransmission function. The cached forms are shared state, rebuilt when the agent ids they were
 * made with change.
 */
#include "agent/kernel/delivery/gdstore.h"

#include <string>
#include <vector>

#include "agent/kernel/delivery/internal.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;
using namespace qor::gd;

namespace {

constexpr const char* kModule = "guaranty";
constexpr const char* kDatabase = "GuarantyDBase";
constexpr const char* kTable = "MessageTable";

// Hands a local-database request over at once; its reply status, or 1 when
// it could not be asked. The reply stays in m.
uint32_t askDatabase(Message* m) {
    // A Message that is still a request after the call carries no reply status, so it counts as
    // not asked.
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
    // The shape is checked in full before any field is read, so a damaged row is rejected instead
    // of being half used.
    if (ObjValDim(row) != 4 || ObjValQueryType(row, 0) != OV_OBJID ||
        ObjValQueryType(row, 1) != OV_TIME || ObjValQueryType(row, 2) != OV_UINT ||
        ObjValQueryType(row, 3) != OV_OBJVAL)
        return 1;
    ObjId* id = nullptr;
    TimeVal* t = nullptr;
    ObjValQueryObjId(row, 0, &id);
    ObjValQueryTime(row, 1, &t);
    ObjValQueryUInt(row, 2, count);
    ObjValQueryObjVal(row, 3, msg);
    if (id == nullptr || t == nullptr || *msg == nullptr) return 1;
    *agent = agentText(id);
    *seq = seqOf(*t);
    return 0;
}

}  // namespace

namespace {

Message* buildRequest(const char* to, uint32_t command) {
    Message* m = MessageRequestCreate(nullptr);
    if (m == nullptr) return nullptr;
    ObjId* owner = nullptr;
    UniquePtr<ObjId> ownerHeld;
    // ownerHeld frees the owner id on return and is filled only when the call succeeded.
    if (CreateModuleOwnerId(kModule, &owner) == 0) ownerHeld.reset(owner);
    UniquePtr<ObjId> own{ObjIdCreate(gdState().own.c_str())};
    (void)MessageRequestSetVersion(m, 1);
    (void)MessageRequestSetCommand(m, command);
    (void)MessageRequestSetOwner(m, owner);
    (void)MessageSetSecurityLvl(m, kSecurityMac);
    (void)MessageSetGuarantyLvl(m, kGuarantyNone);
    (void)MessageSetSource(m, own.get(), GetModule(kModule));
    (void)MessageSetDestination(m, own.get(), GetModule(to));
    return m;
}

// A request as buildRequest makes it, kept per adapter and command while the
// agent ids it holds stay: a copy costs a fraction of building one, and a
// request goes to the local database twice for every stored request.
struct Form {
    std::string to;
    uint32_t command = 0;
    std::string own;             // the layer's own agent
    UniquePtr<ObjId> agent;      // the local agent of the owner id
    UniquePtr<Message> request;  // value empty
};

// Returns the form's own Message, which the caller must copy and never change or free; it is
// replaced when the ids change. There is at most one form per adapter and command, because one is
// added only when the search finds none.
Message* formOf(const char* to, uint32_t command) {
    // Never destroyed: the heap the forms live on may be gone at exit.
    static auto& forms = *new std::vector<Form>;
    const std::string& own = gdState().own;
    const ObjId* agent = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    Form* form = nullptr;
    for (Form& f : forms)
        if (f.command == command && f.to == to) form = &f;
    // Both ids must match, and a missing local agent matches only a form built without one.
    if (form != nullptr && form->own == own &&
        ((agent == nullptr && !form->agent) ||
         (agent != nullptr && form->agent && ObjIdCmp(agent, form->agent.get()) == 0)))
        return form->request.get();
    if (form == nullptr) {
        forms.emplace_back();
        form = &forms.back();
        form->to = to;
        form->command = command;
    }
    form->own = own;
    form->agent.reset(nullptr);
    if (agent != nullptr) {
        form->agent.reset(ObjIdCreate(nullptr));
        // A failed copy leaves the agent empty, so the next call that has a local agent finds no
        // match and builds the request again instead of reusing one whose ids are unknown.
        if (form->agent && ObjIdCpy(form->agent.get(), agent) != 0) form->agent.reset(nullptr);
    }
    form->request.reset(buildRequest(to, command));
    return form->request.get();
}

}  // namespace

// The caller owns the result. value points at the list inside it, so it must not be used after the
// Message is freed; arguments are added by appending to it.
Message* GDModuleRequest(const char* to, uint32_t command, ObjVal** value) {
    const Message* form = to != nullptr ? formOf(to, command) : nullptr;
    if (form == nullptr) return nullptr;
    Message* m = _ObjValCreate();
    if (m == nullptr) return nullptr;
    ObjValCpy(m, form);
    if (value != nullptr) *value = MessageGetValue(m);
    return m;
}

namespace qor::gd {

int storeMessage(const std::string& agent, Seq seq, uint32_t count, Message* msg) {
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    const TimeVal t = timeOf(seq);
    return id ? DGSerStoreMsg(id.get(), &t, count, msg) : 1;
}

int removeMessage(const std::string& agent, Seq seq) {
    UniquePtr<ObjId> id{ObjIdCreate(agent.c_str())};
    const TimeVal t = timeOf(seq);
    return id ? DGSerRemoveMsg(id.get(), &t) : 1;
}

// Only a failed read of the table gives 1; a bad row is skipped so that it cannot keep the others
// from being reloaded.
int loadMessages(void (*fn)(const std::string&, Seq, uint32_t, Message*)) {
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
        // stored lies within rows, which is freed on return, so the Message handed on has to be a
        // copy.
        ObjValCpy(msg, stored);
        if (MessageCheckMessage(msg) != 0 || MessageGetType(msg) != kMessageRequest) {
            MessageDelete(msg);
            continue;
        }
        // msg passes to fn here; nothing in this loop frees it afterwards.
        fn(agent, seq, count, msg);
    }
    return 0;
}

int reloadStored(bool startup) {
    return loadMessages(startup ? GDRetransNewMessage : GDRetransMessage);
}

}  // namespace qor::gd

int DGSerStoreMsg(const ObjId* agent, const TimeVal* seq, uint32_t count, Message* msg) {
    ensureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{GDModuleRequest("localdatabase", kDbStore, &value)};
    if (!m) return 1;
    // The value becomes [[database, table], [[agent, seq, count, msg]]]: the path is a list of its
    // own, and the row sits in a list of rows.
    ObjVal* path = ObjValExpand(value);
    ObjVal* rows = ObjValExpand(value);
    ObjVal* row = rows != nullptr ? ObjValExpand(rows) : nullptr;
    // Testing row also covers rows, because row stays null when rows could not be made.
    if (path == nullptr || row == nullptr) return 1;
    ObjValGrowString(path, kDatabase);
    ObjValGrowString(path, kTable);
    ObjValGrowObjId(row, agent);
    ObjValGrowTime(row, seq);
    ObjValGrowUInt(row, count);
    ObjValGrowObjVal(row, msg);
    return static_cast<int>(askDatabase(m.get()));
}

int DGSerRemoveMsg(const ObjId* agent, const TimeVal* seq) {
    ensureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{GDModuleRequest("localdatabase", kDbErase, &value)};
    if (!m) return 1;
    // Unlike the store request, database and table stand directly in the value, followed by the
    // key: [database, table, [agent, seq]].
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
    ensureUp();
    ObjVal* value = nullptr;
    UniquePtr<Message> m{GDModuleRequest("localdatabase", kDbSelectAll, &value)};
    if (!m) return 1;
    ObjValGrowString(value, kDatabase);
    ObjValGrowString(value, kTable);
    ObjVal* key = ObjValExpand(value);
    // The key holds two empty lists in the places where an erase puts the agent and the sequence
    // number.
    if (key == nullptr || ObjValExpand(key) == nullptr || ObjValExpand(key) == nullptr) return 1;
    const uint32_t status = askDatabase(m.get());
    // On failure rows is left untouched, so a caller never takes an error reply's value for stored
    // rows.
    if (status != 0) return static_cast<int>(status);
    ObjValAppend(rows, MessageGetValue(m.get()));
    return 0;
}

int TraceBufferSize(const char* name, int line, size_t size, size_t* threshold) {
    // The caller keeps the threshold between calls. It doubles once per report, so with a
    // threshold of 100 a size of 100 reports and raises it to 200, and the list is then quiet
    // until it reaches 200. A null threshold turns the watch off.
    if (threshold == nullptr || size < *threshold) return 0;
    *threshold *= 2;
    QORTrace("%s(%d): size=%zu, next warning at size>%zu", name, line, size, *threshold);
    return 1;
}
