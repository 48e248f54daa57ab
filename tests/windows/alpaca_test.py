#!/usr/bin/env python3
"""corvane-alpaca.exe under wine, served on loopback to this Linux test.

The server is started beside corvane-sim.dll with the virtual camera's
oracle image switched on, and once it prints its "listening on" line:
- the management API answers (API versions, description, the one camera with
  the UniqueID kept in the user's application-data folder);
- Alpaca discovery on UDP answers with the HTTP port, and nobody else can
  bind that port beside it;
- the setup pages answer only to the names the server listens as;
- a binned frame is taken over HTTP and equals the oracle, as imagebytes and
  as JSON;
- the HTTP server answers the wire cases as the Linux server does (kept
  connections, chunked bodies, 100-continue, HEAD, the bounds, malformed
  requests, many clients at once);
- the setup page's choice is kept in the configuration file for the next run;
- Ctrl+C stops it with exit status 0, a kept connection open and idle.

    alpaca_test.py --prefix PREFIX --built 0|1 [--missing WHAT] --bin DIR

Exits 0, 1 with a line per failed check, 77 (skipped) when the Windows
programs were not built, wine is missing, or wine cannot serve sockets here.
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "alpaca"))
import http_wire  # noqa: E402  (beside the Linux server's tests)

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def loopback_works():
    """Whether this machine lets a program listen on loopback at all."""
    try:
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            with socket.create_connection(listener.getsockname(), timeout=5):
                pass
        return True
    except OSError:
        return False


class Server:
    """The .exe under wine; its output read on threads, line by line."""

    def __init__(self, bin_dir, environment, arguments):
        self.lines = []
        self.errors = []
        self.listening = threading.Event()
        self.address = None
        self.process = subprocess.Popen(
            ["wine", "./corvane-alpaca.exe"] + arguments, cwd=bin_dir, env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.errors, False), daemon=True).start()

    def _read(self, stream, into, watch):
        for raw in stream:
            # The Windows C runtime ends its lines with CR LF.
            line = raw.decode(errors="replace").rstrip("\r\n")
            into.append(line)
            if watch and line.startswith("listening on http://"):
                self.address = line[len("listening on "):]
                self.listening.set()

    def stop(self):
        """Ctrl+C, as wine passes SIGINT on to a console program; its exit status.
        Waits for the stop however long a loaded machine takes (ctest's time-out
        is the guard against a server that never stops)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.process.wait()


class Client:
    def __init__(self, address):
        self.base = address
        self.transaction = 0

    def request(self, method, path, form=None, accept=None):
        self.transaction += 1
        fields = {"ClientID": "7", "ClientTransactionID": str(self.transaction)}
        fields.update(form or {})
        encoded = urllib.parse.urlencode(fields)
        url = self.base + path + ("?" + encoded if method == "GET" else "")
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if accept:
            headers["Accept"] = accept
        request = urllib.request.Request(url, method=method, headers=headers,
                                         data=encoded.encode() if method in ("PUT", "POST") else None)
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.headers.get("Content-Type", ""), reply.read()

    def call(self, method, member, **form):
        _, body = self.request(method, "/api/v1/camera/0/" + member, {k: str(v) for k, v in form.items()})
        reply = json.loads(body)
        if reply.get("ErrorNumber") != 0:
            raise RuntimeError(f"{method} {member}: error {reply.get('ErrorNumber')}: {reply.get('ErrorMessage')}")
        return reply.get("Value")

    def management(self, path):
        _, body = self.request("GET", "/management/" + path)
        return json.loads(body).get("Value")


def read_pgm(path):
    raw = open(path, "rb").read()
    magic, width, height, maxval, body = raw.split(maxsplit=4)
    if magic != b"P5":
        raise ValueError(f"{path} is not a binary PGM")
    width, height = int(width), int(height)
    return width, height, struct.unpack(f">{width * height}H", body[:2 * width * height])


def check_management(client, kept_id):
    versions = client.management("apiversions")
    if versions != [1]:
        fail(f"/management/apiversions answered {versions}, expected [1]")
    description = client.management("v1/description")
    if not isinstance(description, dict) or not description.get("ServerName"):
        fail(f"/management/v1/description answered {description}")
    devices = client.management("v1/configureddevices")
    if not isinstance(devices, list) or len(devices) != 1:
        fail(f"/management/v1/configureddevices answered {devices}, expected one camera")
        return
    device = devices[0]
    if device.get("DeviceType") != "Camera" or device.get("DeviceNumber") != 0:
        fail(f"the configured device is {device}, expected camera 0")
    if kept_id is not None and device.get("UniqueID") != kept_id:
        fail(f"the camera's UniqueID {device.get('UniqueID')} is not the one kept in the configuration ({kept_id})")


