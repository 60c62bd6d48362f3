#!/usr/bin/env bash
# Memory of the tunnel relay under big answers: nginx serves the files, a
# fresh zori-local and `zori tunnel connect` relay them, and curl fetches
# through the tunnel's origin:
#
#   one  one answer of 32 MiB
#   many 64 answers of 1 MiB at once
#
# For each, the peak resident memory (VmHWM) of the connector and of
# zori-local, each started afresh, against the bytes in flight.
#
#   bash bench/tunnel-big.sh      # needs ./build/zori and ./build/zori-local (or ZORI=, ZORI_LOCAL=)
#
# Needs nginx and curl (scripts/install-deps.sh --bench). Prints one JSON
# line per scenario; copies go to bench/results/tunnel-big.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/relay-setup.sh
source "$root/bench/lib/relay-setup.sh"
relay_setup tunnel-big nginx python3 curl

head -c $((32 << 20)) /dev/urandom >"$work/www/big.bin"
head -c $((1 << 20)) /dev/urandom >"$work/www/mib.bin"
relay_nginx
local_pid=
connector_pid=

# A fresh zori-local and connector, so that each peak is the scenario's own.
start() {
  [[ -n $connector_pid ]] && { kill "$connector_pid"; wait "$connector_pid" 2>/dev/null || true; }
  [[ -n $local_pid ]] && { kill "$local_pid"; wait "$local_pid" 2>/dev/null || true; }
  relay_platform
  relay_connect web "$work/connector.log"
}

relay_platform
relay_project
"$zori" tunnel create web --address "127.0.0.1:$service" >/dev/null
host="web--$project.localhost:$api"

peak_kib() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

# scenario NAME FILE COUNT
scenario() {
  local name=$1 file=$2 count=$3
  start
  local c0 l0
  c0=$(peak_kib "$connector_pid")
  l0=$(peak_kib "$local_pid")
  local fetches=()
  for _ in $(seq "$count"); do
    curl -s -o "$work/got.$_" -w '%{http_code} %{size_download}\n' -H "Host: $host" \
      "http://127.0.0.1:$api/$file" >>"$work/codes.$name" &
    fetches+=($!)
  done
  wait "${fetches[@]}"
  local bad
  bad=$(awk -v want="$(stat -c %s "$work/www/$file")" '$1 != 200 || $2 != want' "$work/codes.$name" | wc -l)
  (( bad == 0 )) || { echo "$name: $bad answers were not whole" >&2; cat "$work/codes.$name" >&2; exit 1; }
  local bytes=$(( $(stat -c %s "$work/www/$file") * count ))
  python3 - "$name" "$count" "$bytes" "$c0" "$(peak_kib "$connector_pid")" "$l0" "$(peak_kib "$local_pid")" <<'PY' | tee -a "$out"
import json, sys
name, count, inflight, c0, c1, l0, l1 = sys.argv[1:]
mib = lambda kib: round(int(kib) / 1024, 1)
inflight = int(inflight) / (1 << 20)
print(json.dumps({"scenario": name, "answers": int(count), "in_flight_mib": inflight,
                  "connector_idle_mib": mib(c0), "connector_peak_mib": mib(c1),
                  "connector_peak_per_in_flight": round(int(c1) / 1024 / inflight, 2),
                  "zori_local_idle_mib": mib(l0), "zori_local_peak_mib": mib(l1),
                  "zori_local_peak_per_in_flight": round(int(l1) / 1024 / inflight, 2)}))
PY
  rm -f "$work"/got.*
}

scenario one big.bin 1
scenario many mib.bin 64
