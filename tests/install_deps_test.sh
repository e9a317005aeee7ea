#!/usr/bin/env bash
# scripts/install-deps: --help prints the usage and succeeds; no group, an
# unknown one or an unknown option ends with the usage and status 2, before
# anything is checked or installed. --check of a group made of others names
# every package of each of them.
set -uo pipefail
deps=$1/scripts/install-deps
failed=0
work=$(mktemp -d)
errors=$work/errors
trap 'rm -rf "$work"' EXIT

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
# What --check names, sorted, where dpkg-query finds nothing installed.
printf '#!/bin/sh\nexit 1\n' > "$work/dpkg-query"
chmod +x "$work/dpkg-query"
named() {
  PATH=$work:$PATH "$deps" --check "$@" 2>&1 | sed -n 's/^missing packages for [^:]*: //p' | tr ' ' '\n' | sort -u
}
dev=$(named dev)
parts=$(for group in package package-check fuzz lint bench; do named "$group"; done | sort -u)
if [ -z "$dev" ] || [ "$dev" != "$parts" ]; then
  printf 'install-deps --check dev names:\n%s\nits groups name:\n%s\n' "$dev" "$parts"
  failed=1
fi
exit $failed
