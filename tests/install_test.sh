#!/usr/bin/env bash
# make install with PREFIX and DESTDIR puts exactly the expected files in
# place; make uninstall removes exactly those and the directories the install
# created, and keeps a directory that was there before, even an empty one;
# run again, it removes nothing. The same into a DESTDIR that does not exist.
# An uninstall under another DESTDIR than the install's is refused. Without
# the build's manifest (make clean) the install's copy of it serves, for the
# uninstall and for a later install. Root builds nothing in an unbuilt tree
# of another user's.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make with these words, its output in $work/log, shown when it fails; a
# hang ends after a minute.
run_make() {
  timeout 60 make -s -C "$source_dir" BUILD="$work/build" "$@" > "$work/log" 2>&1 \
    || { echo "make $* failed ($?):"; cat "$work/log"; exit 1; }
}

mkdir -p "$work/root/usr/bin" "$work/root/usr/share/man"
touch "$work/root/usr/share/man/other.1"
run_make install PREFIX=/usr DESTDIR="$work/root"

expected="usr/bin/sy
usr/share/bash-completion/completions/sy
usr/share/doc/sy/README.md
usr/share/doc/sy/copyright
usr/share/doc/sy/doc/design.md
usr/share/doc/sy/doc/performance.md
usr/share/doc/sy/doc/testing.md
usr/share/man/man1/sy.1.gz
usr/share/man/other.1
usr/share/sy/install_manifest.txt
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
# the tree is out of date, so root writes nothing there but the manifest and
# the record of the DESTDIR.
if [ "$(id -u)" -eq 0 ]; then
  sleep 1
  touch "$work/build/CMakeCache.txt"
  run_make install PREFIX=/usr DESTDIR="$work/root"
  written=$(find "$work/build" -newer "$work/build/CMakeCache.txt" -type f ! -name install_manifest.txt ! -name install_destdir.txt)
  [ -z "$written" ] || { printf 'make install as root wrote into the build tree:\n%s\n' "$written"; exit 1; }
  # A build older than its sources is refused, with what to do.
  stamp=$work/build/built-by-make
  touch -r "$stamp" "$work/stamp"
  touch -d @0 "$stamp"
  if make -s -C "$source_dir" install BUILD="$work/build" PREFIX=/usr DESTDIR="$work/stale" \
    > "$work/log" 2>&1; then
    echo "make install as root installed a stale build"; exit 1
  fi
  grep -q 'older than its sources: run make first' "$work/log" || { cat "$work/log"; exit 1; }
  [ ! -e "$work/stale" ] || { echo "the refused install put files in place"; exit 1; }
  touch -r "$work/stamp" "$stamp"
  # An unbuilt tree of another user's: sudo make install before make.
  mkdir "$work/theirs"
  (cd "$source_dir" && tar --exclude='./build*' -cf - .) | tar -C "$work/theirs" -xf -
  chown -R nobody: "$work/theirs"
  if make -s -C "$work/theirs" install BUILD="$work/theirs/build" DESTDIR="$work/unbuilt" \
    > "$work/log" 2>&1; then
    echo "make install as root installed an unbuilt tree"; exit 1
  fi
  grep -qx "$work/theirs/build is not built: run make first, then sudo make install" "$work/log" \
    || { cat "$work/log"; exit 1; }
  [ ! -e "$work/theirs/build" ] && [ ! -e "$work/unbuilt" ] || { echo "root built or installed in their tree"; exit 1; }
fi

# A block left in the hosts file is named, with how to remove it.
mkdir "$work/root/etc"
printf '127.0.0.1\tlocalhost\n## MANAGED BY SERENODYNE ##\n127.0.0.1\ta.example\n## MANAGED BY SERENODYNE ##\n' \
  > "$work/root/etc/hosts"
run_make uninstall DESTDIR="$work/root"
grep -q "^$work/root/etc/hosts still holds the block of sy" "$work/log" \
  || { echo "uninstall did not name the block left:"; cat "$work/log"; exit 1; }
