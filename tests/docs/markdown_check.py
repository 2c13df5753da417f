#!/usr/bin/python3
"""Checks the project's Markdown files as a renderer shows them.

    markdown_check.py SOURCE_DIR [FILE.md...]

Without FILE arguments it checks README.md, doc/*.md and examples/*/README.md
below SOURCE_DIR, and also that README.md links every page under doc/. Each
file is rendered with cmark (CommonMark, with source positions), and the
check fails on:

  - a code block that is not a fenced block closed by its own fence: an
    unclosed fence runs to the end of the file, and a fence closed only by
    the end of its list item, or an indented block, is a fault of the same
    kind (the symptom is a heading such as "## Benchmarks" shown as text);
  - a line that reads as a heading ("## Title") outside code that the
    renderer did not make a heading;
  - a relative link or image whose file does not exist, or whose "#anchor"
    names no heading of the target (GitHub's anchors: lower case, spaces to
    hyphens, punctuation dropped);
  - a repository path in backticks (`examples/nginx/site.lua`; the first
    part names an entry at the top of the source tree) that does not exist.
    Upper-case parts (NAME, DIR) stand for any name.

Relative links and paths in backticks are taken from the file's own
directory first, then (paths in backticks only) from the top of the tree.
Exit status 0 when every file passes, 1 otherwise, 77 (skipped) without
cmark; each fault is printed as
FILE:LINE: message.
"""

import glob
import html
import html.parser
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

FENCE_OPEN = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
HEADING_LINE = re.compile(r"^ {0,3}#{1,6}(?:[ \t]|$)")
PLACEHOLDER = re.compile(r"^[A-Z][A-Z0-9_]*$")
PATH_TOKEN = re.compile(r"^\.?/?[\w.@*+-]+(?:/[\w.@*+-]*)+$")


def render(path):
    with open(path, "rb") as f:
        source = f.read()
    out = subprocess.run(["cmark", "--sourcepos"], input=source, capture_output=True, check=True)
    return source.decode("utf-8").split("\n"), out.stdout.decode("utf-8")


