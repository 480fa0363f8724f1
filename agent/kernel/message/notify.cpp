/*
 * Keeps callbacks in a linked list of keys, g_keys, where each key holds its own chain of
 * callbacks. Registering finds or creates the key and pushes onto its chain. Calling a key and
 * exiting a caller both unlink the keys from g_keys first and then pass them to callKey, which
 * runs the chain and frees it. The list is a plain global without a lock, so calls must not
 * overlap between threads.
 */
#include "agent/kernel/message/notify.h"

#include <cstring>

#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortrace.h"

namespace {

struct Notification {
    NotifyCallback callback;
    void* data;
    Notification* next;
};

// A key in g_keys has at least one callback, and count equals the length of the chain at first.
// Keys are removed whole, so count only ever goes up.
struct NotifyKey {
    int caller;
    qor::Text destination;
    int level;
    int count;
    Notification* first;  // the latest registered first
    NotifyKey* next;
};

// Newest first.
NotifyKey* g_keys = nullptr;

// Makes null and "" the same destination, and lets matches use strcmp without a null check.
const char* textOf(const char* destination) {
    return destination != nullptr ? destination : "";
}

bool matches(const NotifyKey* k, int caller, const char* destination, int level) {
    return k->caller == caller && k->level == level &&
           std::strcmp(k->destination.get(), destination) == 0;
}

// Unlinks and returns the key, or null.
NotifyKey* takeKey(int caller, const char* destination, int level) {
    // link is the address of the pointer that leads to the current key, so the head is unlinked
    // like any other key.
    for (NotifyKey** link = &g_keys; *link != nullptr; link = &(*link)->next) {
        NotifyKey* k = *link;
        if (matches(k, caller, destination, level)) {
            *link = k->next;
            k->next = nullptr;
            return k;
        }
    }
    return nullptr;
}

// Calls the notifications of an unlinked key and frees it.
void callKey(NotifyKey* k, int status) {
    // The key's own copy: a callback may free the text the caller passed.
    const char* destination = k->destination.get();
    for (Notification* n = k->first; n != nullptr;) {
        Notification* next = n->next;
        n->callback(destination, k->level, n->data, status);
        delete n;
        n = next;
    }
    // Deleted last because destination points into k and every callback receives it.
    delete k;
}

}  // namespace

int NotifySetNotifyInQueue(int caller, const char* destination, int level, NotifyCallback callback,
                           void* data) {
    destination = textOf(destination);
    // Refused before anything is allocated, since callKey calls the pointer without checking it.
    if (callback == nullptr) return -1;
    NotifyKey* k = g_keys;
    while (k != nullptr && !matches(k, caller, destination, level)) k = k->next;
    auto* n = new Notification{callback, data, nullptr};
    if (k == nullptr) {
        k = new NotifyKey{caller, qor::Text{qor_strdup(destination)}, level, 0, nullptr, g_keys};
        // The key is not in g_keys yet, so freeing both nodes leaves the registry as it was.
        if (!k->destination) {
            delete k;
            delete n;
            return -1;
        }
        g_keys = k;
    }
    n->next = k->first;
    k->first = n;
    ++k->count;
    QORTrace("Notify: Set notify(CallerId %d, Destination %s, level %d)", caller, destination,
             level);
    return caller;
}

void NotifyCallNotifies(int caller, const char* destination, int level, int status) {
    NotifyKey* k = takeKey(caller, textOf(destination), level);
    QORTrace("Notify: CallNotify(CallerId %d, Destination %s, level %d) with status %d", caller,
             k != nullptr ? k->destination.get() : textOf(destination), level, status);
    if (k == nullptr) {
        QORTrace("CallNotify: No registered notifications");
        return;
    }
    QORTrace("CallNotify: Number of registered notifications is %d", k->count);
    callKey(k, status);
}

int NotifyGetNrNotifies(int caller, const char* destination, int level) {
    destination = textOf(destination);
    for (const NotifyKey* k = g_keys; k != nullptr; k = k->next)
        if (matches(k, caller, destination, level)) {
            QORTrace("GetNrNotifies %d", k->count);
            return k->count;
        }
    QORTrace("GetNrNotifies 0");
    return 0;
}

void NotifyExit(int caller) {
    // Every key of the caller leaves the registry before any call, so a
    // callback that registers again cannot keep this loop going.
    NotifyKey* taken = nullptr;
    // Appending at the tail keeps the order of g_keys: with p1 registered before p2, p2 is flushed
    // first.
    NotifyKey** tail = &taken;
    for (NotifyKey** link = &g_keys; *link != nullptr;) {
        NotifyKey* k = *link;
        if (k->caller != caller) {
            link = &k->next;
            continue;
        }
        *link = k->next;
        k->next = nullptr;
        *tail = k;
        tail = &k->next;
    }
    while (taken != nullptr) {
        NotifyKey* k = taken;
        // Advances before callKey deletes k.
        taken = k->next;
        callKey(k, qor::kNotifyFlush);
    }
}
