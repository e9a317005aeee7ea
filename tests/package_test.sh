#!/usr/bin/env bash
# Builds the Debian package twice, from two paths and under umask 022 and
# 002 (byte for byte the same), lints it (lintian --pedantic), installs it
# into this machine, checks the program, its manual and both shells'
# completion, its sudoers drop-in (a conffile) through real sudo
# (tests/through_sudo.sh), that an upgrade keeps a block and a removal
# during a break ends the break and takes the block away, and that nothing
# but the conffile is left after the removal, nothing after a purge, and
# visudo -c passes; that the drop-in as the admin changed or deleted it, or
# an admin's own file or link at its place, survives a reinstall and a
# removal, and goes on purge; the package's build leaves the install
# manifest of make install alone.
# Changes the machine: CI runs it (as root); make check does not. Whatever
# way it ends, it removes the package it installed and the drop-in it put in
# place (/etc/sudoers.d is as it was before); the block it makes is in a
# copy of /etc/hosts mounted over it in a mount namespace of its own. All of
# it runs offline (tests/offline): the lookups of sudo and of sy's
# background go to a DNS server of its own network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SY_PACKAGE_TEST_OFFLINE:-}" != 1 ]; then
  SY_PACKAGE_TEST_OFFLINE=1 exec tests/offline "$0" "$@"
fi
build=${BUILD:-build}
scripts/install-deps --check build test package package-check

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
trap 'if dpkg-query -W sy > /dev/null 2>&1; then dpkg --purge sy > /dev/null; fi
      rm -f "$drop_in" "$drop_in".dpkg-*; rm -rf "$work"' EXIT
chmod 755 "$work"  # the home of through_sudo.sh's user is in it

manifest="$build/install_manifest.txt"
before=$(cat "$manifest" 2> /dev/null || echo none)
# The second from a copy of the tree elsewhere, which has no history to
# take the time from.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
mkdir "$work/copy"
tar --exclude='./build*' -cf - . | tar -C "$work/copy" -xf -
rm -rf "$build-deb"
(umask 022 && make -s deb BUILD="$build" > /dev/null)
[ "$(cat "$manifest" 2> /dev/null || echo none)" = "$before" ] || { echo "make deb changed $manifest"; exit 1; }
package=$(ls "$build"-deb/sy_*_"$(dpkg --print-architecture)".deb)
(umask 002 && make -s -C "$work/copy" deb BUILD="$work/copy/build" > /dev/null)
copied=$(ls "$work"/copy/build-deb/sy_*.deb)
echo "sha256 of the package: $(sha256sum < "$package" | cut -d' ' -f1) (umask 022)," \
  "$(sha256sum < "$copied" | cut -d' ' -f1) (umask 002, elsewhere)"
cmp "$copied" "$package" || { echo "two builds of the package differ"; exit 1; }

# Not even an info, nor a pedantic finding: the hardening ones among them.
# Its work files go into a folder of the test's, not /tmp.
mkdir "$work/lintian"
findings=$(TMPDIR=$work/lintian lintian --pedantic --display-info "$package" 2>&1 \
  | grep -v 'running with root privileges' || true)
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
# dpkg knows it, as a conffile.
[ "$(dpkg-query -S "$drop_in")" = "sy: $drop_in" ] || { echo "dpkg does not know $drop_in"; exit 1; }
dpkg-query -W -f='${Conffiles}\n' sy | grep -qx " $drop_in [0-9a-f]\{32\}" \
  || { echo "$drop_in is no conffile: $(dpkg-query -W -f='${Conffiles}' sy)"; exit 1; }
mkdir "$work/etc-upper" "$work/etc-work"
unshare --mount --propagation private bash -euc '
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
  mount -t tmpfs tmpfs /usr/local/bin
  tests/through_sudo.sh /usr/bin/sy "$1/sudo"
' - "$work"

# An upgrade (here to the same version) keeps the block; a removal during a
# break ends the break, whose block goes back (SIGTERM: status 143), and
# then takes the block away: none outlives the package.
marker='## MANAGED BY SERENODYNE ##'
cp /etc/hosts "$work/hosts"
echo package-test.example > "$work/.serenodyne_distractors"
unshare --mount --propagation private bash -euc '
  mount --bind "$1/hosts" /etc/hosts
  HOME=$1 /usr/bin/sy improve > /dev/null
  dpkg -i "$2" > /dev/null
  grep -qx "$3" /etc/hosts || { echo "the upgrade removed the block"; exit 1; }
  HOME=$1 /usr/bin/sy break --minutes 1 > "$1/break" 2>&1 &
  breaking=$!
  for _ in $(seq 100); do grep -q "seconds remaining" "$1/break" && break; sleep 0.1; done
  ! grep -qx "$3" /etc/hosts || { echo "the break did not lift the block"; exit 1; }
  dpkg -r sy > /dev/null
  status=0
  wait "$breaking" || status=$?
  [ "$status" -eq 143 ] || { echo "the break ended with status $status:"; cat "$1/break"; exit 1; }
