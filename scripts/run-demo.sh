#!/usr/bin/env bash
# The demo network: a certificate authority, a central server and two hosts,
# each a real agent on its own loopback port (with --netns, as root, each in a
# network namespace of its own), brought up step by step by the demo driver
# (demo/demo.cpp): the authority from mkcaroot, the installation passwords,
# installation and certification, key agreement, pings, Zefa's chunk logs
# and their copy into the central server's depot. The run folders are made
# under build/demo from run/demo-authority.ini and run/demo-agent.ini. It runs
# until it is interrupted (Ctrl-C), which stops every agent in order.
#
#     scripts/run-demo.sh [--netns]
#
# Missing packages are installed first, then the programs are built.
# QOR_BUILD_DIR and QOR_DEMO_DIR choose other build and demo folders; with
# QOR_BIN (the programs, built already) nothing is installed or built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$(realpath -m -- "${QOR_DEMO_DIR:-$root/build/demo}")

if [[ -n ${QOR_BIN:-} ]]; then
    bin=$(realpath -m -- "$QOR_BIN")
else
    build=$(realpath -m -- "${QOR_BUILD_DIR:-$root/build/release}")
    extra=()
    [[ " $* " == *" --netns "* ]] && extra=(iproute2)
    "$root/scripts/install-deps.sh" "${extra[@]}"
    mkdir -p "$root/build"
    echo "building the programs in $build (log: build/run-demo-build.log)"
    if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
           cmake --build "$build" -j4 --target agent loftin tobrel mkcaroot zefa demo demorelay; } \
           >"$root/build/run-demo-build.log" 2>&1; then
        tail -n 40 "$root/build/run-demo-build.log" >&2
        echo "run-demo: the build failed" >&2
        exit 1
    fi
    bin=$build/bin
fi

exec "$bin/demo" --dir "$demo" --bin "$bin" --run "$root/run" \
    --script "$root/scripts/make-run-folder.sh" "$@"
