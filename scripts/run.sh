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
# Its own build directory: the test builds (build, build-asan) keep their
# tests switched on whatever was run first.
"$root/scripts/build.sh" "$root/build-run" -DZORI_BUILD_TESTS=OFF
zori="$root/build-run/zori"
platform="$root/build-run/zori-local"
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
# A small web service on this machine: reached through a tunnel below, and
# run as the project's service "web", which zori-local is told about.
mkdir -p "$scratch/site"
printf '<h1>Hello from a web service on this machine</h1>\n' >"$scratch/site/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$scratch/site" \
  >"$scratch/service.log" 2>&1 &
service=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9]*\).*/\1/p' "$scratch/service.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "The local web service did not start:" >&2; cat "$scratch/service.log" >&2; exit 1; }
"$platform" --listen "$listen" --data "$scratch/platform" --service "web=127.0.0.1:$port" \
  --quiet >"$scratch/platform.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://$listen/health" && break
  kill -0 "$server" 2>/dev/null || { cat "$scratch/platform.log" >&2; exit 1; }
  sleep 0.1
done
echo "The local platform listens on http://$listen (data in a scratch directory);"
echo "it was told that the service web runs at 127.0.0.1:$port (--service)."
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

# A tunnel: the small web service, reached through the local platform's
# public path for the tunnel while `zori tunnel connect` runs.
echo "A web service on this machine serves $scratch/site at http://127.0.0.1:$port."
echo
step tunnel create web --address "127.0.0.1:$port"
echo '$ zori tunnel connect --tunnel web &'
"$zori" tunnel connect --tunnel web >"$scratch/connector.log" 2>&1 &
connector=$!
for _ in $(seq 100); do
  grep -q '\[web\] Connected' "$scratch/connector.log" && break
  sleep 0.1
done
cat "$scratch/connector.log"
grep -q '\[web\] Connected' "$scratch/connector.log" || { echo "The tunnel did not connect." >&2; exit 1; }
echo
public=$("$zori" tunnel get web | sed -n 's/^ *"public_path": "\(.*\)",\{0,1\}$/\1/p')
# The public path redirects to the tunnel's own origin (public_origin).
echo "\$ curl -L http://$listen$public"
curl -sS --max-time 10 -L "http://$listen$public"
echo
step tunnel list

# The same web service as the project's service "web": a cron job calls it
# (on its schedule, and now on a trigger) and records what it answered, and
# domains are served at <subdomain>.localhost.
step service create web python:3
out=$(step cron create ping '*/1 * * * *' web --path /index.html)
printf '%s\n' "$out"
job=$(sed -n 's/^ *"id": "\(.*\)",\{0,1\}$/\1/p' <<<"$out")
step cron trigger "$job"
step cron runs "$job"
step domain create site --type service --service web
echo "\$ curl http://site.localhost:${listen##*:}/"
curl -sS --max-time 10 "http://site.localhost:${listen##*:}/"
echo
step domain create docs --type file --path docs/
echo "\$ curl http://docs.localhost:${listen##*:}/hello.txt"
curl -sS --max-time 10 "http://docs.localhost:${listen##*:}/hello.txt"
echo
step domain list

# Mail: nothing leaves this machine. A message to an outside address is
# caught as a file in the data directory's outbox, which any mail reader opens;
# the verification mail from registering is there too, named *-verify_*.eml.
echo '$ zori email create demo@demo.test --display-name "Demo Dev"'
account_json=$("$zori" email create demo@demo.test --display-name "Demo Dev")
printf '%s\n\n' "$account_json"
account=$(sed -n 's/^  "id": "\(.*\)",\{0,1\}$/\1/p' <<< "$account_json")
[[ -n $account ]] || { echo "No e-mail account was made." >&2; exit 1; }
step email send "$account" --to friend@example.org -s "Grüße from zori-local" \
  -b "This message never left the machine."
echo "\$ ls $scratch/platform/outbox/*.eml"
ls "$scratch/platform/outbox/"*.eml
echo
echo "\$ cat $scratch/platform/outbox/*Z-msg_*.eml"
cat "$scratch/platform/outbox/"*Z-msg_*.eml | tr -d '\r'

# The dashboard: a read-only web view of everything above, behind the key in
# the address zori-local prints at start.
dashboard=$(sed -n 's/^Dashboard: //p' "$scratch/platform.log")
[[ -n $dashboard ]] || { echo "zori-local printed no dashboard address." >&2; exit 1; }
echo
echo "Dashboard: $dashboard"
echo "\$ curl -L (with a cookie jar) the dashboard: the projects it lists"
curl -sS --max-time 10 -L -c "$scratch/cookies" -b "$scratch/cookies" "$dashboard" |
  sed -n 's/.*<title>\(.*\)<\/title>.*/\1/p'
