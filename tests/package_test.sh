#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine, checks the
# program and its manual, removes it and checks nothing is left. Changes the
# machine: CI runs it (as root); make check does not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

if dpkg-query -W sy > /dev/null 2>&1; then
  echo "a package named sy is installed already; not touching it" >&2
  exit 1
fi
make -s deb BUILD="$build" > /dev/null
package=$(ls "$build"/sy_*_"$(dpkg --print-architecture)".deb)
dpkg -i "$package" > /dev/null
files=$(dpkg -L sy)
/usr/bin/sy -h | grep -q '^usage: sy <Command>'
[ "$(man -w sy)" = /usr/share/man/man1/sy.1 ] || { echo "man -w sy: $(man -w sy)"; exit 1; }
dpkg -r sy > /dev/null
left=""
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then left+="$path "; fi
done <<< "$files"
[ -z "$left" ] || { echo "left after dpkg -r: $left"; exit 1; }
echo "package $(basename "$package"): installs, runs, removes cleanly"
