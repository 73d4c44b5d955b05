#!/usr/bin/env python3
"""Turns one of the Markdown documents in docs/ into a manual page.

    md2man.py --name NAME --section N --summary TEXT [--date D] [--source S]
              [--manual M] [--doc-dir DIR] INPUT.md OUTPUT

The document stays plain Markdown: the title block (.TH and the NAME line
that whatis reads) comes from the options, the document's own first-level
heading is dropped, the text before the first second-level heading becomes
DESCRIPTION (unless the document has a "## Description" of its own: the
text before is then its summary, which the NAME line gives), and every
"## Heading" a section of its own. Links to other
documents of docs/ point at their installed copies under --doc-dir. OUTPUT
ending in .gz is written compressed the way Debian wants it (maximum
compression, no time stamp), so the same input gives the same bytes.

Understood: ATX headings, paragraphs, indented and fenced code blocks, "-",
"*" and "1." lists with their continuation lines, block quotes, pipe tables
(each row becomes a tagged paragraph), code spans, emphasis, links and
backslash escapes. Anything else is kept as text, so a page never fails to
build; man --warnings shows what did not render well.
"""

import argparse
import gzip
import re
import sys

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(```+|~~~+)")
BULLET = re.compile(r"^(\s{0,3})([-*+])\s+(.*)$")
ORDERED = re.compile(r"^(\s{0,3})(\d{1,9})[.)]\s+(.*)$")
TABLE_RULE = re.compile(r"^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")
CODE_INDENT = "    "
# Private-use code points stand for markup while a block's inline text is
# converted: a link's start and end, a hard line break, and (from PARKED on)
# each backslash-escaped ASCII character, kept from every other rule.
LINK_START, LINK_END, LINE_BREAK = "\ue001", "\ue002", "\ue003"
PARKED = 0xE000
# Indentation of code blocks and list bodies in the output, in ens.
BLOCK_INDENT = 4


def escape(text):
    """Text safe inside a roff line: backslashes, and non-ASCII as named code points."""
    out = text.replace("\\", "\\e")
    return "".join(c if ord(c) < 128 or PARKED <= ord(c) < PARKED + 128 else "\\[u%04X]" % ord(c) for c in out)


def literal(text):
    """Command-line text: hyphens become minus signs, so a copied option still works."""
    return escape(text).replace("-", "\\-")


def line_safe(text):
    """A line starting with a dot or an apostrophe would be read as a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


class Inline:
    """Turns the inline Markdown of one block into roff."""

    LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")
    AUTOLINK = re.compile(r"<((?:https?|ftp|mailto):[^>\s]+)>")
    STRONG = re.compile(r"(\*\*|__)(?=\S)(.+?)(?<=\S)\1", re.S)
    EMPHASIS = re.compile(r"(?<![\w*])([*_])(?=\S)(.+?)(?<=\S)\1(?![\w*])", re.S)
    ESCAPED = re.compile(r"\\([\\`*_{}\[\]()#+\-.!|<>~])")
    ENTITIES = {"&lt;": "<", "&gt;": ">", "&amp;": "&", "&quot;": '"', "&nbsp;": "\u00a0"}

    def __init__(self, doc_dir):
        self.doc_dir = doc_dir

    def target(self, url):
        if re.match(r"^[\w.-]+\.md(#.*)?$", url) and self.doc_dir:
            return self.doc_dir.rstrip("/") + "/" + url.split("#")[0]
        return url

    def render(self, text):
        # Code spans are taken out first: nothing inside them is markup.
        pieces = re.split(r"(`+)(.+?)\1", text, flags=re.S)
        out = []
        for i in range(0, len(pieces), 3):
            out.append(self.prose(pieces[i]))
            if i + 2 < len(pieces):
                # \% keeps a path or an option from being hyphenated.
                out.append("\\fB\\%" + literal(" ".join(pieces[i + 2].split())) + "\\fR")
        return "".join(word_start_no_hyphen(word) for word in re.split(r"(\s+)", "".join(out)))

    def prose(self, text):
        for name, char in self.ENTITIES.items():
            text = text.replace(name, char)
        text = self.ESCAPED.sub(lambda m: chr(PARKED + ord(m.group(1))), text)
        text = self.AUTOLINK.sub(lambda m: LINK_START + m.group(1) + LINK_END, text)

        def link(m):
            label, url = m.group(1), self.target(m.group(2))
            if url.startswith("#"):
                return label
            if label == url:
                return LINK_START + url + LINK_END
            return label + " (" + LINK_START + url + LINK_END + ")"

        text = self.LINK.sub(link, text)
        text = escape(text)
        text = self.STRONG.sub(lambda m: "\\fB" + m.group(2) + "\\fR", text)
        text = self.EMPHASIS.sub(lambda m: "\\fI" + m.group(2) + "\\fR", text)
        text = text.replace(LINK_START, "\\fI\\%").replace(LINK_END, "\\fR")
        return re.sub("[\ue021-\ue07e]", lambda m: escape(chr(ord(m.group(0)) - PARKED)), text)


def word_start_no_hyphen(word):
    """Inside a word \\% is a hyphenation point ("(\\%/usr" breaks as "(-"):
    it belongs at the word's start, before anything visible."""
    visible = word.find("\\%")
    if visible <= 0 or not re.sub(r"\\f[BIRP]|\\&", "", word[:visible]):
        return word
    return "\\%" + word.replace("\\%", "")


def split_row(line):
    """The cells of a pipe-table row; an escaped pipe stays in its cell."""
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)]