' - "$work" "$package" "$marker"
if grep -qx "$marker" "$work/hosts"; then echo "dpkg -r sy left the block"; exit 1; fi
cmp -s /etc/hosts "$work/hosts" || { echo "dpkg -r sy left /etc/hosts otherwise changed"; exit 1; }

# Removed, the package leaves its conffile alone, as it was; purged, nothing.
left=""
while read -r path; do
  if [ "$path" != "$drop_in" ] && [ -e "$path" ] && [ ! -d "$path" ]; then left+="$path "; fi
done <<< "$files"
[ -z "$left" ] || { echo "left after dpkg -r: $left"; exit 1; }
[ "$(dpkg-query -W -f='${Status}' sy)" = "deinstall ok config-files" ] \
  || { echo "after dpkg -r sy: $(dpkg-query -W -f='${Status}' sy)"; exit 1; }
grep -qx 'Defaults!/usr/bin/sy env_keep += "HOME"' "$drop_in" || { echo "dpkg -r sy took $drop_in"; exit 1; }
visudo -c > /dev/null || { echo "visudo -c fails after dpkg -r sy:"; visudo -c; exit 1; }
dpkg --purge sy > /dev/null
[ ! -e "$drop_in" ] || { echo "dpkg --purge sy left $drop_in"; exit 1; }
! dpkg-query -W sy > /dev/null 2>&1 || { echo "dpkg --purge sy left: $(dpkg-query -W -f='${Status}' sy)"; exit 1; }
visudo -c > /dev/null || { echo "visudo -c fails after dpkg --purge sy:"; visudo -c; exit 1; }

# The drop-in as the admin changed or deleted it, or an admin's own file or
# link at its place from before, is left as it is by a reinstall and by the
# removal, and taken by the purge with the package's copy dpkg put beside
# an admin's own (whose name with a dot sudo never reads).
admin_line='Defaults:ada !lecture'
echo "$admin_line" > "$work/own"
chmod 0440 "$work/own"
as_it_is() {
  stat -c '%F %a %U:%G %N' "$drop_in" 2>&1 || true
  cat "$drop_in" 2> /dev/null || true
  cat "$work/own"
}
removed() {  # the package, with its prerm's sy lose in the copy of /etc/hosts
  unshare --mount --propagation private bash -euc '
    mount --bind "$1/hosts" /etc/hosts
    dpkg "$2" sy > /dev/null
  ' - "$work" "$1"
}
for own in "changed drop-in" "deleted drop-in" file link; do
  case $own in
    file) install -m 0440 "$work/own" "$drop_in" ;;
    link) ln -s "$work/own" "$drop_in" ;;
    *) out=$(dpkg -i "$package" 2>&1 < /dev/null) || { echo "$out"; exit 1; } ;;
  esac
  case $own in
    changed*) echo "$admin_line" >> "$drop_in" ;;
    deleted*) rm "$drop_in" ;;
  esac
  before=$(as_it_is)
  out=$(dpkg -i "$package" 2>&1 < /dev/null) || { echo "$out"; exit 1; }
  [ "$(as_it_is)" = "$before" ] || { echo "dpkg -i sy changed the admin's $own at $drop_in"; exit 1; }
  visudo -c > /dev/null || { echo "visudo -c fails with the admin's $own:"; visudo -c; exit 1; }
  removed -r
  [ "$(as_it_is)" = "$before" ] || { echo "dpkg -r sy removed or changed the admin's $own at $drop_in"; exit 1; }
  removed --purge
  # dpkg takes the file a link there names for the conffile, and leaves
  # the link and its own copy beside it.
  [ "$own" != link ] || rm -f "$drop_in" "$drop_in.dpkg-new"
  [ ! -e "$drop_in" ] && [ ! -L "$drop_in" ] && [ ! -e "$drop_in.dpkg-dist" ] \
    || { echo "dpkg --purge sy left the admin's $own: $(ls /etc/sudoers.d)"; exit 1; }
done
visudo -c > /dev/null || { echo "visudo -c fails after the admin's drop-ins:"; visudo -c; exit 1; }
[ "$(sudoers_d)" = "$sudoers_before" ] \
  || { diff <(echo "$sudoers_before") <(sudoers_d); echo "/etc/sudoers.d is not as it was"; exit 1; }
echo "package $(basename "$package"): builds the same twice, lints clean, installs, runs, completes," \
  "keeps HOME through sudo, keeps its block on upgrade, ends a break and removes its block and" \
  "itself, keeps the admin's drop-in until the purge"
