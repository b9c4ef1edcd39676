#!/usr/bin/env bash
# Tell Me When Free against a real notification daemon: dunst, on a session bus of the test's own,
# showing its notices in an X server of its own, while the window runs offscreen; the test reads
# back through dunstctl what dunst was given to show.
# Usage: notices_xvfb.sh BUILD_DIR. Exit 77 (skipped) where dunst or Xvfb is missing.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in dunst dunstctl dbus-run-session; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed"
        exit 77
    fi
done

. "$here/xvfb_support.sh"

start_xvfb "$work"
export QT_QPA_PLATFORM=offscreen KORVANE_TEST_STORE=sqlite KORVANE_TEST_NOTICES_DAEMON=dunst
dbus-run-session -- bash -c '
    dunst -config /dev/null >"$1/dunst.log" 2>&1 &
    daemon=$!
    for _ in $(seq 100); do
        dunstctl count displayed >/dev/null 2>&1 && break
        sleep 0.05
    done
    status=0
    "$2" aRealNotificationDaemonShowsTheNotice || status=$?
    kill "$daemon"
    exit "$status"' bash "$work" "$build/tests/e2e/e2e_reserveddocuments"
