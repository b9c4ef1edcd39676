#!/usr/bin/env bash
# The real binary in a real X server, once in the default light palette and once in the dark
# palette of a desktop's dark theme (Adwaita dark, through Qt's GTK platform theme): with the
# demo documents listed, the "Project file:" label and the grid lines stand out by 4.5:1 on the
# painted screen.
# Usage: palettes_xvfb.sh BUILD_DIR [LIGHT.png DARK.png], which keeps the two screenshots.
# Exit 77 (skipped) where Xvfb is missing.
set -euo pipefail
build=$1
tessaly_program=${TESSALY:-$build/app/tessaly}
mirrow_admin=${MIRROW_ADMIN:-$build/tools/mirrow-admin}
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xvfb_support.sh"

start_xvfb "$work"
export KORVANE_MIRROW_HOME=$work/server XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$work/runtime"
"$mirrow_admin" demo "$work/documents" >/dev/null

# PALETTE [SCREENSHOT]: the window with the demo documents listed, judged and closed.
judge() {
    local palette=$1 keep=${2:-} tessaly main picker
    "$tessaly_program" >"$work/$palette.log" 2>&1 &
    tessaly=$!
    pids+=($tessaly)
    answer_box Return  # the backup warning
    main=$(await_window "^Korvane Tessaly - Unnamed$")
    xdotool windowfocus --sync "$main" key ctrl+f
    answer_box Return
    picker=$(await_window "^Select Directory for search Korvane Files:$")
    sleep 0.3
    xdotool windowfocus --sync "$picker" type --delay 2 "$work/documents"
    xdotool key Return
    await_window_gone "^Select Directory for search Korvane Files:$"
    xdotool mousemove 1279 899  # no hover effect in the picture
    for _ in $(seq 100); do
        [ "$(python3 "$here/painted_progress.py" list "$main")" = filled ] && break
        sleep 0.1
    done
    sleep 0.5
    xwd -id "$main" -silent -out "$work/$palette.xwd"
    [ -z "$keep" ] || import -window "$main" "$keep"
    python3 "$here/painted_contrast.py" "$work/$palette.xwd" "$palette" || exit 1
    xdotool windowfocus --sync "$main" key ctrl+n
    answer_box n  # the list is not saved
    kill "$tessaly"
    wait "$tessaly" 2>/dev/null || true
}

judge light "${2:-}"
QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark judge dark "${3:-}"
echo "passed: the label and the grid lines stand out in the light and the dark palette"
