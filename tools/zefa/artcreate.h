// The "artevents" chunk tool: registered by name, without an implementation,
// so that no instance of it can be made.
#pragma once

#include "tools/zefa/zctconf.h"

// Null: there is no implementation table.
const ZctChunkToolImpl* ZctArtEventsImplInit();
void ZctArtEventsImplExit();
