#!/usr/bin/env bash
# Installs, builds the tool and mirrow-admin (no tests), lays out the demo store of the local
# document server on first use, and opens the window against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" run
KT_TARGETS="tessaly mirrow-admin" "$top/scripts/build.sh"
build=${KT_BUILD_DIR:-$top/build}

data=${XDG_DATA_HOME:-$HOME/.local/share}/korvane
export KORVANE_MIRROW_HOME=${KORVANE_MIRROW_HOME:-$data/demo-server}
if [ ! -f "$KORVANE_MIRROW_HOME/mirrow.db" ]; then
    "$build/tools/mirrow-admin" demo "$data/demo-documents"
fi
"$build/tools/mirrow-admin" status
exec "$build/app/tessaly"
