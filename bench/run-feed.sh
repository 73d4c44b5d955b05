#!/usr/bin/env bash
# End-to-end benchmark of the log feed, on loopback only. For every number of
# clients N and write rate R it starts a fresh velstrad in a temporary
# directory, lets N clients log in and follow one file while a writer appends
# stamped web-log lines at R MB/s for T seconds, and reports the bytes each
# client got (they must equal the bytes appended), the daemon's CPU seconds,
# its resident memory before the writer starts and at its peak, the delay of
# the lines, and how long delivery went on once the writer stopped. Then the
# same N, R and T with what an operator would script instead: one `tail -F`
# per client behind socat, plain text, measured over socat and all its
# children. Then N idle sessions (logged in, nothing to send) of both kinds
# over a longer time. Last, stalled clients: of N clients M stop reading
# while the writer appends X MB at R MB/s, and read again once it stops;
# every client must still get every byte.
#
#   bench/run-feed.sh                 the full table (about a quarter of an hour)
#   bench/run-feed.sh --smoke         N=2, R=1, T=3 and 3 clients, 1 stalled, 2 MB:
#                                     proves it runs, in seconds
#   options: --clients "1 10" --rates "1 10" --seconds T (--clients "": no cells)
#            --idle-clients N --idle-seconds S (N = 0: no idle sessions)
#            --max-total MB/s --no-tail --out FILE
#            --stalled "N M X [R]"   the stalled case (default "100 50 500",
#                     R 10 MB/s); given again it adds a case, "" runs none
#            --before DIR   also run every velstrad cell with DIR/velstra/velstrad,
#                     a build of an earlier commit, interleaved with this tree's
#                     (before, after, before, ...); the load tool is this tree's
#            --repeat K     every cell K times (default 1), interleaved
#            --only LABEL   of the daemons (current, or before and after with
#                     --before) run that one alone
#            --build DIR    that tree instead of build-bench/ (VELSTRA_BENCH=ON)
#
# A tree to compare with, from any commit (the same flags as build-bench/):
#   mkdir /tmp/before && git archive COMMIT | tar -x -C /tmp/before
#   cmake -S /tmp/before -B /tmp/before/build-bench -DCMAKE_BUILD_TYPE=Release \
#     -DVELSTRA_BENCH=ON -DVELSTRA_TESTS=OFF
#   cmake --build /tmp/before/build-bench --target velstrad
#   bench/run-feed.sh --before /tmp/before/build-bench
#
# Cells whose total delivery N x R exceeds --max-total (default 2500 MB/s,
# so that 500 clients at 5 MB/s run) are listed as skipped; the stalled
# cases are run as given. The stalled case's default rate stays below what
# the daemon reads of one file per check (16 MiB a second), so that the
# clients that keep reading need not fall behind.
# Everything it starts it stops again, by pid; every wait is bounded. Exits
# non-zero when a run failed or a client did not get every appended byte.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh
# shellcheck source=bench/daemon.sh
. bench/daemon.sh

clients="1 10 100 500"
rates="1 5 10 50"
seconds=10
idle_clients=500
idle_seconds=60
stalled_cases=("100 50 500")
stalled_given=0
max_total=2500
with_tail=1
out=""
given=""
before=""
only=""
repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke)
      clients="2"; rates="1"; seconds=3; idle_clients=2; idle_seconds=3
      stalled_cases=("3 1 2 1")
      ;;
    --clients) clients="$2"; shift ;;
    --rates) rates="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --idle-clients) idle_clients="$2"; shift ;;
    --idle-seconds) idle_seconds="$2"; shift ;;
    --stalled)
      [ $stalled_given -eq 1 ] || stalled_cases=()
      stalled_given=1
      [ -z "$2" ] || stalled_cases+=("$2")
      shift
      ;;
    --max-total) max_total="$2"; shift ;;
    --no-tail) with_tail=0 ;;
    --out) out="$2"; shift ;;
    --before) before="$2"; shift ;;
    --repeat) repeat="$2"; shift ;;
    --only) only="$2"; shift ;;
    --build) given="$2"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

bench_build "$given" velstrad velstra_feedload
tool="$build/bench/velstra_feedload"
daemon="$build/velstra/velstrad"

