#!/usr/bin/env bash
# Runs every fuzz target of a ZORI_FUZZ build for a while, two at a time:
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its seed corpus in tests/fuzz/corpus/<name> and
# keeps what it finds in BUILD_DIR/fuzz-corpus/<name>; a crash, leak or
# sanitizer report leaves its input in BUILD_DIR/fuzz-artifacts and fails
# the run. The last line of each target's log says how many inputs ran.
set -euo pipefail
dir=$(cd "$1" && pwd); seconds=$2; shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi
mkdir -p "$dir/fuzz-artifacts" "$dir/fuzz-logs"

run() {
  local name=$1
  mkdir -p "$dir/fuzz-corpus/$name"
  # Standard output and error of the code under test are noise here; the
  # fuzzer's own report still comes through.
  nice "$dir/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$dir/fuzz-artifacts/$name-" \
      "$dir/fuzz-corpus/$name" "$root/tests/fuzz/corpus/$name" \
      >"$dir/fuzz-logs/$name.log" 2>&1
}

passed=0; failed=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for name in "${targets[@]:i:2}"; do
    run "$name" & pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    name=${entry#*:}
    if wait "${entry%%:*}"; then
      passed=$((passed + 1))
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-logs/$name.log" | grep -o '[0-9]*$' || true)
      echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds}s"
    else
      failed=$((failed + 1))
      echo "fuzz $name: FAILED"
      tail -n 40 "$dir/fuzz-logs/$name.log"
    fi
  done
done
echo "fuzz: $passed passed, $failed failed"
(( failed == 0 ))
