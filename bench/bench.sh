#!/usr/bin/env bash
# wrk on loopback against build/trellios and, side by side, nginx serving the
# same bytes as static files. Rounds are interleaved (A/B, then B/A, ...) and
# the medians reported: requests per second, latency percentiles, and server
# CPU time per request (utime+stime from /proc before and after each run,
# divided by the requests wrk counted).
#
# Settings (environment):
#   TRELLIOS_BIN    server binary (default build/trellios, built when missing)
#   BENCH_THREADS   trellios I/O threads and nginx workers (default 4)
#   BENCH_WRK_THREADS  wrk threads (default 4)
#   BENCH_CONNS     connection counts to run, blank separated (default "64 1000")
#   BENCH_DURATION  seconds per run (default 5)
#   BENCH_ROUNDS    interleaved rounds (default 3)
#   BENCH_ENDPOINTS a file of endpoint lines (format below) instead of the list here
#   BENCH_ENV       extra environment for trellios, e.g. "TRELLIOS_APPS_KEY=k"
#
# Endpoint lines: label|METHOD|/path|Header: value;;Header: value|nginx
# The last field is "yes" when nginx should serve the same bytes (GET of a
# file: its answer is fetched from trellios first, with the line's headers),
# "options" when nginx answers the preflight with the same headers, "no" for
# trellios only. The server starts with the apps key "benchkey" and one app on
# the origin http://127.0.0.1:9, so the app list can be read across origins.
set -euo pipefail
cd "$(dirname "$0")/.."

ENDPOINTS=(
  "healthz|GET|/healthz||yes"
  "index|GET|/index.html||yes"
  "apps|GET|/api/apps|Origin: http://127.0.0.1:9;;X-TrelliOS-Key: benchkey|yes"
  "preflight|OPTIONS|/api/apps|Origin: http://127.0.0.1:9;;Access-Control-Request-Method: GET;;Access-Control-Request-Headers: x-trellios-key|options"
)
if [ -n "${BENCH_ENDPOINTS:-}" ]; then
  mapfile -t ENDPOINTS < <(grep -v '^\s*\(#\|$\)' "$BENCH_ENDPOINTS")
fi

threads=${BENCH_THREADS:-4}
wrk_threads=${BENCH_WRK_THREADS:-4}
conns_list=${BENCH_CONNS:-64 1000}
duration=${BENCH_DURATION:-5}
rounds=${BENCH_ROUNDS:-3}

