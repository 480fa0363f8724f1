#include "baselib.h"

#include <cstdlib>

namespace {

const char* const kAgentDefaults[4] = {"1.2.3", "12.1.1", "12.1.1", "12.1.1"};

ObjId* agents[4];
bool fromCommandLine = false;
bool exitHookSet = false;

void FreeAgents() {
    for (ObjId*& id : agents) {
        if (id) ObjIdDelete(id);
        id = nullptr;
    }
    fromCommandLine = false;
}

void HookExit() {
    if (exitHookSet) return;
    exitHookSet = true;
    std::atexit(FreeAgents);
}

}  // namespace

ObjId* BaselibGetAgent(int role) {
    if (role < 0 || role > 3) return nullptr;
    if (!agents[role]) {
        HookExit();
        agents[role] = ObjIdCreate(kAgentDefaults[role]);
    }
    return agents[role];
}

int SetLocalRobot(const char* text) {
    if (!text || !*text) return 1;
    ObjId* id = ObjIdCreate(text);
    if (!id || ObjIdLength(id) == 0) {
        if (id) ObjIdDelete(id);
        return 1;
    }
    HookExit();
    // Copied into the kept id, so pointers callers hold see the new value.
    if (agents[0] && ObjIdCpy(agents[0], id) == 0) {
        ObjIdDelete(id);
    } else {
        if (agents[0]) ObjIdDelete(agents[0]);
        agents[0] = id;
    }
    fromCommandLine = true;
    return 0;
}

int ResetLocalRobot(const char* text) {
    if (agents[0]) ObjIdDelete(agents[0]);
    agents[0] = nullptr;
    fromCommandLine = false;
    return SetLocalRobot(text);
}
