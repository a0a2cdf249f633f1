#!/usr/bin/env python3
"""Keeps README.md and docs/**/*.md honest against the tree they describe.

From every code block (indented or fenced) and every inline code span it
takes the scripts, programs and paths it names and checks that they exist:
files under tools/, bench/, tests/, docs/, fuzz/, debian/ and src/, build/X
for the executables CMakeLists.txt defines, and the targets of `make X` in
the Makefile. In code blocks it also checks every `kiv` command line (its
options, and the configuration keywords it passes) and every long option
given to one of our scripts. Every block of configuration lines is run
through `kiv --verify-config` with its paths moved into a scratch
directory. Every relative link and anchor must lead to a file and heading,
and so must the README anchor the SOCKS port's refusal page points at.

Usage: docs_check.py KIV SOURCE_DIR. It starts no network.
"""
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

KIV, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])

# Pages that other work, landing in parallel, writes. A link to one of them
# is accepted while it is missing; once it exists it must leave this set, so
# that the set cannot hide a page that went away.
PENDING = set()

PATH_ROOTS = ("tools", "bench", "tests", "docs", "fuzz", "debian", "src")
PATH_RE = re.compile(r"(?<![\w./$-])((?:%s)/[\w.+-]+(?:/[\w.+<>-]+)*/?)" % "|".join(PATH_ROOTS))
BUILD_RE = re.compile(r"(?<![\w./$-])build/([\w.-]+)")
MAKE_RE = re.compile(r"(?:^|[\s;&|(`])make\s+([a-z][\w-]*)")
LINK_RE = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
CONFIG_LINE_RE = re.compile(r"^[A-Z][A-Za-z]+\s+\S")
SHELL_FENCES = ("", "sh", "bash", "shell", "console")

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")
    print(f"FAIL: {where}: {message}")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def slug(heading):
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def parse(text):
    """Splits a page into its code blocks (line number, fence info, lines)
    and its prose lines (line number, text)."""
    blocks, prose = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^\s*(```+|~~~+)\s*(\S*)", line)
        if fence:
            start, info, body = i + 1, fence.group(2), []
            i += 1
            while i < len(lines) and not lines[i].lstrip().startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            blocks.append((start, info, body))
            i += 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start, body = i + 1, []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            blocks.append((start, "", body))
            continue
        prose.append((i + 1, line))
        i += 1
    return blocks, prose


def cmake_targets():
    return set(re.findall(r"add_executable\((\w+)", read(os.path.join(SRC, "CMakeLists.txt"))))


def make_targets():
    return set(re.findall(r"^([\w-]+):", read(os.path.join(SRC, "Makefile")), re.M))


def config_keywords():
    return set(re.findall(r'VAR\("(\w+)"', read(os.path.join(SRC, "src/or/config.cpp"))))


def kiv_sources():
    return "".join(read(p) for p in glob.glob(os.path.join(SRC, "src/or/*.cpp")))


TARGETS, MAKE_TARGETS, KEYWORDS = cmake_targets(), make_targets(), config_keywords()
KEYWORDS_LOWER = {k.lower(): k for k in KEYWORDS}
KIV_SOURCES = kiv_sources()


def check_names(where, text):
    """The paths, build outputs and make targets a command or span names."""
    for path in PATH_RE.findall(text):
        path = path.rstrip(".,:")
        # A placeholder (NAME, <arch>) stands for what the reader fills in:
        # the part before it must exist.
        parts = re.split(r"/(?:[A-Z][A-Z_]*[A-Z]|<[^>]*>)(?:/|$)", path)[0]
        if not os.path.exists(os.path.join(SRC, parts)) and parts not in PENDING:
            fail(where, f"names {path}, which is not in the tree")
    for name in BUILD_RE.findall(text):
        if name not in TARGETS:
            fail(where, f"names build/{name}, which CMakeLists.txt does not build")
    for target in MAKE_RE.findall(text):
        if target not in MAKE_TARGETS:
            fail(where, f"runs make {target}, which the Makefile does not have")


def tokens(line):
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        return list(lexer)
    except ValueError:
        return line.split()


def script_texts(script):
    """The script and its siblings of the same name (a shim and the program
    it runs) and that program's package (tools/kiv-testnet's is
    tools/kivtestnet), where its options are spelled out."""
    stem = os.path.splitext(os.path.join(SRC, script))[0]
    package = os.path.join(os.path.dirname(stem), os.path.basename(stem).replace("-", ""))
    paths = glob.glob(stem + "*") + glob.glob(os.path.join(package, "*.py"))
    return "".join(read(p) for p in paths if os.path.isfile(p))


def check_kiv_args(where, args):
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-f":
            i += 2
            continue
        word = arg.lstrip("-")
        if word.lower() in KEYWORDS_LOWER:
            i += 2  # a keyword and its value
            continue
        if arg.startswith("-"):
            if f'"{arg}"' not in KIV_SOURCES:
                fail(where, f"gives kiv {arg}, which kiv does not take")
        elif re.match(r"^[A-Z][A-Za-z]+$", arg):
            fail(where, f"gives kiv the keyword {arg}, which is not in its options table")
        i += 1


def check_command(where, line):
    line = re.sub(r"(^|\s)#.*$", "", line)
    check_names(where, line)
    words = tokens(line)
    for i, word in enumerate(words):
        if word in (";", "&&", "|", "&", "||"):
            continue
        args = []
        for w in words[i + 1:]:
            if w in (";", "&&", "|", "&", "||"):
                break
            args.append(w)
        if word == "kiv" or word.endswith("/kiv"):
            check_kiv_args(where, args)
        elif re.match(r"^(tools|bench)/[\w.-]+$", word) and os.path.isfile(os.path.join(SRC, word)):
            text = script_texts(word)
            for opt in (a.split("=")[0] for a in args if a.startswith("--")):
                if opt not in text:
                    fail(where, f"gives {word} {opt}, which it does not take")


def check_config(where, lines, scratch):
    """Runs a block of configuration lines through kiv --verify-config, every
    absolute path moved under a scratch directory."""
    root = tempfile.mkdtemp(dir=scratch)
    out = []
    for line in lines:
        def move(m):
            path = root + m.group(0)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            return path
        out.append(re.sub(r"(?<=\s)/\S+", move, line))
    conf = os.path.join(root, "kivrc")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    run = subprocess.run([KIV, "--verify-config", "-f", conf], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        fail(where, "kiv --verify-config refuses this configuration:\n" + run.stdout + run.stderr)
    return 1


HEADINGS = {}


def heading_slugs(path):
    if path not in HEADINGS:
        _, prose = parse(read(path))
        HEADINGS[path] = {slug(line.lstrip("#")) for _, line in prose if re.match(r"^#{1,6} ", line)}
    return HEADINGS[path]


def check_link(where, page, target):
    if re.match(r"^[a-z]+:", target):
        return
    path, _, anchor = target.partition("#")
    full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    rel = os.path.relpath(full, SRC)
    if not os.path.exists(full):
        if rel not in PENDING:
            fail(where, f"links to {target}, which does not exist")
        return
    if anchor and full.endswith(".md") and anchor not in heading_slugs(full):
        fail(where, f"links to {target}, but {rel} has no such heading")


def main():
    for path in PENDING:
        if os.path.exists(os.path.join(SRC, path)):
            fail("tests/e2e/docs_check.py", f"{path} now exists: take it out of PENDING")
    pages = [os.path.join(SRC, "README.md")]
    pages += sorted(glob.glob(os.path.join(SRC, "docs", "**", "*.md"), recursive=True))
    counts = {"commands": 0, "configurations": 0, "links": 0}
    with tempfile.TemporaryDirectory(prefix="kiv-docs-") as scratch:
        for page in pages:
            name = os.path.relpath(page, SRC)
            blocks, prose = parse(read(page))
            for start, info, body in blocks:
                if info not in SHELL_FENCES:
                    continue
                lines = [l for l in body if l.strip() and not l.lstrip().startswith("#")]
                if lines and all(CONFIG_LINE_RE.match(l) for l in lines):
                    counts["configurations"] += check_config(f"{name}:{start}", body, scratch)
                    continue
                for n, line in enumerate(body):
                    if line.strip():
                        counts["commands"] += 1
                        check_command(f"{name}:{start + n}", line)
            for n, line in prose:
                for span in re.findall(r"`([^`]+)`", line):
                    check_names(f"{name}:{n}", span)
                for target in LINK_RE.findall(re.sub(r"`[^`]*`", "", line)):
                    counts["links"] += 1
                    check_link(f"{name}:{n}", page, target)
    # The SOCKS port's refusal page sends a browser user to the README.
    for anchor in set(re.findall(r'"README\.md#([\w-]+)"', KIV_SOURCES)):
        check_link("src/or (refusal page)", os.path.join(SRC, "README.md"), "#" + anchor)
    print(f"{len(pages)} pages: {counts['commands']} command lines, "
          f"{counts['configurations']} configuration examples, {counts['links']} links checked")
    if failures:
        print(f"{len(failures)} problems")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
