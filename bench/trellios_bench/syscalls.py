"""System calls of running processes (all their threads) while a load runs:
counted with perf on the syscall tracepoints, or with strace -c -f where the
tracepoints cannot be had. strace stops the process at every call, which
slows it so much that data is waiting more often when it reads: it hides
reads that find nothing, so perf's figures are the ones to compare."""

import errno
import os
import select
import shutil
import signal
import subprocess
import time

from . import settings as S
from .procs import PROCS, Failure, base_env, log

READS = ("read", "recvfrom", "recvmsg", "readv", "recvmmsg")
TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
WAIT = 30.0  # seconds for a counter to start or stop


class Counts:
    def __init__(self, tool, calls):
        self.tool = tool
        self.calls = calls  # system call name: count

    def total(self):
        return sum(self.calls.values())

    def reads(self):
        return sum(n for name, n in self.calls.items() if name in READS)

    def top(self, k):
        return sorted(self.calls.items(), key=lambda kv: -kv[1])[:k]


def tracepoints():
    """Whether the syscall tracepoints are there; as root, tracefs is mounted
    at /sys/kernel/tracing when it is not."""
    if any(os.path.isdir(f"{d}/events/syscalls") for d in TRACEFS):
        return True
    if os.geteuid() != 0 or not os.path.isdir(TRACEFS[0]):
        return False
    r = subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS[0]], capture_output=True, text=True)
    if r.returncode == 0 and os.path.isdir(f"{TRACEFS[0]}/events/syscalls"):
        log(f"  mounted tracefs at {TRACEFS[0]} for the syscall tracepoints")
        return True
    return False


def tool():
    """perf or strace, as BENCH_SYSCALL_TOOL asks and the machine allows; None when neither works."""
    if S.SYSCALL_TOOL == "perf" and shutil.which("perf") and tracepoints():
        return "perf"
    return "strace" if shutil.which("strace") else None


def count(pids, work, load, which):
    """Runs load() while counting the system calls of pids with which; returns
    (Counts, load()'s result)."""
    return (perf_count if which == "perf" else strace_count)(pids, work, load)


def perf_count(pids, work, load):
    ctl, ack = os.path.join(work, "perf.ctl"), os.path.join(work, "perf.ack")
    out = os.path.join(work, "perf.out")
    for f in (ctl, ack, out):
        if os.path.exists(f):
            os.unlink(f)
    os.mkfifo(ctl)
    os.mkfifo(ack)
    ack_fd = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)  # before perf opens it for writing
    # Counters start disabled (-D -1) and are enabled through the control
    # fifo: its acknowledgement says they count, so the load starts then.
    p = PROCS.spawn(["perf", "stat", "-D", "-1", "--control", f"fifo:{ctl},{ack}", "-x", ",", "-o", out,
                     "-e", "syscalls:sys_enter_*", "-p", ",".join(str(x) for x in pids)],
                    base_env(), os.path.join(work, "perf.log"))
    ctl_fd = None
    try:
        ctl_fd = open_writer(ctl, p)
        command(ctl_fd, ack_fd, "enable", p)
        result = load()
        command(ctl_fd, ack_fd, "disable", p)
        p.send_signal(signal.SIGINT)
        p.wait(WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("perf stat did not end after SIGINT")
    finally:
        if ctl_fd is not None:
            os.close(ctl_fd)
        os.close(ack_fd)
        PROCS.stop(p)
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].isdigit() and fields[2].startswith("syscalls:sys_enter_"):
                if int(fields[0]):
                    calls[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
    if not calls:
        raise Failure("perf stat counted no system calls:\n" + open(os.path.join(work, "perf.log")).read())
    return Counts("perf", calls), result


def open_writer(path, p):
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
        if p.poll() is not None or time.monotonic() > deadline:
            raise Failure(f"perf stat did not open its control fifo (status {p.poll()})")
        time.sleep(0.01)


def command(ctl_fd, ack_fd, text, p):
    os.write(ctl_fd, (text + "\n").encode())
    deadline = time.monotonic() + WAIT
    got = b""
    while b"ack" not in got:
        left = deadline - time.monotonic()
        if left <= 0 or p.poll() is not None:
            raise Failure(f"perf stat did not acknowledge {text!r} (status {p.poll()})")
        if select.select([ack_fd], [], [], min(left, 0.1))[0]:
            got += os.read(ack_fd, 64)


def strace_count(pids, work, load):
    out, err = os.path.join(work, "strace.out"), os.path.join(work, "strace.log")
    for f in (out, err):
        if os.path.exists(f):
            os.unlink(f)
    argv = ["strace", "-c", "-f", "-o", out]
    for pid in pids:
        argv += ["-p", str(pid)]
    p = PROCS.spawn(argv, base_env(), err)
    try:
        # One "Process N attached" line per process, once all its threads are.
        deadline = time.monotonic() + WAIT
        while open(err, errors="replace").read().count(" attached") < len(pids):
            if p.poll() is not None or time.monotonic() > deadline:
                raise Failure("strace did not attach:\n" + open(err, errors="replace").read())
            time.sleep(0.01)
        result = load()
        p.send_signal(signal.SIGINT)
        p.wait(WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("strace did not end after SIGINT")
    finally:
        PROCS.stop(p)
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total" and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    return Counts("strace", calls), result
