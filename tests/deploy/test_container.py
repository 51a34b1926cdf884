"""The image of deploy/container/build.sh: its tags, labels and
configuration, a root-owned data folder refused, and its server started from
the mounted image with chroot (as root: containers cannot start on this
machine kind), with the data directory bind-mounted from outside the image
in a mount namespace of its own;
its libcurl of HTTP and HTTPS only, and the image with Debian's libcurl.

The image's server listens on a port of its own (port 0) and is told the
address a published container port gives it (the compose file's
127.0.0.1:8080); the sign-in's callback goes to that path on the server's
real port, as the published port would carry it."""
import glob
import json
import os
import re
import subprocess
import time
import types
from pathlib import Path

import pytest

import support
from conftest import CLIENT_ID, CLIENT_SECRET, REPO, SUB

PUBLISHED = "http://127.0.0.1:8080"
# The Host a request through the published port carries: the only name the server answers.
AS_PUBLISHED = ["-H", "Host: 127.0.0.1:8080"]


def podman(*args) -> str:
    p = subprocess.run(["podman", *args], capture_output=True, text=True)
    return (p.stdout + p.stderr).strip()


def inspect(ref: str, fmt: str) -> str:
    return podman("image", "inspect", "--format", fmt, ref)


def largest_files(root: Path, n: int) -> list:
    files = []
    for d, _, names in os.walk(root):
        for name in names:
            p = Path(d) / name
            if p.is_file() and not p.is_symlink():
                files.append((p.stat().st_size, "/" + str(p.relative_to(root))))
    return [f"  {size / 1048576:7.2f} MiB  {path}" for size, path in sorted(files, reverse=True)[:n]]


def build(run, bin, name: str, log: str, **env) -> types.SimpleNamespace:
    started = time.time()
    with open(run.tmp / log, "wb") as f:
        p = subprocess.run([str(REPO / "deploy/container/build.sh"), name], stdout=f, stderr=subprocess.STDOUT,
                           env={**os.environ, "TRELLIOS_BIN": str(bin), **env}, cwd=REPO)
    return types.SimpleNamespace(ok=p.returncode == 0, started=started, seconds=time.time() - started,
                                 log=(run.tmp / log).read_text(errors="replace"))


@pytest.fixture(scope="module")
def image(run, bin, version):
    name = f"localhost/trellios-deploy-test-{os.getpid()}"
    run.defer(podman, "rmi", "-f", f"{name}:{version}", f"{name}:latest")
    b = build(run, bin, name, "build.log", TRELLIOS_SOURCE_URL="https://git.example.org/trellios.git")
    b.name, b.ref = name, f"{name}:{version}"
    return b


@pytest.fixture(scope="module")
def built(image):
    if not image.ok:
        pytest.skip("the image did not build")
    return image


def label(built, name: str) -> str:
    return inspect(built.ref, f'{{{{index .Labels "org.opencontainers.image.{name}"}}}}')


def test_image_builds(image, run):
    run.note(f"container: the image built in {image.seconds:.0f} s")
    assert image.ok, image.log[-4000:]


def test_image_tagged_with_version_and_latest_one_image(built):
    assert inspect(f"{built.name}:latest", "{{.Id}}") == inspect(built.ref, "{{.Id}}")


@pytest.mark.parametrize("name,want", [
    ("version", None), ("title", "TrelliOS"), ("description", re.compile(r"^Self-hosted web desktop")),
    ("source", "https://git.example.org/trellios.git"),
], ids=["version label", "title label", "description label", "source label"])
def test_image_label(built, version, name, want):
    got = label(built, name)
    if isinstance(want, re.Pattern):
        assert want.search(got), got
    else:
        assert got == (want or version)


