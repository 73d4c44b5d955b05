#!/usr/bin/env bash
# Checks that every C++ source is as clang-format formats it (.clang-format),
# that every shell script passes shellcheck and that every relative link of
# README.md and docs/ resolves; shows what differs and fails otherwise,
# printing the command that formats the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."

# The project's files: those git tracks, or in a copy without git every
# file but the build trees and the demo's.
files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files
  else
    find . -type f -not -path './build*' -not -path './demo/*' -not -path './.git/*' |
      sed 's|^\./||'
  fi
}
mapfile -t all < <(files)

sources=()
scripts=()
for file in "${all[@]}"; do
  case "$file" in
    *.cpp | *.h) sources+=("$file") ;;
    *.sh) scripts+=("$file") ;;
    *)
      # Scripts without the suffix: the CI's entry and the maintainer scripts.
      if [ -f "$file" ] && head -n 1 "$file" | grep -qE '^#!.*/(env (ba)?sh|(ba)?sh)( |$)'; then
        scripts+=("$file")
      fi
      ;;
  esac
done

failed=0
if ! report=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
  printf '%s\n' "$report" >&2
  mapfile -t differing < <(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  echo "== formatting: the files above differ from clang-format's form; this formats them:" >&2
  echo "   clang-format -i ${differing[*]}" >&2
  failed=1
fi
# -x follows the files a script sources, from the repository's root.
if ! shellcheck -x "${scripts[@]}"; then
  echo "== shellcheck: the scripts above have findings; no command mends them: change each" \
    "line shown (its SC code names the rule), then run scripts/check-style.sh again" >&2
  failed=1
fi
# Every relative link and anchor of the documents leads somewhere.
if ! python3 scripts/check-links.py; then
  echo "== links: mend the targets above (a file moved, a heading renamed)" >&2
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "== style: ${#sources[@]} sources formatted, ${#scripts[@]} shell scripts pass shellcheck"
