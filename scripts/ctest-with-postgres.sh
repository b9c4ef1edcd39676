#!/usr/bin/env bash
# ctest-with-postgres.sh BUILD [CTEST-ARGUMENTS...]: runs the tests built in BUILD with a
# throwaway PostgreSQL for the server's tests, and a PgBouncer in transaction mode in front of it
# for their second run (the label "pooled"), where a test that finds no server fails rather
# than skips; the server is stopped again however the run ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
# One test a core, or $KT_JOBS at once when it is set (as the build takes it), never more than 8.
jobs=${KT_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
pg_env=$("$top/scripts/start-test-postgres.sh" --pooler)
trap '"$top/scripts/start-test-postgres.sh" stop "$pg_env"' EXIT
# shellcheck source=/dev/null
. "$pg_env"
export KORVANE_TEST_PG_REQUIRED=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
