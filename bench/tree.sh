# shellcheck shell=bash
# The tree the benchmarks run from: the one given (configured with
# VELSTRA_BENCH=ON, as the test command's plain build is), or build-bench/,
# configured here as a Release build without the tests.
bench_tree() {
  if [ -n "${1:-}" ]; then
    echo "$1"
    return
  fi
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELSTRA_BENCH=ON -DVELSTRA_TESTS=OFF >/dev/null
  echo build-bench
}

# Installs what the benchmarks need, builds the targets in that tree and
# sets build to its absolute path.
bench_build() {  # GIVEN-TREE TARGET...
  local given=$1
  shift
  scripts/install-deps.sh bench
  build=$(realpath "$(bench_tree "$given")")
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
}
