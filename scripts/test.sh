#!/usr/bin/env bash
# The test command. Checks the formatting, the shell scripts and the
# documents' links, then builds the project three times and runs the
# tests: every test in a plain build and in one with AddressSanitizer and
# UndefinedBehaviorSanitizer (the reliability scenarios in their bounded
# form among them); the tests labelled tsan (worker thread, update check,
# shutdown, gateway) in a ThreadSanitizer build. Replays the fuzz corpus and fuzzes each target for
# a short time, and runs the benchmarks in their smoke form.
#
# The trees are built one after the other, each beneath the tests in
# priority (nice), and each tree's tests start as soon as it is built, so
# the builds and the tests overlap. What each step printed is in
# build-logs/; the end shows, per tree, the tests run and failed, each
# failed test's first failure lines and the log to read. Exits non-zero
# when any step failed: a step ends at its first failing command.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
total=$SECONDS
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
scripts/install-deps.sh --log "$logs/install.log" bench

# What the ThreadSanitizer build runs, the tests labelled tsan where they
# are written: the thread itself, the sockets (a host name is resolved on a
# helper thread), the update check, the session manager's side of it and
# the daemon's shutdown with a stuck check, also during hundreds of feeds;
# and velstra-web's gateway, whose thread serves the daemons while the
# page's requests come from others, and its HTTP loop, which the gateway's
# thread tells of new events; and the clients' option parser, which the
# page's server runs on several threads at once. The targets that hold them.
tsan_label=tsan
tsan_targets=(fw_tests classes_tests velstra_tests reliability_tests tail_tests web_tests web_server_tests velstrad)

# Builds give way to the tests that run meanwhile: a test waits for
# conditions with deadlines, a build only takes longer.
build_nice=15

configure() {
  local dir=$1
  shift
  # A run beside another on the same machine takes its own update address.
  if [ -n "${VELSTRA_UPDATE_URL:-}" ]; then
    set -- "$@" "-DVELSTRA_UPDATE_URL=$VELSTRA_UPDATE_URL"
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# build DIR [TARGET...]; the build runs the test programs too, to list
# their tests.
build() {
  local dir=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  nice -n "$build_nice" cmake --build "$dir" -j "$jobs" ${targets[@]+"${targets[@]}"}
}

# Runs a command, prefixed by the words in runner (if any).
runner=()
run() { ${runner[@]+"${runner[@]}"} "$@"; }

# tests DIR [CTEST-ARGUMENT...]
tests() {
  local dir=$1
  shift
  # A selection that finds no test fails: a label that lost its tests.
  (cd "$dir" && run ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300 "$@")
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

plain_tests() {
  tests build
  # The benchmarks in their smoke form, from the plain tree: they build and
  # run, a few iterations each; no figure is asserted, but every feed client
  # must get every byte.
  bench/run-micro.sh --build build --smoke >"$logs/micro-smoke.log" 2>&1 || {
    cat "$logs/micro-smoke.log"
    return 1
  }
  sed -n '/^pair /,$p' "$logs/micro-smoke.log"
  bench/run-feed.sh --build build --smoke
  bench/run-attack.sh --build build --smoke
  bench/run-web.sh --build build --smoke
  bench/run-ssh.sh --build build --smoke
}

asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    tests build-asan
}

tsan_tests() {
  # Reports go to files: the daemon under test has no terminal to write to.
  local report="$PWD/build-tsan/tsan-report"
  rm -f "$report".*
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$report" \
    tests build-tsan -L "$tsan_label" || compgen -G "$report.*" >/dev/null; then
    if compgen -G "$report.*" >/dev/null; then
      echo "== reported: ThreadSanitizer, in $report.*:"
      cat "$report".*
    fi
    return 1
  fi
}

fuzz_run() {
  # All targets at once, one core each, after the replay of the corpus.
  FUZZ_PARALLEL=1 fuzz/run.sh "${FUZZ_SECONDS:-10}"
}

# Steps running in the background, by name, and their pids; each leads a
# process group of its own.
names=()
pids=()
# start NAME FUNCTION: runs the function in the background, its output in
# the log of that name. The function runs outside any condition, so that
# set -e holds in it: its first failing command ends it, and the log says
# which one.
start() {
  local name=$1 step=$2
  set -m
  (
    began=$SECONDS
    set +e
    (
      set -eE
      trap 'echo "== step failed at: $BASH_COMMAND"' ERR
      "$step"
    ) >"$logs/$name.log" 2>&1
    status=$?
    set -e
    if [ "$status" -eq 0 ]; then
      echo "== $name: passed ($((SECONDS - began)) s; at $((SECONDS - total)) s)"
    else
      echo "== $name: FAILED ($((SECONDS - began)) s; at $((SECONDS - total)) s); the summary at the end says why"
    fi
    exit "$status"
  ) &
  pids+=($!)
  set +m
  names+=("$name")
}

# The results of one step's log: every ctest run's count of tests and
# failures, each failed test's name with the first lines of its failure,
# and the command that ended the step.
summarize() {  # NAME FAILED(0 or 1)
  local name=$1 log=$logs/$1.log
  awk -v name="$name" -v failed="$2" -v logfile="$log" '
    # Lines that begin a failure report: an assertion, a sanitizer, a
    # check script, a timeout.
    function first_lines(test,    i, n, from, shown) {
      n = lines[test]
      from = 0
      for (i = 1; i <= n && !from; i++)
        if (out[test, i] ~ /: Failure$|Sanitizer|runtime error|^FAIL|[Ff]ailed|Timeout|Error/) from = i
      if (!from) from = n > 6 ? n - 5 : 1
      for (i = from; i <= n && shown < 6; i++) {
        if (out[test, i] ~ /^\[  FAILED  \]|^[ \t]*$/) continue
        print "          " out[test, i]
        shown++
      }
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      current = $4
      failing = $0 ~ /\*\*\*|Failed|Timeout|Not Run/
      if (!failing) current = ""
      next
    }
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      runs++
      run_failed[runs] = $4
      run_total[runs] = $NF
      current = ""
      listing = 0
      next
    }
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - / {
      test = $3
      if (!(test in seen)) { seen[test] = 1; failed_tests[++nfailed] = test }
      next
    }
    # The trap speaks in every shell the failure ends; the last is the step.
    /^== step failed at: / { ended = substr($0, 20); next }
    # What a step reports of its own: a fuzz target that failed, a report
    # of a sanitizer with the first lines that follow it.
    /^== .*FAILED/ { notes[++nnotes] = $0; next }
    /^== reported: / { notes[++nnotes] = $0; following = 6; next }
    following > 0 { notes[++nnotes] = "   " $0; following--; next }
    /^Errors while running CTest|^Total Test time/ { current = ""; next }
    current != "" {
      if (lines[current] < 400) out[current, ++lines[current]] = $0
    }
    END {
      if (runs == 0) printf "   %s: %s", name, failed ? "FAILED" : "passed"
      for (r = 1; r <= runs; r++)
        printf "%s%s tests run, %s failed", (r == 1 ? "   " name ": " : "; "), run_total[r], run_failed[r]
      print ""
      for (i = 1; i <= nfailed; i++) {
        print "      failed: " failed_tests[i]
        first_lines(failed_tests[i])
      }
      for (i = 1; i <= nnotes; i++) print "      " notes[i]
      if (ended != "" && nfailed == 0 && nnotes == 0) print "      the step ended at: " ended
      print "      its log: " logfile
    }' "$log"
}

