#!/usr/bin/env zsh
# Types a command line and a TAB into an interactive bash or zsh on a
# pseudo-terminal, as a user would, and reports what the shell showed:
#   pty_complete.zsh bash SHARE_DIR 'zori kv '
#   pty_complete.zsh zsh FUNCTION_DIR 'zori kv '
# bash loads the completion the way bash-completion does for any command,
# from SHARE_DIR/bash-completion/completions; zsh through compinit from
# FUNCTION_DIR on its fpath. Output: one "LIST <line>" per line of the
# candidate listing (none when the shell completed the word by itself),
# then "BUFFER <the command line after the TAB>".
emulate -L zsh
setopt extendedglob
zmodload zsh/zpty || exit 1

kind=$1 dir=$2 typed=$3
marker=ZORI-PROMPT
# Spelt so that the echo of the command setting it does not match.
prompt="PS1='${marker[1,4]}''${marker[5,-1]}> '"

# Reads from the terminal until `pattern` shows up, for at most ~20 s.
read_until() {
  local pattern=$1 chunk tries=200
  while (( tries-- > 0 )); do
    while zpty -r -t sh chunk; do screen+=$chunk; done
    [[ $screen == *${~pattern}* ]] && return 0
    sleep 0.1
  done
  print -u2 "pty_complete: timed out waiting for ${(q)pattern}; the screen so far:"
  print -u2 -r -- "$screen"
  zpty -d sh
  exit 1
}

# Reads until the shell has been quiet for half a second (at most ~20 s).
settle() {
  local chunk quiet=0 tries=200
  while (( tries-- > 0 && quiet < 5 )); do
    if zpty -r -t sh chunk; then
      screen+=$chunk
      quiet=0
      while zpty -r -t sh chunk; do screen+=$chunk; done
    else
      (( quiet++ ))
    fi
    sleep 0.1
  done
}

# A wide terminal, so that no description is cut short.
case $kind in
  bash)
    zpty -b sh "stty cols 250 rows 50; TERM=dumb XDG_DATA_DIRS=${(q)dir} exec bash --norc --noprofile -i"
    zpty -w sh "source /usr/share/bash-completion/bash_completion;" \
      "bind 'set show-all-if-ambiguous on'; bind 'set bell-style none';" \
      "bind -x '\"\\C-g\": printf \"\\nBUFFER:<%s>\\n\" \"\$READLINE_LINE\"'; $prompt"
    ;;
  zsh)
    zpty -b sh "stty cols 250 rows 50; TERM=dumb exec zsh -f -i"
    # compinit -D: no dump file, the function is read from fpath.
    zpty -w sh "unset zle_bracketed_paste; fpath=(${(q)dir} \$fpath);" \
      "autoload -Uz compinit && compinit -u -D; LISTMAX=100000; unsetopt beep;" \
      "show-buffer() { print -rn -- \$'\\nBUFFER:<'\"\$BUFFER\"\$'>\\n' }; zle -N show-buffer;" \
      "bindkey '^G' show-buffer; $prompt"
    ;;
  *)
    print -u2 "usage: pty_complete.zsh bash|zsh DIR TEXT"
    exit 1
    ;;
esac
screen=
read_until "$marker> "
screen=
zpty -w -n sh "$typed"$'\t'
# The TAB runs zori. A key typed ahead can hold back the listing, so the
# marker key follows once the shell is quiet, and what it draws late is
# still read.
settle
zpty -w -n sh $'\C-g'
read_until $'BUFFER:<*>[\r\n]'
settle
zpty -d sh

screen=${screen//$'\e'\[[0-9;?]#[a-zA-Z]/}
screen=${screen//$'\r'/}
local -a lines=("${(@f)screen}")
local buffer= line
local -a listing=()
# Besides the marker line, the echo of the command line and its redraws
# under the prompt, what the shell printed is the listing.
local program=${typed%% *}
for line in "${lines[@]}"; do
  if [[ $line == BUFFER:\<*\> ]]; then
    buffer=${${line#BUFFER:<}%>}
  elif [[ $line == $marker\>* || $line == $program || $line == "$program "* ]]; then
    :
  elif [[ -n ${line//[[:space:]]/} ]]; then
    listing+=("${line%%[[:space:]]##}")
  fi
done
for line in "${listing[@]}"; do print -r -- "LIST $line"; done
print -r -- "BUFFER $buffer"
