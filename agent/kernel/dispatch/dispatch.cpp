/*
 * Routes messages between installed adapters and the delivery functions set through DispatchSetup.
 * Outgoing messages get the local agent and the sending adapter's id as their source and then go
 * to the matching slot. Incoming ones are matched by destination id against the adapter table, and
 * the adapter's class method is called by index. A request goes either straight to the adapter's
 * request method or to its permission method; DispatchPermission does the checks and then delivers
 * or refuses. The table, the slots, the check functions and a sorted key/value list are shared by
 * the whole unit until DispatchExit clears them.
 */
#include "agent/kernel/dispatch/dispatch.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"

using namespace qor;

const char* const qor::kAdapterMethodNames[kAdapterSlotCount] = {
    "init", "exit", "request", "req_direct", "reply", "permission"};

namespace {

constexpr int kAudience = 4;

// Management keys.
constexpr const char* kKeyLocalAgent = "1.1.3.2.1.1";
constexpr const char* kKeyRequestCount = "1.1.3.2.2.1";
constexpr const char* kKeyInstancePrefix = "1.1.2.2.1";

// Both members are the entry's own copies, so pointers handed out by DispatchGetAdapter and
// DispatchGetAdapterId end with the entry.
struct Installed {
    UniquePtr<ObjId> id;
    UniquePtr<ObjVal> object;
};

// The adapter table exists from the first install to the removal of its last
// entry. Objects are heap lists, so their addresses (their identity) stay
// put while entries move.
std::vector<Installed>* g_table = nullptr;
DispatchSlot g_slotRequest = nullptr;
DispatchSlot g_slotRequestDirect = nullptr;
DispatchSlot g_slotReply = nullptr;
SessionCheckFn g_sessionCheck = nullptr;
PermissionCheckFn g_permissionCheck = nullptr;
MibList* g_mib = nullptr;
// Points into g_mib to save a search per request, so it must be reset whenever that list is freed.
MibEntry* g_counter = nullptr;

// The caller owns the copy. A failed ObjIdCpy frees the new id, so the result is a complete copy
// or null.
ObjId* copyId(const ObjId* id) {
    ObjId* copy = ObjIdCreate(nullptr);
    if (copy != nullptr && ObjIdCpy(copy, id) != 0) {
        ObjIdDelete(copy);
        copy = nullptr;
    }
    return copy;
}

// The text log records use for an id (translation caches it in the id).
std::string nameOf(const ObjId* id) {
    return id != nullptr ? ObjIdTranslate(const_cast<ObjId*>(id)) : "<null>";
}

void callEntry(ObjVal* adapter, AdapterSlot slot, ObjVal* arg) {
    (void)ObjValCallMethod(adapter, slot, arg);
}

// Compares addresses, not ids or contents. The index holds only until the table next changes, and
// even a lookup through DispatchGetAdapter can reorder it.
long indexOfObject(const ObjVal* object) {
    if (g_table == nullptr) return -1;
    for (size_t i = 0; i < g_table->size(); ++i)
        if ((*g_table)[i].object.get() == object) return static_cast<long>(i);
    return -1;
}

ObjId* localAgent() {
    return BaselibGetAgent(BASELIB_LOCAL_AGENT);
}

// Looks the entry up on first use, so counting works without DispatchInit. An empty value starts
// at 0, and a first item that is not a UINT is left alone.
void countRequest() {
    if (g_counter == nullptr) {
        UniquePtr<ObjId> key{ObjIdCreate(kKeyRequestCount)};
        g_counter = key ? MSFindCreate(DispatchGetMibList(), key.get()) : nullptr;
        if (g_counter == nullptr) return;
    }
    ObjVal* value = g_counter->value;
    if (ObjValDim(value) == 0) ObjValGrowUInt(value, 0);
    if (ObjValQueryType(value, 0) == OV_UINT) ++value->items[0].v.u;
}

// The source is set before the slot function sees the message; an adapter that is not in the table
// gives a null id. With an empty slot the message is not freed here.
int sendOut(ObjVal* adapter, Message* message, DispatchSlot slot) {
    MessageSetSource(message, localAgent(), DispatchGetAdapterId(adapter));
    return slot != nullptr ? slot(message) : kDeliveryTooLarge;
}

// Answers a request that will not reach its adapter. The message path owns
// it: when the reply slot does not take it, it goes here.
void refuse(Message* request, uint32_t status) {
    // The order of the tests matters: the request must have become a reply before the slot gets
    // it, and only a 0 from the slot means it was taken. After refuse the caller must not touch
    // the message.
    if (MessageRequest2Reply(request, status, nullptr) != 0 || g_slotReply == nullptr ||
        g_slotReply(request) != 0)
        MessageDelete(request);
}

// Module owner ids are 2.1.1.<agent>.<module>, the module id four components.
constexpr uint32_t kOwnerPrefix = 3;
constexpr uint32_t kModuleLength = 4;

bool ownerAgentIs(const ObjId* owner, const ObjId* agent) {
    const uint32_t length = ObjIdLength(owner);
    const uint32_t agentLength = ObjIdLength(agent);
    // For an agent id of 3 components the owner must have exactly 3 + 3 + 4 = 10. This also keeps
    // the component reads below within the owner's length.
    if (agentLength == 0 || length != kOwnerPrefix + agentLength + kModuleLength) return false;
    static constexpr int32_t kPrefix[kOwnerPrefix] = {2, 1, 1};
    for (uint32_t i = 0; i < kOwnerPrefix; ++i)
        if (owner->components[i] != kPrefix[i]) return false;
    for (uint32_t i = 0; i < agentLength; ++i)
        if (owner->components[kOwnerPrefix + i] != agent->components[i]) return false;
    return true;
}

// A module's own request skips the permission path. From another agent the
// owner is written by the sender, so it counts only when it names the agent
// the request comes from, and only at an authenticated level: at level 1
// anyone can claim any sender.
bool moduleRequest(Message* request) {
    ObjId* owner = MessageRequestGetOwner(request);
    int32_t first = 0;
    // An owner that has no first field, or one other than 2, leaves the request on the permission
    // path.
    if (ObjIdGetField(owner, 0, &first) != 0 || first != 2) return false;
    ObjId* source = nullptr;
    MessageGetSource(request, &source, nullptr);
    if (source == nullptr) return false;
    const ObjId* local = localAgent();
    // For the local agent the leading 2 is enough; the level and the full owner matter only for
    // other agents.
    if (local != nullptr && ObjIdCmp(source, local) == 0) return true;
    if (MessageGetSecurityLvl(request) == kSecurityPlain) return false;
    return ownerAgentIs(owner, source);
}

// Goes through DispatchGetAdapter, so a hit may move the entry forward and a miss is logged. A
// destination left null counts as a miss.
ObjVal* destinationOf(Message* message) {
    ObjId* destination = nullptr;
    MessageGetDestination(message, nullptr, &destination);
    return DispatchGetAdapter(destination);
}

}  // namespace

