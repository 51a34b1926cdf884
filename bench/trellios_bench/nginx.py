"""nginx serving the answers fetched from the server as static files, with
the same headers, beside it.

nginx cannot start on port 0 and tell which port it got. So the listening
socket is made here, on port 0, and handed to nginx as an inherited socket
(the NGINX variable it reads on start, with the descriptor numbers): the
configuration names the same address, and nginx takes the socket over instead
of binding one. Nothing can take the port in between, and nothing is retried.
"""

import os
import resource
import shutil
import socket
import time

from . import settings as S
from .client import wait_ready
from .data import OWN_HEADERS, REQUESTS
from .procs import PROCS, Failure, base_env
from .sampling import children_of, listening_inodes, start_time
from .servers import Target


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
worker_processes {S.THREADS};
worker_rlimit_nofile {descriptor_limit()};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
  worker_connections {S.most_connections() + 1024};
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


def descriptor_limit():
    """What a worker may raise its descriptor limit to: the hard limit, at most 65,536."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)


def start_nginx(work, answers, name="nginx"):
    """nginx in work/name, serving the answers (case: (Answer, file name or
    None for the preflight)); returned once it answers GET /healthz on the
    socket made here, with its workers."""
    prefix = os.path.join(work, name)
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    for case, (answer, file_name) in answers.items():
        if file_name:
            with open(os.path.join(www, file_name), "wb") as f:
                f.write(answer.body)
    # The workers may run as another user (root starts them as nobody).
    for d, _, files in os.walk(prefix):
        os.chmod(d, 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(511)  # nginx's own backlog on Linux
        # nginx leaves an inherited socket as it finds it; a blocking one would
        # hold a worker in accept() whenever another worker took the connection.
        listener.setblocking(False)
        port = listener.getsockname()[1]
        inode = str(os.fstat(listener.fileno()).st_ino)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(prefix, port, answers))
        env = base_env()
        env["NGINX"] = f"{listener.fileno()};"
        log_path = os.path.join(prefix, "stderr.log")
        p = PROCS.spawn([nginx, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")], env, log_path,
                        pass_fds=(listener.fileno(),))
        ready = wait_ready(port, p)
    # Ours closed: the socket on the port must now be the one nginx holds.
    if not ready or listening_inodes(port) != {inode} or not holds(p.pid, inode):
        PROCS.stop(p)
        text = ""
        for f in (log_path, os.path.join(prefix, "error.log")):
            if os.path.exists(f):
                text += open(f, errors="replace").read()
        raise Failure(f"nginx did not start on the socket handed to it:\n{text[-4000:]}")
    t = Target(name, port, p)
    deadline = time.monotonic() + 10
    while len(t.workers) < S.THREADS and time.monotonic() < deadline:
        t.workers = children_of(p.pid)
        time.sleep(0.01)
    PROCS.extra.extend((w, start_time(w)) for w in t.workers)
    return t


def holds(pid, inode):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False
