#!/usr/bin/env bash
# The deployment recipes under deploy/, tried for real on loopback:
#  - nginx with deploy/nginx/trellios.conf (TLS with a self-signed certificate
#    made here) in front of the server with OpenID Connect sign-in against a
#    small provider: the sign-in through the proxy, and the Secure flag on
#    every cookie the server sets over HTTPS (state, session, CSRF);
#  - nginx with deploy/nginx/trellios-proxy-auth.conf doing the sign-in itself
#    (basic authentication) in front of the server in proxy mode: the subject
#    is "proxy:" and the signed-in name, whatever user header the client sends,
#    and nothing passes without a valid password but the health check and
#    CORS preflights;
#  - deploy/systemd/trellios.service through systemd-analyze verify;
#  - the image of deploy/container/build.sh: its configuration, and its server
#    started from the mounted image with chroot (as root), with the data
#    directory bind-mounted from outside the image.
# Every process started here is ended by its PID, also on failure.
#
# Settings (environment): TRELLIOS_BIN (default build-release/trellios, built
# when missing, with TRELLIOS_JOBS parallel jobs, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
started=$(date +%s)
scripts/deps.sh deploy

bin=${TRELLIOS_BIN:-$repo/build-release/trellios}
if [ -z "${TRELLIOS_BIN:-}" ] && [ ! -x "$bin" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build-release -j "${TRELLIOS_JOBS:-8}" trellios
fi
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

support=(python3 "$repo/tests/deploy/support.py")
tmp=$(mktemp -d)
chmod 0711 "$tmp"  # nginx's workers run as nobody and read the htpasswd file here
pids=()
mounts=()
image=""
image_mounted=""
compose_project=""

# Ends a process started here and forgets its PID, so that a later clean-up
# never signals a number the system has given to another process since.
stop_pid() {
  local pid=$1 keep=() p
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
cleanup() {
  local i
  while [ ${#pids[@]} -gt 0 ]; do stop_pid "${pids[-1]}"; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || true; done
  if [ -n "$image_mounted" ]; then podman image unmount "$image" >/dev/null 2>&1 || true; fi
  if [ -n "$image" ]; then podman rmi -f "$image" >/dev/null 2>&1 || true; fi
  if [ -n "$compose_project" ]; then
    podman volume rm "${compose_project}_trellios-data" >/dev/null 2>&1 || true
    podman network rm "${compose_project}_default" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0
failed=0
skipped=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; shift; [ $# -eq 0 ] || printf '    %s\n' "$@"; }
skip() { skipped=$((skipped + 1)); echo "skip - $1"; }
die() { echo "deploy tests: $*" >&2; exit 1; }

# expect DESC ACTUAL EXPECTED
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else bad "$1" "expected: $3" "got:      $2"; fi
}
# expect_match DESC TEXT REGEX
expect_match() {
  if grep -Eq -- "$3" <<<"$2"; then ok "$1"; else bad "$1" "expected to match: $3" "got: $2"; fi
}
# expect_no_match DESC TEXT REGEX
expect_no_match() {
  if grep -Eq -- "$3" <<<"$2"; then bad "$1" "expected no match for: $3" "got: $2"; else ok "$1"; fi
}

# ---- processes ----------------------------------------------------------------

# launch NAME PORT PATTERN COMMAND...: starts the command with its output in
# $tmp/NAME.log and waits until it listens on PORT. Returns 3 when the port
# turned out taken (the log holds PATTERN), so that the caller tries another.
launch() {
  local name=$1 port=$2 pattern=$3
  shift 3
  "$@" >"$tmp/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local rc=0
  "${support[@]}" wait-listen "$pid" "$port" "$tmp/$name.log" "$pattern" 60 || rc=$?
  if [ "$rc" -ne 0 ]; then
    stop_pid "$pid"
    [ "$rc" -eq 3 ] && return 3
    echo "$name did not start:" >&2
    cat "$tmp/$name.log" >&2
    return 1
  fi
  launched_pid=$pid
}

# start_server NAME PREFIX-WORDS -- ENV...: the server (run through the
# prefix, e.g. chroot) on a loopback port of its own; sets server_port and
# server_pid. Without @PORT@ in ENV it listens on port 0 and the port is read
# from its start-up line. ENV that uses @PORT@ (replaced by the port) needs the
# port before the start: then candidate ports are tried until one binds.
start_server() {
  local name=$1
  shift
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  local port env rc e pid
  if ! printf '%s\n' "$@" | grep -q '@PORT@'; then
    env -i PATH=/usr/bin:/bin "TRELLIOS_ADDR=127.0.0.1:0" "$@" "${prefix[@]}" >"$tmp/$name.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    if ! port=$("${support[@]}" wait-start "$pid" "$tmp/$name.log" 60); then
      stop_pid "$pid"
      echo "$name did not start:" >&2
      cat "$tmp/$name.log" >&2
      return 1
    fi
    server_port=$port
    server_pid=$pid
    return 0
  fi
  for _ in $(seq 20); do
    port=$("${support[@]}" port)
    env=()
    for e in "$@"; do env+=("${e//@PORT@/$port}"); done
    rc=0
    launch "$name" "$port" "bind: Address already in use" \
      env -i PATH=/usr/bin:/bin "TRELLIOS_ADDR=127.0.0.1:$port" "${env[@]}" "${prefix[@]}" || rc=$?
    if [ "$rc" -eq 0 ]; then
      server_port=$port
      server_pid=$launched_pid
      return 0
    fi
    [ "$rc" -eq 3 ] || return 1
  done
  echo "$name: every port tried was taken" >&2
  return 1
}

# start_nginx NAME EXAMPLE UPSTREAM-PORT HTTPS-PORT HTTP-PORT [OLD NEW ...]:
# nginx in the foreground with the example rendered into $tmp/NAME: loopback
# ports, the test certificate, the given server port. Returns 3 when a port
# was taken.
start_nginx() {
  local name=$1 example=$2 upstream=$3 https=$4 http=$5
  shift 5
  local dir=$tmp/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 0755 "$dir"
  "${support[@]}" render "$example" "$dir/site.conf" \
    "listen 443 ssl http2;" "listen 127.0.0.1:$https ssl http2;" \
    "listen [::]:443 ssl http2;" "" \
    "listen 80;" "listen 127.0.0.1:$http;" \
    "listen [::]:80;" "" \
    "server 127.0.0.1:8080;" "server 127.0.0.1:$upstream;" \
    "/etc/ssl/trellios/fullchain.pem" "$tmp/cert.pem" \
    "/etc/ssl/trellios/privkey.pem" "$tmp/key.pem" \
    "$@" || return 1
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log notice;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    include $dir/site.conf;
}
EOF
  launch "$name" "$https" "Address already in use" nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log"
}

# start_behind_nginx NAME EXAMPLE [OLD NEW ...] -- ENV...: the server and nginx
# in front of it; the server's ENV may use @HTTPS@ for nginx's HTTPS port.
# Sets https_port, http_port, server_port. When nginx finds a port taken, both
# start again on new ports.
start_behind_nginx() {
  local name=$1 example=$2
  shift 2
  local pairs=()
  while [ "$1" != "--" ]; do pairs+=("$1"); shift; done
  shift
  local rc e env
  for _ in $(seq 20); do
    https_port=$("${support[@]}" port)
    http_port=$("${support[@]}" port)
    [ "$https_port" != "$http_port" ] || continue
    env=()
    for e in "$@"; do env+=("${e//@HTTPS@/$https_port}"); done
    start_server "$name-server" "$bin" -- "${env[@]}" || return 1
    rc=0
    start_nginx "$name-nginx" "$example" "$server_port" "$https_port" "$http_port" "${pairs[@]}" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    stop_pid "$server_pid"
    [ "$rc" -eq 3 ] || return 1
  done
  echo "$name: every port tried was taken" >&2
  return 1
}

# ---- HTTP helpers ---------------------------------------------------------------

# http OUT ARGS...: curl with the test certificate as the only trusted one;
# writes the headers to OUT.h and the body to OUT.b, prints the status.
http() {
  local out=$1
  shift
  curl -sS --max-time 30 --cacert "$tmp/cert.pem" -D "$out.h" -o "$out.b" -w '%{http_code}' "$@"
}
header() { grep -i "^$2:" "$1.h" | sed -e 's/^[^:]*: *//' -e 's/\r$//' | head -n1; }
cookie_line() { grep -i '^set-cookie:' "$1.h" | sed -e 's/^[^:]*: *//' -e 's/\r$//' | grep "^$2=" | head -n1; }
json_field() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(v.get(sys.argv[2], ""))' "$1" "$2" 2>/dev/null || true; }

# signin BASE JAR: the whole OpenID Connect sign-in through BASE (state cookie,
# provider, callback) with the cookies in JAR. Leaves the answers in
# $tmp/signin-login.* and $tmp/signin-callback.*; prints nothing, fails when a
# step does not answer as the flow requires.
signin() {
  local base=$1 jar=$2 s loc
  rm -f "$jar"
  s=$(http "$tmp/signin-login" -c "$jar" -b "$jar" "$base/api/auth/login") || return 1
  [ "$s" = 302 ] || { echo "login answered $s" >&2; return 1; }
  loc=$(header "$tmp/signin-login" location)
  case "$loc" in "$issuer/authorize?"*) ;; *) echo "login led to $loc" >&2; return 1 ;; esac
  s=$(http "$tmp/signin-provider" "$loc") || return 1
  [ "$s" = 302 ] || { echo "provider answered $s" >&2; return 1; }
  loc=$(header "$tmp/signin-provider" location)
  case "$loc" in "$base/api/auth/callback?"*) ;; *) echo "provider led to $loc" >&2; return 1 ;; esac
  s=$(http "$tmp/signin-callback" -c "$jar" -b "$jar" "$loc") || return 1
  [ "$s" = 302 ] || { echo "callback answered $s" >&2; return 1; }
  loc=$(header "$tmp/signin-callback" location)
  [ "$loc" = "/" ] || { echo "callback led to $loc" >&2; return 1; }
}
csrf_of() { awk '$6 == "trellios_csrf" { print $7 }' "$1" | tail -n1; }

