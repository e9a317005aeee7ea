#!/usr/bin/env bash
# The bash completion offers the commands, and the options of each.
set -euo pipefail
source "$1"

candidates() {  # the words COMPREPLY holds for a command line being typed
  local line=$1
  read -ra COMP_WORDS <<< "$line"
  [ "${line: -1}" = " " ] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _sy
  echo "${COMPREPLY[*]}"
}

status=0
check() {
  local got
  got=$(candidates "$1")
  if [ "$got" != "$2" ]; then
    echo "[$1]: got [$got], expected [$2]"
    status=1
  fi
}
check "sy " "improve lose break list predefined -h --help"
check "sy b" "break"
check "sy l" "lose list"
check "sy break --" "--minutes --help"
check "sy break --minutes " ""
check "sy improve -" "-h --help"
check "sy frobnicate " ""
[ "$(complete -p sy)" = "complete -F _sy sy" ] || { echo "not registered for sy"; status=1; }
[ $status -eq 0 ] && echo "completion: ok"
exit $status
