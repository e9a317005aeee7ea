#!/usr/bin/env bash
# Builds the Debian package twice (byte for byte the same), lints it,
# installs it into this machine, checks the program, its manual and both
# shells' completion, its sudoers drop-in through real sudo
# (tests/through_sudo.sh), that an upgrade keeps a block and a removal takes
# it away, and that nothing is left after the removal, nor after a purge,
# and visudo -c passes; that an admin's own file or link at the drop-in's
# place, or sy's drop-in the admin changed, is left by the install and the
# removal; the package's build leaves the install manifest of make install
# alone.
# Changes the machine: CI runs it (as root); make check does not. Whatever
# way it ends, it removes the package it installed and the drop-in it put in
# place (/etc/sudoers.d is as it was before); the block it makes is in a
# copy of /etc/hosts mounted over it in a mount namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
scripts/install-deps --check build test package package-check

installed() {
  dpkg-query -W -f='${Status}' sy 2> /dev/null | grep -q 'ok installed'
}
if dpkg-query -W sy > /dev/null 2>&1; then
  echo "a package named sy is installed already; not touching it" >&2
  exit 1
fi
drop_in=/etc/sudoers.d/zz-sy
if [ -e "$drop_in" ] || [ -L "$drop_in" ]; then
  echo "$drop_in is there already; not touching it" >&2
  exit 1
fi
# Each entry of /etc/sudoers.d: name, mode, owner, size, link target, and
# the sum of each file's contents.
sudoers_d() {
  find /etc/sudoers.d -mindepth 1 -printf '%P %M %U:%G %s %l\n' | sort
  find /etc/sudoers.d -mindepth 1 -type f -exec sha256sum {} + | sort
}
sudoers_before=$(sudoers_d)
work=$(mktemp -d)
# There was no drop-in before: whatever is at its place is the test's.
trap 'if installed; then dpkg -r sy > /dev/null; fi; rm -f "$drop_in"; rm -rf "$work"' EXIT
chmod 755 "$work"  # the home of through_sudo.sh's user is in it

manifest="$build/install_manifest.txt"
before=$(cat "$manifest" 2> /dev/null || echo none)
rm -rf "$build-deb"
make -s deb BUILD="$build" > /dev/null
[ "$(cat "$manifest" 2> /dev/null || echo none)" = "$before" ] || { echo "make deb changed $manifest"; exit 1; }
package=$(ls "$build"-deb/sy_*_"$(dpkg --print-architecture)".deb)
cp "$package" "$work/first.deb"
rm -rf "$build-deb"
make -s deb BUILD="$build" > /dev/null
cmp "$work/first.deb" "$package" || { echo "two builds of the package differ"; exit 1; }

