#!/usr/bin/env bash
# make install with PREFIX and DESTDIR puts exactly the expected files in
# place, and make uninstall removes exactly those.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make -s -C "$source_dir" install BUILD="$work/build" PREFIX=/usr DESTDIR="$work/root" \
  CMAKE_FLAGS=-DBUILD_TESTING=OFF > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }

expected="usr/bin/sy
usr/share/bash-completion/completions/sy
usr/share/doc/sy/LICENSE
usr/share/doc/sy/README.md
usr/share/man/man1/sy.1
usr/share/zsh/site-functions/_sy"
installed=$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi
"$work/root/usr/bin/sy" -h | grep -q '^usage: sy <Command>'

make -s -C "$source_dir" uninstall BUILD="$work/build" DESTDIR="$work/root" > /dev/null
left=$(find "$work/root" -type f)
[ -z "$left" ] || { printf 'left after uninstall:\n%s\n' "$left"; exit 1; }
echo "install and uninstall: ok"
