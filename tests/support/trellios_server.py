"""Starting the server under test: on port 0, the port read from its start-up
line, which it writes once it listens ("TrelliOS 0.7 lauscht auf
127.0.0.1:41234 (Daten: ..."). No port is chosen beforehand, so nothing can
take it in between and no caller retries.

Used by the deploy tests and the benchmark; the C++ tests do the same in
tests/support/proc.cpp.
"""
import os
import re
import signal
import subprocess
import time

START_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TrelliOS \S+ lauscht auf \S*:(\d+) \(Daten: ", re.M)


class StartFailed(Exception):
    """The server ended, or wrote no start-up line in time; carries its log."""


class Started:
    def __init__(self, proc, port, log_path):
        self.proc = proc
        self.pid = proc.pid
        self.port = port
        self.log_path = log_path

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


def port_in_log(text):
    """The port of the first start-up line in text, or None."""
    m = START_LINE.search(text)
    return int(m.group(1)) if m and int(m.group(1)) != 0 else None


def wait_for_port(proc, log_path, offset=0, seconds=30.0):
    """Waits for the start-up line written to log_path after offset; returns
    the port. Raises StartFailed when proc ends first or time runs out."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            with open(log_path, errors="replace") as f:
                f.seek(offset)
                port = port_in_log(f.read())
        except OSError:
            port = None
        if port:
            return port
        if proc.poll() is not None:
            raise StartFailed(f"the server ended (status {proc.returncode}) before its start-up line:\n"
                              + tail(log_path, offset))
        if time.monotonic() > deadline:
            raise StartFailed(f"no start-up line in {seconds:.0f} s:\n" + tail(log_path, offset))
        time.sleep(0.01)


def tail(log_path, offset=0):
    try:
        with open(log_path, errors="replace") as f:
            f.seek(offset)
            return f.read()[-4000:]
    except OSError:
        return ""


def start(argv, env, log_path, seconds=30.0, **popen):
    """Runs argv (the binary, or a command that runs it, e.g. under nsenter)
    with env, TRELLIOS_ADDR set to port 0 unless env names an address,
    standard output and error appended to log_path; returns Started once the
    start-up line is there. The caller ends it with stop()."""
    env = dict(env)
    env.setdefault("TRELLIOS_ADDR", "127.0.0.1:0")
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                **popen)
    try:
        return Started(proc, wait_for_port(proc, log_path, offset, seconds), log_path)
    except StartFailed:
        stop(proc)
        raise


def stop(proc, grace=15.0, sig=signal.SIGTERM):
    """Ends a process this harness started, by its PID: sig, then SIGKILL
    after grace seconds. Returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
