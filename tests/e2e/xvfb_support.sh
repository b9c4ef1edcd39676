# Sourced by the tests that run the real program in a real X server: Xvfb, and finding and
# answering the program's windows with xdotool. Exits 77 (skipped) where a tool is missing.

for tool in Xvfb xdotool xwininfo import xwd python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed, so the window cannot be shown under Xvfb"
        exit 77
    fi
done

# The test's own folder, and the processes it starts (in `pids`): both go when the test ends.
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Starts an X server of its own for this test, on a display that DISPLAY then names; its
# process id is appended to the array `pids`, which the clean-up above ends. Xvfb picks a
# display that no other server holds and writes its number once it is ready, so tests that run
# at once never share one.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$1/display" >"$1/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^[0-9][0-9]*$' "$1/display" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -q '^[0-9][0-9]*$' "$1/display" 2>/dev/null; then
        echo "FAILED: Xvfb did not start" >&2
        cat "$1/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=:$(cat "$1/display")
    unset QT_QPA_PLATFORM
}

find_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }

# Waits for a window of this title and prints its id; fails the test after 10 s.
await_window() {
    local id=""
    for _ in $(seq 200); do
        id=$(find_window "$1" || true)
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.05
    done
    echo "FAILED: no window \"$1\" appeared" >&2
    exit 1
}

await_window_gone() {
    for _ in $(seq 200); do
        [ -z "$(find_window "$1" || true)" ] && return
        sleep 0.05
    done
    echo "FAILED: the window \"$1\" stayed" >&2
    exit 1
}

# Answers the tool's next message box with a key (Return, or a button's letter) and waits until
# that box is gone; another box may follow it.
answer_box() {
    local box
    box=$(await_window "^Korvane Tessaly$")
    xdotool windowfocus --sync "$box" key "$1"
    for _ in $(seq 200); do
        xdotool search --onlyvisible --name "^Korvane Tessaly$" 2>/dev/null | grep -qx "$box" ||
            return 0
        sleep 0.05
    done
    echo "FAILED: the message box stayed after $1" >&2
    exit 1
}
