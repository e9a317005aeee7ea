#!/usr/bin/env bash
# make install with PREFIX and DESTDIR puts exactly the expected files in
# place; make uninstall removes exactly those and the directories the install
# created, and keeps a directory that was there before, even an empty one.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/usr/bin" "$work/root/usr/share/man"
touch "$work/root/usr/share/man/other.1"
make -s -C "$source_dir" install BUILD="$work/build" PREFIX=/usr DESTDIR="$work/root" \
  > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }

expected="usr/bin/sy
usr/share/bash-completion/completions/sy
usr/share/doc/sy/README.md
usr/share/doc/sy/copyright
usr/share/man/man1/sy.1.gz
usr/share/man/other.1
usr/share/zsh/site-functions/_sy"
installed=$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi
"$work/root/usr/bin/sy" -h | grep -q '^usage: sy <Command>'
zcat "$work/root/usr/share/man/man1/sy.1.gz" | grep -q '^\.TH SY 1'
# Only the program and its manual were built, no test.
[ ! -e "$work/build/tests/sy_unit_tests" ] || { echo "make install built the tests"; exit 1; }

# As root (sudo make install) on a built tree, nothing is built, even when
# the tree is out of date, so root writes nothing there but the manifest.
if [ "$(id -u)" -eq 0 ]; then
  sleep 1
  touch "$work/build/CMakeCache.txt"
  make -s -C "$source_dir" install BUILD="$work/build" PREFIX=/usr DESTDIR="$work/root" > "$work/log" 2>&1 \
    || { cat "$work/log"; exit 1; }
  written=$(find "$work/build" -newer "$work/build/CMakeCache.txt" -type f ! -name install_manifest.txt)
  [ -z "$written" ] || { printf 'make install as root wrote into the build tree:\n%s\n' "$written"; exit 1; }
fi

make -s -C "$source_dir" uninstall BUILD="$work/build" DESTDIR="$work/root" > /dev/null
left=$(cd "$work/root" && find . | sed 's|^\./||' | sort)
expected_left=".
usr
usr/bin
usr/share
usr/share/man
usr/share/man/other.1"
if [ "$left" != "$expected_left" ]; then
  printf 'left after uninstall:\n%s\nexpected:\n%s\n' "$left" "$expected_left"
  exit 1
fi
echo "install and uninstall: ok"
