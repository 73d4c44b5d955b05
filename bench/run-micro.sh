#!/usr/bin/env bash
# Builds the micro-benchmarks in a Release tree (build-bench/) and runs them:
# the throughput table, then every pair (the product's code and the least the
# same work costs, measured in turns) with its ratio.
#   bench/run-micro.sh            full run (a few minutes)
#   bench/run-micro.sh --smoke    a few iterations of each, to prove they run (CI)
#   --build DIR                   from that tree instead (VELSTRA_BENCH=ON)
# Further arguments go to the benchmark binary (e.g. --benchmark_filter=Pair/Frame,
# --rounds=N for the rounds of each pair).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh

args=()
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) args+=(--benchmark_min_time=0.01 --rounds=2 --side_ms=1) ;;
    --build) given=$2; shift ;;
    *) break ;;
  esac
  shift
done

bench_build "$given" velstra_bench
"$build/bench/velstra_bench" "${args[@]}" "$@"
