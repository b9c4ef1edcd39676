#!/usr/bin/env bash
# Smoke test of the real binary in a real X server: the window appears with its menu bar, a
# search of a large tree paints its progress, a screenshot of the list of the demo documents is
# taken, then one of Edit > Find Reserved Documents (the demo's reservations, oldest first), and
# the program is closed by its own File > Exit.
# Usage: smoke_xvfb.sh BUILD_DIR [SCREENSHOT.png [RESERVED.png]]. Exit 77 (skipped) where Xvfb
# is missing.
# TESSALY and MIRROW_ADMIN name other programs to run than the build's (an installed tool).
set -euo pipefail
build=$1
screenshot=${2:-$build/tessaly-window.png}
reserved_screenshot=${3:-$build/tessaly-reserved.png}
tessaly_program=${TESSALY:-$build/app/tessaly}
mirrow_admin=${MIRROW_ADMIN:-$build/tools/mirrow-admin}
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xvfb_support.sh"

export KORVANE_MIRROW_HOME=$work/server XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$work/runtime"
"$mirrow_admin" demo "$work/documents" >/dev/null

start_xvfb "$work"
"$tessaly_program" >"$work/tessaly.log" 2>&1 &
tessaly=$!
pids+=($tessaly)

# Wait for a window of this title; the start-up boxes come first and are confirmed with Return.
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

# Edit > Find on a folder: the notice is confirmed and the folder typed into the picker.
find_documents_in() {
    local picker
    xdotool windowfocus --sync "$main" key ctrl+f
    answer_box Return
    picker=$(await_window "^Select Directory for search Korvane Files:$")
    sleep 0.3
    xdotool windowfocus --sync "$picker" type --delay 2 "$1"
    xdotool key Return
    await_window_gone "^Select Directory for search Korvane Files:$"
}

