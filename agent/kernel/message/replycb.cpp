/*
 * Holds at most one callback per request id and uses it up when the reply arrives. Entries live in
 * a list, and a map from id to list position finds them; both change together, with removals going
 * through forget. The registry is created by the first ReplyCallBackSet, so the other functions
 * treat a null g_registry as an empty one.
 */
#include "agent/kernel/message/replycb.h"

#include <list>
#include <new>
#include <unordered_map>

#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalascii.h"

namespace {

struct Pending {
    uint32_t id;
    ReplyCallBackFn fn;
    void* arg;
};

// Entries newest first, with an index by id: a reply finds its entry in
// constant time however many requests are outstanding.
struct Registry {
    std::list<Pending> entries;
    std::unordered_map<uint32_t, std::list<Pending>::iterator> byId;
};

Registry* g_registry = nullptr;

// The index goes first because the id is read from the list node. List iterators survive changes
// to other entries, which is why the index can store them.
void forget(std::list<Pending>::iterator it) {
    g_registry->byId.erase(it->id);
    g_registry->entries.erase(it);
}

}  // namespace

int ReplyCallBackSet(uint32_t id, ReplyCallBackFn fn, void* arg) {
    if (g_registry == nullptr) g_registry = new Registry;
    if (auto found = g_registry->byId.find(id); found != g_registry->byId.end()) {
        found->second->fn = fn;
        found->second->arg = arg;
        return 0;
    }
    g_registry->entries.push_front({id, fn, arg});
    g_registry->byId.emplace(id, g_registry->entries.begin());
    return 0;
}

int ReplyCallBack(ObjVal* adapter, uint32_t id, Message* reply, int* result) {
    if (result != nullptr) *result = 0;
    if (g_registry == nullptr) return 1;
    auto found = g_registry->byId.find(id);
    if (found == g_registry->byId.end()) return 1;
    // Copied because forget destroys the entry, and nothing in the registry is touched after the
    // call.
    const Pending entry = *found->second;
    forget(found->second);
    // A null fn still counts as a registered entry: it is used up, and the result is 0.
    const int r = entry.fn != nullptr ? entry.fn(adapter, reply, entry.arg) : 0;
    if (result != nullptr) *result = r;
    return 0;
}

int ReplyCallBackCancelOnId(uint32_t id) {
    if (g_registry == nullptr) return 1;
    auto found = g_registry->byId.find(id);
    if (found == g_registry->byId.end()) return 1;
    forget(found->second);
    return 0;
}

int ReplyCallBackCancelOnArg(void* arg) {
    // Entries registered with a null argument can therefore only be cancelled by id.
    if (arg == nullptr) return 0;
    if (g_registry == nullptr) return 1;
    bool removed = false;
    for (auto it = g_registry->entries.begin(); it != g_registry->entries.end();) {
        // Taken before forget invalidates it.
        auto next = std::next(it);
        if (it->arg == arg) {
            forget(it);
            removed = true;
        }
        it = next;
    }
    return removed ? 0 : 1;
}

void qor::ReplyCallBackClear() {
    delete g_registry;
    g_registry = nullptr;
}

int qor::ReplyCallBackOrTrace(ObjVal* adapter, Message* reply) {
    int result = 0;
    if (ReplyCallBack(adapter, MessageGetId(reply), reply, &result) != 0) {
        const ObjVal* value = MessageGetValue(reply);
        // Status 3 without values is traced, and so is status 0 with one value; status 0 without
        // values is silent.
        if (MessageReplyGetStatus(reply) != 0 || ObjValDim(value) > 0)
            QORTrace("((uint) %d) = (\\\n%s\n\\\n)", static_cast<int>(MessageGetId(reply)),
                     ObjValToString(reply));
    }
    // Runs whether or not a callback took the reply, so a callback must neither delete it nor keep
    // the pointer.
    MessageDelete(reply);
    return 0;
}
