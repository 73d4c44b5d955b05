#!/usr/bin/env bash
# Attack benchmark, on loopback only: what one attacking process gets from a
# fresh velstrad before it logs in. For each row it starts a daemon in a
# temporary directory, runs velstra_attackload against it for T seconds, and
# reports the wrong passwords answered per second (one connection one by one,
# one connection pipelining 100 to a frame, 500 connections from one source
# address and from 250) and the replies per byte sent of frames of 32767
# empty lines (one connection, and 20).
#
#   bench/run-attack.sh              T = 10
#   bench/run-attack.sh --seconds T
#   bench/run-attack.sh --smoke      T = 2, two rows: proves it runs
#   --build DIR                      that tree instead of build-bench/ (VELSTRA_BENCH=ON)
#
# Everything it starts it stops again, by pid; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh

seconds=10
smoke=0
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds=2 ;;
    --seconds) seconds="$2"; shift ;;
    --build) given="$2"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

jobs=$(nproc 2>/dev/null || echo 2)
scripts/install-deps.sh bench
build=$(realpath "$(bench_tree "$given")")
cmake --build "$build" -j "$jobs" --target velstrad velstra_attackload velstra_feedload >/dev/null
tool="$build/bench/velstra_attackload"
daemon="$build/velstra/velstrad"
ports="$build/bench/velstra_feedload"

work=$(mktemp -d /tmp/velstra-attack-XXXXXX)
pid=""
port=0
stop_daemon() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { pid=""; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  pid=""
}
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

secret() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }

# Starts a daemon in the directory; sets port, pid and the FEED_ variables.
start_daemon() {  # directory
  local dir=$1 hex
  mkdir -p "$dir/logs"
  : >"$dir/logs/access.log"
  cp "$daemon" "$dir/velstrad"
  port=$("$ports" port)
  export FEED_USER=bench FEED_KEY
  FEED_KEY=$(secret)
  # The backlog covers 500 connections at once.
  cat >"$dir/Velstra.cf" <<EOF
FileVersion=1.0
[SessionManager]
[SessionManager\\Ports\\MonitoringPort]
IncomingServer="127.0.0.1"
IncomingPort="$port"
IncomingConnectionCount="1024"
DocumentRoot="$dir/logs"
User="$FEED_USER"
Password="$(secret)"
CipherKey="$FEED_KEY"
EOF
  chmod 600 "$dir/Velstra.cf"
  "$dir/velstrad"
  for _ in $(seq 100); do
    [ -s "$dir/Velstra.pid" ] && break
    sleep 0.1
  done
  pid=$(cat "$dir/Velstra.pid")
  export FEED_PID=$pid
  hex=$(printf '%04X' "$port")
  for _ in $(seq 100); do
    grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.1
  done
}

rows=()
run_row() {  # label mode args...
  local label=$1 mode=$2 dir line logged
  shift 2
  dir="$work/row-${#rows[@]}"
  start_daemon "$dir"
  line=$(timeout --kill-after=5 $((${seconds%.*} + 60)) "$tool" "$mode" --port "$port" \
    --seconds "$seconds" "$@")
  logged=$(grep -c "Login failed for user" "$dir/Velstra.log" || true)
  stop_daemon
  echo "$label: $line logged_failures=$logged"
  rows+=("$label|$line logged_failures=$logged")
}

if [ $smoke -eq 1 ]; then
  run_row "guess, one connection, one by one" guess
  run_row "frames of 32767 empty lines, one connection" replies
else
  run_row "guess, one connection, one by one" guess
  run_row "guess, one connection, 100 to a frame" guess --batch 100
  run_row "guess, 500 connections, one source" guess --connections 500
  run_row "guess, 500 connections, 250 sources" guess --connections 500 --sources 250
  run_row "frames of 32767 empty lines, one connection" replies
  run_row "frames of 32767 empty lines, 20 connections" replies --connections 20
fi

echo
echo "| attack | guesses/s | replies | bytes sent | replies per byte sent | ended by daemon | refused | daemon CPU s | failures logged |"
echo "|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  echo "${row#*|}" | awk -v label="${row%%|*}" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", label, v["guesses_per_s"],
      v["replies"], v["bytes_sent"], v["replies_per_input_byte"], v["ended_by_daemon"],
      v["refused"], v["daemon_cpu_s"], v["logged_failures"]
  }'
done
