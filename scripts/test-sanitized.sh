#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (or
# $KT_ASAN_BUILD_DIR) and runs every test under them, the server's tests against a throwaway
# PostgreSQL too. Any report fails the test that made it; extra arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${KT_ASAN_BUILD_DIR:-$top/build-asan}
KT_BUILD_DIR=$build "$top/scripts/build.sh" -DKT_SANITIZE=ON

supp=$top/tests/sanitizers
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$top/scripts/ctest-with-postgres.sh" "$build" "$@"
