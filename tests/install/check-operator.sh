#!/usr/bin/env bash
# Installs the Debian package the way an operator does, with dpkg, into
# scratch roots (dpkg --root; the maintainer scripts run on this machine
# with DPKG_ROOT set, as dpkg runs them for an image or a chroot), then:
#   - checks the layout, modes and owners, the account and the generated
#     configuration (private, on the loopback, secrets of its own on each
#     install, DocumentRoot after the web server's log directory found);
#   - systemd-analyze verify of the installed unit;
#   - starts the daemon as the unit does, through the state directory's link
#     and as the account velstra: with a malformed configuration the start
#     ends 1 with the reason; with the real one it runs, and a feed is
#     followed with the installed velstra-tail --config /etc/velstra/Velstra.cf;
#   - upgrades to a newer version, which keeps an edited configuration;
#   - removes (the configuration stays) and purges (nothing stays).
#   check-operator.sh BUILD CPACK VERSION
# Needs root: dpkg sets owners. Exit 77 means skipped.
set -euo pipefail
build=$1 cpack=$2 version=$3
# shellcheck source=tests/install/lib.sh
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "not root: dpkg --root cannot give files their owners"
for tool in dpkg dpkg-deb setpriv systemd-sysusers systemd-tmpfiles deb-systemd-helper systemd-analyze python3; do
  command -v "$tool" >/dev/null || skip "$tool is not available here (scripts/install-deps.sh installs it)"
done

# Bounds of the waits, in tenths of a second: the daemon's start, a line's
# way through the feed (it is read once a second), the daemon's stop (which
# may wait five seconds for its update check).
start_wait=100
feed_wait=100
stop_wait=150

daemon_pid=
tail_pid=
# A process that ended but was not yet reaped counts as gone.
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
stop_pid() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < stop_wait; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
# shellcheck disable=SC2317 # run by the exit trap of scratch
cleanup_hook() {
  stop_pid "$tail_pid"
  stop_pid "$daemon_pid"
}
scratch operator
# The daemon's account must reach its files below the scratch directory.
chmod 755 "$work"
build_package "$build" "$cpack"

# new_root NAME [LOG_DIR]: what a Debian system with systemd has before the
# package comes: a dpkg database, the accounts root and adm, rm, systemd's
# targets (for systemd-analyze verify) and, if given, a web server's log
# directory with an access.log of the group adm. Its snapshot is kept in
# pristine[NAME].
declare -A pristine
new_root() {
  local root=$work/$1
  mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root"/etc/systemd/system \
    "$root"/var/lib/systemd "$root"/usr/bin "$root"/usr/lib/systemd/system "$root"/var/log
  touch "$root"/var/lib/dpkg/{status,available}
  printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
  printf 'root:x:0:\nadm:x:4:\n' >"$root/etc/group"
  install -m 0 /dev/null "$root/etc/shadow"
  install -m 0 /dev/null "$root/etc/gshadow"
  ln -s usr/bin "$root/bin"
  cp /usr/bin/rm "$root/usr/bin/"
  cp -a /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
  if [ -n "${2:-}" ]; then
    mkdir -p "$root$2"
    install -m 640 -o root -g 4 /dev/null "$root$2/access.log"
  fi
  pristine[$1]=$(snapshot "$root")
}

# dpkg_in ROOT ARGS...: dpkg on the system below ROOT. Its dependencies are
# this machine's libraries, which that root's database does not list.
dpkg_in() {
  local root=$1
  shift
  dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg-actions.log" "$@" \
    >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $* failed in $root"; return 1; }
}

# What is there, with types, modes and owners; the dpkg database and the
# account files (checked on their own) left out.
snapshot() {
  (cd "$1" && find . \( -path ./var/lib/dpkg -o -path ./etc/.pwd.lock -o -regex '\./etc/\(passwd\|group\|shadow\|gshadow\)-?' \) \
    -prune -o -printf '%y %m %u %g %p %l\n' | sort)
}

