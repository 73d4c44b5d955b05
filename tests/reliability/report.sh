#!/usr/bin/env bash
# Writes docs/reliability.md from a figures file ("scenario|name|value"
# lines, as the reliability tests and fuzz/run.sh append them when
# VELSTRA_RELIABILITY_FIGURES names it). tests/reliability/run.sh measures
# and calls this.
#
#   tests/reliability/report.sh FIGURES SCENARIO_SECONDS FUZZ_SECONDS
set -euo pipefail
cd "$(dirname "$0")/../.."
figures=$1
scenario_seconds=$2
fuzz_seconds=$3

# The figures of one scenario as table rows.
rows() {
  awk -F'|' -v s="$1" '$1 == s { printf "| %s | %s |\n", $2, $3 }' "$figures"
}
table() {
  echo "| figure | measured |"
  echo "|---|---|"
  rows "$1"
}

out=docs/reliability.md
{
  cat <<HEADER
# Reliability: load, faults and hostile input

What the daemon was put through, and what it did. Every figure below was
measured by \`tests/reliability/run.sh\` on $(date -u +%Y-%m-%d) ($(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo) of memory,
plain RelWithDebInfo build); the scenarios took ${scenario_seconds} s. Rerun it to
refresh this file. CI runs the same scenarios in a bounded form
(\`ctest -L reliability\`, in both the plain and the sanitizer build) and the
fuzz targets for 10 s each after replaying their stored corpus.

Everything talks to 127.0.0.1 only; every loop is bounded in count and time.
Sizes are those of the full run (\`VELSTRA_RELIABILITY_FULL=1\`); the bounded
run uses smaller ones, given with each scenario. Resident memory is VmRSS
from /proc/<pid>/status, descriptors are counted in /proc/<pid>/fd, CPU time
is utime + stime from /proc/<pid>/stat.

Nothing was lost in any scenario: every client that was meant to receive the
feed compared every byte it got against the appended text, in order, and
the tests fail on the first gap or wrong byte.

## Hostile input: malformed frames

\`MalformedFrames.EachClosesOnlyItsOwnSessionQuicklyAndMemoryStays\`. One
client per row sends the row's bytes after the greeting, while another
logged-in client must answer a command after every row. Rows: length fields
0, 1, 7, 8, 9, the bound (65536, whose header alone must leave the session
waiting), the bound + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFF9 (pads
to 2^32), 0xFFFFFFFF; sync bytes 01 00 00 00, 00 00 00 01 and FF FF FF FF; a
40 KiB zlib bomb inflating to 40 MiB; undelimited text past the 16 KiB line
bound; a line exactly at the bound. The length-0 frame (an empty message),
the length-1 frame (a zlib stream cut short, which decodes to nothing) and
the line at the bound are valid and the session must go on; every other row
must close its session within 2 s. Resident memory must stay within 8 MiB of
the baseline. Same sizes in CI.

$(table "Malformed frames")

## Load: the whole session pool on one file

\`Load.FullPoolFollowsOneFileAndTheNextClientWaitsInTheBacklog\`. 510 clients
(the pool of one port) connect at once, with \`IncomingConnectionCount\` 574
so the accept queue holds the burst; each logs in and follows the same file
while 4 MiB are appended (CI: 1 MiB). Every client must receive every byte
in order; then a 511th client must wait in the accept queue, ungreeted, until
one session ends, and be greeted then.

$(table "Load: full pool")

The daemon's CPU, not the network, sets the delivery time here. Sessions
of a port that follow the same file share one read and one frame per check;
what still grows with the clients is copying each shared frame into every
session's output (docs/performance.md).

## Stalled clients

\`Load.StalledClientsHoldBoundedMemoryAndCatchUpInOrder\`. 8 clients with a
4 KiB receive buffer follow the file and stop reading; 2 more read on.
256 MiB are appended at a steady 2 MiB/s (CI: 32 MiB). The daemon's
resident memory must stay below baseline + 8 x 2 x (the 4 MiB output bound
+ the largest frame) + 64 MiB, and must not grow in the second half of the
volume by more than 24 MiB (queues that grew with the volume would); the
clients reading on must get the second half within 3 s at the 99th
percentile. Then the stalled clients read again and must receive every
byte, in order. The memory bounds are checked in the plain build only: a
sanitizer's quarantine of freed memory makes its resident memory no measure
of the daemon's queues.

$(table "Stalled clients")

## Abrupt faults

\`Faults.ClientsKilledMidFrameLeaveNoDescriptorBehind\`: 400 rounds of 10
clients (CI: 40 rounds) send a conversation cut at a random byte and then
close, reset, or are killed as processes. The daemon's descriptors must
return to their baseline, and the daemon must still serve.

$(table "Clients killed mid-frame")

\`Faults.ClientSendingOneByteASecondHoldsNobodyUp\`: a client sends its
\`user\` frame one byte a second (CI: 5 bytes); another client must be
answered within 2 s after every byte, and the slow command must be answered
once complete.

$(table "One byte a second")

\`Faults.PeerResettingWithOutputQueuedDoesNotEndTheDaemon\`: clients with a
small receive buffer stop reading while 4 MiB are appended, then reset their
connection with output queued for them (20 rounds of 4, CI: 3 rounds). The
daemon must survive (no SIGPIPE) and keep serving.

$(table "Peer reset with output queued")

\`Faults.DescriptorExhaustionRefusesCleanlyWithoutSpinning\`: the daemon's
descriptor limit is lowered (prlimit) to its lowest free descriptor number,
so accept() itself fails, and 400 clients connect (CI: 40). Each must be
refused cleanly (its connection ends), the daemon must not spin (below 0.5 s
of CPU in the 3 s after the burst), log the exhaustion once, and serve the
next client once the limit is back.

$(table "Descriptor exhaustion")

\`Shutdown.SigtermDuringHundredsOfFeedsWithTheUpdateCheckStuck\`: a service at
the update address (127.0.0.1:9081) takes the update request and never
answers; 500 feeds (CI: 200) receive a trickle of log lines when SIGTERM
arrives. The daemon must exit with status 0 within 6.5 s, and the log must
end with the shutdown lines. This test also runs in the ThreadSanitizer
build.

$(table "SIGTERM during feeds, update check stuck")

## Files that change under the feed

\`FileChanges.*\`: rotation by rename and create (the new file is sent from
its start, the rotated file no more), copytruncate (what follows the
truncation is sent from the start), deletion and re-creation ("can't stat
file" is logged at every check while the file is missing; the new file is
sent from its start), symbolic-link loops below the document root (the walk
ends; each file is listed once), and a sparse 3 GiB file appended at its end
(only the appended lines are sent). Same sizes in CI.

$(table "Files changing under the feed")

## Attacks before login

\`Attacks.*\`, from loopback addresses of their own (127.0.0.2 and up) while
the legitimate clients come from 127.0.0.1; the bounds they meet are listed
with their reasons in [security notes](security.md). 520 connections that
never send a byte, from one address and coming back whenever ended: a
client must be greeted and logged in within 5 s. Idle connections from
100 addresses, not coming back, are ended by the login deadline while a
client logs in at once: \`SelectLoopTest.IdleConnectionsAreEndedByTheLoginDeadline\`
runs it in-process with the deadline shrunk to 1.5 s instead of waiting 30.
Wrong passwords pipelined on one connection: each answered about a second
after the last, each logged with the address, the sixth ending the
connection; the protocol's own errors and three wrong passwords before the
right one still run on one connection. Twelve wrong passwords over new
connections from one address: all answered, the last ones slowed, never
refused, and the right password from the same address then logs in within
5 s. File names below the document root that hold LF, CR, ESC and bytes
that are no UTF-8: every log line they reach stays one escaped line. Twenty
clients listing a catalogue of 200,000 entries at once (CI: 50,000): each
gets every entry, another client logs in within a second, a feed stays on
time and the daemon grows by less than the lists' queue bounds. Reply times
of the right and of wrong passwords (nearly right, wrong at once, shorter):
medians within a millisecond (CI: 40 samples each). Twenty connections
sending frames of 32767 empty lines before login and coming back whenever
ended, for 30 s (CI: 5 s), while a logged-in feed must deliver every line
within 2 s. An entry re-pointed at a file outside the document root and
one replaced by a FIFO: refused and logged, nothing of either sent, while a
rotated entry goes on. A document root of 100,000 files (CI: 20,000) and a
link to "/": 1,000 connections without the key or the password (CI: 200)
cause no walk, a login gets all 100,000 files within the walk's entry bound, and
SIGTERM during a walk ends the daemon in order.

Idle connections from one address (\`IdleConnectionsFromOneAddressKeepNobodyOut\`):

$(table "Attack: idle connections from one address")

Guessing on one connection (\`GuessingOnOneConnectionIsSlowedLoggedAndEnded\`):

$(table "Attack: guessing on one connection")

Guessing over new connections (\`GuessingFromAnAddressIsSlowedWhileTheRightPasswordGetsIn\`):

$(table "Attack: guessing from one address over new connections")

Names from the tree (\`NamesFromTheTreeCannotWriteLinesOfTheirOwn\`):

$(table "Attack: names that hold line ends and terminal controls")

Twenty lists of a large catalogue (\`ListsOfALargeCatalogueLeaveLoginsAndFeedsOnTime\`):

$(table "Attack: twenty lists of a large catalogue")

The timing of the password check (\`RightAndWrongPasswordsTakeTheSameTime\`):

$(table "Attack: password timing")

Floods of empty lines (\`FloodsOfEmptyLinesLeaveTheFeedOnTime\`):

$(table "Attack: floods of empty lines")

Entries replaced under the feed (\`ReplacedEntriesAreRefusedWhileARotatedOneGoesOn\`):

$(table "Attack: entries re-pointed under the feed")

A large document root (\`ALargeTreeIsWalkedOnlyAtLoginBoundedAndInterruptibly\`):

$(table "Attack: a large document root")

## Fuzzing

\`fuzz/\` holds libFuzzer targets built with clang and AddressSanitizer and
UndefinedBehaviorSanitizer (\`fuzz/run.sh\`): \`frames\` (arbitrary bytes in
pieces into a monitoring session), \`commands\` (command text framed under
the session's key, so it reaches the command handler; a transmitted file
must always be a catalogue entry below the document root, and every reply
must decode), \`config\` (text read, written back with secrets unmasked and
read again: the trees compare equal once the first tree's values are put on
one line as the writer does), \`time\` (Str2Time on arbitrary text; every
time Time2Str writes reads back the same), \`match\` (Match against a
dynamic-programming reference) and \`update\` (a loopback service answers
the update check with the input; the outcome must follow the rules of the
answer). Every target runs with \`-malloc_limit_mb=1\`: any single allocation
above 1 MiB, far above the named bounds (64 KiB frames and text, 16 KiB
lines, 100000-byte configuration, 64 KiB update response), is a failure.

HEADER
  if grep -q '^Fuzzing|' "$figures"; then
    echo "Run of ${fuzz_seconds} s per target (\`FUZZ_PARALLEL=1 fuzz/run.sh ${fuzz_seconds}\`):"
    echo
    echo "| target | result |"
    echo "|---|---|"
    rows "Fuzzing"
  else
    echo "No fuzzing figures in this run (FUZZ_SECONDS=0)."
  fi
  cat <<'FOOTER'

A longer run by hand: `fuzz/run.sh 3600` (an hour per target, one after the
other) or `FUZZ_PARALLEL=1 fuzz/run.sh 3600` (all at once). A finding stops
the run and leaves the input as `build-fuzz/<target>-crash-*` (or `leak-`,
`oom-`, `timeout-`); replay it with `build-fuzz/fuzz_<target> <file>`.
FOOTER
} >"$out"
echo "== wrote $out"