bin="${TRELLIOS_BIN:-}"
if [ -z "$bin" ]; then
  bin=build/trellios
  if [ ! -x "$bin" ]; then
    scripts/deps.sh bench
    [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C build trellios
  fi
fi
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps.sh bench)" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"
trellios_pid=""
nginx_pid=""
cleanup() {
  for p in $trellios_pid $nginx_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port pid
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/healthz" 2>/dev/null || curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null; then
      return 0
    fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# --- trellios ---
tport=$(free_port)
env TRELLIOS_ADDR="127.0.0.1:$tport" TRELLIOS_DATA_DIR="$tmp/data" TRELLIOS_IO_THREADS="$threads" \
  TRELLIOS_APPS_KEY=benchkey ${BENCH_ENV:-} "$bin" 2>"$tmp/trellios.log" &
trellios_pid=$!
wait_port "$tport" "$trellios_pid" || { echo "trellios did not start:" >&2; cat "$tmp/trellios.log" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data \
  '[{"id":"bench","name":"Bench","url":"http://127.0.0.1:9/","glyph":"gear"},{"id":"notes","url":"https://notes.example/"}]' \
  "http://127.0.0.1:$tport/api/apps")
[ "$status" = 200 ] || { echo "PUT /api/apps gave $status" >&2; exit 1; }

curl_headers() {  # "A: b;;C: d" -> curl arguments, one per line
  local IFS=$'\n' h
  [ -n "$1" ] || return 0
  for h in $(echo "$1" | sed 's/;;/\n/g'); do printf -- '-H\n%s\n' "$h"; done
}

# --- the same bytes for nginx ---
mkdir -p "$tmp/www"
for ep in "${ENDPOINTS[@]}"; do
  IFS='|' read -r label method path hdrs mirror <<<"$ep"
  [ "$mirror" = yes ] || continue
  file="$tmp/www${path%%\?*}"
  [ "${file: -1}" = / ] && file="${file}index.html"
  mkdir -p "$(dirname "$file")"
  mapfile -t hargs < <(curl_headers "$hdrs")
  status=$(curl -s -o "$file" -w '%{http_code}' "${hargs[@]}" "http://127.0.0.1:$tport$path")
  [ "$status" = 200 ] || { echo "GET $path from trellios gave $status" >&2; exit 1; }
done
chmod -R a+rX "$tmp/www"

# --- nginx ---
nport=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events {
  worker_connections 8192;
}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 100000000;
  open_file_cache max=100 inactive=60s;
  open_file_cache_valid 60s;
  types { text/html html; text/css css; application/javascript js; }
  default_type text/plain;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location = /api/apps {
      if (\$request_method = OPTIONS) {
        add_header Access-Control-Allow-Origin "http://127.0.0.1:9";
        add_header Access-Control-Allow-Credentials "true";
        add_header Access-Control-Allow-Headers "Content-Type, X-CSRF-Token, X-TrelliOS-Key";
        add_header Access-Control-Allow-Methods "GET, PUT, POST";
        add_header Vary "Origin";
        return 204;
      }
      default_type "application/json; charset=utf-8";
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr.log" &
nginx_pid=$!
wait_port "$nport" "$nginx_pid" || { echo "nginx did not start:" >&2; cat "$tmp/nginx/stderr.log" "$tmp/nginx/logs/error.log" >&2 || true; exit 1; }

# Byte-for-byte check of the mirrored bodies.
for ep in "${ENDPOINTS[@]}"; do
  IFS='|' read -r label method path hdrs mirror <<<"$ep"
  [ "$mirror" = yes ] || continue
  mapfile -t hargs < <(curl_headers "$hdrs")
  if ! cmp -s <(curl -s "${hargs[@]}" "http://127.0.0.1:$tport$path") <(curl -s "http://127.0.0.1:$nport$path"); then
    echo "nginx does not serve the same bytes for $path" >&2
    exit 1
  fi
done

# CPU ticks (utime+stime) of a process and its children processes (nginx workers).
ticks() {
  local total=0 p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$(( total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat") ))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

lua_for() {  # label method headers
  local f="$tmp/$1.lua"
  {
    echo "wrk.method = \"$2\""
    if [ -n "$3" ]; then
      local IFS=$'\n'
      for h in $(echo "$3" | sed 's/;;/\n/g'); do
        local name="${h%%:*}" value="${h#*:}"
        value="${value# }"
        echo "wrk.headers[\"$name\"] = \"$value\""
      done
    fi
  } >"$f"
  echo "$f"
}

results="$tmp/results.tsv"
: >"$results"
run() {  # round server port pid label method path headers conns
  local round=$1 server=$2 port=$3 pid=$4 label=$5 method=$6 path=$7 hdrs=$8 conns=$9
  local lua out before after
  lua=$(lua_for "$label" "$method" "$hdrs")
  before=$(ticks "$pid")
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" --latency -s "$lua" "http://127.0.0.1:$port$path" 2>&1)
  after=$(ticks "$pid")
  echo "$out" | awk -v round="$round" -v server="$server" -v label="$label" -v conns="$conns" \
      -v cpu=$(( after - before )) -v hz="$hz" '
    function us(v) {
      if (v ~ /us$/) return v + 0;
      if (v ~ /ms$/) return v * 1000;
      if (v ~ /s$/) return v * 1000000;
      return v + 0;
    }
    /^ +50%/ { p50 = us($2) } /^ +75%/ { p75 = us($2) } /^ +90%/ { p90 = us($2) } /^ +99%/ { p99 = us($2) }
    /requests in/ { n = $1 }
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx/ { bad = $5 }
    /Socket errors/ { errs = $0 }
    END {
      if (n == 0) { print "wrk gave no figures for " server " " label > "/dev/stderr"; exit 1 }
      printf "%s\t%s\t%s\t%s\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\t%.2f\t%d\t%s\n",
        round, server, label, conns, rps, p50, p75, p90, p99, cpu / hz * 1e6 / n, bad + 0, errs
    }' >>"$results"
  tail -n 1 "$results" | awk -F'\t' '{ printf "  round %s  %-8s %-10s c=%-5s %9s req/s  p50 %6s us  p99 %7s us  cpu %6s us/req%s\n",
      $1, $2, $3, $4, $5, $6, $9, $10, ($11 > 0 ? "  NON-2xx: " $11 : "") }'
}

echo "trellios: $bin (pid $trellios_pid, $threads I/O threads) on :$tport"
echo "nginx:    $(nginx -v 2>&1 | sed 's/^nginx version: //') (pid $nginx_pid, $threads workers) on :$nport"
echo "wrk:      $wrk_threads threads, ${duration}s per run, connections: $conns_list, rounds: $rounds"
for conns in $conns_list; do
  for round in $(seq "$rounds"); do
    if (( round % 2 )); then order="trellios nginx"; else order="nginx trellios"; fi
    for ep in "${ENDPOINTS[@]}"; do
      IFS='|' read -r label method path hdrs mirror <<<"$ep"
      for server in $order; do
        if [ "$server" = trellios ]; then
          run "$round" trellios "$tport" "$trellios_pid" "$label" "$method" "$path" "$hdrs" "$conns"
        elif [ "$mirror" = yes ] || [ "$mirror" = options ]; then
          run "$round" nginx "$nport" "$nginx_pid" "$label" "$method" "$path" "$hdrs" "$conns"
        fi
      done
    done
  done
done

echo
python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
by = collections.defaultdict(list)
for r in rows:
    by[(r[3], r[2], r[1])].append(r)
med = lambda xs: statistics.median(float(x) for x in xs)
print("medians over rounds")
print("%-6s %-10s %-9s %11s %9s %9s %9s %12s" % ("conns", "endpoint", "server", "req/s", "p50 us", "p90 us", "p99 us", "cpu us/req"))
keys = sorted({(c, l) for c, l, _ in by}, key=lambda k: (int(k[0]), k[1]))
bad = False
for conns, label in keys:
    line = {}
    for server in ("trellios", "nginx"):
        rs = by.get((conns, label, server))
        if not rs:
            continue
        line[server] = med(r[4] for r in rs)
        print("%-6s %-10s %-9s %11.0f %9.0f %9.0f %9.0f %12.1f" % (
            conns, label, server, line[server], med(r[5] for r in rs), med(r[7] for r in rs),
            med(r[8] for r in rs), med(r[9] for r in rs)))
        if any(int(r[10]) for r in rs):
            bad = True
    if "nginx" in line:
        # Ratio per round as well: rounds sharing a moment of the machine.
        t = {r[0]: float(r[4]) for r in by[(conns, label, "trellios")]}
        n = {r[0]: float(r[4]) for r in by[(conns, label, "nginx")]}
        ratios = [t[k] / n[k] for k in t if k in n and n[k] > 0]
        print("%-6s %-10s trellios/nginx req/s: %.2f (median of per-round ratios %.2f)" % (
            conns, label, line["trellios"] / line["nginx"], statistics.median(ratios)))
if bad:
    print("WARNING: some answers were not 2xx/3xx")
EOF
