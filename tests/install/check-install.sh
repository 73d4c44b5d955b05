#!/usr/bin/env bash
# Installs the build into staging directories and checks what lands where.
#   check-install.sh tree BUILD CMAKE  the tree below DESTDIR, file by file
#   check-install.sh unit BUILD CMAKE  systemd-analyze verify of the unit
# EXPECT_DAEMON, EXPECT_TAIL and EXPECT_WEB (1 or 0) say which executables
# the build has.
# Exit 77 means skipped.
set -euo pipefail
mode=$1 build=$2 cmake=$3
stage=$(mktemp -d "${TMPDIR:-/tmp}/velstra-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ "$mode" = unit ]; then
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not available here; the unit was not verified"
    exit 77
  fi
  if [ "${EXPECT_DAEMON:-0}" != 1 ]; then
    echo "no velstrad in this build; the unit names it, so it was not verified"
    exit 77
  fi
  # Installed under a real prefix, so the unit's ExecStart exists.
  "$cmake" --install "$build" --prefix "$stage/prefix" >/dev/null
  unit="$stage/prefix/lib/systemd/system/velstrad.service"
  report=$(systemd-analyze verify "$unit" 2>&1 || true)
  echo "$report"
  # Complaints about the host's own units are not ours.
  if grep -q 'velstrad\.service' <<<"$report"; then
    fail "systemd-analyze verify reported problems in the unit"
  fi
  [ "$failures" -eq 0 ] && echo "unit verified"
  exit $((failures > 0))
fi

DESTDIR="$stage/dest" "$cmake" --install "$build" --prefix /usr >/dev/null
root="$stage/dest"

expected=(
  usr/lib/velstra/Velstra.cf.example
  usr/lib/systemd/system/velstrad.service
  usr/share/doc/velstra/README.md
)
for doc in "$(dirname "$0")"/../../docs/*.md; do
  expected+=("usr/share/doc/velstra/$(basename "$doc")")
done
[ "${EXPECT_DAEMON:-0}" = 1 ] && expected+=(usr/lib/velstra/velstrad)
[ "${EXPECT_TAIL:-0}" = 1 ] && expected+=(usr/bin/velstra-tail)
[ "${EXPECT_WEB:-0}" = 1 ] && expected+=(usr/bin/velstra-web)

actual=$(cd "$root" && find . -type f -o -type l | sed 's#^\./##' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
  fail "installed tree differs from the expected one:"
  diff <(echo "$wanted") <(echo "$actual") || true
fi

for exe in usr/lib/velstra/velstrad usr/bin/velstra-tail usr/bin/velstra-web; do
  if printf '%s\n' "${expected[@]}" | grep -qx "$exe"; then
    [ -x "$root/$exe" ] || fail "$exe is not executable"
  fi
done
if [ "${EXPECT_TAIL:-0}" = 1 ]; then
  "$root/usr/bin/velstra-tail" --help | grep -q -- '--key-file' || fail "installed velstra-tail --help"
fi
if [ "${EXPECT_WEB:-0}" = 1 ]; then
  "$root/usr/bin/velstra-web" --help | grep -q -- '--listen' || fail "installed velstra-web --help"
fi

example="$root/usr/lib/velstra/Velstra.cf.example"
grep -qx 'FileVersion=1.0' "$example" || fail "example configuration lacks its version line"
grep -qx 'Password=""' "$example" || fail "example configuration must leave Password blank"
grep -qx 'CipherKey=""' "$example" || fail "example configuration must leave CipherKey blank"
[ -x "$example" ] && fail "example configuration is executable"

unit="$root/usr/lib/systemd/system/velstrad.service"
for line in 'Type=forking' 'ExecStart=/usr/lib/velstra/velstrad' \
  'ExecStartPre=/bin/rm -f /usr/lib/velstra/Velstra.pid' \
  'PIDFile=/usr/lib/velstra/Velstra.pid' 'Restart=on-failure' \
  'ReadWritePaths=/usr/lib/velstra' 'WantedBy=multi-user.target'; do
  grep -qx "$line" "$unit" || fail "unit lacks the line $line"
done
grep -q '@' "$unit" && fail "unit still holds a placeholder"

[ "$failures" -eq 0 ] && echo "installed tree as expected: ${#expected[@]} files"
exit $((failures > 0))
