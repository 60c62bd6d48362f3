#!/usr/bin/env bash
# clang-tidy, with the checks of .clang-tidy, on the C++ files of src/ and
# tests/ changed since a base commit, against the compilation database of
# a configured tree:
#   scripts/tidy-changed.sh [BUILD_DIR [BASE]]     BUILD_DIR defaults to build
# The base, first found:
#   BASE, or $ZORI_TIDY_BASE;
#   the merge base with origin/main, when that ref exists and HEAD has
#   commits of its own beyond it (a clone of main itself has none);
#   the commit named in .ci/tidy-base (moved forward by a maintainer after a
#   whole-tree run, scripts/check-style.sh, comes out clean);
#   HEAD~1.
# With none of them (a clone holding one commit) every file is checked.
# Changes not yet committed and new files count as changed. Deleted files,
# files outside src/ and tests/ and sources the build does not compile are
# skipped; a header is checked through one source that includes it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${1:-build}")
base=${2:-${ZORI_TIDY_BASE:-}}
db=$build/compile_commands.json
if [[ ! -f $db ]]; then
  echo "tidy-changed: no $db; configure $build first" >&2
  exit 1
fi

commit_of() { git rev-parse --verify -q "$1^{commit}" 2>/dev/null; }
if [[ -n $base ]]; then
  base_commit=$(commit_of "$base") || { echo "tidy-changed: no commit $base" >&2; exit 1; }
  how="$base"
elif commit_of origin/main >/dev/null && base_commit=$(git merge-base HEAD origin/main) &&
     [[ $base_commit != $(git rev-parse HEAD) ]]; then
  how="merge base with origin/main"
elif [[ -f .ci/tidy-base ]] && base_commit=$(commit_of "$(grep -v '^#' .ci/tidy-base | tr -d '[:space:]')"); then
  how=".ci/tidy-base"
elif base_commit=$(commit_of HEAD~1); then
  how="HEAD~1"
else
  base_commit=$(git hash-object -t tree /dev/null)  # the empty tree: every file
  how="no base commit, so every file"
fi

# Against the working tree, so that uncommitted edits count; new files too.
mapfile -t changed < <(
  { git diff --name-only --diff-filter=d "$base_commit" -- src tests
    git ls-files --others --exclude-standard -- src tests; } |
    grep -E '\.(cpp|h)$' | sort -u)

# The sources the database compiles, relative to the root.
mapfile -t compiled < <(python3 - "$db" "$root" <<'EOF'
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/"):
        print(path[len(root) + 1:])
EOF
)
declare -A in_db=()
for f in "${compiled[@]}"; do in_db[$f]=1; done

# A source that includes the header $1 by its rooted name (src/base/hex.h
# is "base/hex.h", tests/support/e2e.h is "support/e2e.h"), through other
# headers if need be: its own source first.
unit_for() {
  local header=$1 depth=${2:-0} name includer found
  if [[ -n ${in_db[${header%.h}.cpp]:-} ]]; then echo "${header%.h}.cpp"; return; fi
  (( depth < 4 )) || return 0
  name=${header#src/}; name=${name#tests/}
  while read -r includer; do
    if [[ $includer == *.cpp ]]; then
      [[ -n ${in_db[$includer]:-} ]] && { echo "$includer"; return; }
    else
      found=$(unit_for "$includer" $((depth + 1)))
      [[ -n $found ]] && { echo "$found"; return; }
    fi
  done < <(git grep -lF "#include \"$name\"" -- src tests)
  return 0
}

declare -A units=()
skipped=()
for f in "${changed[@]}"; do
  [[ -f $f ]] || continue
  if [[ $f == *.cpp ]]; then
    unit=${in_db[$f]:+$f}
  else
    unit=$(unit_for "$f")
  fi
  if [[ -n $unit ]]; then units[$unit]=1; else skipped+=("$f"); fi
done

echo "tidy-changed: base $(git rev-parse --short "$base_commit") ($how):" \
     "${#changed[@]} changed, ${#units[@]} to check"
if (( ${#skipped[@]} )); then
  echo "tidy-changed: skipped, as no source of $build compiles them: ${skipped[*]}"
fi
(( ${#units[@]} )) || exit 0

# The database may come from g++: clang 14 knows C++23 as c++2b (later
# versions accept both) and does not know every g++ warning option.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${!units[@]}" | sort |
  xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build" \
      --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 || status=$?
if (( status )); then
  grep -v -E '^[0-9]+ warnings? generated\.$' "$log" >&2
  echo "tidy-changed: the checks above fired" >&2
  exit 1
fi
echo "tidy-changed: clean"
