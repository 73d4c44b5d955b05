#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds velstrad,
# velstra-tail and velstra-web, prepares demo/ (a DocumentRoot whose
# access.log a generator keeps growing, and a Velstra.cf with a fresh key and
# password), starts the daemon on a free loopback port, serves the page of
# velstra-web (and prints its address) and follows access.log live in the
# terminal. Ctrl-C stops the client, the page, the generator and the daemon.
#
#   scripts/demo.sh [--build-dir DIR] [--demo-dir DIR] [--no-deps] [--no-build]
#                   [--duration SECONDS]
#
# --demo-dir puts the demo elsewhere than demo/; --no-build takes the
# binaries in the build directory as they are; --duration ends the demo by
# itself after that many seconds (for scripts and tests). VELSTRA_DEMO_PORT
# picks the daemon's port instead of the first free one from 19080 on,
# VELSTRA_DEMO_WEB_PORT the page's instead of the first free one from 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build="build-demo"
demo=$root/demo
deps=1
build_it=1
duration=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --demo-dir) demo=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --no-deps) deps=0; shift ;;
    --no-build) build_it=0; shift ;;
    --duration) duration=$2; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

daemon_dir=$demo/daemon
www=$demo/www
# Bounds of the waits for the daemon: starting, and stopping after SIGTERM
# (which may take the five seconds it gives an unfinished update check).
start_wait_tenths=100
stop_wait_tenths=100

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# A daemon left by an earlier demo that was killed hard: stop it, by its pid
# file, and only if that pid is still our demo binary.
stop_previous() {
  local pid
  pid=$(cat "$daemon_dir/Velstra.pid" 2>/dev/null || true)
  if alive "$pid" && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$daemon_dir/velstrad" ]; then
    echo "stopping the daemon of an earlier demo (pid $pid)"
    kill -TERM "$pid"
    for ((i = 0; i < stop_wait_tenths; i++)); do
      alive "$pid" || break
      sleep 0.1
    done
  fi
  pid=$(cat "$demo/loggen.pid" 2>/dev/null || true)
  if alive "$pid" && grep -q demo-loggen "/proc/$pid/cmdline" 2>/dev/null; then kill -TERM "$pid"; fi
  return 0
}

# Waits until FILE holds a line matching PATTERN; otherwise says that WHAT
# did not start, shows LOG and ends the demo.
await_line() {  # PATTERN FILE WHAT LOG
  local i
  for ((i = 0; i < start_wait_tenths; i++)); do
    grep -q "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo.sh: $3 did not start; its log:" >&2
  cat "$4" >&2 || true
  exit 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The first free loopback port of the hundred from $1 on.
free_port() {
  local port
  for ((port = $1; port < $1 + 100; port++)); do
    if ! port_in_use "$port"; then
      echo "$port"
      return
    fi
  done
  echo "demo.sh: no free loopback port between $1 and $(($1 + 99))" >&2
  exit 1
}

mkdir -p "$demo"
[ "$deps" = 1 ] && scripts/install-deps.sh --log "$demo/install.log"

stop_previous
configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DVELSTRA_TESTS=OFF)
[ "$build_it" = 1 ] && echo "== building velstrad, velstra-tail and velstra-web in $build (log: $demo/build.log)"
if [ "$build_it" = 1 ] && ! { cmake -S . -B "$build" "${configure[@]}" &&
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target velstrad velstra-tail velstra-web; } \
  >"$demo/build.log" 2>&1; then
  tail -n 30 "$demo/build.log"
  echo "demo.sh: the build failed; see $demo/build.log" >&2
  exit 1
fi

echo "== preparing $demo"
rm -rf "$daemon_dir" "$www"
mkdir -p "$daemon_dir" "$www"
# The daemon works in the directory of its executable: Velstra.cf, .log and
# .pid live beside this copy.
cp "$build/velstra/velstrad" "$daemon_dir/velstrad"
tail_client=$build/tools/velstra-tail
web_server=$build/tools/web/velstra-web
port=${VELSTRA_DEMO_PORT:-$(free_port 19080)}
key=$(head -c 36 /dev/urandom | base64)
password=$(head -c 18 /dev/urandom | base64)
(
  umask 077
  cat >"$daemon_dir/Velstra.cf" <<CONFIG
FileVersion=1.0

[SessionManager]

[SessionManager\\Ports\\MonitoringPort]
DocumentRoot="$www"
IncomingServer="127.0.0.1"
IncomingPort="$port"
Password="$password"
CipherKey="$key"
CONFIG
)
chmod 600 "$daemon_dir/Velstra.cf"
: >"$www/access.log"
: >"$www/error.log"

daemon_pid=
loggen_pid=
client_pid=
web_pid=
cleanup() {
  trap - EXIT INT TERM
  alive "$client_pid" && kill -TERM "$client_pid" && wait "$client_pid" 2>/dev/null
  if alive "$web_pid"; then
    kill -TERM "$web_pid"
    wait "$web_pid" 2>/dev/null || true
  fi
  if alive "$loggen_pid"; then
    kill -TERM "$loggen_pid"
    wait "$loggen_pid" 2>/dev/null || true
  fi
  rm -f "$demo/loggen.pid"
  if alive "$daemon_pid"; then
    kill -TERM "$daemon_pid"
    for ((i = 0; i < stop_wait_tenths; i++)); do
      alive "$daemon_pid" || break
      sleep 0.1
    done
    if alive "$daemon_pid"; then
      echo "velstrad (pid $daemon_pid) did not stop; killing it"
      kill -KILL "$daemon_pid"
      for ((i = 0; i < stop_wait_tenths; i++)); do
        alive "$daemon_pid" || break
        sleep 0.1
      done
    fi
  fi
  echo "== stopped velstra-tail, velstra-web, the log generator and velstrad; the daemon's log is $daemon_dir/Velstra.log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting velstrad on 127.0.0.1:$port"
"$daemon_dir/velstrad"
# The daemon writes its pid file before it logs that it listens.
await_line 'listening on' "$daemon_dir/Velstra.log" velstrad "$daemon_dir/Velstra.log"
daemon_pid=$(cat "$daemon_dir/Velstra.pid" 2>/dev/null || true)
grep 'listening on' "$daemon_dir/Velstra.log"

scripts/demo-loggen.sh "$www/access.log" "$www/error.log" &
loggen_pid=$!
echo "$loggen_pid" >"$demo/loggen.pid"

echo "== the daemon offers:"
"$tail_client" --config "$daemon_dir/Velstra.cf" --list

web_port=${VELSTRA_DEMO_WEB_PORT:-$(free_port 8080)}
"$web_server" --listen "127.0.0.1:$web_port" --config "$daemon_dir/Velstra.cf" access.log error.log \
  >"$demo/web.out" 2>"$demo/web.err" &
web_pid=$!
await_line '^velstra-web: open ' "$demo/web.out" velstra-web "$demo/web.err"
echo "== the same feeds in a browser (access.log and error.log side by side):"
sed -n 's/^velstra-web: open /   /p' "$demo/web.out"
echo "== following access.log (lines appear about once a second); Ctrl-C stops everything"
if [ "$duration" -gt 0 ]; then
  "$tail_client" --config "$daemon_dir/Velstra.cf" access.log &
  client_pid=$!
  sleep "$duration"
  kill -TERM "$client_pid"
  status=0
  wait "$client_pid" || status=$?
  client_pid=
  exit "$status"
fi
"$tail_client" --config "$daemon_dir/Velstra.cf" access.log
