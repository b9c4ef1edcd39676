#!/usr/bin/env bash
# The real binary in a real X server refuses to start, once for a server newer than version 8
# and once while the full host application runs: each refusal is confirmed like a user would,
# the main window never shows, and the program ends at once with a plain error status (1), not
# killed by a signal.
# Usage: refusals_xvfb.sh BUILD_DIR. Exit 77 (skipped) where Xvfb is missing.
set -euo pipefail
build=$1
tessaly_program=${TESSALY:-$build/app/tessaly}
mirrow_admin=${MIRROW_ADMIN:-$build/tools/mirrow-admin}
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xvfb_support.sh"

start_xvfb "$work"

# CASE BOXES: starts the tool on a fresh server, answers BOXES message boxes with Return, and
# checks how the program ended.
refused() {
    local case=$1 boxes=$2 status=0 tessaly
    "$tessaly_program" >"$work/$case.log" 2>&1 &
    tessaly=$!
    pids+=($tessaly)
    for _ in $(seq "$boxes"); do
        answer_box Return
    done
    for _ in $(seq 100); do
        kill -0 "$tessaly" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$tessaly" 2>/dev/null; then
        echo "FAILED ($case): the program did not end after its refusal"; exit 1
    fi
    wait "$tessaly" || status=$?
    if [ "$status" -ne 1 ]; then
        echo "FAILED ($case): the program ended with status $status"; cat "$work/$case.log"; exit 1
    fi
    if [ -n "$(find_window "^Korvane Tessaly - " || true)" ]; then
        echo "FAILED ($case): the main window was shown"; exit 1
    fi
    echo "passed ($case): refused, ended with status 1"
}

export KORVANE_MIRROW_HOME=$work/newer-server XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$work/runtime"
"$mirrow_admin" set-major-version 9 >/dev/null
refused "server version 9" 1  # the version warning only

export KORVANE_MIRROW_HOME=$work/server
"$mirrow_admin" init >/dev/null
mkfifo "$work/host-app-input"
"$mirrow_admin" host-app --seconds 60 <"$work/host-app-input" >/dev/null 2>&1 &
pids+=($!)
exec 3>"$work/host-app-input"  # its input stays open until this test ends
for _ in $(seq 50); do
    "$mirrow_admin" status | grep -q "^host-application.running$" && break
    sleep 0.1
done
refused "host application running" 2  # the backup warning, then the refusal
