#!/usr/bin/env bash
# Builds the Debian package, lints it, installs it into this machine, checks
# the program and its manual, removes it and checks nothing is left; the
# package's build leaves the install manifest of make install alone.
# Changes the machine: CI runs it (as root); make check does not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

if dpkg-query -W sy > /dev/null 2>&1; then
  echo "a package named sy is installed already; not touching it" >&2
  exit 1
fi
manifest="$build/install_manifest.txt"
before=$(cat "$manifest" 2> /dev/null || echo none)
make -s deb BUILD="$build" > /dev/null
[ "$(cat "$manifest" 2> /dev/null || echo none)" = "$before" ] || { echo "make deb changed $manifest"; exit 1; }
package=$(ls "$build"-deb/sy_*_"$(dpkg --print-architecture)".deb)

findings=$(lintian "$package" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$findings" ] || echo "$findings"
if grep -q '^E:' <<< "$findings"; then
  echo "lintian reports errors"
  exit 1
fi

dpkg -i "$package" > /dev/null
files=$(dpkg -L sy)
/usr/bin/sy -h | grep -q '^usage: sy <Command>'
[ "$(man -w sy)" = /usr/share/man/man1/sy.1.gz ] || { echo "man -w sy: $(man -w sy)"; exit 1; }
man sy 2> /dev/null | grep -q 'sy - block distracting' || { echo "man sy shows no manual"; exit 1; }
dpkg -r sy > /dev/null
left=""
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then left+="$path "; fi
done <<< "$files"
[ -z "$left" ] || { echo "left after dpkg -r: $left"; exit 1; }
echo "package $(basename "$package"): lints without errors, installs, runs, removes cleanly"
