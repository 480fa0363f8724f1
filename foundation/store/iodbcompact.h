// Compaction, copy and rename of record stores (internal to its files).
#pragma once

#include "foundation/store/iodbapi.h"

namespace qor::iodb {

// True when the test hook asks step to fail (steps numbered 0 never fail).
bool faulted(int step);

// Puts back or removes what a create, copy or compaction cut short by a kill
// left beside the store's files; only regular files of this user are ever
// moved into place.
void recoverLeftovers(const char* name);

// Flush's compaction check.
void QORIOCheckStatAndCompress(QORIO* h);

}  // namespace qor::iodb
