#!/usr/bin/env bash
# Tunnel connector benchmarks: relayed throughput and latency beside direct
# access, 10,000 slow requests in flight, and 1,000 reconnections. The
# platform side and the local service are played by bench/tunnel_bench.py
# on loopback; the connector's retry pause is shortened through its test
# setting for the reconnection run only.
#
#   bash bench/tunnel.sh            # needs a built ./build/zori (or ZORI=...)
#
# Prints one JSON line per scenario; copies go to bench/results/tunnel.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zori=${ZORI:-$root/build/zori}
[[ -x $zori ]] || "$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
results=$root/bench/results
mkdir -p "$results"
out=$results/tunnel.json
: >"$out"

run() {
  python3 "$root/bench/tunnel_bench.py" "$@" --zori "$zori" | tee -a "$out"
}

run throughput --clients "${CLIENTS:-64}" --seconds "${SECONDS_PER_RUN:-10}"
run inflight --requests "${REQUESTS:-10000}" --delay "${DELAY:-5}"
run reconnect --cycles "${CYCLES:-1000}"
