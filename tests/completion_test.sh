#!/usr/bin/env bash
# The bash completion offers what tests/completion_cases lists.
#   completion_test.sh sy.bash CASES SY
set -euo pipefail
source "$1"
commands=$("$3" -h | awk '/^Commands:/{on=1; next} /^Arguments:/{on=0} on && /^  [a-z]/{print $1}' | sort | xargs)
[ -n "$commands" ] || { echo "no commands in sy -h"; exit 1; }

offered() {  # the words COMPREPLY holds for a command line being typed
  local line=$1
  read -ra COMP_WORDS <<< "$line"
  [ "${line: -1}" = " " ] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _sy
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

status=0
while IFS='|' read -r line expected; do
  case $line in '#'* | '') continue ;; esac
  expected=${expected//@commands/$commands}
  got=$(offered "$line")
  if [ "$got" != "$expected" ]; then
    echo "[$line]: got [$got], expected [$expected]"
    status=1
  fi
done < "$2"
[ "$(complete -p sy)" = "complete -F _sy sy" ] || { echo "not registered for sy"; status=1; }
[ $status -eq 0 ] && echo "bash completion: ok"
exit $status