# ---- fixtures ---------------------------------------------------------------------

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
printf 'alice:%s\n' "$(openssl passwd -apr1 'alice-pw')" >"$tmp/htpasswd"
chmod 0644 "$tmp/htpasswd"
secret=$(openssl rand -hex 32)

"${support[@]}" provider "$tmp/provider.port" "$tmp" deploy-user trellios-desk desk-secret >"$tmp/provider.log" 2>&1 &
pids+=("$!")
provider_pid=$!
for _ in $(seq 600); do
  [ -s "$tmp/provider.port" ] && break
  kill -0 "$provider_pid" 2>/dev/null || { cat "$tmp/provider.log" >&2; die "the provider ended"; }
  sleep 0.05
done
[ -s "$tmp/provider.port" ] || die "the provider did not start"
issuer="http://127.0.0.1:$(cat "$tmp/provider.port")"
oidc_env=("TRELLIOS_OIDC_ISSUER=$issuer" "TRELLIOS_OIDC_CLIENT_ID=trellios-desk"
  "TRELLIOS_OIDC_CLIENT_SECRET=desk-secret" "TRELLIOS_SESSION_SECRET=$secret")
apps='[{"id":"notes","name":"Notizen","url":"https://notes.example.org/"}]'

# ---- nginx ending TLS, sign-in by OpenID Connect -------------------------------

