#!/usr/bin/env bash
# Fails, naming the places, when a C++ source of the project is not formatted as its
# .clang-format says (clang-format -i FILE mends one).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"  # clang-format among them
cd "$top"
find app bench discovery host platform projects records reports reservation tests tools \
    \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
