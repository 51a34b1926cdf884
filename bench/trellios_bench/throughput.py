"""Throughput: the interleaved rounds against the server and nginx per
connection count (and the store write against the disk floor), and the
growth runs of GET /api/apps."""

import os
import shutil

from . import settings as S
from .figures import med, per_round_ratio
from .load import floor_run, wrk
from .procs import log


def compare(bench, main, nginx, cases):
    """The interleaved rounds against both servers, per connection count."""
    store_file = os.path.join(main.data_dir, "trellios.json")
    floor_dir = os.path.join(bench.work, "floor")
    os.makedirs(floor_dir, mode=0o700, exist_ok=True)
    floor_bytes = os.path.join(bench.work, "store-bytes.json")
    shutil.copyfile(store_file, floor_bytes)
    for conns in S.CONNS:
        log(f"== {conns} connection(s), at {bench.elapsed()}")
        for rnd in range(1, S.ROUNDS + 1):
            pair = [main, nginx] if rnd % 2 else [nginx, main]
            for case in cases:
                if case == "settings":
                    continue
                for t in pair:
                    bench.record("compare", rnd, wrk(bench.work, t, case, conns, S.DURATION))
            if "settings" in cases:
                first_server = rnd % 2 == 1
                for step in (0, 1):
                    if (step == 0) == first_server:
                        bench.record("settings", rnd, wrk(bench.work, main, "settings", conns, S.DURATION))
                    else:
                        r = floor_run(floor_dir, floor_bytes, S.DURATION)
                        r["conns"] = conns
                        bench.record("settings", rnd, r)


def growth(bench, section, targets, title):
    """GET /api/apps against each target in turn, rounds in rotating order."""
    log(f"== {title}, at {bench.elapsed()}")
    for rnd in range(1, S.ROUNDS + 1):
        k = (rnd - 1) % len(targets)
        for t in targets[k:] + targets[:k]:
            r = wrk(bench.work, t, "apps", S.GROWTH_CONNS, S.GROWTH_DURATION)
            r["target"] = t.name
            bench.record(section, rnd, r)


def growth_figures(bench, section, name, base=None):
    """runs, median req/s, CPU µs/req and p99, and the CPU against the base target per round."""
    runs = [r for r in bench.runs if r["section"] == section and r["target"] == name]
    base_runs = [r for r in bench.runs if r["section"] == section and r["target"] == (base or name)]
    return (runs, med([r["rps"] for r in runs]), med([r["cpu_us"] for r in runs]), med([r["p99"] for r in runs]),
            per_round_ratio(runs, base_runs, "cpu_us"))
