#!/usr/bin/env bash
# Smoke test of the real binary in a real X server: the window appears with its menu bar, a
# screenshot is taken, and the program is closed by its own File > Exit.
# Usage: smoke_xvfb.sh BUILD_DIR [SCREENSHOT.png]. Exit 77 (skipped) where Xvfb is missing.
# TESSALY and MIRROW_ADMIN name other programs to run than the build's (an installed tool).
set -euo pipefail
build=$1
screenshot=${2:-$build/tessaly-window.png}
tessaly_program=${TESSALY:-$build/app/tessaly}
mirrow_admin=${MIRROW_ADMIN:-$build/tools/mirrow-admin}

for tool in Xvfb xdotool xwininfo import; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed, so the window cannot be shown under Xvfb"
        exit 77
    fi
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

export KORVANE_MIRROW_HOME=$work/server XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$work/runtime"
"$mirrow_admin" demo "$work/documents" >/dev/null

display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

unset QT_QPA_PLATFORM
"$tessaly_program" >"$work/tessaly.log" 2>&1 &
tessaly=$!
pids+=($tessaly)

# Wait for a window of this title; the start-up boxes come first and are confirmed with Return.
find_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
main=""
for _ in $(seq 100); do
    main=$(find_window "^Korvane Tessaly - Unnamed$" || true)
    [ -n "$main" ] && break
    box=$(find_window "^Korvane Tessaly$" || true)
    if [ -n "$box" ]; then
        xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
    fi
    sleep 0.2
done
if [ -z "$main" ]; then
    echo "FAILED: the main window did not appear"; cat "$work/tessaly.log"; exit 1
fi
sleep 1
height=$(xwininfo -id "$main" | awk '/Height:/ {print $2}')
if [ "${height:-0}" -lt 200 ]; then
    echo "FAILED: the main window is only ${height}px high"; exit 1
fi
import -window root "$screenshot"
echo "screenshot: $screenshot"

xdotool windowfocus --sync "$main"
xdotool key alt+f
sleep 0.5
xdotool key e
for _ in $(seq 50); do
    kill -0 "$tessaly" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$tessaly" 2>/dev/null; then
    echo "FAILED: File > Exit did not close the program"; exit 1
fi
wait "$tessaly" || { echo "FAILED: the program ended with an error"; exit 1; }
echo "passed: window shown with its menu bar and closed by File > Exit"