int qor::AdapterTypeRegister(ObjId* module, const AdapterService* service) {
    if (module == nullptr || service == nullptr) return 1;
    const std::string name = ObjIdRawString(module);
    if (ObjValClassCreate(name.c_str()) != 0) return 1;
    // The array must follow the order of AdapterSlot and kAdapterMethodNames, because callEntry
    // picks a method by its index and not by its name.
    const ObjValMethod methods[kAdapterSlotCount] = {service->init,    service->exit,
                                                     service->request, service->requestDirect,
                                                     service->reply,   service->permissionFormat};
    for (uint32_t slot = 0; slot < kAdapterSlotCount; ++slot)
        (void)ObjValClassAddMethod(name.c_str(), kAdapterMethodNames[slot], methods[slot]);
    return 0;
}

// Null is allowed but works differently for each: without a session check that step is skipped,
// without a permission check DispatchPermission admits nothing.
void qor::DispatchSetupPermission(SessionCheckFn session, PermissionCheckFn permission) {
    g_sessionCheck = session;
    g_permissionCheck = permission;
}

size_t qor::DispatchAdapterCount() {
    return g_table != nullptr ? g_table->size() : 0;
}

// A position is no lasting handle, since lookups and removals reorder the table. The id stays the
// table's; past the end the result is null.
ObjId* qor::DispatchAdapterAt(size_t i) {
    return i < DispatchAdapterCount() ? (*g_table)[i].id.get() : nullptr;
}

