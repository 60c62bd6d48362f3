#!/usr/bin/env bash
# The default build's zori carries OpenSSL, libsodium and the C++ runtime
# inside it: loading and relocating their shared objects is most of a short
# command's start-up. Fails when the dynamic section names any of them.
set -euo pipefail
zori=$1/zori
needed=$(readelf -d "$zori" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [[ -z $needed ]]; then
  echo "readelf found no NEEDED entries in $zori" >&2
  exit 1
fi
bad=$(grep -E '^lib(ssl|crypto|sodium|stdc\+\+|gcc_s)\.so' <<<"$needed" || true)
if [[ -n $bad ]]; then
  echo "$zori loads shared libraries it should carry itself:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "zori needs only: $(tr '\n' ' ' <<<"$needed")"
