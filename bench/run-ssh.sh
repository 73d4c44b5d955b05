#!/usr/bin/env bash
# What the SSH hop costs a feed, on loopback only: a fresh velstrad in a
# temporary directory, and Debian's sshd of its own on a free loopback port
# (its host key, a user key and the client's ssh configuration made there:
# the account's ~/.ssh is neither read nor written). velstra-tail follows one
# file directly over TCP, then with --via ssh (ssh -W to the daemon's
# 127.0.0.1 port), while a writer appends MB megabytes of web-log lines at
# about 10 MB/s; the client's output ends at the appended byte count
# (| head -c). For each way it reports the CPU of velstra-tail with its ssh
# (they are one process tree, measured by the shell's time), of sshd with
# its per-connection processes (from /proc, its reaped children included),
# and of velstrad, each per MB delivered, and their sum.
#
#   bench/run-ssh.sh                  64 MB per way, each way 3 times
#   bench/run-ssh.sh --smoke          4 MB, once: proves it runs, in seconds
#   options: --mb MB --repeat K --out FILE --build DIR (else build-bench/)
#
# sshd needs root (its privilege separation); without it the smoke run is
# skipped and the full run refused. Everything it starts it stops
# again, by pid; every wait is bounded. Exits non-zero when a run failed or
# a client did not get every appended byte.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree.sh
. bench/tree.sh
# shellcheck source=bench/daemon.sh
. bench/daemon.sh

mb=64
repeat=3
out=""
given=""
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mb=4 repeat=1 smoke=1 ;;
    --mb) mb=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --out) out=$2; shift ;;
    --build) given=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ]; then
  echo "run-ssh.sh starts sshd, which needs root" >&2
  [ "$smoke" -eq 1 ] && exit 0
  exit 2
fi
for program in /usr/sbin/sshd ssh ssh-keygen; do
  command -v "$program" >/dev/null || { echo "$program is not installed (openssh-server, openssh-client)" >&2; exit 2; }
done

bench_build "$given" velstrad velstra-tail
bench_work velstra-ssh
start_daemon "$build/velstra/velstrad" "$work/daemon"
printf '%s\n' "$FEED_KEY" >"$work/key"
printf '%s\n' "$FEED_PASSWORD" >"$work/password"
chmod 600 "$work/key" "$work/password"

# sshd, as the tests run it.
ssh_dir="$work/ssh"
mkdir -p "$ssh_dir" /run/sshd
for name in host_key user_key; do ssh-keygen -q -t ed25519 -N '' -C bench -f "$ssh_dir/$name"; done
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
ssh_port=$(free_port)
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1-2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding yes
EOF
cat >"$ssh_dir/ssh_config" <<EOF
Host *
  HostName 127.0.0.1
  Port $ssh_port
  User root
  IdentityFile $ssh_dir/user_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $ssh_dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  ControlMaster no
  ControlPath none
EOF
/usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" -p "$ssh_port" 2>"$ssh_dir/sshd.log" &
sshd_pid=$!
started+=("$sshd_pid")
wait_listening "$ssh_port"

# One megabyte of web-log lines, appended again and again.
awk 'BEGIN { for (i = 0; n < 1000000; i++) { line = sprintf("192.0.2.%d - - [31/Dec/2026:21:00:00 +0000] \"GET /item/%d HTTP/1.1\" 200 %d\n", i % 250, i, i * 7 % 9000); if (n + length(line) > 1000000) break; printf "%s", line; n += length(line) } }' >"$work/block"
block_bytes=$(stat -c %s "$work/block")
log="$work/daemon/logs/access.log"
: >"$log"

# CPU seconds of a process, with the children it has collected.
cpu_of() {  # PID
  awk '{ split($0, a, ") "); split(a[2], f, " "); printf "%.2f\n", (f[12] + f[13] + f[14] + f[15]) / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat"
}

run_way() {  # WAY
  local way=$1 err="$work/tail.err" times="$work/times" bytes=$((mb * block_bytes))
  local options=(--host 127.0.0.1)
  [ "$way" = ssh ] && options=(--host web1 --via ssh)
  : >"$err"
  (
    TIMEFORMAT='%U %S'
    export VELSTRA_SSH="ssh -F $ssh_dir/ssh_config" HOME="$work"
    unset XDG_CONFIG_HOME
    time (timeout 300 "$build/tools/velstra-tail" --verbose "${options[@]}" --port "$daemon_port" --user "$FEED_USER" \
      --key-file "$work/key" --password-file "$work/password" access.log 2>"$err" |
      head -c "$bytes" | wc -c >"$work/got")
  ) 2>"$times" &
  local runner=$!
  started+=("$runner")
  for _ in $(seq 200); do
    grep -q "following on" "$err" && break
    sleep 0.05
  done
  grep -q "following on" "$err" || { echo "$way: velstra-tail did not follow: $(cat "$err")" >&2; return 1; }
  # The daemon starts at the file's end at its next look: let it look.
  sleep 1.2
  local sshd_before daemon_before
  sshd_before=$(cpu_of "$sshd_pid")
  daemon_before=$(cpu_of "$daemon_pid")
  for _ in $(seq "$mb"); do
    cat "$work/block" >>"$log"
    sleep 0.1
  done
  for _ in $(seq 600); do
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$runner" 2>/dev/null; then
    echo "$way: the client did not get every byte in time" >&2
    return 1
  fi
  wait "$runner" || true
  stop_started "$runner"
  # sshd collects its connection's process once the connection has ended.
  for _ in $(seq 50); do
    [ -z "$(ps -o pid= --ppid "$sshd_pid")" ] && break
    sleep 0.1
  done
  local got client sshd daemon
  got=$(cat "$work/got")
  if [ "$got" -ne "$bytes" ]; then
    echo "$way: got $got bytes of $bytes" >&2
    return 1
  fi
  client=$(awk '{ printf "%.2f", $1 + $2 }' "$times")
  sshd=$(awk -v a="$(cpu_of "$sshd_pid")" -v b="$sshd_before" 'BEGIN { printf "%.2f", a - b }')
  daemon=$(awk -v a="$(cpu_of "$daemon_pid")" -v b="$daemon_before" 'BEGIN { printf "%.2f", a - b }')
  awk -v way="$way" -v mb="$mb" -v c="$client" -v s="$sshd" -v d="$daemon" 'BEGIN {
    printf "| %s | %d | %.1f | %.1f | %.1f | %.1f |\n", way, mb, c * 1000 / mb, s * 1000 / mb, d * 1000 / mb, (c + s + d) * 1000 / mb }'
}

{
  echo "| way | MB | velstra-tail (+ ssh) CPU ms/MB | sshd CPU ms/MB | velstrad CPU ms/MB | total CPU ms/MB |"
  echo "|---|---|---|---|---|---|"
  for _ in $(seq "$repeat"); do
    run_way tcp
    run_way ssh
  done
} | tee "${out:-/dev/null}"
