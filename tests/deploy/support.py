#!/usr/bin/env python3
"""Helpers for scripts/deploy-tests.sh.

  support.py wait-start PID LOG [SECONDS]
      waits for the server's start-up line in LOG ("TrelliOS ... lauscht auf
      HOST:PORT (Daten: ..."), which it writes once it listens, and prints the
      port: for a server started on port 0. Exit 0: started; 1: the process
      ended or no line came in time.
  support.py port
      prints a port that was free a moment ago (bound with port 0 and closed);
      for programs that must know their port before they start, whose callers
      retry when the program then fails to bind it.
  support.py wait-listen PID PORT LOG PATTERN [SECONDS]
      waits until process PID holds a socket listening on 127.0.0.1:PORT.
      Exit 0: listening; 3: the process ended and LOG contains PATTERN (the
      port was taken, try another); 1: it ended otherwise or timed out.
  support.py render SRC DST OLD NEW [OLD NEW ...]
      copies SRC to DST with each OLD text replaced by NEW; fails when an OLD
      text does not occur, so that an edit of the example cannot silently
      escape the test.
  support.py provider PORTFILE KEYDIR ISSUER_SUB CLIENT_ID CLIENT_SECRET [CERT KEY]
      a small OpenID Connect provider on 127.0.0.1 (port 0, written to
      PORTFILE once bound): discovery, key set, an authorization endpoint that
      hands out a code at once, and a token endpoint that checks the client's
      credentials, the redirect address and PKCE, and signs RS256 ID tokens
      with an RSA key made by openssl in KEYDIR. With CERT and KEY it speaks
      HTTPS, and its issuer is https://127.0.0.1:PORT.
  support.py forward-auth PORTFILE USER
      a stand-in sign-in service for nginx's auth_request on 127.0.0.1
      (port 0, written to PORTFILE once bound): GET /oauth2/sign_in sets a
      session cookie and sends the browser back to its rd parameter (a path;
      "/" otherwise); GET /oauth2/auth answers 202 with X-Auth-Request-User:
      USER for a request that carries that cookie, 401 otherwise.
  support.py readme-has FILE COMMAND
      exit 0 when FILE has COMMAND as a line of an indented code block (four
      blanks before it; a trailing "# comment" after blanks allowed), 1 when
      not: the commands that the tests run are the README's own.
"""
import base64
import hashlib
import http.server
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import time
import urllib.parse


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_inodes(port: int) -> set:
    out = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    local, state, inode = cols[1], cols[3], cols[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        out.add(inode)
        except FileNotFoundError:
            pass
    return out


def holds_listener(pid: int, port: int) -> bool:
    inodes = listening_inodes(port)
    if not inodes:
        return False
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
    except OSError:
        return False
    return False


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_listen(pid: int, port: int, log: str, pattern: str, seconds: float) -> int:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if holds_listener(pid, port):
            return 0
        if not alive(pid):
            try:
                with open(log, errors="replace") as f:
                    return 3 if pattern in f.read() else 1
            except OSError:
                return 1
        time.sleep(0.05)
    print(f"process {pid} does not listen on port {port} after {seconds:.0f} s", file=sys.stderr)
    return 1


START_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TrelliOS \S+ lauscht auf \S*:(\d+) \(Daten: ", re.M)


def wait_start(pid: int, log: str, seconds: float) -> int:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(log, errors="replace") as f:
                m = START_LINE.search(f.read())
        except OSError:
            m = None
        if m and int(m.group(1)) != 0:
            print(m.group(1))
            return 0
        if not alive(pid):
            print(f"process {pid} ended before its start-up line", file=sys.stderr)
            return 1
        time.sleep(0.05)
    print(f"process {pid} wrote no start-up line in {seconds:.0f} s", file=sys.stderr)
    return 1


def render(src: str, dst: str, pairs: list) -> int:
    with open(src) as f:
        text = f.read()
    for old, new in zip(pairs[0::2], pairs[1::2]):
        if old not in text:
            print(f"render {src}: {old!r} not found", file=sys.stderr)
            return 1
        text = text.replace(old, new)
    with open(dst, "w") as f:
        f.write(text)
    return 0


class Provider:
    def __init__(self, keydir: str, sub: str, client_id: str, client_secret: str):
        self.key = os.path.join(keydir, "provider-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", self.key], check=True, capture_output=True)
        modulus = subprocess.run(["openssl", "rsa", "-in", self.key, "-noout", "-modulus"], check=True,
                                 capture_output=True, text=True).stdout.strip().split("=", 1)[1]
        self.jwk = {"kty": "RSA", "kid": "deploy-1", "use": "sig", "alg": "RS256",
                    "n": b64url(bytes.fromhex(modulus)), "e": b64url((65537).to_bytes(3, "big"))}
        self.sub, self.client_id, self.client_secret = sub, client_id, client_secret
        self.codes = {}
        self.lock = threading.Lock()
        self.issuer = ""

    def sign(self, header: dict, claims: dict) -> str:
        head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key], input=head.encode(),
                             check=True, capture_output=True).stdout
        return head + "." + b64url(sig)


def make_handler(p: Provider):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("provider: " + (fmt % args) + "\n")

        def answer(self, status: int, body: dict, headers=()):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers:
                self.send_header(k, v)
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
            if b64url(hashlib.sha256(verifier.encode()).digest()) != challenge or form.get("redirect_uri") != redirect:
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


def provider(portfile: str, keydir: str, sub: str, client_id: str, client_secret: str,
             cert: str = "", key: str = "") -> int:
    p = Provider(keydir, sub, client_id, client_secret)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(p))
    port = server.server_address[1]
    scheme = "http"
    if cert:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    p.issuer = f"{scheme}://127.0.0.1:{port}"
    write_port(portfile, port)
    server.serve_forever()
    return 0


def write_port(portfile: str, port: int) -> None:
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, portfile)


def forward_auth(portfile: str, user: str) -> int:
    token = secrets.token_urlsafe(16)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("forward-auth: " + (fmt % args) + "\n")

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

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    write_port(portfile, server.server_address[1])
    server.serve_forever()
    return 0


def readme_has(path: str, command: str) -> int:
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith("    "):
                continue
            code = re.sub(r"\s+#[^'\"]*$", "", line[4:]).strip()
            if code == command:
                return 0
    print(f"{path} has no line: {command}", file=sys.stderr)
    return 1


def main(argv: list) -> int:
    if len(argv) >= 2 and argv[1] == "port":
        print(free_port())
        return 0
    if len(argv) in (4, 5) and argv[1] == "wait-start":
        return wait_start(int(argv[2]), argv[3], float(argv[4]) if len(argv) == 5 else 30)
    if len(argv) in (6, 7) and argv[1] == "wait-listen":
        return wait_listen(int(argv[2]), int(argv[3]), argv[4], argv[5], float(argv[6]) if len(argv) == 7 else 30)
    if len(argv) >= 4 and argv[1] == "render" and len(argv) % 2 == 0:
        return render(argv[2], argv[3], argv[4:])
    if len(argv) == 4 and argv[1] == "readme-has":
        return readme_has(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "forward-auth":
        return forward_auth(argv[2], argv[3])
    if len(argv) in (7, 9) and argv[1] == "provider":
        return provider(*argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
