/*
 * Keeps the process's registry of chunk tool implementations and the instances made from them. The
 * registry is a linked list of entries, one per name, and each entry heads the list of its own
 * instances. Creating an instance looks up the entry, runs the implementation's Create on a new
 * state list and links the instance only when that succeeds. Deleting one instance, unregistering
 * a name and closing the registry all run the implementation's Delete before the state is freed.
 * ZctChunkToolInit has to come first, since without a registry no name can be registered or found.
 */
#include "tools/zefa/zctconf.h"

#include <cstring>

#include "foundation/runtime/qormem.h"

// Name points at the entry's text and is not owned here, so an instance must not outlive its
// entry; deleteEntry therefore frees the name last.
struct ZctChunkTool {
    const char* name;  // the entry's copy
    const ZctChunkToolImpl* impl;
    ObjVal* state;
    ZctChunkTool* next;  // next instance of the same implementation
};

namespace {

struct Entry {
    char* name;
    const ZctChunkToolImpl* impl;
    ZctChunkTool* instances;  // newest first
    Entry* next;
};

struct Registry {
    Entry* entries;  // newest first
};

Registry* g_registry = nullptr;

Entry* ZctHideRegistryFindEntry(const char* name) {
    if (g_registry == nullptr || name == nullptr) return nullptr;
    for (Entry* e = g_registry->entries; e != nullptr; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

void ZctHideRegistryAddInstance(Entry* e, ZctChunkTool* tool) {
    tool->next = e->instances;
    e->instances = tool;
}

// Unlinks the instance from whichever entry holds it; false when none does.
bool ZctHideRegistryRemoveInstance(ZctChunkTool* tool) {
    // An instance has no pointer back to its entry, so every entry is searched. The link variable
    // is the address of the pointer that leads to the instance, which lets the head and a middle
    // element be unlinked alike.
    if (g_registry == nullptr) return false;
    for (Entry* e = g_registry->entries; e != nullptr; e = e->next)
        for (ZctChunkTool** link = &e->instances; *link != nullptr; link = &(*link)->next)
            if (*link == tool) {
                *link = tool->next;
                tool->next = nullptr;
                return true;
            }
    return false;
}

int callDelete(ZctChunkTool* tool, ObjVal* properties) {
    return tool->impl->Delete != nullptr ? tool->impl->Delete(tool->state, properties) : 0;
}

void ZctHideChunkToolDelete(ZctChunkTool* tool) {
    _ObjValDelete(tool->state);
    delete tool;
}

// Deletes the entry's instances through their Delete, then the entry.
void deleteEntry(Entry* e) {
    while (ZctChunkTool* tool = e->instances) {
        // The instance leaves the list before its Delete runs, so the loop can simply take the
        // head again until none is left.
        e->instances = tool->next;
        qor::UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)callDelete(tool, none.get());
        ZctHideChunkToolDelete(tool);
    }
    QOR_FREE(e->name);
    delete e;
}

}  // namespace

int ZctChunkToolInit() {
    if (g_registry != nullptr) return ZCT_OK;
    g_registry = new Registry{nullptr};
    return ZCT_OK;
}

void ZctChunkToolExit() {
    if (g_registry == nullptr) return;
    while (Entry* e = g_registry->entries) {
        g_registry->entries = e->next;
        deleteEntry(e);
    }
    delete g_registry;
    g_registry = nullptr;
}

int ZctChunkToolRegisterImpl(const char* name, const ZctChunkToolImpl* table) {
    if (g_registry == nullptr || name == nullptr) return ZCT_REGISTER_NOMEMORY;
    if (ZctHideRegistryFindEntry(name) != nullptr) return ZCT_REGISTER_TAKEN;
    // The copy of the name is checked only after the entry is made; until then the entry is not
    // linked, so dropping it leaves the registry unchanged.
    auto* e = new Entry{qor_strdup(name), table, nullptr, g_registry->entries};
    if (e->name == nullptr) {
        delete e;
        return ZCT_REGISTER_NOMEMORY;
    }
    g_registry->entries = e;
    return ZCT_OK;
}

int ZctChunkToolUnRegisterImpl(const char* name) {
    if (g_registry == nullptr || name == nullptr) return ZCT_UNREGISTER_UNKNOWN;
    for (Entry** link = &g_registry->entries; *link != nullptr; link = &(*link)->next) {
        Entry* e = *link;
        if (std::strcmp(e->name, name) == 0) {
            *link = e->next;
            // The entry is unlinked already, so its name can no longer be found while the
            // instances are being deleted.
            deleteEntry(e);
            return ZCT_OK;
        }
    }
    return ZCT_UNREGISTER_UNKNOWN;
}

int ZctChunkToolCreate(const char* name, ObjVal* properties, ZctChunkTool** out) {
    if (out == nullptr) return ZCT_CREATE_NOIMPL;
    *out = nullptr;
    Entry* e = ZctHideRegistryFindEntry(name);
    if (e == nullptr || e->impl == nullptr) return ZCT_CREATE_NOIMPL;
    auto* tool = new ZctChunkTool{e->name, e->impl, _ObjValCreate(), nullptr};
    if (tool->state == nullptr) {
        delete tool;
        return ZCT_CREATE_NOMEMORY;
    }
    // After a failed Create the state is freed but the implementation's Delete is not called, so
    // Create itself has to release whatever it holds outside the state.
    if (e->impl->Create != nullptr && e->impl->Create(tool->state, properties) != 0) {
        ZctHideChunkToolDelete(tool);
        return ZCT_CREATE_FAILED;
    }
    ZctHideRegistryAddInstance(e, tool);
    *out = tool;
    return ZCT_OK;
}

int ZctChunkToolDelete(ZctChunkTool* tool, ObjVal* properties) {
    if (tool == nullptr) return ZCT_OK;
    (void)ZctHideRegistryRemoveInstance(tool);
    // Delete still needs the state, so it runs before the instance is freed; its result is only
    // kept for the return code.
    const int rc = callDelete(tool, properties);
    ZctHideChunkToolDelete(tool);
    return rc != 0 ? ZCT_DELETE_FAILED : ZCT_OK;
}

const char* ZctChunkToolName(const ZctChunkTool* tool) {
    return tool != nullptr ? tool->name : nullptr;
}

ObjVal* ZctChunkToolState(ZctChunkTool* tool) {
    return tool != nullptr ? tool->state : nullptr;
}

const ZctChunkToolImpl* ZctChunkToolTable(const ZctChunkTool* tool) {
    return tool != nullptr ? tool->impl : nullptr;
}
