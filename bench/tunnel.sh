#!/usr/bin/env bash
# Tunnel relay benchmarks.
#
# 1. wrk (keep-alive, fixed connections) against a small file served by
#    nginx, three ways in one run: straight, through a one-hop nginx reverse
#    proxy with kept-alive upstreams, and through the zori relay (zori-local
#    with `zori tunnel connect` relaying to the same nginx), at 1 and at 64
#    connections. Requests per second, p50 and p99, and the CPU time per
#    relayed request of the connector and of zori-local (from /proc). The
#    relay is measured again through a second connector with its inspector
#    on (ZORI_TUNNEL_INSPECT), to show what recording costs.
# 2. The connector alone (bench/tunnel_bench.py plays the platform):
#    10,000 slow requests in flight, and 1,000 reconnections.
#
#   bash bench/tunnel.sh        # needs ./build/zori and ./build/zori-local (or ZORI=, ZORI_LOCAL=)
#
# Needs wrk and nginx (scripts/install-deps.sh --bench). Prints a table and
# one JSON line per scenario; copies go to bench/results/tunnel.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/relay-setup.sh
source "$root/bench/lib/relay-setup.sh"
seconds=${SECONDS_PER_RUN:-10}
relay_setup tunnel wrk nginx python3 curl

head -c 64 /dev/zero | tr '\0' 'x' >"$work/www/small.txt"
relay_nginx
relay_platform
relay_project
"$zori" tunnel create web --address "127.0.0.1:$service" >/dev/null
relay_connect web "$work/connector.log"
tunnel_host="web--$project.localhost:$api"
# The same relay with the connector's inspector on: what recording costs.
web_connector=$connector_pid
"$zori" tunnel create webi --address "127.0.0.1:$service" >/dev/null
ZORI_TUNNEL_INSPECT=127.0.0.1:0 relay_connect webi "$work/inspected.log" "$work/inspected.err"
inspected_pid=$connector_pid
connector_pid=$web_connector
inspected_host="webi--$project.localhost:$api"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# wrk NAME URL CONNECTIONS [Host header]: one JSON line
measure() {
  local name=$1 url=$2 conns=$3 host=${4:-}
  local args=(--latency -t1 -c"$conns" -d"${seconds}s" "$url")
  [[ -n $host ]] && args+=(-H "Host: $host")
  # a short warm-up fills connection pools and caches
  wrk -t1 -c"$conns" -d1s ${host:+-H "Host: $host"} "$url" >/dev/null
  local c0 l0
  local connector=$connector_pid
  [[ $name == relay_inspected ]] && connector=$inspected_pid
  c0=$(cpu_ticks "$connector")
  l0=$(cpu_ticks "$local_pid")
  wrk "${args[@]}" >"$work/wrk.txt"
  local c1 l1
  c1=$(cpu_ticks "$connector")
  l1=$(cpu_ticks "$local_pid")
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk.txt"; then
    echo "$name: errors during the run" >&2
    cat "$work/wrk.txt" >&2
  fi
  python3 - "$name" "$conns" "$work/wrk.txt" "$((c1 - c0))" "$((l1 - l0))" "$ticks_per_second" <<'PY' | tee -a "$out"
import json, re, sys
name, conns, path, cticks, lticks, hz = sys.argv[1:]
text = open(path).read()
def dur(s):
    m = re.match(r"([\d.]+)(us|ms|s)", s)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
total = int(re.search(r"(\d+) requests in", text).group(1))
p50 = dur(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = dur(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
row = {"scenario": name, "connections": int(conns), "req_per_s": round(rps),
       "p50_us": round(p50), "p99_us": round(p99), "requests": total}
if name.startswith("relay"):
    us = 1e6 / int(hz)
    row["connector_cpu_us_per_req"] = round(int(cticks) * us / total, 1)
    row["zori_local_cpu_us_per_req"] = round(int(lticks) * us / total, 1)
print(json.dumps(row))
PY
}

for conns in 1 64; do
  measure direct "http://127.0.0.1:$service/small.txt" "$conns"
  measure proxy "http://127.0.0.1:$proxy/small.txt" "$conns"
  measure relay "http://127.0.0.1:$api/small.txt" "$conns" "$tunnel_host"
  measure relay_inspected "http://127.0.0.1:$api/small.txt" "$conns" "$inspected_host"
done

python3 - "$out" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
by = {(r["scenario"], r["connections"]): r for r in rows}
print()
print("connections  direct req/s  proxy req/s  relay req/s  relay/proxy  relay p50/p99 us  proxy p50/p99 us  inspected/relay")
for c in (1, 64):
    d, p, r = by[("direct", c)], by[("proxy", c)], by[("relay", c)]
    i = by[("relay_inspected", c)]
    print(f"{c:>11}  {d['req_per_s']:>12}  {p['req_per_s']:>11}  {r['req_per_s']:>11}  "
          f"{r['req_per_s'] / p['req_per_s']:>11.2f}  {r['p50_us']:>7}/{r['p99_us']:<8}  {p['p50_us']:>7}/{p['p99_us']:<8}  "
          f"{i['req_per_s'] / r['req_per_s']:>15.2f}")
PY

if [[ ${WRK_ONLY:-} != 1 ]]; then
  python3 "$root/bench/tunnel_bench.py" inflight --requests "${REQUESTS:-10000}" --delay "${DELAY:-5}" --zori "$zori" | tee -a "$out"
  python3 "$root/bench/tunnel_bench.py" reconnect --cycles "${CYCLES:-1000}" --zori "$zori" | tee -a "$out"
fi
