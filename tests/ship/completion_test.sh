#!/bin/bash
# Sources the bash completion and checks the candidates it offers for a table of command lines.
# usage: completion_test.sh COMPLETION_SCRIPT
set -u
script=$1
# shellcheck source=/dev/null
source "$script" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/models/sub" "$work/my dir" "$work/mine"
: >"$work/mirror.txt"
cd "$work" || exit 1

# Completes LINE with the cursor at its end, split into words as bash does ("=" breaks words);
# prints the candidates sorted, separated by "|".
candidates() {
  local line=${1//=/ = }
  local -a words
  read -ra words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _quillmoor quillmoor "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|'
}

failed=0
if [[ $(complete -p quillmoor) != "complete -F _quillmoor quillmoor" ]]; then
  echo "FAIL: the script does not register _quillmoor for quillmoor"
  failed=1
fi
# line | candidates (sorted, "|"-separated; empty for none)
while IFS='#' read -r line want; do
  [[ -z $line ]] && continue
  got=$(candidates "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: "%s": got "%s", want "%s"\n' "$line" "$got" "$want"
    failed=1
  fi
done <<'CASES'
quillmoor #--help|--m|--o|--v|--version|-V|-h
quillmoor --#--help|--m|--o|--v|--version
quillmoor --m#--m
quillmoor --v#--v|--version
quillmoor -#--help|--m|--o|--v|--version|-V|-h
quillmoor --h#--help
quillmoor --m URL #--help|--o|--v|--version|-V|-h
quillmoor --m URL --o models --#--help|--v|--version
quillmoor --o models --m #
quillmoor --m=URL --v #--help|--o|--version|-V|-h
quillmoor --m #
quillmoor --m http#
quillmoor --o #mine|models|my dir
quillmoor --o m#mine|models|my dir
quillmoor --o my#my dir
quillmoor --o models/#models/sub
quillmoor --o mir#
quillmoor --o=#mine|models|my dir
quillmoor --o=mo#models
quillmoor --m URL --o=my #--help|--v|--version|-V|-h
quillmoor --help #
quillmoor -V #
CASES

if ((failed)); then exit 1; fi
echo "completion: all cases passed"
