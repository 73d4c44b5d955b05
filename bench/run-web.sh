#!/usr/bin/env bash
# velstra-web under load, on loopback only: a fresh velstrad in a temporary
# directory offers N log files, velstra-web follows all of them, headless
# Chromium shows them in N panes, and bench/web-load.mjs appends stamped
# web-log lines at R MB/s to every file for T seconds while it samples the
# page: lines that arrived, the age of the newest line shown, how quickly
# the page answers, its timers and frames, its heap, velstra-web's CPU and
# memory.
#
#   bench/run-web.sh              10 panes at 1 MB/s each for 20 s
#   bench/run-web.sh --smoke      2 panes at 0.2 MB/s for 3 s: proves it runs
#   options: --panes N --rate MB/s --seconds T
#            --build DIR   that tree instead of build-bench/ (VELSTRA_BENCH=ON)
#
# Everything it starts it stops again, by pid; every wait is bounded. Exits
# non-zero when the page did not get every line or a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh
# shellcheck source=bench/daemon.sh
. bench/daemon.sh

panes=10
rate=1
seconds=20
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) panes=2; rate=0.2; seconds=3 ;;
    --panes) panes=$2; shift ;;
    --rate) rate=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --build) given=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

bench_build "$given" velstrad velstra-web

bench_work velstra-web-bench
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

"$build/tools/web/velstra-web" --listen 127.0.0.1:0 --config "$dir/Velstra.cf" "${targets[@]}" \
  >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
started+=("$web_pid")
for ((i = 0; i < 100; i++)); do
  grep -q '^velstra-web: open ' "$work/web.out" && break
  sleep 0.1
done
url=$(sed -n 's/^velstra-web: open //p' "$work/web.out")
[ -n "$url" ] || { cat "$work/web.err"; exit 1; }

echo "== velstra-web, $panes panes at $rate MB/s each for $seconds s"
echo "| measure | value |"
echo "|---|---|"
status=0
timeout $((seconds + 90)) node bench/web-load.mjs \
  "{\"url\":\"$url\",\"logs\":[$logs],\"rate\":$rate,\"seconds\":$seconds,\"webPid\":$web_pid}" || status=$?
if [ "$status" -ne 0 ]; then
  echo "== velstra-web said:"
  cat "$work/web.err"
fi
exit "$status"
