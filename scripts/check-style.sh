#!/usr/bin/env bash
# Checks the tree against .clang-format and .clang-tidy:
#   scripts/check-style.sh           both
#   scripts/check-style.sh --format  layout only (quick)
#   scripts/check-style.sh --fix     rewrites the layout in place, then checks it
# clang-tidy reads a compilation database of a clang tree it configures in
# build-tidy (nothing is built there). It takes long over the whole tree:
# scripts/tidy-changed.sh runs it on the files changed since a base.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-all}

mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -E '^(src|tests|tools)/')

if [[ $mode == --fix ]]; then
  clang-format -i --style=file "${sources[@]}"
fi
echo "== clang-format"
clang-format --dry-run -Werror --style=file "${sources[@]}"
[[ $mode == --format || $mode == --fix ]] && exit 0

echo "== clang-tidy"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-tidy" -G Ninja -DZORI_BUILD_TESTS=ON \
    -DZORI_SELF_CONTAINED=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | grep -v '^tests/fuzz/')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Its status says whether any check fired (.clang-tidy makes them errors).
if ! run-clang-tidy -quiet -p "$root/build-tidy" -j "$(nproc)" "${units[@]/#/$root/}" >"$log" 2>&1; then
  grep -E 'error:|warning:|note:|^ ' "$log" | grep -v 'warnings generated' >&2 || cat "$log" >&2
  echo "clang-tidy: the checks above fired" >&2
  exit 1
fi
echo "clean"
