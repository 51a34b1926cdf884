"""What the deploy tests share: processes ended by their PID, curl as the
client, nginx on sockets bound here with port 0, a small OpenID Connect
provider and a stand-in sign-in service in threads on port 0, a mount
namespace for the README's commands, and the check that a command is the
README's own.
"""
import base64
import contextlib
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import trellios_server  # noqa: E402

PATH = "/usr/bin:/bin"


# ---- processes and clean-up ---------------------------------------------------

class Run:
    """The run's temp folder and everything to undo at its end, undone in
    reverse order: processes ended by their PID, mounts, images, networks."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self._undo = []
        self.notes = []

    def defer(self, fn, *args):
        self._undo.append((fn, args))

    def close(self):
        while self._undo:
            fn, args = self._undo.pop()
            try:
                fn(*args)
            except Exception as e:  # clean-up goes on with the rest
                print(f"clean-up {getattr(fn, '__name__', fn)}{args}: {e}", file=sys.stderr)

    def note(self, line: str):
        """A figure for the report at the end (sizes, exposure, libraries)."""
        self.notes.append(line)

    def popen(self, argv, log: Path, **kw) -> subprocess.Popen:
        """A helper process with its output in log, ended at the run's end."""
        argv = resolve(argv)
        with open(log, "ab") as f:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, **kw)
        self.defer(trellios_server.stop, proc)
        return proc

    def server(self, argv, env: dict, name: str) -> trellios_server.Started:
        """The server under test through argv (the binary, or a command that
        execs it: chroot, nsenter), on port 0 unless env names an address,
        with a clean environment; its log in NAME.log."""
        full = {"PATH": PATH}
        full.update(env)
        started = trellios_server.start(resolve(argv), full, str(self.tmp / f"{name}.log"), seconds=60)
        self.defer(trellios_server.stop, started.proc)
        return started


def resolve(argv) -> list:
    """argv with its program found on this process's PATH: the clean
    environments given to the programs have a shorter one."""
    return [shutil.which(argv[0]) or argv[0], *argv[1:]]


def stop_by_term(started: trellios_server.Started, grace: float) -> int:
    """SIGTERM, as systemd and container runtimes stop the server; its exit
    status (SIGKILL after grace seconds)."""
    return trellios_server.stop(started.proc, grace=grace, sig=signal.SIGTERM)


def wait_for(cond, seconds: float, what: str, proc=None, log=None):
    deadline = time.monotonic() + seconds
    while not cond():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: the process ended (status {proc.returncode})" + tail(log))
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {seconds:.0f} s" + tail(log))
        time.sleep(0.02)


def tail(log) -> str:
    if log is None:
        return ""
    try:
        return "\n" + Path(log).read_text(errors="replace")[-3000:]
    except OSError:
        return ""


# ---- curl ---------------------------------------------------------------------------

class Reply:
    def __init__(self, status: int, head: str, body: bytes, error: str = ""):
        self.status = status
        self.body = body
        self.error = error
        self.headers = []
        for line in head.splitlines():
            name, sep, value = line.partition(":")
            if sep and not line.startswith("HTTP/"):
                self.headers.append((name.strip().lower(), value.strip()))

    @property
    def text(self) -> str:
        """The body without its trailing newlines."""
        return self.body.decode(errors="replace").rstrip("\n")

    def header(self, name: str) -> str:
        """The first header of that name (of every answer curl saw)."""
        return next((v for k, v in self.headers if k == name.lower()), "")

    def cookie(self, name: str) -> str:
        """The first Set-Cookie line for the cookie name."""
        return next((v for k, v in self.headers if k == "set-cookie" and v.startswith(name + "=")), "")

    def field(self, name: str) -> str:
        try:
            return str(json.loads(self.body).get(name, ""))
        except (ValueError, AttributeError):
            return ""

    def status_sub(self) -> str:
        """"STATUS SUB" for a 200 with a subject, "STATUS" otherwise."""
        return f"{self.status} {self.field('sub')}".rstrip() if self.status == 200 else str(self.status)

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.text[:300]!r}{' ' + self.error if self.error else ''}>"


