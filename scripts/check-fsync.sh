#!/usr/bin/env bash
# Checks that the server writes its store file durably. Starts the server on a
# fresh data directory under strace, saves settings once with PUT /api/settings
# (sign-in is off), and checks the order of the system calls of both writes,
# the one that creates the file at start and the one of the request: the
# temporary file is opened, written and flushed (fsync), renamed over the store
# file, and then the directory is flushed. The answer to the request must be
# sent only after its write has flushed the directory.
#
# Usage: scripts/check-fsync.sh [BINARY]   (default: build/trellios)
# Needs strace and python3 (scripts/deps.sh test). Exit status 0 when the order
# holds, 1 when it does not, 2 when the check could not run.
set -euo pipefail

bin=${1:-build/trellios}
for tool in strace python3; do
  command -v "$tool" >/dev/null || { echo "check-fsync: $tool fehlt (scripts/deps.sh test)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "check-fsync: $bin fehlt oder ist nicht ausführbar" >&2; exit 2; }

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

data="$work/data"
store="$data/trellios.json"

# Port 0: the kernel chooses, and the start-up line names the port.
: >"$work/stderr"
env -i PATH="$PATH" TZ="${TZ:-UTC}" TRELLIOS_ADDR="127.0.0.1:0" TRELLIOS_DATA_DIR="$data" \
  strace -f -qq -s 32 -o "$work/trace" \
    -e trace=openat,open,creat,write,pwrite64,writev,sendto,sendmsg,fsync,fdatasync,sync_file_range,rename,renameat,renameat2,close \
    "$bin" 2>"$work/stderr" &
tracer=$!

port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/.* lauscht auf 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$work/stderr" 2>/dev/null | head -n 1 || true)
  [ -n "$port" ] && break
  kill -0 "$tracer" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "check-fsync: der Server lauscht nicht; stderr des Servers:" >&2
  cat "$work/stderr" >&2
  exit 2
fi
answer=$(python3 - "$port" <<'EOF' || true
import http.client, sys, time
for _ in range(200):
    try:
        c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
        c.request("PUT", "/api/settings", body='{"phosphor": "green"}', headers={"Content-Type": "application/json"})
        print(c.getresponse().status)
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
EOF
)
if kill -0 "$tracer" 2>/dev/null; then
  # The traced server is the process named in the trace's first line.
  server=$(awk 'NR==1 {print $1; exit}' "$work/trace")
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
fi
wait "$tracer" 2>/dev/null || true
server=""

if [ ! -e "$store" ]; then
  echo "check-fsync: $store wurde nicht angelegt; stderr des Servers:" >&2
  cat "$work/stderr" >&2
  exit 2
fi

if [ "$answer" != 204 ]; then
  echo "check-fsync: PUT /api/settings gab \"$answer\" statt 204; stderr des Servers:" >&2
  cat "$work/stderr" >&2
  exit 2
fi

python3 - "$work/trace" "$store" <<'EOF'
import os, re, sys

trace, store = sys.argv[1], sys.argv[2]
tmp = store + ".tmp"
directory = os.path.dirname(store)

# Join "<unfinished ...>" calls with their "resumed" halves, per process.
calls, pending = [], {}
for line in open(trace, encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    m = re.match(r"^(\d+)\s+(.*)$", line)
    if not m:
        continue
    pid, rest = m.group(1), m.group(2)
    if rest.endswith("<unfinished ...>"):
        pending[pid] = rest[: -len("<unfinished ...>")]
        continue
    r = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
    if r:
        rest = pending.pop(pid, "") + r.group(1)
    calls.append(rest)

def parse(call):
    m = re.match(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)", call)
    return (m.group(1), m.group(2), int(m.group(3))) if m else None

events = []  # (index, what) in call order
tmp_fd = dir_fd = None
for i, call in enumerate(calls):
    p = parse(call)
    if not p:
        continue
    name, args, ret = p
    if name in ("openat", "open", "creat"):
        if '"%s"' % tmp in args and ret >= 0:
            tmp_fd = ret
            events.append((i, "open-tmp"))
        elif '"%s"' % directory in args and "O_DIRECTORY" in args and ret >= 0:
            dir_fd = ret
            events.append((i, "open-dir"))
        continue
    fd = re.match(r"^(\d+)", args)
    fd = int(fd.group(1)) if fd else None
    if name in ("write", "pwrite64", "writev") and fd is not None and fd == tmp_fd and ret > 0:
        events.append((i, "write-tmp"))
    elif name in ("fsync", "fdatasync") and fd is not None:
        if fd == tmp_fd:
            events.append((i, "fsync-tmp"))
        elif fd == dir_fd:
            events.append((i, "fsync-dir"))
    elif name in ("rename", "renameat", "renameat2") and '"%s"' % tmp in args and '"%s"' % store in args and ret == 0:
        events.append((i, "rename"))
    elif name == "close" and fd is not None:
        if fd == tmp_fd:
            tmp_fd = None
        if fd == dir_fd:
            dir_fd = None
    elif name in ("write", "writev", "sendto", "sendmsg") and "HTTP/1.1 204" in args and ret > 0:
        events.append((i, "answer"))

order = [what for _, what in events]
print("check-fsync: " + " → ".join(order))
want = ["open-tmp", "write-tmp", "fsync-tmp", "rename", "open-dir", "fsync-dir"]
# Each write from the opening of the temporary file on, repeats folded (a write
# may be split into several calls); the answer stands alone.
saves, answers = [], []
for what in order:
    if what == "answer":
        # Only right after the second write is complete.
        answers.append(len(saves) == 2 and saves[-1] == want)
        continue
    if what == "open-tmp":
        saves.append([])
    if saves and (not saves[-1] or saves[-1][-1] != what):
        saves[-1].append(what)
if len(saves) < 2 or any(save != want for save in saves):
    print("check-fsync: FEHLER, erwartet zwei Schreibvorgänge: " + " → ".join(want), file=sys.stderr)
    sys.exit(1)
if answers != [True]:
    print("check-fsync: FEHLER, die Antwort muss nach dem zweiten Schreibvorgang kommen", file=sys.stderr)
    sys.exit(1)
print("check-fsync: in Ordnung")
EOF
