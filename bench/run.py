#!/usr/bin/env python3
"""The benchmark behind bench/run.sh: TrelliOS side by side with nginx.

Started by bench/run.sh, which installs the tools, builds the release binary
and the disk-floor program and passes their paths in TRELLIOS_BIN and
BENCH_FLOOR_BIN. Everything runs on 127.0.0.1:

  - a fake forecast service (bench/fake_weather.py),
  - the server with a fixed data set made through its own API (24 apps, the
    apps key, a saved place whose weather is then a cache hit),
  - nginx serving the same answer bytes as static files (and the same
    preflight headers),
  - wrk, interleaved rounds against both, medians reported,
  - the store write (PUT /api/settings) against the bare durable write of the
    same bytes on the same disk (bench/fsync_floor.c),
  - memory, start-up time, and how GET /api/apps grows with apps and users.

Prints progress on standard error and the result as Markdown tables on
standard output; writes the tables (report.md) and every single run
(runs.tsv) to BENCH_OUT. Every process it starts is ended by its PID when it
finishes or is interrupted. Standard library only.
"""

import ctypes
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# ---- settings -----------------------------------------------------------------

def env_text(name, default):
    value = os.environ.get(name, "").strip()
    return value if value else default


def env_number(name, default, kind=int, low=None):
    text = env_text(name, "")
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        sys.exit(f"{name}={text!r}: not a number")
    if low is not None and value < low:
        sys.exit(f"{name}={text!r}: at least {low}")
    return value


CASES = ["healthz", "index", "osjs", "apps", "preflight", "weather", "settings"]
PARTS = ["memory", "startup", "apps-growth", "users-growth"]

DURATION = env_number("BENCH_DURATION", 4, int, 1)
ROUNDS = env_number("BENCH_ROUNDS", 3, int, 1)
CONNS = [int(c) for c in env_text("BENCH_CONNS", "1 64 1000").replace(",", " ").split()]
THREADS = env_number("BENCH_THREADS", 4, int, 1)
WRK_THREADS = env_number("BENCH_WRK_THREADS", 4, int, 1)
GROWTH_DURATION = env_number("BENCH_GROWTH_DURATION", 2, int, 1)
GROWTH_CONNS = env_number("BENCH_GROWTH_CONNS", 64, int, 1)
STARTS = env_number("BENCH_STARTS", 5, int, 1)
IDLE_CONNS = env_number("BENCH_IDLE_CONNS", 1000, int, 1)
SELECTED = env_text("BENCH_CASES", " ".join(CASES + PARTS)).replace(",", " ").split()

BIN = os.environ.get("TRELLIOS_BIN", "")
FLOOR_BIN = os.environ.get("BENCH_FLOOR_BIN", "")
OUT = env_text("BENCH_OUT", "")

HZ = os.sysconf("SC_CLK_TCK")

KEY = "c2f1b7e0a94d4e6b8d35f0a1c7e9b246"
ORIGIN = "https://wiki.heim.example"

# The data set: 24 apps, the most the list allows, each on an origin of its own.
APPS = [
    {"id": "notizen", "name": "Notizen", "subtitle": "Gedanken, Listen, Entwürfe",
     "url": "https://notizen.heim.example/", "glyph": "note", "key": "n", "me": "/api/me"},
    {"id": "dateien", "name": "Dateien", "subtitle": "Ablage für die ganze Familie",
     "url": "https://dateien.heim.example/", "glyph": "folder", "key": "d", "me": "/ocs/v2.php/cloud/user"},
    {"id": "fotos", "name": "Fotos", "subtitle": "Alben seit 2009", "url": "https://fotos.heim.example/",
     "glyph": "box", "key": "f", "me": "/api/users/me", "tokenKey": "fotos.accessToken"},
    {"id": "kalender", "name": "Kalender", "subtitle": "Termine, Geburtstage, Müllabfuhr",
     "url": "https://kalender.heim.example/", "glyph": "chip", "key": "k"},
    {"id": "kontakte", "name": "Kontakte", "subtitle": "Adressbuch", "url": "https://kontakte.heim.example/"},
    {"id": "musik", "name": "Musik", "subtitle": "Sammlung und Radio", "url": "https://musik.heim.example:4533/",
     "glyph": "disk", "key": "m", "me": "/rest/ping", "tokenKey": "musik.token"},
    {"id": "kino", "name": "Filme & Serien", "subtitle": "Mediathek im Wohnzimmer",
     "url": "https://kino.heim.example:8096/", "glyph": "box", "key": "v"},
    {"id": "rezepte", "name": "Rezepte", "subtitle": "Was kochen wir heute?", "url": "https://rezepte.heim.example/",
     "glyph": "note"},
    {"id": "geld", "name": "Haushaltsbuch", "subtitle": "Konten, Budgets, Belege", "url": "https://geld.heim.example/",
     "glyph": "chip", "me": "/api/v1/about/user"},
    {"id": "tresor", "name": "Passwörter", "subtitle": "Tresor der Familie", "url": "https://tresor.heim.example/",
     "glyph": "disk", "key": "p"},
    {"id": "wiki", "name": "Wiki", "subtitle": "Anleitungen fürs Haus", "url": "https://wiki.heim.example/",
     "glyph": "globe", "key": "w", "me": "/rest/user"},
    {"id": "code", "name": "Code", "subtitle": "Repositories und Tickets", "url": "https://git.heim.example/",
     "glyph": "chip", "key": "g", "me": "/api/v1/user"},
    {"id": "aufgaben", "name": "Aufgaben", "subtitle": "Einkauf, Haushalt, Projekte",
     "url": "https://aufgaben.heim.example/", "glyph": "note", "key": "a"},
    {"id": "links", "name": "Lesezeichen", "url": "https://links.heim.example/", "glyph": "globe"},
    {"id": "feeds", "name": "Nachrichten", "subtitle": "Feeds und Blogs", "url": "https://feeds.heim.example/",
     "glyph": "globe", "key": "r"},
    {"id": "podcasts", "name": "Podcasts", "url": "https://podcasts.heim.example/", "glyph": "disk"},
    {"id": "buecher", "name": "Bücher", "subtitle": "E-Books und Hörbücher", "url": "https://buecher.heim.example/",
     "glyph": "box", "key": "b"},
    {"id": "haus", "name": "Zuhause", "subtitle": "Licht, Heizung, Sensoren", "url": "https://haus.heim.example:8123/",
     "glyph": "gear", "key": "h", "me": "/api/auth/current_user", "tokenKey": "hassTokens"},
    {"id": "drucker", "name": "Drucker", "subtitle": "Scannen und Drucken", "url": "https://drucker.heim.example:631/",
     "glyph": "box"},
    {"id": "router", "name": "Router", "subtitle": "Netz und WLAN", "url": "https://router.heim.example/",
     "glyph": "gear"},
    {"id": "sicherung", "name": "Sicherung", "subtitle": "Nächtliche Backups", "url": "https://backup.heim.example/",
     "glyph": "disk"},
    {"id": "status", "name": "Monitoring", "subtitle": "Dienste und Temperaturen", "url": "https://status.heim.example/",
     "glyph": "chip", "key": "s"},
    {"id": "chat", "name": "Chat", "subtitle": "Familie und Freunde", "url": "https://chat.heim.example/",
     "glyph": "cloud", "key": "c", "me": "/_matrix/client/v3/account/whoami", "tokenKey": "mx_access_token"},
    {"id": "mail", "name": "Mail", "subtitle": "Webmail", "url": "https://mail.heim.example/", "glyph": "cloud",
     "key": "e"},
]
assert len(APPS) == 24 and len({a["url"].split("/")[2] for a in APPS}) == 24

