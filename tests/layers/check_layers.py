#!/usr/bin/env python3
"""The build's layers, checked the way a developer would meet them.

For one source file of each folder, a probe holding a single #include is
compiled with that file's own command from the build's compile_commands.json
(a file compiled within another, as the build compiles some targets as one
file, with that file's):
the headers the folder may use must compile, the others must be missing.
Only the build's own include roots count: a header the probe finds outside
the source tree (a copy an installed package put in /usr/include, say) is not
reached through the layers, and the probe counts as missing it.

With --installed-copies, every probed header also sits in a scratch folder
given to each probe as a system include folder (as an installed package's
headers are), and the verdicts must be the same; these probes are only
preprocessed, as where each include leads is all they ask.

    check_layers.py <compile_commands.json> <source dir> [--with-tools] [--installed-copies]
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

OK, MISSING = "reaches", "cannot reach"

# (a file of the folder, the include, what the folder's target must do)
CORE_CASES = [
    ("tests/layers/facts_alone.cpp", '"facts/camera_facts.h"', OK),
    ("tests/layers/facts_alone.cpp", '"link/registers.h"', MISSING),
    ("tests/layers/facts_alone.cpp", '"plugin/state.h"', MISSING),
    ("tests/layers/facts_alone.cpp", "<corvane/plugin.h>", MISSING),
    ("tests/layers/facts_alone.cpp", '"host/session/image_buffer.h"', MISSING),
    ("link/readout.cpp", '"facts/camera_facts.h"', OK),
    ("link/readout.cpp", '"link/registers.h"', OK),
    ("link/readout.cpp", '"plugin/state.h"', MISSING),
    ("link/readout.cpp", "<corvane/plugin.h>", MISSING),
    ("link/readout.cpp", '"host/session/image_buffer.h"', MISSING),
    ("link/readout.cpp", '"virtual_camera.h"', MISSING),
    ("link/readout.cpp", '"parport_map.h"', MISSING),
    ("plugin/entries.cpp", '"facts/camera_facts.h"', OK),
    ("plugin/entries.cpp", '"link/readout.h"', OK),
    ("plugin/entries.cpp", "<corvane/plugin.h>", OK),
    ("plugin/entries.cpp", '"host/session/image_buffer.h"', MISSING),
    ("plugin/entries.cpp", '"virtual_camera.h"', MISSING),
    ("plugin/entries.cpp", '"parport_map.h"', MISSING),
    ("backends/linux/hardware.cpp", '"link/port_seam.h"', OK),
    ("backends/linux/hardware.cpp", '"link/registers.h"', OK),
    ("backends/linux/hardware.cpp", '"link/readout.h"', MISSING),
    ("backends/linux/hardware.cpp", '"plugin/state.h"', MISSING),
    ("backends/linux/hardware.cpp", "<corvane/plugin.h>", MISSING),
    ("sim/camera.cpp", '"link/registers.h"', OK),
    ("sim/camera.cpp", '"link/port_seam.h"', OK),
    ("sim/camera.cpp", '"link/readout.h"', MISSING),
    ("sim/camera.cpp", '"plugin/state.h"', MISSING),
    ("sim/camera.cpp", "<corvane/plugin.h>", MISSING),
    ("sim/camera.cpp", '"host/session/image_buffer.h"', MISSING),
]

TOOL_CASES = [
    ("host/session/plugin_loader.cpp", '"facts/camera_facts.h"', OK),
    ("host/session/plugin_loader.cpp", "<corvane/plugin.h>", OK),
    ("host/session/plugin_loader.cpp", '"host/session/image_buffer.h"', OK),
    ("host/session/plugin_loader.cpp", '"plugin/state.h"', MISSING),
    ("host/session/plugin_loader.cpp", '"link/registers.h"', MISSING),
    ("host/session/plugin_loader.cpp", '"virtual_camera.h"', MISSING),
    ("host/session/plugin_loader.cpp", '"parport_map.h"', MISSING),
    # The host's own folders: each reaches the ones below it and none above or beside.
    ("host/base/text.cpp", '"host/session/refusal.h"', MISSING),
    ("host/session/camera_session.cpp", '"host/base/text.h"', OK),
    ("host/session/camera_session.cpp", '"host/fits/fits_keywords.h"', MISSING),
    ("host/session/camera_session.cpp", '"host/files/output_file.h"', MISSING),
    ("host/session/camera_session.cpp", '"host/analysis/reading_delay_search.h"', MISSING),
    ("host/files/output_file.cpp", '"host/session/camera_session.h"', MISSING),
    ("host/fits/fits_keywords.cpp", '"host/session/camera_session.h"', OK),
    ("host/fits/fits_keywords.cpp", '"host/analysis/star_sharpness.h"', MISSING),
    ("host/analysis/reading_delay_search.cpp", '"host/session/camera_session.h"', OK),
    ("host/analysis/reading_delay_search.cpp", '"host/fits/fits_keywords.h"', MISSING),
    ("host/preview/preview_png.cpp", '"host/fits/fits_keywords.h"', MISSING),
    ("alpaca/responder.cpp", '"host/fits/fits_keywords.h"', MISSING),
    ("capture/capture_run.cpp", '"host/session/image_buffer.h"', OK),
    ("capture/capture_run.cpp", "<corvane/plugin.h>", OK),
    ("capture/capture_run.cpp", '"plugin/description.h"', MISSING),
    ("capture/capture_run.cpp", '"link/registers.h"', MISSING),
    ("capture/capture_run.cpp", '"virtual_camera.h"', MISSING),
    ("indi/corvane_ccd.cpp", '"host/session/plugin_loader.h"', OK),
    ("indi/corvane_ccd.cpp", '"plugin/description.h"', MISSING),
    ("indi/corvane_ccd.cpp", '"link/registers.h"', MISSING),
    ("indi/corvane_ccd.cpp", '"virtual_camera.h"', MISSING),
    ("alpaca/responder.cpp", '"host/session/camera_session.h"', OK),
    ("alpaca/responder.cpp", "<corvane/plugin.h>", OK),
    ("alpaca/responder.cpp", '"plugin/description.h"', MISSING),
    ("alpaca/responder.cpp", '"link/registers.h"', MISSING),
    ("alpaca/responder.cpp", '"virtual_camera.h"', MISSING),
    ("alpaca/http_server.cpp", '"host/session/camera_session.h"', OK),
    ("alpaca/http_server.cpp", '"plugin/state.h"', MISSING),
    ("alpaca/http_server.cpp", '"link/port_seam.h"', MISSING),
]

# Arguments of the recorded command that name its output or its source.
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}


def probe_command(entry, probe, system_dirs=()):
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    kept, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
        elif argument in DROPPED_WITH_VALUE:
            skip = True
        elif argument in DROPPED:
            continue
        elif os.path.realpath(os.path.join(entry["directory"], argument)) == source:
            continue
        else:
            kept.append(argument)
    extra = []
    for folder in system_dirs:
        extra += ["-isystem", folder]
    # -H names each header as it is opened; the first at depth one is the one
    # the probe's line found. Beside installed copies the question is only
    # where each line leads, the preprocessor's answer: the probe is then
    # preprocessed, not compiled (the plain run compiles it).
    stage = ["-E", "-o", os.devnull] if system_dirs else ["-fsyntax-only"]
    return kept + extra + ["-H"] + stage + [probe]


def found_header(stderr):
    for line in stderr.splitlines():
        if line.startswith(". "):
            return os.path.realpath(line[2:].strip())
    return None


def run_case(number, case, commands, scratch, source_dir, system_dirs=()):
    source, include, expected = case
    probe = os.path.join(scratch, f"probe{number}.cpp")
    with open(probe, "w", encoding="ascii") as out:
        out.write(f"#include {include}\n")
    entry = commands[source]
    done = subprocess.run(probe_command(entry, probe, system_dirs), cwd=entry["directory"], capture_output=True,
                          text=True)
    found = found_header(done.stderr)
    # Reached through the layers: found in the tree (the layers' roots link into it).
    inside = found is not None and os.path.commonpath([found, source_dir]) == source_dir
    # Missing means the probe's own line is the one refused, not a header it
    # reached that then failed to find one of its own; or the line found a
    # header outside the tree, which no root of the build's gave it.
    header = include.strip('"<>')
    refused = done.returncode != 0 and any(
        line.startswith(probe + ":1:") and header in line and ("No such file" in line or "file not found" in line)
        for line in done.stderr.splitlines())
    missing = refused or (found is not None and not inside)
    if expected == OK:
        good = done.returncode == 0 and inside
    else:
        good = missing
    if missing:
        got = MISSING + ("" if refused else f" (found outside the tree: {found})")
    else:
        got = OK if done.returncode == 0 else "fails otherwise"
    messages = "\n".join(line for line in done.stderr.splitlines() if not line.startswith("."))
    return good, f"{source} {expected} {include}: {got}", messages.strip()


def one_file_members(path):
    """The sources a file of the build's compiles as one (corvane_compile_as_one
    writes it): each is compiled with that file's command."""
    if not path.endswith(".as-one.cpp"):
        return []
    members = []
    try:
        with open(path, encoding="utf-8") as one:
            for line in one:
                if line.startswith('#include "') and line.rstrip().endswith('"'):
                    included = line.strip()[len('#include "'):-1]
                    members.append(os.path.realpath(os.path.join(os.path.dirname(path), included)))
    except OSError:
        return []
    return members


