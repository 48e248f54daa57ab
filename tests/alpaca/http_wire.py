#!/usr/bin/env python3
"""What corvane-alpaca's HTTP server does with the wire itself, on raw sockets.

One table of cases, which the server on Linux and the same server built for
Windows (under wine: tests/windows/alpaca_test.py imports this) must both
answer as given: kept connections, escaped paths, chunked bodies,
100-continue, HEAD, the bounds on the body, the query and the head, a head
or a body that stops part way, and the refusals of malformed requests, after which the
connection is closed; then many clients at once while another stalls in the
middle of its request.

    http_wire.py --server PATH/corvane-alpaca

starts the Linux server on a free port with a configuration folder of its
own, runs the cases, and stops it with SIGINT while a kept connection stays
open and idle. Exits 0, or 1 with a line per
failed check.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

GET = b"GET /management/apiversions HTTP/1.1\r\nHost: x\r\n\r\n"
PUT = (b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
       b"Content-Type: application/x-www-form-urlencoded\r\n")
HEAD = b"HEAD /management/apiversions HTTP/1.1\r\nHost: x\r\n\r\n"
# The bounds of alpaca/responder.h (LargestQueryBytes, LargestBodyBytes).
BOUND = 4096
# Seconds a socket waits for the server: a guard against a server that never
# answers, far over what a loaded machine takes (a stalled head is answered
# after the server's own 5 s).
PATIENCE = 60


class Refused(int):
    """A status the HTTP server answers by itself, with "HTTP <status>" as its body."""


def form_of_size(size):
    """A PUT body of exactly size bytes that the camera answers."""
    start = b"Connected=false&x="
    return start + b"a" * (size - len(start))


# name, the requests sent on one connection (each once the answer to the one
# before has come), the statuses expected up to the connection's end; a tuple
# where either status is right.
CASES = [
    ("two requests on one kept connection", [GET, GET], [200, 200]),
    ("an escaped path", [b"GET /management/%61piversions HTTP/1.1\r\nHost: x\r\n\r\n"], [200]),
    # A refusal closes the connection: the request after it gets no answer.
    ("a request line that is not HTTP", [b"NONSENSE\r\n\r\n", GET], [Refused(400)]),
    ("an HTTP version other than 1.0 and 1.1", [GET.replace(b"HTTP/1.1", b"HTTP/2.0")], [(400, 505)]),
    ("a chunked body", [PUT + b"Transfer-Encoding: chunked\r\n\r\n9\r\nConnected\r\n6\r\n=false\r\n0\r\n\r\n", GET],
     [200, 200]),
    ("a malformed chunk size", [PUT + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"], [400]),
    # Refused by the HTTP server itself, not by the camera's answer to an empty body.
    ("a transfer coding that is not chunked", [PUT + b"Transfer-Encoding: gzip\r\n\r\n", GET], [Refused(400)]),
    ("a Content-Length that is not a number", [PUT + b"Content-Length: abc\r\n\r\n", GET], [Refused(400)]),
    ("100-continue before the body",
     [PUT + b"Expect: 100-continue\r\nContent-Length: 15\r\n\r\n", b"Connected=false", GET], [100, 200, 200]),
    # The answer has a Content-Length and no body: the next answer is read right after it.
    ("HEAD", [HEAD, GET], [200, 200]),
    ("a body at the bound", [PUT + b"Content-Length: %d\r\n\r\n" % BOUND + form_of_size(BOUND), GET], [200, 200]),
    ("a body over the bound", [PUT + b"Content-Length: %d\r\n\r\n" % (BOUND + 1) + form_of_size(BOUND + 1)],
     [Refused(413)]),
    ("a body announced far over the bound", [PUT + b"Content-Length: 100000\r\n\r\n", GET], [Refused(413)]),
    ("a chunked body over the bound", [PUT + b"Transfer-Encoding: chunked\r\n\r\n100000\r\n"], [Refused(413)]),
    ("a query over the bound, then a request on the same connection",
     [b"GET /management/apiversions?x=" + b"a" * BOUND + b" HTTP/1.1\r\nHost: x\r\n\r\n", GET], [414, 200]),
    ("a request line far over the bound",
     [b"GET /management/apiversions?x=" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"], [414]),
    ("a header far over the bound",
     [GET.replace(b"\r\n\r\n", b"\r\nX-Padding: " + b"p" * 20000 + b"\r\n\r\n"), GET], [Refused(431)]),
    # Answered once the server's time for a head has passed.
    ("a head that stops part way", [b"GET /management/apiversions HTTP/1.1\r\nHo"], [Refused(408)]),
    # ... and a body, once the server's time for a body has passed, with or without 100 Continue first.
    ("a body that stops part way", [PUT + b"Content-Length: 15\r\n\r\nConnected"], [Refused(408)]),
    ("100-continue, then a body that stops part way",
     [PUT + b"Expect: 100-continue\r\nContent-Length: 15\r\n\r\n", b"Connected"], [100, Refused(408)]),
    ("HTTP/1.0 closes after one answer", [GET.replace(b"HTTP/1.1", b"HTTP/1.0"), GET], [200]),
    ("Connection: close closes after one answer", [GET.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"), GET],
     [200]),
]


def split_address(address):
    host, port = address[len("http://"):].rsplit(":", 1)
    return host, int(port)


def exchange(address, requests, bodies=None):
    """Sends each request on one connection once the answer to the one before
    has come; the status codes of the answers, up to the connection's end.
    bodies, when given, gets each answer's body by its place."""
    statuses = []
    bodies = {} if bodies is None else bodies
    with socket.create_connection(split_address(address), timeout=PATIENCE) as connection:
        stream = connection.makefile("rb")
        for data in requests:
            try:
                connection.sendall(data)
                status = stream.readline()
            except (ConnectionResetError, BrokenPipeError):
                break
            if not status:
                break
            if not status.startswith(b"HTTP/1.") or len(status.split()) < 2:
                # Not an answer's first line: the answer before it carried more than it said.
                statuses.append(status[:60])
                break
            code = int(status.split()[1])
            statuses.append(code)
            length = 0
            while (line := stream.readline()) not in (b"\r\n", b""):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if code >= 200 and not data.startswith(b"HEAD "):
                bodies[len(statuses) - 1] = stream.read(length)
    return statuses


