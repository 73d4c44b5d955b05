#!/usr/bin/env python3
"""Checks that every relative link of README.md and docs/*.md leads somewhere:
the file (or directory) exists, and an anchor (#...) names a heading of the
file it points into, as the repository's web view makes anchors of headings.

    check-links.py [ROOT]

Prints each broken link as FILE:LINE: TARGET (why) and fails; links to other
sites (a scheme such as https: or mailto:) are not followed.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s{0,3}(```+|~~~+)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(path):
    """(number, line) for each line outside fenced and indented code, with
    code spans blanked."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    fence = None
    previous_blank = True
    for number, line in enumerate(lines, 1):
        opening = FENCE.match(line)
        if fence:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
            continue
        if opening:
            fence = opening.group(1)
            continue
        if line.startswith("    ") and previous_blank:
            continue
        previous_blank = not line.strip()
        yield number, re.sub(r"(`+).+?\1", "", line)


def anchors(path):
    """The anchors of a file's headings: lower case, punctuation dropped,
    blanks as hyphens, a repeated one numbered."""
    seen = {}
    result = set()
    for _, line in prose_lines(path):
        m = HEADING.match(line)
        if not m:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2))
        slug = re.sub(r"[^\w\- ]", "", text.replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else "%s-%d" % (slug, count))
    return result


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    docs = os.path.join(root, "docs")
    files = [os.path.join(root, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md")
    )
    broken = []
    checked = 0
    for path in files:
        for number, line in prose_lines(path):
            for target in LINK.findall(line):
                if SCHEME.match(target):
                    continue
                checked += 1
                place, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), place)) if place else path
                where = "%s:%d: %s" % (os.path.relpath(path, root), number, target)
                if not os.path.exists(dest):
                    broken.append(where + " (no such file)")
                elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                    broken.append(where + " (no such heading)")
    for line in broken:
        print(line, file=sys.stderr)
    if broken:
        print("== links: %d of %d relative links lead nowhere" % (len(broken), checked), file=sys.stderr)
        return 1
    print("== links: %d relative links in README.md and docs/ lead where they say" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
