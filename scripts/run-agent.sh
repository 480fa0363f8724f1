#!/usr/bin/env bash
# Makes the default run folder from the texts in run/ (loftin loads each text
# into the record store of its name; the message catalogue goes beside them)
# and starts agent 4.1.1.1 in it, listening on 127.0.0.1:7000. The agent runs
# until it is interrupted (Ctrl-C); its log is agent.log in the run folder.
# QOR_BUILD_DIR and QOR_RUN_DIR choose other build and run folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build/release}
run=${QOR_RUN_DIR:-$root/build/run}

mkdir -p "$root/build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j4 --target agent loftin; } >"$root/build/run-agent-build.log" 2>&1; then
    cat "$root/build/run-agent-build.log" >&2
    echo "run-agent: the build failed" >&2
    exit 1
fi

mkdir -p "$run"
cd "$run"
for table in dicts blrec startup agtacrec; do
    # loftin makes the store afresh; it says what went wrong on its output.
    if ! out=$("$build/bin/loftin" "$table" "$root/run/$table.asc"); then
        echo "$out" >&2
        exit 1
    fi
done
cp "$build/bin/appmsg.msg" .
echo "agent 4.1.1.1 runs in $run (log: agent.log); stop it with Ctrl-C"
exec "$build/bin/agent" 4.1.1.1 agent.log -
