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
  if [[ $(wc -l <<< "$want") -eq 1 ]]; then
    # One candidate: the shell completes the word itself and lists nothing.
    local expect_buffer="${line% *} $(cut -f1 <<< "$want") "
    [[ $out == "BUFFER $expect_buffer" ]] ||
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

if (( failures )); then
  echo "$failures completion check(s) failed" >&2
  exit 1
fi
echo "completion: bash, zsh and fish offer what zori answers"