# The command it names removes the block, and nothing else.
removal=$(grep '^  sudo sed ' "$work/log" | sed 's/^  sudo //')
bash -c "$removal"
[ "$(cat "$work/root/etc/hosts")" = "$(printf '127.0.0.1\tlocalhost')" ] || { cat "$work/root/etc/hosts"; exit 1; }
rm -r "$work/root/etc"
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
# Again: nothing to remove, and a file put there since stays.
touch "$work/root/usr/bin/sy"
run_make uninstall DESTDIR="$work/root"
[ -e "$work/root/usr/bin/sy" ] || { echo "a second uninstall removed what it did not install"; exit 1; }
[ "$(cat "$work/log")" = "nothing installed from $work/build nor in /usr/local" ] || { cat "$work/log"; exit 1; }

# Into a DESTDIR that does not exist yet: every directory is the install's,
# and uninstall leaves only the DESTDIR itself.
run_make install PREFIX=/usr DESTDIR="$work/new/root"
installed=$(cd "$work/new/root" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$(grep -v other.1 <<< "$expected")" ] || { printf 'installed:\n%s\n' "$installed"; exit 1; }
# Under another DESTDIR the manifest's files and directories (all of them,
# /usr/ itself too) are not the install's: nothing there is touched.
mkdir -p "$work/other/usr/bin" "$work/other/usr/share/man/man1"
touch "$work/other/usr/bin/sy"
status=0
make -s -C "$source_dir" uninstall BUILD="$work/build" DESTDIR="$work/other" > "$work/log" 2>&1 || status=$?
# (make ends with 2 for the recipe's status 1.)
[ "$status" -eq 2 ] && grep -q 'uninstall\] Error 1$' "$work/log" \
  || { echo "uninstall under another DESTDIR ended with $status:"; cat "$work/log"; exit 1; }
[ "$(head -n 1 "$work/log")" = "$work/build was installed with DESTDIR='$work/new/root', not '$work/other': run make uninstall DESTDIR='$work/new/root'" ] \
  || { echo "uninstall under another DESTDIR said:"; cat "$work/log"; exit 1; }
left=$(cd "$work/other" && find . | sort | tr '\n' ' ')
[ "$left" = ". ./usr ./usr/bin ./usr/bin/sy ./usr/share ./usr/share/man ./usr/share/man/man1 " ] \
  || { echo "uninstall under another DESTDIR removed some of: $left"; exit 1; }
run_make uninstall DESTDIR="$work/new/root"
left=$(cd "$work/new/root" && find .)
[ "$left" = . ] || { printf 'left after uninstall:\n%s\n' "$left"; exit 1; }

# An install into another DESTDIR takes none of the directories the last
# one created as its own: there they were there before.
rm -r "$work/new"
run_make install PREFIX=/usr DESTDIR="$work/new/root"
run_make install PREFIX=/usr DESTDIR="$work/other"
run_make uninstall DESTDIR="$work/other"
left=$(cd "$work/other" && find . | sort | tr '\n' ' ')
[ "$left" = ". ./usr ./usr/bin ./usr/share ./usr/share/man ./usr/share/man/man1 " ] \
  || { echo "uninstall removed what was there before the install: $left"; exit 1; }
# make clean takes the build's manifest: the install's copy serves a second
# install, which takes the directories the first created as its own, and
# the uninstall, which removes all of them; then nothing is installed.
rm -r "$work/new"
forget() {
  rm "$work/build/install_manifest.txt" "$work/build/install_destdir.txt"
}
run_make install PREFIX=/usr DESTDIR="$work/new/root"
forget
run_make install PREFIX=/usr DESTDIR="$work/new/root"
forget
run_make uninstall PREFIX=/usr DESTDIR="$work/new/root"
left=$(cd "$work/new/root" && find .)
[ "$left" = . ] || { printf 'left after an uninstall without the build manifest:\n%s\n' "$left"; exit 1; }
run_make uninstall PREFIX=/usr DESTDIR="$work/new/root"
[ "$(cat "$work/log")" = "nothing installed from $work/build nor in /usr" ] || { cat "$work/log"; exit 1; }
echo "install and uninstall: ok"