def check_cases(address):
    """Each case on a connection of its own, all at once: a server may wait
    out its read timeout for a body that never comes before it refuses it."""
    results = {}

    def run(name, requests):
        bodies = {}
        try:
            results[name] = exchange(address, requests, bodies), bodies
        except (OSError, ValueError, IndexError) as error:
            results[name] = error, {}

    threads = [threading.Thread(target=run, args=(name, requests)) for name, requests, _ in CASES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failures = []
    for name, _, expected in CASES:
        got, bodies = results.get(name)
        if not isinstance(got, list):
            failures.append(f"HTTP, {name}: {got!r}")
        elif len(got) != len(expected) or any(
                status not in (want if isinstance(want, tuple) else (want,)) for status, want in zip(got, expected)):
            failures.append(f"HTTP, {name}: answered {got}, expected {expected}")
        else:
            for place, want in enumerate(expected):
                if isinstance(want, Refused) and not bodies.get(place, b"").startswith(b"HTTP %d" % want):
                    failures.append(f"HTTP, {name}: answer {place + 1} is not the server's own refusal: "
                                    f"{bodies.get(place, b'')[:80]!r}")
    return failures


def check_many_clients(address, clients=24, requests=10):
    """Clients at once, each with requests on its own kept connection, while
    another has sent half a request and stalls: every request is answered."""
    failures = []
    lock = threading.Lock()
    stalled = socket.create_connection(split_address(address), timeout=PATIENCE)
    stalled.sendall(b"GET /management/apiversions HTTP/1.1\r\nHo")

    def client(number):
        try:
            got = exchange(address, [GET] * requests)
        except OSError as error:
            got = repr(error)
        if got != [200] * requests:
            with lock:
                failures.append(f"HTTP, client {number} of {clients} at once: answered {got}")

    threads = [threading.Thread(target=client, args=(number,)) for number in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stalled.close()
    return failures


def held_connection(address):
    """A kept connection, answered once and left open and idle, for the
    server to be stopped with it; None when it was not answered."""
    connection = socket.create_connection(split_address(address), timeout=PATIENCE)
    connection.sendall(GET)
    if connection.recv(64).startswith(b"HTTP/1.1 200"):
        return connection
    connection.close()
    return None


def check(address):
    """Every failure, as a line."""
    return check_cases(address) + check_many_clients(address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    options = parser.parse_args()
    home = tempfile.mkdtemp()
    environment = dict(os.environ, XDG_CONFIG_HOME=home)
    environment.pop("CORVANE_SIM", None)
    # The server's log goes to a file: a pipe nobody reads could fill, and
    # reading one would wait for the server to end.
    log_path = os.path.join(home, "server.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([options.server, "--http-port", "0", "--discovery-port", "0"], env=environment,
                                  stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True)
    failures = []
    held = None
    try:
        # However long a loaded machine takes to start it: the line, or the end of its output.
        line = server.stdout.readline().strip()
        if not line.startswith("listening on http://"):
            with open(log_path) as log:
                print(f"FAIL: the server did not print its listening line: {line!r} {log.read()!r}")
            return 1
        address = line[len("listening on "):]
        failures = check(address)
        held = held_connection(address)
        if held is None:
            failures.append("HTTP, a kept connection to hold through the stop was not answered")
    finally:
        server.send_signal(signal.SIGINT)
        # However long a loaded machine takes: ctest's time-out guards a server that never stops.
        status = server.wait()
        if held is not None:
            held.close()
        shutil.rmtree(home, ignore_errors=True)
    if status != 0:
        failures.append(f"after SIGINT the server exited with status {status}, expected 0")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"{len(CASES)} wire cases and many clients at once answered as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
