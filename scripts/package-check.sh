#!/usr/bin/env bash
# Builds the Debian package as a distribution would (the system's shared
# libraries, laid out under /usr), checks its metadata and contents, unpacks
# it into a scratch root and runs what it installed.
#   scripts/package-check.sh [BUILD_DIR [CMAKE_OPTION...]]    (default: build-pkg)
# Options given after the directory come last and win (CI builds with the
# plain build's flags, so that a compiler cache hands back its objects).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-pkg}
(( $# )) && shift

"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DZORI_SELF_CONTAINED=OFF \
  -DZORI_BUILD_TESTS=OFF -DZORI_WERROR=OFF -DCMAKE_INSTALL_PREFIX=/usr "$@"
rm -f "$dir"/zori_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/zori_*.deb)
(( ${#debs[@]} == 1 )) && [[ -f ${debs[0]} ]] || { echo "package-check: no package built" >&2; exit 1; }
deb=${debs[0]}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- metadata
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[[ $(field Package) == zori ]] || fail "Package: $(field Package)"
revision=$(sed -n 's/^ZORI_DEBIAN_REVISION:STRING=//p' "$dir/CMakeCache.txt")
version=$version-$revision
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), want $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
for lib in libc6 libsodium libssl libstdc++; do
  grep -q "\b$lib" <<< "$depends" || fail "Depends names no $lib: $depends"
done

# ---- contents: everything root's, where the system looks for it
listing=$(dpkg-deb -c "$deb")
files=$(awk '{print $6}' <<< "$listing")
want=(
  ./usr/bin/zori
  ./usr/share/bash-completion/completions/zori
  ./usr/share/zsh/vendor-completions/_zori
  ./usr/share/fish/vendor_completions.d/zori.fish
  ./usr/share/man/man1/zori.1.gz
  ./usr/share/man/man1/zori-kv.1.gz
  ./usr/share/man/man1/zori-service.1.gz
  ./usr/share/doc/zori/copyright
  ./usr/share/doc/zori/changelog.Debian.gz
)
[[ -x $dir/zori-local ]] && want+=(./usr/bin/zori-local ./usr/share/man/man1/zori-local.1.gz
                                   ./usr/lib/systemd/user/zori-local.service)
for f in "${want[@]}"; do
  grep -qx -- "$f" <<< "$files" || fail "the package lacks $f"
done
not_root=$(awk '$2 != "root/root"' <<< "$listing")
[[ -z $not_root ]] || fail "files not owned by root: $not_root"
# Debian's zsh reads packaged completions from there.
grep -qx /usr/share/zsh/vendor-completions <<< "$(zsh -fc 'print -l $fpath')" ||
  fail "zsh does not read /usr/share/zsh/vendor-completions"

# ---- Debian's package checker: no error or warning, but for the one tag
# accepted here for its reason:
#  - initial-upload-closes-no-bugs: the first changelog entry closes no bug
#    report, as there is no archive that could have filed one.
accepted=(initial-upload-closes-no-bugs)
suppress=$(IFS=,; echo "${accepted[*]}")
# (lintian also says on standard error that it runs as root; that is noise.)
if ! report=$(lintian --tag-display-limit 0 --suppress-tags "$suppress" "$deb" 2>/dev/null); then
  fail "lintian failed on $deb"
fi
tags=$(grep -E '^[EW]: ' <<< "$report" || true)
[[ -z $tags ]] || fail "lintian reports:
$tags"

# ---- unpacked into a scratch root
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
zcat "$scratch/usr/share/doc/zori/changelog.Debian.gz" | grep -q "^zori ($version) " ||
  fail "changelog.Debian.gz does not start with version $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$scratch/usr/share/doc/zori/copyright" || fail "copyright is not in the machine-readable format"
zori=$scratch/usr/bin/zori
"$zori" --help > "$scratch/help.txt" || fail "the packaged zori --help failed"
grep -q '^Usage:' "$scratch/help.txt" || fail "the packaged zori --help shows no usage"
# The system's libraries, not copies of them. (Outputs are read whole:
# grep -q ending a pipe early would fail it under pipefail.)
libs=$(ldd "$zori")
for lib in libsodium libssl libcrypto; do
  grep -q "$lib" <<< "$libs" || fail "the packaged zori does not load $lib"
done
unit=$scratch/usr/lib/systemd/user/zori-local.service
if [[ -f $unit ]]; then
  grep -qx 'ExecStart=/usr/bin/zori-local' "$unit" || fail "the user unit does not start /usr/bin/zori-local"
fi
page=$(MANWIDTH=100 man -l "$scratch/usr/share/man/man1/zori-kv.1.gz" 2>&1) || true
grep -q 'zori kv get' <<< "$page" || fail "man cannot show the packaged zori-kv(1): $page"
# bash-completion and fish find the scripts below the data directory.
export PATH=$scratch/usr/bin:$PATH HOME=$scratch/home XDG_DATA_DIRS=$scratch/usr/share
mkdir -p "$HOME"
loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion &&
                  __load_completion zori && complete -p zori' 2>&1) || true
grep -q _zori_complete <<< "$loaded" || fail "bash-completion does not load zori's: $loaded"
offered=$(fish -c 'complete -C "zori kv "' 2>&1) || true
grep -q '^get' <<< "$offered" || fail "fish does not complete zori kv: $offered"

if (( failures )); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package-check: $(basename "$deb") (Depends: $depends) installs and runs"
