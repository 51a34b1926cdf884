"""The report: Markdown sections from what a run measured, printed and
written to report.md, and every single run to runs.tsv."""

import os
import statistics
import time

from . import settings as S
from .connections import RSS_QUIET, kib_per
from .data import LABELS
from .figures import fmt_cpu, fmt_int, fmt_kb, fmt_per, fmt_ratio, fmt_us, flagged, load_note, med, \
    per_round_ratio, table
from .procs import log
from .syscalls import READS
from .throughput import growth_figures

NAMES = {"trellios": "TrelliOS", "nginx": "nginx"}


class Report:
    def __init__(self):
        self.lines = []

    def out(self, text=""):
        self.lines.append(text)

    def section(self, title, *blocks):
        self.out(f"### {title}")
        self.out()
        for b in blocks:
            self.out(b)
            self.out()

    def text(self):
        return "\n".join(self.lines)


def build(bench):
    """The whole report of bench's results, as text."""
    rep, res = Report(), bench.results
    header(rep, bench)
    if res.get("answers"):
        rep.section("The answers", answers_table(res["answers"], res["nginx_answers"]))
    compare_tables(rep, bench, res["cases"])
    if "settings" in res["cases"]:
        settings_table(rep, bench)
    if res.get("memory"):
        memory(rep, res["memory"])
    if res.get("syscalls") or res.get("conn_memory"):
        connections(rep, res.get("syscalls", []), res.get("conn_memory", []))
    if res.get("startup"):
        s = res["startup"]
        rep.section("Start-up", f"From exec to the first answered `GET /healthz` (24 apps in the store), {len(s)} "
                    f"starts: median {statistics.median(s):.2f} ms, fastest {min(s):.2f} ms, slowest {max(s):.2f} ms.")
    if res.get("growth_apps"):
        growth_apps(rep, bench, res["growth_apps"])
    if res.get("growth_users"):
        growth_users(rep, bench, res["growth_users"])
    if bench.warnings:
        rep.section("Warnings", "\n".join(f"- {w}" for w in bench.warnings))
    return rep.text()


def header(rep, bench):
    m, res = bench.results["machine"], bench.results
    rep.out(f"## Run of {time.strftime('%Y-%m-%d %H:%M %Z')}")
    rep.out()
    rep.out(f"- Machine: {m['cores']} cores (nproc), {m['model']}, kernel {m['kernel']}, "
            f"{m['mem'] / 1024 / 1024:.0f} GiB memory; load average {' '.join(m['load'])} at the start, "
            f"{' '.join(open('/proc/loadavg').read().split()[:3])} at the end.")
    rep.out(f"- TrelliOS {m['commit']}, Release build, {S.THREADS} I/O threads; nginx {m['nginx']}, {S.THREADS} "
            f"workers, access log off, sendfile; wrk {m['wrk']}, {S.WRK_THREADS} threads "
            f"(fewer when there are fewer connections).")
    rep.out(f"- {S.ROUNDS} round{'s' if S.ROUNDS != 1 else ''} of {S.DURATION:g} s per case and connection count, "
            f"TrelliOS and nginx alternating (A B, then B A); figures are medians over the rounds, ratios the "
            f"median of the per-round ratios.")
    given = " ".join(f"{k}={os.environ[k]!r}" for k in sorted(os.environ)
                     if k.startswith("BENCH_") and k not in ("BENCH_OUT", "BENCH_WORK", "BENCH_FLOOR_BIN"))
    rep.out(f"- Command: `{(given + ' ') if given else ''}bench/run.sh`; the growth runs take "
            f"{S.GROWTH_DURATION:g} s each at {S.GROWTH_CONNS} connections, the memory figure {S.IDLE_CONNS:,} idle "
            f"connections, the start-up time {S.STARTS} starts.")
    rep.out(f"- Whole run (after the build): {res['took'] / 60:.1f} minutes. The forecast service was asked "
            f"{res['forecast_calls']} time(s).")
    rep.out()


def answers_table(answers, nginx_answers):
    rows = []
    for case, (a, _) in answers.items():
        n = nginx_answers[case]
        rows.append([f"`{LABELS[case]}`", a.status, f"{len(a.body):,}", a.head_bytes, n.head_bytes,
                     f"`{a.header('Content-Type') or '–'}`"])
    return table(["case", "status", "body bytes", "TrelliOS head bytes", "nginx head bytes", "Content-Type"],
                 rows, left=(0, 5))


