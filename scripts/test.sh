#!/usr/bin/env bash
# Installs, builds and runs every test; the server's tests run against a throwaway PostgreSQL too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
"$top/scripts/ctest-with-postgres.sh" "${KT_BUILD_DIR:-$top/build}"
