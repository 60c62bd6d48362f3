#!/usr/bin/env bash
# Installs the Debian packages that building and testing zori need.
# Idempotent: only missing packages are installed. Run as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost-dev libssl-dev libsodium-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  openssh-client git openssl ca-certificates
  # the main job (scripts/run.sh): health checks and a small local web service
  curl python3
  # the fuzz targets (tests/fuzz): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # the layout and lint checks (scripts/check-style.sh)
  clang-format clang-tidy
  # the Debian package (dpkg-shlibdeps), man pages and completions in real shells
  dpkg-dev man-db groff-base zsh fish bash-completion
  # Debian's package checker, run by scripts/package-check.sh
  lintian
  # the zori-local dashboard in a real browser (tests/dist/dashboard_browser_test.py)
  chromium
  # the tunnel inspector's metrics read with a Prometheus text parser
  # (tests/dist/tunnel_inspector_browser_test.py)
  python3-prometheus-client
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(nginx-light hyperfine jq time wrk linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
