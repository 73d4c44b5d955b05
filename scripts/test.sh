#!/usr/bin/env bash
# Builds the project three times and runs the tests: every test in a plain
# build and in one with AddressSanitizer and UndefinedBehaviorSanitizer (the
# reliability scenarios in their bounded form among them); the
# worker-thread, update-check and shutdown tests in a ThreadSanitizer build.
# Then replays the fuzz corpus and fuzzes each target for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# What the ThreadSanitizer build runs: the thread itself, the sockets (a
# host name is resolved on a helper thread), the update check, the session
# manager's side of it and the daemon's shutdown with a stuck check, also
# during hundreds of feeds; and velstra-web's gateway, whose thread serves
# the daemons while the page's requests come from others.
tsan_tests='^(FWThreadTest|FWSocketTest|UpdateCheck|SessionManagerThreadTest|DaemonUpdateCheck|Shutdown|Gateway)\.'

# Runs a command, prefixed by the words in runner (if any).
runner=()
run() { ${runner[@]+"${runner[@]}"} "$@"; }

run_build() {
  local dir=$1
  shift
  local start=$SECONDS
  # A run beside another on the same machine takes its own update address.
  if [ -n "${VELSTRA_UPDATE_URL:-}" ]; then
    set -- "$@" "-DVELSTRA_UPDATE_URL=$VELSTRA_UPDATE_URL"
  fi
  # Each step checked: errexit does not act in a function run as a condition.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return 1
  # The build runs the test programs too, to list their tests.
  run cmake --build "$dir" -j "$jobs" || return 1
  (cd "$dir" && run ctest --output-on-failure -j "$jobs" --timeout 300 \
    ${ctest_args[@]+"${ctest_args[@]}"}) || return 1
  echo "== $dir: $((SECONDS - start)) s"
}

# ThreadSanitizer cannot start under some kernels' address-space
# randomisation ("unexpected memory mapping"); its build then runs with
# randomisation off for it and everything it starts.
tsan_runner() {
  local probe
  probe=$(mktemp -d)
  echo 'int main() { return 0; }' >"$probe/probe.cpp"
  g++ -fsanitize=thread "$probe/probe.cpp" -o "$probe/probe"
  if ! "$probe/probe" 2>"$probe/error"; then
    if grep -q "unexpected memory mapping" "$probe/error" &&
      setarch "$(uname -m)" -R "$probe/probe"; then
      echo "ThreadSanitizer needs address-space randomisation off here: using setarch -R" >&2
      runner=(setarch "$(uname -m)" -R)
    else
      cat "$probe/error" >&2
      rm -rf "$probe"
      return 1
    fi
  fi
  rm -rf "$probe"
}

total=$SECONDS
ctest_args=()
echo "== plain build"
run_build build
echo "== sanitizer build (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DVELSTRA_SANITIZE=ON

echo "== thread sanitizer build (thread and shutdown tests)"
tsan_runner
ctest_args=(-R "$tsan_tests")
# Reports go to files: the daemon under test has no terminal to write to.
tsan_log="$PWD/build-tsan/tsan-report"
mkdir -p build-tsan
rm -f "$tsan_log".*
if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_log" \
  run_build build-tsan -DVELSTRA_TSAN=ON ||
  compgen -G "$tsan_log.*" >/dev/null; then
  cat "$tsan_log".* 2>/dev/null || true
  echo "== thread sanitizer build failed" >&2
  exit 1
fi
runner=()

echo "== fuzz targets (clang): the stored corpus, then ${FUZZ_SECONDS:-10} s each"
fuzz/run.sh "${FUZZ_SECONDS:-10}"
echo "== all tests passed in the three builds, the fuzz targets found nothing ($((SECONDS - total)) s)"

# The benchmarks in their smoke form: they build and run, a few iterations
# each; no figure is asserted, but every feed client must get every byte.
echo "== benchmarks, smoke form"
start=$SECONDS
mkdir -p build-bench
bench/run-micro.sh --smoke >build-bench/micro-smoke.log 2>&1 || {
  cat build-bench/micro-smoke.log
  exit 1
}
sed -n '/^pair /,$p' build-bench/micro-smoke.log
bench/run-feed.sh --smoke
bench/run-attack.sh --smoke
bench/run-web.sh --smoke --build build
echo "== benchmarks: $((SECONDS - start)) s; everything: $((SECONDS - total)) s"
