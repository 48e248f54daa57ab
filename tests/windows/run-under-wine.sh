#!/bin/sh
# Runs a 32-bit Windows test program under wine, in a wine prefix of its own.
#
#   run-under-wine.sh PREFIX BUILT PROGRAM [ARGUMENT...]
#
# PREFIX is made on the first run. BUILT is 1 when the cross compiler was found
# and the programs were built. An ARGUMENT @TEMPDIR@ is replaced by a fresh
# empty folder, removed when the program ends. Exits with the program's status, or 77 (skipped)
# when the cross compiler or wine is missing or wine cannot run 32-bit programs.
set -u
prefix=$1
built=$2
program=$3
shift 3

if [ "$built" != 1 ]; then
    echo "SKIP: no i686-w64-mingw32 cross compiler, the Windows programs were not built"
    exit 77
fi
if ! command -v wine >/dev/null 2>&1; then
    echo "SKIP: wine is not installed"
    exit 77
fi
if [ ! -f "$program" ]; then
    echo "FAIL: $program was not built"
    exit 1
fi

WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    if ! wine cmd /c exit >/dev/null 2>&1; then
        echo "SKIP: wine cannot run 32-bit Windows programs here (wine32 missing?)"
        exit 77
    fi
fi

workdir=
for argument do
    shift
    if [ "$argument" = @TEMPDIR@ ]; then
        if [ -z "$workdir" ]; then
            workdir=$(mktemp -d) || exit 1
            trap 'rm -rf "$workdir"' EXIT
        fi
        argument=$workdir
    fi
    set -- "$@" "$argument"
done

# From the program's own directory, which wine shows as a Z: path: the
# libraries beside it are found by name.
cd "$(dirname "$program")" || exit 1
# The prefix's server stays a few seconds after the program, for the next run,
# and then stops by itself.
wine "./$(basename "$program")" "$@"
