#!/usr/bin/env bash
# Makes the default run folder from run/agent.ini (scripts/make-run-folder.sh:
# tobrel writes the configuration texts, loftin loads them into the record
# stores the agent opens), puts the message catalogue beside them and starts
# agent 4.1.1.1 (the ini's server) in it, listening on port 7000. The agent
# runs until it is interrupted (Ctrl-C); its log is agent.log in the run
# folder. Missing packages are installed first, then the programs are built.
# QOR_BUILD_DIR and QOR_RUN_DIR choose other build and run folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m -- "${QOR_BUILD_DIR:-$root/build/release}")
run=$(realpath -m -- "${QOR_RUN_DIR:-$root/build/run}")

"$root/scripts/install-deps.sh"

mkdir -p "$root/build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j4 --target agent loftin tobrel; } >"$root/build/run-agent-build.log" 2>&1; then
    cat "$root/build/run-agent-build.log" >&2
    echo "run-agent: the build failed" >&2
    exit 1
fi

QOR_BIN=$build/bin "$root/scripts/make-run-folder.sh" "$root/run/agent.ini" "$run"
cd "$run"
cp "$build/bin/appmsg.msg" .
echo "agent 4.1.1.1 runs in $run (log: agent.log); stop it with Ctrl-C"
exec "$build/bin/agent" 4.1.1.1 agent.log -
