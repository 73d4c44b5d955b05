#!/usr/bin/env bash
# Runs every reliability scenario at full size on a fresh plain build, then
# fuzzes every target, and writes docs/reliability.md from what was
# measured. CI runs the same scenarios in their bounded form (ctest -L
# reliability) and the fuzz targets for 10 s each.
#
#   tests/reliability/run.sh                  full scenarios, 10 min of fuzzing per target
#   FUZZ_SECONDS=3600 tests/reliability/run.sh
#   FUZZ_SECONDS=0 tests/reliability/run.sh   no fuzzing (the report keeps no fuzz figures)
set -euo pipefail
cd "$(dirname "$0")/../.."

fuzz_seconds=${FUZZ_SECONDS:-600}
jobs=$(nproc 2>/dev/null || echo 2)
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target reliability_tests velstrad

echo "== reliability scenarios at full size (one at a time)"
started=$(date +%s)
VELSTRA_RELIABILITY_FULL=1 VELSTRA_RELIABILITY_FIGURES="$figures" build/tests/reliability_tests | tee build/reliability.log
scenario_seconds=$(( $(date +%s) - started ))

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz targets, $fuzz_seconds s each, all at once"
  VELSTRA_RELIABILITY_FIGURES="$figures" FUZZ_PARALLEL=1 fuzz/run.sh "$fuzz_seconds"
fi

tests/reliability/report.sh "$figures" "$scenario_seconds" "$fuzz_seconds"

