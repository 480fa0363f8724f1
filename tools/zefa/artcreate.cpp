/*
 * Supplies an empty implementation: init yields null and exit does nothing.
 */
#include "tools/zefa/artcreate.h"

const ZctChunkToolImpl* ZctArtEventsImplInit() {
    return nullptr;
}

void ZctArtEventsImplExit() {}
