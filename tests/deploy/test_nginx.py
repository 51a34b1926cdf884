"""The nginx recipes under deploy/nginx in front of the server, on loopback:
  - trellios.conf ending TLS (a self-signed certificate made here), sign-in
    by OpenID Connect against a small provider: the sign-in through the
    proxy and the Secure flag on every cookie the server sets over HTTPS;
  - trellios-proxy-auth.conf doing the sign-in itself (basic authentication)
    in front of the server in proxy mode: the subject is "proxy:" and the
    signed-in name, whatever user header the client sends, and nothing
    passes without a valid password but the health check, CORS preflights,
    TrelliBar's script and the app list and weather with an apps key (which
    the server then checks);
  - trellios-forward-auth.conf asking a stand-in sign-in service
    (auth_request): the way through its sign-in page and back, the user it
    names, and the same paths open without a sign-in.
The tests of a module run in order and build on each other's writes."""
import json
import re
import subprocess
import types

import pytest

import support
from conftest import APPS, REPO, SUB

PREFLIGHT = ["-X", "OPTIONS", "-H", "Origin: https://notes.example.org", "-H", "Access-Control-Request-Method: GET",
             "-H", "Access-Control-Request-Headers: x-trellios-key"]
JSON = ["-H", "Content-Type: application/json"]


def behind_nginx(run, bin, cert, name, example, env, pairs=()):
    """The server and nginx in front of it; the server's TRELLIOS_PUBLIC_URL
    (and any other value) may use {https} for nginx's HTTPS port."""
    nginx = support.Nginx(run, f"{name}-nginx")
    env = {k: v.format(https=nginx.https_port) for k, v in env.items()}
    server = run.server([str(bin)], env, f"{name}-server")
    nginx.start(REPO / "deploy/nginx" / example, server.port, cert[0], cert[1], pairs)
    return types.SimpleNamespace(base=f"https://127.0.0.1:{nginx.https_port}", direct=server.base,
                                 plain=f"http://127.0.0.1:{nginx.http_port}", server=server, nginx=nginx, state={})


# ---- nginx ending TLS, sign-in by OpenID Connect -------------------------------

@pytest.fixture(scope="module")
def tls(run, bin, cert, oidc_env):
    return behind_nginx(run, bin, cert, "tls", "trellios.conf", {
        "TRELLIOS_DATA_DIR": str(run.tmp / "data-tls"), "TRELLIOS_TRUSTED_PROXIES": "127.0.0.1",
        "TRELLIOS_PUBLIC_URL": "https://127.0.0.1:{https}", **oidc_env})


@pytest.fixture(scope="module")
def tls_signin(tls, curl, provider, run):
    tls.jar = run.tmp / "jar-tls"
    return support.SignIn(curl, tls.base, tls.jar, provider.issuer)


def test_tls_healthz(tls, curl):
    r = curl(f"{tls.base}/healthz")
    assert (r.status, r.text) == (200, "ok"), r


def test_tls_trellibar_over_http2(tls, curl):
    r = curl("--http2", f"{tls.base}/trellibar/trellibar.js")
    assert f"{r.status} {curl.write_out('%{http_version}', '--http2', f'{tls.base}/healthz')}" == "200 2", r


def test_tls_plain_http_goes_to_https(tls, curl):
    r = curl(f"{tls.plain}/api/me?x=1")
    assert (r.status, r.header("location")) == (301, "https://127.0.0.1/api/me?x=1"), r


def test_tls_signin_through_nginx(tls_signin):
    """login, provider, callback"""
    assert tls_signin.error == ""


@pytest.mark.parametrize("step,cookie,pattern", [
    ("login", "trellios_state", r"trellios_state=[^;]+; Path=/; Max-Age=[1-9][0-9]*; HttpOnly; Secure; SameSite=Lax"),
    ("callback", "trellios_session",
     r"trellios_session=[^;]+; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax"),
    ("callback", "trellios_csrf", r"trellios_csrf=[A-Za-z0-9_-]{43}; Path=/; Max-Age=2592000; Secure; SameSite=Lax"),
    ("callback", "trellios_state", r"trellios_state=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"),
], ids=["the state cookie is Secure", "the session cookie is Secure and HttpOnly",
        "the CSRF cookie is Secure and readable by the page", "the spent state cookie is deleted with Secure"])
