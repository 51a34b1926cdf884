#!/usr/bin/env bash
# GET /api/weather from the cache, beside /healthz, through bench/bench.sh
# (wrk against trellios, nginx serving the same bytes as a static file).
#
# A small fake forecast service runs on loopback (python3), the data directory
# holds a saved place for the subject "local" (no sign-in; bench.sh starts the
# server with the apps key "benchkey", which the requests send), and trellios is
# pointed at the fake with TRELLIOS_WEATHER_URL / TRELLIOS_GEOCODING_URL. The
# first GET (bench.sh fetches the answer for nginx) fills the cache; every
# request that wrk sends afterwards is a cache hit for ten minutes. At the end
# the number of requests that reached the fake is printed: one per ten minutes
# of benchmark is the expected figure.
#
# Settings: those of bench/bench.sh (BENCH_THREADS, BENCH_CONNS, BENCH_DURATION,
# BENCH_ROUNDS, TRELLIOS_BIN, ...); BENCH_ENDPOINTS and BENCH_ENV are set here
# (extra environment for trellios can still be given as BENCH_WEATHER_ENV).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v python3 >/dev/null || { echo "python3 is needed (scripts/deps.sh bench)" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ] && kill -0 "$fake_pid" 2>/dev/null; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the fake forecast service ---
cat >"$tmp/fake.py" <<'EOF'
import http.server, sys, threading
count_file = sys.argv[2]
lock = threading.Lock()
count = 0
BODY = b'{"latitude":52.52,"longitude":13.42,"current":{"time":"2025-03-14T09:15","interval":900,"temperature_2m":7.3,"weather_code":61}}'

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        global count
        with lock:
            count += 1
            with open(count_file, "w") as f:
                f.write(str(count))
        if self.path.startswith("/v1/forecast?"):
            status, body = 200, BODY
        elif self.path.startswith("/v1/search?"):
            status, body = 200, b'{"results":[]}'
        else:
            status, body = 404, b"{}"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
EOF
echo 0 >"$tmp/count"
python3 "$tmp/fake.py" "$tmp/port" "$tmp/count" &
fake_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/port" ] && break
  kill -0 "$fake_pid" 2>/dev/null || { echo "the fake weather service did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/port" ] || { echo "the fake weather service did not start" >&2; exit 1; }
fport=$(cat "$tmp/port")

# --- a saved place for "local" ---
mkdir -p "$tmp/data"
chmod 700 "$tmp/data"
cat >"$tmp/data/trellios.json" <<'EOF'
{"apps":[],"users":{"local":{"settings":{"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"13.405"}}}}
EOF
chmod 600 "$tmp/data/trellios.json"

cat >"$tmp/endpoints" <<'EOF'
healthz|GET|/healthz||yes
weather|GET|/api/weather|X-TrelliOS-Key: benchkey|yes
EOF

start=$(date +%s)
BENCH_ENDPOINTS="$tmp/endpoints" \
BENCH_ENV="TRELLIOS_DATA_DIR=$tmp/data TRELLIOS_WEATHER_URL=http://127.0.0.1:$fport/v1/forecast TRELLIOS_GEOCODING_URL=http://127.0.0.1:$fport/v1/search ${BENCH_WEATHER_ENV:-}" \
  bench/bench.sh
took=$(( $(date +%s) - start ))
echo
echo "fake weather service: $(cat "$tmp/count") request(s) in ${took}s of benchmark (cache window 600s)"