class Curl:
    """curl with the test certificate as the only one it trusts."""

    def __init__(self, cacert: Path, workdir: Path):
        self.cacert = str(cacert)
        self.workdir = workdir
        self.n = 0
        self.lock = threading.Lock()

    def base_args(self):
        return ["curl", "-sS", "--max-time", "30", "--cacert", self.cacert]

    def __call__(self, *args) -> Reply:
        with self.lock:
            self.n += 1
            out = self.workdir / f"curl-{self.n}"
        p = subprocess.run(self.base_args() + ["-D", f"{out}.h", "-o", f"{out}.b", "-w", "%{http_code}", *args],
                           capture_output=True, text=True)
        head = Path(f"{out}.h").read_text(errors="replace") if Path(f"{out}.h").exists() else ""
        body = Path(f"{out}.b").read_bytes() if Path(f"{out}.b").exists() else b""
        for suffix in (".h", ".b"):
            with contextlib.suppress(OSError):
                os.unlink(f"{out}{suffix}")
        status = int(p.stdout) if p.stdout.isdigit() else 0
        return Reply(status, head, body, p.stderr.strip())

    def write_out(self, fmt: str, *args, out="/dev/null") -> str:
        """curl's -w text for a request, its body written to out."""
        p = subprocess.run(self.base_args() + ["-o", str(out), "-w", fmt, *args], capture_output=True, text=True)
        return p.stdout + (f" ({p.stderr.strip()})" if p.returncode else "")


def csrf_of(jar: Path) -> str:
    token = ""
    for line in jar.read_text().splitlines():
        cols = line.split("\t")
        if len(cols) >= 7 and cols[5] == "trellios_csrf":
            token = cols[6]
    return token


class SignIn:
    """The whole OpenID Connect sign-in through base (state cookie, provider,
    callback) with the cookies in jar. public is the address the server was
    told it has (TRELLIOS_PUBLIC_URL) when it differs from base, as a
    published container port does: the provider sends the browser there, and
    the request goes to base with the same path and query. error is empty
    when every step answered as the flow requires."""

    def __init__(self, curl: Curl, base: str, jar: Path, issuer: str, public: str = ""):
        self.replies = {}
        self.error = ""
        # The request goes to base under the public address's name, as a
        # published port passes it: the server answers no other Host.
        host = ["-H", f"Host: {urllib.parse.urlsplit(public).netloc}"] if public else []
        public = public or base
        with contextlib.suppress(FileNotFoundError):
            jar.unlink()
        r = self.replies["login"] = curl("-c", str(jar), "-b", str(jar), *host, f"{base}/api/auth/login")
        loc = r.header("location")
        if r.status != 302 or not loc.startswith(f"{issuer}/authorize?"):
            self.error = f"login answered {r!r}"
            return
        r = self.replies["provider"] = curl(loc)
        loc = r.header("location")
        if r.status != 302 or not loc.startswith(f"{public}/api/auth/callback?"):
            self.error = f"the provider answered {r!r}"
            return
        r = self.replies["callback"] = curl("-c", str(jar), "-b", str(jar), *host, base + loc[len(public):])
        if r.status != 302 or r.header("location") != "/":
            self.error = f"the callback answered {r!r}"

    def reply(self, step: str) -> Reply:
        assert step in self.replies, f"the sign-in stopped before {step}: {self.error}"
        return self.replies[step]


# ---- files -----------------------------------------------------------------------

def render(src: Path, dst: Path, pairs) -> None:
    """Copies src to dst with each OLD text replaced by NEW; fails when an
    OLD text does not occur, so that an edit of the example cannot silently
    escape the test."""
    text = Path(src).read_text()
    for old, new in pairs:
        if old not in text:
            raise AssertionError(f"render {src}: {old!r} not found")
        text = text.replace(old, new)
    Path(dst).write_text(text)


def readme_has(path: Path, command: str) -> bool:
    """Whether path has command as a line of an indented code block (four
    blanks before it; a trailing "# comment" after blanks allowed): the
    commands that the tests run are the README's own."""
    for line in Path(path).read_text().splitlines():
        if line.startswith("    ") and re.sub(r"\s+#[^'\"]*$", "", line[4:]).strip() == command:
            return True
    return False


# ---- nginx -----------------------------------------------------------------------

NGINX_MAIN = """daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log notice;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    include {dir}/site.conf;
}}
"""