def test_image_created_label_utc_within_this_run(built):
    created = label(built, "created")
    assert re.fullmatch(r"[0-9-]{10}T[0-9:]{8}Z", created), created
    stamp = time.mktime(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    assert stamp >= int(built.started) - 1


def test_image_licenses_label(built):
    if glob.glob(str(REPO / "LICENSE*")) or glob.glob(str(REPO / "COPYING*")):
        assert label(built, "licenses") != ""
    else:
        assert label(built, "licenses") == "", "a licenses label, but the repository states no licence"


@pytest.fixture(scope="module")
def config(built, run):
    size = int(inspect(built.ref, "{{.Size}}"))
    run.note(f"container: image size {size} bytes ({size / 1048576:.1f} MiB)")
    run.note(f"container: layers {inspect(built.ref, '{{len .RootFS.Layers}}')} (no base image)")
    user, env, volumes, entry = inspect(
        built.ref, "{{.Config.User}}|{{json .Config.Env}}|{{json .Config.Volumes}}|{{json .Config.Entrypoint}}"
    ).split("|")
    return types.SimpleNamespace(size=size, user=user, env=json.loads(env), volumes=json.loads(volumes),
                                 entry=json.loads(entry), text=f"{user}|{env}|{volumes}|{entry}")


def test_image_runs_as_the_user_the_readme_names(config):
    assert config.user == "65532:65532"


def test_image_listens_on_8080(config):
    assert "TRELLIOS_ADDR=:8080" in config.env, config.text


def test_image_keeps_its_data_in_the_volume(config):
    assert "TRELLIOS_DATA_DIR=/data" in config.env and config.volumes == {"/data": {}}, config.text


def test_image_health_check_is_the_binarys_own(built):
    assert inspect(built.ref, "{{json .Config.Healthcheck.Test}}") == '["CMD","/usr/local/bin/trellios","healthcheck"]'


def test_image_stops_with_sigterm(built):
    assert inspect(built.ref, "{{.Config.StopSignal}}") == "SIGTERM"


def test_image_carries_the_ca_certificates(built):
    if os.getuid() != 0:
        # Without root the image can still be mounted in podman's user namespace.
        out = subprocess.run(["podman", "unshare", "sh", "-c", 'root=$(podman image mount "$1") && grep -c "BEGIN '
                              'CERTIFICATE" "$root/etc/ssl/certs/ca-certificates.crt"; podman image unmount "$1" '
                              '>/dev/null', "sh", built.ref], capture_output=True, text=True).stdout.strip()
    else:
        root = Path(podman("image", "mount", built.ref))
        try:
            out = str((root / "etc/ssl/certs/ca-certificates.crt").read_text().count("BEGIN CERTIFICATE"))
        finally:
            podman("image", "unmount", built.ref)
    assert re.fullmatch(r"[1-9][0-9]+", out), out


# ---- the image's server, from the mounted image ----------------------------------------

@pytest.fixture(scope="module")
def root(built, config, run):
    if os.getuid() != 0:
        pytest.skip("starting the image's server needs root (chroot and mount); run as root to test it")
    path = Path(podman("image", "mount", built.ref))
    run.defer(podman, "image", "unmount", built.ref)
    run.note("container: largest files in the image:")
    for line in largest_files(path, 12):
        run.note(line)
    env = dict(e.split("=", 1) for e in config.env if not e.startswith("TRELLIOS_ADDR="))
    env.pop("PATH", None)
    return types.SimpleNamespace(path=path, env=env, entry=config.entry[0], user=config.user,
                                 uid=config.user.split(":")[0], data=run.tmp / "data-image", state={})


# Bind mounts over the image's files are made in a mount namespace of the
# server's own: an image of the same layers, mounted by another run at the
# same place, sees none of them.
BIND_THEN_EXEC = 'set -e; while [ "$1" != -- ]; do mount --bind "$1" "$2"; shift 2; done; shift; exec "$@"'


def chrooted(root, *args, binds=()) -> list:
    """The image's binary as the runtime runs it: its user, its root, with
    binds (host path, path in the image)."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", BIND_THEN_EXEC, "sh",
            *[str(p) for pair in binds for p in pair], "--",
            support.resolve(["chroot"])[0], f"--userspec={root.user}", str(root.path), root.entry, *args]


def in_image(root, *args, addr="127.0.0.1:0", binds=(), timeout=60):
    return subprocess.run(["env", "-i", f"PATH={support.PATH}", f"TRELLIOS_ADDR={addr}",
                           *[f"{k}={v}" for k, v in root.env.items()], *chrooted(root, *args, binds=binds)],
                          capture_output=True, text=True, timeout=timeout)


def test_image_data_folder_owned_by_root_is_fatal(root, run):
    root.data.mkdir(mode=0o755)
    p = in_image(root, binds=[(root.data, root.path / "data")])
    last = (p.stdout + p.stderr).rstrip("\n").rsplit("\n", 1)[-1]
    assert p.returncode == 1 and "Permission denied" in last, (p.returncode, p.stdout + p.stderr)


@pytest.fixture(scope="module")
def image_server(root, run, oidc_env):
    # The README's remedy for the folder above: give it to the image's user.
    os.chown(root.data, 65532, 65532)
    return run.server(chrooted(root, binds=[(root.data, root.path / "data")]),
                      {**root.env, "TRELLIOS_PUBLIC_URL": PUBLISHED, **oidc_env}, "image")


def test_image_server_healthz(image_server, curl):
    r = curl(f"{image_server.base}/healthz")
    assert (r.status, r.text) == (200, "ok"), r


def test_image_server_runs_as_the_images_user(image_server, root):
    status = Path(f"/proc/{image_server.pid}/status").read_text()
    assert re.search(r"^Uid:\s+(\d+)", status, re.M).group(1) == root.uid


def test_image_server_signin(image_server, root, curl, provider, run):
    """the image reaches the provider and checks its token"""
    root.jar = run.tmp / "jar-image"
    s = support.SignIn(curl, image_server.base, root.jar, provider.issuer, public=PUBLISHED)
    assert s.error == ""


def test_image_server_settings_written(image_server, root, curl):
    r = curl("-b", str(root.jar), "-X", "PUT", "-H", "Content-Type: application/json", *AS_PUBLISHED,
             "-H", f"X-CSRF-Token: {support.csrf_of(root.jar)}", "--data", '{"palette":"blue"}',
             f"{image_server.base}/api/settings")
    assert r.status == 204, r


def test_image_server_write_landed_outside_the_image(root):
    store = json.loads((root.data / "trellios.json").read_text())
    assert store["users"][SUB]["settings"]["palette"] == "blue"


def test_image_server_store_file_belongs_to_the_images_user(root):
    st = (root.data / "trellios.json").stat()
    assert f"{st.st_uid} {st.st_mode & 0o777:o}" == f"{root.uid} 600"


def test_image_health_check_passes_while_the_server_runs(image_server, root):
    p = in_image(root, "healthcheck", addr=f"127.0.0.1:{image_server.port}")
    assert (p.returncode, p.stdout + p.stderr) == (0, "")


def test_image_binary_names_its_version(root, version):
    p = in_image(root, "--version")
    assert (p.stdout + p.stderr).strip() == f"TrelliOS {version}"


def test_image_sigterm_stops_the_server_with_status_0(image_server, root):
    """A container runtime stops with SIGTERM: the server ends on its own."""
    assert support.stop_by_term(image_server, grace=30) == 0


def test_image_stop_is_logged(image_server):
    lines = image_server.log().rstrip("\n").split("\n")[-2:]
    assert [re.sub(r"^[0-9/]* [0-9:]* ", "", line) for line in lines] == [
        "Signal SIGTERM: TrelliOS hält an, laufende Anfragen haben bis zu 8 s", "TrelliOS angehalten"]


def test_image_health_check_fails_once_the_server_is_gone(image_server, root):
    assert image_server.proc.poll() is not None, "the server still runs"
    p = in_image(root, "healthcheck", addr=f"127.0.0.1:{image_server.port}")
    out = (p.stdout + p.stderr).rstrip("\n")
    assert p.returncode == 1 and re.fullmatch(r"healthcheck: .*Connection refused", out), (p.returncode, out)


def test_image_nothing_was_written_into_the_image(root, image_server):
    assert image_server.proc.poll() is not None, "the server still runs"
    assert list((root.path / "data").iterdir()) == []


# ---- the image's libcurl (HTTP and HTTPS only) ------------------------------------------

@pytest.fixture(scope="module")
def libs(root, run):
    names = sorted(p.name for p in root.path.rglob("lib*.so*"))
    text = " ".join(names) + " "
    run.note(f"container (libcurl): libraries: {text}")
    return text


def test_libcurl_none_of_the_libraries_of_other_protocols(libs):
    other = r"lib(gnutls|krb5|gssapi|ldap|lber|sasl2|ssh2?|rtmp|psl|idn2|nghttp2|brotli|zstd|unistring|p11-kit|gmp|" \
            r"nettle|hogweed)"
    assert not re.search(other, libs), libs


def test_libcurl_and_what_https_needs(libs):
    assert re.search(r"libcurl\.so\.4 .*libssl\.so\.3 ", libs), libs


def test_libcurl_links_openssl_zlib_and_libc_only(root):
    out = subprocess.run(["readelf", "-d", str(root.path / "lib/x86_64-linux-gnu/libcurl.so.4")],
                         capture_output=True, text=True).stdout
    assert sorted(re.findall(r"Shared library: \[(.*)\]", out)) == ["libc.so.6", "libcrypto.so.3", "libssl.so.3",
                                                                      "libz.so.1"]


@pytest.fixture(scope="module")
def tls_client(root, run, cert, secret):
    """The image's server signing in against a provider over HTTPS, trusted
    through the image's own CA file (the test certificate bound over it):
    the library's TLS in use."""
    provider = support.Provider(run, run.tmp / "provider-tls", SUB, CLIENT_ID, CLIENT_SECRET, cert[0], cert[1])
    data = run.tmp / "data-tls-client"
    data.mkdir(mode=0o700)
    os.chown(data, 65532, 65532)
    binds = [(data, root.path / "data"), (cert[0], root.path / "etc/ssl/certs/ca-certificates.crt")]
    server = run.server(chrooted(root, binds=binds), {
        **root.env, "TRELLIOS_PUBLIC_URL": PUBLISHED, "TRELLIOS_OIDC_ISSUER": provider.issuer,
        "TRELLIOS_OIDC_CLIENT_ID": CLIENT_ID, "TRELLIOS_OIDC_CLIENT_SECRET": CLIENT_SECRET,
        "TRELLIOS_SESSION_SECRET": secret}, "tls-client")
    yield types.SimpleNamespace(server=server, provider=provider, jar=run.tmp / "jar-tls-client")
    support.trellios_server.stop(server.proc)


def test_libcurl_signin_against_a_provider_over_https(tls_client, curl):
    s = support.SignIn(curl, tls_client.server.base, tls_client.jar, tls_client.provider.issuer, public=PUBLISHED)
    assert s.error == "", s.error + support.tail(tls_client.server.log_path)


def test_libcurl_me_names_the_signed_in_subject(tls_client, curl):
    r = curl("-b", str(tls_client.jar), *AS_PUBLISHED, f"{tls_client.server.base}/api/me")
    assert r.status_sub() == f"200 {SUB}", r


# ---- build.sh with TRELLIOS_IMAGE_CURL=debian --------------------------------------------

@pytest.fixture(scope="module")
def debian(run, bin, version, root):
    name = f"localhost/trellios-deploy-test-debian-curl-{os.getpid()}"
    run.defer(podman, "rmi", "-f", f"{name}:{version}", f"{name}:latest")
    b = build(run, bin, name, "build-debian.log", TRELLIOS_IMAGE_CURL="debian")
    b.ref = f"{name}:{version}"
    return b


@pytest.fixture(scope="module")
def debian_root(debian, config, root, run):
    if not debian.ok:
        pytest.skip("the image with Debian's libcurl did not build")
    size = int(inspect(debian.ref, "{{.Size}}"))
    run.note(f"container (Debian's libcurl): image size {size} bytes ({size / 1048576:.1f} MiB), "
             f"against {config.size} with the HTTP-only libcurl")
    path = Path(podman("image", "mount", debian.ref))
    run.defer(podman, "image", "unmount", debian.ref)
    run.note("container (Debian's libcurl): largest files in this image:")
    for line in largest_files(path, 8):
        run.note(line)
    return types.SimpleNamespace(path=path, env=root.env, entry=root.entry, user=root.user)


def test_debian_curl_image_builds(debian, run):
    run.note(f"container (Debian's libcurl): the image built in {debian.seconds:.0f} s")
    assert debian.ok, debian.log[-4000:]


def test_debian_curl_is_debians_own(debian_root, bin):
    ldd = subprocess.run(["ldd", str(bin)], capture_output=True, text=True).stdout
    host = re.search(r"^\s*libcurl\.so\.4 => (\S+)", ldd, re.M).group(1)
    assert (debian_root.path / "lib/x86_64-linux-gnu/libcurl.so.4").read_bytes() == Path(host).read_bytes()


def test_debian_curl_the_binary_loads_in_it(debian_root, version):
    p = in_image(debian_root, "--version")
    assert (p.stdout + p.stderr).strip() == f"TrelliOS {version}"
