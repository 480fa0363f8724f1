/*
 * Turns a fixed table of named rows into identifier objects and composes longer ids from them. The
 * first lookup builds one id per row, registers the reverse translator and sets an exit hook that
 * frees the ids; later lookups hand out the same objects. Owner and class ids start from a
 * constant prefix and append the looked-up id component by component.
 */
#include "foundation/store/modid.h"

#include <cstdlib>
#include <cstring>

#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"

namespace {

struct ModuleRow {
    const char* name;
    int32_t number;
    const char* prefix;
};

// Kept in this order: lookups and translation take the first matching row.
constexpr ModuleRow allAdapters[MODULE_COUNT] = {
    {"dispatch", 1, "1.2.3"},
    {"control", 2, "1.2.3"},
    {"encryption", 3, "1.2.3"},
    {"route", 4, "1.2.3"},
    {"tcpconn", 5, "1.2.3"},
    {"beep", 6, "1.2.3"},
    {"gui", 7, "1.2.3"},
    {"dbase", 8, "1.2.3"},
    {"localdatabase", 17, "1.2.3"},
    {"timer", 9, "1.2.3"},
    {"passw", 10, "1.2.3"},
    {"localservicelevel", 11, "1.2.3"},
    {"globalservicelevel", 12, "1.2.3"},
    {"userinterface", 13, "1.2.3"},
    {"logadapter", 14, "1.2.3"},
    {"logcollector", 15, "1.2.3"},
    {"worm", 16, "1.2.3"},
    {"ipc", 18, "1.2.3"},
    {"ipcworm", 16, "1.2.3"},
    {"AuditVigilor", 20, "1.2.4"},
    {"LocalKeyExchangeAdapter", 21, "1.2.3"},
    {"guaranty", 22, "1.2.3"},
    {"AuditController", 23, "1.2.4"},
    {"ovusrverd", 24, "1.2.4"},
    {"FileTransfer", 25, "1.2.3"},
    {"Local Certificate Manager", 26, "1.2.3"},
    {"Certificate Authority", 27, "1.2.3"},
    {"Remote Procedure Call", 28, "1.2.3"},
    {"Internal Audit Vigilor", 20, "1.2.3"},
    {"Plox", 29, "1.2.4"},
    {"Realtime Mapper", 30, "1.2.4"},
    {"Quenza", 31, "1.2.4"},
    {"Realtime Splitter", 32, "1.2.4"},
};

// Slot i belongs to allAdapters[i]. A slot is null before the build, after the exit hook, or when
// its row's id could not be made, in which case GetModule answers as for an unknown name.
ObjId* moduleIds[MODULE_COUNT];
bool built = false;

void freeModuleIds() {
    for (ObjId*& id : moduleIds) {
        if (id) ObjIdDelete(id);
        id = nullptr;
    }
    built = false;
}

ObjId* buildId(const ModuleRow& row) {
    ObjId* id = ObjIdCreate(row.prefix);
    if (id && ObjIdAppend(id, row.number) != 0) {
        ObjIdDelete(id);
        id = nullptr;
    }
    return id;
}

void buildModuleIds() {
    if (built) return;
    // Outlives built: a lookup after freeModuleIds builds the ids again but does not register a
    // second exit hook.
    static bool exitHookSet = false;
    for (int i = 0; i < MODULE_COUNT; ++i) moduleIds[i] = buildId(allAdapters[i]);
    built = true;
    ObjIdAddTranslator(GetModuleTranslator);
    if (!exitHookSet) {
        exitHookSet = true;
        std::atexit(freeModuleIds);
    }
}

// Appends every component of from to id; false when memory runs out.
bool appendAll(ObjId* id, const ObjId* from) {
    // from must not be id itself: its length is read again on each round and would grow with every
    // append.
    for (uint32_t i = 0; i < ObjIdLength(from); ++i) {
        int32_t c = 0;
        ObjIdGetField(from, i, &c);
        if (ObjIdAppend(id, c) != 0) return false;
    }
    return true;
}

}  // namespace

ObjId* GetModule(const char* name) {
    buildModuleIds();
    if (!name) return nullptr;
    for (int i = 0; i < MODULE_COUNT; ++i)
        if (std::strcmp(allAdapters[i].name, name) == 0) return moduleIds[i];
    return nullptr;
}

// Works from the row texts alone, so it answers even after the ids were freed
// at exit.
char* GetModuleTranslator(ObjId* id) {
    if (!id || ObjIdLength(id) != 4) return nullptr;
    int32_t c[4];
    for (uint32_t i = 0; i < 4; ++i) ObjIdGetField(id, i, &c[i]);
    if (c[0] != 1 || c[1] != 2) return nullptr;
    for (const ModuleRow& row : allAdapters) {
        // Index 4 is the single digit of the third component: '4' - '0' gives 4. A prefix of
        // another shape would break this and the fixed 1.2 check above.
        const int32_t third = row.prefix[4] - '0';  // "1.2.3" or "1.2.4"
        if (c[2] == third && c[3] == row.number) return qor_strdup(row.name);
    }
    return nullptr;
}

// Built by appending components, so agent ids of any length give the whole
// owner id.
int CreateModuleOwnerId(const char* name, ObjId** id) {
    if (!id) return 1;
    *id = nullptr;
    const ObjId* module = GetModule(name);
    if (!module) return 1;
    ObjId* owner = ObjIdCreate("2.1.1");
    if (!owner) return 1;
    const ObjId* agent = BaselibGetAgent(0);
    if ((agent && !appendAll(owner, agent)) || !appendAll(owner, module)) {
        ObjIdDelete(owner);
        return 1;
    }
    *id = owner;
    return 0;
}

int GetModuleObjClass(const char* name, ObjId* id) {
    const ObjId* module = GetModule(name);
    if (!module || !id) return 1;
    // Cleared only once the name is known, so a refusal keeps the old id; a failed append below
    // does not.
    ObjIdClear(id);
    if (ObjIdAppend(id, 3) != 0 || ObjIdAppend(id, 2) != 0 || !appendAll(id, module)) return 1;
    return 0;
}
