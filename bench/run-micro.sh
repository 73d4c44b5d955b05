#!/usr/bin/env bash
# Builds the micro-benchmarks in a Release tree (build-bench/) and runs them:
# the throughput table, then every pair (the product's code and the least the
# same work costs, measured in turns) with its ratio.
#   bench/run-micro.sh            full run (a few minutes)
#   bench/run-micro.sh --smoke    a few iterations of each, to prove they run (CI)
# Further arguments go to the benchmark binary (e.g. --benchmark_filter=Pair/Frame,
# --rounds=N for the rounds of each pair).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
if [ "${1:-}" = "--smoke" ]; then
  shift
  args+=(--benchmark_min_time=0.01 --rounds=2 --side_ms=1)
fi

scripts/install-deps.sh bench
if [ ! -f /usr/include/openssl/blowfish.h ]; then
  scripts/install-deps.sh libssl-dev
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELSTRA_BENCH=ON -DVELSTRA_TESTS=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target velstra_bench
build-bench/bench/velstra_bench "${args[@]}" "$@"
