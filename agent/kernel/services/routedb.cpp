// The route adapter's table requests to the local database.
#include <cstring>
#include <string>

#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/routeser.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"

using namespace qor;

namespace {

constexpr const char* kDatabase = "routedbase";
constexpr const char* kVersion = "0.1.36.0";

// A request to the local database about the route tables, or null.
Message* dbRequest(uint32_t command, UniquePtr<ObjVal> value) {
    // Points at the new message's value list, which is filled last, once nothing can fail any
    // more.
    ObjVal* slot = nullptr;
    UniquePtr<Message> m{MessageRequestCreate(&slot)};
    ObjId* owner = nullptr;
    if (m == nullptr || slot == nullptr || value == nullptr ||
        CreateModuleOwnerId("route", &owner) != 0)
        return nullptr;
    // The owner id is ours to free; holding it now covers the early return below as well as the
    // normal end.
    UniquePtr<ObjId> ownerHeld{owner};
    ObjId* self = BaselibGetAgent(0);
    ObjId* database = GetModule("localdatabase");
    ObjId* route = GetModule("route");
    if (self == nullptr || database == nullptr) return nullptr;
    (void)MessageRequestSetVersion(m.get(), 1);
    (void)MessageRequestSetCommand(m.get(), command);
    (void)MessageRequestSetOwner(m.get(), owner);
    (void)MessageSetSource(m.get(), self, route);
    (void)MessageSetDestination(m.get(), self, database);
    (void)MessageSetSecurityLvl(m.get(), kSecurityMac);
    (void)MessageSetGuarantyLvl(m.get(), kGuarantyNone);
    // The message gets its own copy of the elements; value is freed on return, and also when null
    // is returned.
    ObjValCpy(slot, value.get());
    return m.release();
}

// Sends the request and gives the reply status (1 when it could not go).
uint32_t ask(ObjVal* adapter, Message* m) {
    // Lets callers pass the result of dbRequest on without testing it.
    if (m == nullptr) return 1;
    // A nonzero dispatch result is overruled when the message has become a reply (type 2): its
    // status then says more. The message stays the caller's, who may read rows from it.
    if (DispatchRequestDirect(adapter, m) != 0 && MessageGetType(m) != 2) return 1;
    return MessageGetType(m) == 2 ? MessageReplyGetStatus(m) : 1;
}

// Gives [STRING database, STRING table]. Select and erase append their pattern to this list; a
// store nests it as the first item.
UniquePtr<ObjVal> pathOf(const char* table) {
    UniquePtr<ObjVal> path{_ObjValCreate()};
    ObjValGrowString(path.get(), kDatabase);
    ObjValGrowString(path.get(), table);
    return path;
}

// Every row of a table to fn; a failure is logged only when asked to.
int iterate(ObjVal* adapter, const char* table, void (*fn)(ObjVal* row, void* arg), void* arg,
            bool logFailure) {
    UniquePtr<ObjVal> value{pathOf(table)};
    // A pattern matches tables of as many key fields as it has items: the
    // aliases are keyed by both of theirs.
    UniquePtr<ObjVal> any{_ObjValCreate()};
    UniquePtr<ObjVal> empty{_ObjValCreate()};
    // For "routetable" the value becomes [database, table, [[], []]], for any other table
    // [database, table, [[]]]. An empty item puts no condition on its key field, so every row is
    // selected.
    const int keys = std::strcmp(table, "routetable") == 0 ? 2 : 1;
    for (int i = 0; i < keys; ++i) ObjValGrowObjVal(any.get(), empty.get());
    ObjValGrowObjVal(value.get(), any.get());
    UniquePtr<Message> m{dbRequest(kDbSelectAll, std::move(value))};
    const uint32_t status = ask(adapter, m.get());
    // A failed select returns before fn has seen a row, so callers never act on part of a table
    // because of it.
    if (status != 0) {
        QORTrace("RouteSer: Iterated %s (%d)", table, static_cast<int>(status));
        if (logFailure)
            QOR_LOG(kLogModuleRoute, kVersion, 6, 8, kRouteSerIterateFailed,
                    ID_LOG_ROUTESER_ROUTECONFIGERR_FMTERROR_LNG39, table,
                    std::to_string(status).c_str());
        return 1;
    }
    // The rows belong to the reply held by m, which is freed on return; fn must copy whatever it
    // wants to keep.
    ObjVal* rows = MessageGetValue(m.get());
    const uint32_t n = ObjValDim(rows);
    QORTrace("RouteSer: Iterated %s (%d)", table, static_cast<int>(n));
    for (uint32_t i = 0; i < n; ++i) {
        ObjVal* row = nullptr;
        // Items that are not lists are skipped, so fn may run fewer times than the count traced
        // above. An empty table is a success without calls.
        if (ObjValQueryType(rows, i) != OV_OBJVAL) continue;
        ObjValQueryObjVal(rows, i, &row);
        if (fn != nullptr && row != nullptr) fn(row, arg);
    }
    return 0;
}

// State of one search through iterate; row is borrowed from the caller and must outlive the
// search.
struct Lookup {
    const ObjVal* row;
    bool found;
};

// The callback cannot stop the iteration, so after a hit it merely skips further comparisons. The
// whole row is compared: one with the same key but another value in some other field is no match
// and will be stored.
void matchRow(ObjVal* stored, void* arg) {
    auto* look = static_cast<Lookup*>(arg);
    if (!look->found && ObjValCmp(stored, look->row) == 0) look->found = true;
}

}  // namespace

