#!/usr/bin/env bash
# Completion in the real shells. Installs the build into a scratch prefix
# (cmake --install), lets each shell find the script where it looks for
# completions, and checks what bash, zsh and fish offer for a few command
# lines, with the installed scripts and with their --no-descriptions forms.
#   completion_test.sh BUILD_DIR ZSH_COMPLETION_DIR
# ZSH_COMPLETION_DIR is where the build installs _zori, relative to the
# prefix. bash and zsh are driven on a pseudo-terminal (pty_complete.zsh).
set -euo pipefail
build=$1 zsh_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$tmp/desc" >/dev/null
zori=$tmp/desc/bin/zori
# The same layout holding the scripts without descriptions.
for shell_file in "bash share/bash-completion/completions/zori" "zsh $zsh_dir/_zori" \
                  "fish share/fish/vendor_completions.d/zori.fish"; do
  read -r shell file <<< "$shell_file"
  [[ -s $tmp/desc/$file ]] || fail "cmake --install did not install $file"
  mkdir -p "$(dirname "$tmp/nodesc/$file")"
  "$zori" completion "$shell" --no-descriptions > "$tmp/nodesc/$file"
done
export PATH=$tmp/desc/bin:$PATH HOME=$tmp/home
# A UTF-8 locale, so that the shells show non-ASCII names as they are.
export LC_ALL=C.UTF-8
mkdir -p "$HOME"

# "name<TAB>description" lines zori answers for a command line, the last
# word being the one under the cursor.
candidates() {
  local line=$1
  read -ra words <<< "$line"
  [[ $line == *" " ]] && words+=("")
  "$zori" __complete "${words[@]:1}" | sed '$d' | sort
}

# What the shells should offer is what zori answers; these anchors make
# sure that answer is the one a user expects.
expect_anchors() {
  local line=$1 want=$2 got
  got=" $(candidates "$line" | cut -f1 | tr '\n' ' ')"
  for w in $want; do
    [[ $got == *" $w "* ]] || fail "zori offers no '$w' for '$line': $got"
  done
}
expect_anchors "zori kv " "delete get incr list set"
expect_anchors "zori service create --" "--port --env --access --no-deploy"
[[ $(candidates "zori k" | cut -f1) == kv ]] || fail "zori k: $(candidates "zori k")"

# bash and zsh: "LIST" lines are the listing the shell printed, "BUFFER" the
# command line after the TAB.
check_pty_shell() {
  local shell=$1 mode=$2 dir=$3 line=$4 out want names
  if ! out=$(timeout 60 zsh -f "$here/pty_complete.zsh" "$shell" "$dir" "$line"); then
    fail "$shell/$mode '$line': the shell did not answer"
    return
  fi
  want=$(candidates "$line")
  if [[ -z $want ]]; then
    # Nothing to offer, and no file names in their place.
    ! grep -q '^LIST ' <<< "$out" || fail "$shell/$mode '$line': want no listing, got: $out"
    grep -q "^BUFFER $line\$" <<< "$out" || fail "$shell/$mode '$line': the line changed: $out"
    return
  fi
  if [[ $(wc -l <<< "$want") -eq 1 ]]; then
    # One candidate: the shell completes the word itself and lists nothing.
    local expect_buffer="${line% *} $(cut -f1 <<< "$want") "
    [[ $out == "BUFFER $expect_buffer" ]] ||
      fail "$shell/$mode '$line': want the line '$expect_buffer', got: $out"
    return
  fi
  local common
  common=$(cut -f1 <<< "$want" | sed -e '1{h;d;}' -e 'G;s/^\(.*\).*\n\1.*$/\1/;h;$!d')
  if [[ $common != "${line##* }" ]]; then
    # Candidates sharing a longer start: the shell types that part first.
    local expect_buffer="${line% *} $common"
    grep -q "^BUFFER $expect_buffer\$" <<< "$out" ||
      fail "$shell/$mode '$line': want the line '$expect_buffer', got: $out"
    return
  fi
  names=$(grep '^LIST ' <<< "$out" | sed 's/^LIST //' || true)
  if [[ $shell == zsh && $mode == desc ]]; then
    # One candidate per line, "name  -- description".
    got=$(sed -E 's/^([^ ]+) +-- /\1\t/' <<< "$names" | sort)
    [[ $got == "$want" ]] || fail "$shell/$mode '$line': want
$want
got
$got"
  else
    # Names in columns; bash never shows descriptions, and without them
    # zsh does not either.
    got=$(tr -s ' ' '\n' <<< "$names" | sed '/^$/d' | sort)
    [[ $got == "$(cut -f1 <<< "$want")" ]] || fail "$shell/$mode '$line': want the names
$(cut -f1 <<< "$want")
got
$got"
  fi
  grep -q "^BUFFER $line\$" <<< "$out" || fail "$shell/$mode '$line': the line changed: $out"
}