class Converter:
    def __init__(self, inline):
        self.inline = inline
        self.out = []

    def emit(self, *lines):
        self.out.extend(lines)

    def text(self, markdown):
        """A paragraph's text. Markup may span its lines; a line ending in a
        backslash or two blanks is a line break."""
        lines = []
        for line in markdown:
            if line.endswith("  ") or (line.endswith("\\") and not line.endswith("\\\\")):
                lines.append(line.rstrip().rstrip("\\").strip() + LINE_BREAK)
            else:
                lines.append(line.strip())
        rendered = self.inline.render("\n".join(lines))
        for line in rendered.replace(LINE_BREAK, "\n.br\n").split("\n"):
            if line:
                self.emit(line if line == ".br" else line_safe(line))

    def code(self, lines):
        while lines and not lines[-1].strip():
            lines.pop()
        self.emit(".PP", ".RS %d" % BLOCK_INDENT, ".nf")
        for line in lines:
            self.emit(line_safe(literal(line)))
        self.emit(".fi", ".RE")

    def table(self, rows):
        header, body = rows[0], rows[2:]
        for row in body:
            cells = row + [""] * (len(header) - len(row))
            self.emit(".TP")
            self.emit(line_safe(self.inline.render(cells[0])) or "\\&")
            for i, cell in enumerate(cells[1:], start=1):
                if not cell:
                    continue
                if i > 1:
                    self.emit(".br")
                    if header[i]:
                        cell = "*" + header[i] + ":* " + cell
                self.emit(line_safe(self.inline.render(cell)))

    def list_items(self, items, ordered):
        for number, body in items:
            mark = "%s." % number if ordered else "\\(bu"
            self.emit(".IP %s %d" % (mark, BLOCK_INDENT))
            # Further paragraphs of an item keep its indentation.
            self.blocks(body, nested=True, paragraph='.IP "" %d' % BLOCK_INDENT)

    @staticmethod
    def item_body(lines, i, indent):
        """The lines of a list item after its first: indented lines, lazy
        continuations of its text, and blank lines followed by indented
        ones. Returns them without the item's indentation, and where the
        item ends."""
        body = []
        while i < len(lines):
            line = lines[i]
            if not line.strip():
                k = i
                while k < len(lines) and not lines[k].strip():
                    k += 1
                if k == len(lines) or not lines[k].startswith(" "):
                    break
                body.extend([""] * (k - i))
                i = k
                continue
            if line.startswith(" "):
                body.append(line[indent:] if not line[:indent].strip() else line.lstrip())
            elif body and not body[-1].strip() or BULLET.match(line) or ORDERED.match(line):
                break
            elif HEADING.match(line) or FENCE.match(line):
                break
            else:
                body.append(line)  # a lazy continuation of the text
            i += 1
        return body, i

    def blocks(self, lines, nested=False, paragraph=".PP"):
        i = 0
        first = True
        while i < len(lines):
            line = lines[i]
            if not line.strip():
                i += 1
                continue
            heading = HEADING.match(line)
            fence = FENCE.match(line)
            if heading and not nested:
                level, title = len(heading.group(1)), heading.group(2)
                if level == 1:
                    pass  # the page's title comes from the title block
                elif level == 2:
                    self.emit('.SH "%s"' % self.inline.render(title).upper().replace('"', "'"))
                else:
                    self.emit('.SS "%s"' % self.inline.render(title).replace('"', "'"))
                i += 1
                first = True
                continue
            if fence:
                mark = fence.group(1)
                j = i + 1
                while j < len(lines) and not lines[j].strip().startswith(mark):
                    j += 1
                self.code(lines[i + 1 : j])
                i = j + 1
                continue
            if line.startswith(CODE_INDENT):
                j = i
                while j < len(lines) and (lines[j].startswith(CODE_INDENT) or not lines[j].strip()):
                    j += 1
                self.code([l[len(CODE_INDENT) :] for l in lines[i:j]])
                i = j
                continue
            if "|" in line and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]):
                j = i
                while j < len(lines) and "|" in lines[j] and lines[j].strip():
                    j += 1
                self.table([split_row(l) for l in lines[i:j]])
                i = j
                continue
            item = BULLET.match(line) or ORDERED.match(line)
            if item:
                ordered = item.re is ORDERED
                items = []
                while i < len(lines):
                    item = (ORDERED if ordered else BULLET).match(lines[i])
                    if not item:
                        break
                    indent = len(item.group(1)) + len(item.group(2)) + 1
                    body, i = self.item_body(lines, i + 1, indent)
                    items.append((item.group(2), [item.group(3)] + body))
                    # Blank lines between two items of one list.
                    k = i
                    while k < len(lines) and not lines[k].strip():
                        k += 1
                    if k < len(lines) and (ORDERED if ordered else BULLET).match(lines[k]):
                        i = k
                self.list_items(items, ordered)
                first = False
                continue
            if line.lstrip().startswith(">"):
                j = i
                while j < len(lines) and lines[j].lstrip().startswith(">"):
                    j += 1
                self.emit(".PP", ".RS %d" % BLOCK_INDENT)
                self.blocks([re.sub(r"^\s*>\s?", "", l) for l in lines[i:j]], nested=True)
                self.emit(".RE")
                i = j
                continue
            # A paragraph runs to a blank line or to the start of another block.
            j = i + 1
            while j < len(lines) and lines[j].strip():
                nxt = lines[j]
                if HEADING.match(nxt) or FENCE.match(nxt) or BULLET.match(nxt) or ORDERED.match(nxt):
                    break
                j += 1
            if not (nested and first):
                self.emit(paragraph)
            self.text(lines[i:j])
            i = j
            first = False


