#!/usr/bin/env bash
# The benchmark: TrelliOS side by side with nginx on loopback, the store
# write against the bare durable write of the same bytes, and what one
# connection costs (system calls per request, memory per idle connection).
# Installs the tools (scripts/deps.sh bench), builds the release binary in
# build-release and the disk-floor program, then runs bench/run.py (the
# package bench/trellios_bench), which starts everything it needs, measures,
# prints Markdown tables and ends every process it started.
#
# Settings (environment):
#   BENCH_DURATION         whole seconds per wrk run (default 4)
#   BENCH_ROUNDS           interleaved rounds per case (default 3)
#   BENCH_CONNS            connection counts (default "1 64 1000")
#   BENCH_CASES            a subset of: healthz index osjs apps preflight weather settings
#                          memory syscalls conn-memory startup apps-growth users-growth
#                          (default: all)
#   BENCH_THREADS          server I/O threads and nginx workers (default 4)
#   BENCH_WRK_THREADS      wrk threads (default 4; never more than connections)
#   BENCH_GROWTH_DURATION  whole seconds per run of the growth tables (default 2)
#   BENCH_GROWTH_CONNS     connections of the growth runs (default 64)
#   BENCH_STARTS           starts for the start-up time (default 5)
#   BENCH_IDLE_CONNS       idle keep-alive connections for the memory table (default 1000)
#   BENCH_SYSCALL_CONNS    connections of the system-call count (default 16)
#   BENCH_SYSCALL_REQUESTS sequential GET /healthz per connection there (default 1000)
#   BENCH_SYSCALL_TOOL     perf (default; strace when its tracepoints are missing) or strace
#   BENCH_CONN_MEMORY      connections of each kind for memory per connection (default 5000)
#   BENCH_OUT              where report.md and runs.tsv go
#                          (default build-release/bench-results/DATE-TIME)
#   TRELLIOS_BIN           measure this binary instead of building build-release/trellios
#
# A default run takes about twelve minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh bench >&2

build=$root/build-release
if [ -z "${TRELLIOS_BIN:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLIOS_TESTS=OFF >&2
  ninja -C "$build" trellios >&2
  TRELLIOS_BIN=$build/trellios
fi
[ -x "$TRELLIOS_BIN" ] || { echo "no server binary at $TRELLIOS_BIN" >&2; exit 2; }
TRELLIOS_BIN=$(realpath "$TRELLIOS_BIN")

case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin ;; esac
for tool in wrk nginx python3 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh bench)" >&2; exit 2; }
done
python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' || { echo "python3 3.9 or later is needed" >&2; exit 2; }

mkdir -p "$build/bench"
floor=$build/bench/fsync_floor
if [ ! -x "$floor" ] || [ bench/fsync_floor.c -nt "$floor" ]; then
  cc -O2 -Wall -Wextra -o "$floor" bench/fsync_floor.c >&2
fi

# wrk, nginx and the idle-connection holder need descriptors.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge 65536 ]; then ulimit -n 65536; else ulimit -n "$hard"; fi

export TRELLIOS_BIN BENCH_FLOOR_BIN=$floor
export BENCH_OUT=${BENCH_OUT:-$build/bench-results/$(date +%Y%m%d-%H%M%S)}

# The driver ends its own children by their PIDs (and they end with it should
# it die). Should this script be ended, the driver is ended by its PID; its
# scratch space goes in any case.
export BENCH_WORK
BENCH_WORK=$(mktemp -d "${TMPDIR:-/tmp}/trellios-bench.XXXXXX")
chmod 755 "$BENCH_WORK"  # nginx's workers may run as another user
driver=""
stop_driver() {
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  rm -rf "$BENCH_WORK"
}
trap 'stop_driver; exit 130' INT TERM HUP
trap stop_driver EXIT

python3 bench/run.py &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit "$status"
