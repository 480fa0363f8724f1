// Folding of events that a peer causes, so that one peer cannot fill the
// log: of the events of one kind (module and event number) from one peer,
// the first 10 in a second are logged; the rest of that second are counted,
// and one record "event N from P repeated K times" stands for them once the
// second is over.
//
// A peer is what the caller names it by (its address, or a record's name).
// The table of peers is bounded; past it, events of new peers are folded
// under the peer "*".
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

constexpr int kFoldPerSecond = 10;
constexpr size_t kFoldPeers = 512;

// True when the event may be logged now; false when it is counted instead.
bool PeerEventAllowed(int module, long event, const char* peer);
// Logs what is still counted and forgets everything (protocol exit).
void PeerEventFlush();
// Events counted and not yet logged (tests).
uint64_t PeerEventsHeld();

}  // namespace qor
