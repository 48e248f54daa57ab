#!/usr/bin/env python3
"""The guides quote the tools: every option and every message they quote must
exist, so that the texts cannot drift from what the programs do.

- Options: each `--name` written in README.md or docs/*.md must be an option
  of one of our tools (their --help output), or of the few other programs the
  guides show (listed below with the program they belong to).
- Messages: each double-quoted text of four words or more outside code blocks
  is a message a tool prints. It is cut at "..." (an elision) and at the values
  a message fills in (addresses, numbers, paths, quoted values); every piece of
  three words or more must stand in a string literal of the sources or in a
  tool's --help output.

usage: check_quotes.py SOURCE_DIR TOOL [TOOL...]
"""
import pathlib
import re
import subprocess
import sys

# Options of programs that are not ours, as the guides use them.
OTHER_PROGRAMS_OPTIONS = {
    "--preset",  # cmake, ctest
    "--build",  # cmake
    "--target",  # cmake
    "--reinstall",  # apt-get
    "--fail-on",  # lintian
    "--add-architecture",  # dpkg
    "--no-install-recommends",  # apt-get
    "--output-on-failure",  # ctest
    "--compile-no-warning-as-error",  # cmake
}

SOURCE_FOLDERS = ["capture", "host", "indi", "alpaca", "sim", "plugin", "backends", "scripts", "packaging"]
SOURCE_SUFFIXES = {".cpp", ".h", ".in", ".sh", ".nsi", ".py"}

STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ADJACENT_LITERALS = re.compile(r'"\s*\n\s*"')
FENCE = re.compile(r"^\s*```")
QUOTE = re.compile(r'"([^"\n]+)"')
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*)")
# What a message fills in: hexadecimal addresses, numbers with units or not,
# paths and file names, quoted values, and words in capitals (placeholders
# such as N, and names such as FIFO or CCD_FRAME that a message is given).
VALUE = re.compile(
    r"0x[0-9A-Fa-f]+|-?\d+(?:\.\d+)?(?: ?(?:s|ms|x|%))?\b|/[\w./-]+|\b[\w-]+\.(?:so|dll|exe|fits|png|ini)\b"
    r"|'[^']*'|`[^`]*`|\b[A-Z][A-Z0-9_]*\b"
)
ELISION = re.compile(r"\.\.\.|…")


def literals(source_dir: pathlib.Path) -> str:
    texts = []
    for folder in SOURCE_FOLDERS:
        for path in sorted((source_dir / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = ADJACENT_LITERALS.sub("", path.read_text(errors="replace"))
            texts.extend(m.group(1).replace('\\"', '"') for m in STRING_LITERAL.finditer(text))
    return "\n".join(texts)


def help_text(tool: str) -> str:
    result = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=30)
    return result.stdout + result.stderr


def documents(source_dir: pathlib.Path):
    yield source_dir / "README.md"
    yield from sorted((source_dir / "docs").glob("*.md"))


def prose_lines(path: pathlib.Path):
    in_code = False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if FENCE.match(line):
            in_code = not in_code
            continue
        if not in_code:
            yield number, line


def pieces(message: str):
    for part in ELISION.split(message):
        for piece in VALUE.split(part):
            piece = piece.strip(" :;,.()")
            if len(piece.split()) >= 3:
                yield piece


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir = pathlib.Path(sys.argv[1])
    helps = "\n".join(help_text(tool) for tool in sys.argv[2:])
    corpus = literals(source_dir) + "\n" + helps
    known_options = set(OPTION.findall(helps)) | OTHER_PROGRAMS_OPTIONS

    problems = []
    checked_options = checked_messages = 0
    for path in documents(source_dir):
        name = path.relative_to(source_dir)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            for option in OPTION.findall(line):
                checked_options += 1
                if option not in known_options:
                    problems.append(f"{name}:{number}: option {option} is not an option of the tools")
        for number, line in prose_lines(path):
            for quoted in QUOTE.findall(line):
                if len(quoted.split()) < 4:
                    continue
                checked_messages += 1
                for piece in pieces(quoted):
                    if piece not in corpus:
                        problems.append(f'{name}:{number}: "{piece}" is printed by no tool (from "{quoted}")')

    for problem in problems:
        print(problem)
    print(f"{checked_options} options and {checked_messages} quoted messages checked, {len(problems)} not found")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
