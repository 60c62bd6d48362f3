# shellcheck shell=bash
# The set-up the relay benchmarks share (bench/tunnel.sh, bench/tunnel-big.sh),
# sourced once `root` is set:
#
#   relay_setup NAME TOOL...   the binaries (built if missing), the tools, an
#                              empty bench/results/NAME.json as $out, and a
#                              work directory $work that everything started
#                              here leaves with at exit (processes in $pids)
#   relay_nginx                nginx with bench/tunnel-nginx.conf: files of
#                              $work/www on $service, its proxy on $proxy
#   relay_platform             a zori-local on $api ($local_pid), once it answers
#   relay_project              a user registered there and $project, in use
#   relay_connect TUNNEL LOG [ERR]
#                              `zori tunnel connect` ($connector_pid), once
#                              the tunnel is connected; exits with its log
#                              otherwise
#
# $HOME is a fresh directory under $work, and the ZORI_ settings of the
# caller's environment are dropped, so the user's profile is never touched.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

relay_setup() {
  local name=$1 tool
  shift
  zori=${ZORI:-$root/build/zori}
  platform=${ZORI_LOCAL:-$root/build/zori-local}
  [[ -x $zori && -x $platform ]] || "$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench/$name.sh needs $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
  done
  mkdir -p "$root/bench/results"
  out=$root/bench/results/$name.json
  : >"$out"

  work=$(mktemp -d)
  pids=()
  trap relay_cleanup EXIT
  # nginx's workers drop to an unprivileged user: they must reach the files.
  chmod 755 "$work"
  mkdir -p "$work/www"
  export HOME=$work/home
  mkdir -p "$HOME"
  unset ZORI_PROFILE ZORI_BASE_URL ZORI_PROJECT_ID ZORI_DEBUG
  api=$(free_port)
}

relay_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}

relay_nginx() {
  service=$(free_port)
  proxy=$(free_port)
  sed -e "s#@WORK@#$work#g" -e "s#@SERVICE@#$service#g" -e "s#@PROXY@#$proxy#g" \
    "$root/bench/tunnel-nginx.conf" >"$work/nginx.conf"
  nginx -c "$work/nginx.conf"
}

relay_platform() {
  "$platform" --listen "127.0.0.1:$api" --data "$work/platform" --quiet >>"$work/platform.log" 2>&1 &
  local_pid=$!
  pids+=("$local_pid")
  until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$api/health"; do sleep 0.1; done
}

relay_project() {
  "$zori" auth register bench bench@example.test --server "http://127.0.0.1:$api" >/dev/null
  project=$("$zori" project create bench | sed -n 's/^  "id": "\(.*\)",$/\1/p')
  "$zori" project use "$project" >/dev/null
}

relay_connect() {
  local tunnel=$1 log=$2 err=${3:-$2}
  if [[ $err == "$log" ]]; then
    "$zori" tunnel connect --tunnel "$tunnel" >"$log" 2>&1 &
  else
    "$zori" tunnel connect --tunnel "$tunnel" >"$log" 2>"$err" &
  fi
  connector_pid=$!
  pids+=("$connector_pid")
  for _ in $(seq 100); do
    grep -q "\\[$tunnel\\] Connected" "$log" && return
    sleep 0.1
  done
  cat "$log" >&2
  [[ $err == "$log" ]] || cat "$err" >&2
  exit 1
}
