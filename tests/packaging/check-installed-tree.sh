#!/usr/bin/env bash
# Installs the build into a staging tree (DESTDIR, prefix /usr) and checks what a desktop and a
# package manager get: exactly the expected files, a desktop entry and AppStream metadata that
# their validators pass, an icon that renders, manual pages that format without warnings and
# name every mirrow-admin command. Usage: check-installed-tree.sh BUILD_DIR. Exit 77 (skipped)
# where a checker is missing.
set -euo pipefail
build=$1

for tool in desktop-file-validate appstreamcli rsvg-convert groff convert; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed"
        exit 77
    fi
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
usr=$stage/usr
id=org.korvane.tessaly
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

expected="bin/mirrow-admin
bin/tessaly
share/applications/$id.desktop
share/doc/korvane-tessaly/changelog.gz
share/doc/korvane-tessaly/copyright
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/mirrow-admin.1.gz
share/man/man1/tessaly.1.gz
share/metainfo/$id.metainfo.xml"
installed=$(cd "$usr" && find . -type f -printf '%P\n' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"
for program in tessaly mirrow-admin; do
    [ -x "$usr/bin/$program" ] || fail "$program is not executable"
done
if grep -l '@[A-Z_]*@' "$usr/share/metainfo/$id.metainfo.xml" "$usr/share/applications/$id.desktop"; then
    fail "a placeholder was left unfilled"
fi

desktop=$usr/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
[ "$(sed -n 's/^Exec=//p' "$desktop")" = tessaly ] || fail "the desktop entry does not start tessaly"
[ -f "$usr/share/icons/hicolor/scalable/apps/$(sed -n 's/^Icon=//p' "$desktop").svg" ] ||
    fail "the desktop entry names an icon that is not installed"

appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
# The tree as a software centre reads it: the metadata's desktop entry and icon must be there.
appstreamcli validate-tree --no-net "$usr" || fail "appstreamcli validate-tree"

# Drawn at menu size, the icon must cover a good part of its square.
rsvg-convert -w 48 -h 48 "$usr/share/icons/hicolor/scalable/apps/$id.svg" -o "$stage/icon.png" ||
    fail "the icon does not render"
coverage=$(convert "$stage/icon.png" -alpha extract -format '%[fx:mean]' info: 2>/dev/null || echo 0)
awk -v c="$coverage" 'BEGIN { exit !(c > 0.3) }' || fail "the icon covers only $coverage of its square"

for page in tessaly mirrow-admin; do
    warnings=$(zcat "$usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
done
page=$(zcat "$usr/share/man/man1/mirrow-admin.1.gz" | groff -man -Tascii -P -cbu 2>/dev/null)
for command in $("$usr/bin/mirrow-admin" --help | awk '/^  [a-z]/ { print $1 }'); do
    grep -qE "^ {7}$command( |$)" <<<"$page" || fail "mirrow-admin.1 does not describe \"$command\""
done

[ "$failed" -eq 0 ] && echo "passed: the installed tree is complete and validates"
exit "$failed"