SETTINGS = {
    "mode": "desktop", "phosphor": "green", "scanlines": "on", "flicker": "off", "glow": "on", "openIn": "tab",
    "weatherBar": "on", "weatherDesk": "on", "weatherCity": "Leipzig", "weatherLat": "51.33962",
    "weatherLon": "12.37129",
}
SETTINGS_BODY = json.dumps(SETTINGS, ensure_ascii=False, separators=(",", ":"))

LABELS = {
    "healthz": "GET /healthz", "index": "GET /", "osjs": "GET /os.js", "apps": "GET /api/apps",
    "preflight": "OPTIONS /api/apps", "weather": "GET /api/weather", "settings": "PUT /api/settings",
}
REQUESTS = {  # case: method, path, headers, body
    "healthz": ("GET", "/healthz", [], ""),
    "index": ("GET", "/", [], ""),
    "osjs": ("GET", "/os.js", [], ""),
    "apps": ("GET", "/api/apps", [("Origin", ORIGIN), ("X-TrelliOS-Key", KEY)], ""),
    "preflight": ("OPTIONS", "/api/apps", [("Origin", ORIGIN), ("Access-Control-Request-Method", "GET"),
                                           ("Access-Control-Request-Headers", "x-trellios-key")], ""),
    "weather": ("GET", "/api/weather", [("X-TrelliOS-Key", KEY)], ""),
    "settings": ("PUT", "/api/settings", [("Content-Type", "application/json")], SETTINGS_BODY),
}
# Headers that nginx makes up itself (or that describe the transfer): not mirrored.
OWN_HEADERS = {"content-type", "content-length", "date", "accept-ranges", "connection", "server", "last-modified",
               "etag", "transfer-encoding", "keep-alive"}


def log(text=""):
    print(text, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


class Interrupted(Exception):
    pass


# ---- processes ----------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # Should this driver die without its clean-up, the kernel ends the child.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Processes:
    """Every process this run starts, so that each can be ended by its PID."""

    def __init__(self):
        self.popens = []
        self.pids = []  # started with posix_spawn
        self.extra = []  # (pid, start time) of processes started by ours: nginx workers

    def spawn(self, argv, env=None, log_path=None, stdout=None):
        out = open(log_path, "ab") if log_path else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=stdout if stdout is not None else out, stderr=out,
                                 start_new_session=True, preexec_fn=_end_with_parent)
        finally:
            if log_path:
                out.close()
        self.popens.append(p)
        return p

    def track_pid(self, pid):
        self.pids.append(pid)

    def stop(self, p, timeout=10):
        if p.poll() is None:
            try:
                p.terminate()
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.popens:
            self.popens.remove(p)

    def stop_pid(self, pid, timeout=10):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + timeout
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.005)
        if pid in self.pids:
            self.pids.remove(pid)

    def stop_all(self):
        for p in reversed(list(self.popens)):
            self.stop(p)
        for pid in list(self.pids):
            self.stop_pid(pid)
        # A worker that outlived its master is ended; a PID that now names
        # another process (another start time) is left alone.
        for pid, started in self.extra:
            if alive(pid) and start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.extra = []


PROCS = Processes()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def proc_stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def start_time(pid):
    try:
        return int(proc_stat_fields(pid)[19])
    except (OSError, IndexError, ValueError):
        return None


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(proc_stat_fields(int(entry))[1]) == pid:
                    kids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def cpu_ticks(pids):
    """utime+stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            fields = proc_stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def machine_ticks():
    """(busy, steal, all) clock ticks of the whole machine from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, idle, iowait, irq, softirq, steal = (v + [0] * 8)[:8]
    busy = user + nice + system + irq + softirq
    return busy, steal, busy + idle + iowait + steal


