#!/usr/bin/env bash
# End-to-end benchmark of the log feed, on loopback only. For every number of
# clients N and write rate R it starts a fresh velstrad in a temporary
# directory, lets N clients log in and follow one file while a writer appends
# stamped web-log lines at R MB/s for T seconds, and reports the bytes each
# client got (they must equal the bytes appended), the daemon's CPU seconds
# and peak memory, and the delay of the lines. Then the same N, R and T with
# what an operator would script instead: one `tail -F` per client behind
# socat, plain text, measured over socat and all its children. Last, N idle
# sessions (logged in, nothing to send) of both kinds over a longer time.
#
#   bench/run-feed.sh                 the full table (about ten minutes)
#   bench/run-feed.sh --smoke         N=2, R=1, T=3: proves it runs, in seconds
#   options: --clients "1 10" --rates "1 10" --seconds T --idle-clients N
#            --idle-seconds S --max-total MB/s --no-tail --out FILE
#            --build DIR (that tree instead of build-bench/; VELSTRA_BENCH=ON)
#
# Cells whose total delivery N x R exceeds --max-total (default 1000 MB/s,
# about what loopback carries on such a machine) are listed as skipped.
# Everything it starts it stops again, by pid; every wait is bounded. Exits
# non-zero when a run failed or a client did not get every appended byte.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh

clients="1 10 100 500"
rates="1 10 50"
seconds=10
idle_clients=500
idle_seconds=60
max_total=1000
with_tail=1
out=""
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) clients="2"; rates="1"; seconds=3; idle_clients=2; idle_seconds=3 ;;
    --clients) clients="$2"; shift ;;
    --rates) rates="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --idle-clients) idle_clients="$2"; shift ;;
    --idle-seconds) idle_seconds="$2"; shift ;;
    --max-total) max_total="$2"; shift ;;
    --no-tail) with_tail=0 ;;
    --out) out="$2"; shift ;;
    --build) given="$2"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh bench
jobs=$(nproc 2>/dev/null || echo 2)
build=$(bench_tree "$given")
cmake --build "$build" -j "$jobs" --target velstrad velstra_feedload >/dev/null
tool="$(realpath "$build")/bench/velstra_feedload"
daemon="$(realpath "$build")/velstra/velstrad"

work=$(mktemp -d /tmp/velstra-feed-XXXXXX)
started=()

# A process we started and everything it started in turn, deepest first.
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
  local root=$1 pids pid
  pids="$(descendants "$root") $root"
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && return 0
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_tree "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

secret() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }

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

# The load tool may take its login, the run and its drain; past that it is stopped.
tool_limit() { echo $(( ${1%.*} + 300 )); }

results=()
# Cells where a client did not get every byte, or the run failed.
failures=0

run_velstra() {  # N R T [--idle]
  local n=$1 rate=$2 time=$3 idle=${4:-}
  local dir="$work/velstra-$n-$rate$idle" port pid line
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  cp "$daemon" "$dir/velstrad"
  port=$("$tool" port)
  export FEED_USER=bench FEED_PASSWORD FEED_KEY
  FEED_PASSWORD=$(secret)
  FEED_KEY=$(secret)
  # The listen backlog covers the whole burst of connections: beyond it
  # the system may drop connection attempts silently.
  cat >"$dir/Velstra.cf" <<EOF
FileVersion=1.0

[SessionManager]

[SessionManager\\Ports\\MonitoringPort]

IncomingServer="127.0.0.1"
IncomingPort="$port"
IncomingConnectionCount="1024"
DocumentRoot="$dir/logs"
SearchPattern="*.log"
User="$FEED_USER"
Password="$FEED_PASSWORD"
CipherKey="$FEED_KEY"
EOF
  chmod 600 "$dir/Velstra.cf"
  "$dir/velstrad"
  for _ in $(seq 100); do
    [ -s "$dir/Velstra.pid" ] && break
    sleep 0.1
  done
  pid=$(cat "$dir/Velstra.pid" 2>/dev/null || true)
  if [ -z "$pid" ]; then echo "velstrad did not start" >&2; return 1; fi
  started+=("$pid")
  wait_listening "$port"
  line=$(timeout --kill-after=5 "$(tool_limit "$time")" "$tool" feed --port "$port" \
    --file "$dir/logs/feed.log" --start feed.log --clients "$n" --rate "$rate" --seconds "$time" \
    --pid "$pid" ${idle:+"$idle"}) || failures=$((failures + 1))
  stop_tree "$pid"
  echo "$line"
  results+=("${line:-mode=velstra clients=$n rate=$rate failed=1}")
}

run_tail() {  # N R T [--idle]
  local n=$1 rate=$2 time=$3 idle=${4:-}
  local dir="$work/tail-$n-$rate$idle" port pid line
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  port=$("$tool" port)
  socat -lf /dev/null "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=1024" \
    "EXEC:tail -n +1 -F $dir/logs/feed.log" &
  pid=$!
  started+=("$pid")
  wait_listening "$port"
  line=$(timeout --kill-after=5 "$(tool_limit "$time")" "$tool" feed --plain --tree \
    --port "$port" --file "$dir/logs/feed.log" --clients "$n" --rate "$rate" \
    --seconds "$time" --pid "$pid" ${idle:+"$idle"}) || failures=$((failures + 1))
  stop_tree "$pid"
  echo "$line"
  results+=("${line:-mode=tail clients=$n rate=$rate failed=1}")
}

skipped=()
for n in $clients; do
  for rate in $rates; do
    if awk -v n="$n" -v r="$rate" -v m="$max_total" 'BEGIN { exit !(n * r > m) }'; then
      skipped+=("N=$n R=$rate: $((n * ${rate%.*})) MB/s in all exceeds $max_total MB/s")
      continue
    fi
    run_velstra "$n" "$rate" "$seconds"
    [ $with_tail -eq 1 ] && run_tail "$n" "$rate" "$seconds"
  done
done
run_velstra "$idle_clients" 0 "$idle_seconds" --idle
[ $with_tail -eq 1 ] && run_tail "$idle_clients" 0 "$idle_seconds" --idle

# The table: one row per result line.
table() {
  echo "| feed | N | R MB/s | T s | appended MB | per client MB (min..max) | complete | user s | sys s | CPU s per delivered GB | peak RSS MiB | PSS MiB | processes | delay p50 ms | p99 ms | max ms |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  local line
  for line in "${results[@]}"; do
    echo "$line" | awk '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["failed"] == 1) { printf "| %s | %s | %s | failed |\n", v["mode"], v["clients"], v["rate"]; next }
      mb = v["appended"] / 1e6; gb = mb * v["clients"] / 1000
      cpu = v["user"] + v["sys"]
      per = gb > 0 ? sprintf("%.2f", cpu / gb) : "-"
      printf "| %s | %d | %s | %s | %.1f | %.1f..%.1f | %d/%d | %.2f | %.2f | %s | %.1f | %.1f | %d | %s | %s | %s |\n",
        v["mode"], v["clients"], v["rate"], v["seconds"], mb, v["delivered_min"] / 1e6,
        v["delivered_max"] / 1e6, v["complete"], v["clients"], v["user"], v["sys"], per,
        v["peak_kib"] / 1024, v["pss_kib"] / 1024, v["processes"], v["p50_ms"], v["p99_ms"], v["max_ms"]
    }'
  done
  local s
  for s in "${skipped[@]}"; do echo "skipped: $s"; done
  return 0
}

echo
table | tee ${out:+"$out"}
if [ $failures -gt 0 ]; then
  echo "$failures run(s) failed or left a client short of the appended bytes" >&2
  exit 1
fi