// Frees the adapters without calling their exit methods, unlike DispatchDeleteAdapter.
void qor::DispatchExit() {
    delete g_table;
    g_table = nullptr;
    if (g_mib != nullptr) {
        for (MibEntry* e = g_mib->first; e != nullptr;) {
            // Read before QOR_FREE, as the link is gone with the entry.
            MibEntry* next = e->next;
            ObjIdDelete(e->key);
            _ObjValDelete(e->value);
            QOR_FREE(e);
            e = next;
        }
        QOR_FREE(g_mib);
    }
    // With both pointers null, a later DispatchGetMibList or countRequest builds the list and the
    // counter anew.
    g_mib = nullptr;
    g_counter = nullptr;
    g_slotRequest = g_slotRequestDirect = g_slotReply = nullptr;
    g_sessionCheck = nullptr;
    g_permissionCheck = nullptr;
}

// Counts before sending, so a request the slot turns down is counted too. Replies are not counted.
int DispatchRequest(ObjVal* adapter, Message* message) {
    countRequest();
    return sendOut(adapter, message, g_slotRequest);
}

int DispatchRequestDirect(ObjVal* adapter, Message* message) {
    countRequest();
    return sendOut(adapter, message, g_slotRequestDirect);
}

int DispatchReply(ObjVal* adapter, Message* reply) {
    return sendOut(adapter, reply, g_slotReply);
}

// The first failing check sets the status: missing format, refused session, missing permission,
// then unknown destination. Only 0 from the session check refuses, and only 1 from the permission
// check admits. On 0 the adapter has been given the request; on any status refuse has already
// disposed of it.
int DispatchPermission(Message* request, ObjVal* format) {
    uint32_t status = kReplyNotPermitted;
    if (format == nullptr) {
        status = kReplyUnknownCommand;
    } else if (g_sessionCheck != nullptr && g_sessionCheck(format) == 0) {
        status = kReplySessionRefused;
    } else if (g_permissionCheck != nullptr && g_permissionCheck(format, request) == 1) {
        ObjVal* adapter = destinationOf(request);
        if (adapter != nullptr) {
            callEntry(adapter, kAdapterRequest, request);
            return 0;
        }
        status = kReplyIllegalDestination;
    }
    refuse(request, status);
    return static_cast<int>(status);
}

// An equal copy of an installed object gives null, because the match is by address. The id belongs
// to the table and must not be freed by the caller.
ObjId* DispatchGetAdapterId(const ObjVal* adapter) {
    const long i = indexOfObject(adapter);
    return i >= 0 ? (*g_table)[static_cast<size_t>(i)].id.get() : nullptr;
}

// A null fn empties the slot; an unknown code returns 1 and changes nothing.
int DispatchSetup(int code, DispatchSlot fn) {
    switch (code) {
        case kDispatchSlotRequest:
            g_slotRequest = fn;
            return 0;
        case kDispatchSlotRequestDirect:
            g_slotRequestDirect = fn;
            return 0;
        case kDispatchSlotReply:
            g_slotReply = fn;
            return 0;
        default:
            return 1;
    }
}

