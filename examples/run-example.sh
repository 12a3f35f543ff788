#!/usr/bin/env bash
# Runs vantrope on a scratch copy of the example in examples/demo, so the
# example itself stays as it is, and shows the tree before and after.
#   examples/run-example.sh [path to the vantrope program]
set -euo pipefail

program=$(realpath "${1:-build/vantrope}")
example=$(cd "$(dirname "$0")/demo" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/Vantrope-Example-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R "$example/." "$scratch/"
# The sysop creates each node's destination directory; here they come from vantrope.cfg.
(cd "$scratch" && tr -d '\r' < vantrope.cfg | awk '{ gsub(/\\/, "/", $2); print $2 }' | xargs mkdir -p)

show_tree() {
  (cd "$scratch" && find . -mindepth 1 -type f | sed 's|^\./||' | sort | while read -r f; do
    printf '  %-36s %s\n' "$f" "$(head -c 60 "$f" | tr '\r\n' '  ')"
  done)
}

echo "Before, in $scratch:"
show_tree
echo
echo "vantrope 2 'F:\\OUTBOUND' 'F:\\TOSSER'   (drive F: is $scratch)"
# Redirected, vantrope writes code page 437 box characters; iconv shows them here.
status=0
(cd "$scratch" && VANTROPE_DRIVE_F="$scratch" "$program" 2 'F:\OUTBOUND' 'F:\TOSSER') > "$scratch.log" || status=$?
iconv -f CP437 -t UTF-8 < "$scratch.log" | tr -d '\a'
rm -f "$scratch.log"
echo "exit status: $status"
echo
echo "After:"
show_tree