def compare_tables(rep, bench, cases):
    for conns in S.CONNS:
        rows, runs_here = [], []
        for case in cases:
            if case == "settings":
                continue
            here = [r for r in bench.runs if r["section"] == "compare" and r["conns"] == conns and r["case"] == case]
            s = [r for r in here if r["target"] == "trellios"]
            n = [r for r in here if r["target"] == "nginx"]
            runs_here += s + n
            rows.append([
                f"`{LABELS[case]}`{flagged(s + n)}",
                fmt_int(med([r["rps"] for r in s])), fmt_int(med([r["rps"] for r in n])),
                fmt_ratio(per_round_ratio(s, n, "rps")),
                f"{fmt_us(med([r['p50'] for r in s]))} / {fmt_us(med([r['p99'] for r in s]))}",
                f"{fmt_us(med([r['p50'] for r in n]))} / {fmt_us(med([r['p99'] for r in n]))}",
                fmt_cpu(med([r["cpu_us"] for r in s])), fmt_cpu(med([r["cpu_us"] for r in n])),
                fmt_ratio(per_round_ratio(s, n, "cpu_us")),
            ])
        if rows:
            rep.section(f"{conns:,} connection{'s' if conns != 1 else ''}",
                        table(["case", "TrelliOS req/s", "nginx req/s", "req/s TrelliOS/nginx", "TrelliOS p50 / p99",
                               "nginx p50 / p99", "TrelliOS CPU µs/req", "nginx CPU µs/req", "CPU TrelliOS/nginx"],
                              rows),
                        load_note(runs_here))


def settings_table(rep, bench):
    rows, runs_here = [], []
    for conns in S.CONNS:
        here = [r for r in bench.runs if r["section"] == "settings" and r["conns"] == conns]
        s = [r for r in here if r["target"] == "trellios"]
        f = [r for r in here if r["target"] == "floor"]
        if not s:
            continue
        runs_here += s
        rows.append([
            f"{conns:,}{flagged(s)}", fmt_int(med([r["rps"] for r in s])),
            f"{fmt_us(med([r['p50'] for r in s]))} / {fmt_us(med([r['p99'] for r in s]))}",
            fmt_cpu(med([r["cpu_us"] for r in s])), fmt_int(med([r["rps"] for r in f])),
            f"{fmt_us(med([r['p50'] for r in f]))} / {fmt_us(med([r['p99'] for r in f]))}",
            fmt_cpu(med([r["cpu_us"] for r in f])), fmt_ratio(per_round_ratio(s, f, "rps")),
        ])
    if rows:
        rep.section("`PUT /api/settings` against the disk floor",
                    table(["connections", "TrelliOS writes/s", "TrelliOS p50 / p99", "TrelliOS CPU µs/write",
                           "floor writes/s", "floor p50 / p99 per write", "floor CPU µs/write",
                           "writes/s TrelliOS/floor"], rows),
                    load_note(runs_here))


def memory(rep, moments):
    rows = []
    for label, (rss, pss), ng in moments:
        rows.append([label, fmt_kb(rss), fmt_kb(pss), fmt_kb(ng[0]) if ng else "–", fmt_kb(ng[1]) if ng else "–"])
    rep.section("Memory",
                table(["moment", "TrelliOS VmRSS", "TrelliOS PSS", f"nginx VmRSS ({S.THREADS + 1} processes)",
                       "nginx PSS"], rows),
                "VmRSS counts the shared libraries each process maps; PSS shares them out among the processes "
                "that map them.")


def within(value, target):
    return "–" if value != value else ("yes" if value <= target else "no")


def connections(rep, counted, held):
    rep.out("### Connections: reads, system calls and memory per connection")
    rep.out()
    if counted:
        syscall_table(rep, counted)
    if held:
        conn_memory_table(rep, held)


def syscall_table(rep, counted):
    by = {r["target"]: r for r in counted}
    order = [t for t in ("trellios", "nginx") if t in by]
    calls = {t: by[t]["counts"] for t in order}
    per = {t: 1.0 / by[t]["requests"] for t in order}
    names = []
    for t in order:
        names += [n for n, _ in calls[t].top(6) if n not in names]
    trellios = by.get("trellios")

    def row(label, values, target=None):
        mine = values.get("trellios", float("nan"))
        cells = [fmt_per(values.get(t, float("nan"))) for t in order]
        return [label] + cells + ([f"≤ {target:g}", within(mine, target)] if target else ["", ""])

    rows = [row(f"reads ({', '.join(READS)})", {t: calls[t].reads() * per[t] for t in order}, S.TARGET_READS),
            row("all system calls", {t: calls[t].total() * per[t] for t in order}, S.TARGET_SYSCALLS)]
    rows += [row(f"`{n}`", {t: calls[t].calls.get(n, 0) * per[t] for t in order}) for n in names]
    rows.append(["requests/s of this load"] + [fmt_int(by[t]["requests"] / by[t]["seconds"]) for t in order]
                + ["", ""])
    tool = (trellios or counted[0])["tool"]
    how = ("`perf stat -e 'syscalls:sys_enter_*'` on all threads" if tool == "perf" else
           "`strace -c -f` on all threads (it slows the server so much that reads find data waiting more often: "
           "it hides reads that find nothing)")
    rep.out(f"System calls per keep-alive request: {S.SYSCALL_CONNS} connections × {S.SYSCALL_REQUESTS:,} "
            f"sequential `GET /healthz` each (the next request once the answer is read), counted with {how}; "
            f"the set-up of the connections is included.")
    rep.out()
    rep.out(table(["per request"] + [NAMES.get(t, t) for t in order] + ["target (TrelliOS)", "within"], rows))
    rep.out()


