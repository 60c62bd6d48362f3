#!/usr/bin/env bash
# Fresh machine to a working zori: installs what is missing, builds, then
# shows the help and asks the platform at the default base URL for its health.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DZORI_BUILD_TESTS=OFF
zori="$root/build/zori"
"$zori" --help
echo
echo "\$ zori health"
if ! "$zori" health; then
  echo
  echo "Nothing answers at the default base URL (http://localhost:9555)."
  echo "Point zori at a platform with ZORI_BASE_URL or: zori auth register --profile <name>"
fi
