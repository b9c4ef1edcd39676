#!/usr/bin/env bash
# Installs the Debian packages the tool needs: with "run", only those that building and running
# the tool and mirrow-admin need (the README's first command); without it, also everything the
# tests, the package and its checks need.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-qpa-plugins libqt6sql6-sqlite libgsf-1-dev libpq-dev
    libsqlite3-dev  # the benchmarks' floors, through SQLite's own interface
)
if [ "${1:-}" != run ]; then
    packages+=(
        clang-format python3 python3-xlrd xvfb xauth x11-apps x11-utils xdotool imagemagick
        qt6-gtk-platformtheme  # the dark palette of a desktop's dark theme, in the tests
        clang libclang-rt-14-dev postgresql
        pgbouncer  # a connection pooler in front of the tests' PostgreSQL
        gnumeric libreoffice-calc-nogui  # independent readers of the workbook in the tests
        dpkg-dev file lintian desktop-file-utils appstream librsvg2-bin groff-base  # the package
        acl strace  # a reader of a saved report's ACL, and a witness of the calls a save makes
        dbus-daemon dunst  # a session bus of the tests' own and a notification daemon on it
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
