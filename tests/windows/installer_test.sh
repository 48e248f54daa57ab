#!/bin/sh
# The Windows installer, run silently under wine in a wine prefix made for
# this run in a temporary folder: after the install the files, the Start-menu
# entries and the uninstaller's registration are there, installed files equal
# to the built ones; after the silent uninstall all of them are gone.
#
#   installer_test.sh SETUP WINDOWS-BUILT INSTALLER-BUILT BIN
#
# WINDOWS-BUILT is 1 when the cross compiler built the Windows programs,
# INSTALLER-BUILT 1 when makensis built SETUP from them; BIN is their folder
# (corvane-alpaca.exe is expected in the installation when it is there).
# Exits 0, 1 with a line per failed check, or 77 (skipped) when the cross
# compiler, makensis or wine is missing.
set -u
setup=$1
windows_built=$2
installer_built=$3
bin=$4

if [ "$windows_built" != 1 ]; then
    echo "SKIP: no i686-w64-mingw32 cross compiler, the Windows programs were not built"
    exit 77
fi
if [ "$installer_built" != 1 ]; then
    echo "SKIP: makensis (Debian package nsis) is not installed, the installer was not built"
    exit 77
fi
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
    echo "SKIP: wine is not installed"
    exit 77
fi
if [ ! -f "$setup" ]; then
    echo "FAIL: $setup was not built"
    exit 1
fi

work=$(mktemp -d) || exit 1
WINEPREFIX=$work/prefix
WINEARCH=win32
WINEDEBUG=-all
# No Mono or Gecko prompts, and no menu entries or file associations written
# into the desktop of the user running the test.
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
HOME=$work/home
XDG_CONFIG_HOME=$work/home/.config
XDG_DATA_HOME=$work/home/.local/share
XDG_CACHE_HOME=$work/home/.cache
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"

finish() {
    # Only this run's wine server: it belongs to this prefix alone.
    wineserver -k >/dev/null 2>&1
    rm -rf "$work"
}
trap finish EXIT

if ! wine cmd /c exit >/dev/null 2>&1; then
    echo "SKIP: wine cannot run 32-bit Windows programs here (wine32 missing?)"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/Corvane"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane'

# What the installer must have put in place: "installed file|built file".
files="corvane.dll|$bin/corvane.dll
corvane-sim.dll|$bin/corvane-sim.dll
docs/user-guide.txt|
docs/windows-host.txt|
uninstall.exe|"
entries="User guide.lnk
Guide for host authors.lnk
Uninstall Corvane.lnk"
if [ -f "$bin/corvane-alpaca.exe" ]; then
    files="$files
corvane-alpaca.exe|$bin/corvane-alpaca.exe"
    entries="$entries
Corvane Alpaca server.lnk"
fi

# The installer and its uninstaller return before their work is done when
# they restart themselves; wineserver -w waits for every program of the prefix.
cp "$setup" "$work/corvane-setup.exe"
wine "$work/corvane-setup.exe" /S
status=$?
wineserver -w
[ "$status" -eq 0 ] || fail "the silent install exited with status $status"

echo "$files" | while IFS='|' read -r installed built; do
    if [ ! -f "$folder/$installed" ]; then
        echo "FAIL: $installed was not installed"
    elif [ -n "$built" ] && ! cmp -s "$folder/$installed" "$built"; then
        echo "FAIL: the installed $installed differs from the built one"
    fi
done | tee "$work/install-failures"
[ -s "$work/install-failures" ] && failures=$((failures + 1))
echo "$entries" | while read -r entry; do
    [ -f "$menu/$entry" ] || echo "FAIL: no Start-menu entry $entry"
done | tee "$work/menu-failures"
[ -s "$work/menu-failures" ] && failures=$((failures + 1))
[ -f "$menu/Corvane Alpaca server.lnk" ] && [ ! -f "$bin/corvane-alpaca.exe" ] &&
    fail "a Start-menu entry for an Alpaca server that was not built"
# The guides as Windows text: every line ends in CR LF.
if [ -f "$folder/docs/user-guide.txt" ] && grep -qv "$(printf '\r')\$" "$folder/docs/user-guide.txt"; then
    fail "the installed user guide has lines without CR LF"
fi
if wine reg query "$key" /v UninstallString >"$work/key" 2>/dev/null; then
    grep -q 'uninstall.exe' "$work/key" || fail "the registered UninstallString does not name uninstall.exe"
else
    fail "no uninstaller registered under $key"
fi
echo "installed: $(find "$folder" -type f | wc -l) files, $(find "$menu" -name '*.lnk' 2>/dev/null | wc -l) Start-menu entries"

wine "C:\\Program Files\\Corvane\\uninstall.exe" /S
status=$?
wineserver -w
[ "$status" -eq 0 ] || fail "the silent uninstall exited with status $status"
[ -e "$folder" ] && fail "after the uninstall $folder is still there: $(find "$folder" | tr '\n' ' ')"
[ -e "$menu" ] && fail "after the uninstall the Start-menu folder is still there"
wine reg query "$key" >/dev/null 2>&1 && fail "after the uninstall the uninstaller is still registered"

if [ "$failures" -ne 0 ]; then
    echo "$failures installer checks failed"
    exit 1
fi
echo "silent install and uninstall under wine: files, Start-menu entries and registration present, then gone"
exit 0