def conn_memory_table(rep, held):
    kinds = {"fresh": "fresh (connected, nothing sent)", "kept": "kept alive (after one request and answer)"}
    rows = []
    for r in held:
        mine = r["target"] == "trellios"
        rows.append([kinds[r["kind"]], NAMES.get(r["target"], r["target"]), f"{r['open']:,} of {r['count']:,}",
                     f"{fmt_kb(r['before'][0])} → {fmt_kb(r['after'][0])}",
                     f"{fmt_kb(r['before'][1])} → {fmt_kb(r['after'][1])}",
                     fmt_per(kib_per(r, 0)), fmt_per(kib_per(r, 1)),
                     f"≤ {S.TARGET_KIB_PER_CONN:g}" if mine else "", within(kib_per(r, 0), S.TARGET_KIB_PER_CONN)
                     if mine else ""])
    rep.out(f"Memory per idle connection: {S.CONN_MEMORY:,} connections of each kind held open against a server "
            f"started for the kind; VmRSS and Pss (nginx: its {S.THREADS + 1} processes summed) before and once "
            f"they are all accepted and the resident memory has stayed the same for {RSS_QUIET:g} s (idle "
            f"connections give back their buffers on a sweep).")
    rep.out()
    rep.out(table(["connections", "server", "open at the measurement", "VmRSS before → after", "Pss before → after",
                   "KiB per connection (VmRSS)", "KiB per connection (Pss)", "target (TrelliOS, VmRSS)", "within"],
                  rows, left=(0, 1)))
    rep.out()


def growth_apps(rep, bench, apps):
    rows = []
    for n, t, body in apps:
        runs, rps, cpu, p99, vs = growth_figures(bench, "apps", t.name, apps[0][1].name)
        rows.append([f"{n}{flagged(runs)}", f"{body:,}", fmt_int(rps), fmt_us(p99), fmt_cpu(cpu), fmt_ratio(vs)])
    rep.section(f"Growth: `GET /api/apps` by number of apps ({S.GROWTH_CONNS} connections, "
                f"{S.GROWTH_DURATION:g} s runs)",
                table(["apps", "answer body bytes", "req/s", "p99", "CPU µs/req", "CPU vs. 0 apps"], rows),
                load_note([r for r in bench.runs if r["section"] == "apps"]))


def growth_users(rep, bench, users):
    by = {}
    names = {(n, w): t.name for n, w, _, t in users}
    for n, with_settings, size, t in users:
        runs, rps, cpu, p99, vs = growth_figures(bench, "users", t.name, names[(1, with_settings)])
        by[(n, with_settings)] = (size, runs, rps, cpu, vs)
    rows = []
    for n in (1, 100, 10000):
        a, b = by[(n, True)], by[(n, False)]
        rows.append([f"{n:,}{flagged(a[1] + b[1])}", f"{a[0]:,}", fmt_int(a[2]), fmt_cpu(a[3]), fmt_ratio(a[4]),
                     fmt_int(b[2]), fmt_cpu(b[3]), fmt_ratio(b[4])])
    rep.section(f"Growth: `GET /api/apps` by number of users in the store (24 apps, {S.GROWTH_CONNS} connections, "
                f"{S.GROWTH_DURATION:g} s runs)",
                "\"local has settings\": one of the users is \"local\" with the settings and nobody else has any. "
                "\"nobody has settings\": the fallback for \"local\" looks at every user and finds none.",
                table(["users", "store file bytes", "local has settings: req/s", "CPU µs/req", "CPU vs. 1 user",
                       "nobody has settings: req/s", "CPU µs/req", "CPU vs. 1 user"], rows),
                load_note([r for r in bench.runs if r["section"] == "users"]))


RUN_COLUMNS = ["section", "conns", "round", "case", "target", "rps", "p50", "p99", "requests", "cpu_us",
               "wrk_cpu_us", "others", "steal", "non2xx", "sockerr"]


def save(text, runs):
    if not S.OUT:
        return
    os.makedirs(S.OUT, exist_ok=True)
    with open(os.path.join(S.OUT, "report.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(S.OUT, "runs.tsv"), "w") as f:
        f.write("\t".join(RUN_COLUMNS) + "\n")
        for r in runs:
            f.write("\t".join(str(r.get(c, "")) for c in RUN_COLUMNS) + "\n")
    log(f"written: {S.OUT}/report.md, {S.OUT}/runs.tsv")
