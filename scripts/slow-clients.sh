#!/usr/bin/env bash
# Slow and idle clients against the real binary: 2,000 idle kept-alive
# connections, 500 that send one header byte per second and 100 silent ones,
# while GET /healthz is measured from fresh connections. Checks that every
# /healthz is answered (p99 below the header time-out), that header-less
# connections are closed after the 10 s header time-out and idle ones after
# the 60 s idle time-out, never before, and prints the figures. Takes about 65 s. Exit status 0 when everything holds.
#
# Settings (environment): TRELLIOS_BIN (default build/trellios, built when
# missing), SLOW_IDLE, SLOW_SLOW, SLOW_SILENT, SLOW_REQUESTS, SLOW_P99_MS.
set -euo pipefail
cd "$(dirname "$0")/.."

bin="${TRELLIOS_BIN:-}"
if [ -z "$bin" ]; then
  bin=build/trellios
  if [ ! -x "$bin" ] || [ -n "${SLOW_REBUILD:-}" ]; then
    scripts/deps.sh test
    [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C build trellios
  fi
fi
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }

idle=${SLOW_IDLE:-2000}
slow=${SLOW_SLOW:-500}
silent=${SLOW_SILENT:-100}
need=$(( (idle + slow * 2 + silent) * 2 + 512 ))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  echo "ulimit -n: need $need descriptors, the hard limit is $hard" >&2
  exit 2
fi
ulimit -n "$need"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Port 0: the kernel chooses, and the start-up line names the port.
: >"$tmp/server.log"
TRELLIOS_ADDR="127.0.0.1:0" TRELLIOS_DATA_DIR="$tmp/data" "$bin" 2>"$tmp/server.log" &
pid=$!

port=""
for _ in $(seq 600); do
  port=$(sed -n 's/.* lauscht auf 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$tmp/server.log" 2>/dev/null | head -n 1 || true)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the server ended:" >&2; cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "the server does not listen:" >&2; cat "$tmp/server.log" >&2; exit 1; }

echo "server: $bin (pid $pid) on 127.0.0.1:$port"
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
echo "server memory before: $(rss)"

status=0
python3 bench/slow_clients.py --port "$port" --idle "$idle" --slow "$slow" --silent "$silent" \
  --requests "${SLOW_REQUESTS:-2000}" --p99-ms "${SLOW_P99_MS:-10000}" || status=$?

echo "server memory after: $(rss)"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the server did not survive" >&2
  cat "$tmp/server.log" >&2
  status=1
fi
exit "$status"
