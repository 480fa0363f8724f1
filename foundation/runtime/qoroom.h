// The one rule for running out of memory: the process ends. Allocation with
// new throws as usual and nothing catches std::bad_alloc; the agent and the
// tools install this handler at start-up, so an allocation that cannot be
// met writes one line to standard error and ends the process with status 1,
// as the timer list does, rather than unwinding half-done work across module
// boundaries.
#pragma once

namespace qor {

// Installs the out-of-memory handler (std::set_new_handler).
void SetOutOfMemoryRule();

}  // namespace qor