void DispatchInit() {
    QORTrace("The DISPATCHER is alive");
    MibList* store = DispatchGetMibList();
    UniquePtr<ObjId> localKey{ObjIdCreate(kKeyLocalAgent)};
    UniquePtr<ObjId> countKey{ObjIdCreate(kKeyRequestCount)};
    if (store == nullptr || !localKey || !countKey) return;
    if (MibEntry* e = MSFindCreate(store, localKey.get()); e != nullptr) {
        // Cleared first, so the entry is empty rather than out of date when there is no local
        // agent.
        ObjValClear(e->value);
        if (ObjId* local = localAgent(); local != nullptr) ObjValGrowObjId(e->value, local);
    }
    g_counter = MSFindCreate(store, countKey.get());
    if (g_counter != nullptr) {
        // A repeated DispatchInit therefore starts the count at 0 again.
        ObjValClear(g_counter->value);
        ObjValGrowUInt(g_counter->value, 0);
    }
}

int DispatchInstallAdapter(const ObjId* instance, const ObjVal* object, ObjVal* params) {
    if (instance == nullptr || object == nullptr) return 1;
    // Slot indexes reach the right methods only if the object's class has them in the order
    // AdapterTypeRegister adds them.
    QOR_DEBUG_ASSERT(ObjValMethodGetIndex(object, "permission") == kAdapterPermission);
    Installed entry{UniquePtr<ObjId>{copyId(instance)}, UniquePtr<ObjVal>{_ObjValCreate()}};
    if (!entry.id || !entry.object) return 1;
    ObjValCpy(entry.object.get(), object);
    // Taken before entry is moved from; the object itself keeps this address inside the table.
    ObjVal* installed = entry.object.get();
    if (g_table == nullptr) g_table = new std::vector<Installed>;
    g_table->push_back(std::move(entry));
    const size_t entries = g_table->size();

    UniquePtr<ObjId> key{ObjIdCreate(kKeyInstancePrefix)};
    // The new entry is already counted, so the first adapter gets 1 + 1 = 2 as the last component.
    // The key follows the table size, so a later install at the same size reaches the same entry,
    // whose value is then replaced.
    if (key && ObjIdAppend(key.get(), static_cast<int32_t>(entries + 1)) == 0) {
        if (MibEntry* e = MSFindCreate(DispatchGetMibList(), key.get()); e != nullptr) {
            ObjValClear(e->value);
            ObjValGrowObjId(e->value, instance);
        }
    }
    const std::string name = nameOf(instance);
    // Runs after the entry is in the table, so a request sent from init already finds the
    // adapter's id for its source.
    callEntry(installed, kAdapterInit, params);
    QOR_LOG(kLogModuleDispatch, QOR_VERSION_KERNEL, kAudience, 0, 5,
            ID_LOG_DISPATCH_ADAPTERSTART_LNG26, name.c_str());
    return 0;
}

void DispatchDeleteAdapter(const ObjId* instance) {
    ObjVal* object = DispatchGetAdapter(instance);
    if (object == nullptr) return;
    // instance may be the table's own id, which goes with the entry.
    const std::string name = nameOf(instance);
    // The entry is still installed during exit, so the adapter can be found and can send until it
    // returns.
    callEntry(object, kAdapterExit, nullptr);
    // Exit may have changed the table: the entry is found again by identity.
    const long i = indexOfObject(object);
    if (i >= 0) {
        // The last entry fills the gap instead of shifting the rest: removing index 1 of 4 puts
        // index 3 there. The pop frees the object, so it must not be used afterwards.
        std::swap((*g_table)[static_cast<size_t>(i)], g_table->back());
        g_table->pop_back();
        if (g_table->empty()) {
            QORTrace("Dispatch: Deleting AdapterTable");
            delete g_table;
            g_table = nullptr;
        }
    }
    QOR_LOG(kLogModuleDispatch, QOR_VERSION_KERNEL, kAudience, 0, 10,
            ID_LOG_DISPATCH_ADAPTERSTOP_LNG26, name.c_str());
}

// Restarts the adapter in place: exit, clear and init work on one object, so its address and its
// id in the table stay valid.
void DispatchResetAdapter(const ObjId* instance, ObjVal* params) {
    ObjVal* object = DispatchGetAdapter(instance);
    if (object == nullptr) return;
    const std::string name = nameOf(instance);
    callEntry(object, kAdapterExit, nullptr);
    if (indexOfObject(object) < 0) return;  // its Exit removed it
    ObjValClear(object);                    // the class index stays
    callEntry(object, kAdapterInit, params);
    QOR_LOG(kLogModuleDispatch, QOR_VERSION_KERNEL, kAudience, 0, 15,
            ID_LOG_DISPATCH_ADAPTERRESET_LNG26, name.c_str());
}

