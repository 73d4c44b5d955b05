#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays the stored corpus of each, then
# fuzzes each for a bounded time. New inputs go to a scratch directory, not
# into the stored corpus; a crash, a leak, a broken rule or an allocation
# above the target's limit stops the run with the input left in build-fuzz/.
#
#   fuzz/run.sh                 replay, then 20 s per target (CI runs 10 s)
#   fuzz/run.sh 3600            replay, then an hour per target
#   fuzz/run.sh 0               replay only
#   FUZZ_PARALLEL=1 fuzz/run.sh 1200   all targets at once, 20 minutes
#   FUZZ_TARGETS="frames config" fuzz/run.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-20}}
targets=${FUZZ_TARGETS:-"frames commands config time match update"}
jobs=$(nproc 2>/dev/null || echo 2)
build="build-fuzz"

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

options_of() {
  echo -malloc_limit_mb="$(limit_mb "$1")" -rss_limit_mb=2048 -max_len="$(max_len "$1")" \
    -timeout=10 -artifact_prefix="$build/$1-" -print_final_stats=1
}

# Appends one line per target to the figures file of the reliability report.
record() {
  local target=$1 log=$2
  [ -n "${VELSTRA_RELIABILITY_FIGURES:-}" ] || return 0
  local runs cov corpus
  runs=$(grep -E "stat::number_of_executed_units" "$log" | awk '{print $2}' | tail -1)
  cov=$(grep -oE "cov: [0-9]+" "$log" | tail -1 | awk '{print $2}')
  corpus=$(grep -oE "corp: [0-9]+" "$log" | tail -1 | awk '{print $2}')
  echo "Fuzzing|$target|$runs inputs in $seconds s, coverage $cov, corpus $corpus, no finding" >>"$VELSTRA_RELIABILITY_FIGURES"
}

# Bounded fuzzing of one target; new inputs go to a scratch directory.
fuzz_one() {
  local target=$1 scratch
  scratch=$(mktemp -d)
  # shellcheck disable=SC2046
  if ! "$build/fuzz_$target" $(options_of "$target") -max_total_time="$seconds" "$scratch" "fuzz/corpus/$target" \
      >"$build/$target.log" 2>&1; then
    tail -60 "$build/$target.log"
    rm -rf "$scratch"
    echo "== $target: FAILED (see $build/$target.log and $build/$target-*)"
    return 1
  fi
  rm -rf "$scratch"
  echo "== $target: $(grep -E "stat::number_of_executed_units" "$build/$target.log" | awk '{print $2}' | tail -1) inputs in $seconds s, no finding"
  record "$target" "$build/$target.log"
}

for target in $targets; do
  corpus="fuzz/corpus/$target"
  # libFuzzer writes into the first directory it is given: a scratch one.
  scratch=$(mktemp -d)
  # shellcheck disable=SC2046
  if ! "$build/fuzz_$target" $(options_of "$target") -runs=0 "$scratch" "$corpus" >"$build/$target-replay.log" 2>&1; then
    tail -60 "$build/$target-replay.log"
    rm -rf "$scratch"
    echo "== $target: FAILED on a stored input"
    exit 1
  fi
  rm -rf "$scratch"
  echo "== $target: replayed $(find "$corpus" -type f | wc -l) stored inputs"
done

[ "$seconds" -gt 0 ] || exit 0
if [ -n "${FUZZ_PARALLEL:-}" ]; then
  # All targets at once, one core each.
  pids=()
  for target in $targets; do
    fuzz_one "$target" &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
else
  for target in $targets; do fuzz_one "$target" || exit 1; done
fi
echo "== fuzz targets: no finding"
