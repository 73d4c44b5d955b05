# Shared by the install checks: failure counting, a scratch directory that
# goes away with the check, and the Debian package built from the build.
# shellcheck shell=bash

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Ends the check: 0 when nothing failed.
finish() {
  [ "$failures" -eq 0 ] && echo "$1"
  exit $((failures > 0))
}

skip() {
  echo "$*"
  exit 77
}

# scratch NAME: a directory of its own, removed on exit after whatever
# cleanup_hook (if defined) does.
scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/velstra-$1-XXXXXX")
  trap 'declare -F cleanup_hook >/dev/null && cleanup_hook; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
}

# guard_binary PATH: whatever runs the executable at PATH is killed when the
# check ends, however it ends; a kill skips its traps. A watcher in a session
# of its own reads from a pipe until the check's end of it (guard_fd) closes.
# A program the check leaves running must not hold that end: start it with
# {guard_fd}>&-.
guard_binary() {
  local exe
  exe=$(realpath "$1")
  # guard_fd is read by the callers; the watcher expands its own words.
  # shellcheck disable=SC2016,SC2034
  exec {guard_fd}> >(exec setsid bash -c '
    trap "" INT TERM HUP
    cat >/dev/null
    for process in /proc/[0-9]*; do
      [ "$(readlink "$process/exe" 2>/dev/null)" = "$1" ] && kill -KILL "${process#/proc/}" 2>/dev/null
    done
    exit 0' guard "$exe")
}

# build_package BUILD CPACK: the .deb of the build, in $work; sets package.
build_package() {
  "$2" --config "$1/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
  package=$(find "$work" -maxdepth 1 -name 'velstra_*.deb' | head -n 1)
  [ -n "$package" ] || { cat "$work/cpack.log"; echo "FAIL: no velstra_*.deb was built"; exit 1; }
  echo "built $(basename "$package")"
}

# mode_owner FILE ROOT: "mode user group" of FILE, the names as the system
# below ROOT knows them (its account files, not this machine's).
mode_owner() {
  local ids
  [ -e "$1" ] || { echo missing; return; }
  read -r -a ids < <(stat -c '%a %u %g' "$1")
  echo "${ids[0]} $(id_name "$2/etc/passwd" "${ids[1]}") $(id_name "$2/etc/group" "${ids[2]}")"
}

id_name() {
  local name
  name=$(awk -F: -v id="$2" '$3 == id { print $1; exit }' "$1" 2>/dev/null)
  echo "${name:-$2}"
}
