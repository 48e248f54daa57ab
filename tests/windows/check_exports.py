#!/usr/bin/env python3
"""The export and import tables of the 32-bit Windows plug-in libraries.

Each library must export exactly the 48 host entries, by their plain names
(no @N decoration, no entry by ordinal only), and import from KERNEL32 and
msvcrt only. Each program given with --program (corvane-alpaca.exe) must be
one file: it may import from Windows' own DLLs only, never from a compiler
runtime DLL. Exits 0 when all of this holds, 1 otherwise, 77 (skipped) when
the libraries could not be built here or objdump is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ENTRIES = """
PluginOpen PluginClose PluginIsConnectedAndOK PluginHasCfgWindow PluginShowCfgWindow
PluginGetName PluginGetXSize PluginGetYSize PluginGetXPixelSize PluginGetYPixelSize
PluginGetSaturationLevel PluginGetNbplans PluginGetTypeData PluginIs16Bits PluginIsAValidBinning
PluginHasTemperature PluginGetTemperature PluginSetTemperature PluginCanCutAmpli
PluginGetDelayToSwitchOffAmpli PluginGetDelayToSwitchOnAmpli PluginAmpliOn PluginAmpliOff
PluginHasAShutter PluginShutterOpen PluginShutterClosed PluginShutterSynchro
PluginNeedCloseShutterDelay PluginSetShutterCloseDelay
PluginNeedEmptyingDelay PluginNeedReadingDelay
PluginSetPort PluginSetWindow PluginSetBinning PluginSetPose PluginSetEmptyingDelay
PluginSetReadingDelay PluginSetPCMinusUT PluginIsUsedUnderNT PluginIsNotUsedUnderNT
PluginSetHourServer PluginGetCCDDateBegin PluginGetCCDTimeBegin PluginGetCCDDateEnd PluginGetCCDTimeEnd
PluginStartPose PluginStopPose PluginReadCCD
""".split()

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# What a program may take from Windows itself: sockets (with mswsock's
# AcceptEx, which Asio accepts connections with), the shell's folders, the
# Device Manager's view, the registry.
PROGRAM_DLLS = SYSTEM_DLLS | {"ws2_32.dll", "mswsock.dll", "shell32.dll", "setupapi.dll", "cfgmgr32.dll",
                              "advapi32.dll"}


def tables(objdump, path):
    """The names in the export name table, the count of export addresses, the imported DLLs."""
    dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    if "file format pei-i386" not in dump:
        raise ValueError("not a 32-bit x86 PE file")
    names, addresses, section = [], 0, None
    for line in dump.splitlines():
        if line.startswith("Export Address Table"):
            section = "addresses"
        elif line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
        elif not line.strip() or not line.startswith("\t"):
            section = None
        elif section == "addresses" and re.match(r"\t\[\s*\d+\]", line):
            addresses += 1
        elif section == "names":
            match = re.match(r"\t\[\s*\d+\]\s+(\S+)$", line)
            if match:
                names.append(match.group(1))
    imports = re.findall(r"^\tDLL Name: (\S+)$", dump, re.MULTILINE)
    return names, addresses, imports


def check(objdump, path):
    problems = []
    names, addresses, imports = tables(objdump, path)
    missing = sorted(set(ENTRIES) - set(names))
    extra = sorted(set(names) - set(ENTRIES))
    if missing:
        problems.append("missing exports: " + " ".join(missing))
    if extra:
        problems.append("unexpected exports: " + " ".join(extra))
    if len(names) != len(set(names)):
        problems.append("an export name appears twice")
    if addresses != len(ENTRIES):
        problems.append(f"{addresses} export addresses, expected {len(ENTRIES)} (an entry by ordinal only?)")
    foreign = sorted(name for name in imports if name.lower() not in SYSTEM_DLLS)
    if foreign:
        problems.append("imports from non-system DLLs: " + " ".join(foreign))
    return problems, len(names), imports


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--built", required=True, choices=["0", "1"])
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("libraries", nargs="+")
    options = parser.parse_args()

    if options.built != "1":
        print("SKIP: no i686-w64-mingw32 cross compiler, the Windows libraries were not built")
        return 77
    objdump = shutil.which(options.objdump)
    if objdump is None:
        print(f"SKIP: {options.objdump} not found")
        return 77

    failed = False
    for path in options.libraries:
        if not os.path.isfile(path):
            print(f"FAIL: {path} was not built")
            failed = True
            continue
        try:
            problems, count, imports = check(objdump, path)
        except (subprocess.CalledProcessError, ValueError) as error:
            print(f"FAIL: {path}: {error}")
            failed = True
            continue
        for problem in problems:
            print(f"FAIL: {os.path.basename(path)}: {problem}")
        failed = failed or bool(problems)
        print(f"{os.path.basename(path)}: {count} exports, {os.path.getsize(path)} bytes, imports {' '.join(imports)}")
    for path in options.program:
        if not os.path.isfile(path):
            print(f"FAIL: {path} was not built")
            failed = True
            continue
        _, _, imports = tables(objdump, path)
        foreign = sorted(name for name in imports if name.lower() not in PROGRAM_DLLS)
        if foreign:
            print(f"FAIL: {os.path.basename(path)}: imports from DLLs that are not Windows' own: {' '.join(foreign)}")
            failed = True
        print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes, imports {' '.join(imports)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
