#!/usr/bin/env bash
# 1 GiB upload and download through `zori file upload` / `zori file get -o`,
# side by side with the same transfers by curl (and, for the upload, a
# SHA-256 pass over the file, which a signed upload must make before it
# sends) against one loopback nginx in the same run. Reports median wall
# time over interleaved rounds, the ratios and peak resident memory
# (/usr/bin/time).
#
#   bash bench/transfer.sh        # needs a built ./build/zori (or ZORI=...)
#
# ZORI_BEFORE=path adds another build's upload to the same rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --bench
zori=${ZORI:-$root/build/zori}
[[ -x $zori ]] || "$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d)
results=$root/bench/results
mkdir -p "$results"
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

# A free loopback port, unless one is given.
port=${PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}

mkdir -p "$work/www" "$work/tmp"
# nginx's workers drop to an unprivileged user: they must reach the file.
chmod 755 "$work" "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/big.bin"
sed -e "s#@WORK@#$work#g" -e "s#@PORT@#$port#g" "$root/bench/transfer-nginx.conf" >"$work/nginx.conf"
nginx -c "$work/nginx.conf"
for _ in $(seq 50); do
  curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$port/projects/p1/files/big.bin" && break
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
src=$work/www/big.bin
url=http://127.0.0.1:$port/projects/p1/files/big.bin
upload_url=http://127.0.0.1:$port/projects/p1/files/up.bin

# Each side once, checked, before timing. An upload only completes once
# nginx has read all but what the loopback socket buffers hold: it reads
# and drops each body before it closes the connection.
"$zori" file upload "$src" up.bin >/dev/null
"$zori" file get big.bin -o "$work/down.bin" >/dev/null
cmp "$src" "$work/down.bin"

# Rounds, each running every command once in turn, so a change in the
# machine's load (it is shared) touches every command alike; per-round
# upload ratios show the spread, medians give the figures. The uploads
# have their rounds before the downloads: each download leaves 1 GiB of
# dirty pages whose write-back would otherwise fall on the next round's
# first upload.
echo "load before: $(uptime)"
rounds() {
  python3 - "$@" <<'PY'
import json, os, shlex, subprocess, sys, time
out, runs = sys.argv[1], int(sys.argv[2])
commands = [arg.split("=", 1) for arg in sys.argv[3:]]
times = {name: [] for name, _ in commands}
for round_ in range(runs + 1):  # the first round warms up and is dropped
    for name, command in commands:
        start = time.perf_counter()
        subprocess.run(shlex.split(command), stdout=subprocess.DEVNULL, check=True)
        if round_ > 0:
            times[name].append(time.perf_counter() - start)
results = json.load(open(out))["results"] if os.path.exists(out) else []
results += [{"command": name, "times": times[name]} for name, _ in commands]
json.dump({"results": results}, open(out, "w"), indent=2)
PY
}
rm -f "$results/transfer.json"
sync  # the check download above leaves dirty pages too
rounds "$results/transfer.json" "$runs" \
  "zori upload=$zori file upload $src up.bin" \
  "sha256=openssl dgst -sha256 $src" \
  "curl upload=curl -s -o /dev/null -T $src -X POST $upload_url" \
  ${ZORI_BEFORE:+"before upload=$ZORI_BEFORE file upload $src up.bin"}
rounds "$results/transfer.json" "$runs" \
  "zori download=$zori file get big.bin -o $work/down.bin" \
  "curl download=curl -s -o $work/down.bin $url"
echo "load after: $(uptime)"

peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
zu=$(peak "$zori" file upload "$src" up.bin)
zd=$(peak "$zori" file get big.bin -o "$work/down.bin")

python3 - "$results/transfer.json" "$size_mib" "$zu" "$zd" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: statistics.median(r["times"]) for r in data}
mib = float(sys.argv[2])
zu, zd = int(sys.argv[3]) / 1024, int(sys.argv[4]) / 1024
times = {r["command"]: r["times"] for r in data}
z, h, c = med["zori upload"], med["sha256"], med["curl upload"]
ratio = z / (h + c)
rounds = sorted(zt / (ht + ct) for zt, ht, ct in
                zip(times["zori upload"], times["sha256"], times["curl upload"]))
print(f"upload    zori {z:.2f} s ({mib / z:.0f} MiB/s, peak {zu:.1f} MiB); sha256 {h:.2f} s"
      f" + curl {c:.2f} s = {h + c:.2f} s; ratio {ratio:.2f} (at most 0.80)"
      f" {'ok' if ratio <= 0.8 else 'OVER'}; per round {rounds[0]:.2f} to {rounds[-1]:.2f}")
if "before upload" in med:
    b = med["before upload"]
    print(f"before    zori {b:.2f} s (ZORI_BEFORE); ratio {b / (h + c):.2f}")
z, c = med["zori download"], med["curl download"]
ratio = c / z
print(f"download  zori {z:.2f} s ({mib / z:.0f} MiB/s, peak {zd:.1f} MiB); curl {c:.2f} s"
      f" ({mib / c:.0f} MiB/s); throughput ratio {ratio:.2f} (at least 1.25)"
      f" {'ok' if ratio >= 1.25 else 'UNDER'}; peak {'ok' if zd < 32 else 'OVER'} (under 32 MiB)")
PY
