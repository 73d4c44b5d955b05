#!/usr/bin/env bash
# Runs the README's demo for a few seconds in a scratch directory and checks
# that log lines arrived live and that it stopped everything it started.
#   check-demo.sh BUILD
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velstra-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

status=0
"$source_dir/scripts/demo.sh" --build-dir "$build" --demo-dir "$work" --no-deps --no-build --duration 5 \
  >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -eq 0 ] || fail "demo.sh exited with $status"
grep -q 'Velstrad V1.2.1.5 listening on 127.0.0.1:' "$work/out" || fail "the daemon did not listen"
grep -qx 'access.log' "$work/out" || fail "the catalogue lacks access.log"
grep -qx 'error.log' "$work/out" || fail "the catalogue lacks error.log"
lines=$(sed -n '/^== following access.log/,$p' "$work/out" | grep -c '" [0-9][0-9][0-9] [0-9]* "' || true)
[ "$lines" -ge 3 ] || fail "only $lines access-log lines arrived in 5 s"
grep -q $'\r' "$work/out" && fail "carriage returns in the output"
page=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$work/out" || true)
if [ -z "$page" ]; then
  fail "the page's address was not printed"
else
  web_port=${page#http://127.0.0.1:}
  web_port=${web_port%%/*}
  # Another program may take the port once the demo let it go; only this
  # demo's page knows its token.
  if exec 3<>"/dev/tcp/127.0.0.1/$web_port" 2>/dev/null; then
    printf 'GET /%s HTTP/1.0\r\n\r\n' "${page#http://127.0.0.1:"$web_port"/}" >&3
    answer=$(timeout 5 head -c 200 <&3 || true)
    exec 3<&-
    case "$answer" in
      "HTTP/1."?" 200"*) fail "velstra-web still serves $page" ;;
    esac
  fi
fi
pid=$(cat "$work/daemon/Velstra.pid")
kill -0 "$pid" 2>/dev/null && fail "velstrad (pid $pid) still runs"
grep -q 'Going down on signal 15' "$work/daemon/Velstra.log" || fail "the daemon was not stopped by SIGTERM"
[ -e "$work/loggen.pid" ] && fail "the generator's pid file is left"
[ "$(stat -c %a "$work/daemon/Velstra.cf")" = 600 ] || fail "Velstra.cf is not mode 600"
if [ "$failures" -gt 0 ]; then
  echo "--- the daemon's log:"
  cat "$work/daemon/Velstra.log" || true
else
  echo "demo ran: $lines lines arrived"
fi
exit $((failures > 0))
