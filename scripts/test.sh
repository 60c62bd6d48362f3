#!/usr/bin/env bash
# Fresh machine to a green test suite: installs what is missing, checks the
# layout of the sources, builds, runs clang-tidy on the files changed since
# a base, then runs every test twice, plain and
# under AddressSanitizer + UndefinedBehaviorSanitizer, then builds and
# checks the Debian package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

# A compiler cache: the package below is compiled with the plain build's
# flags and gets its objects back, and a machine that ran CI before
# rebuilds only what changed. Paths are taken relative to the checkout,
# so any two build directories beside each other share entries.
if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi

# Each step says how long it took, so a slower CI run shows where.
step_started=$SECONDS
step_name=
step() {
  [[ -n $step_name ]] && echo "-- $step_name took $((SECONDS - step_started)) s"
  step_name=$1; step_started=$SECONDS
  [[ -n $step_name ]] && echo "== $step_name"
  return 0
}

step layout
"$root/scripts/check-style.sh" --format

step "plain build"
# Tests are switched on explicitly (a directory configured without them must
# not be reused silently), and ctest fails when it finds nothing to run.
# Optimised as a release, without debug information, which no test reads
# and which is a good part of the compile time; the package below is
# built with the same flags.
nodebug=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
"$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=ON "${nodebug[@]}"
step "tidy of the changed files"
# Against the plain tree's compilation database; the base is explained in
# the script (the whole tree takes longer than every test: see check-style.sh).
"$root/scripts/tidy-changed.sh" "$root/build"
step "plain tests"
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j"$jobs")

if command -v clang++ >/dev/null 2>&1; then
  step "fuzz build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORI_FUZZ=ON -DZORI_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
  ninja -C "$root/build-fuzz" fuzz
  step "fuzz runs"
  "$root/scripts/fuzz.sh" "$root/build-fuzz" 20
fi

step "sanitizer build"
"$root/scripts/build.sh" "$root/build-asan" -DZORI_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZORI_BUILD_TESTS=ON
step "sanitizer tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-asan" && ctest --output-on-failure --no-tests=error -j"$jobs")

step "Debian package"
"$root/scripts/package-check.sh" "$root/build-pkg" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORI_WERROR=ON \
  "${nodebug[@]}"
step ""
echo "== all done in $SECONDS s"
