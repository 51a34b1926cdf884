"""What one connection costs: system calls per keep-alive request, and
memory per idle connection, fresh (connected, nothing sent) and kept alive
(after one complete request and answer)."""

import shutil
import time

from . import settings as S
from . import syscalls
from .client import hold, release, sequential_load
from .procs import PROCS, Failure, log
from .sampling import connections_held, memory_kb

POLL = 0.05
RSS_QUIET = 1.5
RSS_MOST = 5.0


def syscalls_per_request(bench, targets):
    """SYSCALL_CONNS connections × SYSCALL_REQUESTS sequential GET /healthz
    against each target, its system calls counted meanwhile."""
    which = syscalls.tool()
    if which is None:
        bench.warnings.append("no system calls counted: neither perf (with the syscall tracepoints) nor strace")
        return []
    if which != S.SYSCALL_TOOL:
        bench.warnings.append(f"system calls counted with {which}, not {S.SYSCALL_TOOL}: the syscall tracepoints "
                              "are not available; strace hides reads that find nothing")
    requests = S.SYSCALL_CONNS * S.SYSCALL_REQUESTS
    log(f"== system calls per request ({which}): {S.SYSCALL_CONNS} × {S.SYSCALL_REQUESTS:,} sequential "
        f"GET /healthz, at {bench.elapsed()}")
    results = []
    for t in targets:
        def load():
            return sequential_load(t.port, S.SYSCALL_CONNS, S.SYSCALL_REQUESTS)

        try:
            counts, took = syscalls.count(t.pids(), bench.work, load, which)
        except Failure as e:
            if which != "perf" or not shutil.which("strace"):
                raise
            bench.warnings.append(f"perf failed, system calls counted with strace instead: {str(e)[:300]}")
            which = "strace"
            counts, took = syscalls.count(t.pids(), bench.work, load, which)
        r = {"target": t.name, "tool": which, "requests": requests, "seconds": took, "counts": counts}
        results.append(r)
        log(f"  {t.name:<9} {counts.reads() / requests:.2f} reads, {counts.total() / requests:.2f} system calls "
            f"per request ({requests / took:,.0f} req/s); " +
            ", ".join(f"{name} {n / requests:.2f}" for name, n in counts.top(4)))
    return results


def settle(sample, quiet, most, key=lambda v: v):
    """sample() polled until key(value) has not changed for quiet seconds, or
    most seconds have passed; the last value."""
    start = time.monotonic()
    value, since = sample(), start
    while True:
        time.sleep(POLL)
        now = time.monotonic()
        v = sample()
        if key(v) != key(value):
            since = now
        value = v
        if now - since >= quiet or now - start >= most:
            return value


def memory_per_connection(target, kind, count):
    """VmRSS and Pss of target before and after count connections of kind
    ("fresh" or "kept") are open, and how many were open at the measurement.

    The figure is taken once the server has accepted all the connections and
    its resident memory has stayed the same for RSS_QUIET seconds (idle
    connections give back their buffers on a sweep, and freed memory goes
    back to the system at most once a second), within RSS_MOST seconds: well
    inside the 10 s header time-out that ends fresh connections."""
    pids = target.pids()
    base = settle(lambda: connections_held(pids, target.port), 0.3, 5.0)
    before = settle(lambda: memory_kb(pids), RSS_QUIET, RSS_MOST, key=lambda m: m[0])
    socks = hold(target.port, count, request=kind == "kept")
    try:
        deadline = time.monotonic() + 5.0
        while connections_held(pids, target.port) < base + count and time.monotonic() < deadline:
            time.sleep(POLL)
        after = settle(lambda: memory_kb(pids), RSS_QUIET, RSS_MOST, key=lambda m: m[0])
        held = connections_held(pids, target.port) - base
    finally:
        release(socks)
    return {"target": target.name, "kind": kind, "count": count, "open": held, "before": before, "after": after}


def memory_per_kind(bench, makers):
    """Per kind, each target fresh from its maker (name: () -> Target), so
    that no memory freed by an earlier part is taken again."""
    log(f"== memory per idle connection: {S.CONN_MEMORY:,} connections of each kind, at {bench.elapsed()}")
    results = []
    for kind in ("fresh", "kept"):
        for name, make in makers:
            t = make(kind)
            try:
                r = memory_per_connection(t, kind, S.CONN_MEMORY)
            finally:
                PROCS.stop(t.proc)
            r["target"] = name
            results.append(r)
            log(f"  {name:<9} {kind:<5} {r['open']:,} open: VmRSS {kib_per(r, 0):.2f} KiB, "
                f"Pss {kib_per(r, 1):.2f} KiB per connection")
    return results


def kib_per(r, i):
    """(after - before) per connection open at the measurement, for VmRSS
    (i = 0) or Pss (i = 1); /proc's kB are KiB."""
    return (r["after"][i] - r["before"][i]) / (r["open"] if r["open"] > 0 else r["count"])
