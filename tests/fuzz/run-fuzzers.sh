#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and runs each one for a
# bounded time, seeded from tests/fuzz/corpus/<name>/. Findings go to <build>/fuzz-artifacts/.
# Usage: tests/fuzz/run-fuzzers.sh [SECONDS per target, default 60]
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

# One name per target: fuzz_<name>.cpp, corpus/<name>/.
fuzzers=(profile document)

cmake -S "$root" -B "$build" -G Ninja -DKT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" >/dev/null
cmake --build "$build" --target "${fuzzers[@]/#/fuzz_}"

# The targets write scratch files; a memory file system keeps that fast.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
    export TMPDIR=/dev/shm
fi

failed=0
for name in "${fuzzers[@]}"; do
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name"
    log="$build/fuzz-$name.log"
    mkdir -p "$corpus" "$artifacts"
    echo "fuzz_$name: running for $seconds s (log: $log)"
    if "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$here/corpus/$name" \
        >"$log" 2>&1; then
        result=clean
    else
        result="FAILED (see $log and $artifacts)"
        failed=1
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz_$name: $result, ${executions:-unknown} executions, corpus $(ls "$corpus" | wc -l) inputs"
done
exit "$failed"
