#!/usr/bin/env bash
# The man pages the build generated, as man shows them: zori(1) and one page
# per top-level command that --help lists, each rendered by groff and by man
# without a single warning.
#   man_pages_test.sh BUILD_DIR
set -euo pipefail
build=$1
man_dir=$build/man
export LC_ALL=C.UTF-8 MANWIDTH=100

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

commands=$("$build/zori" --help | sed -n '/^Available Commands:/,/^$/p' | sed '1d;$d' |
           awk '{print $1}' | grep -vx help)
want=$( (echo zori.1.gz; for c in $commands; do echo "zori-$c.1.gz"; done) | sort)
got=$(cd "$man_dir" && ls -- *.1.gz | sort)
[[ $got == "$want" ]] || fail "pages in $man_dir: want
$want
got
$got"

for page in $got; do
  warnings=$(zcat "$man_dir/$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "groff warns about $page: $warnings"
  if ! text=$(man --warnings -l "$man_dir/$page" 2>"$build/man-warnings.txt"); then
    fail "man cannot show $page"
  fi
  [[ ! -s $build/man-warnings.txt ]] || fail "man warns about $page: $(cat "$build/man-warnings.txt")"
  name=${page%.1.gz}
  grep -q "^${name^^}(1)" <<< "$text" || fail "$page: no ${name^^}(1) header"
  # The hand-written sections, after what the tree generates.
  for section in EXAMPLES "EXIT STATUS"; do
    grep -qx "$section" <<< "$text" || fail "$page: no $section section"
  done
  examples=$(sed -n '/^EXAMPLES$/,/^EXIT STATUS$/p' <<< "$text" | grep -c '^ *zori ' || true)
  (( examples > 0 )) || fail "$page: EXAMPLES shows no zori command"
done

# zori(1) says where zori looks for its settings.
text=$(man -l "$man_dir/zori.1.gz")
for want in ENVIRONMENT FILES ZORI_PROFILE ZORI_BASE_URL ZORI_PROJECT_ID ZORI_DEBUG HTTPS_PROXY \
            NO_PROXY SSL_CERT_FILE XDG_CACHE_HOME "~/.zori/credentials.json" \
            "~/.zori/profiles/NAME.json" .qorvprofile "~/.zori/backups/"; do
  grep -qF -- "$want" <<< "$text" || fail "zori(1) does not mention $want"
done
grep -qE '^ +0 +The command' <<< "$text" && grep -qE '^ +1 +Any failure' <<< "$text" ||
  fail "zori(1) does not give exit statuses 0 and 1"
rm -f "$build/man-warnings.txt"

# Through man's own rendering, the kv page shows each kv command's usage
# line and flags as --help prints them.
text=$(MANWIDTH=250 man -l "$man_dir/zori-kv.1.gz")
subcommands=$("$build/zori" kv --help | sed -n '/^Available Commands:/,/^$/p' | sed '1d;$d' |
              awk '{print $1}')
[[ -n $subcommands ]] || fail "zori kv --help lists no commands"
for sub in $subcommands; do
  help=$("$build/zori" kv "$sub" --help)
  usage=$(sed -n '/^Usage:/{n;s/^ *//;p;}' <<< "$help")
  grep -qF -- "$usage" <<< "$text" || fail "zori-kv(1) does not show '$usage'"
  # "  -n, --limit int   Maximum keys ..." -> "-n, --limit int" and its text.
  while IFS= read -r line; do
    flag=$(sed -E 's/^ +//; s/   +.*//' <<< "$line")
    desc=$(sed -E 's/^ +[^ ].*[^ ]   +//' <<< "$line")
    [[ $flag == "-h, --help" ]] && continue
    grep -qF -- "$flag" <<< "$text" || fail "zori-kv(1) does not show '$flag'"
    grep -qF -- "$desc" <<< "$text" || fail "zori-kv(1) does not show '$desc'"
  done < <(sed -n '/^Flags:/,/^$/p' <<< "$help" | sed '1d;/^$/d')
done

# zori-local(1) is written by hand: it renders cleanly and names every
# flag that zori-local --help lists.
local_page=$build/doc/zori-local.1.gz
if [[ -x $build/zori-local ]]; then
  warnings=$(zcat "$local_page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "groff warns about zori-local.1: $warnings"
  text=$(man --warnings -l "$local_page" 2>"$build/man-warnings.txt") || fail "man cannot show zori-local.1"
  [[ ! -s $build/man-warnings.txt ]] || fail "man warns about zori-local.1: $(cat "$build/man-warnings.txt")"
  rm -f "$build/man-warnings.txt"
  flags=$("$build/zori-local" --help | grep -oE '^  (-h, )?--[a-z-]+' | sed 's/.*--/--/')
  [[ -n $flags ]] || fail "zori-local --help lists no flags"
  for flag in $flags; do
    grep -qF -- "$flag" <<< "$text" || fail "zori-local(1) does not describe $flag"
  done
fi

if (( failures )); then
  echo "$failures man page check(s) failed" >&2
  exit 1
fi
echo "man pages: $(wc -w <<< "$got") pages render cleanly"
