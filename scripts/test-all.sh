#!/usr/bin/env bash
# Installs what is missing, then builds twice (optimised, and with ASan+UBSan)
# and runs every test in both builds. Any failure or sanitizer report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev
          clang libclang-rt-14-dev clang-format libgdbm-dev libsqlite3-dev gawk
          libgmp-dev libevent-dev)  # gdbm, SQLite, gawk, GMP, libevent: benchmark peers only
# Benchmark peers of the value forms and the allocator.
packages+=(libtirpc-dev libmsgpack-dev rapidjson-dev libmimalloc-dev)
# Benchmark peer of the agent's main loop.
packages+=(libzmq3-dev)
# Benchmark peer of the sealed requests between two agents (RELP, plain and
# over TLS); the build and the tests do without it.
packages+=(librelp-dev)
scripts/install-deps.sh "${packages[@]}"

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

build() {  # folder, extra cmake options...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQOR_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 | tee "$dir/ctest.log"
    # Reached only when every test passed (pipefail).
    passed=$((passed + $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")))
}

passed=0

build build/release
build build/asan -DQOR_SANITIZE=ON

# Fuzz targets run for a bounded time when clang is present.
if [[ -x scripts/fuzz.sh ]] && command -v clang++ >/dev/null; then
    scripts/fuzz.sh
    passed=$((passed + $(ls build/fuzz/fuzz-bin/*_fuzz | wc -l)))
fi
echo "all: $passed passed, 0 failed"
