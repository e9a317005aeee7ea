#!/usr/bin/env bash
# Through real sudo, with the sudoers drop-in of an install in place: a user
# allowed nothing but sy (without a password) blocks their own list with
# plain `sudo sy improve`, and gains nothing by setting HOME: a list of
# root's, or a symlink to /etc/shadow, in a folder of root's gives
# `permission denied` and leaves the hosts file as it was.
#   through_sudo.sh SY WORK
# Run as root in a mount namespace whose /etc is an overlay that is thrown
# away after (the user, the rule and the blocks are made there), where the
# `sy` that sudo finds first is SY.
set -euo pipefail
sy=$1 work=$2
user=sy-sudo-test
home=$work/home
mkdir -p "$home"
chmod 755 "$work"
useradd --no-log-init --no-create-home --home-dir "$home" --shell /bin/sh "$user"
chown "$user:" "$home"
echo "$user ALL=(root) NOPASSWD: $sy" > /etc/sudoers.d/sy-sudo-test
chmod 0440 /etc/sudoers.d/sy-sudo-test

# as_user HOME COMMAND...: run as the user with that HOME and a plain PATH;
# sudo's own warnings (a host name it cannot resolve) are dropped.
as_user() {
  local user_home=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="$user_home" PATH=/usr/bin:/bin "$@" 2> >(grep -v '^sudo: unable to resolve' >&2)
}
failed=0
check() {  # what: fails the test with the text when the last check failed
  echo "through sudo: $1"
  failed=1
}

echo through-sudo.example > "$home/.serenodyne_distractors"
chown "$user:" "$home/.serenodyne_distractors"
out=$(as_user "$home" sudo -n sy improve) || check "sudo sy improve failed: $out"
grep -qx $'127.0.0.1\tthrough-sudo.example' /etc/hosts || check "sudo sy improve did not block the user's list"
out=$(as_user "$home" sudo -n sy lose) || check "sudo sy lose failed: $out"
! grep -q 'through-sudo.example' /etc/hosts || check "sudo sy lose left the block"

# HOME at folders of root's: a list only root may read, and a symlink to a
# file only root may read.
mkdir -m 755 "$work/roots" "$work/linked"
echo secret.example > "$work/roots/.serenodyne_distractors"
chmod 600 "$work/roots/.serenodyne_distractors"
ln -s /etc/shadow "$work/linked/.serenodyne_distractors"
hosts=$(cat /etc/hosts)
for folder in roots linked; do
  for command in improve list; do
    list=$work/$folder/.serenodyne_distractors
    if out=$(as_user "$work/$folder" sudo -n sy $command 2>&1); then
      check "HOME=$work/$folder sudo sy $command succeeded: $out"
    fi
    [[ $out == *"open $list: permission denied" ]] || check "HOME=$work/$folder sudo sy $command: $out"
    [ "$(cat /etc/hosts)" = "$hosts" ] || check "HOME=$work/$folder sudo sy $command changed /etc/hosts"
  done
done
exit $failed
