#!/usr/bin/env bash
# Installs the build into staging directories and checks what lands where.
#   check-install.sh BUILD CMAKE
# EXPECT_WEB and EXPECT_MAN (1 or 0) say whether the build has velstra-web
# and the manual pages.
set -euo pipefail
build=$1 cmake=$2
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
scratch install

DESTDIR="$work/dest" "$cmake" --install "$build" --prefix /usr >/dev/null
root="$work/dest"

expected=(
  usr/share/velstra/Velstra.cf.example
  usr/lib/systemd/system/velstrad.service
  usr/lib/sysusers.d/velstra.conf
  usr/lib/tmpfiles.d/velstra.conf
  usr/share/doc/velstra/README.md
  usr/share/doc/velstra/Velstra.cf.example
  usr/share/doc/velstra/copyright
  usr/share/doc/velstra/changelog.Debian.gz
)
for doc in "$(dirname "$0")"/../../docs/*.md; do
  expected+=("usr/share/doc/velstra/$(basename "$doc")")
done
expected+=(usr/lib/velstra/velstrad usr/bin/velstra-tail)
[ "${EXPECT_WEB:-0}" = 1 ] && expected+=(usr/bin/velstra-web)
[ "${EXPECT_MAN:-0}" = 1 ] && expected+=(usr/share/man/man8/velstrad.8.gz usr/share/man/man1/velstra-tail.1.gz
  usr/share/man/man1/velstra-web.1.gz)

# Nothing lands outside the prefix: /etc and /var are made by the package.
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
"$root/usr/bin/velstra-tail" --help | grep -q -- '--key-file' || fail "installed velstra-tail --help"
if [ "${EXPECT_WEB:-0}" = 1 ]; then
  "$root/usr/bin/velstra-web" --help | grep -q -- '--listen' || fail "installed velstra-web --help"
fi

# An example copied as it is must neither listen everywhere nor carry secrets.
example="$root/usr/share/velstra/Velstra.cf.example"
for line in 'FileVersion=1.0' 'Password=""' 'CipherKey=""' 'DocumentRoot=""' 'IncomingServer="127.0.0.1"'; do
  grep -qx "$line" "$example" || fail "example configuration lacks the line $line"
done
[ -x "$example" ] && fail "example configuration is executable"
cmp -s "$example" "$root/usr/share/doc/velstra/Velstra.cf.example" ||
  fail "the documented example differs from the template"

unit="$root/usr/lib/systemd/system/velstrad.service"
for line in 'Type=forking' 'User=velstra' 'SupplementaryGroups=adm' \
  'ExecStart=/var/lib/velstra/velstrad' 'ExecStartPre=/bin/rm -f /var/lib/velstra/Velstra.pid' \
  'PIDFile=/var/lib/velstra/Velstra.pid' 'Restart=on-failure' 'RestartForceExitStatus=SIGHUP' \
  'ProtectSystem=strict' 'ReadWritePaths=/var/lib/velstra' 'WantedBy=multi-user.target'; do
  grep -qx "$line" "$unit" || fail "unit lacks the line $line"
done
grep -q '@[A-Z_]*@' "$root/usr/lib/tmpfiles.d/velstra.conf" "$root/usr/lib/sysusers.d/velstra.conf" "$unit" &&
  fail "a file still holds a placeholder"

# The state directory's links are relative; from the state directory each
# must reach the file below whatever prefix the install had.
for prefix in /usr /opt/velstra; do
  tmpfiles="$work/tmpfiles-${prefix//\//_}"
  DESTDIR="$tmpfiles" "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  while read -r type path _ _ _ _ target; do
    case "$type:$path" in
      L+:/var/lib/velstra/velstrad) want="$prefix/lib/velstra/velstrad" ;;
      L:/var/lib/velstra/Velstra.cf) want=/etc/velstra/Velstra.cf ;;
      d:/var/lib/velstra | d:/var/lib/velstra/logs) continue ;;
      *) fail "unexpected tmpfiles line: $type $path"; continue ;;
    esac
    [ "${target#/}" != "$target" ] && fail "$path links to an absolute path: $target"
    reached=$(realpath -m "$(dirname "$path")/$target")
    [ "$reached" = "$want" ] || fail "prefix $prefix: $path reaches $reached, not $want"
  done < <(grep -v '^#' "$tmpfiles$prefix/lib/tmpfiles.d/velstra.conf")
done

finish "installed tree as expected: ${#expected[@]} files"
