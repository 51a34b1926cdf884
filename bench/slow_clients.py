#!/usr/bin/env python3
"""Slow and idle clients against a running server, with figures.

Opens IDLE kept-alive connections (one request each, then silence), SLOW
connections that send one header byte per second (reopened when the server
closes them, so the pressure stays), and SILENT connections that send nothing.
Meanwhile it measures GET /healthz on fresh connections. Then it waits for the
server to close everything and checks when it did:

  - silent and slow connections: after the header time-out (from connect),
  - idle connections: after the idle time-out (from their answer, which comes
    after their connect),
  - /healthz: every request answered, p99 below the bound (by default the
    header time-out: a server that starves new clients makes them wait it out).

Closes are never early; how late the client notes them depends on how busy
the machine is, hence a generous tolerance above.

Exit status 0 when all holds, 1 otherwise. Standard library only.
"""

import argparse
import selectors
import socket
import statistics
import sys
import threading
import time

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# Long enough that one byte per second never completes it within the header time-out.
SLOW_REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def summary(values):
    if not values:
        return "none"
    return "min %.2f  median %.2f  max %.2f" % (min(values), statistics.median(values), max(values))


class Conn:
    __slots__ = ("sock", "kind", "opened", "answered", "closed", "buf", "sent", "gen", "next_send")

    def __init__(self, opened_sock, kind, gen=0):
        self.opened, self.sock = opened_sock  # the time noted before the connect
        self.kind = kind
        self.answered = None
        self.closed = None
        self.buf = b""
        self.sent = 0
        self.gen = gen
        self.next_send = self.opened


def answer_complete(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buf) >= end + 4 + length


