#!/usr/bin/env bash
# Attack benchmark, on loopback only: what one attacking process gets from a
# fresh velstrad before it logs in. For each row it starts a daemon in a
# temporary directory, runs velstra_attackload against it for T seconds, and
# reports the wrong passwords answered per second (one connection one by one,
# one connection pipelining 100 to a frame, 500 connections from one source
# address and from 250) and the replies per byte sent of frames of 32767
# empty lines (one connection, and 20), and the daemon's CPU for 40
# connections from 40 addresses sending frames of 10922 bare "user" lines,
# which get no reply.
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
# shellcheck source=bench/daemon.sh
. bench/daemon.sh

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

bench_build "$given" velstrad velstra_attackload
tool="$build/bench/velstra_attackload"
daemon="$build/velstra/velstrad"
bench_work velstra-attack

rows=()
run_row() {  # label mode args...
  local label=$1 mode=$2 dir line logged
  shift 2
  dir="$work/row-${#rows[@]}"
  mkdir -p "$dir/logs"
  : >"$dir/logs/access.log"
  start_daemon "$daemon" "$dir"
  line=$(FEED_PID=$daemon_pid timeout --kill-after=5 $((${seconds%.*} + 60)) "$tool" "$mode" \
    --port "$daemon_port" --seconds "$seconds" "$@")
  logged=$(grep -c "Login failed for user" "$dir/Velstra.log" || true)
  stop_started "$daemon_pid"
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
  run_row "frames of 10922 bare user lines, 40 connections, 40 sources" bare --connections 40 --sources 40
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