setting() { sed -n "s/^$2=\"\(.*\)\"\$/\1/p" "$1"; }

# check_layout ROOT: the files an install leaves, with their modes and owners.
check_layout() {
  local root=$1 path want got
  while read -r path want; do
    got=$(mode_owner "$root/$path" "$root" 2>/dev/null || echo missing)
    [ "$got" = "$want" ] || fail "$path: $got, not $want"
  done <<EOF
etc/velstra 755 root root
etc/velstra/Velstra.cf 640 root velstra
var/lib/velstra 750 velstra velstra
var/lib/velstra/logs 755 root root
usr/lib/velstra/velstrad 755 root root
usr/bin/velstra-tail 755 root root
usr/share/velstra/Velstra.cf.example 644 root root
usr/share/doc/velstra/Velstra.cf.example 644 root root
usr/lib/systemd/system/velstrad.service 644 root root
usr/lib/sysusers.d/velstra.conf 644 root root
usr/lib/tmpfiles.d/velstra.conf 644 root root
EOF
  [ "$(realpath "$root/var/lib/velstra/velstrad")" = "$root/usr/lib/velstra/velstrad" ] ||
    fail "var/lib/velstra/velstrad does not lead to the executable"
  [ "$(realpath "$root/var/lib/velstra/Velstra.cf")" = "$root/etc/velstra/Velstra.cf" ] ||
    fail "var/lib/velstra/Velstra.cf does not lead to the configuration"
  grep -qx 'velstra:x:[0-9]*:[0-9]*:[^:]*:/var/lib/velstra:/usr/sbin/nologin' "$root/etc/passwd" ||
    fail "no account velstra with home /var/lib/velstra and no shell: $(grep velstra "$root/etc/passwd")"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/velstrad.service" ] ||
    fail "the service is not enabled"
}

# check_configuration ROOT LOG_DIR: written from the example, only the
# three settings of this machine changed.
check_configuration() {
  local config=$1/etc/velstra/Velstra.cf changed
  changed=$({ diff "$1/usr/share/velstra/Velstra.cf.example" "$config" || true; } |
    sed -n 's/^> //p' | cut -d= -f1 | sort | tr '\n' ' ')
  [ "$changed" = "CipherKey DocumentRoot Password " ] || fail "the configuration differs from the example in: $changed"
  [ "$(setting "$config" DocumentRoot)" = "$2" ] || fail "DocumentRoot is $(setting "$config" DocumentRoot), not $2"
  [ "$(setting "$config" IncomingServer)" = 127.0.0.1 ] || fail "the configuration does not listen on 127.0.0.1 only"
  setting "$config" Password | grep -Eqx '[A-Za-z0-9+/]{24}' || fail "no 24-character Password"
  setting "$config" CipherKey | grep -Eqx '[A-Za-z0-9+/]{48}' || fail "no 48-character CipherKey"
}

# Installs on machines with nginx, with apache2, with neither, and one that
# has a configuration beside the executable from an earlier package.
secrets=()
for case in "nginx /var/log/nginx" "apache /var/log/apache2" "bare /var/lib/velstra/logs"; do
  read -r name logs <<<"$case"
  root=$work/$name
  # A bare machine has no web server's logs; the package makes its own
  # empty directory.
  if [ "$name" = bare ]; then new_root "$name"; else new_root "$name" "$logs"; fi
  dpkg_in "$root" -i "$package" || continue
  check_layout "$root"
  check_configuration "$root" "$logs"
  [ -d "$root$logs" ] || fail "$logs, the DocumentRoot written, does not exist"
  if [ "$name" = bare ]; then
    [ -z "$(ls -A "$root$logs")" ] || fail "$logs is not empty"
    grep -q "set DocumentRoot in /etc/velstra/Velstra.cf" "$work/dpkg.log" || fail "the install does not say how to point DocumentRoot at the logs"
  fi
  secrets+=("$(setting "$root/etc/velstra/Velstra.cf" Password)" "$(setting "$root/etc/velstra/Velstra.cf" CipherKey)")
