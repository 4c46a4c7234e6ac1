#!/bin/bash
# Sources the bash completion and checks the candidates it offers for a table of command lines.
# usage: completion_test.sh COMPLETION_SCRIPT CASES   (CASES: completion_cases beside this script)
set -u
script=$1
cases=$(realpath "$2")
[[ -r $cases ]] || { echo "cannot read the cases $2"; exit 1; }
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
while IFS='#' read -r line want; do
  [[ -z $line ]] && continue
  got=$(candidates "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: "%s": got "%s", want "%s"\n' "$line" "$got" "$want"
    failed=1
  fi
done <"$cases"

if ((failed)); then exit 1; fi
echo "completion: all cases passed"
