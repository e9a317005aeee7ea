#!/usr/bin/env bash
# scripts/install-deps: --help prints the usage and succeeds; no group, an
# unknown one or an unknown option ends with the usage and status 2, before
# anything is checked or installed.
set -uo pipefail
deps=$1/scripts/install-deps
failed=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# expect STATUS STREAM TEXT ARGS...: status and where the text appears.
expect() {
  local status=$1 stream=$2 text=$3
  shift 3
  local out err got
  out=$("$deps" "$@" 2> "$errors")
  got=$?
  err=$(cat "$errors")
  local seen=$out
  [ "$stream" = err ] && seen=$err
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" <<< "$seen"; then
    printf 'install-deps %s: status %s, stdout:\n%s\nstderr:\n%s\n' "$*" "$got" "$out" "$err"
    failed=1
  fi
}

usage='usage: scripts/install-deps [--check] GROUP...'
expect 0 out "$usage" --help
expect 0 out "$usage" -h
expect 2 err "$usage"
expect 2 err "$usage" --check
expect 2 err "install-deps: no group tests" tests
expect 2 err "$usage" --check build tests
expect 2 err "install-deps: no group --chek" --chek build
exit $failed