# A process and everything it started in turn, by pid.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Stops the steps still running when the run is interrupted or a build
# fails: each step's process group, and what it started in groups of their
# own (ctest runs each test in one); the tests end their daemons as they go.
stop_steps() {
  local pid all
  for pid in ${pids[@]+"${pids[@]}"}; do
    all=$(descendants "$pid")
    kill -TERM -- "-$pid" 2>/dev/null || true
    # shellcheck disable=SC2086 # one pid a word
    [ -z "$all" ] || kill -TERM $all 2>/dev/null || true
  done
  wait
}
trap 'stop_steps; exit 130' INT TERM

# A failed build ends the run at once, showing its first errors.
fail() {
  echo "== $1: FAILED; its first errors (the whole log: $logs/$1.log):"
  grep -m 20 -E 'error|Error|FAILED' "$logs/$1.log" || tail -n 20 "$logs/$1.log"
  stop_steps
  exit 1
}

echo "== style: formatting (clang-format), shell scripts (shellcheck), the documents' links"
scripts/check-style.sh || {
  echo "== style: FAILED; the lines above say what to change"
  exit 1
}

echo "== plain build (its tests, then the benchmarks' smoke form, as soon as it is built)"
{ configure build -DVELSTRA_BENCH=ON && build build; } >"$logs/plain-build.log" 2>&1 || fail plain-build
echo "   built at $((SECONDS - total)) s"
start plain plain_tests

echo "== sanitizer build (address, undefined)"
{ configure build-asan -DVELSTRA_SANITIZE=ON && build build-asan; } >"$logs/asan-build.log" 2>&1 ||
  fail asan-build
echo "   built at $((SECONDS - total)) s"
start asan asan_tests

echo "== thread sanitizer build (thread, update-check, shutdown and gateway tests)"
{ tsan_runner && configure build-tsan -DVELSTRA_TSAN=ON && build build-tsan "${tsan_targets[@]}"; } \
  >"$logs/tsan-build.log" 2>&1 || fail tsan-build
echo "   built at $((SECONDS - total)) s"
start tsan tsan_tests

echo "== fuzz targets (clang): the stored corpus, then ${FUZZ_SECONDS:-10} s each"
{ cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  build build-fuzz; } >"$logs/fuzz-build.log" 2>&1 || fail fuzz-build
echo "   built at $((SECONDS - total)) s"
start fuzz fuzz_run

echo "== builds done at $((SECONDS - total)) s; waiting for the tests"
failed=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
trap - INT TERM
echo "== summary"
for name in "${names[@]}"; do
  step_failed=0
  for failure in ${failed[@]+"${failed[@]}"}; do
    [ "$failure" != "$name" ] || step_failed=1
  done
  summarize "$name" "$step_failed"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]} ($((SECONDS - total)) s)"
  exit 1
fi
echo "== all tests passed in the three builds, the fuzz targets found nothing, the benchmarks ran ($((SECONDS - total)) s)"