def slug(text):
    """GitHub's anchor for a heading's text."""
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Blocks(html.parser.HTMLParser):
    """Collects code blocks, headings, links and inline code, with lines."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.pres = []        # (first line, last line, code text)
        self.headings = {}    # first line -> anchor
        self.anchors = set()
        self.links = []       # (line, href)
        self.codes = []       # (line, text) of inline code
        self.block_line = 0   # line of the innermost block with a source position
        self.in_pre = None
        self.in_heading = None
        self.in_code = False
        self.text = []        # of the open <pre> or heading
        self.code_text = []   # of the open inline <code>

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        pos = attrs.get("data-sourcepos")
        if pos:
            start, end = pos.split("-")
            self.block_line = int(start.split(":")[0])
            end_line = int(end.split(":")[0])
        if tag == "pre":
            self.in_pre = (self.block_line, end_line)
            self.text = []
        elif re.fullmatch(r"h[1-6]", tag):
            self.in_heading = self.block_line
            self.text = []
        elif tag == "code" and self.in_pre is None:
            self.in_code = True
            self.code_text = []
        elif tag == "a" and attrs.get("href") is not None:
            self.links.append((self.block_line, attrs["href"]))
        elif tag == "img" and attrs.get("src") is not None:
            self.links.append((self.block_line, attrs["src"]))

    def handle_endtag(self, tag):
        if tag == "pre" and self.in_pre is not None:
            self.pres.append((*self.in_pre, "".join(self.text)))
            self.in_pre = None
        elif re.fullmatch(r"h[1-6]", tag) and self.in_heading is not None:
            anchor = slug("".join(self.text))
            self.headings[self.in_heading] = anchor
            # GitHub numbers repeated anchors: x, x-1, x-2, ...
            n, unique = 0, anchor
            while unique in self.anchors:
                n += 1
                unique = f"{anchor}-{n}"
            self.anchors.add(unique)
            self.in_heading = None
        elif tag == "code" and self.in_code:
            self.codes.append((self.block_line, "".join(self.code_text)))
            self.in_code = False

    def handle_data(self, data):
        if self.in_pre is not None or self.in_heading is not None:
            self.text.append(data)
        if self.in_code:
            self.code_text.append(data)


_parsed = {}


def parse(path):
    if path not in _parsed:
        lines, out = render(path)
        blocks = Blocks()
        blocks.feed(out)
        blocks.close()
        _parsed[path] = (lines, blocks)
    return _parsed[path]


def closed_fence(lines, first, last):
    """Whether lines first..last (1-based) are a fence and its own closer."""
    m = FENCE_OPEN.match(lines[first - 1].lstrip())
    if not m or last <= first or last > len(lines):
        return False
    mark = m.group(2)
    if mark[0] == "`" and "`" in m.group(3):
        return False
    closer = re.match(r"^(" + re.escape(mark[0]) + r"{3,})[ \t]*$", lines[last - 1].lstrip())
    return bool(closer) and len(closer.group(1)) >= len(mark)


def resolve_token(root, here, token):
    """The existing path a backticked repository path names, or None."""
    token = token.rstrip(".,;:)")
    parts = [p for p in token.split("/") if p not in ("", ".")]
    if not parts:
        return True
    pattern = "/".join("*" if PLACEHOLDER.match(p) else p for p in parts)
    for base in (here, root):
        if glob.glob(os.path.join(base, pattern)) or os.path.lexists(os.path.join(base, token)):
            return True
    return False


def check(root, path, top_entries):
    faults = []
    rel = os.path.relpath(path, root)
    lines, blocks = parse(path)
    here = os.path.dirname(path)

    in_code = set()
    for first, last, text in blocks.pres:
        in_code.update(range(first, last + 1))
        if not closed_fence(lines, first, last):
            if first > len(lines) or not FENCE_OPEN.match(lines[first - 1].lstrip()):
                what = "a code block that is not a closed fence"
            elif last >= len(lines) - (lines[-1] == ""):
                what = "a fence that is never closed"
            else:
                what = "a fence that ends without its closing fence"
            faults.append(f"{rel}:{first}: {what} (rendered as code up to line {last})")
            for n, line in enumerate(text.split("\n")):
                if HEADING_LINE.match(line):
                    faults.append(f"{rel}:{first}: heading shown as text inside that code block: {line.strip()}")
    for n, line in enumerate(lines, 1):
        if n not in in_code and HEADING_LINE.match(line) and n not in blocks.headings:
            faults.append(f"{rel}:{n}: reads as a heading but is not rendered as one: {line.strip()}")

    for line, href in blocks.links:
        url = urllib.parse.urlsplit(href)
        if url.scheme or url.netloc or href.startswith("//"):
            continue
        target = os.path.normpath(os.path.join(here, urllib.parse.unquote(url.path))) if url.path else path
        if not os.path.exists(target):
            faults.append(f"{rel}:{line}: link to a file that does not exist: {href}")
            continue
        if url.fragment and target.endswith(".md"):
            if url.fragment not in parse(target)[1].anchors:
                faults.append(f"{rel}:{line}: link to an anchor that {os.path.relpath(target, root)} "
                              f"does not have: {href}")

    for line, code in blocks.codes:
        for token in code.split():
            if not PATH_TOKEN.match(token):
                continue
            first_part = token.lstrip("./").split("/")[0]
            if first_part not in top_entries:
                continue
            if not resolve_token(root, here, token):
                faults.append(f"{rel}:{line}: repository path that does not exist: {token}")
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if shutil.which("cmark") is None:
        print("SKIP: cmark not installed (scripts/setup-deps installs it)")
        return 77
    root = os.path.abspath(argv[1])
    top_entries = {e for e in os.listdir(root) if not e.startswith(".") and not e.startswith("build")
                   and e != "mnt"}
    files = [os.path.abspath(f) for f in argv[2:]]
    whole_tree = not files
    if whole_tree:
        files = [os.path.join(root, "README.md")]
        files += sorted(glob.glob(os.path.join(root, "doc", "*.md")))
        files += sorted(glob.glob(os.path.join(root, "examples", "*", "README.md")))

    faults = []
    for f in files:
        faults += check(root, f, top_entries)
    if whole_tree:
        readme = os.path.join(root, "README.md")
        linked = set()
        for _, href in parse(readme)[1].links:
            url = urllib.parse.urlsplit(href)
            if not url.scheme and url.path:
                linked.add(os.path.normpath(os.path.join(root, url.path)))
        for page in sorted(glob.glob(os.path.join(root, "doc", "*.md"))):
            if page not in linked:
                faults.append(f"README.md: does not link the page {os.path.relpath(page, root)}")

    for fault in faults:
        print(fault)
    print(f"{len(files)} Markdown files checked, {len(faults)} faults", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