def memory_kb(pids):
    """(VmRSS, Pss) summed over the processes, in kB."""
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A" and int(parts[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(parts[9])
        except OSError:
            pass
    return inodes


def listens(pid, port):
    """Whether the process itself holds a socket listening on the port."""
    wanted = {f"socket:[{i}]" for i in listening_inodes(port)}
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") in wanted:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- HTTP on loopback -----------------------------------------------------------

class Answer:
    def __init__(self, status, headers, body, head_bytes):
        self.status = status
        self.headers = headers  # list of (name, value), in order
        self.body = body
        self.head_bytes = head_bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def request_bytes(port, method, path, headers, body):
    body = body.encode() if isinstance(body, str) else body
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method in ("PUT", "POST"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_answer(sock, method="GET"):
    """Reads one answer from a kept-alive connection."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed before the answer's head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip(), v.strip()))
    lowered = {k.lower(): v for k, v in headers}
    if method == "HEAD" or status in (204, 304) or status < 200:
        body = b""
    elif "content-length" in lowered:
        n = int(lowered["content-length"])
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("connection closed inside the body")
            rest += chunk
        body = rest[:n]
    elif lowered.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        body = rest
    return Answer(status, headers, body, len(head) + 4)


def exchange(port, method, path, headers=(), body="", timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request_bytes(port, method, path, list(headers), body))
        return read_answer(s, method)


def wait_ready(port, proc, seconds=20.0):
    """Polls GET /healthz until it answers 200 (True) or the process ends (False)."""
    deadline = time.monotonic() + seconds
    last = "no connection"
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            a = exchange(port, "GET", "/healthz", timeout=2.0)
            if a.status == 200:
                return True
            last = f"status {a.status}"
        except OSError as e:
            last = str(e)
        time.sleep(0.005)
    raise Failure(f"GET /healthz on port {port} gave no 200 within {seconds:.0f} s (last: {last})")


# ---- the servers ------------------------------------------------------------------

class Target:
    def __init__(self, name, port, proc, data_dir=None):
        self.name = name
        self.port = port
        self.proc = proc
        self.data_dir = data_dir
        self.workers = []

    def pids(self):
        return [self.proc.pid] + self.workers


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("TRELLIOS_") and not k.startswith("BENCH_")}
    env["TZ"] = env.get("TZ", "UTC")
    return env


START_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TrelliOS \S+ lauscht auf \S*:(\d+) \(Daten: ", re.M)


def start_trellios(work, label, data_dir, weather_port):
    """The server on a port the system picks (TRELLIOS_ADDR port 0), read from
    its start-up line, which it writes once it listens."""
    log_path = os.path.join(work, f"{label}.log")
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    env = base_env()
    env.update({
        "TRELLIOS_ADDR": "127.0.0.1:0",
        "TRELLIOS_DATA_DIR": data_dir,
        "TRELLIOS_IO_THREADS": str(THREADS),
        "TRELLIOS_APPS_KEY": KEY,
        "TRELLIOS_WEATHER_URL": f"http://127.0.0.1:{weather_port}/v1/forecast",
        "TRELLIOS_GEOCODING_URL": f"http://127.0.0.1:{weather_port}/v1/search",
    })
    p = PROCS.spawn([BIN], env, log_path)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            f.seek(offset)
            m = START_LINE.search(f.read())
        if m and int(m.group(1)) != 0:
            port = int(m.group(1))
            if wait_ready(port, p):
                return Target(label, port, p, data_dir)
        if p.poll() is not None:
            break
        time.sleep(0.005)
    PROCS.stop(p)
    with open(log_path, errors="replace") as f:
        f.seek(offset)
        raise Failure(f"{label} did not start:\n{f.read()}")


def nginx_conf(prefix, port, answers):
    """nginx serving each answer's bytes at the same path, with the same headers."""
    q = lambda v: '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    locations = {}
    for case, (answer, file_name) in answers.items():
        method, path, _, _ = REQUESTS[case]
        loc = locations.setdefault(path, {"get": None, "options": None})
        if method == "OPTIONS":
            loc["options"] = answer
        else:
            loc["get"] = (answer, file_name)
    blocks = []
    for path, loc in locations.items():
        lines = [f"    location = {path} {{"]
        if loc["options"] is not None:
            lines.append("      if ($request_method = OPTIONS) {")
            for k, v in loc["options"].headers:
                if k.lower() not in OWN_HEADERS:
                    lines.append(f"        add_header {k} {q(v)};")
            lines.append(f"        return {loc['options'].status};")
            lines.append("      }")
        if loc["get"] is not None:
            answer, file_name = loc["get"]
            lines.append("      types { }")
            lines.append(f"      default_type {q(answer.header('Content-Type') or 'application/octet-stream')};")
            for k, v in answer.headers:
                if k.lower() not in OWN_HEADERS:
                    lines.append(f"      add_header {k} {q(v)};")
            lines.append(f"      try_files /{file_name} =404;")
        lines.append("    }")
        blocks.append("\n".join(lines))
    return f"""daemon off;
master_process on;
worker_processes {THREADS};
worker_rlimit_nofile 65536;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
  worker_connections {max(CONNS + [IDLE_CONNS]) + 1024};
}}
http {{
  access_log off;
  server_tokens off;
  etag off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65s;
  keepalive_requests 1000000000;
  open_file_cache max=64 inactive=300s;
  open_file_cache_valid 300s;
  client_body_temp_path {prefix}/client_body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
{chr(10).join(blocks)}
    location / {{
      return 404;
    }}
  }}
}}
"""


def start_nginx(work, answers):
    prefix = os.path.join(work, "nginx")
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    for case, (answer, file_name) in answers.items():
        if file_name:
            with open(os.path.join(www, file_name), "wb") as f:
                f.write(answer.body)
    # The workers may run as another user (root starts them as nobody).
    for d, _, files in os.walk(prefix):
        os.chmod(d, 0o755)
        for name in files:
            os.chmod(os.path.join(d, name), 0o644)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(10):
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(prefix, port, answers))
        log_path = os.path.join(prefix, "stderr.log")
        p = PROCS.spawn([nginx, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
                        base_env(), log_path)
        if wait_ready(port, p) and listens(p.pid, port):
            t = Target("nginx", port, p)
            deadline = time.monotonic() + 10
            while len(t.workers) < THREADS and time.monotonic() < deadline:
                t.workers = children_of(p.pid)
                time.sleep(0.01)
            PROCS.extra.extend((w, start_time(w)) for w in t.workers)
            return t
        PROCS.stop(p)
        text = open(log_path, errors="replace").read() + open(os.path.join(prefix, "error.log"),
                                                              errors="replace").read()
        if "in use" not in text:
            raise Failure(f"nginx did not start:\n{text}")
    raise Failure("nginx: no free port after 10 tries")


def start_fake_weather(work):
    p = PROCS.spawn([sys.executable, os.path.join(HERE, "fake_weather.py")], base_env(),
                    os.path.join(work, "fake_weather.log"), stdout=subprocess.PIPE)
    line = p.stdout.readline().strip()
    if not line.isdigit():
        raise Failure("the fake forecast service did not start: " +
                      open(os.path.join(work, "fake_weather.log"), errors="replace").read())
    return p, int(line)


# ---- the store file ---------------------------------------------------------------

def json_text(value):
    # As the store writes it: raw UTF-8, with <, >, & and U+2028/U+2029 escaped.
    text = json.dumps(value, ensure_ascii=False, indent=2)
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e"), ("\u2028", "\\u2028"),
                    ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def encode_store(apps, users):
    """The store file's bytes: members in field order, user and settings keys sorted."""
    order = ["id", "name", "subtitle", "url", "glyph", "key", "me", "tokenKey"]
    always = {"id", "name", "url"}
    out_apps = []
    for a in apps:
        out_apps.append({k: a.get(k, "") for k in order if k in always or a.get(k)})
    out_users = {}
    for sub in sorted(users):
        u = users[sub]
        rec = {}
        if u.get("name"):
            rec["name"] = u["name"]
        if u.get("picture"):
            rec["picture"] = u["picture"]
        if u.get("settings"):
            rec["settings"] = {k: u["settings"][k] for k in sorted(u["settings"])}
        out_users[sub] = rec
    return (json_text({"apps": out_apps, "users": out_users}) + "\n").encode()


FIRST = ["Anna", "Ben", "Clara", "David", "Emma", "Finn", "Greta", "Hannes", "Ida", "Jonas", "Karla", "Leon",
         "Mila", "Noah", "Olga", "Paul", "Rosa", "Samuel", "Thea", "Uwe"]
LAST = ["Albrecht", "Becker", "Dietrich", "Engel", "Fischer", "Graf", "Hoffmann", "Jung", "Krause", "Lange",
        "Meyer", "Neumann", "Otto", "Peters", "Richter", "Schulz", "Vogel", "Weber", "Zimmermann", "Yilmaz"]


def user_set(count, local_settings):
    """count user records: signed-in users with name and picture; with local_settings, one
    of them is "local" with the settings and no one else has any."""
    users = {}
    others = count - 1 if local_settings else count
    for i in range(others):
        sub = "%08x-%04x-4%03x-8%03x-%012x" % ((i * 2654435761) & 0xFFFFFFFF, i & 0xFFFF, i % 4096,
                                              (i * 7) % 4096, i * 40503)
        users[sub] = {"name": f"{FIRST[i % 20]} {LAST[(i // 20) % 20]}",
                      "picture": f"https://id.heim.example/avatar/{sub}.png"}
    if local_settings:
        users["local"] = {"settings": dict(SETTINGS)}
    return users


def make_data_dir(path, store_bytes=None):
    os.makedirs(path, mode=0o700)
    if store_bytes is not None:
        fd = os.open(os.path.join(path, "trellios.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(store_bytes)


def setup_through_api(target, apps):
    a = exchange(target.port, "PUT", "/api/apps", [("Content-Type", "application/json")],
                 json.dumps(apps, ensure_ascii=False))
    if a.status != 200:
        raise Failure(f"PUT /api/apps on {target.name}: {a.status} {a.body[:200]!r}")
    a = exchange(target.port, "PUT", "/api/settings", REQUESTS["settings"][2], SETTINGS_BODY)
    if a.status != 204:
        raise Failure(f"PUT /api/settings on {target.name}: {a.status} {a.body[:200]!r}")


# ---- wrk --------------------------------------------------------------------------

def lua_for(work, case):
    path = os.path.join(work, f"wrk-{case}.lua")
    method, _, headers, body = REQUESTS[case]
    lines = [f'wrk.method = "{method}"']
    for k, v in headers:
        lines.append(f'wrk.headers["{k}"] = [==[{v}]==]')
    if body:
        lines.append(f"wrk.body = [==[{body}]==]")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def parse_duration_us(text):
    m = re.match(r"([\d.]+)(us|ms|s|m|h)$", text)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 60e6, "h": 3600e6}[m.group(2)]


def wrk(work, target, case, conns, seconds):
    method, path, _, _ = REQUESTS[case]
    threads = max(1, min(WRK_THREADS, conns))
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds:g}s", "--timeout", "10s", "--latency",
            "-s", lua_for(work, case), f"http://127.0.0.1:{target.port}{path}"]
    pids = target.pids()
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    m0 = machine_ticks()
    c0 = cpu_ticks(pids)
    t0 = time.monotonic()
    p = PROCS.spawn(argv, base_env(), None, stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=seconds + 120)
    PROCS.popens.remove(p)
    wall = time.monotonic() - t0
    c1 = cpu_ticks(pids)
    m1 = machine_ticks()
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    text = out.decode(errors="replace")
    r = {"target": target.name, "case": case, "conns": conns}
    m = re.search(r"(\d+) requests in ([\d.]+\w+)", text)
    if p.returncode != 0 or not m:
        raise Failure(f"wrk against {target.name} {LABELS[case]} c={conns} gave no figures:\n{text}")
    r["requests"] = int(m.group(1))
    r["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    for pct in ("50", "99"):
        mm = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
        r["p" + pct] = parse_duration_us(mm.group(1)) if mm else float("nan")
    mm = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    r["non2xx"] = int(mm.group(1)) if mm else 0
    mm = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    r["sockerr"] = sum(int(x) for x in mm.groups()) if mm else 0
    n = max(1, r["requests"])
    target_ticks = c1 - c0
    r["cpu_us"] = target_ticks / HZ * 1e6 / n
    wrk_s = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    r["wrk_cpu_us"] = wrk_s * 1e6 / n
    busy, steal, total = (b - a for a, b in zip(m0, m1))
    r["others"] = max(0.0, (busy - target_ticks) / HZ - wrk_s) / wall
    r["steal"] = 100.0 * steal / total if total else 0.0
    return r


def floor_run(floor_dir, store_file, seconds):
    out = subprocess.run([FLOOR_BIN, floor_dir, store_file, f"{seconds:g}"], capture_output=True, text=True,
                         timeout=seconds + 120)
    if out.returncode != 0:
        raise Failure("fsync_floor: " + out.stderr)
    v = dict(kv.split("=") for kv in out.stdout.split())
    writes, took = int(v["writes"]), float(v["seconds"])
    return {"target": "floor", "case": "settings", "rps": writes / took if took else 0.0, "requests": writes,
            "p50": float(v["p50_us"]), "p99": float(v["p99_us"]), "cpu_us": float(v["cpu_us_per_write"]),
            "wrk_cpu_us": 0.0, "others": float("nan"), "steal": float("nan"), "non2xx": 0, "sockerr": 0}


# ---- figures ----------------------------------------------------------------------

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


# ---- the parts --------------------------------------------------------------------

class Bench:
    def __init__(self, work):
        self.work = work
        self.runs = []
        self.report = []
        self.warnings = []
        self.started = time.monotonic()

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

    def out(self, text=""):
        self.report.append(text)

    def machine(self):
        model = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_kb = int(f.readline().split()[1])
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "app", "CMakeLists.txt"],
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

    def answers_table(self, answers, nginx_answers):
        rows = []
        for case, (a, _) in answers.items():
            n = nginx_answers[case]
            rows.append([f"`{LABELS[case]}`", a.status, f"{len(a.body):,}", a.head_bytes, n.head_bytes,
                         f"`{a.header('Content-Type') or '–'}`"])
        return table(["case", "status", "body bytes", "TrelliOS head bytes", "nginx head bytes", "Content-Type"],
                     rows, left=(0, 5))

    def compare(self, main, nginx, cases):
        """The interleaved rounds against both servers, per connection count."""
        store_file = os.path.join(main.data_dir, "trellios.json")
        floor_dir = os.path.join(self.work, "floor")
        os.makedirs(floor_dir, mode=0o700, exist_ok=True)
        floor_bytes = os.path.join(self.work, "store-bytes.json")
        shutil.copyfile(store_file, floor_bytes)
        for conns in CONNS:
            log(f"== {conns} connection(s), at {self.elapsed()}")
            for rnd in range(1, ROUNDS + 1):
                pair = [main, nginx] if rnd % 2 else [nginx, main]
                for case in cases:
                    if case == "settings":
                        continue
                    for t in pair:
                        self.record("compare", rnd, wrk(self.work, t, case, conns, DURATION))
                if "settings" in cases:
                    first_server = rnd % 2 == 1
                    for step in (0, 1):
                        if (step == 0) == first_server:
                            self.record("settings", rnd, wrk(self.work, main, "settings", conns, DURATION))
                        else:
                            r = floor_run(floor_dir, floor_bytes, DURATION)
                            r["conns"] = conns
                            self.record("settings", rnd, r)

    def compare_tables(self, cases):
        for conns in CONNS:
            rows = []
            runs_here = []
            for case in cases:
                if case == "settings":
                    continue
                s = [r for r in self.runs if r["section"] == "compare" and r["conns"] == conns and
                     r["case"] == case and r["target"] == "trellios"]
                n = [r for r in self.runs if r["section"] == "compare" and r["conns"] == conns and
                     r["case"] == case and r["target"] == "nginx"]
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
            if not rows:
                continue
            self.out(f"### {conns:,} connection{'s' if conns != 1 else ''}")
            self.out()
            self.out(table(["case", "TrelliOS req/s", "nginx req/s", "req/s TrelliOS/nginx",
                            "TrelliOS p50 / p99", "nginx p50 / p99", "TrelliOS CPU µs/req", "nginx CPU µs/req",
                            "CPU TrelliOS/nginx"], rows))
            self.out()
            self.out(load_note(runs_here))
            self.out()

    def settings_table(self):
        rows = []
        runs_here = []
        for conns in CONNS:
            s = [r for r in self.runs if r["section"] == "settings" and r["conns"] == conns and
                 r["target"] == "trellios"]
            f = [r for r in self.runs if r["section"] == "settings" and r["conns"] == conns and r["target"] == "floor"]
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
        if not rows:
            return
        self.out("### `PUT /api/settings` against the disk floor")
        self.out()
        self.out(table(["connections", "TrelliOS writes/s", "TrelliOS p50 / p99", "TrelliOS CPU µs/write",
                        "floor writes/s", "floor p50 / p99 per write", "floor CPU µs/write",
                        "writes/s TrelliOS/floor"], rows))
        self.out()
        self.out(load_note(runs_here))
        self.out()

    def growth(self, section, targets, title):
        """GET /api/apps against each target in turn, rounds in rotating order."""
        log(f"== {title}, at {self.elapsed()}")
        for rnd in range(1, ROUNDS + 1):
            k = (rnd - 1) % len(targets)
            for t in targets[k:] + targets[:k]:
                r = wrk(self.work, t, "apps", GROWTH_CONNS, GROWTH_DURATION)
                r["target"] = t.name
                self.record(section, rnd, r)

    def growth_figures(self, section, name, base=None):
        """runs, median req/s, CPU µs/req and p99, and the CPU against the base target per round."""
        runs = [r for r in self.runs if r["section"] == section and r["target"] == name]
        base_runs = [r for r in self.runs if r["section"] == section and r["target"] == (base or name)]
        return (runs, med([r["rps"] for r in runs]), med([r["cpu_us"] for r in runs]), med([r["p99"] for r in runs]),
                per_round_ratio(runs, base_runs, "cpu_us"))