int RouteDBTableIterate(ObjVal* adapter, const char* table, void (*fn)(ObjVal* row, void* arg),
                        void* arg) {
    return iterate(adapter, table, fn, arg, true);
}

int RouteDBRecordCreate(ObjVal* adapter, const char* table, const ObjVal* row) {
    // The start-up table adds the same routes at every start: a row stored
    // as it stands already is not written again (the store would keep every
    // copy).
    Lookup look{row, false};
    // Reads the whole table for each new row. If that read fails, the store is tried anyway and
    // the failed read is only traced, since a failing store logs its own error.
    if (iterate(adapter, table, matchRow, &look, false) == 0 && look.found) {
        QORTrace("RouteSer: Record in %s stored already", table);
        return 0;
    }
    UniquePtr<ObjVal> value{_ObjValCreate()};
    // The temporary path is freed at the end of this statement; the value list keeps a copy.
    ObjValGrowObjVal(value.get(), pathOf(table).get());
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    // The store takes a list of rows, so the single row is wrapped: the value is [[database,
    // table], [row]].
    ObjValGrowObjVal(rows.get(), row);
    ObjValGrowObjVal(value.get(), rows.get());
    UniquePtr<Message> m{dbRequest(kDbStore, std::move(value))};
    const uint32_t status = ask(adapter, m.get());
    if (status != 0) {
        QORTrace("RouteSer: Creating Record in %s has failed with %d", table,
                 static_cast<int>(status));
        const std::string what = ObjValToString(row);
        QOR_LOG(kLogModuleRoute, kVersion, 6, 8, kRouteSerCreateFailed,
                ID_LOG_ROUTESER_ROUTENOTINSERTED_LNG39, what.c_str(), table, kDatabase,
                std::to_string(status).c_str());
        return 1;
    }
    QORTrace("RouteSer: Created Record in %s", table);
    return 0;
}

// The pattern needs as many items as the table has key fields, as in iterate: two for
// "routetable", one for the others. It follows the two names directly, giving [database, table,
// pattern].
int RouteDBRecordDelete(ObjVal* adapter, const char* table, const ObjVal* pattern) {
    UniquePtr<ObjVal> value{pathOf(table)};
    ObjValGrowObjVal(value.get(), pattern);
    UniquePtr<Message> m{dbRequest(kDbErase, std::move(value))};
    const uint32_t status = ask(adapter, m.get());
    if (status != 0) {
        QORTrace("RouteSer: Delete Record in %s has failed with %d", table,
                 static_cast<int>(status));
        // Table and pattern are joined because this log entry is given a single text; the status
        // appears only in the trace.
        const std::string what = std::string(table) + " " + ObjValToString(pattern);
        QOR_LOG(kLogModuleRoute, kVersion, 6, 8, kRouteSerDeleteFailed,
                ID_LOG_ROUTESER_ROUTEREMOVEFAILED_LNG39, what.c_str());
        return 1;
    }
    QORTrace("RouteSer: Deleted Record in %s", table);
    return 0;
}
