#!/usr/bin/env bash
# The bash completion offers what tests/completion_cases lists.
#   completion_test.sh sy.bash CASES SY
# With a fourth word, sudo, the same cases after `sudo ` and after `sudo
# --preserve-env=HOME `, with Debian's bash-completion loaded and loading
# sy.bash itself, as it does in a user's shell (from the first `sudo sy`).
set -uo pipefail
commands=$("$3" -h | awk '/^Commands:/{on=1; next} /^Arguments:/{on=0} on && /^  [a-z]/{print $1}' | sort | xargs)
[ -n "$commands" ] || { echo "no commands in sy -h"; exit 1; }
prefixes=("")
if [ "${4:-}" = sudo ]; then
  loader=/usr/share/bash-completion/bash_completion
  if [ ! -f $loader ]; then
    [ "${CI:-}" != true ] || { echo "no $loader (CI)"; exit 1; }
    # Skipped (status 77 to CTest), in the form make check lists.
    printf '%s: Skipped\nneeds %s: scripts/install-deps test\n' "$0" "$loader"
    exit 77
  fi
  # bash-completion looks in the user's directory first.
  BASH_COMPLETION_USER_DIR=$(mktemp -d)
  trap 'rm -rf "$BASH_COMPLETION_USER_DIR"' EXIT
  mkdir "$BASH_COMPLETION_USER_DIR/completions"
  ln -s "$(realpath "$1")" "$BASH_COMPLETION_USER_DIR/completions/sy"
  export BASH_COMPLETION_USER_DIR
  # shellcheck source=/dev/null
  source $loader
  prefixes=("sudo " "sudo --preserve-env=HOME ")
else
  # shellcheck source=/dev/null
  source "$1"
fi

# The words offered for a command line being typed, into $got. In this
# shell, not a subshell, so that what the completion loads stays loaded.
offered() {
  local line=$1 registered function
  COMP_LINE=$line
  COMP_POINT=${#line}
  # bash splits at blanks, and makes a word of its own of each = (it is in
  # COMP_WORDBREAKS).
  read -ra COMP_WORDS <<< "${line//=/ = }"
  [ "${line: -1}" = " " ] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  registered=$(complete -p "${COMP_WORDS[0]}" 2> /dev/null) \
    || { _completion_loader "${COMP_WORDS[0]}" || true; registered=$(complete -p "${COMP_WORDS[0]}"); }
  function=${registered#*-F }
  function=${function%% *}
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
}

status=0
for prefix in "${prefixes[@]}"; do
  while IFS='|' read -r line expected; do
    case $line in '#'* | '') continue ;; esac
    expected=${expected//@commands/$commands}
    offered "$prefix$line"
    if [ "$got" != "$expected" ]; then
      echo "[$prefix$line]: got [$got], expected [$expected]"
      status=1
    fi
  done < "$2"
done
[ "$(complete -p sy)" = "complete -F _sy sy" ] || { echo "not registered for sy"; status=1; }
if [ "${4:-}" = sudo ]; then
  # Any other command after sudo: sudo's own completion, which offers
  # commands there.
  offered "sudo -u root tru" 2> /dev/null
  [[ " $got " == *" true "* ]] || { echo "[sudo -u root tru]: got [$got], no true"; status=1; }
fi
[ $status -eq 0 ] && echo "bash completion${4:+ after $4}: ok"
exit $status
