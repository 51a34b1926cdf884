"""The load: wrk runs against a target, and the disk floor's runs."""

import os
import re
import resource
import subprocess
import time

from . import settings as S
from .data import LABELS, REQUESTS
from .procs import PROCS, Failure, base_env
from .sampling import cpu_ticks, machine_ticks


def lua_for(work, case):
    path = os.path.join(work, f"wrk-{case}.lua")
    method, _, headers, body = REQUESTS[case]
    lines = [f'wrk.method = "{method}"']
    for k, v in headers:
        lines.append(f'wrk.headers["{k}"] = [==[{v}]==]')
    if body:
        lines.append(f"wrk.body = [==[{body}]==]")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def parse_duration_us(text):
    m = re.match(r"([\d.]+)(us|ms|s|m|h)$", text)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 60e6, "h": 3600e6}[m.group(2)]


def wrk(work, target, case, conns, seconds):
    method, path, _, _ = REQUESTS[case]
    threads = max(1, min(S.WRK_THREADS, conns))
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds:g}s", "--timeout", "10s", "--latency",
            "-s", lua_for(work, case), f"http://127.0.0.1:{target.port}{path}"]
    pids = target.pids()
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    m0 = machine_ticks()
    c0 = cpu_ticks(pids)
    t0 = time.monotonic()
    p = PROCS.spawn(argv, base_env(), None, stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=seconds + 120)
    PROCS.popens.remove(p)
    wall = time.monotonic() - t0
    c1 = cpu_ticks(pids)
    m1 = machine_ticks()
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    text = out.decode(errors="replace")
    r = {"target": target.name, "case": case, "conns": conns}
    m = re.search(r"(\d+) requests in ([\d.]+\w+)", text)
    if p.returncode != 0 or not m:
        raise Failure(f"wrk against {target.name} {LABELS[case]} c={conns} gave no figures:\n{text}")
    r["requests"] = int(m.group(1))
    r["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    for pct in ("50", "99"):
        mm = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
        r["p" + pct] = parse_duration_us(mm.group(1)) if mm else float("nan")
    mm = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    r["non2xx"] = int(mm.group(1)) if mm else 0
    mm = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    r["sockerr"] = sum(int(x) for x in mm.groups()) if mm else 0
    n = max(1, r["requests"])
    target_ticks = c1 - c0
    r["cpu_us"] = target_ticks / S.HZ * 1e6 / n
    wrk_s = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    r["wrk_cpu_us"] = wrk_s * 1e6 / n
    busy, steal, total = (b - a for a, b in zip(m0, m1))
    r["others"] = max(0.0, (busy - target_ticks) / S.HZ - wrk_s) / wall
    r["steal"] = 100.0 * steal / total if total else 0.0
    return r


def floor_run(floor_dir, store_file, seconds):
    out = subprocess.run([S.FLOOR_BIN, floor_dir, store_file, f"{seconds:g}"], capture_output=True, text=True,
                         timeout=seconds + 120)
    if out.returncode != 0:
        raise Failure("fsync_floor: " + out.stderr)
    v = dict(kv.split("=") for kv in out.stdout.split())
    writes, took = int(v["writes"]), float(v["seconds"])
    return {"target": "floor", "case": "settings", "rps": writes / took if took else 0.0, "requests": writes,
            "p50": float(v["p50_us"]), "p99": float(v["p99_us"]), "cpu_us": float(v["cpu_us_per_write"]),
            "wrk_cpu_us": 0.0, "others": float("nan"), "steal": float("nan"), "non2xx": 0, "sockerr": 0}

