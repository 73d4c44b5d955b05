#!/usr/bin/env bash
# The clients link the frame codec and the framework, never the daemon:
# fails when a program given holds a symbol of the daemon's classes, its
# product texts or the update check.
#   check-client-links.sh PROGRAM...
set -euo pipefail
daemon='SessionManager|ProxyPort|ProxySession|MonitoringPort|MonitoringSession|TailPass|LogCatalogue|AddressPenalties|OEMText|CheckForUpdates'
failed=0
for program in "$@"; do
  symbols=$(nm -C "$program") || {
    echo "FAIL: cannot list the symbols of $program"
    failed=1
    continue
  }
  if found=$(grep -wE "$daemon" <<<"$symbols"); then
    echo "FAIL: $program links the daemon:"
    head -n 20 <<<"$found"
    failed=1
  else
    echo "ok: $program links nothing of the daemon"
  fi
done
exit "$failed"
