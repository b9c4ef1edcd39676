#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the tool need.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config clang-format
    qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libgsf-1-dev
    python3 python3-xlrd xvfb xauth x11-apps x11-utils xdotool imagemagick
    clang libclang-rt-14-dev postgresql libpq-dev
    gnumeric libreoffice-calc-nogui  # independent readers of the workbook in the tests
    dpkg-dev file desktop-file-utils appstream librsvg2-bin groff-base  # the package and its checks
    acl strace  # readers of a saved report's ACL, and a witness of the calls a save makes
)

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