echo "== nginx: deploy/nginx/trellios.conf =="
start_behind_nginx tls deploy/nginx/trellios.conf -- "TRELLIOS_DATA_DIR=$tmp/data-tls" \
  "TRELLIOS_PUBLIC_URL=https://127.0.0.1:@HTTPS@" "${oidc_env[@]}" || die "could not start nginx and the server"
base="https://127.0.0.1:$https_port"
direct="http://127.0.0.1:$server_port"
r=$tmp/r

s=$(http "$r" "$base/healthz")
expect "TLS: /healthz through nginx with the test certificate" "$s $(cat "$r.b")" "200 ok"
s=$(http "$r" --http2 "$base/trellibar/trellibar.js")
expect "TLS: TrelliBar's script over HTTP/2" "$s $(curl -sS --cacert "$tmp/cert.pem" -o /dev/null -w '%{http_version}' --http2 "$base/healthz")" "200 2"
s=$(http "$r" "http://127.0.0.1:$http_port/api/me?x=1")
expect "TLS: plain HTTP is sent to HTTPS" "$s $(header "$r" location)" "301 https://127.0.0.1/api/me?x=1"

if signin "$base" "$tmp/jar-tls"; then
  ok "TLS: sign-in through nginx (login, provider, callback)"
else
  bad "TLS: sign-in through nginx (login, provider, callback)"
