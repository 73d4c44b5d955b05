#!/usr/bin/env bash
# The manual page generator on a sample of every construct it knows, and
# the pages of the build: what man reads, and what it renders without a
# warning.
#   check-man.sh BUILD
set -euo pipefail
build=$1
here=$(dirname "$0")
# shellcheck source=tests/install/lib.sh
. "$here/lib.sh"
command -v python3 >/dev/null || skip "python3 is not available here; no manual page is made"
command -v man >/dev/null || skip "man is not available here"
scratch man

python3 "$here/../../scripts/md2man.py" --name sample --section 1 --summary "a sample page" \
  --date "18 Dec 2026" --source "Velstra 1.0" --manual "Velstra Manual" --doc-dir /usr/share/doc/velstra \
  "$here/man/sample.md" "$work/sample.1"
# Each line the roff must hold, as written.
while IFS= read -r want; do
  grep -qxF -- "$want" "$work/sample.1" || fail "the page lacks the line: $want"
done <<'EOF_LINES'
.TH "SAMPLE" "1" "18 Dec 2026" "Velstra 1.0" "Velstra Manual"
sample \- a sample page
.SH "DESCRIPTION"
The page's first paragraph, with a document \%(\fI/usr/share/doc/velstra/configuration.md\fR), a
a \fB\%code span across lines\fR, an escaped *star*, 5 * 3, and \[u201C]quotes\[u201D] \[u2013] \[u00FC]ber.
\&.a leading dot and
\&'a leading apostrophe, then a break
.br
velstra\-tail \-\-config Velstra.cf \e
.SH "OPTIONS AND LISTS"
.IP \(bu 4
continued, with \fB\%\-\-opt\fR
.IP "" 4
lazily continued
.IP 2. 4
\&.a fenced line with a dot
\fB\%\-\-a|b\fR
a pipe in a cell, a link \%(\fI/usr/share/doc/velstra/protocol.md\fR)
\fIDefault:\fR \fB\%none\fR
.SS "A sub-heading"
EOF_LINES
grep -q '^# sample' "$work/sample.1" && fail "the document's own title was kept"

# man --warnings as lintian runs it: no complaint about any page.
pages=("$work/sample.1")
[ "${EXPECT_MAN:-0}" = 1 ] && pages+=("$build"/man/*.gz)
for page in "${pages[@]}"; do
  complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  [ -z "$complaints" ] || fail "$(basename "$page"): $complaints"
done

# The build's pages begin as a reader looks for them: one NAME, SYNOPSIS
# and DESCRIPTION each, in that order. At no width does a line end in a
# hyphen that the text does not hold, such as one after the "(" of a link.
if [ "${EXPECT_MAN:-0}" = 1 ]; then
  for page in "$build"/man/*.gz; do
    name=$(basename "$page")
    sections=$(zcat "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
    for section in NAME SYNOPSIS DESCRIPTION; do
      count=$(grep -cx "$section" <<<"$sections" || true)
      [ "$count" = 1 ] || fail "$name: $count $section sections"
    done
    [ "$(head -n 3 <<<"$sections" | tr '\n' ' ')" = "NAME SYNOPSIS DESCRIPTION " ] ||
      fail "$name: its sections begin $(head -n 3 <<<"$sections" | tr '\n' ' ')"
    for width in 60 70 72 78 80 90 100; do
      stray=$(LC_ALL=C.UTF-8 MANWIDTH=$width man -E UTF-8 -l "$page" 2>/dev/null | grep -E '[([]‐$' || true)
      [ -z "$stray" ] || fail "$name at $width columns: a line ends in a stray hyphen: $stray"
    done
  done
fi

finish "manual pages as expected: ${#pages[@]}"
