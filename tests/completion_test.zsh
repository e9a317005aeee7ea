#!/usr/bin/env zsh
# The zsh completion, loaded by compinit in an interactive zsh on a
# pseudo-terminal (zpty), offers what tests/completion_cases lists: each
# line is typed with a Tab, and compadd is wrapped to print what it is given.
#   completion_test.zsh COMPLETION_DIR CASES SY
zmodload zsh/zpty || exit 1
dir=${1:A} cases=${2:A} sy=${3:A}
names=(${(f)"$($sy -h | awk '/^Commands:/{on=1; next} /^Arguments:/{on=0} on && /^  [a-z]/{print $1}')"})
(( $#names )) || { print "no commands in sy -h"; exit 1 }
names=${(j: :)${(o)names}}

# An empty directory, so that no file name can be offered by mistake;
# removed again at the end.
empty=$(mktemp -d) || exit 1
trap 'cd / && rm -rf -- $empty' EXIT
cd $empty || exit 1
zpty shell zsh -f -i
zpty -w shell "PS1=''; RPS1=''; unsetopt zle_bracketed_paste 2> /dev/null"
zpty -w shell "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; (( $#hits )) && print -rn -- "<${(j: :)hits}>"
}'
zpty -w shell "zstyle ':completion:*' menu no"
# The marker is typed as E""ND and printed as END, so only the output matches.
zpty -w shell 'print -r -- E""ND'
zpty -r shell out '*END*' || exit 1

offered() {  # the words offered for a line: Tab, then clear the line
  zpty -w -n shell "$1"$'\t'$'\C-u''print -r -- E""ND'$'\n'
  local out
  zpty -r shell out '*END*' || return 1
  local -a words
  for hit in ${(f)"$(print -r -- $out | grep -o '<[^>]*>' | tr -d '<>')"}; do words+=(${=hit}); done
  print -r -- ${(j: :)${(ou)words}}
}

failed=0 checked=0
while IFS='|' read -r line expected; do
  [[ $line == '#'* || -z $line ]] && continue
  expected=${expected//@commands/$names}
  got=$(offered "$line")
  (( checked += 1 ))
  if [[ $got != $expected ]]; then
    print -r -- "[$line]: got [$got], expected [$expected]"
    failed=1
  fi
done < $cases || exit 1
(( checked > 0 )) || { print "no cases in $cases"; exit 1 }
zpty -d shell
(( failed == 0 )) && print "zsh completion: ok"
exit $failed
