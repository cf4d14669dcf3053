#!/usr/bin/env python3
"""Checks the documentation pages: README.md and docs/*.md.

- Every relative link resolves to a file or folder of the checkout, and its
  #anchor, if any, to a heading of the page it names (GitHub's anchors).
- Every --flag the pages show for korvane-metrics is one that the program's
  own --help lists: on a line of a code block, or in a code span, that names
  korvane-metrics (or its ARGS= and args: settings), every flag must be the
  program's; anywhere else a flag must be the program's or one of the few
  flags of other commands the pages show (OTHER_FLAGS), so that a mistyped
  or removed flag cannot hide.
- Every flag --help lists is shown in docs/korvane-metrics.md.
- The manual page packaging/man/korvane-metrics.1 describes under OPTIONS
  exactly the flags --help lists, and names the same duration units.

Usage: check_docs.py ROOT PROGRAM   (PROGRAM: korvane-metrics, run as
PROGRAM --help, which loads no NVML). Exits 1 naming page, line and fault.
"""
import pathlib
import re
import subprocess
import sys

# Flags of commands other than korvane-metrics that the pages show.
OTHER_FLAGS = {
    "--quick": "tools/test, bench/run",
    "--live": "tools/demo",
    "--seconds": "tools/demo --live",
    "--png": "tools/demo --live",
    "--rounds": "bench/run",
    "--build-dir": "bench/run",
    "--poll-curve": "bench/run",
    "--health": "bench/run",
    "--polls": "bench_poll_run",
    "--every": "bench_poll_run",
    "--before": "bench/run",
    "--mark": "bench_poll_run",
    "--serving": "bench/run",
    "--compressed": "curl",
    "--serving-cpus": "bench/run",
    "--collector.disable-defaults": "node_exporter",
    "--collector.textfile": "node_exporter",
    "--preset": "cmake, ctest",
    "--build": "cmake",
    "--target": "cmake",
    "--pid": "docker run, podman run",
    "--runtime": "podman run",
    "--ulimit": "podman run",
    "--network": "podman run",
    "--read-only": "podman run",
    "--cap-drop": "podman run",
    "--security-opt": "podman run",
    "--user": "podman run",
    "--strip-components": "tar",
    "--exclude": "tar",
    "--now": "systemctl enable",
    "--purge": "dpkg",
    "--root": "dpkg",
    "--force-script-chrootless": "dpkg",
    "--add-architecture": "dpkg",
    "--all": "podman manifest push",
    "--collector.textfile.directories": "windows_exporter",
    "--collector.textfile.directory": "windows_exporter",
    "--config.file": "windows_exporter",
    "--pipe": "bench/timer.cpp",
    "--sessions": "bench/idle.cpp",
    "--gtest_also_run_disabled_tests": "GoogleTest's test programs",
    "--check": "tools/lib/prometheus_rule.py",
}

FLAG = re.compile(r"(?<![\w/.\\-])--[A-Za-z][\w.-]*")
SHORT_FLAG = re.compile(r"(?<![\w/.\\-])-[A-Za-z](?![\w-])")
MENTION = re.compile(r"(?<![\w.-])korvane-metrics(?:\.exe)?(?![\w.-])|\bARGS=|^\s*args:|\bargs: \[")
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")

faults = []


def fault(page, line, text):
    faults.append((page, line, text))


def clean_flag(flag):
    return flag.rstrip(".-")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Page:
    def __init__(self, root, path):
        self.path = path
        self.name = str(path.relative_to(root))
        self.lines = path.read_text(encoding="utf-8").split("\n")
        self.code_lines = []  # (line number, text) inside fenced blocks
        self.paragraphs = []  # (first line number, text) outside them
        self.anchors = set()
        counts = {}
        fenced = False
        paragraph = []
        start = 0

        def close():
            nonlocal paragraph
            if paragraph:
                self.paragraphs.append((start, "\n".join(paragraph)))
            paragraph = []

        for number, line in enumerate(self.lines, 1):
            if FENCE.match(line):
                close()
                fenced = not fenced
                continue
            if fenced:
                self.code_lines.append((number, line))
                continue
            heading = HEADING.match(line)
            if heading:
                close()
                base = slug(heading.group(2))
                n = counts.get(base, 0)
                counts[base] = n + 1
                self.anchors.add(base if n == 0 else f"{base}-{n}")
            if line.strip() == "" or heading:
                close()
                continue
            if not paragraph:
                start = number
            paragraph.append(line)
        close()


