#!/usr/bin/env bash
# One client's feed against the frame-build limit, both measured in this run
# on this machine and on the same CPU: K times in turn, the limit
# (Pair/FrameBuildFeed: raw zlib and libcrypto's Blowfish over a second's
# worth of the feed's lines at R MB/s, in a loop), then velstrad feeding one
# client at R MB/s for T seconds (bench/run-feed.sh) and, at the same time,
# the same limit at the feed's pace (velstra_framepace: that frame once a
# second). The daemon, the loop and the paced limit run on one CPU (--cpu,
# the last one by default), the writer and the client on the others, so
# that a CPU slower or busier than the rest, or a load that comes and goes,
# weighs on the yardstick as on what it judges. For each repetition it
# prints each limit's CPU seconds per GB, the daemon's (user + system, over
# the bytes appended) and the ratios, then each daemon's medians: 1 is a
# daemon that costs no more than building the frames does.
#
#   bench/run-feed-limit.sh                 K=5, R=5, T=20
#   options: --repeat K --rate R (1 or 5) --seconds T --build DIR --cpu N
#            --before DIR   also the velstrad of DIR (see run-feed.sh),
#                           after this tree's in every repetition
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh

repeat=5
rate=5
seconds=20
given=""
before=""
cpu=$(($(nproc) - 1))
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="$2"; shift ;;
    --rate) rate="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --build) given="$2"; shift ;;
    --before) before="$2"; shift ;;
    --cpu) cpu="$2"; shift ;;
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
# The writer and the client: every CPU but the measured one.
others=$(awk -v n="$(nproc)" -v c="$cpu" 'BEGIN {
  for (i = 0; i < n; i++) if (i != c) s = s (s == "" ? "" : ",") i
  print s }')
if [ -z "$others" ]; then
  echo "--cpu: the load needs a CPU besides $cpu" >&2
  exit 2
fi
labels=(current)
feed_options=()
if [ -n "$before" ]; then
  labels=(after before)
  feed_options=(--before "$before")
fi
results=$(mktemp)
paced_out=$(mktemp)
paced_pid=""
cleanup() {
  [ -z "$paced_pid" ] || kill "$paced_pid" 2>/dev/null || true
  rm -f "$results" "$paced_out"
}
trap cleanup EXIT

printf '| repetition | daemon | limit MiB/s | limit s per GB | paced limit s per GB | daemon s per GB | ratio | ratio, paced |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for ((r = 1; r <= repeat; r++)); do
  limit=$(taskset -c "$cpu" "$build/bench/velstra_bench" \
    --benchmark_filter="^Pair/FrameBuildFeed/$bytes\$" 2>/dev/null |
    awk '$1 == "Pair/FrameBuildFeed" && $2 == '"$bytes"' { print $6 }')
  if [ -z "$limit" ]; then
    echo "the limit was not measured" >&2
    exit 1
  fi
  for label in "${labels[@]}"; do
    # The paced limit over the feed's seconds; the feed's login takes
    # about one more, so the two overlap all but that.
    taskset -c "$cpu" "$build/bench/velstra_framepace" "$bytes" "$seconds" >"$paced_out" &
    paced_pid=$!
    line=$(DAEMON_CPU=$cpu taskset -c "$others" bench/run-feed.sh --build "$build" --clients 1 \
      --rates "$rate" --seconds "$seconds" --no-tail --idle-clients 0 --stalled "" \
      "${feed_options[@]}" --only "$label" | grep '^daemon=' || true)
    wait "$paced_pid"
    paced_pid=""
    paced=$(sed -n 's/^paced_limit_s_per_gb=//p' "$paced_out")
    awk -v line="$line" -v limit="$limit" -v paced="$paced" -v r="$r" -v label="$label" 'BEGIN {
      n = split(line, fields, " ")
      for (i = 1; i <= n; i++) { split(fields[i], kv, "="); v[kv[1]] = kv[2] }
      if (v["complete"] != 1 || v["appended"] <= 0 || paced == "") {
        print "| " r " | " label " | failed |"; exit 1
      }
      limitPerGB = 1e9 / (limit * 1048576)
      daemonPerGB = (v["user"] + v["sys"]) / (v["appended"] / 1e9)
      printf "| %d | %s | %.1f | %.2f | %.2f | %.2f | %.3f | %.3f |\n", r, label, limit, limitPerGB,
        paced, daemonPerGB, limitPerGB / daemonPerGB, paced / daemonPerGB
    }' | tee -a "$results"
  done
done

# Medians and ranges per daemon: s per GB, ratio, ratio paced.
printf '\n| daemon | daemon s per GB | ratio | ratio, paced |\n|---|---|---|---|\n'
for label in "${labels[@]}"; do
  awk -F'|' -v label="$label" '
    function trim(x) { gsub(/ /, "", x); return x }
    function summary(a, k,    i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
      return sprintf("%.3f (%.3f–%.3f)", k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2, a[1], a[k])
    }
    trim($3) == label { k++; d[k] = trim($7); q[k] = trim($8); p[k] = trim($9) }
    END { if (k) printf "| %s | %s | %s | %s |\n", label, summary(d, k), summary(q, k), summary(p, k) }
  ' "$results"
done
