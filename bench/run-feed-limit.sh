#!/usr/bin/env bash
# One client's feed against the frame-build limit, both measured in this run
# on this machine: K times in turn, the limit (Pair/FrameBuildFeed: raw zlib
# and libcrypto's Blowfish over a second's worth of the feed's lines at
# R MB/s, in a loop), the same limit at the feed's pace (velstra_framepace:
# that frame once a second for T seconds), and then velstrad feeding one
# client at R MB/s for T seconds (bench/run-feed.sh). For each repetition it
# prints each limit's CPU seconds per GB, the daemon's (user + system, over
# the bytes appended) and the ratios: 1 is a daemon that costs no more than
# building the frames does.
#
#   bench/run-feed-limit.sh                 K=5, R=5, T=20
#   options: --repeat K --rate R (1 or 5) --seconds T --build DIR
#            --before DIR   also the velstrad of DIR (see run-feed.sh),
#                           interleaved with this tree's in every repetition
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh

repeat=5
rate=5
seconds=20
given=""
before=()
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="$2"; shift ;;
    --rate) rate="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --build) given="$2"; shift ;;
    --before) before=(--before "$2"); shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
case "$rate" in
  1 | 5) ;;
  *) echo "--rate: the limit is measured for 1 or 5 MB/s" >&2; exit 2 ;;
esac

bench_build "$given" velstra_bench velstra_framepace velstrad velstra_feedload
bytes=$((rate * 1000000))

printf '| repetition | daemon | limit MiB/s | limit s per GB | paced limit s per GB | daemon s per GB | ratio | ratio, paced |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for ((r = 1; r <= repeat; r++)); do
  limit=$("$build/bench/velstra_bench" --benchmark_filter="^Pair/FrameBuildFeed/$bytes\$" 2>/dev/null |
    awk '$1 == "Pair/FrameBuildFeed" && $2 == '"$bytes"' { print $6 }')
  if [ -z "$limit" ]; then
    echo "the limit was not measured" >&2
    exit 1
  fi
  paced=$("$build/bench/velstra_framepace" "$bytes" "$seconds" | sed -n 's/^paced_limit_s_per_gb=//p')
  while read -r line; do
    label=$(sed -n 's/^daemon=\([^ ]*\).*/\1/p' <<<"$line")
    awk -v line="$line" -v limit="$limit" -v paced="$paced" -v r="$r" -v label="$label" 'BEGIN {
      n = split(line, fields, " ")
      for (i = 1; i <= n; i++) { split(fields[i], kv, "="); v[kv[1]] = kv[2] }
      if (v["complete"] != 1 || v["appended"] <= 0) { print "| " r " | " label " | failed |"; exit 1 }
      limitPerGB = 1e9 / (limit * 1048576)
      daemonPerGB = (v["user"] + v["sys"]) / (v["appended"] / 1e9)
      printf "| %d | %s | %.1f | %.2f | %.2f | %.2f | %.3f | %.3f |\n", r, label, limit, limitPerGB,
        paced, daemonPerGB, limitPerGB / daemonPerGB, paced / daemonPerGB
    }'
  done < <(bench/run-feed.sh --build "$build" --clients 1 --rates "$rate" --seconds "$seconds" \
    --no-tail --idle-clients 0 --stalled "" "${before[@]}" | grep '^daemon=')
done
