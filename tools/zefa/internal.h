// State and helpers the files of the zefa program share.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"

namespace qor::zefa {

// Program state: the properties of the run ("-properties"), the mode
// (ZEFA_PRODUCTION or 0) and the time the run takes as now.
extern ObjVal* g_globalProperties;
extern int g_zefaMode;
extern TimeVal g_timeNow;

// directory + "/" + name as CreateFullPath joins them; empty when memory runs out.
std::string fullPath(const char* directory, const char* name);
// The text as one line for the log: control bytes as \xNN, quotes and
// backslashes escaped.
std::string escaped(const char* text);
// Removes the claims ("<base>0.tmp") of production runs that were killed,
// with the files of their chunk logs; only called under the run lock, so no
// claim is a live run's.
void removeAbandonedClaims(const std::string& chunkPath);

}  // namespace qor::zefa
