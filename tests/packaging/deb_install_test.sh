#!/bin/sh
# Builds the Debian package from a built tree, installs it on this machine,
# runs the installed INDI driver on the installed virtual camera through
# indiserver and takes one frame, then removes the package again.
#
# usage: deb_install_test.sh BUILD_DIR WITH_CAPTURE(0|1)
# Exit 77 (skip) when not root, when dpkg, cpack or indiserver is missing, or
# when a corvane package is already installed (it is not ours to replace).
set -u
build=$1
with_capture=$2
device="Corvane 12 bits"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log"; exit 1; }

[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-query cpack indiserver indi_setprop indi_getprop indi_eval flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

# One package test on the machine at a time, whichever build tree it comes from.
exec 9>/tmp/corvane-deb-install-test.lock
flock -w 900 9 || fail "another package test holds /tmp/corvane-deb-install-test.lock"
if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q 'ok installed'; then
    skip "a corvane package is already installed here; not replacing it"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-deb-XXXXXX")
installed=0
server=
# The server leads its own process group (setsid), the driver in it.
stop_server() {
    [ -n "$server" ] || return 0
    kill -TERM "-$server" 2>/dev/null
    tries=0
    while [ "$tries" -lt 25 ] && [ -r "/proc/$server/stat" ] && ! grep -q ') Z ' "/proc/$server/stat"; do
        sleep 0.2
        tries=$((tries + 1))
    done
    kill -KILL "-$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
}
cleanup() {
    stop_server
    [ -n "${alpaca:-}" ] && kill -KILL "$alpaca" 2>/dev/null
    [ "$installed" = 1 ] && dpkg_retry -P corvane >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# dpkg refuses while another dpkg or apt holds its lock: wait for it, bounded.
dpkg_retry() {
    tries=0
    while ! dpkg "$@" 2>"$work/dpkg.err"; do
        if ! grep -q 'lock' "$work/dpkg.err" || [ "$tries" -ge 60 ]; then
            cat "$work/dpkg.err"
            return 1
        fi
        tries=$((tries + 1))
        sleep 2
    done
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack could not build the package"; }
deb=$(ls "$work"/package/corvane_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack wrote no corvane_*.deb"

dpkg_retry -i "$deb" || fail "dpkg -i $deb failed"
installed=1

expect_file() { [ -f "$1" ] || fail "the package did not install $1"; }
expect_file /usr/bin/indi_corvane_ccd
expect_file /usr/share/indi/indi_corvane_ccd.xml
expect_file /usr/lib/udev/rules.d/60-corvane-parport.rules
expect_file /usr/include/corvane/plugin.h
expect_file /usr/share/doc/corvane/host-guide.md
expect_file /usr/share/doc/corvane/user-guide.md
plugins=$(dpkg -L corvane | grep '/corvane/libcorvane.so$')
[ -n "$plugins" ] || fail "no libcorvane.so under a corvane/ library directory"
dpkg -L corvane | grep -q '/corvane/libcorvane-sim.so$' || fail "no libcorvane-sim.so"
grep -q '<devGroup group="CCDs">' /usr/share/indi/indi_corvane_ccd.xml &&
    grep -q '>indi_corvane_ccd</driver>' /usr/share/indi/indi_corvane_ccd.xml ||
    fail "the driver XML does not list indi_corvane_ccd under CCDs"
grep -q 'GROUP="lp"' /usr/lib/udev/rules.d/60-corvane-parport.rules || fail "the udev rule gives lp nothing"

if [ "$with_capture" = 1 ]; then
    expect_file /usr/bin/corvane-capture
    (cd "$work" && HOME="$work" /usr/bin/corvane-capture --exposure 0.1 --output "$work/capture.fits" --quiet) ||
        fail "the installed corvane-capture could not take a frame from the installed virtual camera"
    expect_file "$work/capture.fits"
fi

# The installed Alpaca server on the installed virtual camera, as the user
# guide starts it: one frame over HTTP alone, equal to what the camera sent.
# Its service is installed, not enabled.
expect_file /usr/bin/corvane-alpaca
expect_file /usr/lib/systemd/system/corvane-alpaca.service
[ ! -e /etc/systemd/system/multi-user.target.wants/corvane-alpaca.service ] ||
    fail "installing the package enabled the corvane-alpaca service"
# systemd's own reading of the installed unit: its ExecStart is there to start.
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --man=no /usr/lib/systemd/system/corvane-alpaca.service ||
        fail "systemd-analyze verify finds fault with the installed corvane-alpaca.service"
fi
alpaca_stop() {
    [ -n "${alpaca:-}" ] || return 0
    kill -TERM "$alpaca" 2>/dev/null
    wait "$alpaca" 2>/dev/null
    alpaca=
}
(cd "$work" && XDG_CONFIG_HOME="$work/alpaca-config" CORVANE_SIM="seed=3,oracle=$work/alpaca-oracle.pgm" \
    exec /usr/bin/corvane-alpaca --http-port 0 --discovery-port 0 --emptying-delay 0.05 \
    >"$work/alpaca.out" 2>"$work/alpaca.log") &
alpaca=$!
tries=0
until grep -q '^listening on http://127.0.0.1:[0-9]*$' "$work/alpaca.out" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 40 ] || { alpaca_stop; cat "$work/alpaca.log"; fail "the installed corvane-alpaca never listened"; }
    sleep 0.25
done
address=$(sed -n 's/^listening on //p' "$work/alpaca.out")
/usr/bin/python3 - "$address" "$work/alpaca-oracle.pgm" <<'PY' || { alpaca_stop; cat "$work/alpaca.log"; fail "corvane-alpaca did not serve the virtual camera's frame"; }
import json, struct, sys, time, urllib.request
base, oracle_path = sys.argv[1] + "/api/v1/camera/0/", sys.argv[2]
def call(method, member, form=""):
    request = urllib.request.Request(base + member, method=method, data=form.encode() if method == "PUT" else None,
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    reply = json.load(urllib.request.urlopen(request, timeout=30))
    if reply["ErrorNumber"] != 0:
        sys.exit(f"{method} {member}: {reply['ErrorMessage']}")
    return reply.get("Value")
call("PUT", "connected", "Connected=true")
call("PUT", "startexposure", "Duration=0.1&Light=true")
for _ in range(600):
    if call("GET", "imageready"):
        break
    time.sleep(0.05)
request = urllib.request.Request(base + "imagearray", headers={"Accept": "application/imagebytes"})
data = urllib.request.urlopen(request, timeout=30).read()
fields = struct.unpack("<11i", data[:44])
width, height = fields[8], fields[9]
pixels = struct.unpack(f"<{width * height}H", data[44:])
raw = open(oracle_path, "rb").read()
magic, owidth, oheight, maxval, body = raw.split(maxsplit=4)
oracle = struct.unpack(f">{int(owidth) * int(oheight)}H", body)
# The server sends column after column, the oracle holds row after row.
same = (width, height) == (int(owidth), int(oheight)) and all(
    pixels[x * height + y] == oracle[y * width + x] for x in range(width) for y in range(height))
sys.exit(0 if same else "the image differs from the oracle")
PY
alpaca_stop

# The installed driver, in simulation, behind its own server.
mkdir -p "$work/home"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work" && HOME="$work/home" CORVANE_SIM="seed=5,oracle=$work/oracle.pgm" \
    exec setsid indiserver -p "$port" -u "$work/indiserver.socket" -r 0 /usr/bin/indi_corvane_ccd \
    >"$work/server.log" 2>&1) &
server=$!

tries=0
until indi_getprop -p "$port" -t 1 "$device.CONNECTION.CONNECT" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 40 ] || fail "the installed driver never answered on port $port"
    sleep 0.25
done
indi_setprop -p "$port" "$device.SIMULATION.ENABLE=On"
indi_eval -p "$port" -t 10 -w "\"$device.SIMULATION.ENABLE\"==1" || fail "simulation did not switch on"
indi_setprop -p "$port" "$device.CONNECTION.CONNECT=On"
indi_eval -p "$port" -t 10 -w "\"$device.CONNECTION.CONNECT\"==1 && \"$device.CCD_INFO.CCD_MAX_X\"==768" ||
    fail "the installed driver did not connect to the installed virtual camera"
indi_setprop -p "$port" "$device.CORVANE_DELAYS.EMPTYING_DELAY=0.05"

# The BLOB reader must be listening before the exposure ends; it is given a
# head start, and the exposure is retried once should it still have missed it.
frame="$work/$device.CCD1.CCD1.fits"
for attempt in 1 2; do
    (cd "$work" && indi_getprop -p "$port" -t 20 "$device.CCD1.CCD1" >/dev/null 2>&1) &
    reader=$!
    sleep 1
    indi_setprop -p "$port" "$device.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.2"
    wait "$reader"
    [ -s "$frame" ] && break
done
[ -s "$frame" ] || fail "no image came from the installed driver"
head -c 30 "$frame" | grep -q '^SIMPLE  = *T' || fail "the image is not a FITS file"
if /usr/bin/python3 -c 'import astropy, numpy' 2>/dev/null; then
    /usr/bin/python3 - "$frame" "$work/oracle.pgm" <<'PY' || fail "the image differs from what the virtual camera sent"
import sys
import numpy
from astropy.io import fits
image = fits.getdata(sys.argv[1]).astype(numpy.uint16)
raw = open(sys.argv[2], "rb").read()
magic, width, height, maxval, data = raw.split(maxsplit=4)
oracle = numpy.frombuffer(data, dtype=">u2").reshape(int(height), int(width))
sys.exit(0 if image.shape == oracle.shape and (image == oracle).all() else 1)
PY
fi

stop_server

dpkg_retry -P corvane || fail "dpkg -P corvane failed"
installed=0
for path in /usr/bin/indi_corvane_ccd /usr/share/indi/indi_corvane_ccd.xml /usr/lib/udev/rules.d/60-corvane-parport.rules \
    /usr/bin/corvane-alpaca /usr/lib/systemd/system/corvane-alpaca.service $plugins; do
    [ ! -e "$path" ] || fail "$path is still there after the package was removed"
done
echo "package built, installed, served a frame, and removed"
