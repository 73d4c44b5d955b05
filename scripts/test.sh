#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds (the
# reliability scenarios in their bounded form among them), then replays the
# fuzz corpus and fuzzes each target for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== plain build"
run_build build
echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DVELSTRA_SANITIZE=ON
echo "== fuzz targets (clang): the stored corpus, then ${FUZZ_SECONDS:-20} s each"
fuzz/run.sh "${FUZZ_SECONDS:-20}"
echo "== all tests passed in both builds; the fuzz targets found nothing"
