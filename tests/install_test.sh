#!/bin/sh
# cmake --install puts the program, its manual page (with the build's
# version), the commented configuration and the systemd units in place, and man
# renders the page without a warning.
set -eu
build=$1
page=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vantrope"
installed_page="$prefix/share/man/man1/vantrope.1.gz"
gzip -dc "$installed_page" | cmp - "$page"
if grep -q '@[A-Z_]*@' "$page"; then
  echo "$page: a placeholder was not filled in"
  exit 1
fi
# The configuration lies below the prefix (/etc only for the prefix /usr).
for file in share/doc/vantrope/copyright share/doc/vantrope/changelog.gz etc/vantrope/vantrope.cfg \
            etc/default/vantrope share/doc/vantrope/examples/run-as-mail-user.conf \
            lib/systemd/system/vantrope.service lib/systemd/system/vantrope.timer lib/systemd/system/vantrope.path \
            lib/tmpfiles.d/vantrope.conf; do
  test -f "$prefix/$file"
done
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$installed_page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
  fi
fi
echo "installed: $prefix/bin/vantrope, $installed_page, the configuration and the systemd units"