check_fish() {
  local mode=$1 line=$2 got want
  got=$(XDG_DATA_DIRS=$tmp/$mode/share timeout 60 fish -c "complete -C '$line'" | sort) ||
    { fail "fish/$mode '$line': fish failed"; return; }
  want=$(candidates "$line")
  [[ $mode == desc ]] || want=$(cut -f1 <<< "$want")
  [[ $got == "$want" ]] || fail "fish/$mode '$line': want
$want
got
$got"
}

lines=(
  "zori k"
  "zori kv "
  "zori service create --"
  # bash splits words at '='; the flag and its value are still one word.
  "zori --profile=work kv "
)
for mode in desc nodesc; do
  for line in "${lines[@]}"; do
    check_pty_shell bash "$mode" "$tmp/$mode/share" "$line"
    check_pty_shell zsh "$mode" "$tmp/$mode/$zsh_dir" "$line"
    check_fish "$mode" "$line"
  done
done

# Live values from a real platform: zori-local on a free loopback port with
# its own data, a registered user, a second project and one of each object.
local_pid=
stop_local() {
  if [[ -n $local_pid ]]; then
    kill -CONT "$local_pid" 2>/dev/null || true
    kill "$local_pid" 2>/dev/null || true
    wait "$local_pid" 2>/dev/null || true
  fi
  local_pid=
}
trap 'stop_local; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/work"
"$build/zori-local" --listen 127.0.0.1:0 --data "$tmp/data" > "$tmp/local.log" 2>&1 &
local_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$tmp/local.log" && break
  sleep 0.1
done
url=$(sed -n 's/^zori-local listening on //p' "$tmp/local.log")
[[ -n $url ]] || { fail "zori-local did not start: $(cat "$tmp/local.log")"; url=http://127.0.0.1:9; }
export XDG_CACHE_HOME=$tmp/cache
cd "$tmp/work"
# File names that completion must not offer where no local path is taken.
touch jobs-local-file.txt color-local-file.txt
setup() { "$zori" "$@" > /dev/null || fail "setup: zori $*"; }
setup auth register alice alice@example.com --server "$url"
other=$("$zori" project create other | sed -n 's/^  "id": "\(.*\)",$/\1/p')
[[ -n $other ]] || fail "project create printed no id"
setup kv set color blue
setup kv set count 1
setup queue create jobs
setup tunnel create web --address 127.0.0.1:5000
setup file upload jobs-local-file.txt docs/readme.txt
setup --profile work auth register bob bob@example.com --server "$url"

expect_exact() {
  local line=$1 want=$2 got
  got=$(candidates "$line")
  [[ $got == "$want" ]] || fail "zori offers for '$line': want
$want
got
$got"
}
project_lines=$("$zori" project list | grep -o 'prj_[0-9a-f]*' | sort)
expect_exact "zori project use " "$(for id in $project_lines; do
  [[ $id == "$other" ]] && printf '%s\tother\n' "$id" || printf '%s\tdefault\n' "$id"; done)"
expect_exact "zori kv get c" "$(printf 'color\ncount')"
expect_exact "zori kv get --project $other c" ""
expect_exact "zori queue push " "jobs"
expect_exact "zori tunnel get " "$(printf 'web\t127.0.0.1:5000')"
expect_exact "zori file cat do" "$(printf 'docs/readme.txt\ttext/plain; charset=utf-8')"
expect_exact "zori --profile " "$(printf 'work\t%s' "$HOME/.zori/profiles/work.json")"
expect_exact "zori kv list --project=$other" "$(printf -- '--project=%s\tother' "$other")"
expect_exact "zori agent create --type " "$(printf 'claude\ncursor')"
expect_exact "zori queue messages jobs --status d" "$(printf 'dead\ndone')"
expect_exact "zori kv set color " ""
expect_exact "zori help k" "$(printf 'kv\tProject key-value store')"
# Only where a local path is taken may the shell complete file names.
for line in "zori kv set color " "zori queue push " "zori project use " "zori --profile "; do
  read -ra words <<< "$line"
  [[ $("$zori" __complete "${words[@]:1}" "" | tail -1) == :4 ]] || fail "'$line' allows file names"
done
for line in "zori file upload " "zori file get x -o "; do
  read -ra words <<< "$line"
  [[ $("$zori" __complete "${words[@]:1}" "" | tail -1) == :0 ]] || fail "'$line' refuses file names"
done

# The same through each shell's own completion machinery.
live_lines=(
  "zori project use "
  "zori kv get c"
  "zori queue push "
  "zori queue push j"
  "zori --profile "
  "zori kv set color "
  "zori agent create --type "
)
for line in "${live_lines[@]}"; do
  check_pty_shell bash desc "$tmp/desc/share" "$line"
  check_pty_shell zsh desc "$tmp/desc/$zsh_dir" "$line"
  check_fish desc "$line"
