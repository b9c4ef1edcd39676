#!/usr/bin/env bash
# Builds the Debian package from build/ (or $KT_BUILD_DIR), installs it with apt-get as an
# administrator would, checks the installed desktop entry and metadata, runs the Xvfb smoke test
# against /usr/bin/tessaly and /usr/bin/mirrow-admin, and removes the package again. Changes the
# machine: meant for CI, as root or through sudo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${KT_BUILD_DIR:-$top/build}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

rm -f "$build"/korvane-tessaly_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/korvane-tessaly_*.deb)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends
# Debian's own checks of a package; any error or warning fails.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$build/lintian.log" 2>&1; then
    cat "$build/lintian.log"
    echo "FAILED: lintian finds fault with the package"
    exit 1
fi
grep -v "running with root privileges" "$build/lintian.log" || true
# Images may leave manual pages out when installing; the package must hold them all the same.
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/tessaly usr/bin/mirrow-admin usr/share/man/man1/tessaly.1.gz \
    usr/share/man/man1/mirrow-admin.1.gz usr/share/doc/korvane-tessaly/copyright \
    usr/share/doc/korvane-tessaly/changelog.gz; do
    grep -q " \./$file\$" <<<"$contents" || { echo "FAILED: the package lacks /$file"; exit 1; }
done

remove() { DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq korvane-tessaly >/dev/null; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null

desktop-file-validate /usr/share/applications/org.korvane.tessaly.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.korvane.tessaly.metainfo.xml
# Root can write /usr/bin, yet the installed tool's own files go to the user's folders.
state=$(mktemp -d)
XDG_STATE_HOME=$state TESSALY=/usr/bin/tessaly MIRROW_ADMIN=/usr/bin/mirrow-admin \
    "$top/tests/e2e/smoke_xvfb.sh" "$build" "$build/installed-window.png"
rm -rf "$state"
if [ -e /usr/bin/Error.log ]; then
    echo "FAILED: the installed tool wrote its error log into /usr/bin"
    exit 1
fi

trap - EXIT
remove
if [ -e /usr/bin/tessaly ] || [ -e /usr/bin/mirrow-admin ]; then
    echo "FAILED: removing the package left its programs behind"
    exit 1
fi
echo "passed: the package installs, runs from /usr/bin and removes cleanly"
