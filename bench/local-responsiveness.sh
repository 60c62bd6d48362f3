#!/usr/bin/env bash
# How fast zori-local answers GET /health while one user runs a recursive
# SQL query (stopped by the server's 10 s statement limit) and uploads a
# 1 GiB file. Reports p50/p99/max of /health over the busy window.
#
#   bash bench/local-responsiveness.sh                  # ./build/zori-local
#   BEFORE=/path/to/older/zori-local bash bench/local-responsiveness.sh
#
# With BEFORE set, that server is measured first in the same run, with the
# same client, file and load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zori=${ZORI:-$root/build/zori}
after=${AFTER:-$root/build/zori-local}
size_mib=${SIZE_MIB:-1024}
window=${WINDOW:-10}
work=$(mktemp -d)
results=$root/bench/results
mkdir -p "$results"
server=
trap '[[ -n $server ]] && kill $server 2>/dev/null; rm -rf "$work"' EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/zero >"$work/big.bin"

measure() {
  local name=$1 binary=$2 data=$work/data-$1 home=$work/home-$1
  mkdir -p "$data" "$home"
  "$binary" --listen 127.0.0.1:0 --data "$data" --quiet >"$work/$name.out" 2>"$work/$name.err" &
  server=$!
  local url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^zori-local listening on //p' "$work/$name.out")
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || { echo "$name: server did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
  HOME=$home "$zori" auth register bench bench@example.com --server "$url" >/dev/null

  HOME=$home "$zori" db query \
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c" \
    >/dev/null 2>&1 &
  local query=$!
  HOME=$home "$zori" file upload "$work/big.bin" big.bin >/dev/null 2>&1 &
  local upload=$!
  sleep 0.5
  local end=$((SECONDS + window))
  : >"$work/$name.times"
  while ((SECONDS < end)); do
    curl -s -o /dev/null -m 30 -w '%{time_total}\n' "$url/health" >>"$work/$name.times"
    sleep 0.02
  done
  local query_status=0 upload_status=0
  wait $query || query_status=$?
  wait $upload || upload_status=$?
  # The load must really have run: the query ends at the statement limit
  # (status 1), the upload completes (status 0).
  echo "$name: query exit $query_status, upload exit $upload_status" >&2
  kill "$server"
  wait "$server" || true
  server=
  sort -n "$work/$name.times" | awk -v name="$name" '
    { t[NR] = $1 }
    END {
      p50 = t[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]
      p99 = t[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
      printf "%-7s /health under load: %d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
             name, NR, p50 * 1000, p99 * 1000, t[NR] * 1000
    }' | tee -a "$results/local-responsiveness.txt"
}

[[ -n ${BEFORE:-} ]] && measure before "$BEFORE"
measure after "$after"
