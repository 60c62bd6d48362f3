#!/usr/bin/env bash
# Fresh machine to a working zori: installs what is missing, builds zori and
# the local platform, starts the local platform on the default address and
# runs a short session against it with the real client, showing each step.
#
# The session uses a scratch HOME and data directory, so your own profiles
# and local platform data are left alone; both are removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
zori="$root/build/zori"
platform="$root/build/zori-local"
listen=127.0.0.1:9555

scratch=$(mktemp -d)
server=""
service=""
connector=""
cleanup() {
  for pid in $connector $service $server; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home
mkdir -p "$HOME"
unset ZORI_PROFILE ZORI_BASE_URL ZORI_PROJECT_ID

if curl -s -o /dev/null --max-time 2 "http://$listen/health"; then
  echo "Something already answers at http://$listen; stop it and run this again." >&2
  exit 1
fi
"$platform" --listen "$listen" --data "$scratch/platform" --quiet >"$scratch/platform.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://$listen/health" && break
  kill -0 "$server" 2>/dev/null || { cat "$scratch/platform.log" >&2; exit 1; }
  sleep 0.1
done
echo "The local platform listens on http://$listen (data in a scratch directory)."
echo

step() {  # prints the command line as you would type it, then runs it
  local line='$ zori' arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:@=+-]+$ ]]; then
      line+=" $arg"
    elif [[ $arg == *\'* && $arg != *[\"\$\`\\]* ]]; then
      line+=" \"$arg\""
    else
      line+=" '${arg//\'/\'\\\'\'}'"
    fi
  done
  printf '%s\n' "$line"
  "$zori" "$@"
  echo
}

step auth register demo demo@example.test
step health
step project create demo --use
step kv set greeting "hello from zori"
step kv get greeting
step db execute "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"
step db execute "INSERT INTO notes (body) VALUES ('first note'), ('second note')"
step db query "SELECT id, body FROM notes ORDER BY id"
printf 'Hello from a file uploaded by zori.\n' >"$scratch/hello.txt"
step file upload "$scratch/hello.txt" docs/hello.txt
step file cat docs/hello.txt
