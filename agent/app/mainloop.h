// One pass of the agent's main loop: hand queued messages over, serve the
// sockets and timers, poll the child processes.
#pragma once

#include <cstdint>

namespace qor {

// Longest wait of a pass with nothing queued, in milliseconds.
constexpr uint32_t kMainLoopWait = 20000;

// Hands over at most two queued messages; then polls the engine without
// waiting when messages are still queued or stopping is set (a stop was
// asked for), else waits up to kMainLoopWait for sockets and timers (a stop
// signal wakes the wait, see EngineWake); then
// polls the child-process jobs. false when the engine had nothing to watch
// (the loop ends), else true.
bool MainLoopPass(bool stopping);

}  // namespace qor
