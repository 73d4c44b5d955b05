#!/usr/bin/env bash
# Builds the Debian package from the install rules and checks its contents.
#   check-package.sh BUILD CPACK
# EXPECT_DAEMON, EXPECT_TAIL and EXPECT_WEB (1 or 0) say which executables
# the build has.
# Exit 77 means skipped.
set -euo pipefail
build=$1 cpack=$2
if ! command -v dpkg-deb >/dev/null; then
  echo "dpkg-deb is not available here; no Debian package was built"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/velstra-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
package=$(find "$work" -maxdepth 1 -name 'velstra_*.deb' | head -n 1)
[ -n "$package" ] || { cat "$work/cpack.log"; fail "no velstra_*.deb was built"; exit 1; }
echo "built $(basename "$package")"

[ "$(dpkg-deb -f "$package" Package)" = velstra ] || fail "package name"
[ "$(dpkg-deb -f "$package" Version)" = 1.2.1.5 ] || fail "package version"

contents=$(dpkg-deb -c "$package" | awk '{print $NF}')
wanted=(./usr/lib/velstra/Velstra.cf.example ./usr/lib/systemd/system/velstrad.service
  ./usr/share/doc/velstra/README.md ./usr/share/doc/velstra/configuration.md)
[ "${EXPECT_DAEMON:-0}" = 1 ] && wanted+=(./usr/lib/velstra/velstrad)
[ "${EXPECT_TAIL:-0}" = 1 ] && wanted+=(./usr/bin/velstra-tail)
[ "${EXPECT_WEB:-0}" = 1 ] && wanted+=(./usr/bin/velstra-web)
for path in "${wanted[@]}"; do
  grep -qx -- "$path" <<<"$contents" || fail "package lacks $path"
done

if [ "${EXPECT_WEB:-0}" = 1 ]; then
  dpkg-deb -f "$package" Depends | grep -q 'libcpp-httplib' ||
    fail "the package does not depend on the HTTP library velstra-web links"
fi

dpkg-deb -x "$package" "$work/root"
grep -qx 'ExecStart=/usr/lib/velstra/velstrad' "$work/root/usr/lib/systemd/system/velstrad.service" ||
  fail "the packaged unit does not start /usr/lib/velstra/velstrad"

[ "$failures" -eq 0 ] && echo "package contents as expected"
exit $((failures > 0))