def convert(markdown, args):
    lines = markdown.expandtabs(4).split("\n")
    inline = Inline(args.doc_dir)
    conv = Converter(inline)
    # The body before the first "## " heading describes the program, unless
    # the document describes it in a section of its own.
    start = next((k for k, l in enumerate(lines) if l.startswith("## ")), len(lines))
    if not any(re.match(r"^##\s+Description\s*$", l, re.I) for l in lines):
        head = [l for l in lines[:start] if not re.match(r"^#\s", l)]
        conv.emit('.SH "DESCRIPTION"')
        conv.blocks(head)
    conv.blocks(lines[start:])
    title = [
        '.\\" Generated by md2man.py from %s; edit that file instead.' % args.input.split("/")[-1],
        '.TH "%s" "%s" "%s" "%s" "%s"'
        % (escape(args.name.upper()), args.section, escape(args.date), escape(args.source), escape(args.manual)),
        ".SH NAME",
        "%s \\- %s" % (literal(args.name), escape(args.summary)),
    ]
    # Two paragraph requests in a row (a heading followed by a list) collapse to one.
    body = []
    for line in conv.out:
        if line == ".PP" and body and (body[-1] == ".PP" or body[-1].startswith((".SH", ".SS"))):
            continue
        body.append(line)
    return "\n".join(title + body) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Markdown document to manual page")
    parser.add_argument("--name", required=True)
    parser.add_argument("--section", required=True)
    parser.add_argument("--summary", required=True, help="the NAME line's text after the dash")
    parser.add_argument("--date", default="")
    parser.add_argument("--source", default="")
    parser.add_argument("--manual", default="")
    parser.add_argument("--doc-dir", default="", help="where the documents of docs/ are installed")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, encoding="utf-8") as f:
        page = convert(f.read(), args).encode("utf-8")
    if args.output.endswith(".gz"):
        # mtime 0 and no file name keep the bytes the same on every build.
        with open(args.output, "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
                f.write(page)
    elif args.output == "-":
        sys.stdout.buffer.write(page)
    else:
        with open(args.output, "wb") as f:
            f.write(page)


if __name__ == "__main__":
    main()