done
[ "$(printf '%s\n' "${secrets[@]}" | sort -u | wc -l)" = 6 ] || fail "two installs share a secret"
grep -q 'wrote /etc/velstra/Velstra.cf' "$work/dpkg.log" || fail "the install does not say where the secrets are"

earlier=$work/earlier
new_root earlier
mkdir -p "$earlier/usr/lib/velstra"
printf 'FileVersion=1.0\n; kept\n' >"$earlier/usr/lib/velstra/Velstra.cf"
if dpkg_in "$earlier" -i "$package"; then
  [ "$(cat "$earlier/etc/velstra/Velstra.cf" 2>/dev/null)" = $'FileVersion=1.0\n; kept' ] ||
    fail "the earlier configuration was not moved to /etc/velstra"
  [ -e "$earlier/usr/lib/velstra/Velstra.cf" ] && fail "the earlier configuration is still beside the executable"
  [ "$(mode_owner "$earlier/etc/velstra/Velstra.cf" "$earlier")" = "640 root velstra" ] ||
    fail "the moved configuration is not mode 640 root:velstra"
fi

root=$work/nginx

report=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  "$root/usr/lib/systemd/system/velstrad.service" 2>&1 || true)
[ -z "$report" ] || fail "systemd-analyze verify: $report"

# The daemon as the unit starts it: through the state directory's link, as
# velstra with the group adm, umask 0027, no new privileges, no capabilities.
# It runs on this machine, so its configuration names the root's log
# directory and a free loopback port.
config=$root/etc/velstra/Velstra.cf
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i -e "s|^DocumentRoot=.*|DocumentRoot=\"$root/var/log/nginx\"|" -e "s|^;IncomingPort=.*|IncomingPort=\"$port\"|" "$config"
cp -p "$config" "$work/edited.cf"
log=$root/var/log/nginx/access.log
uid=$(awk -F: '$1 == "velstra" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "velstra" { print $4 }' "$root/etc/passwd")
adm=$(awk -F: '$1 == "adm" { print $3 }' "$root/etc/group")
state=$root/var/lib/velstra
guard_binary "$state/velstrad"
# start_as_unit ERRORS: runs the unit's ExecStartPre and ExecStart; the
# status is the starting command's, which systemd (Type=forking) takes for
# the start's.
start_as_unit() {
  rm -f "$state/Velstra.pid"
  (umask 0027 && exec setpriv --reuid="$uid" --regid="$gid" --groups="$adm" --inh-caps=-all \
    --bounding-set=-all --no-new-privs -- "$state/velstrad") 2>"$1" {guard_fd}>&-
}

# A start that fails ends the starting command with status 1 and the
# reason on standard error, so the unit fails its start.
printf 'FileVersion=1.0\n[SessionManager\n' >"$config"
status=0
start_as_unit "$work/failed.err" || status=$?
[ "$status" = 1 ] || fail "a start with a malformed configuration ended $status, not 1"
[ "$(cat "$work/failed.err")" = "velstrad: Parse operation failed (parse error: [SessionManager)" ] ||
  fail "a start with a malformed configuration said: $(cat "$work/failed.err")"
cp -p "$work/edited.cf" "$config"

usr_etc_before=$(cd "$root" && find usr etc -printf '%p %s %T@\n' | sort)
status=0
start_as_unit "$work/start.err" || status=$?
[ "$status" = 0 ] || fail "the start ended $status: $(cat "$work/start.err")"
[ -s "$work/start.err" ] && fail "the start said: $(cat "$work/start.err")"
for ((i = 0; i < start_wait; i++)); do
  daemon_pid=$(cat "$state/Velstra.pid" 2>/dev/null || true)
  [ -n "$daemon_pid" ] && grep -q "listening on 127.0.0.1:$port" "$state/Velstra.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "listening on 127.0.0.1:$port" "$state/Velstra.log" 2>/dev/null; then
  fail "the daemon did not start listening; its log:"
  cat "$state/Velstra.log" 2>/dev/null || true
  finish ""