# The daemons every velstrad cell runs with, in turn.
labels=(current)
daemons=("$daemon")
if [ -n "$before" ]; then
  if [ ! -x "$before/velstra/velstrad" ]; then
    echo "no velstrad in $before/velstra: build its target velstrad first" >&2
    exit 2
  fi
  labels=(before after)
  daemons=("$(realpath "$before")/velstra/velstrad" "$daemon")
fi
if [ -n "$only" ]; then
  for i in "${!labels[@]}"; do
    if [ "${labels[$i]}" = "$only" ]; then
      labels=("$only")
      daemons=("${daemons[$i]}")
      break
    fi
  done
  if [ "${labels[*]}" != "$only" ]; then
    echo "--only: no daemon labelled $only" >&2
    exit 2
  fi
fi

bench_work velstra-feed

# The load tool may take its login, the run and its drain, and a minute
# more; past that it is stopped. Whole seconds.
login_seconds=120
tool_limit() {  # T DRAIN
  awk -v t="$1" -v d="$2" -v l="$login_seconds" 'BEGIN { printf "%d", l + t + d + 60 }'
}

results=()
# Cells where a client did not get every byte, or the run failed.
failures=0
runs=0
drain_seconds=90

run_velstra() {  # MODE LABEL VELSTRAD N R T DRAIN [tool arguments]
  local mode=$1 label=$2 velstrad=$3 n=$4 rate=$5 time=$6 drain=$7 dir line
  shift 7
  runs=$((runs + 1))
  dir="$work/run-$runs"
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  if start_daemon "$velstrad" "$dir"; then
    line=$(timeout --kill-after=5 "$(tool_limit "$time" "$drain")" "$tool" feed \
      --port "$daemon_port" --file "$dir/logs/feed.log" --start feed.log --clients "$n" \
      --rate "$rate" --seconds "$time" --drain-seconds "$drain" --pid "$daemon_pid" "$@") ||
      failures=$((failures + 1))
    stop_started "$daemon_pid"
  else
    line=""
    failures=$((failures + 1))
  fi
  line="daemon=$label ${line:-mode=$mode clients=$n rate=$rate failed=1}"
  echo "$line"
  results+=("$line")
}

run_tail() {  # N R T [--idle]
  local n=$1 rate=$2 time=$3 idle=${4:-} dir port pid line
  runs=$((runs + 1))
  dir="$work/run-$runs"
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  port=$(free_port)
  socat -lf /dev/null "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=1024" \
    "EXEC:tail -n +1 -F $dir/logs/feed.log" &
  pid=$!
  started+=("$pid")
  wait_listening "$port"
  line=$(timeout --kill-after=5 "$(tool_limit "$time" "$drain_seconds")" "$tool" feed --plain \
    --tree --port "$port" --file "$dir/logs/feed.log" --clients "$n" --rate "$rate" \
    --seconds "$time" --pid "$pid" ${idle:+"$idle"}) || failures=$((failures + 1))
  stop_started "$pid"
  line="daemon=- ${line:-mode=tail${idle:+-idle} clients=$n rate=$rate failed=1}"
  echo "$line"
  results+=("$line")
}

# One cell: K times every daemon in turn, then the tail.
run_cell() {  # N R T [--idle]
  local n=$1 rate=$2 time=$3 idle=${4:-} r i
  for ((r = 0; r < repeat; r++)); do
    for i in "${!labels[@]}"; do
      run_velstra "velstra${idle:+-idle}" "${labels[$i]}" "${daemons[$i]}" "$n" "$rate" "$time" \
        "$drain_seconds" ${idle:+"$idle"}
    done
    if [ $with_tail -eq 1 ]; then run_tail "$n" "$rate" "$time" "$idle"; fi
  done
}

skipped=()
for n in $clients; do
  for rate in $rates; do
    if awk -v n="$n" -v r="$rate" -v m="$max_total" 'BEGIN { exit !(n * r > m) }'; then
      skipped+=("N=$n R=$rate: $(awk -v n="$n" -v r="$rate" 'BEGIN { print n * r }') MB/s in all exceeds $max_total MB/s")
      continue
    fi
    run_cell "$n" "$rate" "$seconds"
  done
done
if [ "$idle_clients" -gt 0 ]; then run_cell "$idle_clients" 0 "$idle_seconds" --idle; fi

