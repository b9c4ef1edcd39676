#!/usr/bin/env bash
# Installs, builds and runs every test; the server's tests run against a throwaway PostgreSQL too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${KT_BUILD_DIR:-$top/build}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
pg_env=$("$top/scripts/start-test-postgres.sh")
trap '"$top/scripts/start-test-postgres.sh" stop "$pg_env"' EXIT
# shellcheck source=/dev/null
. "$pg_env"
export KORVANE_TEST_PG_REQUIRED=1  # here a PostgreSQL test that finds no server fails
ctest --test-dir "$build" --output-on-failure -j "$jobs"