class Nginx:
    """nginx in the foreground on two sockets bound here with port 0 (HTTPS
    and plain HTTP) before it starts: it takes them over through its NGINX
    variable, which it reads for sockets it inherits, and listens on them
    instead of binding its own. Nothing can take a port in between, and the
    ports are known before the server behind it starts."""

    def __init__(self, run: Run, name: str):
        self.run = run
        self.dir = run.tmp / name
        self.dir.mkdir(mode=0o755)
        self.dir.chmod(0o755)
        self.sockets = []
        for _ in range(2):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(511)
            s.setblocking(False)
            self.sockets.append(s)
        self.https_port = self.sockets[0].getsockname()[1]
        self.http_port = self.sockets[1].getsockname()[1]
        self.proc = None

    def start(self, example: Path, upstream: int, cert: Path, key: Path, pairs=()):
        render(example, self.dir / "site.conf", [
            ("listen 443 ssl http2;", f"listen 127.0.0.1:{self.https_port} ssl http2;"),
            ("listen [::]:443 ssl http2;", ""),
            ("listen 80;", f"listen 127.0.0.1:{self.http_port};"),
            ("listen [::]:80;", ""),
            ("server 127.0.0.1:8080;", f"server 127.0.0.1:{upstream};"),
            ("/etc/ssl/trellios/fullchain.pem", str(cert)),
            ("/etc/ssl/trellios/privkey.pem", str(key)),
            *pairs])
        (self.dir / "nginx.conf").write_text(NGINX_MAIN.format(dir=self.dir))
        fds = [s.fileno() for s in self.sockets]
        env = {"PATH": PATH, "NGINX": "".join(f"{fd};" for fd in fds)}
        log = self.dir / "error.log"
        self.proc = self.run.popen(["nginx", "-p", f"{self.dir}/", "-c", str(self.dir / "nginx.conf"), "-e", str(log)],
                                   self.dir / "stdout.log", env=env, pass_fds=fds)
        for s in self.sockets:
            s.close()
        # The sockets listen already; once a worker runs, it accepts.
        wait_for(lambda: "start worker process " in log.read_text(errors="replace") if log.exists() else False,
                 60, "nginx", self.proc, log)
        inherited = log.read_text(errors="replace")
        if "using inherited sockets" not in inherited:
            raise RuntimeError("nginx did not take the sockets bound for it" + tail(log))


# ---- an OpenID Connect provider and a sign-in service, in threads --------------------

def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class _Threaded:
    def serve(self, run: Run, handler, cert=None, key=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.scheme = "http"
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(cert), str(key))
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        run.defer(self.close)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


class Provider(_Threaded):
    """A small OpenID Connect provider on 127.0.0.1 (port 0): discovery, key
    set, an authorization endpoint that hands out a code at once, and a token
    endpoint that checks the client's credentials, the redirect address and
    PKCE, and signs RS256 ID tokens with an RSA key made by openssl in keydir.
    With cert and key it speaks HTTPS."""

    def __init__(self, run: Run, keydir: Path, sub: str, client_id: str, client_secret: str, cert=None, key=None):
        keydir.mkdir(parents=True, exist_ok=True)
        self.key = keydir / "provider-key.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", str(self.key)], check=True, capture_output=True)
        modulus = subprocess.run(["openssl", "rsa", "-in", str(self.key), "-noout", "-modulus"], check=True,
                                 capture_output=True, text=True).stdout.strip().split("=", 1)[1]
        self.jwk = {"kty": "RSA", "kid": "deploy-1", "use": "sig", "alg": "RS256",
                    "n": b64url(bytes.fromhex(modulus)), "e": b64url((65537).to_bytes(3, "big"))}
        self.sub, self.client_id, self.client_secret = sub, client_id, client_secret
        self.codes = {}
        self.lock = threading.Lock()
        self.serve(run, self._handler(), cert, key)
        self.issuer = f"{self.scheme}://127.0.0.1:{self.port}"

    def sign(self, header: dict, claims: dict) -> str:
        head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(self.key)], input=head.encode(),
                             check=True, capture_output=True).stdout
        return head + "." + b64url(sig)

    def _handler(self):
        p = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def answer(self, status: int, body: dict):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                q = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/.well-known/openid-configuration":
                    return self.answer(200, {
                        "issuer": p.issuer,
                        "authorization_endpoint": p.issuer + "/authorize",
                        "token_endpoint": p.issuer + "/token",
                        "jwks_uri": p.issuer + "/jwks",
                        "response_types_supported": ["code"],
                        "subject_types_supported": ["public"],
                        "id_token_signing_alg_values_supported": ["RS256"],
                        "token_endpoint_auth_methods_supported": ["client_secret_basic"],
                        "code_challenge_methods_supported": ["S256"],
                    })
                if url.path == "/jwks":
                    return self.answer(200, {"keys": [p.jwk]})
                if url.path == "/authorize":
                    if (q.get("client_id") != p.client_id or q.get("response_type") != "code"
                            or q.get("code_challenge_method") != "S256" or not q.get("code_challenge")
                            or not q.get("redirect_uri") or "state" not in q):
                        return self.answer(400, {"error": "invalid_request"})
                    code = secrets.token_urlsafe(16)
                    with p.lock:
                        p.codes[code] = (q["code_challenge"], q["redirect_uri"], q.get("nonce"))
                    target = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
                    self.send_response(302)
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                return self.answer(404, {"error": "not_found"})

            def do_POST(self):
                if urllib.parse.urlsplit(self.path).path != "/token":
                    return self.answer(404, {"error": "not_found"})
                length = int(self.headers.get("Content-Length") or 0)
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                expected = "Basic " + base64.b64encode(
                    (urllib.parse.quote_plus(p.client_id) + ":" + urllib.parse.quote_plus(p.client_secret)).encode()
                ).decode()
                if self.headers.get("Authorization") != expected:
                    return self.answer(401, {"error": "invalid_client"})
                with p.lock:
                    entry = p.codes.pop(form.get("code", ""), None)
                if entry is None or form.get("grant_type") != "authorization_code":
                    return self.answer(400, {"error": "invalid_grant"})
                challenge, redirect, nonce = entry
                verifier = form.get("code_verifier", "")
                if (b64url(hashlib.sha256(verifier.encode()).digest()) != challenge
                        or form.get("redirect_uri") != redirect):
                    return self.answer(400, {"error": "invalid_grant", "error_description": "PKCE or redirect_uri"})
                now = int(time.time())
                claims = {"iss": p.issuer, "sub": p.sub, "aud": p.client_id, "iat": now, "exp": now + 300,
                          "name": "Deploy Test"}
                if nonce:
                    claims["nonce"] = nonce  # as a provider echoes it
                token = p.sign({"alg": "RS256", "kid": p.jwk["kid"], "typ": "JWT"}, claims)
                return self.answer(200, {"access_token": secrets.token_urlsafe(16), "token_type": "Bearer",
                                         "expires_in": 300, "id_token": token})

        return Handler


