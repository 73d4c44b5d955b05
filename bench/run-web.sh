#!/usr/bin/env bash
# velstra-web under load, on loopback only, in two parts.
#
# The page: a fresh velstrad in a temporary directory offers N log files,
# velstra-web follows all of them, headless Chromium shows them in N panes,
# and bench/web-load.mjs appends stamped web-log lines at R MB/s to every
# file for T seconds while it samples the page: lines that arrived, the age
# of the newest line shown, how quickly the page answers, its timers and
# frames, its heap, velstra-web's CPU and memory.
#
# The streams: for every number S of tabs, S event streams of one file at R
# MB/s, each on its own connection (velstra_feedload --web: it checks every
# byte and the delay of every line), and beside it, in the same run, the
# daemon serving S clients itself (at most 500: its pool is 510): bytes
# short, delay p50/p99, CPU and peak memory of velstra-web and of the daemon,
# and their CPU per delivered MB.
#
# The crowd: beside C connections without the token that drip a header
# line every 4 s, then beside I idle keep-alive connections with the cookie,
# how soon the token holder's page, script and API requests are answered
# (bench/web-crowd.mjs).
#
#   bench/run-web.sh              10 panes at 1 MB/s each for 20 s, then
#                                 1, 10, 50, 200, 1000 streams at 1 MB/s for 10 s,
#                                 then 300 slow and 100 idle connections for 10 s each
#   bench/run-web.sh --smoke      2 panes at 0.2 MB/s for 3 s, 2 streams, 30 slow
#                                 and 10 idle connections for 2 s: proves it runs
#   options: --panes N --rate MB/s --seconds T
#            --streams "S..." --stream-seconds T   ("" runs no streams)
#            --crowd "C I" --crowd-seconds T   ("" runs no crowd)
#            --no-page     no page
#            --build DIR   that tree instead of build-bench/ (VELSTRA_BENCH=ON)
#
# Everything it starts it stops again, by pid; every wait is bounded. Exits
# non-zero when the page or a stream did not get every line or a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh
# shellcheck source=bench/daemon.sh
. bench/daemon.sh

panes=10
rate=1
seconds=20
streams="1 10 50 200 1000"
stream_seconds=10
crowd="300 100"
crowd_seconds=10
page=1
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) panes=2; rate=0.2; seconds=3; streams=2; stream_seconds=3; crowd="30 10"; crowd_seconds=2 ;;
    --panes) panes=$2; shift ;;
    --rate) rate=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --streams) streams=$2; shift ;;
    --stream-seconds) stream_seconds=$2; shift ;;
    --crowd) crowd=$2; shift ;;
    --crowd-seconds) crowd_seconds=$2; shift ;;
    --no-page) page=0 ;;
    --build) given=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

bench_build "$given" velstrad velstra-web velstra_feedload
tool="$build/bench/velstra_feedload"

# Starts velstra-web on a free port with the daemon of DIR and the targets;
# sets web_pid and url.
start_web() {  # DIR TARGET...
  local dir=$1
  shift
  "$build/tools/web/velstra-web" --listen 127.0.0.1:0 --config "$dir/Velstra.cf" "$@" \
    >"$work/web.out" 2>"$work/web.err" &
  web_pid=$!
  started+=("$web_pid")
  for ((i = 0; i < 100; i++)); do
    grep -q '^velstra-web: open ' "$work/web.out" && break
    sleep 0.1
  done
  url=$(sed -n 's/^velstra-web: open //p' "$work/web.out")
  [ -n "$url" ] || { cat "$work/web.err"; return 1; }
}

page_bench() {
dir="$work/daemon"
targets=()
logs=""
mkdir -p "$dir/logs"
for ((i = 0; i < panes; i++)); do
  : >"$dir/logs/bench-$i.log"
  targets+=("bench-$i.log")
  logs+="${logs:+,}{\"target\":\"bench-$i.log\",\"path\":\"$dir/logs/bench-$i.log\"}"
done
start_daemon "$build/velstra/velstrad" "$dir"
start_web "$dir" "${targets[@]}" || return 1

echo "== velstra-web, $panes panes at $rate MB/s each for $seconds s"
echo "| measure | value |"
echo "|---|---|"
local status=0
timeout $((seconds + 90)) node bench/web-load.mjs \
  "{\"url\":\"$url\",\"logs\":[$logs],\"rate\":$rate,\"seconds\":$seconds,\"webPid\":$web_pid}" || status=$?
if [ "$status" -ne 0 ]; then
  echo "== velstra-web said:"
  cat "$work/web.err"
fi
stop_started "$web_pid"
stop_started "$daemon_pid"
# What velstra-web says of its own CPU as it stops: the charts' part against
# the rest, which is the lines' (and the page's few requests).
local spent
spent=$(sed -n 's/^velstra-web: stopped after \([0-9.]*\) s of CPU, \([0-9.]*\) s of it for the charts$/\1 \2/p' \
  "$work/web.out")
if [ -n "$spent" ]; then
  awk -v all="${spent% *}" -v charts="${spent#* }" 'BEGIN {
    printf "| velstra-web CPU for the charts, whole run (s) | %.3f of %.3f |\n", charts, all
    if (all > charts) printf "| charts CPU against the rest (%%) | %.1f |\n", 100 * charts / (all - charts)
  }'
