// Helpers of the chunk tools: the temporary directory of the generic tool,
// removing its temporary files, and the waits of the tools.
#pragma once

#include <string>

#include "foundation/values/objval.h"

// Whether text ends with suffix (false for a missing argument).
bool endsWith(const char* text, const char* suffix);

// The directory for temporary files: property "ChunkDir" (at most 1024
// characters), else the system's temporary directory ($TMPDIR, else P_tmpdir,
// "./" when empty); always ending in "/". A new text (free with QOR_FREE), or
// null when memory runs out. The generic tool does not use the system's
// directory itself but a private folder made in it (see gentool.h).
char* GetTempDirectory(const ObjVal* properties);

// Removes every non-empty path of the list (strings) and extra when it is
// given and not empty. The number of removals that failed; each failure
// calls failed (when given) with the path.
int TerminateLoadChunks(const ObjVal* paths, const char* extra,
                        void (*failed)(const char* path, void* arg) = nullptr, void* arg = nullptr);

namespace qor {

// Waits of the tools (the second after "audit -n", the job polls). Sleeps
// milliseconds, or the test override when one is set.
void ZefaWait(int milliseconds);
// Test hook: every ZefaWait sleeps this long instead (-1: no override).
void ZefaSetWaitOverride(int milliseconds);

// Whether text may name a file of its own inside a directory: not empty, only
// letters, digits, "_", "-" and ".", and no "..".
bool IsSafeFileStem(const std::string& text);

}  // namespace qor
