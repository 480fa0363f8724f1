/*
 * Wraps message lists in a sealed form without encryption, sends them through routing, and unwraps
 * what routing delivers. Outward, PlainSeal seals a copy and hands it to RouteSend; if the route
 * is not up yet, the sealed list goes into g_waiting, and routeUp, called back by routing, lets
 * flush send the queue in order. Inward, PlainUnseal checks the form step by step and passes the
 * inner list to the function set with PlainSealSetReceive. The queues and the receiver are
 * file-wide state without a lock, so calls must not overlap between threads.
 */
#include "agent/kernel/route/plainseal.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/kernel/route/route.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalxdr.h"
#include "foundation/values/octstr.h"

namespace qor {

namespace {

constexpr uint32_t kSealVersion = 1;
constexpr uint32_t kLevelPlain = 1;

PlainReceiveFn g_receive = nullptr;

// The queue of one peer. It owns the sealed lists as raw pointers, so whoever takes one out must
// delete it.
struct Waiting {
    std::deque<ObjVal*> lists;
    bool notified = false;  // a notification is registered with routing
};
std::map<std::string, Waiting> g_waiting;

// The sealed list for a message list and its kind, or null.
ObjVal* seal(ObjVal* list, uint32_t kind) {
    // The kind sits on the caller's own list only while it is encoded and comes off before any
    // return: [5] with kind 1 is encoded as [5, 1] and is [5] again afterwards.
    ObjValGrowUInt(list, kind);
    const size_t size = ObjValEncodeSize(list);
    std::vector<uint8_t> bytes(size);
    const bool encoded = ObjValEncode(bytes.data(), size, list) == bytes.data() + size;
    ObjValShrink(list);
    if (!encoded || size > INT32_MAX) return nullptr;
    UniquePtr<ObjVal> sealed{_ObjValCreate()};
    ObjVal* header = ObjValExpand(sealed.get());
    ObjVal* payload = ObjValExpand(sealed.get());
    UniquePtr<Octstr> o{OctstrSetData(nullptr, bytes.data(), static_cast<int32_t>(size))};
    if (header == nullptr || payload == nullptr || o == nullptr) return nullptr;
    ObjValGrowUInt(header, kSealVersion);
    ObjValGrowUInt(header, kLevelPlain);
    ObjValGrowUInt(header, 0);  // key index: carried, not read at this level
    ObjValGrowOctstr(payload, o.get());
    return sealed.release();
}

void routeUp(const char* peer, int level, void* data, int status);

// Sends what waits for the peer, in order, while routing takes it.
void flush(const std::string& peer) {
    auto at = g_waiting.find(peer);
    while (at != g_waiting.end() && !at->second.lists.empty()) {
        ObjVal* sealed = at->second.lists.front();
        // RouteSend takes its trailer off again, so a list that could not go yet can be sent
        // unchanged at the next flush.
        const int result = RouteSend(peer.c_str(), sealed);
        if (result == kRouteNotYet) {
            // Down again before all went out: wait for the next time.
            at = g_waiting.find(peer);
            if (at != g_waiting.end() && !at->second.notified) {
                // Set before registering, because routing may call routeUp at once, which clears
                // the flag; setting it afterwards would leave it true with no registration behind
                // it.
                at->second.notified = true;
                (void)RouteSetNotifyEstablished(peer.c_str(), routeUp, nullptr);
            }
            return;
        }
        // RouteSend can run callbacks that change the map, so the iterator from before the call is
        // not used again.
        at = g_waiting.find(peer);
        if (at == g_waiting.end()) return;
        at->second.lists.pop_front();
        _ObjValDelete(sealed);
    }
    // An entry with a registration outstanding stays even when empty; erasing it would lose the
    // flag and let the next list register twice.
    if (at != g_waiting.end() && at->second.lists.empty() && !at->second.notified)
        g_waiting.erase(at);
}

void routeUp(const char* peer, int, void*, int status) {
    const std::string name = peer;
    auto at = g_waiting.find(name);
    // Nothing waits for this peer any more, for instance after PlainSealExit.
    if (at == g_waiting.end()) return;
    at->second.notified = false;
    if (status != 0) {
        // No route will come (no record, or routing stopped).
        for (ObjVal* list : at->second.lists) _ObjValDelete(list);
        g_waiting.erase(at);
        return;
    }
    flush(name);
}

// The items of a list that must be exactly `types`.
bool shaped(ObjVal* list, std::initializer_list<int32_t> types) {
    // The count is compared first, so the loop below never asks for an item beyond the end.
    if (list == nullptr || ObjValDim(list) != types.size()) return false;
    uint32_t i = 0;
    for (int32_t t : types)
        if (ObjValQueryType(list, i++) != t) return false;
    return true;
}

}  // namespace

void PlainSealSetReceive(PlainReceiveFn fn) {
    g_receive = fn;
}

int PlainSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind) {
    if (peer == nullptr || list == nullptr) return kSealRefused;
    if (level != kLevelPlain) return kSealBadLevel;
    UniquePtr<ObjVal> sealed{seal(list, kind)};
    if (sealed == nullptr) return kSealNoMemory;
    const std::string name = peer;
    auto at = g_waiting.find(name);
    // With older lists waiting, a direct send could overtake them, so the new one goes straight to
    // the queue.
    if (at == g_waiting.end() || at->second.lists.empty()) {
        const int result = RouteSend(peer, sealed.get());
        if (result == kRouteOk) return kSealOk;
        if (result != kRouteNotYet) {
            QORTrace("Crypt: Couldn't send %d", result);
            return kSealRefused;
        }
        at = g_waiting.find(name);
    }
    // The route is being opened: the list waits for it, behind the others.
    Waiting& w = at != g_waiting.end() ? at->second : g_waiting[name];
    // A full queue refuses the new list and keeps the old ones; the sealed copy is freed on
    // return.
    if (w.lists.size() >= static_cast<size_t>(kPlainQueue)) return kSealRefused;
    w.lists.push_back(sealed.release());
    // One registration serves the whole queue. The flag is set first because routeUp may run
    // inside the call and even erase the entry, so w is not used after it.
    if (!w.notified) {
        w.notified = true;
        (void)RouteSetNotifyEstablished(peer, routeUp, nullptr);
    }
    return kSealOk;
}

