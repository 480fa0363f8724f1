// Ferno: writes a group-definition file (persons, source groups and platform
// groups as blocks of match rules) from the host's users and groups, keeping
// the sections of a previous file that this run does not write.
#pragma once

#include <cstdio>

#include "tools/ferno/fernounix.h"

namespace qor::ferno {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;  // parse error, usage asked for, -in not readable
constexpr int kExitCannotCreate = 2;
constexpr int kExitWriteFailed = 3;
constexpr int kExitNoData = 4;  // the host data could not be gathered
constexpr int kExitNoLog = 255;

// The whole program with accounts from source. Messages go to out, the log
// and errors to err.
[[nodiscard]] int Run(int argc, char** argv, AccountSource& source, FILE* out, FILE* err);

}  // namespace qor::ferno