def open_socket(port):
    """A connected socket and the moment before its connect began."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    opened = time.monotonic()
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return opened, s


def measure_latency(port, count, spacing, results, failures, stop):
    for _ in range(count):
        if stop.is_set():
            break
        t0 = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(REQUEST)
                buf = b""
                while not answer_complete(buf):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    buf += chunk
            if not buf.startswith(b"HTTP/1.1 200 ") or not buf.endswith(b"ok\n"):
                failures.append("unexpected answer: %r" % buf[:80])
            else:
                results.append((time.perf_counter() - t0) * 1000.0)
        except OSError as e:
            failures.append(str(e))
        left = spacing - (time.perf_counter() - t0)
        if left > 0:
            time.sleep(left)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=500)
    ap.add_argument("--silent", type=int, default=100)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--spacing-ms", type=float, default=5.0)
    ap.add_argument("--header-timeout", type=float, default=10.0)
    ap.add_argument("--idle-timeout", type=float, default=60.0)
    ap.add_argument("--tolerance", type=float, default=10.0, help="seconds a close may come late")
    ap.add_argument("--p99-ms", type=float, default=10000.0)
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    conns = []
    slow_reopened = 0
    problems = []

    def register(c):
        sel.register(c.sock, selectors.EVENT_READ, c)
        conns.append(c)

    start = time.monotonic()
    try:
        for _ in range(args.idle):
            c = Conn(open_socket(args.port), "idle")
            c.sock.send(REQUEST)
            register(c)
        for _ in range(args.slow):
            register(Conn(open_socket(args.port), "slow"))
        for _ in range(args.silent):
            register(Conn(open_socket(args.port), "silent"))
    except OSError as e:
        print("FAIL: could not open the connections: %s (raise ulimit -n?)" % e)
        return 1
    print("opened %d idle, %d slow, %d silent connections in %.2f s"
          % (args.idle, args.slow, args.silent, time.monotonic() - start))

    latencies, failures = [], []
    stop = threading.Event()
    # Measure across the moment the header time-out closes the slow and silent crowd.
    measurer = threading.Thread(target=measure_latency,
                                args=(args.port, args.requests, args.spacing_ms / 1000.0, latencies, failures, stop))
    measurer.start()

    deadline = time.monotonic() + args.idle_timeout + args.header_timeout + 3 * args.tolerance + 5
    keep_slow_pressure = True
    while time.monotonic() < deadline:
        now = time.monotonic()
        if keep_slow_pressure and not measurer.is_alive():
            keep_slow_pressure = False
        for c in conns:
            if c.kind == "slow" and c.closed is None and now >= c.next_send and c.sent < len(SLOW_REQUEST):
                try:
                    c.sock.send(SLOW_REQUEST[c.sent:c.sent + 1])
                    c.sent += 1
                except OSError:
                    pass
                c.next_send += 1.0
        for key, _ in sel.select(timeout=0.05):
            c = key.data
            try:
                data = c.sock.recv(65536)
            except (ConnectionResetError, OSError):
                data = b""
            t = time.monotonic()
            if data:
                c.buf += data
                if c.answered is None and answer_complete(c.buf):
                    c.answered = t
                    if c.kind != "idle":
                        problems.append("a %s connection got an answer: %r" % (c.kind, c.buf[:60]))
                continue
            c.closed = t
            sel.unregister(c.sock)
            c.sock.close()
            if c.kind == "slow" and keep_slow_pressure:
                try:
                    register(Conn(open_socket(args.port), "slow", c.gen + 1))
                    slow_reopened += 1
                except OSError as e:
                    problems.append("reopening a slow connection failed: %s" % e)
        if not keep_slow_pressure and all(c.closed is not None for c in conns if c.gen == 0):
            break
    stop.set()
    measurer.join()
    for c in conns:
        if c.closed is None:
            sel.unregister(c.sock)
            c.sock.close()

    ok = True

    def check(cond, text):
        nonlocal ok
        print(("ok    " if cond else "FAIL  ") + text)
        ok = ok and cond

    print()
    print("GET /healthz on fresh connections, under load: %d answers, %d failures" % (len(latencies), len(failures)))
    if latencies:
        print("  latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f"
              % (percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99), max(latencies)))
    for f in failures[:5]:
        print("  failure: " + f)
    check(not failures and len(latencies) == args.requests, "every /healthz request answered")
    check(bool(latencies) and percentile(latencies, 99) < args.p99_ms, "p99 below %.0f ms" % args.p99_ms)

    def closes(kind, since):
        first = [c for c in conns if c.kind == kind and c.gen == 0]
        times = [c.closed - getattr(c, since) for c in first if c.closed is not None and getattr(c, since) is not None]
        return first, times

    # Each time-out is counted from a moment before the server's own (the
    # connect comes before the accept, and before the answer), so no close may
    # come early; the client notes a close when its loop gets to it, late by
    # however busy the machine is: hence the tolerance above.
    lo_h, hi_h = args.header_timeout - 0.01, args.header_timeout + args.tolerance
    lo_i, hi_i = args.idle_timeout - 0.01, args.idle_timeout + args.tolerance
    for kind, since, lo, hi, what in (("silent", "opened", lo_h, hi_h, "header time-out, from connect"),
                                      ("slow", "opened", lo_h, hi_h, "header time-out, from connect"),
                                      ("idle", "opened", lo_i, hi_i, "idle time-out, from connect")):
        first, times = closes(kind, since)
        print("%s connections closed after s (%s): %s" % (kind, what, summary(times)))
        check(len(times) == len(first), "all %d %s connections closed by the server" % (len(first), kind))
        check(bool(times) and min(times) >= lo and max(times) <= hi,
              "%s closes within [%.1f, %.1f] s" % (kind, lo, hi))
    idle_answered = sum(1 for c in conns if c.kind == "idle" and c.answered is not None)
    check(idle_answered == args.idle, "all %d idle connections got their answer first (%d)" % (args.idle, idle_answered))
    print("slow connections reopened after the server closed them: %d" % slow_reopened)
    for p in problems[:5]:
        print("  problem: " + p)
    check(not problems, "no unexpected answers or errors")
    print()
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
