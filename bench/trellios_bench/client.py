"""A raw HTTP/1.1 client on loopback: single exchanges, held connections and
a sequential keep-alive load."""

import socket
import threading
import time

from .procs import Failure


class Answer:
    def __init__(self, status, headers, body, head_bytes):
        self.status = status
        self.headers = headers  # list of (name, value), in order
        self.body = body
        self.head_bytes = head_bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def request_bytes(port, method, path, headers, body):
    body = body.encode() if isinstance(body, str) else body
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method in ("PUT", "POST"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_answer(sock, method="GET"):
    """Reads one answer from a kept-alive connection."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed before the answer's head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip(), v.strip()))
    lowered = {k.lower(): v for k, v in headers}
    if method == "HEAD" or status in (204, 304) or status < 200:
        body = b""
    elif "content-length" in lowered:
        n = int(lowered["content-length"])
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("connection closed inside the body")
            rest += chunk
        body = rest[:n]
    elif lowered.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        body = rest
    return Answer(status, headers, body, len(head) + 4)


def exchange(port, method, path, headers=(), body="", timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request_bytes(port, method, path, list(headers), body))
        return read_answer(s, method)


def wait_ready(port, proc, seconds=20.0):
    """Polls GET /healthz until it answers 200 (True) or the process ends (False)."""
    deadline = time.monotonic() + seconds
    last = "no connection"
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            a = exchange(port, "GET", "/healthz", timeout=2.0)
            if a.status == 200:
                return True
            last = f"status {a.status}"
        except OSError as e:
            last = str(e)
        time.sleep(0.005)
    raise Failure(f"GET /healthz on port {port} gave no 200 within {seconds:.0f} s (last: {last})")


def hold(port, count, request=True):
    """count connections to the port, held open. With request, each has made
    one GET /healthz and read its answer (kept alive); without, each is
    connected and has sent nothing (fresh)."""
    socks = []
    data = request_bytes(port, "GET", "/healthz", [], "")
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            socks.append(s)
            if request:
                s.sendall(data)
        if request:
            for s in socks:
                if read_answer(s).status != 200:
                    raise Failure("an idle connection's request was not answered with 200")
    except OSError as e:
        release(socks)
        raise Failure(f"holding {count} connections: {e}")
    return socks


def release(socks):
    for s in socks:
        s.close()


def sequential_load(port, conns, requests):
    """conns connections, each making requests GET /healthz one after the
    other on the same kept-alive connection (the next request once the answer
    is read). Returns the seconds it took."""
    data = request_bytes(port, "GET", "/healthz", [], "")
    errors = []

    def one():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for _ in range(requests):
                    s.sendall(data)
                    a = read_answer(s)
                    if a.status != 200:
                        raise OSError(f"status {a.status}")
        except OSError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=one) for _ in range(conns)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    if errors:
        raise Failure(f"sequential GET /healthz on port {port}: {errors[0]}")
    return took
