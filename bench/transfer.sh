#!/usr/bin/env bash
# 1 GiB upload and download through `zori file upload` / `zori file get -o`,
# side by side with curl moving the same file to and from the same loopback
# server in the same run. Reports median wall time, throughput ratio and peak
# resident memory (/usr/bin/time).
#
#   bash bench/transfer.sh        # needs a built ./build/zori (or ZORI=...)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --bench
zori=${ZORI:-$root/build/zori}
[[ -x $zori ]] || "$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
port=${PORT:-18090}
work=$(mktemp -d)
results=$root/bench/results
mkdir -p "$results"
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/big.bin"
python3 "$root/bench/transfer_server.py" "$port" "$work/big.bin" &
server=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" -r 0-0 2>/dev/null && break
  sleep 0.1
done

export HOME=$work/home
mkdir -p "$HOME/.zori"
openssl genpkey -algorithm ed25519 -out "$work/key.pem"
python3 - "$work/key.pem" "$HOME/.zori/credentials.json" "$port" <<'PY'
import json, sys
json.dump({"base_url": "http://127.0.0.1:%s" % sys.argv[3], "active_project_id": "p1",
           "username": "bench", "private_key": open(sys.argv[1]).read()},
          open(sys.argv[2], "w"), indent=2)
PY
url=http://127.0.0.1:$port/projects/p1/files/big.bin

# Each side once, checked, before timing.
"$zori" file upload "$work/big.bin" big.bin >/dev/null
"$zori" file get big.bin -o "$work/down.bin" >/dev/null
cmp "$work/big.bin" "$work/down.bin"

hyperfine -N --warmup 1 --runs "$runs" --export-json "$results/transfer.json" \
  -n "zori upload" "$zori file upload $work/big.bin big.bin" \
  -n "curl upload" "curl -s -o /dev/null -T $work/big.bin -X POST $url" \
  -n "zori download" "$zori file get big.bin -o $work/down.bin" \
  -n "curl download" "curl -s -o $work/down.bin $url" >/dev/null

peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
zu=$(peak "$zori" file upload "$work/big.bin" big.bin)
cu=$(peak curl -s -o /dev/null -T "$work/big.bin" -X POST "$url")
zd=$(peak "$zori" file get big.bin -o "$work/down.bin")
cd_=$(peak curl -s -o "$work/down.bin" "$url")

python3 - "$results/transfer.json" "$size_mib" "$zu" "$cu" "$zd" "$cd_" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: statistics.median(r["times"]) for r in data}
mib = float(sys.argv[2])
peaks = dict(zip(["zori upload", "curl upload", "zori download", "curl download"],
                 map(int, sys.argv[3:7])))
for way in ("upload", "download"):
    z, c = med["zori " + way], med["curl " + way]
    zp, cp = peaks["zori " + way], peaks["curl " + way]
    ratio = c / z
    print(f"{way:<9} zori {mib / z:7.0f} MiB/s ({z:.2f} s, peak {zp / 1024:5.1f} MiB)"
          f"  curl {mib / c:7.0f} MiB/s ({c:.2f} s, peak {cp / 1024:5.1f} MiB)"
          f"  throughput ratio {ratio:4.2f} (at least 0.80) {'ok' if ratio >= 0.8 else 'UNDER'};"
          f" peak {'ok' if zp <= 32 * 1024 else 'OVER'} (at most 32 MiB)")
PY
