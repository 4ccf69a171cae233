#!/usr/bin/env bash
# Fails when clang-format (with the repository's .clang-format) would change a tracked C++ file.
#   scripts/check-format.sh [source directory]
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if ! command -v clang-format >/dev/null; then
    echo "clang-format is missing: run scripts/setup.sh test" >&2
    exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h' >"${TMPDIR:-/tmp}/orv-format-files.$$"
else
    find . -path './build*' -prune -o -path './.*' -prune -o \
        \( -name '*.cpp' -o -name '*.h' \) -type f -print0 >"${TMPDIR:-/tmp}/orv-format-files.$$"
fi
list="${TMPDIR:-/tmp}/orv-format-files.$$"
trap 'rm -f "$list"' EXIT
if ! xargs -0 -n 50 clang-format --dry-run --Werror <"$list"; then
    echo
    echo "clang-format would change the files above: run clang-format -i on them."
    exit 1
fi
echo "Format check passed."