def main():
    for name in SELECTED:
        if name not in CASES + PARTS:
            sys.exit(f"BENCH_CASES: unknown name {name!r}; known: {' '.join(CASES + PARTS)}")
    if not BIN or not FLOOR_BIN:
        sys.exit("start this through bench/run.sh (TRELLIOS_BIN and BENCH_FLOOR_BIN are missing)")
    for c in CONNS:
        if c < 1:
            sys.exit("BENCH_CONNS: connection counts are at least 1")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(CONNS + [IDLE_CONNS]) * 2 + 1024
    if soft < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else need, hard))
        except ValueError:
            pass
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft < need:
            sys.exit(f"ulimit -n is {soft}; {need} descriptors are needed")

    cases = [c for c in CASES if c in SELECTED]
    parts = [p for p in PARTS if p in SELECTED]
    compare_cases = [c for c in cases if c != "settings"]

    work = tempfile.mkdtemp(prefix="trellios-bench.", dir=env_text("BENCH_WORK", None))
    os.chmod(work, 0o755)
    bench = Bench(work)

    caught = []

    def on_signal(signum, frame):
        if caught:  # already ending
            return
        caught.append(signum)
        raise Interrupted(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    status = 0
    try:
        m = bench.machine()
        log(f"TrelliOS {BIN} ({m['commit']}), nginx {m['nginx']}, wrk {m['wrk']}")
        log(f"machine: {m['cores']} cores, {m['model']}, kernel {m['kernel']}, load {' '.join(m['load'])}")
        log(f"work directory: {work}")

        fake, fake_port = start_fake_weather(work)
        main_t = start_trellios(work, "trellios", os.path.join(work, "data"), fake_port)
        first_memory = memory_kb(main_t.pids())
        setup_through_api(main_t, APPS)
        w = exchange(main_t.port, *REQUESTS["weather"][:3])
        if w.status != 200:
            raise Failure(f"GET /api/weather gave {w.status}: the saved place or the fake service is not reached")
        store_path = os.path.join(main_t.data_dir, "trellios.json")
        with open(store_path, "rb") as f:
            stored = f.read()
        if encode_store(APPS, {"local": {"settings": SETTINGS}}) != stored:
            bench.warnings.append("the store file written here for the growth runs differs in layout from the "
                                  "server's own; the server reads both, but the layouts should agree")
        log(f"trellios on :{main_t.port} (pid {main_t.proc.pid}, {THREADS} I/O threads), 24 apps, store "
            f"{len(stored):,} bytes")

        answers = {}
        for case in compare_cases:
            method, path, headers, body = REQUESTS[case]
            a = exchange(main_t.port, method, path, headers, body)
            if a.status not in (200, 204):
                raise Failure(f"{LABELS[case]} gave {a.status}: {a.body[:200]!r}")
            answers[case] = (a, None if method == "OPTIONS" else f"{case}.body")
        nginx_t = start_nginx(work, answers) if answers else None
        nginx_answers = {}
        for case in compare_cases:
            method, path, headers, body = REQUESTS[case]
            a, _ = answers[case]
            n = exchange(nginx_t.port, method, path, headers, body)
            mirrored = lambda x: sorted((k.lower(), v) for k, v in x.headers if k.lower() not in OWN_HEADERS)
            if (n.status != a.status or n.body != a.body or n.header("Content-Type") != a.header("Content-Type")
                    or mirrored(n) != mirrored(a)):
                raise Failure(f"nginx does not answer {LABELS[case]} as TrelliOS does:\n"
                              f"  TrelliOS {a.status} {a.headers}\n  nginx    {n.status} {n.headers}")
            nginx_answers[case] = n
        if nginx_t:
            log(f"nginx on :{nginx_t.port} (pid {nginx_t.proc.pid}, workers {nginx_t.workers})")

        memory = []
        if "memory" in parts:
            memory.append(("idle after start, before any request but /healthz", first_memory, None))
            memory.append(("idle after the set-up (24 apps, settings, answers fetched)", memory_kb(main_t.pids()),
                           memory_kb(nginx_t.pids()) if nginx_t else None))

        if "memory" in parts:
            # Before the runs, so that the figure shows what the connections cost.
            log(f"== {IDLE_CONNS:,} idle keep-alive connections")
            held = hold(main_t.port, IDLE_CONNS)
            server_mem = memory_kb(main_t.pids())
            for s in held:
                s.close()
            nginx_mem = None
            if nginx_t:
                held = hold(nginx_t.port, IDLE_CONNS)
                nginx_mem = memory_kb(nginx_t.pids())
                for s in held:
                    s.close()
            memory.append((f"with {IDLE_CONNS:,} idle keep-alive connections (one request each)", server_mem,
                           nginx_mem))

        startup = []
        if "startup" in parts:
            log("== start-up time")
            data = os.path.join(work, "data-startup")
            make_data_dir(data, stored)
            for i in range(STARTS):
                startup.append(measure_start(work, data, fake_port))
                log(f"  start {i + 1}: {startup[-1]:.2f} ms from exec to the first answered /healthz")

        bench.compare(main_t, nginx_t, cases)

        if "memory" in parts:
            memory.append(("after the runs", memory_kb(main_t.pids()),
                           memory_kb(nginx_t.pids()) if nginx_t else None))

        growth_apps = []
        if "apps-growth" in parts:
            for n in (0, 8, 24):
                t = start_trellios(work, f"apps{n}", os.path.join(work, f"data-apps{n}"), fake_port)
                setup_through_api(t, APPS[:n])
                growth_apps.append((n, t))
            bench.growth("apps", [t for _, t in growth_apps], "GET /api/apps by number of apps")
        growth_users = []
        if "users-growth" in parts:
            for n in (1, 100, 10000):
                for with_settings in (True, False):
                    label = f"users{n}{'-local' if with_settings else '-none'}"
                    store = encode_store(APPS, user_set(n, with_settings))
                    data = os.path.join(work, f"data-{label}")
                    make_data_dir(data, store)
                    t = start_trellios(work, label, data, fake_port)
                    growth_users.append((n, with_settings, len(store), t))
            bench.growth("users", [t for *_, t in growth_users], "GET /api/apps by number of users")

        forecast_calls = int(exchange(fake_port, "GET", "/count").body)
        took = time.monotonic() - bench.started

        # ---- the report ----
        rep = bench.out
        rep(f"## Run of {time.strftime('%Y-%m-%d %H:%M %Z')}")
        rep()
        rep(f"- Machine: {m['cores']} cores (nproc), {m['model']}, kernel {m['kernel']}, "
            f"{m['mem'] / 1024 / 1024:.0f} GiB memory; load average {' '.join(m['load'])} at the start, "
            f"{' '.join(open('/proc/loadavg').read().split()[:3])} at the end.")
        rep(f"- TrelliOS {m['commit']}, Release build, {THREADS} I/O threads; nginx {m['nginx']}, {THREADS} "
            f"workers, access log off, sendfile; wrk {m['wrk']}, {WRK_THREADS} threads "
            f"(fewer when there are fewer connections).")
        rep(f"- {ROUNDS} round{'s' if ROUNDS != 1 else ''} of {DURATION:g} s per case and connection count, TrelliOS and nginx alternating "
            f"(A B, then B A); figures are medians over the rounds, ratios the median of the per-round ratios.")
        given = " ".join(f"{k}={os.environ[k]!r}" for k in sorted(os.environ)
                         if k.startswith("BENCH_") and k not in ("BENCH_OUT", "BENCH_WORK", "BENCH_FLOOR_BIN"))
        rep(f"- Command: `{(given + ' ') if given else ''}bench/run.sh`; the growth runs take {GROWTH_DURATION:g} s "
            f"each at {GROWTH_CONNS} connections, the memory figure {IDLE_CONNS:,} idle connections, the start-up "
            f"time {STARTS} starts.")
        rep(f"- Whole run (after the build): {took / 60:.1f} minutes. The forecast service was asked {forecast_calls} time(s).")
        rep()
        if answers:
            rep("### The answers")
            rep()
            rep(bench.answers_table(answers, nginx_answers))
            rep()
        bench.compare_tables(cases)
        if "settings" in cases:
            bench.settings_table()
        if memory:
            rep("### Memory")
            rep()
            rows = []
            for label, (rss, pss), ng in memory:
                rows.append([label, fmt_kb(rss), fmt_kb(pss), fmt_kb(ng[0]) if ng else "–",
                             fmt_kb(ng[1]) if ng else "–"])
            rep(table(["moment", "TrelliOS VmRSS", "TrelliOS PSS", f"nginx VmRSS ({THREADS + 1} processes)",
                       "nginx PSS"], rows))
            rep()
            rep("VmRSS counts the shared libraries each process maps; PSS shares them out among the processes "
                "that map them.")
            rep()
        if startup:
            rep("### Start-up")
            rep()
            rep(f"From exec to the first answered `GET /healthz` (24 apps in the store), {len(startup)} starts: "
                f"median {statistics.median(startup):.2f} ms, fastest {min(startup):.2f} ms, "
                f"slowest {max(startup):.2f} ms.")
            rep()
        if growth_apps:
            rep(f"### Growth: `GET /api/apps` by number of apps ({GROWTH_CONNS} connections, "
                f"{GROWTH_DURATION:g} s runs)")
            rep()
            rows = []
            for n, t in growth_apps:
                runs, rps, cpu, p99, vs = bench.growth_figures("apps", t.name, growth_apps[0][1].name)
                body = len(exchange(t.port, *REQUESTS["apps"][:3]).body)
                rows.append([f"{n}{flagged(runs)}", f"{body:,}", fmt_int(rps), fmt_us(p99), fmt_cpu(cpu),
                             fmt_ratio(vs)])
            rep(table(["apps", "answer body bytes", "req/s", "p99", "CPU µs/req", "CPU vs. 0 apps"], rows))
            rep()
            rep(load_note([r for r in bench.runs if r["section"] == "apps"]))
            rep()
        if growth_users:
            rep(f"### Growth: `GET /api/apps` by number of users in the store (24 apps, {GROWTH_CONNS} "
                f"connections, {GROWTH_DURATION:g} s runs)")
            rep()
            rep("\"local has settings\": one of the users is \"local\" with the settings and nobody else has "
                "any. \"nobody has settings\": the fallback for \"local\" looks at every user and finds none.")
            rep()
            rows = []
            by = {}
            names = {(n, w): t.name for n, w, _, t in growth_users}
            for n, with_settings, size, t in growth_users:
                runs, rps, cpu, p99, vs = bench.growth_figures("users", t.name, names[(1, with_settings)])
                by[(n, with_settings)] = (size, runs, rps, cpu, vs)
            for n in (1, 100, 10000):
                a = by[(n, True)]
                b = by[(n, False)]
                rows.append([f"{n:,}{flagged(a[1] + b[1])}", f"{a[0]:,}", fmt_int(a[2]), fmt_cpu(a[3]),
                             fmt_ratio(a[4]), fmt_int(b[2]), fmt_cpu(b[3]), fmt_ratio(b[4])])
            rep(table(["users", "store file bytes", "local has settings: req/s", "CPU µs/req", "CPU vs. 1 user",
                       "nobody has settings: req/s", "CPU µs/req", "CPU vs. 1 user"], rows))
            rep()
            rep(load_note([r for r in bench.runs if r["section"] == "users"]))
            rep()
        if bench.warnings:
            rep("### Warnings")
            rep()
            for w_ in bench.warnings:
                rep(f"- {w_}")
            rep()
        text = "\n".join(bench.report)
        print(text)
        if OUT:
            os.makedirs(OUT, exist_ok=True)
            with open(os.path.join(OUT, "report.md"), "w") as f:
                f.write(text + "\n")
            cols = ["section", "conns", "round", "case", "target", "rps", "p50", "p99", "requests", "cpu_us",
                    "wrk_cpu_us", "others", "steal", "non2xx", "sockerr"]
            with open(os.path.join(OUT, "runs.tsv"), "w") as f:
                f.write("\t".join(cols) + "\n")
                for r in bench.runs:
                    f.write("\t".join(str(r.get(c, "")) for c in cols) + "\n")
            log(f"written: {OUT}/report.md, {OUT}/runs.tsv")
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


def measure_start(work, data, fake_port):
    """ms from exec to the first answered GET /healthz, polled in a tight loop.
    The loop needs the port before the start: a candidate, tried again when taken."""
    log_path = os.path.join(work, "startup.log")
    for _ in range(10):
        port = free_port()
        env = base_env()
        env.update({"TRELLIOS_ADDR": f"127.0.0.1:{port}", "TRELLIOS_DATA_DIR": data,
                    "TRELLIOS_IO_THREADS": str(THREADS), "TRELLIOS_APPS_KEY": KEY,
                    "TRELLIOS_WEATHER_URL": f"http://127.0.0.1:{fake_port}/v1/forecast",
                    "TRELLIOS_GEOCODING_URL": f"http://127.0.0.1:{fake_port}/v1/search"})
        out = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        null = os.open(os.devnull, os.O_RDONLY)
        request = request_bytes(port, "GET", "/healthz", [], "")
        try:
            t0 = time.perf_counter_ns()
            pid = os.posix_spawn(BIN, [BIN], env, setsid=True,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, out, 1),
                                               (os.POSIX_SPAWN_DUP2, out, 2)])
        finally:
            os.close(out)
            os.close(null)
        PROCS.track_pid(pid)
        answered = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    s.sendall(request)
                    if read_answer(s).status == 200:
                        answered = time.perf_counter_ns()
                        break
            except OSError:
                pass
            if os.waitpid(pid, os.WNOHANG)[0]:
                PROCS.pids.remove(pid)
                pid = None
                break
            time.sleep(0.0001)
        ours = pid is not None and answered is not None and listens(pid, port)
        if pid is not None:
            PROCS.stop_pid(pid)
        if ours:
            return (answered - t0) / 1e6
        text = open(log_path, errors="replace").read()
        if answered is None and "in use" not in text:
            raise Failure("the server did not start:\n" + text)
    raise Failure("start-up: no free port after 10 tries")


def hold(port, count):
    """count connections, each kept open after one answered GET /healthz."""
    socks = []
    request = request_bytes(port, "GET", "/healthz", [], "")
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            socks.append(s)
            s.sendall(request)
        for s in socks:
            if read_answer(s).status != 200:
                raise Failure("an idle connection's request was not answered with 200")
    except OSError as e:
        for s in socks:
            s.close()
        raise Failure(f"holding {count} connections: {e}")
    return socks


if __name__ == "__main__":
    sys.exit(main())