# While a search of a large tree runs, status panel 1 shows its progress on screen.
search_paints_its_progress() {
    # 30,000 documents, hard links of one, five a folder in 6,000 folders, with 50 other files
    # each: enough to keep the search running while it is watched, without more rows.
    python3 -c '
import os, sys
root = sys.argv[1]
os.makedirs(root)
source = os.path.join(root, "bracket.kpt")
with open(source, "w") as file:
    file.write("KORVANE-DOCUMENT 1\nName=Bracket\n")
for folder in range(6000):
    path = os.path.join(root, "area%02d" % (folder // 500), "folder%04d" % folder)
    os.makedirs(path)
    for part in range(5):
        os.link(source, os.path.join(path, "part%d.kpt" % part))
    other = os.path.join(path, "note00.txt")
    open(other, "w").close()
    for note in range(1, 50):
        os.link(other, os.path.join(path, "note%02d.txt" % note))
' "$work/tree"
    xwd -id "$main" -silent -out "$work/before-search.xwd"
    find_documents_in "$work/tree"
    python3 "$here/painted_progress.py" watch "$main" "$work/before-search.xwd" || exit 1
    xdotool windowfocus --sync "$main" key ctrl+n
    answer_box n  # the list of the large tree is not saved
}

# The demo documents listed, for the screenshot.
list_demo_documents() {
    find_documents_in "$work/documents"
    for _ in $(seq 100); do
        [ "$(python3 "$here/painted_progress.py" list "$main")" = filled ] && return
        sleep 0.1
    done
    echo "FAILED: the demo documents were not listed"
    exit 1
}

# View > Refresh and View > Follow Changes on the listed demo documents: a colleague (mirrow-admin,
# another process) checks one out and in again; the window's painted pixels change on F5, and by
# themselves while following, and stay as they are while nothing changes.
window_image() { import -window "$main" "$work/follow-$1.png"; }
same_images() { [ "$(compare -metric AE "$work/follow-$1.png" "$work/follow-$2.png" null: 2>&1)" = 0 ]; }
settled_image() {  # NAME: the window's image once two in a row are the same (at most 5 s)
    window_image "$1"
    for _ in $(seq 25); do
        sleep 0.2
        window_image settling
        same_images "$1" settling && return 0
        mv "$work/follow-settling.png" "$work/follow-$1.png"
    done
    echo "FAILED: the window did not come to rest"; exit 1
}
changes_within() {  # NAME SECONDS: the window's image differs from NAME's within SECONDS
    for _ in $(seq $(($2 * 5))); do
        window_image now
        same_images "$1" now || return 0
        sleep 0.2
    done
    return 1
}
refresh_and_follow_changes() {
    local shaft="$work/documents/Designs/Gearbox/Input Shaft.kpt"
    xdotool mousemove 1279 899  # no hover effect or tool tip in the pictures
    xdotool windowfocus --sync "$main"
    settled_image listed
    "$mirrow_admin" reserve "$shaft" --user zoe >/dev/null
    sleep 1.5
    settled_image snapshot
    same_images listed snapshot || { echo "FAILED: the list changed before F5"; exit 1; }
    xdotool windowfocus --sync "$main" key F5
    changes_within snapshot 3 || { echo "FAILED: F5 did not show zoe's check-out"; exit 1; }
    settled_image refreshed

    xdotool key alt+v
    sleep 0.3
    xdotool key f
    sleep 1.5
    settled_image following
    same_images refreshed following || { echo "FAILED: following changed the list by itself"; exit 1; }
    "$mirrow_admin" release "$shaft" --any >/dev/null
    changes_within following 3 || { echo "FAILED: following did not show the check-in"; exit 1; }
    settled_image checked-in
    same_images listed checked-in || { echo "FAILED: after the check-in the list differs from before"; exit 1; }
    echo "passed: F5 and View > Follow Changes showed another process's check-out and check-in"
}

# The context-menu key and Shift+F10 open the list's pop-up menu, one window of the tool more
# until Escape closes it.
list_menu_opens_from_the_keyboard() {
    local before keys
    before=$(xdotool search --onlyvisible --pid "$tessaly" 2>/dev/null | wc -l)
    xdotool mousemove --window "$main" 200 100 click 1  # a row of the list becomes current
    for keys in Menu shift+F10; do
        xdotool key "$keys"
        await_window_count $((before + 1)) || { echo "FAILED: $keys opened no pop-up menu"; exit 1; }
        xdotool key Escape
        await_window_count "$before" || { echo "FAILED: Escape left the pop-up menu"; exit 1; }
    done
}

# Edit > Find Reserved Documents lists the demo's reservations in place of the list shown.
list_reserved_documents() {
    local title
    xdotool mousemove 1279 899  # no hover effect or tool tip in the picture
    xdotool windowfocus --sync "$main" key ctrl+shift+r
    answer_box n  # the list shown is not saved
    for _ in $(seq 100); do
        title=$(xdotool getwindowname "$main")
        [ "$(python3 "$here/painted_progress.py" list "$main")" = filled ] &&
            [ "$title" = "Korvane Tessaly - Unnamed" ] && break
        sleep 0.1
    done
    sleep 0.5
    import -window "$main" "$reserved_screenshot"
    echo "screenshot: $reserved_screenshot"
}

await_window_count() {
    for _ in $(seq 100); do
        [ "$(xdotool search --onlyvisible --pid "$tessaly" 2>/dev/null | wc -l)" -eq "$1" ] && return
        sleep 0.05
    done
    return 1
}

search_paints_its_progress
list_demo_documents
sleep 0.5
import -window "$main" "$screenshot"
echo "screenshot: $screenshot"
list_menu_opens_from_the_keyboard

refresh_and_follow_changes
list_reserved_documents

xdotool windowfocus --sync "$main"
xdotool key alt+f
sleep 0.5
xdotool key e
answer_box n  # the list is not saved
for _ in $(seq 50); do
    kill -0 "$tessaly" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$tessaly" 2>/dev/null; then
    echo "FAILED: File > Exit did not close the program"; exit 1
fi
wait "$tessaly" || { echo "FAILED: the program ended with an error"; exit 1; }
echo "passed: window shown with its menu bar, the search's progress painted, closed by File > Exit"
