#!/usr/bin/env bash
# Configures and builds into build/ (or $KT_BUILD_DIR) with $KT_JOBS jobs (default: one per core):
# every target, or only those $KT_TARGETS names (separated by blanks); extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KT_BUILD_DIR:-$top/build}
targets=()
for target in ${KT_TARGETS:-}; do
    targets+=(--target "$target")
done
cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "${KT_JOBS:-$(nproc)}" "${targets[@]}"
