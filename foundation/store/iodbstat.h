// Statistics of the record store (internal to its files).
#pragma once

#include "foundation/store/iodbapi.h"

namespace qor::iodb {

// The name's entry, or null.
QORIOStatEx* statsOf(const QORIO* h);
// Estimates the statistics of a store first opened in this process: 0 or QORIO_ERR_READ.
[[nodiscard]] int scanStatistics(QORIO* h, QORIOStatEx* st);
// Moves the counters of from's entry to to's (created when missing).
void moveStats(const char* from, const char* to);

}  // namespace qor::iodb