def test_tls_signin_cookie(tls_signin, step, cookie, pattern):
    line = tls_signin.reply(step).cookie(cookie)
    assert re.fullmatch(pattern, line), line


def test_tls_me_names_the_subject(tls, tls_signin, curl):
    r = curl("-b", str(tls.jar), f"{tls.base}/api/me")
    assert r.status_sub() == f"200 {SUB}", r


def test_tls_settings_written_with_csrf_header(tls, tls_signin, curl):
    tls.state["csrf"] = support.csrf_of(tls.jar)
    r = curl("-b", str(tls.jar), "-X", "PUT", *JSON, "-H", f"X-CSRF-Token: {tls.state['csrf']}",
             "--data", '{"palette":"green"}', f"{tls.base}/api/settings")
    assert r.status == 204, r


def test_tls_app_list_written(tls, curl):
    r = curl("-b", str(tls.jar), "-X", "PUT", *JSON, "-H", f"X-CSRF-Token: {tls.state.get('csrf', '')}",
             "--data", APPS, f"{tls.base}/api/apps")
    assert r.status == 200, r


def test_tls_preflight_from_a_listed_app_passes_nginx(tls, curl):
    r = curl(*PREFLIGHT, f"{tls.base}/api/apps")
    assert (r.status, r.header("access-control-allow-origin")) == (204, "https://notes.example.org"), r


def test_tls_signout(tls, curl):
    r = tls.state["logout"] = curl("-b", str(tls.jar), "-X", "POST", "-H", f"X-CSRF-Token: {tls.state.get('csrf', '')}",
                                   f"{tls.base}/api/auth/logout")
    assert r.status == 204, r


@pytest.mark.parametrize("cookie,pattern", [
    ("trellios_session", r"trellios_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"),
    ("trellios_csrf", r"trellios_csrf=; Path=/; Max-Age=0; Secure; SameSite=Lax"),
], ids=["sign-out deletes the session cookie with Secure", "sign-out deletes the CSRF cookie with Secure"])
def test_tls_signout_cookie(tls, cookie, pattern):
    assert "logout" in tls.state, "no sign-out answer"
    line = tls.state["logout"].cookie(cookie)
    assert re.fullmatch(pattern, line), line


def test_tls_state_cookie_not_secure_without_nginx(tls, curl):
    """The same server asked directly over plain HTTP (under the name nginx passes,
    the only one it answers): the flag comes from nginx's header."""
    r = curl("-H", "Host: 127.0.0.1", f"{tls.direct}/api/auth/login")
    line = f"{r.status} {r.cookie('trellios_state')}"
    assert re.fullmatch(r"302 trellios_state=[^;]+; Path=/; Max-Age=[1-9][0-9]*; HttpOnly; SameSite=Lax", line), line


def test_tls_forwarded_proto_on_plain_http_reaches_no_handler(tls, curl):
    r = curl("-H", "X-Forwarded-Proto: https", f"{tls.plain}/api/auth/login")
    assert r.status == 301, r


# ---- nginx doing the sign-in, proxy mode ------------------------------------------

GOOD = ["-u", "alice:alice-pw"]


@pytest.fixture(scope="module")
def htpasswd(run):
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "alice-pw"], check=True, capture_output=True,
                                    text=True).stdout.strip()
    path = run.tmp / "htpasswd"
    path.write_text(f"alice:{hashed}\n")
    path.chmod(0o644)
    return path


@pytest.fixture(scope="module")
def auth(run, bin, cert, htpasswd, apps_key):
    return behind_nginx(run, bin, cert, "auth", "trellios-proxy-auth.conf", {
        "TRELLIOS_DATA_DIR": str(run.tmp / "data-auth"), "TRELLIOS_PROXY_AUTH": "true",
        "TRELLIOS_USER_HEADER": "X-Remote-User", "TRELLIOS_TRUSTED_PROXIES": "127.0.0.1",
        "TRELLIOS_APPS_KEY": apps_key}, [("/etc/nginx/trellios.htpasswd", str(htpasswd))])