fi
[ "$(readlink "/proc/$daemon_pid/cwd")" = "$state" ] || fail "the daemon does not work in the state directory"
awk -v uid="$uid" '$1 == "Uid:" && $2 == uid { found = 1 } END { exit !found }' "/proc/$daemon_pid/status" ||
  fail "the daemon does not run as velstra"
for file in Velstra.log Velstra.pid; do
  [ "$(mode_owner "$state/$file" "$root")" = "640 velstra velstra" ] ||
    fail "$file: $(mode_owner "$state/$file" "$root"), not 640 velstra velstra"
done
grep -q WARNING "$state/Velstra.log" && fail "the daemon warns: $(grep WARNING "$state/Velstra.log")"

listing=$("$root/usr/bin/velstra-tail" --config "$config" --list 2>"$work/list.err") || fail "velstra-tail --list failed"
[ "$listing" = access.log ] || fail "the daemon offers '$listing', not access.log"
[ -s "$work/list.err" ] && fail "velstra-tail --list says: $(cat "$work/list.err")"
"$root/usr/bin/velstra-tail" --config "$config" access.log >"$work/feed" 2>"$work/feed.err" {guard_fd}>&- &
tail_pid=$!
# Lines are sent once the transmission has begun: append until one arrives.
for ((i = 0; i < feed_wait; i++)); do
  echo "127.0.0.1 - - \"GET /line/$i HTTP/1.1\" 200 1" >>"$log"
  grep -q 'GET /line/' "$work/feed" && break
  sleep 0.1
done
grep -q 'GET /line/' "$work/feed" || fail "no appended line reached velstra-tail: $(cat "$work/feed.err")"
kill -TERM "$tail_pid"
status=0
wait "$tail_pid" || status=$?
tail_pid=
[ "$status" = 0 ] || fail "velstra-tail ended with $status: $(cat "$work/feed.err")"
stop_pid "$daemon_pid"
alive "$daemon_pid" && fail "the daemon did not stop on SIGTERM"
daemon_pid=
grep -q 'Going down on signal 15' "$state/Velstra.log" || fail "the daemon's log lacks its stop"
[ "$(cd "$root" && find usr etc -printf '%p %s %T@\n' | sort)" = "$usr_etc_before" ] ||
  fail "the daemon wrote below /usr or /etc"

# An upgrade to a newer version keeps the edited configuration as it is.
newer=${version%-*}-$((${version##*-} + 1))
dpkg-deb -R "$package" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/newer.deb" >/dev/null
if dpkg_in "$root" -i "$work/newer.deb"; then
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' velstra)" = "$newer" ] ||
    fail "the upgrade to $newer did not happen"
  cmp -s "$config" "$work/edited.cf" || fail "the upgrade changed the edited configuration"
  [ "$(mode_owner "$config" "$root")" = "640 root velstra" ] || fail "the upgrade changed the configuration's mode or owner"
  check_layout "$root"
  [ -s "$state/Velstra.log" ] || fail "the upgrade lost the daemon's log"
fi

# Remove keeps the configuration; purge leaves the system as it was, but
# for the account.
if dpkg_in "$root" --remove velstra; then
  cmp -s "$config" "$work/edited.cf" || fail "remove did not keep the configuration"
  for gone in usr/lib/velstra usr/bin/velstra-tail usr/lib/systemd/system/velstrad.service var/lib/velstra/velstrad; do
    [ -e "$root/$gone" ] || [ -L "$root/$gone" ] && fail "remove left $gone"
  done
fi
for purged in nginx apache; do
  dpkg_in "$work/$purged" --purge velstra || continue
  left=$(diff <(echo "${pristine[$purged]}") <(snapshot "$work/$purged") | grep '^[<>]' || true)
  [ -z "$left" ] || fail "purge ($purged) did not leave the system as it was: $left"
  grep -q '^velstra:' "$work/$purged/etc/passwd" || fail "purge removed the account"
done

finish "installed, ran, upgraded, removed and purged as an operator would"
