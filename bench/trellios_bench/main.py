"""The order of the phases: set-up, the parts selected, the report."""

import os
import resource
import shutil
import signal
import sys
import tempfile
import time

from . import connections, report, throughput
from . import settings as S
from .bench import Bench
from .client import exchange, hold, release
from .data import APPS, LABELS, OWN_HEADERS, REQUESTS, SETTINGS, encode_store, make_data_dir, user_set
from .nginx import start_nginx
from .procs import PROCS, Failure, Interrupted, log
from .sampling import memory_kb
from .servers import measure_start, setup_through_api, start_fake_weather, start_trellios


def main():
    S.check()
    raise_descriptor_limit(S.most_connections() * 2 + 1024)
    work = tempfile.mkdtemp(prefix="trellios-bench.", dir=S.WORK)
    os.chmod(work, 0o755)
    bench = Bench(work)
    end_on_signals()
    status = 0
    try:
        run(bench)
        text = report.build(bench)
        print(text)
        report.save(text, bench.runs)
    except Interrupted as e:
        log(f"interrupted ({e}); ending what was started")
        status = 130
    except Failure as e:
        log(f"FAIL: {e}")
        status = 1
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        PROCS.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return status


def raise_descriptor_limit(need):
    """The driver holds the idle connections; the servers inherit the limit
    (the server under test takes its connection cap from it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else need, hard))
        except ValueError:
            pass
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft < need:
            sys.exit(f"ulimit -n is {soft}; {need} descriptors are needed")


def end_on_signals():
    caught = []

    def on_signal(signum, frame):
        if caught:  # already ending
            return
        caught.append(signum)
        raise Interrupted(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)


def run(bench):
    res, work = bench.results, bench.work
    cases = res["cases"] = [c for c in S.CASES if c in S.SELECTED]
    parts = [p for p in S.PARTS if p in S.SELECTED]
    m = res["machine"] = bench.machine()
    log(f"TrelliOS {S.BIN} ({m['commit']}), nginx {m['nginx']}, wrk {m['wrk']}")
    log(f"machine: {m['cores']} cores, {m['model']}, kernel {m['kernel']}, load {' '.join(m['load'])}")
    log(f"work directory: {work}")

    _, fake_port = start_fake_weather(work)
    main_t = start_trellios(work, "trellios", os.path.join(work, "data"), fake_port)
    first_memory = memory_kb(main_t.pids())
    stored = set_up(bench, main_t)
    nginx_t = mirror(bench, main_t, [c for c in cases if c != "settings"])

    if "memory" in parts:
        res["memory"] = idle_memory(main_t, nginx_t, first_memory)
    if "syscalls" in parts:
        res["syscalls"] = connections.syscalls_per_request(bench, [t for t in (main_t, nginx_t) if t])
    if "conn-memory" in parts:
        res["conn_memory"] = connections.memory_per_kind(bench, memory_makers(work, main_t, fake_port))
    if "startup" in parts:
        res["startup"] = startups(work, stored, fake_port)

    throughput.compare(bench, main_t, nginx_t, cases)
    if "memory" in parts:
        res["memory"].append(("after the runs", memory_kb(main_t.pids()),
                              memory_kb(nginx_t.pids()) if nginx_t else None))
    if "apps-growth" in parts:
        res["growth_apps"] = apps_growth(bench, fake_port)
    if "users-growth" in parts:
        res["growth_users"] = users_growth(bench, fake_port)
    res["forecast_calls"] = int(exchange(fake_port, "GET", "/count").body)
    res["took"] = time.monotonic() - bench.started


def set_up(bench, main_t):
    """The data set through the API, the weather cache filled; the store file's bytes."""
    setup_through_api(main_t, APPS)
    w = exchange(main_t.port, *REQUESTS["weather"][:3])
    if w.status != 200:
        raise Failure(f"GET /api/weather gave {w.status}: the saved place or the fake service is not reached")
    with open(os.path.join(main_t.data_dir, "trellios.json"), "rb") as f:
        stored = f.read()
    if encode_store(APPS, {"local": {"settings": SETTINGS}}) != stored:
        bench.warnings.append("the store file written here for the growth runs differs in layout from the "
                              "server's own; the server reads both, but the layouts should agree")
    log(f"trellios on :{main_t.port} (pid {main_t.proc.pid}, {S.THREADS} I/O threads), 24 apps, store "
        f"{len(stored):,} bytes")
    return stored


