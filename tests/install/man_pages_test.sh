#!/bin/sh
# man_pages_test.sh PAGE...: each manual page formats without a single warning from man and groff, and
# has the sections a manual page of a command is expected to have.
set -u

sections="NAME
SYNOPSIS
DESCRIPTION
OPTIONS
EXIT STATUS
ENVIRONMENT
FILES
EXAMPLES"

# Prints what formatting PAGE says on standard error (nothing for a clean page); fails when man fails.
warnings() {
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null
}

# The check has to be able to fail: a page with an undefined macro must draw a warning.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
printf '.TH BROKEN 1\n.SH NAME\nbroken \\- a page with an unknown macro\n.XY\n' > "$scratch/broken.1"
if [ -z "$(warnings "$scratch/broken.1")" ]; then
  echo "man --warnings reports nothing for an undefined macro: the pages cannot be checked" >&2
  exit 1
fi

[ $# -gt 0 ] || { echo "usage: $0 PAGE..." >&2; exit 2; }
failed=0
for page in "$@"; do
  if [ ! -r "$page" ]; then
    echo "$page: cannot be read" >&2
    failed=1
    continue
  fi
  output=$(warnings "$page")
  status=$?
  if [ $status -ne 0 ] || [ -n "$output" ]; then
    echo "$page: man exits with $status and says:" >&2
    printf '%s\n' "$output" >&2
    failed=1
  fi
  if grep -n '@[A-Za-z_]*@' "$page" >&2; then
    echo "$page: a value was not filled in" >&2
    failed=1
  fi
  if ! grep -q '^\.TH [^ ]* 1\( \|$\)' "$page"; then
    echo "$page: no title line of section 1" >&2
    failed=1
  fi
  # Each heading once, whether quoted or not.
  printf '%s\n' "$sections" | while IFS= read -r section; do
    count=$(grep -c -x -e "\.SH $section" -e "\.SH \"$section\"" "$page")
    if [ "$count" -ne 1 ]; then
      echo "$page: section \"$section\" appears $count times" >&2
      exit 1
    fi
  done || failed=1
done
exit $failed