@pytest.mark.parametrize("want,args", [
    ("401", []),
    ("401", ["-H", "X-Remote-User: alice"]),
    ("401", ["-u", "alice:wrong", "-H", "X-Remote-User: alice"]),
    ("401", ["-u", "bob:alice-pw"]),
    ("401", ["-H", "Authorization: Basic YWxpY2U6eA==", "-H", "X-Remote-User: alice"]),
    ("200 proxy:alice", GOOD),
    ("200 proxy:alice", GOOD + ["-H", "X-Remote-User: mallory"]),
    ("200 proxy:alice", GOOD + ["-H", "x-remote-user: mallory"]),
    ("200 proxy:alice", GOOD + ["-H", "X-Remote-User: mallory", "-H", "X-Remote-User: eve"]),
    ("200 proxy:alice", GOOD + ["-H", "X_Remote_User: mallory"]),
    ("200 proxy:alice", ["--http2"] + GOOD + ["-H", "x-remote-user: mallory"]),
], ids=["no credentials", "no credentials, own user header", "wrong password, own user header", "unknown user",
        "a made-up Authorization header", "valid password", "valid password, own user header",
        "valid password, own header in lower case", "valid password, two own headers",
        "valid password, own header with underscores", "valid password, own header over HTTP/2"])
def test_proxy_me(auth, curl, want, args):
    r = curl(*args, f"{auth.base}/api/me")
    assert r.status_sub() == want, r


def test_proxy_settings_write_without_credentials_refused(auth, curl):
    r = curl("-X", "PUT", *JSON, "-H", "X-Remote-User: alice", "--data", '{"palette":"red"}',
             f"{auth.base}/api/settings")
    assert r.status == 401, r


def test_proxy_settings_write_with_credentials(auth, curl):
    r = curl(*GOOD, "-X", "PUT", *JSON, "-H", "X-Remote-User: mallory", "--data", '{"palette":"amber"}',
             f"{auth.base}/api/settings")
    assert r.status == 204, r


def test_proxy_store_holds_the_write_under_the_proxys_user_only(auth, run):
    users = json.loads((run.tmp / "data-auth/trellios.json").read_text())["users"]
    got = " ".join(f"{k}={v.get('settings', {}).get('palette', '')}" for k, v in sorted(users.items()))
    assert got == "proxy:alice=amber"


def test_proxy_app_list_written(auth, curl):
    r = curl(*GOOD, "-X", "PUT", *JSON, "--data", APPS, f"{auth.base}/api/apps")
    assert r.status == 200, r


def test_proxy_health_check_needs_no_password(auth, curl):
    r = curl(f"{auth.base}/healthz")
    assert (r.status, r.text) == (200, "ok"), r


def test_proxy_health_check_takes_get_only(auth, curl):
    r = curl("-X", "POST", f"{auth.base}/healthz")
    assert r.status == 403, r


def test_proxy_options_without_credentials_reaches_no_handler(auth, curl):
    r = curl("-X", "OPTIONS", "-H", "X-Remote-User: alice", f"{auth.base}/api/me")
    assert not 200 <= r.status < 300, r


# What passes the proxy's sign-in without credentials, and what does not:
# (description, expected "status subject", curl arguments before the path, path).
OPEN_PATHS = [
    ("TrelliBar's script without credentials", "200", [], "/trellibar/trellibar.js"),
    ("the app list with the key header", "200", ["-H", "X-TrelliOS-Key: {key}"], "/api/apps"),
    ("the app list with the key query", "200", [], "/api/apps?key={key}"),
    ("the app list with a wrong key (the server's refusal)", "401", ["-H", "X-TrelliOS-Key: wrong"], "/api/apps"),
    ("the app list without a key", "401", [], "/api/apps"),
    ("the weather with the key", "204", ["-H", "X-TrelliOS-Key: {key}"], "/api/weather"),
    ("the key opens no other path", "401", ["-H", "X-TrelliOS-Key: {key}"], "/api/me"),
    ("the key opens no write", "401",
     ["-X", "PUT", "-H", "X-TrelliOS-Key: {key}", *JSON, "--data", "[]"], "/api/apps"),
    ("a path that nginx decodes to /api/me", "401", [], "/api/%6de"),
    ("/api/me without credentials", "401", [], "/api/me"),
    ("TrelliBar's preflight from a listed app's origin", "204 https://notes.example.org", PREFLIGHT, "/api/apps"),
]


def check_open_path(curl, base, key, want, args, path):
    r = curl(*[a.format(key=key) for a in args], base + path.format(key=key))
    got = f"{r.status} {r.header('access-control-allow-origin')}" if args is PREFLIGHT else r.status_sub()
    assert got == want, r