def line_of(first, text, offset):
    return first + text.count("\n", 0, offset)


def check_links(page, pages, root):
    for first, text in page.paragraphs:
        spans = [m.span() for m in CODE_SPAN.finditer(text)]
        for m in LINK.finditer(text):
            if any(a <= m.start() < b for a, b in spans):
                continue
            target = m.group(2)
            line = line_of(first, text, m.start())
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto:
            path, _, anchor = target.partition("#")
            if path:
                resolved = (page.path.parent / path).resolve()
                if not resolved.exists():
                    fault(page.name, line, f"link to {target}: {path} does not exist")
                    continue
                if not resolved.is_relative_to(root):
                    fault(page.name, line, f"link to {target}: outside the checkout")
                    continue
            else:
                resolved = page.path.resolve()
            if anchor:
                other = pages.get(resolved)
                if other is None:
                    if resolved.suffix == ".md" and resolved.is_file():
                        other = Page(root, resolved)
                    else:
                        fault(page.name, line, f"link to {target}: an anchor into a page that is not Markdown")
                        continue
                if anchor not in other.anchors:
                    fault(page.name, line, f"link to {target}: no heading of {other.name} has the anchor #{anchor}")


def segments(page):
    """(line number, text, in code) for every piece of the page whose flags
    are checked: each line of a code block, each code span, and the prose
    outside code spans line by line."""
    for number, line in page.code_lines:
        yield number, line, True
    for first, text in page.paragraphs:
        for m in CODE_SPAN.finditer(text):
            yield line_of(first, text, m.start(2)), m.group(2), True
        blanked = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for i, line in enumerate(blanked.split("\n")):
            yield first + i, line, False


def check_flags(page, help_flags):
    for number, text, in_code in segments(page):
        # What follows a mention of korvane-metrics in code is its command
        # line: "korvane-metrics --textfile", ARGS="--textfile ...".
        mention = MENTION.search(text) if in_code else None
        program_from = mention.end() if mention else len(text) + 1
        for m in FLAG.finditer(text):
            flag = clean_flag(m.group(0))
            line = line_of(number, text, m.start())
            if flag in help_flags:
                continue
            if m.start() >= program_from:
                fault(page.name, line,
                      f"{flag} is shown for korvane-metrics, but korvane-metrics --help does not list it")
            elif flag not in OTHER_FLAGS:
                fault(page.name, line,
                      f"{flag} is not a flag of korvane-metrics (its --help does not list it) "
                      f"nor one of the other commands' flags in {pathlib.Path(__file__).name}")
        for m in SHORT_FLAG.finditer(text):
            if m.start() >= program_from and m.group(0) not in help_flags:
                fault(page.name, line_of(number, text, m.start()),
                      f"{m.group(0)} is shown for korvane-metrics, but korvane-metrics --help does not list it")


def shown_flags(path):
    text = path.read_text(encoding="utf-8")
    return {clean_flag(m.group(0)) for m in FLAG.finditer(text)} | set(SHORT_FLAG.findall(text))


MAN_FONT = re.compile(r"^\.(B|I|R|BI|BR|IB|IR|RB|RI)(?:\s+(.*))?$")
MAN_ARG = re.compile(r'"([^"]*)"|(\S+)')
MAN_PAGE = "packaging/man/korvane-metrics.1"


