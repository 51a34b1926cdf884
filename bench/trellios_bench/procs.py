"""Starting and ending the processes of a run, by their PIDs."""

import ctypes
import os
import signal
import subprocess
import sys
import time

from .sampling import alive, start_time


def log(text=""):
    print(text, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


class Interrupted(Exception):
    pass


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("TRELLIOS_") and not k.startswith("BENCH_")}
    env["TZ"] = env.get("TZ", "UTC")
    return env


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # Should this driver die without its clean-up, the kernel ends the child.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Processes:
    """Every process this run starts, so that each can be ended by its PID."""

    def __init__(self):
        self.popens = []
        self.pids = []  # started with posix_spawn
        self.extra = []  # (pid, start time) of processes started by ours: nginx workers

    # For every child: a session of its own (a terminal's Ctrl-C reaches
    # only this driver, which ends them in order), and ended with the driver.
    POPEN = {"start_new_session": True, "preexec_fn": _end_with_parent}

    def spawn(self, argv, env=None, log_path=None, stdout=None, pass_fds=()):
        out = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=stdout if stdout is not None else out, stderr=out, pass_fds=pass_fds,
                                 **self.POPEN)
        finally:
            if log_path:
                out.close()
        self.popens.append(p)
        return p

    def adopt(self, p):
        """A process started elsewhere (with POPEN), to be ended with the others."""
        self.popens.append(p)

    def track_pid(self, pid):
        self.pids.append(pid)

    def stop(self, p, timeout=10):
        if p.poll() is None:
            try:
                p.terminate()
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.popens:
            self.popens.remove(p)

    def stop_pid(self, pid, timeout=10):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + timeout
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.005)
        if pid in self.pids:
            self.pids.remove(pid)

    def stop_all(self):
        for p in reversed(list(self.popens)):
            self.stop(p)
        for pid in list(self.pids):
            self.stop_pid(pid)
        # A worker that outlived its master is ended; a PID that now names
        # another process (another start time) is left alone.
        for pid, started in self.extra:
            if alive(pid) and start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.extra = []


PROCS = Processes()