fi
expect_match "TLS: the state cookie is Secure" "$(cookie_line "$tmp/signin-login" trellios_state)" \
  '^trellios_state=[^;]+; Path=/; Max-Age=[1-9][0-9]*; HttpOnly; Secure; SameSite=Lax$'
expect_match "TLS: the session cookie is Secure and HttpOnly" "$(cookie_line "$tmp/signin-callback" trellios_session)" \
  '^trellios_session=[^;]+; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax$'
expect_match "TLS: the CSRF cookie is Secure and readable by the page" "$(cookie_line "$tmp/signin-callback" trellios_csrf)" \
  '^trellios_csrf=[A-Za-z0-9_-]{32}; Path=/; Max-Age=2592000; Secure; SameSite=Lax$'
expect_match "TLS: the spent state cookie is deleted with Secure" "$(cookie_line "$tmp/signin-callback" trellios_state)" \
  '^trellios_state=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax$'

s=$(http "$r" -b "$tmp/jar-tls" "$base/api/me")
expect "TLS: /api/me names the signed-in subject" "$s $(json_field "$r.b" sub)" "200 deploy-user"
csrf=$(csrf_of "$tmp/jar-tls")
s=$(http "$r" -b "$tmp/jar-tls" -X PUT -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" \
  --data '{"palette":"green"}' "$base/api/settings")
expect "TLS: settings written with the CSRF header" "$s" "204"
s=$(http "$r" -b "$tmp/jar-tls" -X PUT -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" \
  --data "$apps" "$base/api/apps")
expect "TLS: app list written" "$s" "200"
s=$(http "$r" -X OPTIONS -H 'Origin: https://notes.example.org' -H 'Access-Control-Request-Method: GET' \
  -H 'Access-Control-Request-Headers: x-trellios-key' "$base/api/apps")
expect "TLS: TrelliBar's preflight from a listed app passes nginx" \
  "$s $(header "$r" access-control-allow-origin)" "204 https://notes.example.org"
s=$(http "$r" -b "$tmp/jar-tls" -X POST -H "X-CSRF-Token: $csrf" "$base/api/auth/logout")
expect "TLS: sign-out answers 204" "$s" "204"
expect_match "TLS: sign-out deletes the session cookie with Secure" "$(cookie_line "$r" trellios_session)" \
  '^trellios_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax$'
expect_match "TLS: sign-out deletes the CSRF cookie with Secure" "$(cookie_line "$r" trellios_csrf)" \
  '^trellios_csrf=; Path=/; Max-Age=0; Secure; SameSite=Lax$'
# The same server asked directly over plain HTTP: the flag comes from nginx's header.
s=$(http "$r" "$direct/api/auth/login")
expect_match "TLS: without nginx the state cookie is not Secure" "$s $(cookie_line "$r" trellios_state)" \
  '^302 trellios_state=[^;]+; Path=/; Max-Age=[1-9][0-9]*; HttpOnly; SameSite=Lax$'
s=$(http "$r" -H 'X-Forwarded-Proto: https' "http://127.0.0.1:$http_port/api/auth/login")
expect "TLS: a client's X-Forwarded-Proto on plain HTTP reaches no handler" "$s" "301"

# ---- nginx doing the sign-in, proxy mode ------------------------------------------

echo "== nginx: deploy/nginx/trellios-proxy-auth.conf =="
start_behind_nginx auth deploy/nginx/trellios-proxy-auth.conf \
  "/etc/nginx/trellios.htpasswd" "$tmp/htpasswd" -- \
  "TRELLIOS_DATA_DIR=$tmp/data-auth" "TRELLIOS_PROXY_AUTH=true" "TRELLIOS_USER_HEADER=X-Remote-User" ||
  die "could not start nginx and the server in proxy mode"
base="https://127.0.0.1:$https_port"
direct="http://127.0.0.1:$server_port"
good=(-u alice:alice-pw)

argv=()
# Each row: description | expected "status subject" | curl arguments (one per line after the first).
while IFS='|' read -r desc want args; do
  [ -n "$desc" ] || continue
  eval "argv=($args)"
  s=$(http "$r" "${argv[@]}" "$base/api/me")
  sub=""
  [ "$s" != 200 ] || sub=$(json_field "$r.b" sub)
  expect "proxy: $desc" "$(echo "$s $sub" | sed 's/ $//')" "$want"
done <<'EOF'
no credentials|401|
no credentials, own user header|401|-H 'X-Remote-User: alice'
wrong password, own user header|401|-u alice:wrong -H 'X-Remote-User: alice'
unknown user|401|-u bob:alice-pw
a made-up Authorization header|401|-H 'Authorization: Basic YWxpY2U6eA==' -H 'X-Remote-User: alice'
valid password|200 proxy:alice|-u alice:alice-pw
valid password, own user header|200 proxy:alice|-u alice:alice-pw -H 'X-Remote-User: mallory'
valid password, own header in lower case|200 proxy:alice|-u alice:alice-pw -H 'x-remote-user: mallory'
valid password, two own headers|200 proxy:alice|-u alice:alice-pw -H 'X-Remote-User: mallory' -H 'X-Remote-User: eve'
valid password, own header with underscores|200 proxy:alice|-u alice:alice-pw -H 'X_Remote_User: mallory'
valid password, own header over HTTP/2|200 proxy:alice|--http2 -u alice:alice-pw -H 'x-remote-user: mallory'
EOF

s=$(http "$r" -X PUT -H 'Content-Type: application/json' -H 'X-Remote-User: alice' \
  --data '{"palette":"red"}' "$base/api/settings")
expect "proxy: a settings write without credentials is refused" "$s" "401"
s=$(http "$r" "${good[@]}" -X PUT -H 'Content-Type: application/json' -H 'X-Remote-User: mallory' \
  --data '{"palette":"amber"}' "$base/api/settings")
expect "proxy: a settings write with credentials" "$s" "204"
users=$(python3 -c '
import json, sys
users = json.load(open(sys.argv[1]))["users"]
print(" ".join(k + "=" + v.get("settings", {}).get("palette", "") for k, v in sorted(users.items())))
' "$tmp/data-auth/trellios.json" 2>&1 || true)
expect "proxy: the store holds the write under the proxy's user only" "$users" "proxy:alice=amber"
s=$(http "$r" "${good[@]}" -X PUT -H 'Content-Type: application/json' --data "$apps" "$base/api/apps")
expect "proxy: app list written" "$s" "200"
s=$(http "$r" "$base/healthz")
expect "proxy: the health check needs no password" "$s $(cat "$r.b")" "200 ok"
s=$(http "$r" -X POST "$base/healthz")
expect "proxy: the health check takes GET only" "$s" "403"
s=$(http "$r" -X OPTIONS -H 'Origin: https://notes.example.org' -H 'Access-Control-Request-Method: GET' \
  -H 'Access-Control-Request-Headers: x-trellios-key' "$base/api/apps")
expect "proxy: TrelliBar's preflight passes without credentials" \
  "$s $(header "$r" access-control-allow-origin)" "204 https://notes.example.org"
s=$(http "$r" -X OPTIONS -H 'X-Remote-User: alice' "$base/api/me")
expect_no_match "proxy: an OPTIONS request without credentials reaches no handler" "$s" '^2'
s=$(http "$r" "${good[@]}" -X POST "$base/api/auth/logout")
expect_match "proxy: cookies over HTTPS are Secure here too" "$s $(cookie_line "$r" trellios_session)" \
  '^204 trellios_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax$'
# Around nginx the header is believed: that is why the server listens on loopback.
s=$(http "$r" -H 'X-Remote-User: mallory' "$direct/api/me")
expect "proxy: the server itself takes the header as it comes" "$s $(json_field "$r.b" sub)" "200 proxy:mallory"

# ---- systemd -------------------------------------------------------------------------

echo "== systemd: deploy/systemd/trellios.service =="
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$tmp/systemd"
  "${support[@]}" render deploy/systemd/trellios.service "$tmp/systemd/trellios.service" \
    "ExecStart=/usr/local/bin/trellios" "ExecStart=$bin" || die "cannot render the unit"
  rc=0
  out=$(systemd-analyze verify "$tmp/systemd/trellios.service" 2>&1) || rc=$?
  expect "systemd: systemd-analyze verify has no complaints" "$rc${out:+ $out}" "0"
  exposure=$(systemd-analyze security --offline=yes "$tmp/systemd/trellios.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "    systemd-analyze security: exposure ${exposure:-unknown}"
else
  skip "systemd: systemd-analyze is not installed"
fi
unit=deploy/systemd/trellios.service
absent=""
for want in '^DynamicUser=yes$' '^NoNewPrivileges=yes$' '^ProtectSystem=strict$' '^ProtectHome=yes$' \
  '^PrivateTmp=yes$' '^StateDirectory=trellios$' '^Environment=TRELLIOS_DATA_DIR=/var/lib/trellios$' \
  '^CapabilityBoundingSet=$' '^RestrictAddressFamilies=' '^SystemCallFilter=@system-service$' \
  '^EnvironmentFile=/etc/trellios/trellios.env$'; do
  grep -Eq "$want" "$unit" || absent+=" $want"
done
expect "systemd: the unit carries the hardening settings" "${absent:-all there}" "all there"
# Every variable of the README's configuration table is in the example settings.
missing=""
for v in $(grep -o '^| `TRELLIOS_[A-Z_]*`' README.md | tr -d '|` '); do
  grep -Eq "^#?$v=" deploy/systemd/trellios.env.example || missing+=" $v"
done
expect "systemd: trellios.env.example lists every setting" "${missing:-none missing}" "none missing"

# ---- container image -------------------------------------------------------------------

echo "== container: deploy/container/build.sh =="
image="localhost/trellios-deploy-test:$$"
build_started=$(date +%s)
if TRELLIOS_BIN="$bin" deploy/container/build.sh "$image" >"$tmp/build.log" 2>&1; then
  ok "container: the image builds ($(($(date +%s) - build_started)) s)"
  size=$(podman image inspect --format '{{.Size}}' "$image")
  echo "    image size: $size bytes ($(awk -v b="$size" 'BEGIN { printf "%.1f MiB", b / 1048576 }'))"
  cfg=$(podman image inspect --format '{{.Config.User}}|{{json .Config.Env}}|{{json .Config.Volumes}}|{{json .Config.Entrypoint}}' "$image")
  user=${cfg%%|*}
  expect_match "container: runs as a numeric user other than root" "$user" '^[1-9][0-9]*(:[0-9]+)?$'
  expect_match "container: listens on :8080" "$cfg" '"TRELLIOS_ADDR=:8080"'
  expect_match "container: keeps its data in the volume /data" "$cfg" '"TRELLIOS_DATA_DIR=/data".*\{"/data":\{\}\}'
  expect "container: its health check is the binary's own" \
    "$(podman image inspect --format '{{json .Config.Healthcheck.Test}}' "$image")" \
    '["CMD","/usr/local/bin/trellios","healthcheck"]'
  layers=$(podman image inspect --format '{{len .RootFS.Layers}}' "$image")
  echo "    layers: $layers (no base image)"

  if [ "$(id -u)" -ne 0 ]; then
    # Without root the image can still be mounted in podman's user namespace.
    certs=$(podman unshare sh -c 'root=$(podman image mount "$1") &&
      grep -c "BEGIN CERTIFICATE" "$root/etc/ssl/certs/ca-certificates.crt"; podman image unmount "$1" >/dev/null' \
      sh "$image" 2>&1 || true)
    expect_match "container: carries the CA certificates" "$certs" '^[1-9][0-9]+$'
    skip "container: starting the image's server needs root (chroot and mount); run as root to test it"
  else
    root=$(podman image mount "$image")
    image_mounted=yes
    certs=$(grep -c 'BEGIN CERTIFICATE' "$root/etc/ssl/certs/ca-certificates.crt" || true)
    expect_match "container: carries the CA certificates" "$certs" '^[1-9][0-9]+$'
    data=$tmp/data-image
    mkdir -p "$data"
    chown "$user" "$data"
    chmod 0700 "$data"
    mount --bind "$data" "$root/data"
    mounts+=("$root/data")
    # The image's own settings, with the address moved to loopback.
    mapfile -t image_env < <(podman image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$image" |
      grep -v -e '^TRELLIOS_ADDR=' -e '^$')
    entry=$(podman image inspect --format '{{index .Config.Entrypoint 0}}' "$image")
    if start_server image "$(command -v chroot)" --userspec="$user" "$root" "$entry" -- "${image_env[@]}" \
      "TRELLIOS_PUBLIC_URL=http://127.0.0.1:@PORT@" "${oidc_env[@]}"; then
      cbase="http://127.0.0.1:$server_port"
      s=$(http "$r" "$cbase/healthz")
      expect "container: /healthz from the image's server" "$s $(cat "$r.b")" "200 ok"
      expect_match "container: the server runs as the image's user" \
        "$(awk '/^Uid:/ { print $2 }' "/proc/$server_pid/status")" "^${user%%:*}$"
      if signin "$cbase" "$tmp/jar-image"; then
        ok "container: sign-in (the image reaches the provider and checks its token)"
      else
        bad "container: sign-in (the image reaches the provider and checks its token)"
      fi
      s=$(http "$r" -b "$tmp/jar-image" -X PUT -H 'Content-Type: application/json' \
        -H "X-CSRF-Token: $(csrf_of "$tmp/jar-image")" --data '{"palette":"blue"}' "$cbase/api/settings")
      expect "container: settings written" "$s" "204"
      stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["users"]["deploy-user"]["settings"]["palette"])' \
        "$data/trellios.json" 2>&1 || true)
      expect "container: the write landed in the data directory outside the image" "$stored" "blue"
      expect "container: the store file belongs to the image's user" \
        "$(stat -c '%u %a' "$data/trellios.json")" "${user%%:*} 600"
      # The image's health check and version, run as the runtime runs them.
      in_image=(env -i PATH=/usr/bin:/bin "TRELLIOS_ADDR=127.0.0.1:$server_port" "$(command -v chroot)" --userspec="$user" "$root" "$entry")
      rc=0
      out=$("${in_image[@]}" healthcheck 2>&1) || rc=$?
      expect "container: the health check passes while the server runs" "$rc${out:+ $out}" "0"
      expect "container: the binary names its version" "$("${in_image[@]}" --version 2>&1)" "TrelliOS 0.7"
      # A container runtime stops with SIGTERM: the server ends on its own, with status 0.
      kill -TERM "$server_pid"
      rc=0
      wait "$server_pid" || rc=$?
      stop_pid "$server_pid"
      expect "container: SIGTERM stops the server with status 0" "$rc" "0"
      expect "container: the stop is logged" "$(tail -n 2 "$tmp/image.log" | sed 's/^[0-9/]* [0-9:]* //')" \
        "Signal SIGTERM: TrelliOS hält an, laufende Anfragen haben bis zu 8 s
TrelliOS angehalten"
      rc=0
      out=$("${in_image[@]}" healthcheck 2>&1) || rc=$?
      expect_match "container: the health check fails once the server is gone" "$rc $out" '^1 healthcheck: .*Connection refused$'
    else
      bad "container: the image's server starts" "$(cat "$tmp/image.log")"
    fi
    umount "$root/data" && mounts=()
    expect "container: nothing was written into the image" "$(ls -A "$root/data")" ""
    podman image unmount "$image" >/dev/null && image_mounted=""
  fi
else
  bad "container: the image builds" "$(cat "$tmp/build.log")"
fi

# ---- compose ------------------------------------------------------------------------------

echo "== container: deploy/container/compose.yaml =="
# podman-compose shows the podman command it would run; on the way it creates
# the project's volume and network, which are removed again.
project="trellios-deploy-test-$$"
mkdir -p "$tmp/compose"
cp deploy/container/compose.yaml "$tmp/compose/compose.yaml"
cp deploy/systemd/trellios.env.example "$tmp/compose/trellios.env"
compose_project=$project
run=$(cd "$tmp/compose" && podman-compose -p "$project" --dry-run -f compose.yaml up -d 2>&1 | grep '^podman run ' || true)
default_image=$(sed -n 's/^image=\${1:-\(.*\)}$/\1/p' deploy/container/build.sh)
for want in " -u 65532:65532 " " --read-only " " --cap-drop ALL " " --security-opt no-new-privileges:true " \
  " -p 127.0.0.1:8080:8080 " " -v ${project}_trellios-data:/data " " --env-file [^ ]*/trellios.env " \
  " ${default_image:-no default image in build.sh}\$"; do
  expect_match "compose: the container is run with${want% }" "$run" "$want"
done
expect_no_match "compose: nothing in it runs a shell, which the image lacks" "$run" '/bin/sh'

echo "deploy tests took $(($(date +%s) - started)) s"
echo "deploy: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
