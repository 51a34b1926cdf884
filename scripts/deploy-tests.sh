#!/usr/bin/env bash
# The deployment recipes under deploy/ and the commands of README.md's
# deployment section, tried for real on loopback:
#  - nginx with deploy/nginx/trellios.conf (TLS with a self-signed certificate
#    made here) in front of the server with OpenID Connect sign-in against a
#    small provider: the sign-in through the proxy, and the Secure flag on
#    every cookie the server sets over HTTPS (state, session, CSRF);
#  - nginx with deploy/nginx/trellios-proxy-auth.conf doing the sign-in itself
#    (basic authentication) in front of the server in proxy mode: the subject
#    is "proxy:" and the signed-in name, whatever user header the client sends,
#    and nothing passes without a valid password but the health check, CORS
#    preflights, TrelliBar's script and the app list and weather with an apps
#    key (which the server then checks);
#  - nginx with deploy/nginx/trellios-forward-auth.conf asking a stand-in
#    sign-in service (auth_request): the way through its sign-in page and
#    back, the user it names, and the same paths open without a sign-in;
#  - TRELLIOS_TRUSTED_PROXIES: a peer outside the list gets 403 (skipped, and
#    said so, with a server binary that predates the setting);
#  - deploy/systemd/trellios.service through systemd-analyze verify;
#  - the image of deploy/container/build.sh: its tags, labels and
#    configuration, a root-owned data folder refused, and its server started
#    from the mounted image with chroot (as root), with the data directory
#    bind-mounted from outside the image;
#  - README.md's commands, each found there as written and run in a mount
#    namespace whose /etc, /usr/local/bin, /var/lib and /srv are overlays
#    (installing the unit, back-up during writes, restore, the data folder's
#    owner), and compose.yaml through podman-compose --dry-run; what cannot
#    run on this machine (systemd, starting a container, docker) is named as
#    skipped, with what is tested instead.
# Every process started here is ended by its PID, also on failure.
#
# Settings (environment): TRELLIOS_BIN, the server binary to test; without
# it, build-release/trellios, built (or brought up to date) first with
# README.md's commands.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
started=$(date +%s)
scripts/deps.sh deploy

bin=${TRELLIOS_BIN:-$repo/build-release/trellios}
# The release build as README.md writes it.
release_build=("scripts/deps.sh build"
  "cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLIOS_TESTS=OFF"
  "ninja -C build-release trellios")
release_built=""
if [ -z "${TRELLIOS_BIN:-}" ]; then
  for c in "${release_build[@]}"; do
    python3 tests/deploy/support.py readme-has README.md "$c" || exit 1
    eval "$c"
  done
  release_built=yes
fi
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

support=(python3 "$repo/tests/deploy/support.py")
tmp=$(mktemp -d)
chmod 0711 "$tmp"  # nginx's workers run as nobody and read the htpasswd file here
pids=()
mounts=()
image=""
image_name=""
small_name=""
small_mounted=""
image_mounted=""
compose_project=""
compose_network=""

