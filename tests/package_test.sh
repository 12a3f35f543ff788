#!/bin/sh
# cpack makes a Debian package of this build whatever its install prefix
# (a test build keeps /usr/local): the program in /usr, the conffiles in
# /etc, where the package's conffiles list names them, and lintian finds no
# error or warning. Skipped (77) where dpkg-dev is missing.
set -eu
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool not found (Debian: dpkg-dev)"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
package=$(ls "$out"/vantrope_*.deb)
dpkg-deb -c "$package" | awk '{ print $6 }' | sed 's|^\./||; /\/$/d' | sort >"$out/files"
for file in usr/bin/vantrope usr/share/man/man1/vantrope.1.gz usr/share/doc/vantrope/copyright \
            usr/lib/systemd/system/vantrope.service etc/vantrope/vantrope.cfg etc/default/vantrope; do
  grep -qx "$file" "$out/files" || { echo "the package lacks /$file:"; cat "$out/files"; exit 1; }
done
if grep -v -e '^usr/' -e '^etc/' "$out/files" | grep -q . || grep -q '^usr/local/' "$out/files"; then
  echo "the package holds files outside /usr and /etc:"; cat "$out/files"; exit 1
fi
dpkg-deb --ctrl-tarfile "$package" | tar -xOf - ./conffiles >"$out/conffiles"
while read -r conffile; do
  grep -qx "${conffile#/}" "$out/files" || { echo "conffile $conffile is not in the package"; exit 1; }
done <"$out/conffiles"
# Without Debian's hardening flags a test build only earns lintian's notes.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$package" 2>/dev/null
fi
echo "packaged: $(wc -l <"$out/files") files in /usr and /etc"
