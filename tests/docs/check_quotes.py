#!/usr/bin/env python3
"""The guides quote the tools: every option and every message they quote must
exist in the tool they are quoted for, so that the texts cannot drift from
what the programs do.

- Sections: a heading that names a tool (corvane-capture, INDI, corvane-alpaca
  or Alpaca) makes what follows it, down to the next heading of its level or
  above, that tool's own; a manual page belongs to the tool it is named after.
  Everything else belongs to every tool.
- Options: each `--name` in a tool's section must be an option of that tool
  (its --help output); elsewhere, of one of the tools. A few options of other
  programs the guides show are listed below.
- Messages: each double-quoted text of four words or more in the prose (a
  quote may run over lines; code spans are left out) is a message a tool
  prints. It is cut at "..." (an elision) and at the values a message fills in
  (addresses, numbers, paths, quoted values, words in capitals such as N or
  FILE); every piece of three words or more (of two, when the quote has no
  longer one) must be printed by the section's tool: it stands in a string
  literal of that tool's sources (its own folder and host/) or in its --help
  output, or is made of literals the way a message is put together (the end
  of one, whole ones, the start of another).
- Lines of a code block that begin with a tool's name and a colon
  ("corvane-capture: ...") or with an INDI log level ("[ERROR] ...") show
  that tool's messages and are checked the same way.

usage: check_quotes.py [--document FILE]... SOURCE_DIR TOOL [TOOL...]
"""
import argparse
import pathlib
import re
import subprocess
import sys

# Options of programs that are not ours, as the guides use them.
OTHER_PROGRAMS_OPTIONS = {
    "--preset",  # cmake, ctest
    "--build",  # cmake
    "--target",  # cmake
    "--config",  # cpack (and corvane-capture's own)
    "--reinstall",  # apt-get
    "--fail-on",  # lintian
    "--add-architecture",  # dpkg
    "--no-install-recommends",  # apt-get
    "--output-on-failure",  # ctest
    "--compile-no-warning-as-error",  # cmake
    "--no-plots",  # solve-field (astrometry.net)
    "--radius",  # solve-field
    "--scale-units",  # solve-field
    "--scale-low",  # solve-field
    "--scale-high",  # solve-field
}

# Each tool's own folder; host/ is what every tool shares.
TOOL_FOLDERS = {
    "corvane-capture": ["capture", "host"],
    "indi_corvane_ccd": ["indi", "host"],
    "corvane-alpaca": ["alpaca", "host"],
}
# Words of a heading that make its section a tool's own, first match wins.
HEADING_TOOLS = [
    ("corvane-capture", "corvane-capture"),
    ("corvane-alpaca", "corvane-alpaca"),
    ("INDI", "indi_corvane_ccd"),
    ("Alpaca", "corvane-alpaca"),
]
# Lines of a code block that show a tool's messages.
MESSAGE_LINE_PREFIXES = [
    ("corvane-capture: ", "corvane-capture"),
    ("corvane-alpaca: ", "corvane-alpaca"),
    ("[ERROR] ", "indi_corvane_ccd"),
    ("[WARNING] ", "indi_corvane_ccd"),
    ("[INFO] ", "indi_corvane_ccd"),
]
EVERY_TOOL = None

SOURCE_FOLDERS = ["capture", "host", "indi", "alpaca", "sim", "plugin", "backends", "scripts", "packaging"]
SOURCE_SUFFIXES = {".cpp", ".h", ".in", ".sh", ".nsi", ".py"}

STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ADJACENT_LITERALS = re.compile(r'"\s*\n\s*"')
FENCE = re.compile(r"^\s*```")
HEADING = re.compile(r"^(#{1,6}) (.*)")
CODE_SPAN = re.compile(r"`[^`]*`")
QUOTE = re.compile(r'"([^"]+)"')
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*)")
# What a message fills in: hexadecimal addresses, numbers with units or not,
# paths and file names, quoted values, and words in capitals (placeholders
# such as N, and names such as FIFO or CCD_FRAME that a message is given).
VALUE = re.compile(
    r"0x[0-9A-Fa-f]+|-?\d+(?:\.\d+)?(?: ?(?:s|ms|x|%))?\b|/[\w./-]+|\b[\w-]+\.(?:so|dll|exe|fits|png|ini)\b"
    r"|'[^']*'|`[^`]*`|\b[A-Z][A-Z0-9_]*\b"
)
PRINTF_CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:l|ll|z|h)?[diouxXeEfgGcsp]")
ELISION = re.compile(r"\.\.\.|…")
BLANKS = re.compile(r"\s+")


class Corpus:
    """What one tool prints: its literals and its --help, blanks collapsed."""

    def __init__(self, literals, helps):
        # A printf format's conversions are filled in: the texts around them are
        # pieces of its messages (the literal stays whole too: "%d" may be text).
        literals = [BLANKS.sub(" ", part) for text in literals for part in {text, *PRINTF_CONVERSION.split(text)}]
        self.text = "\n".join(literals) + "\n" + BLANKS.sub(" ", helps)
        # Each literal between NULs, for the end of one and the start of another.
        self.bounded = "\0" + "\0".join(literals) + "\0"
        # Whole literals a message may be put together from (no single
        # character but the blank that joins two).
        self.whole = {text for text in literals if len(text) >= 2 or text == " "}

    def _ends_a_literal(self, fragment: str) -> bool:
        # From a word's start: "reads" ends " settle reads", not "threads".
        return re.search(r"(?:^|[^\w])" + re.escape(fragment) + "\0", self.bounded) is not None

    def _starts_a_literal(self, fragment: str) -> bool:
        return re.search("\0" + re.escape(fragment) + r"(?:[^\w]|$)", self.bounded) is not None

    def prints(self, piece: str) -> bool:
        if piece in self.text:
            return True
        # Put together as a message is: the end of one literal, whole ones,
        # then the start of another, each at least two characters.
        reachable = [i for i in range(2, len(piece) - 1) if self._ends_a_literal(piece[:i])]
        done = set()
        while reachable:
            start = reachable.pop()
            if start in done:
                continue
            done.add(start)
            rest = piece[start:]
            if len(rest) >= 2 and self._starts_a_literal(rest):
                return True
            reachable.extend(start + len(t) for t in self.whole if rest.startswith(t) and len(t) < len(rest))
        return False


