/*
 * Decides whether a request may pass, first from an answer flag in the adapter's permission
 * format, then from the message's security level. PermissionInit builds one handle on the
 * permission database, checks the access table and opens its files. Lookups share that handle:
 * they narrow it from database to table group to row and clear it when done. SessionCheck and
 * PermissionCheck read the same flag, but just the latter goes on to the level rules. After
 * PermissionExit the handle is null and a lookup finds no row.
 */
#include "agent/kernel/dispatch/perm.h"

#include <csignal>
#include <vector>

#include "agent/kernel/connect/peerfold.h"
#include "agent/kernel/message/requests.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/store/baselib.h"
#include "foundation/store/bootdicts.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"

using namespace qor;

namespace {

// Audience and severity follow the event number in a captured record: a plain-level refusal reads
// 21/5/4, a missing access table 12/4/16.
constexpr int kAudienceRefusal = 5;
constexpr unsigned kSeverityRefusal = 4;
constexpr int kAudienceIntegrity = 4;
constexpr unsigned kSeverityIntegrity = 16;

// The permission state: a handle on a local dictionary holding the
// permission database; null before PermissionInit succeeded.
Fire* g_handle = nullptr;
// The access tables, kept open while the state lives so a check does not
// open and close their files.
std::vector<QORIO*> g_open;

// A null id becomes an empty text, so a refusal can still be logged for a message without owner or
// source.
const char* textOf(ObjId* id) {
    return id != nullptr ? ObjIdTranslate(id) : "";
}

// A name that the module table does not know matches nothing, so the rule asking for it refuses.
bool isModule(const ObjId* id, const char* name) {
    const ObjId* module = GetModule(name);
    return id != nullptr && module != nullptr && ObjIdCmp(id, module) == 0;
}

// The tables (entries of atoms) of a table group.
std::vector<const char*> tablesOf(const ObjVal* group) {
    // The vector holds the name pointers themselves, not copies of the text. Entries without atoms
    // or without a name are skipped.
    std::vector<const char*> names;
    for (uint32_t i = 0; i < DictionaryDim(group); ++i) {
        const ObjVal* e = DictionaryQueryEntry(group, i);
        if (e != nullptr && FDDictionaryContainsAtoms(e) == 1 && DictionaryName(e) != nullptr)
            names.push_back(DictionaryName(e));
    }
    return names;
}

// The access table group selected in the state's handle, or null.
Fire* selectGroup(const char* table) {
    // The selection stays on the shared handle after the return; the caller has to end it with
    // FireClear.
    Fire* db = g_handle != nullptr ? FireSelectName(g_handle, kPermissionDatabase) : nullptr;
    return db != nullptr ? FireSelectName(db, table) : nullptr;
}

// The integrity check of an access table: 0, or 1 after logging the fault;
// at start-up the agent is then stopped in order.
int integrity(const char* table, bool startup) {
    auto fault = [&](long event, auto id, auto... params) {
        QOR_LOG(kLogModulePermissions, QOR_VERSION_KERNEL, kAudienceIntegrity, kSeverityIntegrity,
                event, id, params...);
        // The specific fault is logged before the fatal record. Once a SIGINT handler returns,
        // control comes back here, so the handle is still cleared and 1 returned.
        if (startup) {
            QOR_LOG(kLogModulePermissions, QOR_VERSION_KERNEL, kAudienceIntegrity,
                    kSeverityIntegrity, 20, ID_LOG_PERM_FATALERROR_LNG46);
            std::raise(SIGINT);
        }
        if (g_handle != nullptr) FireClear(g_handle);
        return 1;
    };
    if (g_handle == nullptr) return fault(10, ID_LOG_PERM_PANICNOSTART_LNG46);
    // Selected step by step rather than through selectGroup, so that a missing database (11) and a
    // missing table group (12) are logged as different events.
    Fire* db = FireSelectName(g_handle, kPermissionDatabase);
    if (db == nullptr) return fault(11, ID_LOG_PERM_PANICNODBASE_LNG46);
    Fire* group = FireSelectName(db, table);
    const std::vector<const char*> tables =
        group != nullptr ? tablesOf(FireGetDictionary(group)) : std::vector<const char*>{};
    // An absent group and a group without usable tables both end here, which also keeps front()
    // below off an empty vector.
    if (tables.empty()) return fault(12, ID_LOG_PERM_PANICNOTABLE_LNG46, table);
    // Its first record, in its first table.
    if (FireSelectName(group, tables.front()) == nullptr)
        return fault(13, ID_LOG_PERM_PANICEMPTYTABLE_LNG46, table);
    FireClear(g_handle);
    return 0;
}

// Needs a handle that is not null, as FireClear is called without a test; PermissionInit calls
// this after a passed integrity check. A table that does not open is left out.
void keepTablesOpen() {
    Fire* group = selectGroup(kAccessTable);
    if (group != nullptr)
        for (const char* name : tablesOf(FireGetDictionary(group)))
            if (QORIO* t = DBOpen(name)) g_open.push_back(t);
    FireClear(g_handle);
}

bool hasRow(ObjId* destination, ObjId* sourceAgent, ObjId* sourceAdapter) {
    if (g_handle == nullptr || destination == nullptr || sourceAgent == nullptr ||
        sourceAdapter == nullptr)
        return false;
    // The key order must be that of the stored rows: destination adapter, source agent, source
    // adapter. Swapping two ids would look for a different row.
    UniquePtr<ObjVal> key{_ObjValCreate()};
    if (!key) return false;
    ObjValGrowObjId(key.get(), destination);
    ObjValGrowObjId(key.get(), sourceAgent);
    ObjValGrowObjId(key.get(), sourceAdapter);
    Fire* group = selectGroup(kAccessTable);
    const bool found = group != nullptr && FireSelectKey(group, key.get()) != nullptr;
    FireClear(g_handle);
    return found;
}

// The access rules by security level.
int checkInternal(ObjVal* format, Message* request) {
    ObjId *srcAgent = nullptr, *srcAdapter = nullptr, *dstAgent = nullptr, *dstAdapter = nullptr;
    MessageGetSource(request, &srcAgent, &srcAdapter);
    MessageGetDestination(request, &dstAgent, &dstAdapter);
    ObjId* owner = MessageRequestGetOwner(request);
    const uint32_t level = MessageGetSecurityLvl(request);

    // Class and rights end up in log records and do not influence the decision. The type is tested
    // before the value is read, so an unexpected element gives an empty text or 0.
    const ObjValItem* cls = ObjValQueryVal(format, 0);
    const ObjValItem* rights = ObjValQueryVal(format, 2);
    const char* classText =
        cls != nullptr && cls->type == OV_OBJID ? textOf(static_cast<ObjId*>(cls->v.p)) : "";
    const int rightsValue =
        rights != nullptr && rights->type == OV_UINT ? static_cast<int>(rights->v.u) : 0;
    // One record per refusal would let one agent's flood of requests
    // rewrite the whole log: refusals are folded per kind and source agent.
    auto refuse = [&](long event, auto id, auto... params) {
        // Folding suppresses the record alone: the result is 0 whether or not it is logged.
        if (PeerEventAllowed(kLogModulePermissions, event, textOf(srcAgent)))
            QOR_LOG(kLogModulePermissions, QOR_VERSION_KERNEL, kAudienceRefusal, kSeverityRefusal,
                    event, id, params...);
        return 0;
    };

    switch (level) {
        case kSecurityPlain:
            // The source is not consulted at this level; the destination adapter alone decides.
            if (isModule(dstAdapter, "Local Certificate Manager") ||
                isModule(dstAdapter, "Certificate Authority"))
                return 1;
            return refuse(21, ID_LOG_PERM_FAKE_LNG46, textOf(owner), textOf(srcAdapter),
                          textOf(srcAgent), rightsValue, classText, textOf(dstAdapter));
        case kSecurityMac:
        case kSecurityEncrypted:
        case kSecuritySigned: {
            const ObjId* local = BaselibGetAgent(BASELIB_LOCAL_AGENT);
            // Comes before the table lookup, so requests of the local agent pass even when the
            // access table is empty or missing.
            if (srcAgent != nullptr && local != nullptr && ObjIdCmp(srcAgent, local) == 0) return 1;
            // After a miss the table itself is checked, to tell a missing row from a broken table.
            // An emptied table gives event 13 and then 14, an intact one just 14; the request is
            // refused either way.
            if (hasRow(dstAdapter, srcAgent, srcAdapter)) return 1;
            (void)integrity(kAccessTable, false);
            return refuse(14, ID_LOG_PERM_UNTRUSTEDADAPT_LNG46, textOf(owner), textOf(srcAdapter),
                          textOf(srcAgent), rightsValue, "test", classText, textOf(dstAdapter));
        }
        case kSecurityRefresh:
            if (isModule(dstAdapter, "LocalKeyExchangeAdapter")) return 1;
            return refuse(22, ID_LOG_PERM_ILLEGAL_CLASSIFIED_LNG46, textOf(owner),
                          textOf(srcAdapter), textOf(srcAgent), textOf(dstAdapter));
        default:
            // Applies to the local agent as well: level 3 from it is refused.
            return refuse(23, ID_LOG_PERM_UNSUPPORTED_SECLEVEL_LNG46, static_cast<int>(level),
                          textOf(owner), textOf(srcAdapter), textOf(srcAgent), textOf(dstAdapter));
    }
}

// The format's answer flag: 0 lets the rules decide; absent when the format
// has not four elements.
bool flagged(const ObjVal* format, uint32_t* flag) {
    // On false the flag is not written, so callers must preset it; both start with 0.
    if (ObjValDim(format) != 4) return false;
    const ObjValItem* it = ObjValQueryVal(format, 3);
    *flag = it->type == OV_UINT ? it->v.u : 0xFFFFFFFF;  // no number refuses
    return true;
}

}  // namespace