done

# Values that are shell syntax. A key the platform lists goes into the line
# quoted for the shell, whatever quote the user opened there, so Enter runs
# zori with exactly that key and nothing else (kv get prints the value set
# for it), whichever way the word was typed.
pwned=$tmp/pwned
hostile=(
  "x1;touch\${IFS}$pwned;"
  "x2\$(touch $pwned)"
  "x3\`touch $pwned\`"
  "x4'q\"d"
  "x5 sp  ace"
  "x6*[ab]"
  "x7é→ü"
  "x8!!x"
  "~x9"
  "y;1"
  "y;2"
)
for key in "${hostile[@]}"; do setup kv set "$key" "value of $key"; done
# Each line is typed with a TAB at its end, the key it must complete to after
# it; a TAB inside the line completes the common start of two keys first.
typed_keys=(
  "zori kv get x1" "${hostile[0]}"
  "zori kv get 'x1" "${hostile[0]}"
  "zori kv get \"x1" "${hostile[0]}"
  "zori kv get x2" "${hostile[1]}"
  "zori kv get \"x3" "${hostile[2]}"
  "zori kv get x4" "${hostile[3]}"
  "zori kv get 'x4" "${hostile[3]}"
  "zori kv get \"x4" "${hostile[3]}"
  "zori kv get x5\\ sp" "${hostile[4]}"
  "zori kv get x6" "${hostile[5]}"
  "zori kv get x7" "${hostile[6]}"
  "zori kv get \"x8" "${hostile[7]}"
  "zori kv get x8" "${hostile[7]}"
  "zori kv get \\~x" "${hostile[8]}"
  "zori kv get y"$'\t'"1" "${hostile[9]}"
)
check_typed_key() {
  local shell=$1 dir=$2 typed=$3 key=$4 out
  if ! out=$(timeout 60 zsh -f "$here/pty_complete.zsh" "$shell" "$dir" "$typed" run); then
    fail "$shell '$typed': the shell did not answer"
    return
  fi
  grep -q '^BUFFER zori kv get .* $' <<< "$out" || fail "$shell '$typed': no word completed: $out"
  grep -qF "OUTPUT value of $key" <<< "$out" || fail "$shell '$typed': zori did not get '$key': $out"
}
for shell_dir in "bash $tmp/desc/share" "zsh $tmp/desc/$zsh_dir" "fish $tmp/desc/share"; do
  read -r shell dir <<< "$shell_dir"
  for (( i = 0; i < ${#typed_keys[@]}; i += 2 )); do
    check_typed_key "$shell" "$dir" "${typed_keys[i]}" "${typed_keys[i + 1]}"
  done
  # Several keys: the shell lists them and types nothing more of the word
  # (bash opens the quote their common start needs).
  out=$(timeout 60 zsh -f "$here/pty_complete.zsh" "$shell" "$dir" "zori kv get x") ||
    fail "$shell 'zori kv get x': the shell did not answer"
  grep -Eq "^BUFFER zori kv get '?x\$" <<< "$out" || fail "$shell 'zori kv get x': $out"
  [[ $shell == fish ]] || grep -q '^LIST .*x7é→ü' <<< "$out" || fail "$shell: no x7é→ü listed: $out"
done
[[ ! -e $pwned ]] || fail "a completed key ran a command"

# Answers are kept briefly in a private cache...
[[ $(stat -c %a "$XDG_CACHE_HOME/zori") == 700 ]] || fail "cache directory is not 0700"
modes=$(find "$XDG_CACHE_HOME/zori" -type f -printf '%m\n' | sort -u)
[[ $modes == 600 ]] || fail "cache files are not 0600: $modes"
# ...so a platform that stopped answering still completes what was seen.
# What was seen is asked for again just before: the shells above can take
# longer than the cache keeps an answer on a loaded machine.
expect_exact "zori queue push " "jobs"
kill -STOP "$local_pid"
expect_exact "zori queue push " "jobs"
# ...and what was not seen yet gives up quickly, silently and empty.
start=$(date +%s%N)
err=$("$zori" __complete tunnel get --project "$other" "" 2>&1 >/dev/null)
out=$("$zori" __complete tunnel get --project "$other" "" 2>/dev/null)
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[[ $out == :4 && -z $err ]] || fail "a silent platform: want only ':4', got '$out' and '$err'"
# Each gives up after 800 ms; without that they would wait out the API's
# 30 s. The bound leaves room for a loaded machine and still tells the two apart.
(( elapsed < 10000 )) || fail "two completions against a silent platform took ${elapsed} ms"
stop_local
cd /

if (( failures )); then
  echo "$failures completion check(s) failed" >&2
  exit 1
fi
echo "completion: bash, zsh and fish offer what zori answers"