# The stalled clients catch up once the writer stops: their drain is
# bounded by the bytes they missed, at 25 MB/s in all at the least.
for case in "${stalled_cases[@]}"; do
  read -r sn sm smb srate <<<"$case"
  srate=${srate:-10}
  if [ -z "$smb" ] || [ "$sm" -gt "$sn" ]; then
    echo "--stalled \"$case\": wants N M X [R], M at most N" >&2
    exit 2
  fi
  swrite=$(awk -v x="$smb" -v r="$srate" 'BEGIN { print x / r }')
  sdrain=$(awk -v m="$sm" -v x="$smb" -v d="$drain_seconds" 'BEGIN { printf "%d", d + m * x / 25 }')
  for ((r = 0; r < repeat; r++)); do
    for i in "${!labels[@]}"; do
      run_velstra velstra-stalled "${labels[$i]}" "${daemons[$i]}" "$sn" "$srate" "$swrite" \
        "$sdrain" --stall "$sm" --append-mb "$smb"
    done
  done
done

# Every result line as name=value pairs to awk, which prints one row each.
rows() {  # awk program, fed v[] of each line
  local line
  for line in "${results[@]}"; do echo "$line"; done |
    awk "{ delete v; for (i = 1; i <= NF; i++) { split(\$i, kv, \"=\"); v[kv[1]] = kv[2] } } $1"
}

table() {
  local line cells=0 s
  for line in "${results[@]}"; do
    [[ $line == *mode=velstra-stalled* ]] || cells=$((cells + 1))
  done
  [ $cells -eq 0 ] || main_table
  for s in "${skipped[@]}"; do echo "skipped: $s"; done
  [ ${#stalled_cases[@]} -eq 0 ] || stalled_table
}

main_table() {
  echo "| feed | daemon | N | R MB/s | T s | appended MB | per client MB (min..max) | complete | user s | sys s | CPU s per delivered GB | baseline RSS MiB | peak RSS MiB | PSS MiB | processes | delay p50 ms | p99 ms | max ms | drain ms |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  rows 'v["mode"] == "velstra-stalled" { next }
    v["failed"] == 1 { printf "| %s | %s | %s | %s | failed |\n", v["mode"], v["daemon"], v["clients"], v["rate"]; next }
    {
      mb = v["appended"] / 1e6; gb = mb * v["clients"] / 1000
      cpu = v["user"] + v["sys"]
      per = gb > 0 ? sprintf("%.2f", cpu / gb) : "-"
      printf "| %s | %s | %d | %s | %.0f | %.1f | %.1f..%.1f | %d/%d | %.2f | %.2f | %s | %.1f | %.1f | %.1f | %d | %s | %s | %s | %s |\n",
        v["mode"], v["daemon"], v["clients"], v["rate"], v["seconds"], mb, v["delivered_min"] / 1e6,
        v["delivered_max"] / 1e6, v["complete"], v["clients"], v["user"], v["sys"], per,
        v["baseline_kib"] / 1024, v["peak_kib"] / 1024, v["pss_kib"] / 1024, v["processes"],
        v["p50_ms"], v["p99_ms"], v["max_ms"], v["drain_ms"]
    }'
}

stalled_table() {
  echo
  echo "| feed | daemon | N | stalled | R MB/s | appended MB | complete | user s | sys s | baseline RSS MiB | peak RSS MiB | peak - baseline MiB | delay p99 ms (reading) | drain ms (reading) | drain ms (all) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  rows 'v["mode"] != "velstra-stalled" { next }
    v["failed"] == 1 { printf "| %s | %s | %s | - | %s | failed |\n", v["mode"], v["daemon"], v["clients"], v["rate"]; next }
    {
      printf "| %s | %s | %d | %d | %s | %.1f | %d/%d | %.2f | %.2f | %.1f | %.1f | %.1f | %s | %s | %s |\n",
        v["mode"], v["daemon"], v["clients"], v["stalled"], v["rate"], v["appended"] / 1e6,
        v["complete"], v["clients"], v["user"], v["sys"], v["baseline_kib"] / 1024,
        v["peak_kib"] / 1024, (v["peak_kib"] - v["baseline_kib"]) / 1024, v["p99_ms"],
        v["drain_reading_ms"], v["drain_ms"]
    }'
}

echo
table | tee ${out:+"$out"}
if [ $failures -gt 0 ]; then
  echo "$failures run(s) failed or left a client short of the appended bytes" >&2
  exit 1
fi
