# shellcheck shell=bash
# Sourced by the shell tests. skip REASON: the test is skipped (status 77
# to CTest) with the reason, in the form make check lists after its
# summary; under CI, where no test may skip, it fails instead.
skip() {
  [ "${CI:-}" != true ] || { echo "$1 (CI)"; exit 1; }
  printf '%s: Skipped\n%s\n' "$0" "$1"
  exit 77
}
