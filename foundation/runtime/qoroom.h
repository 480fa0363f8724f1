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

// Keeps freed heap memory in the process (up to a few MB) instead of handing
// it back to the system at each free. A sealed 30 KB message passes through
// several buffers of its size; giving them back after every message costs
// page faults and TLB flushes that took two thirds of a level-4 seal and
// unseal. The agent sets it at start-up.
void SetHeapRule();

}  // namespace qor