@pytest.mark.parametrize("desc,want,args,path", OPEN_PATHS, ids=[row[0] for row in OPEN_PATHS])
def test_proxy_open_path(auth, curl, apps_key, desc, want, args, path):
    check_open_path(curl, auth.base, apps_key, want, args, path)


def test_proxy_me_without_credentials_refused_by_nginx_itself(auth, curl):
    r = curl(f"{auth.base}/api/me")
    assert (r.status, r.header("www-authenticate")) == (401, 'Basic realm="TrelliOS"'), r


def test_proxy_cookies_over_https_are_secure(auth, curl):
    r = curl(*GOOD, "-X", "POST", f"{auth.base}/api/auth/logout")
    line = f"{r.status} {r.cookie('trellios_session')}"
    assert re.fullmatch(r"204 trellios_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax", line), line


def test_proxy_server_itself_takes_the_header_as_it_comes(auth, curl):
    """Around nginx the header is believed: that is why the server listens on loopback."""
    r = curl("-H", "X-Remote-User: mallory", f"{auth.direct}/api/me")
    assert r.status_sub() == "200 proxy:mallory", r


# ---- nginx asking a sign-in service (auth_request), proxy mode ----------------------

@pytest.fixture(scope="module")
def fwd(run, bin, cert, apps_key):
    standin = support.ForwardAuth(run, "anna")
    f = behind_nginx(run, bin, cert, "fwd", "trellios-forward-auth.conf", {
        "TRELLIOS_DATA_DIR": str(run.tmp / "data-fwd"), "TRELLIOS_PROXY_AUTH": "true",
        "TRELLIOS_USER_HEADER": "X-Remote-User", "TRELLIOS_TRUSTED_PROXIES": "127.0.0.1",
        "TRELLIOS_APPS_KEY": apps_key}, [("server 127.0.0.1:4180;", f"server 127.0.0.1:{standin.port};")])
    f.jar = run.tmp / "jar-fwd"
    return f


def test_fwd_page_without_signin_goes_to_signin(fwd, curl):
    r = curl(f"{fwd.base}/")
    assert (r.status, r.header("location")) == (302, f"{fwd.base}/oauth2/sign_in?rd=/"), r


def test_fwd_api_without_signin_answers_401(fwd, curl):
    r = curl(f"{fwd.base}/api/me")
    assert r.status == 401, r


def test_fwd_signin_leads_back_to_the_page_asked_for(fwd, curl, run):
    """The browser's way: the desktop, the sign-in, back to the desktop; no loop."""
    page = run.tmp / "fwd-page.html"
    walk = curl.write_out("%{http_code} %{num_redirects} %{url_effective}", "-L", "--max-redirs", "5",
                          "-c", str(fwd.jar), "-b", str(fwd.jar), f"{fwd.base}/?x=1", out=page)
    assert walk == f"200 2 {fwd.base}/?x=1"
    fwd.state["page"] = page.read_text(errors="replace")


def test_fwd_that_page_is_the_desktop(fwd):
    assert "<html" in fwd.state.get("page", "")


@pytest.mark.parametrize("want,args", [
    ("200 proxy:anna", ["-b", "{jar}"]),
    ("200 proxy:anna", ["-b", "{jar}", "-H", "X-Remote-User: mallory"]),
    ("401", ["-H", "X-Remote-User: anna"]),
    ("401", ["-H", "X-Auth-Request-User: anna"]),
    ("401", ["-b", "_standin=made-up"]),
], ids=["signed in", "signed in, own user header", "not signed in, own user header",
        "not signed in, the sign-in service's header", "a made-up sign-in cookie"])
def test_fwd_me(fwd, curl, want, args):
    r = curl(*[a.format(jar=fwd.jar) for a in args], f"{fwd.base}/api/me")
    assert r.status_sub() == want, r


def test_fwd_app_list_written_when_signed_in(fwd, curl):
    r = curl("-b", str(fwd.jar), "-X", "PUT", *JSON, "--data", APPS, f"{fwd.base}/api/apps")
    assert r.status == 200, r


def test_fwd_health_check_needs_no_signin(fwd, curl):
    r = curl(f"{fwd.base}/healthz")
    assert (r.status, r.text) == (200, "ok"), r


@pytest.mark.parametrize("desc,want,args,path", OPEN_PATHS, ids=[row[0] for row in OPEN_PATHS])
def test_fwd_open_path(fwd, curl, apps_key, desc, want, args, path):
    check_open_path(curl, fwd.base, apps_key, want, args, path)
