#!/usr/bin/env bash
# A test binary killed with SIGKILL in the middle of a test, as CTest kills
# one at its time limit, leaves no process behind: not sy's ending process
# of the test's improve, nor a daemon of the test's that ignores the hang-up
# and the terminate signal. Each carries a token in its environment, looked
# for in every process's. Nor the test's scratch folder in /tmp.
#   killed_test_test.sh E2E_TESTS
set -euo pipefail
e2e=$1
# shellcheck source=tests/skip.sh
. "$(dirname "$0")/skip.sh"
token=sy-victim-$$-$RANDOM
work=$(mktemp -d)
tests=
finish() {
  if [ -n "$tests" ]; then kill -9 "$tests" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
# The processes whose environment holds the token (a process gone meanwhile,
# or another user's, is passed over).
carriers() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' < "$environ"; } 2> /dev/null | grep -qx "SY_VICTIM_TOKEN=$token"; then
      environ=${environ%/environ}
      echo "${environ#/proc/} $({ tr '\0' ' ' < "$environ/cmdline"; } 2> /dev/null)"
    fi
  done
}
SY_VICTIM_TOKEN=$token "$e2e" --gtest_filter=Sandbox.VictimOfAKillLeavesProcessesRunning \
  > "$work/out" 2>&1 &
tests=$!
for _ in $(seq 300); do
  grep -q '^ready ' "$work/out" && break
  kill -0 "$tests" 2> /dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$work/out"; then
  grep -q '\[  SKIPPED \]' "$work/out" && skip "$(grep -m 1 -v '^\[' "$work/out" || echo 'the victim skipped')"
  echo "the victim test did not get ready:"; cat "$work/out"; exit 1
fi
before=$(carriers)
grep -q " $token 600 $" <<< "$before" || { printf 'no daemon running:\n%s\n' "$before"; exit 1; }
grep -q "^[0-9]* sy " <<< "$before" || { printf 'no process of sy running:\n%s\n' "$before"; exit 1; }
kill -9 "$tests"
wait "$tests" 2> /dev/null || true
tests=
# The kernel ends the rest at once; the check allows a few seconds.
for _ in $(seq 50); do
  left=$(carriers)
  [ -n "$left" ] || break
  sleep 0.1
done
[ -z "$left" ] || { printf 'left running after a kill -9 of the tests:\n%s\nbefore:\n%s\n' "$left" "$before"; exit 1; }
scratch=$(sed -n 's/^ready //p' "$work/out")
[ ! -e "$scratch" ] || { echo "the killed test left $scratch"; exit 1; }
echo "a kill -9 of the tests ended all of: $(wc -l <<< "$before") processes"
