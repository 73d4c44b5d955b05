# shellcheck shell=bash
# What the end-to-end benchmarks (run-feed.sh, run-attack.sh, run-web.sh)
# share: a temporary directory, a velstrad of their own in a directory of it
# on a free loopback port, and stopping everything they started, by pid, when
# they end. Every wait is bounded.
#
#   bench_work NAME        makes $work (/tmp/NAME-XXXXXX) and the exit traps
#   started+=(PID)         what the exit stops, and what it started in turn
#   stop_started PID       stops it now (and what it started)
#   start_daemon VELSTRAD DIR
#                          a copy of VELSTRAD in DIR serving DIR/logs; sets
#                          daemon_pid, daemon_port and the FEED_ variables;
#                          with DAEMON_CPU=N set, velstrad runs on CPU N alone

started=()
work=""

# A process and everything it started in turn, deepest first.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

# Ends one process we started, and what it started, by pid: TERM, then KILL
# after a bounded wait.
stop_tree() {
  local root=$1 pids pid alive
  pids="$(descendants "$root") $root"
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && return 0
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Stops one of the started processes now and forgets it, so that the exit
# does not signal a pid the system may since have given to another.
stop_started() {
  local pid kept=()
  stop_tree "$1"
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}

# shellcheck disable=SC2317 # run by the exit trap
bench_cleanup() {
  local i
  # The last started first: a client before the daemon it talks to.
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do stop_tree "${started[$i]}"; done
  [ -z "$work" ] || rm -rf "$work"
}

bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

secret() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }

# A loopback port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (bounded) until something listens on the loopback port.
wait_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 100); do
    grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Starts a copy of the velstrad given in the directory (it works in its
# executable's directory), serving the *.log files of DIR/logs on a free
# loopback port, and waits until it listens. The user is FEED_USER, the
# password and the key fresh secrets in FEED_PASSWORD and FEED_KEY.
start_daemon() {  # VELSTRAD DIR
  local daemon=$1 dir=$2
  mkdir -p "$dir/logs"
  cp "$daemon" "$dir/velstrad"
  daemon_port=$(free_port)
  export FEED_USER=bench FEED_PASSWORD FEED_KEY
  FEED_PASSWORD=$(secret)
  FEED_KEY=$(secret)
  # The listen backlog covers a burst of 500 connections and more: beyond
  # it the system may drop connection attempts silently.
  (
    umask 077
    cat >"$dir/Velstra.cf" <<EOF
FileVersion=1.0

[SessionManager]

[SessionManager\\Ports\\MonitoringPort]

IncomingServer="127.0.0.1"
IncomingPort="$daemon_port"
IncomingConnectionCount="1024"
DocumentRoot="$dir/logs"
SearchPattern="*.log"
User="$FEED_USER"
Password="$FEED_PASSWORD"
CipherKey="$FEED_KEY"
EOF
  )
  local pin=()
  [ -z "${DAEMON_CPU:-}" ] || pin=(taskset -c "$DAEMON_CPU")
  "${pin[@]}" "$dir/velstrad"
  for _ in $(seq 100); do
    [ -s "$dir/Velstra.pid" ] && break
    sleep 0.1
  done
  daemon_pid=$(cat "$dir/Velstra.pid" 2>/dev/null || true)
  if [ -z "$daemon_pid" ]; then
    echo "velstrad did not start in $dir" >&2
    return 1
  fi
  started+=("$daemon_pid")
  wait_listening "$daemon_port"
}
