// The scratch files of a tool's run are named after its process id; a run
// that was killed leaves them behind, and a later run removes them.
#pragma once

namespace qor {

// What follows "<prefix><pid><separator>" in a scratch file's name.
enum class RunFileTail { kAny, kDigits };

// Removes the regular files of this user in directory ("" for the working
// folder) named "<prefix><pid><separator><tail>" whose run (pid, not this
// process) is gone. kDigits: the tail is one or more digits.
void RemoveDeadRunFiles(const char* directory, const char* prefix, char separator,
                        RunFileTail tail);

}  // namespace qor
