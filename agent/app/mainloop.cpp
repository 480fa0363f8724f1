#include "agent/app/mainloop.h"

#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/engine/engine.h"
#include "agent/kernel/engine/oveng.h"
#include "foundation/runtime/qorjob.h"

bool qor::MainLoopPass(bool stopping) {
    bool more = true;
    // While anything is still queued (a reply to what was just handed over,
    // say), the engine is only polled: waiting would hold that message up.
    const bool busy = GuarantyDeliver() != 0 || GuarantyQueued() > 0 || stopping;
    if (busy)
        (void)OvEngineHandleEvent(0);
    else if (OvEngineHandleEvent(kMainLoopWait) == kEngineEmpty)
        more = false;
    (void)QorJobCheck();
    return more;
}
