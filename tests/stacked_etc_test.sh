#!/usr/bin/env bash
# The end-to-end tests run where / or /etc is an overlay already, as in most
# container images: here /etc is an overlay of an overlay, so that overlayfs
# refuses the tests' own layer over it, and the tests fall back to a copy of
# /etc. Those of the resolvers (EntryLines, whose own files go beside the
# hosts file) and of the blocks run there, in a mount namespace of their
# own.
#   stacked_etc_test.sh E2E_TESTS
set -euo pipefail
e2e=$1
# shellcheck source=tests/skip.sh
. "$(dirname "$0")/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root: stacks overlays on /etc (sudo make check BUILD=build-root)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work"/{u1,w1,u2,w2}
unshare --mount --propagation private bash -euc '
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u1,workdir=$1/w1" /etc
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u2,workdir=$1/w2" /etc
  # The stack is full: a third layer is refused, as the tests will find.
  mkdir "$1/u3" "$1/w3" "$1/probe"
  if mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u3,workdir=$1/w3" "$1/probe" 2> /dev/null; then
    echo "overlayfs took a third layer: nothing to fall back from"; exit 1
  fi
  exec "$2" --gtest_filter="EntryLines.*:Blocking.*:Sandbox.Below*"
' - "$work" "$e2e"
