/*
 * Builds a request to the local-database adapter, sends it synchronously and hands back the reply
 * status. A select or store fills the value list that requestForm gives out, then passes the
 * message to send, which owns it from there. Byte strings are overwritten before the message is
 * freed, so no key bytes stay behind in released memory.
 */
#include "agent/kernel/services/dbrequest.h"

#include <cstring>

#include "agent/kernel/dispatch/dispatch.h"
#include "agent/kernel/message/requests.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"

using namespace qor;

namespace {

Message* requestForm(const DbTable& at, uint32_t command, ObjVal** value) {
    Message* m =
        NewModuleRequest(at.module, command, kSecuritySigned, BaselibGetAgent(BASELIB_LOCAL_AGENT),
                         GetModule("localdatabase"), value);
    if (m != nullptr) (void)MessageSetGuarantyLvl(m, kGuarantyMinimal);
    return m;
}

// Sends m synchronously and frees it, wiped; the reply status.
uint32_t send(ObjVal* adapter, Message* m, ObjVal* out) {
    // Stays in force when the message has not become a reply; the message type decides this, not
    // the dispatch result.
    uint32_t status = kReplyFailure;
    (void)DispatchRequestDirect(adapter, m);
    if (MessageGetType(m) == kMessageReply) {
        status = MessageReplyGetStatus(m);
        // The copy must come before the wipe below, which would otherwise hand out zeroed bytes.
        // Wiping the copy in out is left to the caller.
        if (out != nullptr && status == kReplyOk) ObjValCpy(out, MessageGetValue(m));
    }
    WipeOctstrs(m);
    MessageDelete(m);
    return status;
}

}  // namespace

void qor::WipeOctstrs(ObjVal* list) {
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        const int32_t type = ObjValQueryType(list, i);
        if (type == OV_OBJVAL) {
            WipeOctstrs(ItemList(list, i));
        } else if (type == OV_OCTSTR) {
            // Only the bytes are cleared; the length and the list's structure stay, so the list
            // can still be walked and freed.
            auto* o = static_cast<Octstr*>(list->items[i].v.p);
            if (o != nullptr && o->data != nullptr && o->length > 0)
                explicit_bzero(o->data, static_cast<size_t>(o->length));
        }
    }
}

uint32_t qor::DbTableSelect(ObjVal* adapter, const DbTable& at, uint32_t command,
                            const ObjVal* selection, ObjVal* out) {
    ObjVal* value = nullptr;
    Message* m = requestForm(at, command, &value);
    if (m == nullptr) return kReplyFailure;
    // Here the names are direct items of the value, while a store nests them in a list of their
    // own.
    ObjValGrowString(value, at.database);
    ObjValGrowString(value, at.table);
    ObjValGrowObjVal(value, selection);
    return send(adapter, m, out);
}

uint32_t qor::DbTableStore(ObjVal* adapter, const DbTable& at, const ObjVal* rows) {
    ObjVal* value = nullptr;
    Message* m = requestForm(at, kDbStore, &value);
    if (m == nullptr) return kReplyFailure;
    ObjVal* path = ObjValExpand(value);
    ObjValGrowString(path, at.database);
    ObjValGrowString(path, at.table);
    ObjValGrowObjVal(value, rows);
    return send(adapter, m, nullptr);
}
