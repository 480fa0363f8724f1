/*
 * Keeps a pair of version numbers for each agent id text in the shared delivery state, and judges
 * whether a value list can serve as a local message. The check copies the list first and then
 * examines the copy.
 */
#include "agent/kernel/delivery/version.h"

#include "agent/kernel/delivery/internal.h"

using namespace qor::gd;

int GuarantySetAgentVersion(const char* agent, uint32_t first, uint32_t second) {
    if (agent == nullptr) return 1;
    gdState().povAgentsVersion[agent] = {first, second};
    return 0;
}

int GuarantyGetAgentVersion(const char* agent, uint32_t* first, uint32_t* second) {
    if (agent == nullptr) return 1;
    const auto at = gdState().povAgentsVersion.find(agent);
    if (at == gdState().povAgentsVersion.end()) return 1;
    if (first != nullptr) *first = at->second.first;
    if (second != nullptr) *second = at->second.second;
    return 0;
}

int GuarantyVersionControl(const char*, const ObjVal* list, uint32_t version, Message* out) {
    // These refusals leave out untouched, whereas a list turned down by localForm has already
    // overwritten it.
    if (version != qor::kGDMessageVersion || list == nullptr || out == nullptr) return 2;
    // Version 1 is the local form itself; the caller checks the contents
    // (once, so each fault is logged once).
    ObjValCpy(out, list);
    return localForm(out) ? 0 : 2;
}

bool qor::gd::localForm(const Message* m) {
    return ObjValDim(m) > 0 && ObjValQueryType(m, 0) == OV_UINT &&
           MessageGetVersion(m) == qor::kMessageFormatVersion;
}
