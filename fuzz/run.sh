#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays the stored corpus of each, then
# fuzzes each for a bounded time. New inputs go to a scratch directory, not
# into the stored corpus; a crash, a leak, a broken rule or an allocation
# above the target's limit stops the run with the input left in build-fuzz/.
#
#   fuzz/run.sh                 replay, then 20 s per target (what CI runs)
#   fuzz/run.sh 3600            replay, then an hour per target
#   fuzz/run.sh 0               replay only
#   FUZZ_TARGETS="frames config" fuzz/run.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-20}}
targets=${FUZZ_TARGETS:-"frames commands config time match update"}
jobs=$(nproc 2>/dev/null || echo 2)
build=build-fuzz

# Any single allocation above this many MiB fails the run. The session
# targets stay far below it: frames are bounded at 64 KiB, decoded text at
# 64 KiB, a command line at 16 KiB; the configuration reader works on
# texts of at most 100000 bytes; the update check keeps at most 64 KiB of
# response. One MiB is the smallest limit libFuzzer takes.
limit_mb() { echo 1; }

# Inputs longer than a frame and its neighbours, a configuration file or a
# response past its bound say nothing more.
max_len() {
  case "$1" in
    frames) echo 140000 ;;
    commands) echo 20000 ;;
    config) echo 100000 ;;
    update) echo 70000 ;;
    *) echo 4096 ;;
  esac
}

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in $targets; do
  binary="$build/fuzz_$target"
  corpus="fuzz/corpus/$target"
  options=(-malloc_limit_mb="$(limit_mb "$target")" -rss_limit_mb=2048 -max_len="$(max_len "$target")"
           -timeout=10 -artifact_prefix="$build/$target-" -print_final_stats=1)
  echo "== $target: replaying $(ls "$corpus" | wc -l) stored inputs"
  # libFuzzer writes into the first directory it is given: a scratch one.
  scratch=$(mktemp -d)
  if ! "$binary" "${options[@]}" -runs=0 "$scratch" "$corpus" >"$build/$target-replay.log" 2>&1; then
    tail -60 "$build/$target-replay.log"
    echo "== $target: FAILED on a stored input"
    exit 1
  fi
  grep -E "INITED" "$build/$target-replay.log" || true
  if [ "$seconds" -gt 0 ]; then
    echo "== $target: fuzzing for $seconds s"
    if ! "$binary" "${options[@]}" -max_total_time="$seconds" "$scratch" "$corpus" >"$build/$target.log" 2>&1; then
      tail -60 "$build/$target.log"
      rm -rf "$scratch"
      echo "== $target: FAILED (see $build/$target.log and $build/$target-*)"
      exit 1
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov: " "$build/$target.log" | tail -3
  fi
  rm -rf "$scratch"
done
echo "== fuzz targets: no finding"