else
  echo "velstra-web did not say what its charts took" >&2
  status=1
fi
return "$status"
}

# key=value of a velstra_feedload line.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }

# One row: S tabs through velstra-web, then the daemon serving min(S, 500)
# clients itself, each on a fresh daemon.
stream_cell() {  # S
  local tabs=$1 clients dir web daemon token status=0
  clients=$((tabs < 500 ? tabs : 500))
  dir="$work/streams-$tabs"
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  start_daemon "$build/velstra/velstrad" "$dir"
  start_web "$dir" feed.log || return 1
  token=${url##*token=}
  local port=${url#http://127.0.0.1:}
  port=${port%%/*}
  web=$(timeout $((stream_seconds + 300)) "$tool" feed --web "$token" --gzip --port "$port" \
    --file "$dir/logs/feed.log" --start feed.log --clients "$tabs" --rate "$rate" \
    --seconds "$stream_seconds" --pid "$web_pid" --drain-seconds 30) || status=1
  if grep -q 'dropped' "$work/web.err"; then
    status=1
    cat "$work/web.err"
  fi
  stop_started "$web_pid"
  stop_started "$daemon_pid"
  rm -rf "$dir"
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  start_daemon "$build/velstra/velstrad" "$dir"
  daemon=$(timeout $((stream_seconds + 300)) "$tool" feed --port "$daemon_port" \
    --file "$dir/logs/feed.log" --start feed.log --clients "$clients" --rate "$rate" \
    --seconds "$stream_seconds" --pid "$daemon_pid" --drain-seconds 30) || status=1
  stop_started "$daemon_pid"
  rm -rf "$dir"
  awk -v tabs="$tabs" -v clients="$clients" \
    -v wa="$(field "$web" appended)" -v wmin="$(field "$web" delivered_min)" \
    -v wc="$(field "$web" complete)" -v w50="$(field "$web" p50_ms)" \
    -v w99="$(field "$web" p99_ms)" -v wu="$(field "$web" user)" -v ws="$(field "$web" sys)" \
    -v wp="$(field "$web" peak_kib)" \
    -v dc="$(field "$daemon" complete)" -v d50="$(field "$daemon" p50_ms)" \
    -v d99="$(field "$daemon" p99_ms)" -v du="$(field "$daemon" user)" \
    -v ds="$(field "$daemon" sys)" -v dp="$(field "$daemon" peak_kib)" -v da="$(field "$daemon" appended)" \
    'BEGIN {
      wcpu = wu + ws; dcpu = du + ds
      wmb = tabs * wa / 1e6; dmb = clients * da / 1e6
      ratio = (dcpu > 0 && dmb > 0 && wmb > 0) ? (wcpu / wmb) / (dcpu / dmb) : 0
      printf "| %d | %d/%d | %d | %d / %d | %.2f | %.0f | %d | %d/%d | %d / %d | %.2f | %.0f | %.2f |\n",
        tabs, wc, tabs, wa - wmin, w50, w99, wcpu, wp / 1024, clients, dc, clients, d50, d99,
        dcpu, dp / 1024, ratio
    }'
  return "$status"
}

streams_bench() {
  echo "== $rate MB/s of one file for $stream_seconds s: tabs of velstra-web, and the daemon's own clients"
  echo "| tabs | complete | bytes short | delay p50 / p99 (ms) | velstra-web CPU (s) | peak (MiB) | daemon clients | complete | delay p50 / p99 (ms) | daemon CPU (s) | peak (MiB) | CPU per MB, web / daemon |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  local tabs status=0
  for tabs in $streams; do
    stream_cell "$tabs" || status=1
  done
  return "$status"
}

crowd_bench() {
  local dir="$work/crowd" status=0
  read -r slow idle <<<"$crowd"
  mkdir -p "$dir/logs"
  : >"$dir/logs/feed.log"
  start_daemon "$build/velstra/velstrad" "$dir"
  start_web "$dir" feed.log || return 1
  echo "== the token holder beside a crowd, $crowd_seconds s each"
  timeout $((2 * crowd_seconds + 60)) node bench/web-crowd.mjs \
    "{\"url\":\"$url\",\"slow\":$slow,\"idle\":$idle,\"seconds\":$crowd_seconds}" || status=1
  stop_started "$web_pid"
  stop_started "$daemon_pid"
  return "$status"
}

bench_work velstra-web-bench
status=0
if [ "$page" = 1 ]; then page_bench || status=1; fi
if [ -n "$streams" ]; then streams_bench || status=1; fi
if [ -n "$crowd" ]; then crowd_bench || status=1; fi
exit "$status"
