#!/usr/bin/env bash
# The manual's layout: its standard sections in the order of man-pages(7)
# (those of its own may stand between them), no line wider than 80 columns
# as man shows it at that width, and SEE ALSO naming every page its text
# cites.
#   man_page_test.sh SY.1
set -euo pipefail
# Columns are characters: bash counts them so only in a UTF-8 locale.
export LC_ALL=C.UTF-8
page=$1
failed=0
fail() {
  echo "$1"
  failed=1
}
standard=(NAME SYNOPSIS CONFIGURATION DESCRIPTION OPTIONS "EXIT STATUS" "RETURN VALUE" ERRORS
          ENVIRONMENT FILES ATTRIBUTES VERSIONS STANDARDS HISTORY NOTES CAVEATS BUGS EXAMPLES
          AUTHORS "REPORTING BUGS" COPYRIGHT "SEE ALSO")
rank=-1
while IFS= read -r section; do
  for at in "${!standard[@]}"; do
    [ "${standard[$at]}" = "$section" ] || continue
    [ "$at" -gt "$rank" ] || fail "section $section stands after ${standard[$rank]}"
    rank=$at
  done
done < <(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")

# Columns, not bytes: the quotes man shows are three bytes each.
while IFS= read -r line; do
  [ "${#line}" -le 80 ] || fail "wider than 80 columns (${#line}): $line"
done < <(MANWIDTH=80 man -l "$page" 2> /dev/null)

see_also=$(sed -n '/^\.SH "\{0,1\}SEE ALSO/,$p' "$page")
while read -r cited; do
  grep -q "^\.BR ${cited% *} (${cited#* })" <<< "$see_also" || fail "SEE ALSO does not name ${cited% *}(${cited#* })"
done < <(sed '/^\.SH "\{0,1\}SEE ALSO/,$d' "$page" | sed -n 's/^\.BR \([a-z0-9.-]*\) (\([0-9]\)).*/\1 \2/p' | sort -u)
exit $failed
