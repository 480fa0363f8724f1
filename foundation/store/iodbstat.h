// Statistics of the record store (internal to its files).
#pragma once

#include "foundation/store/iodbapi.h"

namespace qor::iodb {

// The name's entry, or null; its counters may still wait for the end of the
// first open's scan (QORIOGetStatEx ends it).
QORIOStatEx* findStats(const char* name);
QORIOStatEx* statsOf(const QORIO* h);
// Ends the first open's scan of name when it is due: false when it fails.
bool finishPending(const char* name);
void dropPending(const char* name);
// Estimates the statistics of a store first opened in this process: 0 or QORIO_ERR_READ.
[[nodiscard]] int scanStatistics(QORIO* h, QORIOStatEx* st);
// Moves the counters of from's entry to to's (created when missing).
void moveStats(const char* from, const char* to);

}  // namespace qor::iodb
