#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan in build/fuzz and
# runs each for a bounded time (QOR_FUZZ_SECONDS, 60 by default), as many at
# once as there are cores, starting from the seed corpus in tests/fuzz/<target>. A crash, leak or sanitizer report
# fails the run; the input that caused it is kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QOR_FUZZ_SECONDS:-60}
dir=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQOR_FUZZ=ON -DQOR_BENCH=OFF
cmake --build "$dir" --target fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

mkdir -p "$dir/artifacts"
# Each target runs on one core; as many run at once as there are cores.
run_one() {
    local target=$1 name seeds work log
    name=$(basename "$target" _fuzz)
    seeds=tests/fuzz/$name
    work=$dir/corpus/$name  # new inputs land here, never in the repo
    mkdir -p "$work"
    log=$dir/$name.log
    if "$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
        echo "== fuzzed $name for ${seconds}s"
        grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
    else
        tail -n 60 "$log" >&2
        echo "fuzz.sh: $name failed; see $dir/artifacts" >&2
        return 1
    fi
}
status=0
targets=("$dir"/fuzz-bin/*_fuzz)
batch=$(nproc)
for ((i = 0; i < ${#targets[@]}; i += batch)); do
    pids=()
    for target in "${targets[@]:i:batch}"; do
        run_one "$target" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
done
exit $status
