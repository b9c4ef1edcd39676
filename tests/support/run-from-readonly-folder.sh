#!/usr/bin/env bash
# Runs a program as an installed one runs: from a folder that nobody can write, also not root (a
# copy of the program in a read-only bind mount, in a mount namespace of its own).
# Usage: run-from-readonly-folder.sh PROGRAM [ARGUMENTS]. Exit 77 (skipped) where no such folder
# can be set up.
set -euo pipefail
program=$1
shift

folder=$(mktemp -d "${TMPDIR:-/tmp}/readonly-program.XXXXXX")
trap 'rm -rf "$folder"' EXIT
cp "$program" "$folder/"
copy=$folder/$(basename "$program")

namespace=(unshare --mount)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount)
# shellcheck disable=SC2016
read_only='mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1"'

if ! "${namespace[@]}" sh -c "$read_only"' && ! touch "$1/probe"' sh "$folder" 2>/dev/null; then
    echo "SKIPPED: no read-only folder can be set up here (unshare and mount are needed)"
    exit 77
fi
# shellcheck disable=SC2016
"${namespace[@]}" sh -c "$read_only"' && shift && exec "$@"' sh "$folder" "$copy" "$@"
