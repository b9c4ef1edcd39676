#!/usr/bin/env bash
# Installs, builds and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${KT_BUILD_DIR:-$top/build}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build" --output-on-failure -j "$jobs"
