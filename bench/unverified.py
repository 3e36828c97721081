#!/usr/bin/env python3
"""Memory held by requests without a token: a load script, not a test.

Opens N connections to a running server (the service, or bench-restonly) that
each send most of a large url-encoded body (--kind form) or most of a large
header (--kind header) without a token and then stall. Reads the server's
resident memory (VmRSS of /proc/PID/status) before they start, while they
stall and after they are closed, and, while they stall, times requests with
a valid bearer token (signed with the product key from --key-file) and one
small request without a token. Sends to 127.0.0.1 only; every wait is
bounded and the whole run ends within --max-seconds.

  bench/unverified.py --port PORT --pid PID --key-file KEY [--kind form|header]
                      [--conns 300] [--size BYTES] [--settle SECONDS]
"""

import argparse
import base64
import hashlib
import hmac
import json
import selectors
import socket
import sys
import time

PATH = "/api/v1/objects/download_chunk"
MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for pid {pid}")


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def make_token(key):
    now = int(time.time())
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"type": "sauth", "sub": "bench", "roles": "server",
                                "iat": now, "exp": now + 600}).encode())
    sig = hmac.new(key, f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(sig)}"


def stalled_request(kind, size):
    """The bytes one stalling connection sends: a request cut short."""
    if kind == "form":
        head = (f"POST {PATH} HTTP/1.1\r\nHost: bench\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {MIB}\r\n\r\n").encode()
        return head + b"x=" + b"a" * (size - 2)
    return f"POST {PATH} HTTP/1.1\r\nHost: bench\r\nX-Pad: ".encode() + b"a" * size


def first_status(data):
    if data.startswith(b"HTTP/1.1 ") and len(data) >= 12:
        return int(data[9:12])
    return None


class Stalled:
    def __init__(self, port, payload):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.out = memoryview(payload)
        self.got = b""
        self.closed = False

    def sent_all(self):
        return len(self.out) == 0


def open_stalled(port, n, payload, deadline):
    """Opens n connections and sends each its payload; returns them once
    every one has sent all, or been answered and closed, or the deadline."""
    conns = [Stalled(port, payload) for _ in range(n)]
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    busy = len(conns)
    while busy > 0 and time.monotonic() < deadline:
        for key, ev in sel.select(timeout=0.5):
            c = key.data
            if ev & selectors.EVENT_READ:
                read_some(c)
            if not c.closed and ev & selectors.EVENT_WRITE and not c.sent_all():
                try:
                    k = c.sock.send(c.out[:256 * 1024])
                    c.out = c.out[k:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c.closed = True
            if c.closed or c.sent_all():
                sel.unregister(c.sock)
                busy -= 1
    sel.close()
    return conns


def read_some(c):
    try:
        while True:
            data = c.sock.recv(65536)
            if not data:
                c.closed = True
                return
            c.got += data
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        c.closed = True


def exchange(port, request, limit):
    """Sends a whole request on a new connection; the answer's status and
    seconds taken (None for no answer within limit)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        try:
            s.sendall(request)
        except OSError:
            pass  # refused before it was all sent: its answer tells why
        got = b""
        while b"\r\n\r\n" not in got:
            try:
                data = s.recv(65536)
            except OSError:
                break
            if not data:
                break
            got += data
    return first_status(got), time.monotonic() - start, got.split(b"\r\n\r\n", 1)[-1][:200]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--key-file", required=True)
    ap.add_argument("--kind", choices=["form", "header"], default="form")
    ap.add_argument("--conns", type=int, default=300)
    ap.add_argument("--size", type=int, default=MIB - 8 * 1024,
                    help="bytes of the body (form) or of one header field (header) each sends")
    ap.add_argument("--settle", type=float, default=2.0, help="pause before reading the memory")
    ap.add_argument("--max-seconds", type=float, default=120.0)
    a = ap.parse_args()
    end = time.monotonic() + a.max_seconds
    with open(a.key_file, "rb") as f:
        token = make_token(f.read())

    rss0 = status_kib(a.pid, "VmRSS")
    t0 = time.monotonic()
    conns = open_stalled(a.port, a.conns, stalled_request(a.kind, a.size), min(end, t0 + 60))
    sent = time.monotonic() - t0
    time.sleep(a.settle)
    for c in conns:
        if not c.closed:
            read_some(c)
    rss1 = status_kib(a.pid, "VmRSS")
    whole = sum(1 for c in conns if c.sent_all())
    answers = {}
    for c in conns:
        st = first_status(c.got)
        if st is not None:
            answers[st] = answers.get(st, 0) + 1
    sample = next((c.got for c in conns if c.got), b"")

    # While they stall: a request with a valid bearer header and the same
    # large form body, one with a valid header and no body, one without a token.
    left = max(1.0, min(30.0, end - time.monotonic()))
    body = b"x=" + b"a" * (a.size - 2)
    big = (f"POST {PATH} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    small = (f"POST {PATH} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n").encode()
    anon = (f"POST {PATH} HTTP/1.1\r\nHost: bench\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\ntimeout=5s").encode()
    probes = [("valid token, 1 MiB form", exchange(a.port, big, left)),
              ("valid token, no body", exchange(a.port, small, left)),
              ("no token, small form", exchange(a.port, anon, left))]

    for c in conns:
        c.sock.close()
    time.sleep(a.settle)
    rss2 = status_kib(a.pid, "VmRSS")

    print(f"kind={a.kind} conns={a.conns} size={a.size} sent in {sent:.1f}s, "
          f"{whole} sent all their bytes")
    print(f"answers to the stalled connections: {answers or 'none'}")
    if sample:
        print(f"  first answer: {sample[:300]!r}")
    print(f"VmRSS before {rss0 / 1024:.1f} MiB, while stalled {rss1 / 1024:.1f} MiB "
          f"(+{(rss1 - rss0) / 1024:.1f}), after closing {rss2 / 1024:.1f} MiB")
    for what, (st, took, head) in probes:
        print(f"while stalled, {what}: status {st} in {took * 1000:.1f} ms {head!r}")
    # The route's own answer (200 from bench-restonly; the service answers
    # these argument-less requests 400) shows they were not held back.
    ok = all(st not in (None, 401, 503) for _, (st, _, _) in probes[:2])
    print("requests with a valid token were answered by their route" if ok
          else "a request with a valid token was held back")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