class ForwardAuth(_Threaded):
    """A stand-in sign-in service for nginx's auth_request on 127.0.0.1
    (port 0): GET /oauth2/sign_in sets a session cookie and sends the browser
    back to its rd parameter (a path; "/" otherwise); GET /oauth2/auth answers
    202 with X-Auth-Request-User: user for a request that carries that
    cookie, 401 otherwise."""

    def __init__(self, run: Run, user: str):
        token = secrets.token_urlsafe(16)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def answer(self, status: int, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/oauth2/sign_in":
                    rd = dict(urllib.parse.parse_qsl(url.query)).get("rd", "/")
                    if not rd.startswith("/") or rd.startswith("//"):
                        rd = "/"
                    return self.answer(302, [("Set-Cookie", f"_standin={token}; Path=/; HttpOnly; Secure"),
                                             ("Location", rd)])
                if url.path == "/oauth2/auth":
                    cookies = [c.strip() for c in (self.headers.get("Cookie") or "").split(";")]
                    if f"_standin={token}" in cookies:
                        return self.answer(202, [("X-Auth-Request-User", user)])
                    return self.answer(401)
                return self.answer(404)

        self.serve(run, Handler)


# ---- a mount namespace for the README's commands --------------------------------

SANDBOX = """
for d in /etc /usr/local/bin /var/lib /srv; do
  n=${d//\\//_}
  mkdir -p "$0/$n.up" "$0/$n.work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$0/$n.up,workdir=$0/$n.work" "$d" || exit 1
done
: >"$0/ready"
exec sleep infinity
"""


class Sandbox:
    """A mount namespace held open by a sleeping process in which /etc,
    /usr/local/bin, /var/lib and /srv are overlays over the real ones: the
    README's commands run there as written, in checkout, and what they
    install vanishes with the namespace."""

    def __init__(self, run: Run, checkout: Path):
        self.checkout = checkout
        d = run.tmp / "sandbox"
        d.mkdir()
        self.proc = run.popen(["unshare", "-m", "--propagation", "private", "bash", "-c", SANDBOX, str(d)],
                              run.tmp / "sandbox.log")
        wait_for((d / "ready").exists, 60, "the mount namespace", self.proc, run.tmp / "sandbox.log")
        self.pid = self.proc.pid

    def enter(self, *argv) -> list:
        return ["nsenter", "-m", "-t", str(self.pid), *argv]

    def sh(self, cmd: str) -> subprocess.CompletedProcess:
        """cmd run by bash in the checkout copy, in the namespace."""
        return subprocess.run(self.enter("env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root",
                                         "bash", "-c", 'cd "$0" && eval "$1"', str(self.checkout), cmd),
                              capture_output=True, text=True, timeout=300)

    def out(self, cmd: str) -> str:
        p = self.sh(cmd)
        return (p.stdout + p.stderr).rstrip("\n")
