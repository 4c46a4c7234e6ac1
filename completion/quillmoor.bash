# bash completion for quillmoor                             -*- shell-script -*-
# Offers each option until it is on the line (the program refuses one given twice) and
# directories for the save directory; the model address is left to the user.

_quillmoor() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  # bash splits "--o=DIR" at "=" (COMP_WORDBREAKS): the value follows a lone "=" word.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    --o)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --m) return ;;                           # an address: nothing to offer
    -h | --help | -V | --version) return ;;  # the program stops there
  esac

  local -a offer=()
  local option i seen
  for option in --m --o --v -h --help -V --version; do
    seen=
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
      ((i != COMP_CWORD)) && [[ ${COMP_WORDS[i]} == "$option" ]] && seen=1 && break
    done
    [[ -z $seen ]] && offer+=("$option")
  done
  mapfile -t COMPREPLY < <(compgen -W "${offer[*]}" -- "$cur")
}
complete -F _quillmoor quillmoor
