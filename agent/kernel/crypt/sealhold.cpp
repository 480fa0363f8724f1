#include "agent/kernel/crypt/sealhold.h"

#include <string>
#include <unordered_map>

#include "agent/kernel/message/message.h"
#include "foundation/runtime/qorown.h"
#include "foundation/runtime/qortrace.h"

namespace qor {

namespace {

// A held request: its sealed form and peer once it is sealed.
struct Held {
    uint32_t id = 0;
    std::string peer;
    UniquePtr<ObjVal> sealed;
};

SealHoldSealFn g_seal = nullptr;
SealHoldNetworkFn g_network = nullptr;
std::unordered_map<uint32_t, Held> g_holds;  // by request id
// The hold that the seal in progress fills, if any.
Held* g_filling = nullptr;

}  // namespace

void SealHoldSetup(SealHoldSealFn seal, SealHoldNetworkFn network) {
    g_seal = seal;
    g_network = network;
    if (seal == nullptr || network == nullptr) g_holds.clear();
}

bool SealHoldReady() {
    return g_seal != nullptr && g_network != nullptr;
}

int SealHoldSeal(const char* peer, uint32_t level, ObjVal* list, uint32_t kind) {
    if (g_seal == nullptr) return 1;
    // Replies carry the requester's ids, which may equal ours: only our
    // requests are held.
    if (g_holds.empty() || list == nullptr || MessageGetType(list) != kMessageRequest)
        return g_seal(peer, level, list, kind);
    const auto at = g_holds.find(MessageGetId(list));
    if (at == g_holds.end()) return g_seal(peer, level, list, kind);
    g_filling = &at->second;
    const int sealed = g_seal(peer, level, list, kind);
    g_filling = nullptr;
    return sealed;
}

int SealHoldNetwork(const char* peer, ObjVal* sealed) {
    if (g_filling != nullptr && peer != nullptr && sealed != nullptr) {
        // A resend before the release replaces the form kept before.
        Held& held = *g_filling;
        g_filling = nullptr;
        held.peer = peer;
        held.sealed.reset(_ObjValCreate());
        ObjValCpy(held.sealed.get(), sealed);
        QORTrace("SealHold: request %u sealed and held", held.id);
        return 0;
    }
    return g_network != nullptr ? g_network(peer, sealed) : 1;
}

void SealHoldAsk(uint32_t id) {
    if (SealHoldReady()) g_holds.try_emplace(id).first->second.id = id;
}

int SealHoldRelease(uint32_t id) {
    const auto at = g_holds.find(id);
    if (at == g_holds.end()) return 0;
    Held held = std::move(at->second);
    g_holds.erase(at);
    if (!held.sealed) return 0;
    return g_network != nullptr ? g_network(held.peer.c_str(), held.sealed.get()) : 1;
}

void SealHoldDrop(uint32_t id) {
    if (g_holds.erase(id) != 0) QORTrace("SealHold: request %u dropped unsent", id);
}

size_t SealHoldPending() {
    return g_holds.size();
}

size_t SealHoldKept() {
    size_t n = 0;
    for (const auto& entry : g_holds) n += entry.second.sealed ? 1 : 0;
    return n;
}

}  // namespace qor
