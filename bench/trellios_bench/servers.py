"""The server under test (started on port 0 through tests/support/
trellios_server.py, the port read from its start-up line), the fake forecast
service, and the start-up time."""

import json
import os
import select
import socket
import subprocess
import sys
import time

from . import settings as S
from .client import exchange, read_answer, request_bytes, wait_ready
from .data import KEY, REQUESTS, SETTINGS_BODY
from .procs import PROCS, Failure, base_env

sys.path.insert(0, os.path.join(S.ROOT, "tests", "support"))
import trellios_server  # noqa: E402


class Target:
    def __init__(self, name, port, proc, data_dir=None):
        self.name = name
        self.port = port
        self.proc = proc
        self.data_dir = data_dir
        self.workers = []

    def pids(self):
        return [self.proc.pid] + self.workers


def trellios_env(data_dir, weather_port):
    """The server's environment; TRELLIOS_ADDR is left to the caller."""
    env = base_env()
    env.update({
        "TRELLIOS_DATA_DIR": data_dir,
        "TRELLIOS_IO_THREADS": str(S.THREADS),
        "TRELLIOS_APPS_KEY": KEY,
        "TRELLIOS_WEATHER_URL": f"http://127.0.0.1:{weather_port}/v1/forecast",
        "TRELLIOS_GEOCODING_URL": f"http://127.0.0.1:{weather_port}/v1/search",
    })
    return env


def start_trellios(work, label, data_dir, weather_port):
    """The server on a port the system picks, read from its start-up line;
    returned once it answers GET /healthz."""
    log_path = os.path.join(work, f"{label}.log")
    try:
        started = trellios_server.start([S.BIN], trellios_env(data_dir, weather_port), log_path, 20.0,
                                        **PROCS.POPEN)
    except trellios_server.StartFailed as e:
        raise Failure(f"{label} did not start: {e}")
    PROCS.adopt(started.proc)
    if not wait_ready(started.port, started.proc):
        raise Failure(f"{label} ended after its start-up line:\n{trellios_server.tail(log_path)}")
    return Target(label, started.port, started.proc, data_dir)


def start_fake_weather(work):
    p = PROCS.spawn([sys.executable, os.path.join(S.HERE, "fake_weather.py")], base_env(),
                    os.path.join(work, "fake_weather.log"), stdout=subprocess.PIPE)
    line = p.stdout.readline().strip()
    if not line.isdigit():
        raise Failure("the fake forecast service did not start: " +
                      open(os.path.join(work, "fake_weather.log"), errors="replace").read())
    return p, int(line)


def setup_through_api(target, apps):
    a = exchange(target.port, "PUT", "/api/apps", [("Content-Type", "application/json")],
                 json.dumps(apps, ensure_ascii=False))
    if a.status != 200:
        raise Failure(f"PUT /api/apps on {target.name}: {a.status} {a.body[:200]!r}")
    a = exchange(target.port, "PUT", "/api/settings", REQUESTS["settings"][2], SETTINGS_BODY)
    if a.status != 204:
        raise Failure(f"PUT /api/settings on {target.name}: {a.status} {a.body[:200]!r}")


def measure_start(work, data, fake_port):
    """ms from exec to the first answered GET /healthz. The server starts on
    port 0 with its log on a pipe; the start-up line, read as soon as it is
    written, names the port, which is then asked in a tight loop."""
    log_path = os.path.join(work, "startup.log")
    env = trellios_env(data, fake_port)
    env["TRELLIOS_ADDR"] = "127.0.0.1:0"
    null = os.open(os.devnull, os.O_RDONLY)
    r, w = os.pipe()
    try:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(S.BIN, [S.BIN], env, setsid=True,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, w, 1),
                                           (os.POSIX_SPAWN_DUP2, w, 2)])
    finally:
        os.close(w)
        os.close(null)
    PROCS.track_pid(pid)
    text, answered = "", None
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            if select.select([r], [], [], max(0.0, deadline - time.monotonic()))[0]:
                chunk = os.read(r, 65536)
                if not chunk:
                    break  # the server ended
                text += chunk.decode(errors="replace")
                port = trellios_server.port_in_log(text)
        if port is not None:
            request = request_bytes(port, "GET", "/healthz", [], "")
            while answered is None and time.monotonic() < deadline:
                try:
                    with socket_to(port) as s:
                        s.sendall(request)
                        if read_answer(s).status == 200:
                            answered = time.perf_counter_ns()
                except OSError:
                    time.sleep(0.0001)
    finally:
        PROCS.stop_pid(pid)
        while select.select([r], [], [], 0)[0]:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            text += chunk.decode(errors="replace")
        os.close(r)
        with open(log_path, "a") as f:
            f.write(text)
    if answered is None:
        raise Failure("the server did not start, or did not answer GET /healthz:\n" + text[-4000:])
    return (answered - t0) / 1e6


def socket_to(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