def check_discovery(port, http_port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(2)
        for _ in range(10):
            client.sendto(b"alpacadiscovery1", ("127.0.0.1", port))
            try:
                data, _ = client.recvfrom(1024)
            except socket.timeout:
                continue
            answer = json.loads(data)
            if answer != {"AlpacaPort": http_port}:
                fail(f"discovery answered {answer}, expected {{'AlpacaPort': {http_port}}}")
            return
    fail(f"no answer to Alpaca discovery on UDP port {port}")


def check_discovery_exclusive(port):
    """Nobody binds the discovery port beside the server, whatever sharing option is asked for."""
    for address in ("127.0.0.1", "0.0.0.0"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                other.bind((address, port))
            except OSError:
                continue
            fail(f"another program bound {address}:{port}, the server's discovery port")


def check_foreign_host(address):
    """The setup pages refuse a Host name the server does not listen as."""
    host, port = http_wire.split_address(address)
    for name, expected in ((f"{host}:{port}", 200), (f"localhost:{port}", 200), (f"evil.example:{port}", 403)):
        with socket.create_connection((host, port), timeout=15) as connection:
            connection.sendall(b"GET /setup/v1/camera/0/setup HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                               % name.encode())
            status = connection.makefile("rb").readline().split()
            if len(status) < 2 or int(status[1]) != expected:
                fail(f"the camera's setup page under Host {name} answered {status}, expected {expected}")


def check_frame(client, oracle_path):
    client.call("PUT", "connected", Connected="true")
    if client.call("GET", "connected") is not True:
        fail("the camera did not connect")
        return
    if client.call("GET", "cameraxsize") != 768 or client.call("GET", "cameraysize") != 512:
        fail("the camera is not 768 x 512")
    client.call("PUT", "binx", BinX=2)
    client.call("PUT", "biny", BinY=2)
    client.call("PUT", "startx", StartX=0)
    client.call("PUT", "starty", StartY=0)
    client.call("PUT", "numx", NumX=384)
    client.call("PUT", "numy", NumY=256)
    if os.path.exists(oracle_path):
        os.remove(oracle_path)
    client.call("PUT", "startexposure", Duration=0.05, Light="true")
    while not client.call("GET", "imageready"):
        time.sleep(0.05)
    width, height, oracle = read_pgm(oracle_path)
    if (width, height) != (384, 256):
        fail(f"the oracle image is {width} x {height}, expected 384 x 256")
        return

    kind, data = client.request("GET", "/api/v1/camera/0/imagearray", accept="application/imagebytes")
    if not kind.startswith("application/imagebytes"):
        fail(f"imagearray with Accept: application/imagebytes came as {kind}")
    else:
        fields = struct.unpack("<11i", data[:44])
        error, start, rank, x, y = fields[1], fields[4], fields[7], fields[8], fields[9]
        if error != 0 or rank != 2 or (x, y) != (width, height):
            fail(f"imagebytes header: error {error}, rank {rank}, {x} x {y}")
        else:
            pixels = struct.unpack(f"<{x * y}H", data[start:start + 2 * x * y])
            # Column after column on the wire, row after row in the oracle.
            differing = sum(1 for column in range(x) for row in range(y)
                            if pixels[column * y + row] != oracle[row * x + column])
            if differing:
                fail(f"imagebytes: {differing} pixels differ from the oracle")
            print(f"imagebytes frame {x} x {y}: {differing} pixels differ from the oracle", flush=True)

    _, body = client.request("GET", "/api/v1/camera/0/imagearray", accept="application/json")
    reply = json.loads(body)
    columns = reply.get("Value")
    if reply.get("ErrorNumber") != 0 or not isinstance(columns, list) or len(columns) != width:
        fail(f"imagearray as JSON: error {reply.get('ErrorNumber')}: {reply.get('ErrorMessage')}")
    else:
        differing = sum(1 for column in range(width) for row in range(height)
                        if columns[column][row] != oracle[row * width + column])
        if differing:
            fail(f"JSON image: {differing} pixels differ from the oracle")
    client.call("PUT", "connected", Connected="false")


def check_http(address):
    """The wire cases the Linux server answers the same way (tests/alpaca/http_wire.py)."""
    for failure in http_wire.check(address):
        fail(failure)


def check_setup_kept(client, conf_path):
    """The setup page's choice, sent with the page's own form, goes to the configuration file."""
    _, page = client.request("GET", "/setup/v1/camera/0/setup")
    token = re.search(rb'name="token" value="([^"]*)"', page)
    if token is None:
        fail("the camera's setup page has no form token")
        return
    form = {"token": token.group(1).decode(), "plugin": "hardware", "port": "0x278", "emptying-delay": "0.3",
            "reading-delay": "3"}
    try:
        client.request("POST", "/setup/v1/camera/0/setup", form)
    except urllib.error.HTTPError as error:
        fail(f"the setup page refused its own form: HTTP {error.code}: {error.read()[:300]!r}")
        return
    text = open(conf_path).read() if os.path.exists(conf_path) else ""
    for line in ("plugin = hardware", "port = 0x278", "emptying-delay = 0.3", "reading-delay = 3"):
        if line not in text:
            fail(f"the setup page's choice {line!r} was not kept in {conf_path}: {text!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--built", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--missing", default="", help="what the build lacked when it did not make the .exe")
    options = parser.parse_args()
    options.prefix = os.path.abspath(options.prefix)

    if options.built != "1":
        print(f"SKIP: corvane-alpaca.exe was not built ({options.missing or 'no Windows cross build'})")
        return 77
    if shutil.which("wine") is None:
        print("SKIP: wine is not installed")
        return 77
    exe = os.path.join(options.bin, "corvane-alpaca.exe")
    if not os.path.isfile(exe):
        print(f"FAIL: {exe} was not built")
        return 1
    if not loopback_works():
        print("SKIP: this machine lets no program listen on loopback")
        return 77

    environment = dict(os.environ, WINEPREFIX=options.prefix, WINEARCH="win32", WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
    if not os.path.exists(os.path.join(options.prefix, "system.reg")):
        os.makedirs(options.prefix, exist_ok=True)
        if subprocess.run(["wine", "cmd", "/c", "exit"], env=environment, capture_output=True).returncode != 0:
            print("SKIP: wine cannot run 32-bit Windows programs here (wine32 missing?)")
            return 77

    work = tempfile.mkdtemp()
    oracle = os.path.join(work, "oracle.pgm")
    environment["CORVANE_SIM"] = "seed=4,oracle=" + oracle
    # The user's application-data folder in this test's own prefix, emptied of
    # an earlier run's configuration.
    for old in glob.glob(os.path.join(options.prefix, "drive_c", "users", "*", "AppData", "Roaming", "corvane")):
        shutil.rmtree(old)
    discovery = free_udp_port()
    held = None
    server = Server(options.bin, environment, ["--plugin", "corvane-sim.dll", "--http-port", "0",
                                               "--discovery-port", str(discovery), "--emptying-delay", "0.05"])
    try:
        if not server.listening.wait(120):
            output = "\n".join(server.lines + server.errors)
            server.stop()
            if "cannot listen" in output or "Winsock" in output:
                print(f"SKIP: wine cannot serve sockets here: {output}")
                return 77
            print(f"FAIL: corvane-alpaca.exe never printed its listening line; it wrote:\n{output}")
            return 1
        print(f"corvane-alpaca.exe: listening on {server.address}", flush=True)
        http_port = int(server.address.rsplit(":", 1)[1])
        confs = glob.glob(os.path.join(options.prefix, "drive_c", "users", "*", "AppData", "Roaming", "corvane",
                                       "alpaca.conf"))
        kept_id = None
        if len(confs) != 1:
            fail("no configuration file in the user's application-data folder (AppData\\Roaming\\corvane\\alpaca.conf)")
        else:
            for line in open(confs[0]):
                if line.startswith("unique-id = "):
                    kept_id = line.split("=", 1)[1].strip()
        client = Client(server.address)
        checks = [lambda: check_management(client, kept_id), lambda: check_discovery(discovery, http_port),
                  lambda: check_discovery_exclusive(discovery), lambda: check_foreign_host(server.address),
                  lambda: check_frame(client, oracle), lambda: check_http(server.address)]
        if confs:
            checks.append(lambda: check_setup_kept(client, confs[0]))
        for check in checks:
            try:
                check()
            except (OSError, RuntimeError, ValueError, KeyError) as error:
                fail(f"{error}")
        # Stopped with a kept connection open and idle.
        held = http_wire.held_connection(server.address)
        if held is None:
            fail("HTTP, a kept connection to hold through Ctrl+C was not answered")
    finally:
        status = server.stop()
        if held is not None:
            held.close()
        shutil.rmtree(work, ignore_errors=True)
    if status != 0:
        fail(f"after Ctrl+C corvane-alpaca.exe exited with status {status}, expected 0")
    if server.errors:
        print("corvane-alpaca.exe wrote: " + " | ".join(server.errors))
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("corvane-alpaca.exe under wine: management, discovery, a frame equal to the oracle, settings kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
