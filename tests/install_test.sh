#!/bin/sh
# cmake --install puts the program and its manual page in place, and man
# renders the page without a warning.
set -eu
build=$1
page=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vantrope"
cmp "$prefix/share/man/man1/vantrope.1" "$page"
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
  fi
fi
echo "installed: $prefix/bin/vantrope and $prefix/share/man/man1/vantrope.1"