def fetch(main_t, case):
    method, path, headers, body = REQUESTS[case]
    a = exchange(main_t.port, method, path, headers, body)
    if a.status not in (200, 204):
        raise Failure(f"{LABELS[case]} gave {a.status}: {a.body[:200]!r}")
    return a, None if method == "OPTIONS" else f"{case}.body"


def mirror(bench, main_t, compare_cases):
    """nginx serving the server's answers of the cases, checked to answer alike."""
    answers = {case: fetch(main_t, case) for case in compare_cases}
    bench.results["answers"] = answers
    bench.results["nginx_answers"] = nginx_answers = {}
    if not answers:
        return None
    nginx_t = start_nginx(bench.work, answers)

    def mirrored(x):
        return sorted((k.lower(), v) for k, v in x.headers if k.lower() not in OWN_HEADERS)

    for case in compare_cases:
        method, path, headers, body = REQUESTS[case]
        a, _ = answers[case]
        n = exchange(nginx_t.port, method, path, headers, body)
        if (n.status != a.status or n.body != a.body or n.header("Content-Type") != a.header("Content-Type")
                or mirrored(n) != mirrored(a)):
            raise Failure(f"nginx does not answer {LABELS[case]} as TrelliOS does:\n"
                          f"  TrelliOS {a.status} {a.headers}\n  nginx    {n.status} {n.headers}")
        nginx_answers[case] = n
    log(f"nginx on :{nginx_t.port} (pid {nginx_t.proc.pid}, workers {nginx_t.workers})")
    return nginx_t


def idle_memory(main_t, nginx_t, first_memory):
    """The memory table's moments before the runs; the connections are held
    before the wrk runs, so that the figure shows what they cost."""
    moments = [("idle after start, before any request but /healthz", first_memory, None),
               ("idle after the set-up (24 apps, settings, answers fetched)", memory_kb(main_t.pids()),
                memory_kb(nginx_t.pids()) if nginx_t else None)]
    log(f"== {S.IDLE_CONNS:,} idle keep-alive connections")
    figures = []
    for t in (main_t, nginx_t):
        if t is None:
            figures.append(None)
            continue
        held = hold(t.port, S.IDLE_CONNS)
        figures.append(memory_kb(t.pids()))
        release(held)
    moments.append((f"with {S.IDLE_CONNS:,} idle keep-alive connections (one request each)", *figures))
    return moments


def memory_makers(work, main_t, fake_port):
    """For memory per connection: a server of each kind, started for one kind."""
    healthz = {"healthz": fetch(main_t, "healthz")}
    return [("trellios", lambda kind: start_trellios(work, f"conn-{kind}", os.path.join(work, f"data-conn-{kind}"),
                                                     fake_port)),
            ("nginx", lambda kind: start_nginx(work, healthz, name=f"nginx-{kind}"))]


def startups(work, stored, fake_port):
    log("== start-up time")
    data = os.path.join(work, "data-startup")
    make_data_dir(data, stored)
    times = []
    for i in range(S.STARTS):
        times.append(measure_start(work, data, fake_port))
        log(f"  start {i + 1}: {times[-1]:.2f} ms from exec to the first answered /healthz")
    return times


def apps_growth(bench, fake_port):
    servers = []
    for n in (0, 8, 24):
        t = start_trellios(bench.work, f"apps{n}", os.path.join(bench.work, f"data-apps{n}"), fake_port)
        setup_through_api(t, APPS[:n])
        servers.append((n, t, len(exchange(t.port, *REQUESTS["apps"][:3]).body)))
    throughput.growth(bench, "apps", [t for _, t, _ in servers], "GET /api/apps by number of apps")
    return servers


def users_growth(bench, fake_port):
    servers = []
    for n in (1, 100, 10000):
        for with_settings in (True, False):
            label = f"users{n}{'-local' if with_settings else '-none'}"
            store = encode_store(APPS, user_set(n, with_settings))
            data = os.path.join(bench.work, f"data-{label}")
            make_data_dir(data, store)
            servers.append((n, with_settings, len(store), start_trellios(bench.work, label, data, fake_port)))
    throughput.growth(bench, "users", [t for *_, t in servers], "GET /api/apps by number of users")
    return servers
