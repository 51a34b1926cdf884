#!/usr/bin/env python3
"""Chunked bodies of one-byte chunks with long chunk extensions, with figures.

Starts the server binary given (no sign-in, a fresh data folder, a port the
system picks), then lets CLIENTS threads each send, as fast as the server
reads, "1;e=xxxx...\\r\\n \\r\\n" chunks (extensions of 200 to 4,000 bytes) to
ROUTE for SECONDS, connecting again whenever the server answers or closes.
Samples the server's resident memory every 20 ms and prints one line:

  clients, route, MiB sent, answers, VmRSS before / peak / 2 s after (KiB)

and ends the server. Standard library only.

  bench/chunk_flood.py BINARY [--clients 16] [--route /healthz|/api/settings] [--seconds 2]
"""

import argparse
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def start(binary, data):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TRELLIOS_ADDR": "127.0.0.1:0",
           "TRELLIOS_DATA_DIR": data}
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.time() + 20
    while time.time() < deadline:
        line = proc.stderr.readline()
        m = re.search(r"lauscht auf [^ ]*:(\d+)", line)
        if m:
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    sys.exit("the server did not start")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--route", default="/healthz")
    ap.add_argument("--seconds", type=float, default=2.0)
    a = ap.parse_args()

    rnd = random.Random(7)
    block = b"".join(b"1;e=" + b"x" * rnd.randint(200, 4000) + b"\r\n \r\n" for _ in range(64))
    method = b"GET" if a.route == "/healthz" else b"PUT"
    head = (method + b" " + a.route.encode() + b" HTTP/1.1\r\nHost: x\r\n"
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")

    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start(a.binary, os.path.join(tmp, "data"))
        try:
            time.sleep(0.2)
            before = rss_kib(proc.pid)
            stop = time.time() + a.seconds
            sent = [0] * a.clients
            answers = [0] * a.clients

            def client(i):
                while time.time() < stop:
                    s = socket.create_connection(("127.0.0.1", port))
                    s.setblocking(False)
                    try:
                        s.sendall(head)
                        while time.time() < stop:
                            try:
                                if s.recv(65536):
                                    answers[i] += 1
                                    break
                                break  # closed
                            except BlockingIOError:
                                pass
                            except OSError:
                                break
                            try:
                                sent[i] += s.send(block)
                            except BlockingIOError:
                                time.sleep(0.0005)
                            except OSError:
                                break
                    finally:
                        s.close()

            threads = [threading.Thread(target=client, args=(i,)) for i in range(a.clients)]
            for t in threads:
                t.start()
            peak = before
            while any(t.is_alive() for t in threads):
                peak = max(peak, rss_kib(proc.pid))
                time.sleep(0.02)
            for t in threads:
                t.join()
            time.sleep(2)
            after = rss_kib(proc.pid)
            print("chunk flood: %d clients on %s for %.1f s: %d MiB sent, %d answers; VmRSS %d KiB before, "
                  "%d KiB peak, %d KiB 2 s after" % (a.clients, a.route, a.seconds, sum(sent) >> 20, sum(answers),
                                                    before, peak, after))
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
