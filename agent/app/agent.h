// The agent program's run:
//
//     agent <agent id> <log file> [<password> | caserver | -] [ignored]
//
// Starts the foundation services, registers the adapter types, wires the
// layers, installs the local database and the agent manager (which starts
// everything else from the start-up table) and runs the main loop until a
// signal or the engine ends it; then stops everything in order. Exit status:
// 255 for a start-up failure (catalogue, arguments, log file, agent id), the
// signal number after SIGINT or SIGTERM, 0 when nothing was left to watch.
#pragma once

namespace qor {

// The whole run of the agent program; gives its exit status. Adapter types
// set with AgentMgrSetAdapter before the call are installed with the rest.
int RunAgent(int argc, char** argv);

}  // namespace qor