// Searches in table order by id value. A hit at index 3 leaves the entry at 2, so indexes taken
// before this call may be wrong after it.
ObjVal* DispatchGetAdapter(const ObjId* instance) {
    if (g_table != nullptr && instance != nullptr) {
        std::vector<Installed>& table = *g_table;
        for (size_t i = 0; i < table.size(); ++i) {
            if (ObjIdCmp(table[i].id.get(), instance) != 0) continue;
            // Read before the swap, after which table[i] holds the neighbour.
            ObjVal* object = table[i].object.get();
            // Busy instances drift toward the front.
            if (i > 0) std::swap(table[i], table[i - 1]);
            return object;
        }
    }
    QOR_LOG(kLogModuleDispatch, QOR_VERSION_KERNEL, kAudience, 16, 20,
            ID_LOG_DISPATCH_ADAPTERNOTFOUD_LNG26, nameOf(instance).c_str());
    return nullptr;
}

// Created on first use, and null when that allocation fails; MSFindCreate accepts a null store.
MibList* DispatchGetMibList() {
    if (g_mib == nullptr) g_mib = QOR_NEW(MibList);
    return g_mib;
}

MibEntry* MSFindCreate(MibList* store, const ObjId* key) {
    if (store == nullptr || key == nullptr) return nullptr;
    // link addresses the pointer leading to the current entry, so inserting at the head, middle or
    // end needs no special case. The list stays in ascending key order: with keys 1 and 3 present,
    // key 2 stops at 3, differs from it and goes in before it.
    MibEntry** link = &store->first;
    while (*link != nullptr && ObjIdCmp((*link)->key, key) < 0) link = &(*link)->next;
    if (*link != nullptr && ObjIdCmp((*link)->key, key) == 0) return *link;
    MibEntry* entry = QOR_NEW(MibEntry);
    if (entry == nullptr) return nullptr;
    entry->key = copyId(key);
    entry->value = _ObjValCreate();
    // The entry is linked only once both parts exist, so a failure leaves the list and its count
    // unchanged.
    if (entry->key == nullptr || entry->value == nullptr) {
        if (entry->key != nullptr) ObjIdDelete(entry->key);
        if (entry->value != nullptr) _ObjValDelete(entry->value);
        QOR_FREE(entry);
        return nullptr;
    }
    entry->users = 1;
    entry->next = *link;
    *link = entry;
    ++store->count;
    return entry;
}

// Returns 0 even for an unknown destination, because refuse has then already answered or deleted
// the request.
int DispatchModuleRequest(Message* request) {
    ObjVal* adapter = destinationOf(request);
    if (adapter == nullptr)
        refuse(request, kReplyIllegalDestination);
    else if (moduleRequest(request))
        callEntry(adapter, kAdapterRequest, request);
    else
        callEntry(adapter, kAdapterPermission, request);
    return 0;
}

int DispatchModuleRequestDirect(Message* request) {
    ObjVal* adapter = destinationOf(request);
    // Unlike refuse, this neither sends nor deletes: the message is turned into a reply in place
    // and left to the caller, who learns of it by the 1.
    if (adapter == nullptr) {
        (void)MessageRequest2Reply(request, kReplyIllegalDestination, nullptr);
        return 1;
    }
    callEntry(adapter, kAdapterRequestDirect, request);
    return 0;
}

int DispatchModuleReply(Message* reply) {
    ObjVal* adapter = destinationOf(reply);
    // A reply cannot be answered in turn, so it is deleted here and the caller must not use it
    // after a 1.
    if (adapter == nullptr) {
        MessageDelete(reply);
        return 1;
    }
    callEntry(adapter, kAdapterReply, reply);
    return 0;
}
