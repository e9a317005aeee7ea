#!/usr/bin/env bash
# sudo make install puts the sudoers drop-in in place, root's and mode 0440,
# through which plain `sudo sy improve` of a user allowed only sy reads that
# user's list and nothing of root's (tests/through_sudo.sh); make uninstall
# removes it, after which visudo -c passes. For real, as root, in a mount
# namespace whose /etc and /usr/local are overlays of its own, thrown away
# after: the machine is not changed.
#   install_sudo_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# Skipped (status 77 to CTest) with the reason, in the form make check
# lists after its summary; a failure under CI.
skip() {
  [ "${CI:-}" != true ] || { echo "$1 (CI)"; exit 1; }
  printf '%s: Skipped\n%s\n' "$0" "$1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root: installs for real (sudo make check BUILD=build-root)"
for program in /usr/bin/sudo /usr/sbin/visudo /usr/bin/setpriv /usr/sbin/useradd; do
  [ -x $program ] || skip "needs $program: scripts/install-deps test"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the test user's home is in it
mkdir "$work/etc-upper" "$work/etc-work" "$work/local-upper" "$work/local-work"
timeout 120 make -s -C "$source_dir" BUILD="$work/build" > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
unshare --mount --propagation private bash -euc '
  work=$1 source_dir=$2
  run_make() {
    make -s -C "$source_dir" BUILD="$work/build" "$@" > "$work/log" 2>&1 \
      || { echo "make $* failed:"; cat "$work/log"; exit 1; }
  }
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
  mount -t overlay overlay \
    -o "lowerdir=/usr/local,upperdir=$work/local-upper,workdir=$work/local-work" /usr/local
  run_make install
  drop_in=/etc/sudoers.d/zz-sy-local
  [ "$(stat -c %a:%U:%G "$drop_in")" = 440:root:root ] || { ls -l "$drop_in"; exit 1; }
  grep -qx "Defaults!/usr/local/bin/sy env_keep += \"HOME\"" "$drop_in" || { cat "$drop_in"; exit 1; }
  "$source_dir/tests/through_sudo.sh" /usr/local/bin/sy "$work/sudo"
  run_make uninstall
  [ ! -e "$drop_in" ] || { echo "make uninstall left $drop_in"; exit 1; }
  visudo -c > /dev/null || { echo "visudo -c fails after make uninstall:"; visudo -c; exit 1; }
' - "$work" "$source_dir"
echo "sudo make install: the drop-in keeps HOME for sy through real sudo; make uninstall removes it"
