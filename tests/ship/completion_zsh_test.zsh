#!/usr/bin/env zsh
# Loads the zsh completion through compinit in an interactive zsh on a pseudo-terminal, presses Tab
# after each command line of a table and checks the candidates offered.
# usage: zsh -f completion_zsh_test.zsh COMPLETION_DIR CASES
#   (COMPLETION_DIR holds _quillmoor; CASES: completion_cases beside this script, shared with bash)
emulate -L zsh
zmodload zsh/zpty || { print "zsh has no zpty module"; exit 1 }
dir=${1:A}
cases=${2:A}
[[ -r $cases ]] || { print -r "cannot read the cases $2"; exit 1 }

work=$(mktemp -d)
trap 'zpty -d shell 2>/dev/null; rm -rf $work' EXIT
mkdir -p $work/models/sub "$work/my dir" $work/mine
: >$work/mirror.txt

zpty shell TERM=dumb zsh -f -i
# Nothing from the user's or the system's start-up files; the completion found through fpath as it
# is once installed. compadd is wrapped to print every candidate it is given, as <<candidate>>, and
# then adds them as usual, so that the completion system behaves as it does for a user.
zpty -w shell "cd ${(q)work}; PROMPT=; RPROMPT=; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() {
  if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a got prefix; builtin compadd -A got "$@"; zparseopts -E -a prefix p:
  print -r -- "<<${${(j::)prefix}#-p}"${^got}">>"; builtin compadd "$@"
}'

# Reads what the shell writes until MARK has come, at most 5 seconds; prints what came before it.
read_until() {
  local mark=$1 out= chunk
  typeset -F deadline=$(( SECONDS + 5 ))
  while [[ $out != *$mark* ]]; do
    (( SECONDS > deadline )) && { print -r -- "TIMEOUT: ${(q+)out}"; return 1 }
    zpty -r -t shell chunk && out+=$chunk || sleep 0.01
  done
  print -r -- ${out%%$mark*}
}
# The marker is typed with a break in it, so that the echo of the command is not taken for it.
zpty -w shell 'print -r -- RE""ADY'
read_until READY >/dev/null || exit 1

# Presses Tab after LINE, then empties the line; prints the candidates, sorted, "|"-separated.
candidates() {
  zpty -w -n shell "$1"$'\t'
  zpty -w -n shell $'\C-u'
  zpty -w shell 'print -r -- DO""NE'
  local out
  out=$(read_until DONE) || { print -r -- $out; return }
  local -a found=(${(f)"$(print -r -- $out | grep -o '<<[^>]*>>')"})
  found=(${(Q)${found#<<}%>>})
  print -r -- ${(j:|:)${(ou)found}}
}

failed=0
while IFS='#' read -r line want; do
  [[ -z $line ]] && continue
  got=$(candidates $line)
  if [[ $got != $want ]]; then
    printf 'FAIL: "%s": got "%s", want "%s"\n' $line $got $want
    failed=1
  fi
done <$cases

(( failed )) && exit 1
print "zsh completion: all cases passed"