int SessionCheck(ObjVal* format) {
    uint32_t flag = 0;
    // A fourth element that is no number passes here, since 0xFFFFFFFF is not 21, and is refused
    // later by PermissionCheck.
    return flagged(format, &flag) && flag == kReplySessionRefused ? 0 : 1;
}

int PermissionCheck(ObjVal* format, Message* request) {
    uint32_t flag = 0;
    // The flag can refuse but not grant: 0 or no flag still leads to the level rules. This refusal
    // is not logged.
    if (flagged(format, &flag) && flag != 0) return 0;
    return checkInternal(format, request);
}

int PermissionInAgentAccess(ObjId* destination, ObjId* sourceAgent, ObjId* sourceAdapter) {
    return hasRow(destination, sourceAgent, sourceAdapter) ? 1 : 0;
}

int PermissionInit() {
    (void)PermissionExit();
    UniquePtr<Fire> boot{DictsOpen()};
    UniquePtr<ObjVal> local{DictionaryCreate(kLocalDbDescription)};
    UniquePtr<ObjId> dictsKey{ObjIdCreate(kPermissionDictsKey)};
    UniquePtr<ObjVal> key{_ObjValCreate()};
    if (key && dictsKey) ObjValGrowObjId(key.get(), dictsKey.get());
    Fire* entry = boot && local && key ? FireSelectKey(boot.get(), key.get()) : nullptr;
    const ObjVal* record = FireCollect(entry);
    // The description is the last element of the record, so a record of one element yields index
    // 0.
    const ObjVal* description =
        ObjValDim(record) > 0 ? ItemList(record, ObjValDim(record) - 1) : nullptr;
    if (description == nullptr) {
        QOR_LOG(kLogModulePermissions, QOR_VERSION_KERNEL, 6, 32, 9,
                ID_LOG_PERM_NODICTSDBASE_LNG46);
        std::raise(SIGINT);
        return -1;
    }
    // An invalid description is left out: the check below then finds no
    // database.
    (void)DictionaryAddValidEntry(local.get(), description);
    UniquePtr<Fire> handle{FireCreate()};
    // Ownership moves to g_handle just when the dictionary was accepted. Otherwise the handle is
    // freed on return, g_handle stays null and the check below logs event 10.
    if (handle && FireSetDictionary(handle.get(), local.get()) == 0) g_handle = handle.release();
    boot.reset();
    if (integrity(kAccessTable, true) == 0) keepTablesOpen();
    return 0;
}

int PermissionExit() {
    // Clearing the list and the pointer makes a repeated call harmless, which PermissionInit
    // relies on when it starts with this one.
    for (QORIO* t : g_open) DBClose(t);
    g_open.clear();
    if (g_handle != nullptr) FireFree(g_handle);
    g_handle = nullptr;
    return 0;
}