def man_text(path):
    """The manual page as plain text, one line per source line: the font
    macros' arguments joined as troff sets them (no space between
    alternating fonts), the escapes for '-' and fonts undone."""
    lines = []
    for line in path.read_text(encoding="utf-8").split("\n"):
        font = MAN_FONT.match(line)
        if font:
            args = [m.group(1) if m.group(1) is not None else m.group(2)
                    for m in MAN_ARG.finditer(font.group(2) or "")]
            line = ("" if len(font.group(1)) == 2 else " ").join(args)
        elif (line.startswith(".") or line.startswith("'")) and not line.startswith(".SH"):
            line = ""  # .TP, .PP, .br and the like: no text
        line = line.replace("\\-", "-").replace("\\(em", "--")
        line = re.sub(r"\\f[BIRP]", "", line)
        lines.append(line)
    return lines


def man_sections(lines):
    """{section name: its lines} of a manual page."""
    sections, name = {}, ""
    for line in lines:
        if line.startswith(".SH"):
            name = line[3:].strip().strip('"')
            sections[name] = []
        else:
            sections.setdefault(name, []).append(line)
    return sections


DURATION_UNIT = re.compile(r"(?<![\w.])(ms|[ywdhms])(?![\w])")


def duration_units(text):
    """The units a text's list of duration units names: from its sentence
    that lists them ("out of d, h, m, s and ms", "with ms, s or m")."""
    m = re.search(r"(?:out of|with)\s+((?:(?:ms|[ywdhms])(?:,\s*|\s+and\s+|\s+or\s+))+"
                  r"(?:ms|[ywdhms]))\b", text)
    return set(DURATION_UNIT.findall(m.group(1))) if m else set()


def check_man_page(root, help_text, help_flags):
    page = root / MAN_PAGE
    sections = man_sections(man_text(page))
    options = " ".join(sections.get("OPTIONS", []))
    listed = {clean_flag(f) for f in FLAG.findall(options)} | set(SHORT_FLAG.findall(options))
    for flag in sorted(help_flags - listed):
        fault(MAN_PAGE, 1, f"{flag} is listed by korvane-metrics --help but not under OPTIONS")
    for flag in sorted(listed - help_flags):
        fault(MAN_PAGE, 1, f"{flag} is under OPTIONS but korvane-metrics --help does not list it")
    wanted = duration_units(" ".join(help_text.split()))
    if not wanted:
        fault(MAN_PAGE, 1, "korvane-metrics --help names no duration units (out of ...)")
    described = " ".join(" ".join(sections.get("DESCRIPTION", [])).split())
    given = duration_units(described)
    if given != wanted:
        fault(MAN_PAGE, 1, f"durations take the units {', '.join(sorted(given)) or 'none'} by the page, "
              f"{', '.join(sorted(wanted))} by --help")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_docs.py ROOT PROGRAM")
    root = pathlib.Path(sys.argv[1]).resolve()
    program = sys.argv[2]
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"{program} --help exited {run.returncode}")
    help_flags = {clean_flag(f) for f in FLAG.findall(run.stdout)} | set(SHORT_FLAG.findall(run.stdout))
    if "--help" not in help_flags or "--textfile" not in help_flags:
        sys.exit(f"{program} --help lists no --help and no --textfile: not korvane-metrics' usage")

    files = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    pages = {f.resolve(): Page(root, f) for f in files}
    for page in pages.values():
        check_links(page, pages, root)
        check_flags(page, help_flags)

    documented = shown_flags(root / "docs" / "korvane-metrics.md")
    for flag in sorted(help_flags - documented):
        fault("docs/korvane-metrics.md", 1,
              f"{flag} is listed by korvane-metrics --help but not shown on the page")

    check_man_page(root, run.stdout, help_flags)

    for page, line, text in sorted(faults):
        print(f"{page}:{line}: {text}", file=sys.stderr)
    if faults:
        print(f"docs: {len(faults)} fault(s) in the pages", file=sys.stderr)
        sys.exit(1)
    print(f"docs: {len(pages)} pages: every link and anchor resolves, every korvane-metrics flag is "
          f"its own ({len(help_flags)} in its --help, each documented, and each in {MAN_PAGE})")


if __name__ == "__main__":
    main()