def literals_of(source_dir: pathlib.Path, folders) -> list:
    texts = []
    for folder in folders:
        for path in sorted((source_dir / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = ADJACENT_LITERALS.sub("", path.read_text(errors="replace"))
            texts.extend(m.group(1).replace('\\"', '"').replace("\\n", "\n") for m in STRING_LITERAL.finditer(text))
    return texts


def help_text(tool: str) -> str:
    result = subprocess.run([tool, "--help"], capture_output=True, text=True)
    return result.stdout + result.stderr


def default_documents(source_dir: pathlib.Path):
    yield source_dir / "README.md"
    yield from sorted((source_dir / "docs").glob("*.md"))
    yield from sorted((source_dir / "packaging" / "man").glob("*"))


def tool_of_heading(text: str):
    for word, tool in HEADING_TOOLS:
        if word in text:
            return tool
    return EVERY_TOOL


def markdown_lines(path: pathlib.Path):
    """Each line with its number, whether it is in a code block, and the tool whose section it is in."""
    in_code = False
    sections = []  # (level, tool) of the headings above
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if FENCE.match(line):
            in_code = not in_code
            yield number, line, True, sections[-1][1] if sections else EVERY_TOOL
            continue
        heading = None if in_code else HEADING.match(line)
        if heading:
            level = len(heading.group(1))
            while sections and sections[-1][0] >= level:
                sections.pop()
            inherited = sections[-1][1] if sections else EVERY_TOOL
            sections.append((level, tool_of_heading(heading.group(2)) or inherited))
        yield number, line, in_code, sections[-1][1] if sections else EVERY_TOOL


def paragraphs(lines):
    """Prose runs of lines (a table row, a heading each on its own), with their first line's number."""
    run, first, tool = [], 0, EVERY_TOOL
    for number, line, in_code, line_tool in lines:
        alone = line.lstrip().startswith("|") or HEADING.match(line)
        if in_code or not line.strip() or alone or line_tool != tool:
            if run:
                yield first, "\n".join(run), tool
            run = []
            if in_code or not line.strip():
                continue
            if alone:
                yield number, line, line_tool
                continue
        if not run:
            first, tool = number, line_tool
        run.append(line)
    if run:
        yield first, "\n".join(run), tool


def pieces(message: str):
    found = []
    for part in ELISION.split(message):
        for piece in VALUE.split(part):
            piece = piece.strip(" :;,.()")
            if len(piece.split()) >= 2:
                found.append(piece)
    longer = [piece for piece in found if len(piece.split()) >= 3]
    return longer or found


def main(argv) -> int:
    parser = argparse.ArgumentParser(usage=__doc__.rsplit("usage: ", 1)[1])
    parser.add_argument("--document", action="append", type=pathlib.Path, default=[])
    parser.add_argument("source_dir", type=pathlib.Path)
    parser.add_argument("tools", nargs="+")
    arguments = parser.parse_args(argv)
    source_dir = arguments.source_dir

    helps = {pathlib.Path(tool).name: help_text(tool) for tool in arguments.tools}
    corpora = {}
    options = {}
    for name, folders in TOOL_FOLDERS.items():
        help_of = helps.get(name, "")
        corpora[name] = Corpus(literals_of(source_dir, folders), help_of)
        options[name] = set(OPTION.findall(help_of)) | OTHER_PROGRAMS_OPTIONS
    corpora[EVERY_TOOL] = Corpus(literals_of(source_dir, SOURCE_FOLDERS), "\n".join(helps.values()))
    options[EVERY_TOOL] = set().union(*options.values())

    problems = []
    checked_options = checked_messages = 0

    def check_message(name, number, quoted, tool):
        nonlocal checked_messages
        checked_messages += 1
        whose = tool or "any tool"
        for piece in pieces(BLANKS.sub(" ", quoted)):
            if not corpora[tool].prints(piece):
                problems.append(f'{name}:{number}: "{piece}" is printed by no {whose} (from "{quoted}")')

    for path in arguments.document or list(default_documents(source_dir)):
        name = path.relative_to(source_dir) if path.is_relative_to(source_dir) else path
        if path.suffix != ".md":
            # A manual page: its options, roff's \- read as -.
            tool = next((t for t in TOOL_FOLDERS if path.name.startswith(t)), EVERY_TOOL)
            for number, line in enumerate(path.read_text().splitlines(), 1):
                for option in OPTION.findall(line.replace("\\-", "-")):
                    checked_options += 1
                    if option not in options[tool]:
                        problems.append(f"{name}:{number}: {option} is not an option of {tool or 'the tools'}")
            continue
        lines = list(markdown_lines(path))
        for number, line, in_code, tool in lines:
            for option in OPTION.findall(line):
                checked_options += 1
                if option not in options[tool]:
                    problems.append(f"{name}:{number}: {option} is not an option of {tool or 'the tools'}")
            if in_code:
                for prefix, speaker in MESSAGE_LINE_PREFIXES:
                    if line.startswith(prefix):
                        check_message(name, number, line[len(prefix) :], speaker)
        for first, text, tool in paragraphs(lines):
            prose = CODE_SPAN.sub(lambda span: span.group(0).replace('"', ""), text)
            for quote in QUOTE.finditer(prose):
                quoted = BLANKS.sub(" ", quote.group(1)).strip()
                if len(quoted.split()) >= 4:
                    check_message(name, first + prose.count("\n", 0, quote.start()), quoted, tool)

    for problem in problems:
        print(problem)
    print(f"{checked_options} options and {checked_messages} quoted messages checked, {len(problems)} not found")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
