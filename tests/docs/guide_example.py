#!/usr/bin/env python3
"""Runs the user guide's first-night example as it stands, on the virtual
camera in a folder of its own, and checks what it promises: each `ls DIR  #
names` line lists exactly those names, the frames' folders hold FITS files
only, and every frame has its PNG preview apart from the frames.

usage: guide_example.py GUIDE BIN_DIR
  GUIDE    docs/user-guide.md
  BIN_DIR  the folder holding corvane-capture (the virtual camera is found from it)
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

MARKER = "<!-- tests/docs runs this block"
LISTING = re.compile(r"^ls (\S+)\s+# (.*)$")
SKIP = 77


def example_block(guide: pathlib.Path) -> list:
    lines = guide.read_text().splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(MARKER)), None)
    if start is None or not lines[start + 1].startswith("```sh"):
        raise SystemExit(f"{guide}: no ```sh block after a line starting {MARKER!r}")
    end = next(i for i in range(start + 2, len(lines)) if lines[i].startswith("```"))
    return lines[start + 2 : end]


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    guide, bin_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve()
    if not (bin_dir / "corvane-capture").exists():
        print(f"skipped: no corvane-capture in {bin_dir}")
        return SKIP

    block = example_block(guide)
    script, listings = [], []
    for line in block:
        listing = LISTING.match(line)
        if listing:
            listings.append((listing.group(1), listing.group(2).split()))
            script.append(f'echo "@@ls {listing.group(1)}"; ls -A1 {listing.group(1)}')
        else:
            script.append(line)
    if not listings:
        raise SystemExit(f"{guide}: the example lists no folder to check")

    problems = []
    with tempfile.TemporaryDirectory(prefix="corvane-guide-") as folder:
        root = pathlib.Path(folder)
        environment = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
        environment.pop("CORVANE_SIM", None)
        run = subprocess.run(
            ["bash", "-euo", "pipefail", "-c", "\n".join(script)],
            cwd=root,
            env=environment,
            capture_output=True,
            text=True,
        )
        if run.returncode != 0:
            print(f"the example failed with exit status {run.returncode}:\n{run.stdout}{run.stderr}")
            return 1

        # What each ls printed against what the guide says it prints.
        printed, current = {}, None
        for line in run.stdout.splitlines():
            if line.startswith("@@ls "):
                current = line[len("@@ls ") :]
                printed[current] = []
            elif current is not None:
                printed[current].append(line)
        for name, expected in listings:
            if sorted(printed.get(name, [])) != sorted(expected):
                problems.append(f"ls {name}: the guide says {sorted(expected)}, the folder holds {sorted(printed.get(name, []))}")

        # Every folder that holds frames holds nothing else but folders; every frame has its preview elsewhere.
        frames = sorted(root.rglob("*.fits"))
        previews = sorted(root.rglob("*.png"))
        if not frames:
            problems.append("the example wrote no FITS file")
        for frames_folder in sorted({frame.parent for frame in frames}):
            for entry in frames_folder.iterdir():
                if entry.is_file() and entry.suffix != ".fits":
                    problems.append(f"{entry.relative_to(root)} stands among the frames")
        for frame in frames:
            if not frame.read_bytes().startswith(b"SIMPLE  ="):
                problems.append(f"{frame.relative_to(root)} is no FITS file")
            matching = [p for p in previews if p.stem == frame.stem]
            if len(matching) != 1:
                problems.append(f"{frame.relative_to(root)} has {len(matching)} previews, not one")
        for preview in previews:
            if not preview.read_bytes().startswith(b"\x89PNG\r\n\x1a\n"):
                problems.append(f"{preview.relative_to(root)} is no PNG file")
        print(f"{len(frames)} frames and {len(previews)} previews written by the guide's example")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
