"""The state of one run: every wrk run recorded, warnings, the clock, and the
machine it runs on."""

import os
import shutil
import subprocess
import time

from . import settings as S
from .data import LABELS
from .figures import flagged, fmt_cpu, fmt_us
from .procs import log


class Bench:
    def __init__(self, work):
        self.work = work
        self.runs = []
        self.warnings = []
        self.started = time.monotonic()
        self.results = {}  # part: what it measured, for the report

    def record(self, section, rnd, r):
        r["section"] = section
        r["round"] = rnd
        self.runs.append(r)
        log(f"  {section:<8} r{rnd} {r['target']:<9} {LABELS.get(r['case'], r['case']):<18} "
            f"c={r['conns']:<5} {r['rps']:>10,.0f}/s  p50 {fmt_us(r['p50']):>9}  p99 {fmt_us(r['p99']):>9}  "
            f"cpu {fmt_cpu(r['cpu_us']):>6} µs/req  others {r['others']:.1f} cores{flagged([r])}")

    def elapsed(self):
        s = int(time.monotonic() - self.started)
        return f"{s // 60}:{s % 60:02d}"

    def machine(self):
        model = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_kb = int(f.readline().split()[1])
        commit = subprocess.run(["git", "-C", S.ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "-C", S.ROOT, "status", "--porcelain", "--", "app", "CMakeLists.txt"],
                               capture_output=True, text=True).stdout.strip()
        nginx_v = subprocess.run([shutil.which("nginx") or "/usr/sbin/nginx", "-v"], capture_output=True,
                                 text=True).stderr.strip().replace("nginx version: nginx/", "")
        wrk_v = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
        wrk_v = wrk_v.split(" Copyright")[0].replace("wrk ", "")
        return {
            "cores": os.cpu_count(), "model": model, "kernel": os.uname().release, "mem": mem_kb,
            "commit": commit + (" (app changed since)" if dirty else ""), "nginx": nginx_v, "wrk": wrk_v,
            "load": open("/proc/loadavg").read().split()[:3],
        }
