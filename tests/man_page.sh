#!/usr/bin/env bash
# Renders one manual page the way man(1) does and fails on any warning; run
# by ctest (tests/man.cmake).
#
# Usage: man_page.sh PAGE
# Exit status 0 = passed, 77 = skipped (with the reason printed), else failed.
set -euo pipefail

page=$1
if ! command -v groff > /dev/null 2>&1; then
  echo "SKIP: groff is not installed (scripts/deps installs groff-base)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/amtest.man.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# All warnings on (-ww), output thrown away (-z): anything on standard error
# is a finding. Once for a terminal, as man(1) shows it, once for print.
for device in utf8 ps; do
  if ! groff -ww -z -man -T"$device" "$page" > /dev/null 2> "$work/groff.log"; then
    fail "groff failed on $page (-T$device)"
  fi
  if [ -s "$work/groff.log" ]; then
    fail "groff warned on $page (-T$device):"
    cat "$work/groff.log" >&2
  fi
done

# The NAME section must be one that the whatis database can read.
if command -v lexgrog > /dev/null 2>&1; then
  lexgrog "$page" > "$work/lexgrog.log" 2>&1 || fail "lexgrog cannot read the NAME section of $page: $(cat "$work/lexgrog.log")"
fi

# The header names the page as its file does: NAME.SECTION.
base=$(basename "$page")
name=${base%.*}
section=${base##*.}
th=$(sed -n 's/^\.TH \([^ ]*\) \([^ ]*\) .*/\1 \2/p' "$page")
want="$(tr '[:lower:]' '[:upper:]' <<< "$name") $section"
[ "$th" = "$want" ] || fail "$page: .TH gives '$th', the file name '$want'"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "$base: renders without warnings"
