#!/usr/bin/env bash
# sudo make install puts the sudoers drop-in in place, root's and mode 0440,
# through which plain `sudo sy improve` of a user allowed only sy reads that
# user's list and nothing of root's (tests/through_sudo.sh); make uninstall,
# even after make clean, ends a break of the installed sy, removes its
# block, every file and the drop-in, after which visudo -c passes; an
# admin's own file or link at that place is left by both. For real, as root, in a mount
# namespace whose /etc and /usr/local are overlays of its own, thrown away
# after, and a network namespace of its own (tests/offline): the machine is
# not changed, and no packet leaves it.
#   install_sudo_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# shellcheck source=tests/skip.sh
. "$(dirname "$0")/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root: installs for real (sudo make check BUILD=build-root)"
for program in /usr/bin/sudo /usr/sbin/visudo /usr/bin/setpriv /usr/sbin/useradd /usr/sbin/dnsmasq /usr/bin/dig; do
  [ -x $program ] || skip "needs $program: scripts/install-deps test"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the test user's home is in it
mkdir "$work/etc-upper" "$work/etc-work" "$work/local-upper" "$work/local-work"
timeout 120 make -s -C "$source_dir" BUILD="$work/build" > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
# Offline: sudo's and sy's lookups go to a DNS server of the namespace's.
"$source_dir/tests/offline" bash -euc '
  work=$1 source_dir=$2
  run_make() {
    make -s -C "$source_dir" BUILD="$work/build" "$@" > "$work/log" 2>&1 \
      || { echo "make $* failed:"; cat "$work/log"; exit 1; }
  }
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
  mount -t overlay overlay \
    -o "lowerdir=/usr/local,upperdir=$work/local-upper,workdir=$work/local-work" /usr/local
  local_before=$(find /usr/local | sort)
  run_make install
  drop_in=/etc/sudoers.d/zz-sy-local
  [ "$(stat -c %a:%U:%G "$drop_in")" = 440:root:root ] || { ls -l "$drop_in"; exit 1; }
  grep -qx "Defaults!/usr/local/bin/sy env_keep += \"HOME\"" "$drop_in" || { cat "$drop_in"; exit 1; }
  "$source_dir/tests/through_sudo.sh" /usr/local/bin/sy "$work/sudo"
  # After make clean (the build'"'"'s manifest gone), during a break of the
  # installed sy: make uninstall ends the break (SIGTERM), whose block goes
  # back, removes the block, then every file, the drop-in too.
  mkdir "$work/list"
  echo uninstall-test.example > "$work/list/.serenodyne_distractors"
  HOME=$work/list /usr/local/bin/sy break --minutes 1 > "$work/break" 2>&1 &
  breaking=$!
  for _ in $(seq 100); do grep -q "seconds remaining" "$work/break" && break; sleep 0.1; done
  rm "$work/build/install_manifest.txt" "$work/build/install_destdir.txt"
  run_make uninstall
  status=0
  wait "$breaking" || status=$?
  [ "$status" -eq 143 ] || { echo "the break ended with status $status:"; cat "$work/break"; exit 1; }
  ! grep -q "MANAGED BY SERENODYNE" /etc/hosts || { echo "make uninstall left the block"; exit 1; }
  [ "$(find /usr/local | sort)" = "$local_before" ] \
    || { diff <(echo "$local_before") <(find /usr/local | sort); echo "make uninstall left these"; exit 1; }
  [ ! -e "$drop_in" ] || { echo "make uninstall left $drop_in"; exit 1; }
  visudo -c > /dev/null || { echo "visudo -c fails after make uninstall:"; visudo -c; exit 1; }
  # An admin'"'"'s own file at that place, or a link there, is left as it is,
  # by the install and by the uninstall.
  for own in file link; do
    if [ $own = file ]; then echo "Defaults:ada !lecture" > "$drop_in"; else ln -s /etc/passwd "$drop_in"; fi
    before=$(ls -l "$drop_in"; cat "$drop_in")
    run_make install
    run_make uninstall
    [ "$(ls -l "$drop_in"; cat "$drop_in")" = "$before" ] || { echo "the admin'"'"'s $own was changed"; exit 1; }
    rm "$drop_in"
  done
' - "$work" "$source_dir"
echo "sudo make install: the drop-in keeps HOME for sy through real sudo; make uninstall removes it"
