#!/usr/bin/env zsh
# Types a command line and a TAB into an interactive bash, zsh or fish on a
# pseudo-terminal, as a user would, and reports what the shell showed:
#   pty_complete.zsh bash SHARE_DIR 'zori kv '
#   pty_complete.zsh zsh FUNCTION_DIR 'zori kv '
#   pty_complete.zsh fish SHARE_DIR 'zori kv get c' run
# bash loads the completion the way bash-completion does for any command,
# from SHARE_DIR/bash-completion/completions; fish from
# SHARE_DIR/fish/vendor_completions.d; zsh through compinit from
# FUNCTION_DIR on its fpath. Output: one "LIST <line>" per line of the
# candidate listing (none when the shell completed the word by itself),
# then "BUFFER <the command line after the TAB>". With "run", Enter then
# runs the line if the TAB finished its last word, and each line it printed
# follows as "OUTPUT <line>".
emulate -L zsh
setopt extendedglob
zmodload zsh/zpty || exit 1

kind=$1 dir=$2 typed=$3 run=$4
marker=ZORI-PROMPT
# Spelt so that the echo of the command setting it does not match.
prompt="PS1='${marker[1,4]}''${marker[5,-1]}> '"

# Reads from the terminal until the screen matches `pattern`, for at most ~20 s.
read_until() {
  local pattern=$1 chunk tries=200
  while (( tries-- > 0 )); do
    while zpty -r -t sh chunk; do screen+=$chunk; done
    [[ $screen == ${~pattern} ]] && return 0
    sleep 0.1
  done
  print -u2 "pty_complete: timed out waiting for ${(q)pattern}; the screen so far:"
  print -u2 -r -- "$screen"
  zpty -d sh
  exit 1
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
    # compinit reads every function on fpath unless its dump is there; one
    # dump beside the directory serves every run of the test. The functions
    # themselves are still read from fpath.
    zpty -w sh "unset zle_bracketed_paste; fpath=(${(q)dir} \$fpath);" \
      "autoload -Uz compinit && compinit -u -d ${(q)dir%/}.zcompdump;" \
      "LISTMAX=100000; unsetopt beep;" \
      "show-buffer() { print -rn -- \$'\\nBUFFER:<'\"\$BUFFER\"\$'>\\n' }; zle -N show-buffer;" \
      "bindkey '^G' show-buffer; $prompt"
    ;;
  fish)
    # fish_prompt prints the marker itself; no command is typed first.
    fish_init="set -g fish_greeting; function fish_prompt; printf '%s> ' $marker; end;"
    fish_init+=" bind \\cg 'printf \"\\nBUFFER:<%s>\\n\" (commandline); commandline -f repaint'"
    zpty -b sh "stty cols 250 rows 50; TERM=dumb XDG_DATA_DIRS=${(q)dir} exec fish -i -C ${(q)fish_init}"
    ;;
  *)
    print -u2 "usage: pty_complete.zsh bash|zsh|fish DIR TEXT [run]"
    exit 1
    ;;
esac
screen=
read_until "*$marker> *"
screen=
# The shells handle keys in order, so the marker key typed right after the
# TAB reports the line as the completion left it. A listing may be drawn
# after that report (zsh holds its drawing back while keys are waiting), so
# a second report, asked for once the first is out, comes after it.
zpty -w -n sh "$typed"$'\t'$'\C-g'
read_until $'*BUFFER:<*>[\r\n]*'
zpty -w -n sh $'\C-g'
read_until $'*BUFFER:<*>[\r\n]*BUFFER:<*>[\r\n]*'
shown=$screen ran=
# Only a finished word is run: a line left inside a quote would wait for more.
if [[ -n $run && $screen == *$'BUFFER:<'*' >'[$'\r\n']* ]]; then
  screen=
  zpty -w -n sh $'\r'
  # The next prompt, last on the screen (fish draws the line again first).
  read_until "*$marker> ("$'\e'"*|)"
  ran=$screen
fi
zpty -d sh

shown=${shown//$'\e'\[[0-9;?]#[a-zA-Z]/}
shown=${shown//$'\r'/}
local -a lines=("${(@f)shown}")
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
# What the line printed when it ran, up to the next prompt. zsh and fish
# mark output that did not end its line, and fish draws the line again.
ran=${ran//$'\e'\[[0-9;?]#[a-zA-Z]/}
ran=${ran//$'\r'/}
for line in "${(@f)ran}"; do
  line=${line%%$marker\>*}
  [[ -z ${line//[[:space:]]/} || $line == "$program "* ]] || print -r -- "OUTPUT $line"
done