# Ends a process started here (unless it ended already; with --wait, only
# waits for one that ends by itself) and forgets its PID, so that a later
# clean-up never signals a number the system has given to another process.
stop_pid() {
  local pid keep=() p
  if [ "$1" = --wait ]; then
    pid=$2
  else
    pid=$1
    kill -0 "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true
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
  if [ -n "$image" ]; then podman rmi -f "$image" "$image_name:latest" >/dev/null 2>&1 || true; fi
  if [ -n "$small_mounted" ]; then podman image unmount "$small_name:$version" >/dev/null 2>&1 || true; fi
  if [ -n "$small_name" ]; then
    podman rmi -f "$small_name:$version" "$small_name:latest" >/dev/null 2>&1 || true
  fi
  if [ -n "$compose_project" ]; then
    podman volume rm "${compose_project}_trellios-data" >/dev/null 2>&1 || true
  fi
  if [ -n "$compose_network" ]; then podman network rm "$compose_network" >/dev/null 2>&1 || true; fi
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
apps_key=$(openssl rand -hex 16)

# ---- nginx ending TLS, sign-in by OpenID Connect -------------------------------

echo "== nginx: deploy/nginx/trellios.conf =="
start_behind_nginx tls deploy/nginx/trellios.conf -- "TRELLIOS_DATA_DIR=$tmp/data-tls" "TRELLIOS_TRUSTED_PROXIES=127.0.0.1" \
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
  "TRELLIOS_DATA_DIR=$tmp/data-auth" "TRELLIOS_PROXY_AUTH=true" "TRELLIOS_USER_HEADER=X-Remote-User" \
  "TRELLIOS_TRUSTED_PROXIES=127.0.0.1" "TRELLIOS_APPS_KEY=$apps_key" ||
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
s=$(http "$r" -X OPTIONS -H 'X-Remote-User: alice' "$base/api/me")
expect_no_match "proxy: an OPTIONS request without credentials reaches no handler" "$s" '^2'
proxy_open_paths() {  # LABEL BASE: what passes the proxy's sign-in without credentials, and what does not
  local label=$1 base=$2 desc want args
  while IFS='|' read -r desc want args; do
    [ -n "$desc" ] || continue
    eval "argv=($args)"
    s=$(http "$r" "${argv[@]}")
    sub=""
    [ "$s" != 200 ] || sub=$(json_field "$r.b" sub)
    expect "$label: $desc" "$(echo "$s $sub" | sed 's/ $//')" "$want"
  done <<EOF2
TrelliBar's script without credentials|200|'$base/trellibar/trellibar.js'
the app list with the key header|200|-H 'X-TrelliOS-Key: $apps_key' '$base/api/apps'
the app list with the key query|200|'$base/api/apps?key=$apps_key'
the app list with a wrong key (the server's refusal)|401|-H 'X-TrelliOS-Key: wrong' '$base/api/apps'
the app list without a key|401|'$base/api/apps'
the weather with the key|204|-H 'X-TrelliOS-Key: $apps_key' '$base/api/weather'
the key opens no other path|401|-H 'X-TrelliOS-Key: $apps_key' '$base/api/me'
the key opens no write|401|-X PUT -H 'X-TrelliOS-Key: $apps_key' -H 'Content-Type: application/json' --data '[]' '$base/api/apps'
a path that nginx decodes to /api/me|401|'$base/api/%6de'
/api/me without credentials|401|'$base/api/me'
EOF2
  s=$(http "$r" -X OPTIONS -H 'Origin: https://notes.example.org' -H 'Access-Control-Request-Method: GET' \
    -H 'Access-Control-Request-Headers: x-trellios-key' "$base/api/apps")
  expect "$label: TrelliBar's preflight from a listed app's origin" \
    "$s $(header "$r" access-control-allow-origin)" "204 https://notes.example.org"
}
proxy_open_paths proxy "$base"
s=$(http "$r" "$base/api/me")
expect "proxy: /api/me without credentials is refused by nginx itself" "$s $(header "$r" www-authenticate)" \
  '401 Basic realm="TrelliOS"'
s=$(http "$r" "${good[@]}" -X POST "$base/api/auth/logout")
expect_match "proxy: cookies over HTTPS are Secure here too" "$s $(cookie_line "$r" trellios_session)" \
  '^204 trellios_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax$'
# Around nginx the header is believed: that is why the server listens on loopback.
s=$(http "$r" -H 'X-Remote-User: mallory' "$direct/api/me")
expect "proxy: the server itself takes the header as it comes" "$s $(json_field "$r.b" sub)" "200 proxy:mallory"

# ---- nginx asking a sign-in service (auth_request), proxy mode ----------------------

echo "== nginx: deploy/nginx/trellios-forward-auth.conf =="
# A stand-in for the sign-in service: /oauth2/sign_in sets its cookie,
# /oauth2/auth answers 202 with X-Auth-Request-User: anna for it, 401 otherwise.
"${support[@]}" forward-auth "$tmp/forward-auth.port" anna >"$tmp/forward-auth.log" 2>&1 &
pids+=("$!")
fa_pid=$!
for _ in $(seq 600); do
  [ -s "$tmp/forward-auth.port" ] && break
  kill -0 "$fa_pid" 2>/dev/null || { cat "$tmp/forward-auth.log" >&2; die "the sign-in stand-in ended"; }
  sleep 0.05
done
[ -s "$tmp/forward-auth.port" ] || die "the sign-in stand-in did not start"
start_behind_nginx fwd deploy/nginx/trellios-forward-auth.conf \
  "server 127.0.0.1:4180;" "server 127.0.0.1:$(cat "$tmp/forward-auth.port");" -- \
  "TRELLIOS_DATA_DIR=$tmp/data-fwd" "TRELLIOS_PROXY_AUTH=true" "TRELLIOS_USER_HEADER=X-Remote-User" \
  "TRELLIOS_TRUSTED_PROXIES=127.0.0.1" "TRELLIOS_APPS_KEY=$apps_key" ||
  die "could not start nginx and the server behind the sign-in stand-in"
base="https://127.0.0.1:$https_port"
jar=$tmp/jar-fwd

s=$(http "$r" "$base/")
expect "forward auth: a page without sign-in goes to the sign-in" "$s $(header "$r" location)" "302 $base/oauth2/sign_in?rd=/"
s=$(http "$r" "$base/api/me")
expect "forward auth: the API without sign-in answers 401" "$s" "401"
# The browser's way: the desktop, the sign-in, back to the desktop; no loop.
walk=$(curl -sS --max-time 30 --cacert "$tmp/cert.pem" -L --max-redirs 5 -c "$jar" -b "$jar" -o "$r.b" \
  -w '%{http_code} %{num_redirects} %{url_effective}' "$base/?x=1" || true)
expect "forward auth: the sign-in leads back to the page asked for" "$walk" "200 2 $base/?x=1"
expect_match "forward auth: that page is the desktop" "$(cat "$r.b")" '<html'
while IFS='|' read -r desc want args; do
  [ -n "$desc" ] || continue
  eval "argv=($args)"
  s=$(http "$r" "${argv[@]}" "$base/api/me")
  sub=""
  [ "$s" != 200 ] || sub=$(json_field "$r.b" sub)
  expect "forward auth: $desc" "$(echo "$s $sub" | sed 's/ $//')" "$want"
done <<EOF
signed in|200 proxy:anna|-b '$jar'
signed in, own user header|200 proxy:anna|-b '$jar' -H 'X-Remote-User: mallory'
not signed in, own user header|401|-H 'X-Remote-User: anna'
not signed in, the sign-in service's header|401|-H 'X-Auth-Request-User: anna'
a made-up sign-in cookie|401|-b '_standin=made-up'
EOF
s=$(http "$r" -b "$jar" -X PUT -H 'Content-Type: application/json' --data "$apps" "$base/api/apps")
expect "forward auth: app list written when signed in" "$s" "200"
s=$(http "$r" "$base/healthz")
expect "forward auth: the health check needs no sign-in" "$s $(cat "$r.b")" "200 ok"
proxy_open_paths "forward auth" "$base"

# ---- TRELLIOS_TRUSTED_PROXIES: the proxy as the only way in ---------------------------

echo "== TRELLIOS_TRUSTED_PROXIES =="
# Servers that predate the setting ignore it: told apart by what they answer
# to a peer outside the list.
trusted_try() {  # LIST: the answer to GET /api/me from 127.0.0.1, "status subject"
  start_server trusted "$bin" -- "TRELLIOS_DATA_DIR=$tmp/data-trusted" "TRELLIOS_PROXY_AUTH=true" \
    "TRELLIOS_USER_HEADER=X-Remote-User" "TRELLIOS_TRUSTED_PROXIES=$1" ||
    die "could not start the server with TRELLIOS_TRUSTED_PROXIES=$1"
  s=$(http "$r" -H 'X-Remote-User: anna' "http://127.0.0.1:$server_port/api/me")
  stop_pid "$server_pid"
  sub=""
  [ "$s" != 200 ] || sub=$(json_field "$r.b" sub)
  echo "$s $sub" | sed 's/ $//'
}
probe=$(trusted_try 192.0.2.1)
if [ "$probe" = "200 proxy:anna" ]; then
  skip "TRELLIOS_TRUSTED_PROXIES: this server binary predates it (a peer outside the list got 200): not tested"
else
  expect "TRELLIOS_TRUSTED_PROXIES: a peer outside the list gets 403" "$probe" "403"
  while IFS='|' read -r desc list want; do
    [ -n "$desc" ] || continue
    expect "TRELLIOS_TRUSTED_PROXIES: $desc" "$(trusted_try "$list")" "$want"
  done <<'EOF'
the recipes' value, nginx on this machine|127.0.0.1|200 proxy:anna
a network that holds the peer|127.0.0.0/8|200 proxy:anna
the compose file's value, from the container itself|127.0.0.1,10.89.64.0/24|200 proxy:anna
a list without the peer|192.0.2.1,10.89.64.0/24|403
EOF
fi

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
version=$("$bin" --version)
version=${version#TrelliOS }
image_name="localhost/trellios-deploy-test-$$"
image="$image_name:$version"
build_started=$(date +%s)
if TRELLIOS_BIN="$bin" TRELLIOS_SOURCE_URL=https://git.example.org/trellios.git \
  deploy/container/build.sh "$image_name" >"$tmp/build.log" 2>&1; then
  ok "container: the image builds ($(($(date +%s) - build_started)) s)"
  expect "container: tagged with the binary's version and as latest, one image" \
    "$(podman image inspect --format '{{.Id}}' "$image_name:latest" 2>&1)" \
    "$(podman image inspect --format '{{.Id}}' "$image" 2>&1)"
  label() { podman image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$image"; }
  expect "container: version label" "$(label version)" "$version"
  expect "container: title label" "$(label title)" "TrelliOS"
  expect_match "container: description label" "$(label description)" '^Self-hosted web desktop'
  expect "container: source label" "$(label source)" "https://git.example.org/trellios.git"
  expect_match "container: created label, UTC, within this run" \
    "$(label created) $(( $(date -u -d "$(label created)" +%s) >= build_started - 1 ))" '^[0-9-]{10}T[0-9:]{8}Z 1$'
  if compgen -G 'LICENSE*' >/dev/null || compgen -G 'COPYING*' >/dev/null; then
    expect_match "container: licenses label" "$(label licenses)" '.'
  else
    expect "container: no licenses label, as the repository states no licence" "$(label licenses)" ""
  fi
  size=$(podman image inspect --format '{{.Size}}' "$image")
  echo "    image size: $size bytes ($(awk -v b="$size" 'BEGIN { printf "%.1f MiB", b / 1048576 }'))"
  cfg=$(podman image inspect --format '{{.Config.User}}|{{json .Config.Env}}|{{json .Config.Volumes}}|{{json .Config.Entrypoint}}' "$image")
  user=${cfg%%|*}
  expect "container: runs as the user 65532 the README names" "$user" "65532:65532"
  expect_match "container: listens on :8080" "$cfg" '"TRELLIOS_ADDR=:8080"'
  expect_match "container: keeps its data in the volume /data" "$cfg" '"TRELLIOS_DATA_DIR=/data".*\{"/data":\{\}\}'
  expect "container: its health check is the binary's own" \
    "$(podman image inspect --format '{{json .Config.Healthcheck.Test}}' "$image")" \
    '["CMD","/usr/local/bin/trellios","healthcheck"]'
  expect "container: stops with SIGTERM" "$(podman image inspect --format '{{.Config.StopSignal}}' "$image")" "SIGTERM"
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
    # What takes the space: the largest files of the image.
    echo "    largest files in the image:"
    (cd "$root" && find . -type f -printf '%s %p\n' | sort -rn | head -n 12 |
      awk '{ printf "      %7.2f MiB  %s\n", $1 / 1048576, substr($2, 2) }')
    # The image's own settings, with the address moved to loopback.
    mapfile -t image_env < <(podman image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$image" |
      grep -v -e '^TRELLIOS_ADDR=' -e '^$')
    entry=$(podman image inspect --format '{{index .Config.Entrypoint 0}}' "$image")
    # A data folder from the host as root leaves it: the server cannot write there.
    data=$tmp/data-image
    mkdir -m 0755 "$data"
    mount --bind "$data" "$root/data"
    mounts+=("$root/data")
    rc=0
    out=$(timeout 60 env -i PATH=/usr/bin:/bin TRELLIOS_ADDR=127.0.0.1:0 "${image_env[@]}" \
      "$(command -v chroot)" --userspec="$user" "$root" "$entry" 2>&1) || rc=$?
    expect_match "container: a data folder owned by root is fatal" "$rc $(tail -n 1 <<<"$out")" '^1 .*Permission denied'
    # The README's remedy, on this folder: give it to the image's user.
    chown 65532:65532 "$data"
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

echo "== container: the image's libcurl (HTTP and HTTPS only) =="
if [ "$(id -u)" -ne 0 ] || [ -z "${entry:-}" ]; then
  skip "container (libcurl): needs root and the image above"
else
  small_root=$(podman image mount "$image")
  image_mounted=yes
  libs_in=$(cd "$small_root" && find . -name 'lib*.so*' -printf '%f\n' | sort | tr '\n' ' ')
  echo "    libraries: $libs_in"
  expect_no_match "container (libcurl): none of the libraries of other protocols" "$libs_in" \
    'lib(gnutls|krb5|gssapi|ldap|lber|sasl2|ssh2?|rtmp|psl|idn2|nghttp2|brotli|zstd|unistring|p11-kit|gmp|nettle|hogweed)'
  expect_match "container (libcurl): its libcurl and what HTTPS needs" "$libs_in" 'libcurl\.so\.4 .*libssl\.so\.3 '
  expect "container (libcurl): it links OpenSSL, zlib and libc only" \
    "$(readelf -d "$small_root/lib/x86_64-linux-gnu/libcurl.so.4" 2>&1 | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')" \
    "libc.so.6 libcrypto.so.3 libssl.so.3 libz.so.1 "
  # Sign-in against a provider over HTTPS, trusted through the image's own
  # CA file (the test certificate bound over it): the library's TLS in use.
  mkdir -p "$tmp/provider-tls"
  "${support[@]}" provider "$tmp/provider-tls.port" "$tmp/provider-tls" deploy-user trellios-desk desk-secret \
    "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/provider-tls.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 600); do
    [ -s "$tmp/provider-tls.port" ] && break
    sleep 0.05
  done
  small_data=$tmp/data-tls-client
  mkdir -m 0700 "$small_data"
  chown 65532:65532 "$small_data"
  mount --bind "$small_data" "$small_root/data"
  mounts+=("$small_root/data")
  mount --bind "$tmp/cert.pem" "$small_root/etc/ssl/certs/ca-certificates.crt"
  mounts+=("$small_root/etc/ssl/certs/ca-certificates.crt")
  issuer_saved=$issuer
  issuer="https://127.0.0.1:$(cat "$tmp/provider-tls.port" 2>/dev/null)"
  if start_server tls-client "$(command -v chroot)" --userspec="$user" "$small_root" "$entry" -- "${image_env[@]}" \
    "TRELLIOS_PUBLIC_URL=http://127.0.0.1:@PORT@" "TRELLIOS_OIDC_ISSUER=$issuer" "TRELLIOS_OIDC_CLIENT_ID=trellios-desk" \
    "TRELLIOS_OIDC_CLIENT_SECRET=desk-secret" "TRELLIOS_SESSION_SECRET=$secret"; then
    cbase="http://127.0.0.1:$server_port"
    if signin "$cbase" "$tmp/jar-tls-client"; then
      ok "container (libcurl): sign-in against a provider over HTTPS"
    else
      bad "container (libcurl): sign-in against a provider over HTTPS" "$(tail -n 3 "$tmp/tls-client.log")"
    fi
    s=$(http "$r" -b "$tmp/jar-tls-client" "$cbase/api/me")
    expect "container (libcurl): /api/me names the signed-in subject" "$s $(json_field "$r.b" sub)" "200 deploy-user"
    stop_pid "$server_pid"
  else
    bad "container (libcurl): the image's server starts" "$(cat "$tmp/tls-client.log")"
  fi
  issuer=$issuer_saved
  umount "$small_root/etc/ssl/certs/ca-certificates.crt" && umount "$small_root/data" && mounts=()
  podman image unmount "$image" >/dev/null && image_mounted=""

  echo "== container: build.sh with TRELLIOS_IMAGE_CURL=debian =="
  small_name="localhost/trellios-deploy-test-debian-curl-$$"
  build_started=$(date +%s)
  if TRELLIOS_BIN="$bin" TRELLIOS_IMAGE_CURL=debian deploy/container/build.sh "$small_name" >"$tmp/build-debian.log" 2>&1; then
    ok "container (Debian's libcurl): the image builds ($(($(date +%s) - build_started)) s)"
    big_size=$(podman image inspect --format '{{.Size}}' "$small_name:$version")
    echo "    image size: $big_size bytes ($(awk -v b="$big_size" 'BEGIN { printf "%.1f MiB", b / 1048576 }')), against $size with the HTTP-only libcurl"
    small_root=$(podman image mount "$small_name:$version")
    small_mounted=yes
    expect "container (Debian's libcurl): it is Debian's own" \
      "$(cmp -s "$small_root/lib/x86_64-linux-gnu/libcurl.so.4" "$(ldd "$bin" | awk '$1 == "libcurl.so.4" { print $3 }')" && echo same)" "same"
    expect "container (Debian's libcurl): the binary loads in it" \
      "$(env -i PATH=/usr/bin:/bin "$(command -v chroot)" --userspec="$user" "$small_root" "$entry" --version 2>&1)" "TrelliOS $version"
    echo "    largest files in this image:"
    (cd "$small_root" && find . -type f -printf '%s %p\n' | sort -rn | head -n 8 |
      awk '{ printf "      %7.2f MiB  %s\n", $1 / 1048576, substr($2, 2) }')
    podman image unmount "$small_name:$version" >/dev/null && small_mounted=""
  else
    bad "container (Debian's libcurl): the image builds" "$(tail -n 20 "$tmp/build-debian.log")"
  fi
fi

# ---- the README's commands -------------------------------------------------------------

echo "== README.md: the deployment commands as written =="
# A copy of the checkout's deploy/ with the binary under test as
# build-release/trellios, and a mount namespace held open by a sleeping
# process in which /etc, /usr/local/bin, /var/lib and /srv are overlays over
# the real ones: the commands run there as written, and what they install
# vanishes with the namespace.
checkout=$tmp/checkout
mkdir -p "$checkout/build-release"
cp -r deploy "$checkout/deploy"
cp "$bin" "$checkout/build-release/trellios"
mkdir -p "$tmp/sandbox"
unshare -m --propagation private bash -c '
  for d in /etc /usr/local/bin /var/lib /srv; do
    n=${d//\//_}
    mkdir -p "$0/$n.up" "$0/$n.work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$0/$n.up,workdir=$0/$n.work" "$d" || exit 1
  done
  : >"$0/ready"
  exec sleep infinity' "$tmp/sandbox" >"$tmp/sandbox.log" 2>&1 &
pids+=("$!")
sandbox_pid=$!
for _ in $(seq 600); do
  [ -e "$tmp/sandbox/ready" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || break
  sleep 0.05
done
[ -e "$tmp/sandbox/ready" ] || die "no mount namespace for the README's commands: $(cat "$tmp/sandbox.log")"
# readme CMD: the check fails unless README.md has CMD as a line of a code block.
readme() {
  local err
  if err=$("${support[@]}" readme-has README.md "$1" 2>&1); then return 0; fi
  bad "README: $1" "$err"
  return 1
}
# in_sandbox CMD: CMD run by bash in the checkout copy, in the namespace.
in_sandbox() { nsenter -m -t "$sandbox_pid" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root bash -c 'cd "$0" && eval "$1"' "$checkout" "$1"; }
# readme_run CMD: the README's CMD, run in the namespace; ok when it exits 0.
readme_run() {
  readme "$1" || return 0
  local rc=0 out
  out=$(in_sandbox "$1" 2>&1) || rc=$?
  expect "README runs: $1" "$rc${out:+ $out}" "0"
}
# readme_cannot CMD WHY: the README's CMD, which cannot run here.
readme_cannot() { readme "$1" && skip "README: $1: $2"; }

for c in "${release_build[@]}"; do
  if [ -n "$release_built" ]; then
    readme "$c" && ok "README runs: $c (the release binary tested here)"
  else
    readme_cannot "$c" "the binary under test was given (TRELLIOS_BIN), so the release build did not run"
  fi
done
# systemd: the installation as written; systemd itself does not run here.
readme_run "install -m 0755 build-release/trellios /usr/local/bin/trellios"
readme_run "install -D -m 0640 deploy/systemd/trellios.env.example /etc/trellios/trellios.env"
readme_run "install -m 0644 deploy/systemd/trellios.service /etc/systemd/system/"
expect "README: the installed files and their modes" \
  "$(in_sandbox 'stat -c "%n %a" /usr/local/bin/trellios /etc/trellios/trellios.env /etc/systemd/system/trellios.service' 2>&1)" \
  "/usr/local/bin/trellios 755
/etc/trellios/trellios.env 640
/etc/systemd/system/trellios.service 644"
systemd_state=$(systemctl is-system-running 2>&1 || true)
readme_cannot "systemctl daemon-reload && systemctl enable --now trellios" \
  "systemd is not running on this machine ($systemd_state); the installed unit is checked with systemd-analyze verify instead"
rc=0
out=$(in_sandbox 'systemd-analyze verify /etc/systemd/system/trellios.service' 2>&1) || rc=$?
expect "README: the installed unit passes systemd-analyze verify, with its ExecStart in place" "$rc${out:+ $out}" "0"
readme "trellios --version" &&
  expect "README: trellios --version of the installed binary" "$(in_sandbox 'trellios --version' 2>&1)" "TrelliOS $version"

# Back-up while the server writes, restore with it stopped; the server runs
# with the unit's data directory, in the namespace.
data_env=("TRELLIOS_DATA_DIR=/var/lib/trellios")
start_server backup nsenter -m -t "$sandbox_pid" /usr/local/bin/trellios -- "${data_env[@]}" ||
  die "could not start the installed server"
sbase="http://127.0.0.1:$server_port"
put_palette() { http "$r.put" -X PUT -H 'Content-Type: application/json' --data "{\"palette\":\"$1\"}" "$sbase/api/settings"; }
expect "backup: a first write" "$(put_palette amber)" "204"
backup="cp -p /var/lib/trellios/trellios.json trellios-backup.json"
if readme "$backup"; then
  # Copies taken while another client writes all the time are whole files.
  # The loop ends by a flag and is waited for, so no write of it is still in
  # flight when the next one is acknowledged (killing the subshell would
  # leave its running curl behind).
  writer_stop="$tmp/writer.stop"
  ( while [ ! -e "$writer_stop" ]; do put_palette green >/dev/null; put_palette blue >/dev/null; done ) &
  writer_pid=$!
  pids+=("$writer_pid")
  broken=0
  for i in $(seq 30); do
    in_sandbox "$backup" || broken=$((broken + 1))
    python3 -c 'import json,sys; json.load(open(sys.argv[1]))["users"]["local"]' "$checkout/trellios-backup.json" \
      2>/dev/null || broken=$((broken + 1))
  done
  touch "$writer_stop"
  stop_pid --wait "$writer_pid"
  expect "backup: 30 copies taken during writes are each a whole store file" "$broken broken" "0 broken"
  expect "backup: a write acknowledged after the writer stopped" "$(put_palette amber)" "204"
  in_sandbox "$backup"
  expect "backup: the copy keeps the file's mode" "$(stat -c %a "$checkout/trellios-backup.json")" "600"
  expect "backup: a change after the copy" "$(put_palette ice)" "204"
  readme_cannot "systemctl stop trellios" "no systemd here; the server gets SIGTERM, as the unit's KillSignal sends it"
  kill -TERM "$server_pid"
  rc=0
  wait "$server_pid" || rc=$?
  stop_pid "$server_pid"
  expect "restore: the server stopped by SIGTERM with status 0" "$rc" "0"
  readme_run "cp trellios-backup.json /var/lib/trellios/trellios.json"
  readme_cannot "systemctl start trellios" "no systemd here; the installed binary is started with the unit's data directory"
  start_server restored nsenter -m -t "$sandbox_pid" /usr/local/bin/trellios -- "${data_env[@]}" ||
    die "could not start the server after the restore"
  sbase="http://127.0.0.1:$server_port"
  s=$(http "$r" "$sbase/api/me")
  expect "restore: the server has the state of the copy" \
    "$s $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["settings"]["palette"])' "$r.b" 2>&1)" "200 amber"
  expect "restore: the store file keeps its mode" "$(in_sandbox 'stat -c %a /var/lib/trellios/trellios.json')" "600"
  stop_pid "$server_pid"
fi
readme_cannot "systemctl restart trellios" "no systemd here; its install command is the one tested above"

# Container: the commands that make sense without a running container.
readme_run "cp deploy/systemd/trellios.env.example deploy/container/trellios.env"
readme_run "mkdir -p /srv/trellios && chown 65532:65532 /srv/trellios"
expect "README: the data folder for the image belongs to its user" "$(in_sandbox 'stat -c %u:%g /srv/trellios' 2>&1)" \
  "${user:-65532:65532}"
readme_cannot "mkdir -p ~/trellios-data && podman unshare chown 65532:65532 ~/trellios-data" \
  "podman unshare is for rootless podman; this test runs as $(id -un); the rootful chown is tested above"
readme_cannot "deploy/container/build.sh" \
  "it would replace this machine's localhost/trellios images; build.sh ran above with a name of the test's own"

# ---- compose ------------------------------------------------------------------------------

echo "== container: deploy/container/compose.yaml =="
# Containers cannot start here: the README's compose commands run with
# --dry-run, which shows the podman commands they run. On the way
# podman-compose makes the project's volume (the project is the compose
# file's folder, "container"), which is removed again.
net_create="podman network create --subnet 10.89.64.0/24 trellios"
compose_up="podman-compose -f deploy/container/compose.yaml up -d"
compose_down="podman-compose -f deploy/container/compose.yaml down -t 15"
if podman volume exists container_trellios-data || podman container exists trellios; then
  skip "compose: this machine has a volume container_trellios-data or a container trellios of its own: not tested"
elif readme "$net_create" && readme "$compose_up" && readme "$compose_down"; then
  if podman network exists trellios; then
    skip "compose: the network trellios exists here already; \"$net_create\" not run"
  else
    rc=0
    out=$(cd "$checkout" && eval "$net_create" 2>&1) || rc=$?
    compose_network=trellios
    expect "README runs: $net_create" "$rc $out" "0 trellios"
  fi
  expect "compose: the network has the subnet the compose file trusts" \
    "$(podman network inspect --format '{{range .Subnets}}{{.Subnet}}{{end}}' trellios 2>&1)" "10.89.64.0/24"
  compose_project=container
  run=$(cd "$checkout" && eval "${compose_up/podman-compose /podman-compose --dry-run }" 2>&1 | grep '^podman run ' || true)
  default_image=$(sed -n 's/^name=\${1:-\(.*\)}$/\1/p' deploy/container/build.sh)
  for want in " --name=trellios " " -u 65532:65532 " " --read-only " " --cap-drop ALL " \
    " --security-opt no-new-privileges:true " " -p 127.0.0.1:8080:8080 " " -v container_trellios-data:/data " \
    " --env-file $checkout/deploy/container/trellios.env " " --net trellios " " --stop-signal SIGTERM " \
    " -e TRELLIOS_TRUSTED_PROXIES=127.0.0.1,10.89.64.0/24 " " ${default_image:-no default image in build.sh}:latest\$"; do
    expect_match "compose: $compose_up (--dry-run) runs the container with${want% }" "$run" "$want"
  done
  expect_no_match "compose: nothing in it runs a shell, which the image lacks" "$run" '/bin/sh'
  stop=$(cd "$checkout" && eval "${compose_down/podman-compose /podman-compose --dry-run }" 2>&1 | grep '^podman stop ' || true)
  expect "compose: $compose_down (--dry-run) gives the stop its grace" "$stop" "podman stop -t 15 trellios"
  # The grace fits the server's own stop time-out, read from its stop line.
  stop_timeout=$(sed -n 's/.*laufende Anfragen haben bis zu \([0-9]*\) s$/\1/p' "$tmp/image.log" 2>/dev/null | head -n1)
  grace=$(sed -n 's/^ *stop_grace_period: *\([0-9]*\)s$/\1/p' deploy/container/compose.yaml)
  unit_grace=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' deploy/systemd/trellios.service)
  expect "compose and systemd: stop_grace_period, down -t and TimeoutStopSec exceed the server's stop time-out" \
    "$(( ${stop_timeout:-99} < ${grace:-0} && ${stop_timeout:-99} < 15 && ${stop_timeout:-99} < ${unit_grace:-0} )) (stop ${stop_timeout:-?} s, compose ${grace:-?} s, unit ${unit_grace:-?} s)" \
    "1 (stop ${stop_timeout:-?} s, compose ${grace:-?} s, unit ${unit_grace:-?} s)"
  expect "systemd: the unit stops with SIGTERM" "$(grep -c '^KillSignal=SIGTERM$' deploy/systemd/trellios.service)" "1"
fi
if docker info >/dev/null 2>&1; then
  readme_cannot "docker network create --subnet 10.89.64.0/24 trellios" "not run, to leave this machine's docker alone"
else
  readme_cannot "docker network create --subnet 10.89.64.0/24 trellios" "no docker daemon answers on this machine"
fi
for c in "docker compose -f deploy/container/compose.yaml up -d" "docker compose -f deploy/container/compose.yaml down"; do
  if docker compose version >/dev/null 2>&1; then
    readme "$c" && expect "compose: docker compose reads the file" \
      "$(cd "$checkout" && docker compose -f deploy/container/compose.yaml config -q 2>&1; echo $?)" "0"
  else
    readme_cannot "$c" "docker compose is not installed here; podman-compose read the same file above"
  fi
done

echo "deploy tests took $(($(date +%s) - started)) s"
echo "deploy: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