int PlainUnseal(const char* origin, ObjVal* sealed) {
    ObjVal* header = nullptr;
    ObjVal* payload = nullptr;
    if (shaped(sealed, {OV_OBJVAL, OV_OBJVAL})) {
        ObjValQueryObjVal(sealed, 0, &header);
        ObjValQueryObjVal(sealed, 1, &payload);
    }
    // If the outer shape was wrong, header is still null and shaped answers false, so both faults
    // end here.
    if (!shaped(header, {OV_UINT, OV_UINT, OV_UINT})) return kUnsealNotSealed;
    uint32_t version = 0;
    uint32_t level = 0;
    ObjValQueryUInt(header, 0, &version);
    ObjValQueryUInt(header, 1, &level);
    if (version > kSealVersion) return kUnsealNotSealed;
    if (level != kLevelPlain || !shaped(payload, {OV_OCTSTR})) return kUnsealBadForm;
    Octstr* o = nullptr;
    ObjValQueryOctstr(payload, 0, &o);
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    if (o == nullptr || OctstrGet(o, &bytes, &length) != 0 || length < 0) return kUnsealBadForm;
    UniquePtr<ObjVal> message{_ObjValCreate()};
    const auto size = static_cast<size_t>(length);
    // The decoder must stop exactly at the end: bytes left over make the payload invalid.
    if (ObjValDecode(bytes, size, message.get()) != bytes + size) return kUnsealBadForm;
    const uint32_t n = ObjValDim(message.get());
    // At least one item must stand before the kind, so a list holding the kind alone is refused.
    if (n < 2 || ObjValQueryType(message.get(), n - 1) != OV_UINT) return kUnsealBadForm;
    uint32_t kind = 0;
    ObjValQueryUInt(message.get(), n - 1, &kind);
    // Takes the kind off, so the receiver sees the list as the sender passed it to PlainSeal.
    ObjValShrink(message.get());
    QORTrace("Crypt: message from agent %s successfully validated", origin);
    if (g_receive == nullptr) return kUnsealRefused;
    return g_receive(origin, message.get(), kind) == 0 ? kUnsealOk : kUnsealRefused;
}

int PlainSealWaiting(const char* peer) {
    const auto at = g_waiting.find(peer != nullptr ? peer : "");
    return at != g_waiting.end() ? static_cast<int>(at->second.lists.size()) : 0;
}

void PlainSealExit() {
    for (auto& [peer, w] : g_waiting)
        for (ObjVal* list : w.lists) _ObjValDelete(list);
    g_waiting.clear();
}

}  // namespace qor