def make_installed_copies(scratch, cases, commands, source_dir):
    """A system include folder holding a compilable copy of every probed header,
    and a check that the probes do search it."""
    folder = os.path.join(scratch, "installed")
    marker = "corvane_installed_marker.h"
    for header in {include.strip('"<>') for _, include, _ in cases} | {marker}:
        path = os.path.join(folder, header)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as out:
            out.write("#pragma once\n")
    good, line, stderr = run_case("marker", (cases[0][0], f"<{marker}>", OK), commands, scratch, source_dir,
                                  [folder])
    # The marker lies outside the tree: reached, it reads as missing.
    if good or "found outside the tree" not in line:
        print(f"the probes do not search the installed copies: {line}\n{stderr}", file=sys.stderr)
        return None
    return folder


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    database, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    cases = CORE_CASES + (TOOL_CASES if "--with-tools" in sys.argv[3:] else [])
    try:
        with open(database, encoding="utf-8") as db:
            entries = json.load(db)
    except (OSError, ValueError) as error:
        print(f"cannot read {database}: {error}", file=sys.stderr)
        return 1
    commands = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        for member in [path] + one_file_members(path):
            commands.setdefault(os.path.relpath(member, source_dir), entry)
    absent = sorted({source for source, _, _ in cases if source not in commands})
    if absent:
        print("not in the build's compile commands: " + ", ".join(absent), file=sys.stderr)
        return 1

    failures = 0
    with tempfile.TemporaryDirectory(prefix="corvane-layers-") as scratch:
        system_dirs = []
        if "--installed-copies" in sys.argv[3:]:
            folder = make_installed_copies(scratch, cases, commands, source_dir)
            if folder is None:
                return 1
            system_dirs.append(folder)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = pool.map(
                lambda item: run_case(item[0], item[1], commands, scratch, source_dir, system_dirs), enumerate(cases))
            for good, line, stderr in results:
                print(("ok    " if good else "WRONG ") + line)
                if not good:
                    failures += 1
                    print("      " + stderr.replace("\n", "\n      "))
    print(f"{len(cases) - failures} of {len(cases)} include cases as the layers say")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