# Not even an info: the hardening ones among them.
findings=$(lintian --display-info "$package" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$findings" ] || { echo "lintian: $findings"; exit 1; }

dpkg -i "$package" > /dev/null
files=$(dpkg -L sy)
/usr/bin/sy -h | grep -q '^usage: sy <Command>'
[ "$(man -w sy)" = /usr/share/man/man1/sy.1.gz ] || { echo "man -w sy: $(man -w sy)"; exit 1; }
# The page itself, not a formatted copy man-db may keep from before.
manual=$(man -l /usr/share/man/man1/sy.1.gz 2> /dev/null)
grep -q 'sy - block distracting' <<< "$manual" || { echo "man sy shows no manual"; exit 1; }
# Its sudoers and cron lines name the sy of the package.
grep -q '^ *ada ALL=(root) /usr/bin/sy$' <<< "$manual" || { echo "man sy: no sudoers line for /usr/bin/sy"; exit 1; }
! grep -q /usr/local <<< "$manual" || { echo "man sy names /usr/local"; exit 1; }
# Each shell finds the completion where its Debian package looks.
[ "$(zsh -fc 'autoload -Uz compinit && compinit -u -D && print -r -- $_comps[sy]')" = _sy ] \
  || { echo "zsh finds no completion for sy"; exit 1; }
# (the loader's status, 124, asks bash to try again.)
bash -c '. /usr/share/bash-completion/bash_completion && { _completion_loader sy; complete -p sy; }' \
  | grep -q -- '-F _sy' || { echo "bash finds no completion for sy"; exit 1; }

# The drop-in that keeps HOME for /usr/bin/sy, used by real sudo in a
# mount namespace whose /etc is an overlay of its own, and where no sy of
# /usr/local/bin comes first.
[ "$(stat -c %a:%U:%G "$drop_in")" = 440:root:root ] || { ls -l "$drop_in"; exit 1; }
grep -qx 'Defaults!/usr/bin/sy env_keep += "HOME"' "$drop_in" || { cat "$drop_in"; exit 1; }
mkdir "$work/etc-upper" "$work/etc-work"
unshare --mount --propagation private bash -euc '
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
  mount -t tmpfs tmpfs /usr/local/bin
  tests/through_sudo.sh /usr/bin/sy "$1/sudo"
' - "$work"

# An upgrade (here to the same version) keeps the block, a removal takes it.
marker='## MANAGED BY SERENODYNE ##'
cp /etc/hosts "$work/hosts"
echo package-test.example > "$work/.serenodyne_distractors"
unshare --mount --propagation private bash -euc '
  mount --bind "$1/hosts" /etc/hosts
  HOME=$1 /usr/bin/sy improve > /dev/null
  dpkg -i "$2" > /dev/null
  grep -qx "$3" /etc/hosts || { echo "the upgrade removed the block"; exit 1; }
  dpkg -r sy > /dev/null
' - "$work" "$package" "$marker"
if grep -qx "$marker" "$work/hosts"; then echo "dpkg -r sy left the block"; exit 1; fi
cmp -s /etc/hosts "$work/hosts" || { echo "dpkg -r sy left /etc/hosts otherwise changed"; exit 1; }

left=""
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then left+="$path "; fi
done <<< "$files"
[ -z "$left" ] || { echo "left after dpkg -r: $left"; exit 1; }
[ ! -e "$drop_in" ] || { echo "dpkg -r sy left $drop_in"; exit 1; }
# Not even the package's record, as a package with a postrm would leave.
! dpkg-query -W sy > /dev/null 2>&1 || { echo "dpkg -r sy left: $(dpkg-query -W -f='${Status}' sy)"; exit 1; }
visudo -c > /dev/null || { echo "visudo -c fails after dpkg -r sy:"; visudo -c; exit 1; }
# The same after a purge (its prerm's sy lose in the copy of /etc/hosts).
dpkg -i "$package" > /dev/null
[ -e "$drop_in" ] || { echo "dpkg -i after dpkg -r put no $drop_in"; exit 1; }
unshare --mount --propagation private bash -euc '
  mount --bind "$1/hosts" /etc/hosts
  dpkg --purge sy > /dev/null
' - "$work"
[ ! -e "$drop_in" ] || { echo "dpkg --purge sy left $drop_in"; exit 1; }
visudo -c > /dev/null || { echo "visudo -c fails after dpkg --purge sy:"; visudo -c; exit 1; }

# An admin's own file or link at the drop-in's place is left as it is by the
# install and by the removal; so is sy's drop-in once the admin changed it.
admin_line='Defaults:ada !lecture'
echo "$admin_line" > "$work/own"
chmod 0440 "$work/own"
as_it_is() {
  ls -l "$drop_in" && cat "$drop_in"
}
for own in file link "changed drop-in"; do
  case $own in
    file) install -m 0440 "$work/own" "$drop_in" ;;
    link) ln -s "$work/own" "$drop_in" ;;
  esac
  if [ "$own" = "changed drop-in" ]; then
    out=$(dpkg -i "$package" 2>&1) || { echo "$out"; exit 1; }
    echo "$admin_line" >> "$drop_in"
    before=$(as_it_is)
  else
    before=$(as_it_is)
    out=$(dpkg -i "$package" 2>&1) || { echo "$out"; exit 1; }
    [ "$(as_it_is)" = "$before" ] || { echo "dpkg -i sy changed the admin's $own at $drop_in"; exit 1; }
  fi
  unshare --mount --propagation private bash -euc '
    mount --bind "$1/hosts" /etc/hosts
    dpkg -r sy > /dev/null
  ' - "$work"
  [ "$(as_it_is)" = "$before" ] || { echo "dpkg -r sy removed or changed the admin's $own at $drop_in"; exit 1; }
  rm "$drop_in"
done
visudo -c > /dev/null || { echo "visudo -c fails after the admin's drop-ins:"; visudo -c; exit 1; }
[ "$(sudoers_d)" = "$sudoers_before" ] \
  || { diff <(echo "$sudoers_before") <(sudoers_d); echo "/etc/sudoers.d is not as it was"; exit 1; }
echo "package $(basename "$package"): builds the same twice, lints clean, installs, runs, completes," \
  "keeps HOME through sudo, keeps its block on upgrade, removes it and itself, and its drop-in" \
  "but not an admin's"
