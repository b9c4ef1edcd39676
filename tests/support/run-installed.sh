#!/usr/bin/env bash
# Runs a program as an installed one runs, from a copy in one of two program folders:
#   read-only   a folder that nobody can write, also not root (a read-only bind mount in a mount
#               namespace of its own); exit 77 (skipped) where that cannot be set up
#   in-prefix   PREFIX/bin beside PREFIX/share/applications and the tool's desktop entry, a folder
#               that this user (root, say) can write
# The program learns the mode from KT_INSTALLED_LAYOUT.
# Usage: run-installed.sh read-only|in-prefix PROGRAM [ARGUMENTS]
set -euo pipefail
mode=$1
program=$2
shift 2
top=$(cd "$(dirname "$0")/../.." && pwd)

folder=$(mktemp -d "${TMPDIR:-/tmp}/installed-program.XXXXXX")
trap 'rm -rf "$folder"' EXIT
export KT_INSTALLED_LAYOUT=$mode

case $mode in
in-prefix)
    mkdir -p "$folder/bin" "$folder/share/applications"
    cp "$top"/packaging/*.desktop "$folder/share/applications/"
    cp "$program" "$folder/bin/"
    "$folder/bin/$(basename "$program")" "$@"
    ;;
read-only)
    cp "$program" "$folder/"
    namespace=(unshare --mount)
    [ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount)
    # shellcheck disable=SC2016
    read_only='mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1"'
    if ! "${namespace[@]}" sh -c "$read_only"' && ! touch "$1/probe"' sh "$folder" 2>/dev/null; then
        echo "SKIPPED: no read-only folder can be set up here (unshare and mount are needed)"
        exit 77
    fi
    # shellcheck disable=SC2016
    "${namespace[@]}" sh -c "$read_only"' && shift && exec "$@"' sh "$folder" \
        "$folder/$(basename "$program")" "$@"
    ;;
*)
    echo "usage: run-installed.sh read-only|in-prefix PROGRAM [ARGUMENTS]" >&2
    exit 2
    ;;
esac
