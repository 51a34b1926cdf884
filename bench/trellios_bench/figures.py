"""Number formats, medians and Markdown tables."""

import statistics


def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def fmt_int(v):
    return "–" if v != v else f"{v:,.0f}"


def fmt_us(v):
    if v != v:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} s"
    if v >= 1000:
        return f"{v / 1000:.2f} ms"
    return f"{v:.0f} µs"


def fmt_cpu(v):
    return "–" if v != v else (f"{v:.1f}" if v < 100 else f"{v:.0f}")


def fmt_ratio(v):
    return "–" if v != v else f"{v:.2f}×"


def fmt_kb(v):
    return f"{v / 1024:.1f} MiB"


def table(header, rows, left=(0,)):
    """A Markdown table; the columns in left are text, the others figures."""
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i in left else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def per_round_ratio(runs_a, runs_b, key):
    a = {r["round"]: r[key] for r in runs_a}
    b = {r["round"]: r[key] for r in runs_b}
    return med([a[k] / b[k] for k in a if k in b and b[k] > 0])


def flagged(runs):
    bad = sum(r["non2xx"] for r in runs)
    err = sum(r["sockerr"] for r in runs)
    return (f" (non-2xx: {bad})" if bad else "") + (f" (socket errors: {err})" if err else "")


def load_note(runs):
    others = med([r["others"] for r in runs])
    steal = med([r["steal"] for r in runs])
    return (f"Meanwhile the rest of the machine (other processes, and interrupt work charged to no process) "
            f"kept a median of {others:.1f} cores busy; steal {steal:.1f}%.")


def fmt_per(v, digits=2):
    return "–" if v != v else f"{v:.{digits}f}"
