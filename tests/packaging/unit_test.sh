#!/bin/sh
# Builds the Debian package from a built tree into a temporary folder, unpacks
# it there (nothing is installed), and checks that the service it carries can
# start what the package installs: systemd-analyze verify on the unpacked
# unit with the unpacked tree as its root, the unit's ExecStart a program of
# the package, and that program looking for the plug-ins where the package
# puts them.
#
# usage: unit_test.sh BUILD_DIR
# Exit 77 (skip) when systemd-analyze, cpack or dpkg-deb is missing.
set -u
build=$1

. "$(dirname "$0")/package_build.sh"

need_tools systemd-analyze cpack dpkg-deb
make_work unit
build_package
root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb could not unpack $(basename "$deb")"

unit=$(cd "$root" && find . -path '*/systemd/system/corvane-alpaca.service' | sed 's|^\./||' | head -n 1)
[ -n "$unit" ] || fail "the package carries no corvane-alpaca.service"

start=$(sed -n 's/^ExecStart=//p' "$root/$unit" | head -n 1)
program=${start%% *}
case "$program" in
    /*) ;;
    *) fail "ExecStart names no absolute path: $start" ;;
esac
[ -x "$root$program" ] || fail "ExecStart=$program, which the package does not install ($(dpkg-deb -c "$deb" | grep -o '[^ ]*bin/corvane-alpaca$'))"

# systemd's own reading of the unit, its programs looked up in the unpacked
# tree, beside this system's own units (the targets it is ordered against).
# Its manual page is looked for in the package, below.
for system_units in /usr/lib/systemd/system /lib/systemd/system; do
    [ -d "$system_units" ] || continue
    mkdir -p "$root$system_units"
    cp -an "$system_units/." "$root$system_units/" 2>/dev/null
    break
done
systemd-analyze verify --man=no --root="$root" "/$unit" >"$work/verify.log" 2>&1
status=$?
cat "$work/verify.log"
if [ "$status" -ne 0 ] || grep -q -e "not executable" -e "No such file" -e "Command .* is not" "$work/verify.log"; then
    fail "systemd-analyze verify finds fault with $unit"
fi

documentation=$(sed -n 's/^Documentation=man:\([^(]*\)(\([0-9]\)).*/\1.\2/p' "$root/$unit")
if [ -n "$documentation" ]; then
    dpkg-deb -c "$deb" | grep -q "/man${documentation##*.}/$documentation" ||
        fail "the unit's Documentation= names $documentation, which the package does not carry"
fi

# The places the installed server looks for its plug-ins, as it prints them,
# include the folder the package puts them in.
plugin_dir=$(dpkg-deb -c "$deb" | grep -o '\./[^ ]*/corvane/libcorvane-sim\.so$' | sed 's|^\.||; s|/libcorvane-sim\.so$||')
[ -n "$plugin_dir" ] || fail "the package carries no libcorvane-sim.so"
"$root$program" --help >"$work/help.txt" 2>&1 || fail "$program --help failed: $(cat "$work/help.txt")"
grep -q " $plugin_dir " "$work/help.txt" ||
    fail "$program --help does not list $plugin_dir, where the package puts the plug-ins: $(grep -i 'lib' "$work/help.txt")"
echo "$unit: ExecStart=$program is in the package, systemd-analyze verify passes, plug-ins in $plugin_dir"
