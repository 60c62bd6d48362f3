#!/usr/bin/env bash
# Start-up and throughput benchmarks against a loopback nginx serving fixed
# answers, each side by side with a reference tool measured in the same run.
#
#   bash bench/run.sh            # needs a built ./build/zori
#
# Prints medians and ratios; details go to bench/results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --bench
zori=${ZORI:-$root/build/zori}
[[ -x $zori ]] || "$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
runs=${RUNS:-30}
work=$(mktemp -d)
results=$root/bench/results
mkdir -p "$results"
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

# Fixed answers: a small key-value answer and a 26 MB project answer made of
# 200,000 small objects.
mkdir -p "$work/www"
# nginx's workers drop to an unprivileged user: they must reach the answers.
chmod 755 "$work" "$work/www"
printf '{"key":"k1","value":"hello"}' >"$work/www/kv.json"
python3 - "$work/www/big.json" <<'PY'
import json, sys
rows = [{"name": "item-%06d" % i, "id": i, "enabled": i % 2 == 0,
         "tags": ["a", "b"], "score": i / 7, "owner": {"user": "u%d" % (i % 97)}}
        for i in range(200000)]
with open(sys.argv[1], "w") as f:
    json.dump(rows, f, separators=(",", ":"))
PY

# A throwaway CA and server certificate for the https runs.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/srv.pem" 2>/dev/null

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  default_type application/json;
  server {
    listen 127.0.0.1:18080;
    listen 127.0.0.1:18443 ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    location = /projects/p1/kv/k1 { alias $work/www/kv.json; }
    location = /projects/p1 { alias $work/www/big.json; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf"

# A profile with a real key, so every zori request is signed.
export HOME=$work/home
mkdir -p "$HOME/.zori"
openssl genpkey -algorithm ed25519 -out "$work/key.pem"
python3 - "$work/key.pem" "$HOME/.zori/credentials.json" <<'PY'
import json, sys
key = open(sys.argv[1]).read()
json.dump({"base_url": "http://127.0.0.1:18080", "active_project_id": "p1",
           "default_project_id": "p1", "username": "bench", "private_key": key},
          open(sys.argv[2], "w"), indent=2)
PY
mkdir -p "$HOME/.zori/profiles"
sed 's#http://127.0.0.1:18080#https://localhost:18443#' "$HOME/.zori/credentials.json" \
  >"$HOME/.zori/profiles/tls.json"
export SSL_CERT_FILE=$work/ca.pem

# Each command must work once before it is timed.
for check in "$zori kv get k1" "$zori --profile tls kv get k1"; do
  $check >/dev/null || { echo "bench: '$check' failed" >&2; exit 1; }
done

compare() {  # name, zori command, reference command, limit ratio
  local name=$1 ours=$2 ref=$3 limit=$4
  if ! hyperfine -N --warmup 3 --runs "$runs" --export-json "$results/$name.json" \
      -n zori "$ours" -n reference "$ref" >/dev/null 2>"$work/hyperfine.err"; then
    # -N runs without a shell; older hyperfine lacks it, and a failing
    # command is shown rather than hidden.
    cat "$work/hyperfine.err" >&2
    hyperfine --warmup 3 --runs "$runs" --export-json "$results/$name.json" \
      -n zori "$ours" -n reference "$ref" >/dev/null
  fi
  python3 - "$results/$name.json" "$name" "$limit" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: statistics.median(r["times"]) for r in data}
ratio = med["zori"] / med["reference"]
limit = float(sys.argv[3])
print(f"{sys.argv[2]:<22} zori {med['zori']*1000:8.2f} ms  reference {med['reference']*1000:8.2f} ms"
      f"  ratio {ratio:5.2f} (limit {limit:.2f}) {'ok' if ratio <= limit else 'OVER'}")
PY
}

compare kv-get-http "$zori kv get k1" "curl -s http://127.0.0.1:18080/projects/p1/kv/k1" 0.6
compare kv-get-https "$zori --profile tls kv get k1" \
  "curl -s --cacert $work/ca.pem https://localhost:18443/projects/p1/kv/k1" 0.8
compare help "$zori --help" "curl --version" 0.3
compare project-get-26mb "bash -c '$zori project get >/dev/null'" \
  "bash -c 'curl -s http://127.0.0.1:18080/projects/p1 | jq -S . >/dev/null'" 0.2

peak() { /usr/bin/time -f '%M' bash -c "$1 >/dev/null" 2>&1 | tail -1; }
echo "peak memory, project get 26 MB: zori $(peak "$zori project get") KiB," \
  "curl|jq $(peak "curl -s http://127.0.0.1:18080/projects/p1 | jq -S .") KiB (jq side)"
