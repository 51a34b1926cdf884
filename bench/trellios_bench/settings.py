"""The settings (BENCH_* in the environment) and the paths bench/run.sh passes in."""

import os
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
ROOT = os.path.dirname(HERE)


def env_text(name, default):
    value = os.environ.get(name, "").strip()
    return value if value else default


def env_number(name, default, kind=int, low=None):
    text = env_text(name, "")
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        sys.exit(f"{name}={text!r}: not a number")
    if low is not None and value < low:
        sys.exit(f"{name}={text!r}: at least {low}")
    return value


CASES = ["healthz", "index", "osjs", "apps", "preflight", "weather", "settings"]
PARTS = ["memory", "syscalls", "conn-memory", "startup", "apps-growth", "users-growth"]

DURATION = env_number("BENCH_DURATION", 4, int, 1)
ROUNDS = env_number("BENCH_ROUNDS", 3, int, 1)
CONNS = [int(c) for c in env_text("BENCH_CONNS", "1 64 1000").replace(",", " ").split()]
THREADS = env_number("BENCH_THREADS", 4, int, 1)
WRK_THREADS = env_number("BENCH_WRK_THREADS", 4, int, 1)
GROWTH_DURATION = env_number("BENCH_GROWTH_DURATION", 2, int, 1)
GROWTH_CONNS = env_number("BENCH_GROWTH_CONNS", 64, int, 1)
STARTS = env_number("BENCH_STARTS", 5, int, 1)
IDLE_CONNS = env_number("BENCH_IDLE_CONNS", 1000, int, 1)
SYSCALL_CONNS = env_number("BENCH_SYSCALL_CONNS", 16, int, 1)
SYSCALL_REQUESTS = env_number("BENCH_SYSCALL_REQUESTS", 1000, int, 1)
SYSCALL_TOOL = env_text("BENCH_SYSCALL_TOOL", "perf")
CONN_MEMORY = env_number("BENCH_CONN_MEMORY", 5000, int, 1)
SELECTED = env_text("BENCH_CASES", " ".join(CASES + PARTS)).replace(",", " ").split()

BIN = os.environ.get("TRELLIOS_BIN", "")
FLOOR_BIN = os.environ.get("BENCH_FLOOR_BIN", "")
OUT = env_text("BENCH_OUT", "")
WORK = env_text("BENCH_WORK", None)

HZ = os.sysconf("SC_CLK_TCK")

# Targets printed beside the connection figures; they never stop the run.
TARGET_READS = 1.1
TARGET_SYSCALLS = 3.1
TARGET_KIB_PER_CONN = 2.0


def check():
    """Exits with a message on a setting that cannot work."""
    for name in SELECTED:
        if name not in CASES + PARTS:
            sys.exit(f"BENCH_CASES: unknown name {name!r}; known: {' '.join(CASES + PARTS)}")
    if not BIN or not FLOOR_BIN:
        sys.exit("start this through bench/run.sh (TRELLIOS_BIN and BENCH_FLOOR_BIN are missing)")
    for c in CONNS:
        if c < 1:
            sys.exit("BENCH_CONNS: connection counts are at least 1")
    if SYSCALL_TOOL not in ("perf", "strace"):
        sys.exit(f"BENCH_SYSCALL_TOOL={SYSCALL_TOOL!r}: perf or strace")


def most_connections():
    """The most connections any part opens at once against one server."""
    return max(CONNS + [IDLE_CONNS, CONN_MEMORY if "conn-memory" in SELECTED else 0])
