// Process limits the agent needs on this platform.
#pragma once

#include <sys/resource.h>

namespace qor {

// The event engine selects on descriptor sets of this many bits, so the
// agent keeps its open-file limit at exactly this number.
constexpr rlim_t kAgentOpenFiles = 1024;

}  // namespace qor

// Sets the soft open-file limit to qor::kAgentOpenFiles: raised when lower
// (up to the hard limit), lowered when higher, so that no descriptor the
// agent opens is beyond what select can watch. Failures are ignored: the
// agent runs with the limit it has.
void checkLimits();
