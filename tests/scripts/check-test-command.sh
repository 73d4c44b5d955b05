#!/usr/bin/env bash
# The test command's own logic, in seconds: scripts/test.sh runs in a copy
# of the tree whose builds, benchmarks, fuzzing and style check are stubs
# and whose ctest runs a small table of tests (one of them failing where a
# failure is planted). Whatever step fails alone, the command must end
# non-zero and its summary must name the failure and the log to read; with
# nothing planted it must pass.
#   check-test-command.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/install/lib.sh
. "$source_dir/tests/install/lib.sh"
scratch test-command
real_ctest=$(command -v ctest)

tree=$work/tree
stubs=$work/bin
mkdir -p "$tree/scripts" "$tree/bench" "$tree/fuzz" "$stubs"
cp "$source_dir/scripts/test.sh" "$tree/scripts/test.sh"

# stub PATH BODY: an executable script.
stub() {
  printf '#!/usr/bin/env bash\nset -euo pipefail\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
# A step that fails when PLANT names it.
planted() { echo "if [ \"\${PLANT:-}\" = $1 ]; then echo \"$1: planted failure\" >&2; exit 3; fi"; }

stub "$tree/scripts/install-deps.sh" 'exit 0'
stub "$tree/scripts/check-style.sh" "$(planted style)"
# Every benchmark the repository holds passes, so a new one needs no line
# here; the feed's may be planted.
for bench in "$source_dir"/bench/run-*.sh; do
  stub "$tree/bench/$(basename "$bench")" 'exit 0'
done
stub "$tree/bench/run-micro.sh" 'echo "pair stub 1.0"'
stub "$tree/bench/run-feed.sh" "$(planted bench)"
stub "$tree/fuzz/run.sh" "$(planted fuzz)"
# Configuring makes the tree; building the sanitizer tree fails when planted.
# The stubs' words expand when they run.
# shellcheck disable=SC2016
stub "$stubs/cmake" '
while [ $# -gt 0 ]; do
  case "$1" in
    -B) mkdir -p "$2"; shift 2 ;;
    --build)
      if [ "${PLANT:-}" = asan-build ] && [ "$2" = build-asan ]; then
        echo "stub.cpp:1:1: error: planted build failure"
        exit 2
      fi
      shift 2 ;;
    *) shift ;;
  esac
done'
# The ThreadSanitizer probe compiles and runs.
# shellcheck disable=SC2016
stub "$stubs/g++" '
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then printf "#!/bin/sh\nexit 0\n" >"$2"; chmod +x "$2"; fi
  shift
done'
# ctest in a build tree runs the real ctest on the table of tests, whose
# second fails in the tree named by PLANT; under ThreadSanitizer a planted
# report file stands for a race the tests did not fail on.
stub "$stubs/ctest" "
tree=\$(basename \"\$PWD\")
tree=\${tree#build-}
[ \"\$tree\" = build ] && tree=plain
if [ \"\${PLANT:-}\" = tsan-report ] && [ \"\$tree\" = tsan ]; then
  report=\${TSAN_OPTIONS##*log_path=}
  echo 'WARNING: ThreadSanitizer: data race (planted)' >\"\${report%% *}.1\"
fi
fixture=$work/pass
[ \"\${PLANT:-}\" = \"\$tree\" ] && fixture=$work/fail
cd \"\$fixture\" && exec \"$real_ctest\" \"\$@\""

# The table of tests; the ThreadSanitizer tree runs those labelled tsan.
fixture() {  # DIRECTORY SECOND-TEST-STATUS
  mkdir -p "$1"
  cat >"$1/CTestTestfile.cmake" <<TESTS
add_test(Stub.Passes /bin/sh -c "echo fine")
add_test(Stub.Planted /bin/sh -c "echo '[ RUN      ] Stub.Planted'; echo 'stub_test.cpp:12: Failure'; echo 'Expected equality of these values:'; echo '  planted'; echo '[  FAILED  ] Stub.Planted (0 ms)'; exit $2")
add_test(Stub.AlsoPasses /bin/sh -c "echo fine")
set_tests_properties(Stub.Planted Stub.AlsoPasses PROPERTIES LABELS tsan)
TESTS
}
fixture "$work/pass" 0
fixture "$work/fail" 1

# PLANT, the exit status expected (0 or not), and lines the output must hold.
while IFS='|' read -r plant expect want; do
  out=$work/out-${plant:-none}
  status=0
  (cd "$tree" && PATH="$stubs:$PATH" PLANT=$plant scripts/test.sh) >"$out" 2>&1 || status=$?
  if [ "$expect" = 0 ] && [ "$status" -ne 0 ]; then
    fail "nothing planted, yet the command ended $status: $(cat "$out")"
    continue
  fi
  if [ "$expect" != 0 ] && [ "$status" -eq 0 ]; then
    fail "a failure planted in ${plant}, yet the command ended 0: $(cat "$out")"
    continue
  fi
  IFS=';' read -ra lines <<<"$want"
  for line in "${lines[@]}"; do
    grep -qF -- "$line" "$out" || fail "${plant:-nothing planted}: the output lacks \"$line\": $(cat "$out")"
  done
done <<'CASES'
|0|   plain: 3 tests run, 0 failed;   fuzz: passed;   tsan: 2 tests run, 0 failed;== all tests passed
plain|1|== plain: FAILED;   plain: 3 tests run, 1 failed;      failed: Stub.Planted;          stub_test.cpp:12: Failure;            planted;      its log: build-logs/plain.log;== FAILED: plain
bench|1|== plain: FAILED;   plain: 3 tests run, 0 failed;      the step ended at: bench/run-feed.sh --build build --smoke;== FAILED: plain
asan|1|== asan: FAILED;   asan: 3 tests run, 1 failed;      failed: Stub.Planted;== FAILED: asan
tsan|1|== tsan: FAILED;   tsan: 2 tests run, 1 failed;== FAILED: tsan
tsan-report|1|== tsan: FAILED;   tsan: 2 tests run, 0 failed;      == reported: ThreadSanitizer;         WARNING: ThreadSanitizer: data race (planted)
fuzz|1|== fuzz: FAILED;   fuzz: FAILED;      the step ended at: FUZZ_PARALLEL=1 fuzz/run.sh;== FAILED: fuzz
asan-build|1|== asan-build: FAILED;stub.cpp:1:1: error: planted build failure
style|1|style: planted failure;== style: FAILED
CASES

finish "the test command fails for each planted failure and passes without one"
