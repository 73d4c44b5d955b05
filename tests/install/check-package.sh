#!/usr/bin/env bash
# Builds the Debian package from the install rules and holds it to Debian's
# own checks: its control data, lintian (no error, no warning; in a build
# without sanitizers no missing hardening either) and the unit's exposure
# rating by systemd-analyze security (at most 2.0).
#   check-package.sh BUILD CPACK VERSION
# EXPECT_WEB and EXPECT_MAN (1 or 0) say whether the build has velstra-web
# and the manual pages; SANITIZED=1 marks a sanitizer build. Exit 77 means skipped.
set -euo pipefail
build=$1 cpack=$2 version=$3
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not available here; no Debian package was built"
scratch package
build_package "$build" "$cpack"

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = velstra ] || fail "package name"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), not $version"
maintainer=$(field Maintainer)
case "$maintainer" in
  *@localhost* | *@*.localdomain* | '') fail "maintainer address on no real host: $maintainer" ;;
esac
for dependency in netbase systemd-sysusers systemd-tmpfiles; do
  field Depends | grep -q "$dependency" || fail "Depends names no $dependency"
done
if [ "${EXPECT_WEB:-0}" = 1 ]; then
  field Depends | grep -q libssl || fail "Depends names not the TLS library velstra-web links"
  dpkg-deb -c "$package" | awk '{ print $6 }' | grep -qx './usr/bin/velstra-web' || fail "the package lacks velstra-web"
fi
# Description lines within lintian's limits: 80 characters, after the leading blank.
field Description | awk 'NR == 1 && length > 80 || length > 81 { exit 1 }' ||
  fail "a description line is too long"

dpkg-deb -e "$package" "$work/control"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script" 2>/dev/null)" = 755 ] || fail "$script missing or not mode 0755"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
# The configuration is written by postinst, not shipped: nothing below /etc.
[ -e "$work/control/conffiles" ] && fail "the package ships conffiles: $(cat "$work/control/conffiles")"
dpkg-deb -c "$package" | awk '{ print $6 }' | grep -q '^\./etc/' && fail "the package ships files below /etc"

dpkg-deb -x "$package" "$work/root"
doc="$work/root/usr/share/doc/velstra"
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
latest=$(gzip -dc "$doc/changelog.Debian.gz" | sed -n '1s/^velstra (\([^)]*\)).*/\1/p')
[ "$latest" = "$version" ] || fail "the changelog's latest entry is ${latest:-missing}, the package $version"
if [ "${EXPECT_MAN:-0}" = 1 ]; then
  pages=(man8/velstrad.8.gz man1/velstra-tail.1.gz)
  [ "${EXPECT_WEB:-0}" = 1 ] && pages+=(man1/velstra-web.1.gz)
  for page in "${pages[@]}"; do
    [ -f "$work/root/usr/share/man/$page" ] || fail "no manual page $page"
  done
fi

if command -v systemd-analyze >/dev/null; then
  unit="$work/root/usr/lib/systemd/system/velstrad.service"
  rating=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for velstrad.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security --offline=yes: ${rating:-no rating}"
  awk -v r="${rating:-99}" 'BEGIN { exit !(r <= 2.0) }' || fail "the unit's exposure ${rating:-unknown} is above 2.0"
else
  echo "systemd-analyze is not available here: the unit was not rated"
fi

if command -v lintian >/dev/null; then
  # Status 1 is lintian's for errors found; anything above it, a lintian
  # that did not run.
  status=0
  report=$(lintian --allow-root --display-info "$package" 2>&1) || status=$?
  echo "$report"
  [ "$status" -le 1 ] || fail "lintian did not run (status $status)"
  grep -q '^[EW]: ' <<<"$report" && fail "lintian reports errors or warnings"
  if [ "${SANITIZED:-0}" != 1 ] && grep -q '^I: velstra: hardening-' <<<"$report"; then
    fail "lintian finds binaries without the hardening flags"
  fi
  echo "lintian: $(grep -c '^E: ' <<<"$report") errors, $(grep -c '^W: ' <<<"$report") warnings," \
    "$(grep -c '^I: ' <<<"$report") notes"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

finish "package as expected"
